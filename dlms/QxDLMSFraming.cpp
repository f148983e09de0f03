// HDLC and wrapper framing of TQxDLMS (layouts in QxDLMS.h).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "dlms/QxCiphering.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSLNParameters.h"
#include "dlms/QxDLMSSNParameters.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxFCS16.h"
#include "dlms/QxReplyData.h"

namespace dlms {

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kUI = 0x13;
const uint8_t kLLCRequest[3] = {0xE6, 0xE6, 0x00};
const uint8_t kLLCReply[3] = {0xE6, 0xE7, 0x00};

// Shortest frame length: format (2), one-byte addresses (2), control (1), HCS (2).
constexpr int32_t kMinFrameLength = 7;

// Reads the address bytes at b[q] up to (not including) limit: the bytes up to the first with bit 0
// set. Returns the byte count, or 0 when no terminating byte lies before limit.
int32_t ScanAddress(const uint8_t* b, int32_t q, int32_t limit)
{
    for (int32_t i = q; i < limit; ++i)
        if (b[i] & 1)
            return i - q + 1;
    return 0;
}

uint32_t DecodeAddress(const uint8_t* b, int32_t count)
{
    switch (count) {
    case 1:
        return b[0] >> 1;
    case 2:
        return (static_cast<uint32_t>(b[0] >> 1) << 7) | (b[1] >> 1);
    case 4:
        return (static_cast<uint32_t>(b[0] >> 1) << 21) | (static_cast<uint32_t>(b[1] >> 1) << 14) |
               (static_cast<uint32_t>(b[2] >> 1) << 7) | (b[3] >> 1);
    default:
        throw std::runtime_error("Wrong size.");
    }
}

} // namespace

// ------------------------------------------------------------------------------------------------
// Addresses

TBytes TQxDLMS::GetAddressBytes(uint32_t value, uint8_t size)
{
    if (size < 2 && value < 0x80)
        return {static_cast<uint8_t>(value << 1 | 1)};
    if (size < 4 && value < 0x4000)
        return {static_cast<uint8_t>((value >> 7 & 0x7F) << 1), static_cast<uint8_t>((value & 0x7F) << 1 | 1)};
    if (value < 0x10000000)
        return {static_cast<uint8_t>((value >> 21 & 0x7F) << 1), static_cast<uint8_t>((value >> 14 & 0x7F) << 1),
                static_cast<uint8_t>((value >> 7 & 0x7F) << 1), static_cast<uint8_t>((value & 0x7F) << 1 | 1)};
    throw std::invalid_argument("Invalid address.");
}

uint32_t TQxDLMS::GetAddress(uint32_t value, uint8_t size)
{
    uint32_t result = 0;
    for (uint8_t b : GetAddressBytes(value, size))
        result = result << 8 | b;
    return result;
}

uint32_t TQxDLMS::GetHDLCAddress(TQxByteBuffer& buffer)
{
    const int32_t start = buffer.Position();
    const int32_t count = ScanAddress(buffer.Data(), start, buffer.Size());
    if (count == 0) {
        buffer.SetPosition(buffer.Size());
        buffer.GetUInt8(); // raises the buffer's "GetUInt8"
    }
    const uint32_t value = DecodeAddress(buffer.Data() + start, count);
    buffer.SetPosition(start + count);
    return value;
}

void TQxDLMS::GetServerAddress(int32_t address, int32_t& logical, int32_t& physical)
{
    if (address > 0x3FFF) {
        logical = address >> 14;
        physical = address & 0x3FFF;
    } else {
        logical = address >> 7;
        physical = address & 0x7F;
    }
}

void TQxDLMS::CheckInit(const TQxDLMSSettings& settings)
{
    if (settings.FClientAddress == 0)
        throw std::invalid_argument("Invalid Client Address.");
    if (settings.FServerAddress == 0)
        throw std::invalid_argument("Invalid Server Address.");
}

// ------------------------------------------------------------------------------------------------
// LLC header and HDLC parameters

void TQxDLMS::AddLLCBytes(const TQxDLMSSettings& settings, TQxByteBuffer& data)
{
    const int32_t size = data.Size();
    data.Move(0, 3, size);
    const uint8_t* llc = settings.FIsServer ? kLLCReply : kLLCRequest;
    for (int i = 0; i < 3; ++i)
        data.SetUInt8(i, llc[i]);
}

