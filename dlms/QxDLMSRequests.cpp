// Request PDU building of TQxDLMS: logical-name and short-name requests, blocks, and the cut into frames.
#include <algorithm>
#include <stdexcept>

#include "dlms/QxCiphering.h"
#include "dlms/QxCommand.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSLNParameters.h"
#include "dlms/QxDLMSSNParameters.h"

namespace dlms {

using namespace TCommand;

namespace {

// Class id (2), logical name (6) and method id (1).
constexpr int32_t kMethodDescriptorSize = 9;

// Room a ciphered PDU needs beyond the plain one (tag, length, security header, counter, tag).
constexpr int32_t kCipherOverhead = 22;

// Null buffers count as empty, so an optional descriptor or data pointer can be passed straight
// through.
int32_t Size(const TQxByteBuffer* b) { return b == nullptr ? 0 : b->Size(); }
int32_t Unread(const TQxByteBuffer* b) { return b == nullptr ? 0 : b->Available(); }

// Largest chunk of data that still fits into room bytes together with its own length field; at least one
// byte, so that a meter's absurdly small PDU size can never stall the request.
int32_t ChunkThatFits(int32_t available, int32_t room)
{
    // The whole remainder fits when it, plus its own length field, stays within room.
    if (available + TQxCommon::GetObjectCountSizeInBytes(static_cast<uint32_t>(available)) <= room)
        return available;
    // Otherwise start from room less the field that a count of room needs; std::max keeps a
    // negative room from becoming a huge unsigned count.
    int32_t n = room - TQxCommon::GetObjectCountSizeInBytes(static_cast<uint32_t>(std::max(room, 0)));
    if (n > 0 && n + TQxCommon::GetObjectCountSizeInBytes(static_cast<uint32_t>(n)) > room)
        --n;
    // At least one byte even when room is zero or negative, and never more than is available.
    return std::clamp(n, 1, available);
}

} // namespace

// Packs priority (bit 7), service class (bit 6) and the invoke id (low four bits); with increase
// the id first advances, wrapping from 15 to 0. Example: high priority, confirmed, id 5 gives
// 0x80|0x40|0x05 = 0xC5.
uint8_t TQxDLMS::GetInvokeIDPriority(TQxDLMSSettings& settings, bool increase)
{
    if (increase)
        settings.FInvokeID = static_cast<uint8_t>((settings.FInvokeID + 1) % 16);
    uint8_t value = 0;
    if (settings.FPriority == prHigh)
        value |= 0x80;
    if (settings.FServiceClass == scConfirmed)
        value |= 0x40;
    return static_cast<uint8_t>(value | (settings.FInvokeID & 0x0F));
}

// Maps a plain command tag to the tag of its ciphered form; any tag not listed throws.
uint8_t TQxDLMS::GetGloMessage(uint8_t command)
{
    switch (command) {
    case 0x05: return 0x25;
    case 0x06: return 0x26;
    case 0x0C: return 0x2C;
    case 0x0D: return 0x2D;
    case 0x0F: return 0xDB;
    case 0x62: return 0x62;
    case 0x63: return 0x63;
    case 0xC0: return 0xC8;
    case 0xC1: return 0xC9;
    case 0xC3: return 0xCB;
    case 0xC4: return 0xCC;
    case 0xC5: return 0xCD;
    case 0xC7: return 0xCF;
    default: throw std::invalid_argument("Invalid GLO command.");
    }
}

// Builds one PDU of a logical-name request, consuming p.FData and advancing the block state kept
// in p; GetLnMessages calls it until the data is used up.
void TQxDLMS::GetLNPdu(TQxDLMSLNParameters& p, TQxByteBuffer& reply)
{
    TQxDLMSSettings& settings = *p.FSettings;
    const bool ciphered = p.FCommand != kAarq && p.FCommand != kAare && IsCiphered(settings);
    const int32_t maxPdu = settings.FMaxPduSize;
    TQxByteBuffer pdu;

    // For an AARQ the descriptor already holds the whole encoded request, so no command tag is
    // written.
    if (p.FCommand == kAarq) {
        if (p.FAttributeDescriptor != nullptr)
            pdu.SetArray(p.FAttributeDescriptor->GetData(), 0, p.FAttributeDescriptor->Size());
    } else {
        pdu.SetUInt8(p.FCommand);
        if (p.FCommand == kReleaseRequest) {
            if (p.FAttributeDescriptor != nullptr)
                pdu.SetArray(p.FAttributeDescriptor->GetData(), 0, p.FAttributeDescriptor->Size());
        } else {
            const bool hasData = Unread(p.FData) > 0;
            // Get requests are never blocked here; their data goes out whole.
            if (hasData && p.FCommand != kGetRequest) {
                const int32_t len = Unread(p.FData) + Size(p.FAttributeDescriptor) + (ciphered ? kCipherOverhead : 0);
                // Once set, blocking stays on for every later PDU of the request; the 2 covers the
                // request type and invoke id bytes.
                if (!p.FMultipleBlocks)
                    p.FMultipleBlocks = pdu.Size() + 2 + len > maxPdu;
                if (p.FMultipleBlocks) {
                    // Only an estimate; the final decision is made below once the block header is
                    // written.
                    p.FLastBlock = pdu.Size() + 8 + len <= maxPdu;
                    // The first block keeps the descriptor; later blocks carry only the data.
                    if (p.FCommand == kSetRequest) {
                        // Set goes 1 to 2 on the first block and 2 to 3 after; action goes 1 to 4,
                        // then 4 to 6. FRequestType thus tells the next call which block comes
                        // next.
                        if (p.FRequestType == 1)
                            p.FRequestType = 2;
                        else if (p.FRequestType == 2)
                            p.FRequestType = 3;
                    } else if (p.FCommand == kMethodRequest) {
                        if (p.FRequestType == 1)
                            p.FRequestType = 4;
                        else if (p.FRequestType == 4)
                            p.FRequestType = 6;
                    }
                }
            }
            pdu.SetUInt8(p.FRequestType);
            // A nonzero FInvokeId wins; otherwise the byte comes from the settings, and the id
            // advances only with auto-increase.
            pdu.SetUInt8(p.FInvokeId != 0 ? static_cast<uint8_t>(p.FInvokeId)
                                          : GetInvokeIDPriority(settings, settings.FAutoIncreaseInvokeID));
            // Later set and action blocks carry no descriptor, only the block header and data.
            const bool laterBlock = (p.FCommand == kSetRequest && p.FRequestType == 3) ||
                                    (p.FCommand == kMethodRequest && p.FRequestType == 6);
            if (p.FAttributeDescriptor != nullptr && !laterBlock) {
                int32_t n = p.FAttributeDescriptor->Size();
                // action-request-with-first-pblock: the method descriptor (class, logical name, method)
                // and then the block; the "parameters present" byte of the normal request has no place.
                if (p.FCommand == kMethodRequest && p.FRequestType == 4)
                    n = std::min(n, kMethodDescriptorSize);
                pdu.SetArray(p.FAttributeDescriptor->GetData(), 0, n);
            }

            if (p.FMultipleBlocks && hasData && p.FCommand != kGetRequest) {
                // The last-block flag is written as 0 and patched to 1 once the chunk is known to
                // take the rest of the data.
                const int32_t lastBlockIndex = pdu.Size();
                pdu.SetUInt8(0);
                pdu.SetUInt32(p.FBlockIndex);
                ++p.FBlockIndex;
                const int32_t room = maxPdu - pdu.Size() - (ciphered ? kCipherOverhead : 0);
                const int32_t n = ChunkThatFits(p.FData->Available(), room);
                p.FLastBlock = n == p.FData->Available();
                if (p.FLastBlock) {
                    pdu.SetUInt8(lastBlockIndex, 1);
                    // The settings' counters reset when the last block leaves.
                    settings.FCount = 0;
                    settings.FIndex = 0;
                }
                TQxCommon::SetObjectCount(static_cast<uint32_t>(n), pdu);
                pdu.SetArray(*p.FData, n);
            } else if (hasData) {
                // Unblocked data: a get sends all of it, others at most what fits (at least one
                // byte); anything left unread makes GetLnMessages build another PDU.
                int32_t n = p.FData->Available();
                if (p.FCommand != kGetRequest)
                    n = std::clamp(maxPdu - pdu.Size(), 1, n);
                pdu.SetArray(*p.FData, n);
            }
        }
    }

    // Release requests stay plain on a ciphered connection; ciphering happens before the GBT wrap,
    // so the wrapper carries ciphered bytes.
    if (ciphered && p.FCommand != kReleaseRequest)
        Cipher0(p, pdu);

    // General block transfer wraps a blocked PDU when the meter granted it.
    if (p.FMultipleBlocks && p.FCommand != kAarq && p.FCommand != kReleaseRequest &&
        (settings.FNegotiatedConformance & TConformance::GeneralBlockTransfer) != 0) {
        TQxByteBuffer gbt;
        gbt.SetUInt8(kGbt);
        // 0x80 marks the last block, otherwise 0x40 marks streaming; only the low six bits of the
        // window size are kept.
        uint8_t control = p.FLastBlock ? 0x80 : (p.FStreaming ? 0x40 : 0x00);
        gbt.SetUInt8(static_cast<uint8_t>(control | (p.FWindowSize & 0x3F)));
        // FBlockIndex was already advanced for this block, so minus one is the number just used.
        gbt.SetUInt16(static_cast<uint16_t>(p.FBlockIndex - 1));
        gbt.SetUInt16(p.FBlockNumberAck);
        ++p.FBlockNumberAck;
        TQxCommon::SetObjectCount(static_cast<uint32_t>(pdu.Size()), gbt);
        gbt.SetArray(pdu.GetData(), 0, pdu.Size());
        pdu = std::move(gbt);
    }

    // LLC bytes go on last, outside any ciphering or GBT wrapper.
    if (settings.FInterfaceType == TInterfaceType::HDLC)
        AddLLCBytes(settings, pdu);
    reply.SetArray(pdu.GetData(), 0, pdu.Size());
}

void TQxDLMS::Cipher0(TQxDLMSLNParameters& p, TQxByteBuffer& pdu)
{
    TQxDLMSSettings& settings = *p.FSettings;
    TQxCiphering& cipher = *settings.FCipher;
    const bool general = (settings.FNegotiatedConformance & TConformance::GeneralProtection) != 0;
    // An explicit FCipheredCommand wins, then 0xDB when general protection was negotiated, then
    // the GetGloMessage table.
    const uint8_t tag = p.FCipheredCommand != 0 ? p.FCipheredCommand : general ? 0xDB : GetGloMessage(p.FCommand);
    const TBytes encrypted = cipher.Encrypt(tag, cipher.SystemTitle(), pdu.ToArray());
    pdu.Clear();
    // For 0xDB the tag and length-prefixed system title are written here, and the encrypted output
    // is copied from its second byte on.
    if (tag == 0xDB) {
        pdu.SetUInt8(tag);
        TQxCommon::SetObjectCount(static_cast<uint32_t>(cipher.SystemTitle().size()), pdu);
        pdu.SetArray(cipher.SystemTitle());
        if (encrypted.size() > 1)
            pdu.SetArray(encrypted, 1, static_cast<int32_t>(encrypted.size() - 1));
    } else {
        pdu.SetArray(encrypted);
    }
}

// Builds one PDU of a short-name request; data too large for the max PDU size goes out as blocks,
// one per call.
void TQxDLMS::GetSNPdu(TQxDLMSSNParameters& p, TQxByteBuffer& reply)
{
    TQxDLMSSettings& settings = *p.FSettings;
    const bool ciphered = p.FCommand != kAarq && IsCiphered(settings);
    // A ciphered PDU gets its LLC bytes only after encryption, so they stay outside it.
    const bool llc = !ciphered && IsHdlcType(settings.FInterfaceType);
    const int32_t maxPdu = settings.FMaxPduSize;
    TQxByteBuffer pdu;
    if (llc)
        pdu.SetArray(TBytes{0xE6, 0xE6, 0x00});
    if (p.FCommand != kAarq) {
        pdu.SetUInt8(p.FCommand);
        if (p.FCount != 0xFF)
            TQxCommon::SetObjectCount(p.FCount, pdu);
        if (p.FRequestType != 0xFF)
            pdu.SetUInt8(p.FRequestType);
        if (p.FAttributeDescriptor != nullptr)
            pdu.SetArray(p.FAttributeDescriptor->GetData(), 0, p.FAttributeDescriptor->Size());
    }

    // Blocking starts when request, data and cipher room exceed the max PDU size, or continues
    // when an earlier call started it.
    if (p.FData != nullptr &&
        (p.FMultipleBlocks || pdu.Size() + p.FData->Available() + (ciphered ? kCipherOverhead : 0) > maxPdu)) {
        // Rebuilt as one block of a block transfer; once a request is blocked, every further PDU is too.
        p.FMultipleBlocks = true;
        pdu.Clear();
        if (llc)
            pdu.SetArray(TBytes{0xE6, 0xE6, 0x00});
        pdu.SetUInt8(p.FCommand);
        pdu.SetUInt8(1);
        // The third byte depends on the command; any other command cannot be blocked and throws.
        switch (p.FCommand) {
        case kWriteRequest: pdu.SetUInt8(7); break;
        case kReadRequest: pdu.SetUInt8(6); break;
        case kReadResponse: pdu.SetUInt8(2); break;
        default: throw std::invalid_argument("Invalid command.");
        }
        const int32_t lastBlockIndex = pdu.Size();
        pdu.SetUInt8(0);
        // Block numbers are 16 bits here, against 32 in GetLNPdu.
        pdu.SetUInt16(p.FBlockIndex);
        ++p.FBlockIndex;
        if (p.FCommand == kWriteRequest) {
            pdu.SetUInt8(1);    // one item
            pdu.SetUInt8(0x09); // as an octet-string
        }
        const int32_t room = maxPdu - pdu.Size() - (ciphered ? (IsHdlcType(settings.FInterfaceType) ? 25 : kCipherOverhead) : 0);
        // Empty data gives a zero-length block, which is flagged as the last one.
        const int32_t n = p.FData->Available() == 0 ? 0 : ChunkThatFits(p.FData->Available(), room);
        if (n == p.FData->Available())
            pdu.SetUInt8(lastBlockIndex, 1);
        TQxCommon::SetObjectCount(static_cast<uint32_t>(n), pdu);
        pdu.SetArray(*p.FData, n);
    } else if (p.FData != nullptr) {
        pdu.SetArray(*p.FData);
    }
    // The counters reset once no data is left, whether it was just used up or never given.
    if (p.FData == nullptr || p.FData->Available() == 0) {
        settings.FIndex = 0;
        settings.FCount = 0;
    }
    if (ciphered) {
        TQxCiphering& cipher = *settings.FCipher;
        // The tag always comes from GetGloMessage, so a command without an entry there throws.
        const TBytes encrypted = cipher.Encrypt(GetGloMessage(p.FCommand), cipher.SystemTitle(), pdu.ToArray());
        pdu.Clear();
        if (IsHdlcType(settings.FInterfaceType))
            pdu.SetArray(TBytes{0xE6, 0xE6, 0x00});
        pdu.SetArray(encrypted);
    }
    reply.SetArray(pdu.GetData(), 0, pdu.Size());
}

// The do-while builds at least one PDU even with no data; the frames of every PDU are appended to
// one list.
std::vector<TBytes> TQxDLMS::GetLnMessages(TQxDLMSLNParameters& p)
{
    std::vector<TBytes> messages;
    do {
        TQxByteBuffer pdu;
        GetLNPdu(p, pdu);
        // GetLNPdu recomputes FLastBlock for blocked requests, so this only holds for unblocked
        // ones.
        p.FLastBlock = true;
        // The settings' block index advances only for requests without a descriptor.
        if (p.FAttributeDescriptor == nullptr || p.FAttributeDescriptor->Size() == 0)
            p.FSettings->IncreaseBlockIndex();
        AppendFrames(*p.FSettings, pdu, messages);
    } while (Unread(p.FData) > 0);
    return messages;
}

// The same loop for short names; since GetSNPdu keeps blocking once it has started, each pass
// sends the next block.
std::vector<TBytes> TQxDLMS::GetSnMessages(TQxDLMSSNParameters& p)
{
    std::vector<TBytes> messages;
    do {
        TQxByteBuffer pdu;
        GetSNPdu(p, pdu);
        AppendFrames(*p.FSettings, pdu, messages);
    } while (Unread(p.FData) > 0);
    return messages;
}

}  // namespace dlms
