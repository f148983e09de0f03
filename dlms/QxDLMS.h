// TQxDLMS: link framing, request PDU building and reply decoding of the protocol engine.
// All operations are class-level and work on one connection's TQxDLMSSettings and TQxReplyData.
//
// ---------------------------------------------------------------------------------------------------------
// HDLC frame (frame type 3), as sent and accepted:
//
//   7E | A0 07 | 03 | 21 | 93 | 0F 01 | 7E
//   flag  format  dest  src  ctrl  HCS    flag
//
//   format   A = frame type 3; bit 0x08 of the first byte = more segments of this PDU follow;
//            the low 3 bits of the first byte and the whole second byte = frame length (11 bits):
//            every byte between the flags.
//   dest 03  server address 1 in one byte ((1 << 1) | 1);  src 21 = client 16.
//   ctrl 93  SNRM;  HCS 0F 01 = FCS-16 over A0 07 03 21 93, low byte first (see QxFCS16.h).
//
// Frames with information carry, after the HCS, the information field and an FCS over everything from
// the format to the end of the information. The first frame of a request starts its information with
// the LLC header E6 E6 00 (replies E6 E7 00). A get-request as the first I-frame of a connection:
//
//   7E A0 19 03 21 10 7F DA | E6 E6 00 C0 01 C1 00 03 01 00 01 08 00 FF 02 00 | 32 68 | 7E
//   header up to HCS          information (LLC + PDU)                           FCS     flag
//
// Frame length: addresses + 5 without information, addresses + n + 7 with n bytes of information.
//
// Address bytes carry 7 bits each in their upper bits; bit 0 is set in the last byte only:
//   one byte   0x10         -> 21
//   two bytes  0x91         -> 02 23          (logical 1 << 7 | physical 17)
//   four bytes 0x12345      -> 00 08 8C 8B
// The client address is always written in as few bytes as possible (one up to 127), the server address
// with the settings' FServerAddressSize (0 = by value).
//
// Control bytes: 0x93 SNRM, 0x53 DISC, 0x73 UA, 0x1F / 0x17 DM, 0x97 FRMR, 0x13 UI,
// RR N(R) << 5 | 0x11, RNR / REJ low nibble 0101 / 1001, I-frame N(R) << 5 | P/F << 4 | N(S) << 1.
//
// ---------------------------------------------------------------------------------------------------------
// Wrapper frame (TCP/UDP), all fields big-endian:
//
//   00 01 | 00 10 | 00 01 | 00 0D | C0 01 C1 00 03 01 00 01 08 00 FF 02 00
//   version  source  dest    length  PDU
//            wPort   wPort
//   (client 16 to server 1, the same get-request as above)
//
// ---------------------------------------------------------------------------------------------------------
// Receiving. The frame finders take the bytes received so far and never do I/O. They start at the
// buffer's position, skip garbage (bytes before a flag, wrong format bytes, wrong closing flags) and
// either find one frame, or report "need more" by leaving the record incomplete with the position at the
// start of the partial frame; the caller appends the next bytes and calls again. Every step costs time in
// proportion to the bytes it looks at, so a reply of many frames is found and unwrapped in linear time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMSSettings.h"

namespace dlms {

class TQxReplyData;
class TQxDLMSLNParameters;
class TQxDLMSSNParameters;

class TQxDLMS {
public:
    // ---------------- link framing ----------------

    // Address bytes of value in 1, 2 or 4 bytes (size below 2 / below 4 / otherwise, each only while the
    // value fits); argument error "Invalid address." above 2^28 - 1.
    static TBytes GetAddressBytes(uint32_t value, uint8_t size);
    // The same bytes as one big-endian number (0x0223 for 0x91 in two bytes).
    static uint32_t GetAddress(uint32_t value, uint8_t size);
    // Reads one address at the buffer's position: the bytes up to and including the first with bit 0 set.
    // 1, 2 or 4 bytes are decoded; any other count raises a general error "Wrong size."; running out of
    // bytes raises the buffer's "GetUInt8".
    static uint32_t GetHDLCAddress(TQxByteBuffer& buffer);
    // Splits a server address: above 0x3FFF logical = address >> 14, physical = address & 0x3FFF;
    // otherwise logical = address >> 7, physical = address & 0x7F.
    static void GetServerAddress(int32_t address, int32_t& logical, int32_t& physical);

    // Moves the buffer's content up by three bytes and writes the request LLC header (E6 E6 00) in
    // front; the reply header (E6 E7 00) when the settings act as a server.
    static void AddLLCBytes(const TQxDLMSSettings& settings, TQxByteBuffer& data);
    // Skips the LLC header the other side sends (E6 E7 00 for a client, E6 E6 00 for a server) when it
    // is at the buffer's position; returns whether it did.
    static bool GetLLCBytes(bool server, TQxByteBuffer& data);
    // HDLC parameter element of the SNRM and UA information: 01 vv below 256, else 02 vv vv.
    static void AppendHdlcParameter(TQxByteBuffer& data, uint16_t value);

    // One HDLC frame into frame (appended). control 0 = the next I-frame (NextSend(true)). data may be
    // null; otherwise at most the allowed information size is taken from its position, which advances.
    static void GetHdlcFrame(TQxDLMSSettings& settings, uint8_t control, TQxByteBuffer* data,
                             TQxByteBuffer& frame);
    // One wrapper frame holding all unread bytes of data (consumed).
    static void GetWrapperFrame(TQxDLMSSettings& settings, TQxByteBuffer& data, TQxByteBuffer& frame);

    // Argument error "Invalid Client Address." / "Invalid Server Address." when either address is 0.
    static void CheckInit(const TQxDLMSSettings& settings);