bool TQxDLMS::GetLLCBytes(bool server, TQxByteBuffer& data)
{
    const uint8_t* llc = server ? kLLCRequest : kLLCReply;
    if (data.Available() < 3 || std::memcmp(data.Current(), llc, 3) != 0)
        return false;
    data.SetPosition(data.Position() + 3);
    return true;
}

void TQxDLMS::AppendHdlcParameter(TQxByteBuffer& data, uint16_t value)
{
    if (value < 0x100) {
        data.SetUInt8(1);
        data.SetUInt8(static_cast<uint8_t>(value));
    } else {
        data.SetUInt8(2);
        data.SetUInt16(value);
    }
}

// ------------------------------------------------------------------------------------------------
// Building frames

void TQxDLMS::GetHdlcFrame(TQxDLMSSettings& settings, uint8_t control, TQxByteBuffer* data, TQxByteBuffer& frame)
{
    const TBytes dest = GetAddressBytes(static_cast<uint32_t>(settings.FServerAddress), settings.FServerAddressSize);
    const TBytes src = GetAddressBytes(static_cast<uint32_t>(settings.FClientAddress), 0);

    // Link frames (SNRM, DISC: U-frames) are never segmented: their information goes out whole, whatever
    // the negotiated sizes. Only I-frames carry PDUs cut into segments.
    const bool linkFrame = control != 0 && (control & 3) == 3;
    int32_t maxInfo = static_cast<int32_t>(linkFrame ? TQxDLMSLimits::MaxFrameInfo
                                                     : settings.FLimits.EffectiveMaxInfoTX());
    if (!linkFrame && data != nullptr && data->Position() == 0)
        maxInfo -= 3;
    int32_t n = 0;
    bool segmented = false;
    if (data != nullptr && data->Available() > 0) {
        n = data->Available();
        if (n > maxInfo) {
            if (linkFrame)
                throw std::invalid_argument("Invalid PDU size.");
            n = maxInfo;
            segmented = true;
        }
    }
    const int32_t addresses = static_cast<int32_t>(dest.size() + src.size());
    const int32_t length = n == 0 ? addresses + 5 : addresses + n + 7;

    const int32_t start = frame.Size();
    frame.SetUInt8(kFlag);
    frame.SetUInt8(static_cast<uint8_t>((segmented ? 0xA8 : 0xA0) | ((length >> 8) & 7)));
    frame.SetUInt8(static_cast<uint8_t>(length & 0xFF));
    frame.SetArray(dest);
    frame.SetArray(src);
    frame.SetUInt8(control == 0 ? settings.NextSend(true) : control);
    frame.SetUInt16(TQxFCS16::CountFCS16(frame.Data() + start + 1, static_cast<size_t>(frame.Size() - start - 1)));
    if (n > 0) {
        frame.SetArray(*data, n);
        frame.SetUInt16(
            TQxFCS16::CountFCS16(frame.Data() + start + 1, static_cast<size_t>(frame.Size() - start - 1)));
    }
    frame.SetUInt8(kFlag);
}

void TQxDLMS::GetWrapperFrame(TQxDLMSSettings& settings, TQxByteBuffer& data, TQxByteBuffer& frame)
{
    const int32_t n = data.Available();
    if (n > 0xFFFF)
        throw std::invalid_argument("Invalid PDU size.");
    frame.SetUInt16(1);
    if (settings.FIsServer) {
        frame.SetUInt16(static_cast<uint16_t>(settings.FServerAddress));
        frame.SetUInt16(static_cast<uint16_t>(settings.FClientAddress));
    } else {
        frame.SetUInt16(static_cast<uint16_t>(settings.FClientAddress));
        frame.SetUInt16(static_cast<uint16_t>(settings.FServerAddress));
    }
    frame.SetUInt16(static_cast<uint16_t>(n));
    frame.SetArray(data);
}

// ------------------------------------------------------------------------------------------------
// Finding frames

bool TQxDLMS::CheckHdlcAddress(bool /*server*/, TQxDLMSSettings& settings, TQxByteBuffer& received,
                               int32_t frameEnd, uint32_t& target, uint32_t& source)
{
    // Client side: the first address is the target (us), the second the source (the meter).
    const int32_t q = received.Position();
    const int32_t n1 = ScanAddress(received.Data(), q, frameEnd);
    const int32_t n2 = n1 == 0 ? 0 : ScanAddress(received.Data(), q + n1, frameEnd);
    if (n1 == 0 || n2 == 0) {
        received.SetPosition(frameEnd);
        received.GetUInt8(); // no terminating address byte: "GetUInt8"
    }
    target = DecodeAddress(received.Data() + q, n1);
    source = DecodeAddress(received.Data() + q + n1, n2);
    received.SetPosition(q + n1 + n2);

    const uint32_t client = static_cast<uint32_t>(settings.FClientAddress);
    const uint32_t server = static_cast<uint32_t>(settings.FServerAddress);
    if (target == client) {
        if (source != server && server != 0x7F && server != 0x3FFF) {
            int32_t lc, pc, lr, pr;
            GetServerAddress(static_cast<int32_t>(server), lc, pc);
            GetServerAddress(static_cast<int32_t>(source), lr, pr);
            if (lc != lr || pc != pr)
                throw TQxDLMSException("Source addresses do not match. It is physical/logical " + std::to_string(pc) +
                                       "/" + std::to_string(lc) + ". It should be " + std::to_string(pr) + "/" +
                                       std::to_string(lr) + ".");
        }
        return true;
    }
    if (target == server && source == client)
        return false; // our own request echoed on the line
    return client == 0 && server == 0x7F;
}