    // Receive entry: finds the next frame at received's position, moves its data into the receiving record
    // and decodes complete PDUs. Returns false when the record is not complete yet (need more bytes; the
    // position stays at the partial frame) or when the frame went to the notification record; true when
    // it belongs to the reply. notify may be null.
    static bool GetData(TQxDLMSSettings& settings, TQxByteBuffer& received, TQxReplyData& reply,
                        TQxReplyData* notify);
    // Finds and checks one HDLC frame; returns its control byte, or 0 when no complete frame is there yet.
    // Raises TQxDLMSException "Wrong CRC." on a header or frame check mismatch (the position is then
    // after the broken frame, so the search can go on).
    static uint8_t GetHdlcData(bool server, TQxDLMSSettings& settings, TQxByteBuffer& received,
                               TQxReplyData& reply, TQxReplyData* notify);
    // Finds one wrapper frame; returns true for the reply, false for a notification.
    static bool GetTcpData(TQxDLMSSettings& settings, TQxByteBuffer& received, TQxReplyData& reply,
                           TQxReplyData* notify);
    // Appends the frame's data (received position up to FPacketLength) to the record's data buffer.
    static void GetDataFromFrame(TQxByteBuffer& received, TQxReplyData& reply, bool hdlc);
    // Address checks of a received frame (client side). Position at the first address; on return
    // after both addresses. False = not for this client.
    static bool CheckHdlcAddress(bool server, TQxDLMSSettings& settings, TQxByteBuffer& received,
                                 int32_t frameEnd, uint32_t& target, uint32_t& source);
    static bool CheckWrapperAddress(TQxDLMSSettings& settings, TQxByteBuffer& received, TQxReplyData* notify);

    // What the client sends to fetch more: an RR frame for rtFrame, else the request for the next data
    // block. Argument error "Invalid receiverReady RequestTypes parameter." for rtNone.
    // Usually one message; more only when the link's frame size forces the request into several frames.
    static std::vector<TBytes> ReceiverReady(TQxDLMSSettings& settings, uint8_t requestTypes);

    // ---------------- request PDUs ----------------

    // Invoke-id-and-priority byte: 0x80 high priority | 0x40 confirmed | invoke id (0 to 15). With
    // increase the invoke id first advances modulo 16.
    static uint8_t GetInvokeIDPriority(TQxDLMSSettings& settings, bool increase);
    // Glo-ciphering tag of a plain tag; argument error "Invalid GLO command." for others.
    static uint8_t GetGloMessage(uint8_t command);
    // Replaces a plain logical-name PDU by its protected form: tag 0xDB (general-glo-ciphering, with the
    // client's system title in front) when the meter granted general protection, else the glo tag of the
    // command (or the parameters' FCipheredCommand when given).
    static void Cipher0(TQxDLMSLNParameters& p, TQxByteBuffer& pdu);
    // One PDU (one block) of a logical-name or short-name request.
    static void GetLNPdu(TQxDLMSLNParameters& p, TQxByteBuffer& reply);
    static void GetSNPdu(TQxDLMSSNParameters& p, TQxByteBuffer& reply);
    // The whole request as the list of messages to send, each one link frame (or one bare PDU).
    static std::vector<TBytes> GetLnMessages(TQxDLMSLNParameters& p);
    static std::vector<TBytes> GetSnMessages(TQxDLMSSNParameters& p);

    // ---------------- reply decoding ----------------

    // Decodes what the reply record's data holds: follows blocks and segments, raises the meter's error
    // PDUs, and decodes the value into FValue once nothing more is expected.
    static void GetPdu(TQxDLMSSettings& settings, TQxReplyData& reply);
    // Decodes the value at FReadPosition into FValue, continuing an array.
    static void GetValueFromData(TQxDLMSSettings& settings, TQxReplyData& reply);
    // Deletes the bytes between index and the position (a header just read), moving the rest down;
    // clears the buffer when nothing follows. Returns the number of bytes deleted.
    static int32_t GetDataFromBlock(TQxByteBuffer& data, int32_t index);
    // With FAutoIncreaseInvokeID or FVerifyInvokeID: the reply's invoke-id byte must be the one of the request
    // sent; another raises TQxDLMSStaleReply and leaves the reply record as it was before the PDU.
    static void VerifyInvokeId(const TQxDLMSSettings& settings, TQxReplyData& reply);
    // Text of a data-access-result or link error code.
    static std::string ErrorCodeToString(int32_t code);

private:
    static bool IsCiphered(const TQxDLMSSettings& settings);
    static bool IsHdlcType(TInterfaceType type);
    static void AppendFrames(TQxDLMSSettings& settings, TQxByteBuffer& pdu, std::vector<TBytes>& messages);
    static void GetNextBlockRequest(TQxDLMSSettings& settings, std::vector<TBytes>& messages);
    static void HandleGetResponse(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index, bool& handled);
    static void HandleGetResponseWithList(TQxReplyData& reply);
    static void HandleSetResponse(TQxDLMSSettings& settings, TQxReplyData& reply);
    static void HandleActionResponse(TQxDLMSSettings& settings, TQxReplyData& reply);
    static bool HandleReadResponse(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index, bool nested);
    static bool ReadResponseDataBlockResult(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index,
                                            bool nested);
    static void HandleWriteResponse(TQxReplyData& reply);
    static void HandleExceptionResponse(TQxReplyData& reply);
    static void HandleConfirmedServiceError(TQxReplyData& reply);
    static void HandleAccessResponse(TQxReplyData& reply);
    static void HandleDataNotification(TQxDLMSSettings& settings, TQxReplyData& reply);
    static void HandleGbt(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index, int depth);
    static void GetPduBody(TQxDLMSSettings& settings, TQxReplyData& reply, int depth);
    static void Decipher(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index, int depth);
};

}  // namespace dlms