uint8_t TQxDLMS::GetHdlcData(bool server, TQxDLMSSettings& settings, TQxByteBuffer& received, TQxReplyData& reply,
                             TQxReplyData* notify)
{
    for (;;) {
        if (received.Available() < 9) {
            reply.FComplete = false;
            return 0;
        }
        reply.FComplete = true;
        if (notify != nullptr)
            notify->FComplete = true;

        const uint8_t* b = received.Data();
        const int32_t size = received.Size();
        const int32_t pos = received.Position();
        const void* flag = std::memchr(b + pos, kFlag, static_cast<size_t>(size - pos));
        if (flag == nullptr) {
            received.SetPosition(size);
            reply.FComplete = false;
            return 0;
        }
        const int32_t start = static_cast<int32_t>(static_cast<const uint8_t*>(flag) - b);
        if (size - start < 3) { // the format bytes are not here yet
            received.SetPosition(start);
            reply.FComplete = false;
            return 0;
        }
        const uint8_t format = b[start + 1];
        if ((format & 0xF0) != 0xA0) {
            // Not a frame start. The search goes on from the byte after the flag, so a doubled flag
            // (closing flag of one frame, opening flag of the next) is not mistaken for garbage.
            received.SetPosition(start + 1);
            continue;
        }
        const int32_t length = ((format & 7) << 8) | b[start + 2];
        if (length < kMinFrameLength) { // impossible length: not a frame
            received.SetPosition(start + 1);
            continue;
        }
        if (size - (start + 3) < length - 1) { // the rest of the frame is still to come
            // Garbage that happens to look like a frame start (a flag, a format byte and a long length)
            // would otherwise hold back a real frame already in the buffer until the reply times out.
            // Once the header is here, its HCS tells a real frame start from such garbage.
            const int32_t limit = std::min(size, start + length - 2);
            const int32_t q = start + 3;
            const int32_t n1 = ScanAddress(b, q, limit);
            const int32_t n2 = n1 == 0 ? 0 : ScanAddress(b, q + n1, limit);
            const int32_t controlIndex = q + n1 + n2;
            if (n1 != 0 && n2 != 0 && controlIndex + 2 < size) {
                const uint16_t hcs = static_cast<uint16_t>(b[controlIndex + 1] << 8 | b[controlIndex + 2]);
                if (TQxFCS16::CountFCS16(b + start + 1, static_cast<size_t>(controlIndex - start)) != hcs) {
                    received.SetPosition(start + 1);
                    continue;
                }
            }
            received.SetPosition(start);
            reply.FComplete = false;
            return 0;
        }
        const int32_t end = start + length + 1; // closing flag
        if (b[end] != kFlag) {
            received.SetPosition(start + 1);
            continue;
        }

        // Header: both addresses, control and HCS must lie between the flags.
        const int32_t q = start + 3;
        const int32_t n1 = ScanAddress(b, q, end - 3);
        const int32_t n2 = n1 == 0 ? 0 : ScanAddress(b, q + n1, end - 3);
        if (n1 == 0 || n2 == 0) { // addresses run into the end of the frame: not a frame
            received.SetPosition(start + 1);
            continue;
        }
        const int32_t controlIndex = q + n1 + n2;
        const int32_t headerEnd = controlIndex + 3; // after control and HCS
        const int32_t infoLength = end - headerEnd - 2;
        // Checks come first: nothing of a damaged frame (addresses, control) is trusted or acted on.
        // Header and HCS together leave the checksum's residue exactly when the HCS is right.
        if (TQxFCS16::Update(0xFFFF, b + start + 1, static_cast<size_t>(headerEnd - start - 1)) != TQxFCS16::kResidue) {
            received.SetPosition(end + 1);
            throw TQxDLMSException("Wrong CRC.");
        }
        if (headerEnd != end) {
            // The FCS covers the header, the HCS and the information: it goes on from that residue.
            const uint16_t fcs = static_cast<uint16_t>(b[end - 2] << 8 | b[end - 1]);
            if (infoLength < 0) {
                received.SetPosition(end + 1);
                throw TQxDLMSException("Wrong CRC.");
            }
            if (TQxFCS16::ToWire(TQxFCS16::Update(TQxFCS16::kResidue, b + headerEnd, static_cast<size_t>(infoLength))) != fcs) {
                received.SetPosition(end + 1);
                throw TQxDLMSException("Wrong CRC.");
            }
        }

        received.SetPosition(q);
        uint32_t target = 0, source = 0;
        bool forUs;
        try {
            forUs = CheckHdlcAddress(server, settings, received, end - 3, target, source);
        } catch (...) {
            received.SetPosition(end + 1);
            throw;
        }
        const uint8_t control = b[controlIndex];
        const bool echo = !forUs && target == static_cast<uint32_t>(settings.FServerAddress) &&
                          source == static_cast<uint32_t>(settings.FClientAddress);
        if (!forUs && (echo || control != kUI)) {
            received.SetPosition(end + 1);
            continue;
        }
        TQxReplyData* rec = &reply;
        if (control == kUI && notify != nullptr) {
            rec = notify;
            if (!forUs) {
                notify->FClientAddress = static_cast<int32_t>(target);
                notify->FServerAddress = static_cast<int32_t>(source);
            }
        }
        if (!settings.CheckFrame(control)) { // not the frame expected next: dropped
            received.SetPosition(end + 1);
            continue;
        }
        // A PDU begins in this frame unless the frame before it announced more segments.
        const bool pduBegins = (rec->FMoreData & rtFrame) == 0;
        if (format & 0x08)
            rec->FMoreData |= rtFrame;
        else
            rec->FMoreData &= static_cast<uint8_t>(~rtFrame);

        // Data of the frame: from headerEnd to FPacketLength. A frame with an empty information field
        // (FCS only) is treated like one without information.
        const bool hasInfo = infoLength > 0;
        if (hasInfo) {
            received.SetPosition(headerEnd);
            rec->FPacketLength = end - 2;
        } else {
            received.SetPosition(end + 1); // closing flag consumed
            rec->FPacketLength = end + 1;
        }

        if ((control & 3) == 3 && control != kUI) { // U-frame
            if (control == 0x97)
                rec->FError = -1;
            else if (control == 0x1F || control == 0x17)
                rec->FError = -4;
            if (reply.FClientAddress == 0 && reply.FServerAddress == 0) {
                reply.FClientAddress = static_cast<int32_t>(target);
                reply.FServerAddress = static_cast<int32_t>(source);
            }
            rec->FCommand = control;
        } else if ((control & 1) && control != kUI) { // S-frame
            switch ((control >> 2) & 3) {
            case 2: rec->FError = -2; break; // REJ
            case 1: rec->FError = -3; break; // RNR
            default: rec->FError = 0; break; // RR
            }
        } else { // I-frame or UI
            if (!hasInfo) {
                if (control == kUI)
                    reply.FMoreData = rtFrame;
            } else if (infoLength >= 3 && pduBegins) {
                // Only the first segment carries the LLC header: a later one that happens to begin with
                // E6 E7 00 keeps those bytes.
                if (!GetLLCBytes(false, received))
                    GetLLCBytes(true, received);
            }
        }
        return control;
    }
}

bool TQxDLMS::CheckWrapperAddress(TQxDLMSSettings& settings, TQxByteBuffer& received, TQxReplyData* notify)
{
    bool ret = true;
    uint16_t value = received.GetUInt16(); // source wPort
    if (settings.FClientAddress != 0 && static_cast<uint16_t>(settings.FServerAddress) != value) {
        if (notify == nullptr)
            throw TQxDLMSException("Source addresses do not match. It is " + std::to_string(value) +
                                   ". It should be " + std::to_string(settings.FServerAddress) + ".");
        notify->FServerAddress = value;
        ret = false;
    } else {
        settings.FServerAddress = value;
    }
    value = received.GetUInt16(); // destination wPort
    if (settings.FClientAddress != 0 && static_cast<uint16_t>(settings.FClientAddress) != value) {
        if (notify == nullptr)
            throw TQxDLMSException("Destination addresses do not match. It is " + std::to_string(value) +
                                   ". It should be " + std::to_string(settings.FClientAddress) + ".");
        notify->FClientAddress = value;
        ret = false;
    } else {
        settings.FClientAddress = value;
    }
    return ret;
}

bool TQxDLMS::GetTcpData(TQxDLMSSettings& settings, TQxByteBuffer& received, TQxReplyData& reply,
                         TQxReplyData* notify)
{
    if (received.Available() < 8) {
        reply.FComplete = false;
        return true;
    }
    reply.FComplete = false;
    if (notify != nullptr)
        notify->FComplete = false;
    const uint8_t* b = received.Data();
    const int32_t size = received.Size();
    for (int32_t i = received.Position(); i + 1 < size; ++i) {
        if (b[i] != 0 || b[i + 1] != 1)
            continue;
        if (size - (i + 2) < 6) { // header not complete: wait at the version word
            received.SetPosition(i);
            return true;
        }
        received.SetPosition(i + 2);
        const bool isReply = CheckWrapperAddress(settings, received, notify);
        const int32_t length = received.GetUInt16();
        TQxReplyData& rec = isReply ? reply : *notify;
        if (received.Available() >= length) {
            rec.FComplete = true;
            rec.FPacketLength = received.Position() + length;
        } else {
            received.SetPosition(i); // need more: wait at the version word
        }
        return isReply;
    }
    // No version word: everything but the last byte (which may start one) is garbage.
    received.SetPosition(size - 1);
    return true;
}

void TQxDLMS::GetDataFromFrame(TQxByteBuffer& received, TQxReplyData& reply, bool hdlc)
{
    const int32_t start = reply.FData.Size();
    const int32_t count = reply.FPacketLength - received.Position();
    if (count > 0) {
        reply.FData.SetArray(received, count);
        if (hdlc)
            received.SetPosition(received.Position() + 3); // FCS and closing flag
    }
    reply.FData.SetPosition(start);
}

bool TQxDLMS::GetData(TQxDLMSSettings& settings, TQxByteBuffer& received, TQxReplyData& reply,
                      TQxReplyData* notify)
{
    for (;;) {
        uint8_t frame = 0;
        TQxReplyData* target = &reply;
        bool isNotify = false;
        const bool hdlc = settings.FInterfaceType == TInterfaceType::HDLC;
        switch (settings.FInterfaceType) {
        case TInterfaceType::HDLC:
            frame = GetHdlcData(settings.FIsServer, settings, received, reply, notify);
            if (frame == kUI && notify != nullptr) {
                target = notify;
                isNotify = true;
            }
            target->FFrameId = frame;
            break;
        case TInterfaceType::WRAPPER:
            if (!GetTcpData(settings, received, reply, notify) && notify != nullptr) {
                target = notify;
                isNotify = true;
            }
            break;
        case TInterfaceType::PDU:
            reply.FPacketLength = received.Size();
            reply.FComplete = received.Available() > 0;
            break;
        default:
            throw std::invalid_argument("Invalid Interface type.");
        }
        if (!target->FComplete)
            return false;

        GetDataFromFrame(received, *target, hdlc);

        if (hdlc && (frame & 1) != 0) {
            // S- and U-frames carry no PDU; a UI frame waits for its last segment.
            if (frame != kUI || (target->FMoreData & rtFrame) != 0)
                return !isNotify;
        }
        GetPdu(settings, *target);

        if (notify != nullptr && !isNotify) {
            const uint8_t cmd = reply.FCommand;
            if (cmd == 15 || cmd == 24 || cmd == 88 || cmd == 194 || cmd == 202 || cmd == 210) {
                notify->FCommand = cmd;
                notify->FTime = reply.FTime;
                notify->FValue = std::move(reply.FValue);
                reply.FValue = TDlmsValue();
                const int32_t keep = reply.FData.Position();
                notify->FData.SetArray(reply.FData);
                reply.FData.SetSize(keep);
                reply.FCommand = 0;
                return false;
            }
        }
        // A frame that is not the last of its window (P/F clear): the next one follows at once.
        if (hdlc && (frame & 0x10) == 0 && (frame & 1) == 0 && received.Available() > 0)
            continue;
        return !isNotify;
    }
}

// ------------------------------------------------------------------------------------------------
// Asking for more

std::vector<TBytes> TQxDLMS::ReceiverReady(TQxDLMSSettings& settings, uint8_t requestTypes)
{
    if (requestTypes == rtNone)
        throw std::invalid_argument("Invalid receiverReady RequestTypes parameter.");
    std::vector<TBytes> messages;
    if (requestTypes & rtFrame) {
        const uint8_t control = settings.ReceiverReady();
        TQxByteBuffer frame;
        GetHdlcFrame(settings, control, nullptr, frame);
        messages.push_back(frame.ToArray());
        return messages;
    }
    GetNextBlockRequest(settings, messages);
    return messages;
}

void TQxDLMS::GetNextBlockRequest(TQxDLMSSettings& settings, std::vector<TBytes>& messages)
{
    TQxByteBuffer data;
    if (settings.FUseLogicalNameReferencing) {
        // The block index advances when the request, which has no descriptor, is built.
        data.SetUInt32(settings.FBlockIndex);
        TQxDLMSLNParameters p(&settings, 0, 0xC0, 2, nullptr, &data, 0xFF);
        messages = GetLnMessages(p);
    } else {
        data.SetUInt16(static_cast<uint16_t>(settings.FBlockIndex));
        settings.IncreaseBlockIndex();
        TQxDLMSSNParameters p(&settings, 0x05, 1, 5, nullptr, &data);
        messages = GetSnMessages(p);
    }
}

void TQxDLMS::AppendFrames(TQxDLMSSettings& settings, TQxByteBuffer& pdu, std::vector<TBytes>& messages)
{
    switch (settings.FInterfaceType) {
    case TInterfaceType::HDLC: {
        pdu.SetPosition(0);
        uint8_t control = 0;
        for (;;) {
            TQxByteBuffer frame;
            GetHdlcFrame(settings, control, &pdu, frame);
            messages.push_back(frame.ToArray());
            if (pdu.Available() == 0)
                break;
            control = settings.NextSend(false);
        }
        break;
    }
    case TInterfaceType::WRAPPER: {
        pdu.SetPosition(0);
        TQxByteBuffer frame;
        GetWrapperFrame(settings, pdu, frame);
        messages.push_back(frame.ToArray());
        break;
    }
    case TInterfaceType::PDU:
        messages.push_back(pdu.ToArray());
        break;
    default:
        throw std::invalid_argument("InterfaceType");
    }
}

bool TQxDLMS::IsHdlcType(TInterfaceType t)
{
    return t == TInterfaceType::HDLC || t == TInterfaceType::HdlcWithModeE || t == TInterfaceType::PlcHdlc;
}

bool TQxDLMS::IsCiphered(const TQxDLMSSettings& settings)
{
    return settings.FCipher != nullptr && settings.FCipher->IsCiphered();
}

}  // namespace dlms

