// Reply decoding of TQxDLMS: APDU dispatch, block reassembly, error PDUs and value extraction.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "dlms/QxCiphering.h"
#include "dlms/QxCommand.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDataInfo.h"
#include "dlms/QxDateTime.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxReplyData.h"

namespace dlms {

using namespace TCommand;

namespace {


// A general-block-transfer or gateway PDU may wrap one other PDU; deeper nesting is refused.
constexpr int kMaxPduNesting = 2;

// Builds the message for a block whose number differs from the one expected. It is shared by the
// get-with-block, short-name block and general-block-transfer checks.
std::string BlockNumberText(uint32_t received, uint32_t expected)
{
    return "Invalid Block number. It is " + std::to_string(received) + " and it should be " +
           std::to_string(expected) + ".";
}

// Formats the low byte of v as two upper-case hex digits, so 0x1C5 gives "C5". The mask keeps the
// text at two characters, so the 8-byte array always holds it with its terminator.
std::string Hex2(uint32_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

// Protected PDUs the decoder deciphers: those under the global key and general ciphering.
bool IsCipheredTag(uint8_t tag)
{
    // A tag whose entry has the kind TProtection::Ded counts as not deciphered here. An unknown
    // tag yields null. GetPduBody rejects both as an invalid command.
    const TProtectedTag* p = FindProtectedTag(tag);
    return p != nullptr && p->Kind != TProtection::Ded;
}

// One value decoded whole at the buffer's position, for list items.
TDlmsValue DecodeWholeValue(TQxByteBuffer& data)
{
    // List items are decoded only from bytes already in the buffer. An item cut short cannot be
    // continued by a later block, so it is reported as an invalid PDU.
    TQxDataInfo info;
    TDlmsValue value;
    TQxCommon::GetData(data, info, value);
    if (!info.FCompleate)
        throw std::invalid_argument("Invalid PDU.");
    return value;
}

} // namespace

// Removes the header bytes between index and the current position, so the payload just reached
// follows directly on what earlier blocks left before index. Returns how many bytes went. Example:
// with index 10 and position 18, 8 bytes go, the bytes from 18 on move down to start at 10, and
// the position is left at 10. When the position is already at the end, the whole buffer is cleared
// and its former size returned. A position at or before index removes nothing.
int32_t TQxDLMS::GetDataFromBlock(TQxByteBuffer& data, int32_t index)
{
    if (data.Size() == data.Position()) {
        const int32_t deleted = data.Size();
        data.Clear();
        return deleted;
    }
    const int32_t deleted = data.Position() - index;
    if (deleted <= 0)
        return 0;
    data.Move(data.Position(), index, data.Size() - data.Position());
    data.SetPosition(index);
    return deleted;
}

// Checked only when the settings either increase or verify invoke ids.
void TQxDLMS::VerifyInvokeId(const TQxDLMSSettings& settings, TQxReplyData& reply)
{
    if (!settings.FAutoIncreaseInvokeID && !settings.FVerifyInvokeID)
        return;
    // The invoke-id-and-priority byte of the request just sent.
    uint8_t expected = static_cast<uint8_t>(settings.FInvokeID & 0x0F);
    // Rebuilds the invoke-id-and-priority byte. Example: invoke id 5, high priority and confirmed
    // give 0x05 | 0x80 | 0x40 = 0xC5.
    if (settings.FPriority == prHigh)
        expected |= 0x80;
    if (settings.FServiceClass == scConfirmed)
        expected |= 0x40;
    // On a mismatch the buffer is cut at FPduStart, dropping this PDU and anything after it, and
    // the command and error are cleared. The exception carries both bytes, so the caller can skip
    // the stale answer and keep reading.
    if (reply.InvokeId != expected) {
        // The answer to an earlier request: the record is left as if this PDU had never arrived.
        reply.FData.SetSize(reply.FPduStart);
        reply.FData.SetPosition(reply.FPduStart);
        reply.FCommand = 0;
        reply.FError = 0;
        throw TQxDLMSStaleReply("Invalid invoke ID. Expected: " + Hex2(expected) + ". Actual: " +
                                    Hex2(reply.InvokeId),
                                expected, static_cast<uint8_t>(reply.InvokeId));
    }
}

// Texts for the access result codes a meter reports. 0 means no error and gives an empty string,
// -2 gives "Rejected", and any code not listed gives the unknown-error text.
std::string TQxDLMS::ErrorCodeToString(int32_t code)
{
    switch (code) {
    case 0: return "";
    case 1: return "Access Error : Device reports a hardware fault.";
    case 2: return "Access Error : Device reports a temporary failure.";
    case 3: return "Access Error : Device reports Read-Write denied.";
    case 4: return "Access Error : Device reports a undefined object.";
    case 9: return "Access Error : Device reports a inconsistent Class or object.";
    case 11: return "Access Error : Device reports a unavailable object.";
    case 12: return "Access Error : Device reports a unmatched type.";
    case 13: return "Access Error : Device reports scope of access violated.";
    case 14: return "Access Error : Data Block Unavailable.";
    case 15: return "Access Error : Long Get Or Read Aborted.";
    case 16: return "Access Error : No Long Get Or Read In Progress.";
    case 17: return "Access Error : Long Set Or Write Aborted.";
    case 18: return "Access Error : No Long Set Or Write In Progress.";
    case 19: return "Access Error : Data Block Number Invalid.";
    case 250: return "Access Error : Other Reason.";
    case -2: return "Rejected";
    default: return "Access Error : Unknown error.";
    }
}

// ------------------------------------------------------------------------------------------------

void TQxDLMS::GetPdu(TQxDLMSSettings& settings, TQxReplyData& reply)
{
    // Top-level entry with nesting depth 0. Each wrapper (gateway, protected PDU, general block
    // transfer) passes depth + 1 inward.
    GetPduBody(settings, reply, 0);
}

// Works in two modes. With reply.FCommand at 0, a new tag is read at the position and dispatched.
// With a tag kept from an earlier call, that PDU is finished now that its last HDLC segment is in.
// Afterwards, a read-, get- or action-response is passed to GetValueFromData when its handler did
// not build the value and it has no error and no pending data.
void TQxDLMS::GetPduBody(TQxDLMSSettings& settings, TQxReplyData& reply, int depth)
{
    TQxByteBuffer& data = reply.FData;
    uint8_t cmd = reply.FCommand;
    // Set when a handler has already built reply.FValue (lists, reassembled read results), so the
    // final extraction is skipped.
    bool handled = false;
    if (cmd == 0) {
        if (data.Available() == 0)
            throw std::invalid_argument("Invalid PDU.");
        const int32_t index = data.Position();
        // Kept so that a later segment, a stale-reply rollback and the header-cutting handlers can
        // find the tag again.
        reply.FPduStart = index;
        cmd = data.GetUInt8();
        reply.FCommand = cmd;
        switch (cmd) {
        case kReadResponse:
            // HandleReadResponse returns false when it built the value itself or is still waiting.
            // It returns true when a single value is left for GetValueFromData.
            handled = !HandleReadResponse(settings, reply, index, false);
            break;
        case kWriteResponse:
            HandleWriteResponse(reply);
            break;
        case kGetResponse:
            HandleGetResponse(settings, reply, index, handled);
            break;
        case kSetResponse:
            HandleSetResponse(settings, reply);
            break;
        case kMethodResponse:
            HandleActionResponse(settings, reply);
            break;
        case kConfirmedServiceError:
            HandleConfirmedServiceError(reply);
            break;
        case kExceptionResponse:
            HandleExceptionResponse(reply);
            break;
        case kDataNotification:
            HandleDataNotification(settings, reply);
            break;
        case kAccessResponse:
            HandleAccessResponse(reply);
            break;
        case kGbt:
            // FCommand stays kGbt, so the call that brings the last segment finishes the block in
            // the continuation branch below.
            if ((reply.FMoreData & rtFrame) != 0)
                return; // the block is read once its last HDLC segment is in
            HandleGbt(settings, reply, index, depth);
            return;
        // These tags are accepted without decoding, and the final extraction does not apply to
        // them either.
        case 0x05: case 0x06: case 0x62: case 0xC0: case 0xC1: case 0xC3: // requests: nothing to decode
        case 0x18: case 0x63: case 0xC2:                                 // report, release, event
            break;
        case kAarq:
        case kAare:
            data.SetPosition(index); // left at the tag for the association parser
            break;
        case kGatewayRequest:
        case kGatewayResponse: {
            // A wrapper met at depth kMaxPduNesting or more is refused, which bounds the recursion
            // through wrapped PDUs.
            if (depth >= kMaxPduNesting)
                throw std::invalid_argument("Invalid PDU.");
            // The header is the tag, a network id, a length byte and that many address bytes.
            // After skipping them the header is cut out from index, so the wrapped PDU starts
            // where the gateway tag stood and is decoded from its own tag.
            data.GetUInt8(); // network id
            const uint8_t len = data.GetUInt8();
            if (data.Available() < len)
                throw std::invalid_argument("Invalid PDU.");
            data.SetPosition(data.Position() + len); // physical device address
            GetDataFromBlock(data, index);
            reply.FCommand = 0;
            GetPduBody(settings, reply, depth + 1);
            return;
        }
        default:
            // Any other tag must be a protected PDU this decoder deciphers, and a cipher must be
            // configured for it.
            if (!IsCipheredTag(cmd))
                throw std::invalid_argument("Invalid TCommand: " + std::to_string(cmd));
            if (settings.FCipher == nullptr)
                throw std::invalid_argument("Secure connection is not supported.");
            if ((reply.FMoreData & rtFrame) != 0)
                return; // deciphered once the last segment is in
            Decipher(settings, reply, index, depth);
            return;
        }
    } else if ((reply.FMoreData & rtFrame) == 0) {
        // The last HDLC segment of a PDU begun earlier has arrived.
        if (IsCipheredTag(cmd)) {
            // The protected PDU is deciphered from its tag at FPduStart, now that all its bytes
            // are present.
            Decipher(settings, reply, reply.FPduStart, depth);
            return;
        }
        if (cmd == kGbt) {
            // HandleGbt expects the position just past the tag, where the control byte is.
            data.SetPosition(reply.FPduStart + 1);
            HandleGbt(settings, reply, reply.FPduStart, depth);
            return;
        }
        // Decoded here only when no data block or block transfer is still open. In every case the
        // tag is cleared below, so the next data starts a new PDU.
        if (reply.FMoreData == rtNone) {
            const int32_t start = reply.FPduStart;
            if (cmd == kAarq || cmd == kAare) {
                data.SetPosition(start);
            } else if (cmd == kReadResponse) {
                // FTotalCount is cleared so the item count is read again from the reassembled
                // body.
                data.SetPosition(start + 1);
                reply.FTotalCount = 0;
                handled = !HandleReadResponse(settings, reply, start, false);
            } else if (cmd == kGetResponse && reply.FCommandType == 3) {
                data.SetPosition(start + 3); // tag, type, invoke id
                HandleGetResponseWithList(reply);
                handled = true;
            } else if (cmd == kGetResponse && reply.FCommandType == 2) {
                // The blocks of a get-with-block are gathered from the buffer's start, so decoding
                // begins at 0 and the block counter is reset. A get-with-list request is answered
                // by a list inside those blocks.
                data.SetPosition(0);
                settings.ResetBlockIndex();
                if (settings.FCommand == kGetRequest && settings.FCommandType == 3) {
                    HandleGetResponseWithList(reply);
                    handled = true;
                }
            } else {
                // Any other response continues just past its tag.
                data.SetPosition(start + 1);
            }
        }
        reply.FCommand = 0;
    }

    // Size greater than FReadPosition means bytes remain beyond what was already taken into the
    // value.
    if (!handled && reply.FError == 0 && data.Size() > reply.FReadPosition && reply.FMoreData == rtNone &&
        (cmd == kReadResponse || cmd == kGetResponse || cmd == kMethodResponse))
        GetValueFromData(settings, reply);
}

void TQxDLMS::Decipher(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index, int depth)
{
    if (depth >= kMaxPduNesting)
        throw std::invalid_argument("Invalid PDU.");
    TQxByteBuffer& data = reply.FData;
    TQxCiphering& cipher = *settings.FCipher;
    // The protected PDU, from its tag to the end, is copied into its own buffer for Decrypt. The
    // settings' source system title is used when set, otherwise the cipher's own.
    TQxByteBuffer protectedPdu(data.Data() + index, static_cast<size_t>(data.Size() - index));
    const TBytes& title =
        settings.FSourceSystemTitle.empty() ? cipher.SourceSystemTitle() : settings.FSourceSystemTitle;
    cipher.Decrypt(title, cipher.BlockCipherKey(), protectedPdu);
    // The plain PDU takes the place of the protected one and is decoded as if it had arrived so. Its
    // errors reach the caller: a reply that cannot be decoded is never taken for an empty success.
    reply.FCipheredCommand = reply.FCommand;
    // The buffer is cut at the tag and the deciphered bytes are written from there. Anything
    // before index, such as earlier blocks, is kept, and the plain PDU is decoded from its own
    // tag. FCipheredCommand keeps the protected tag and FCipherIndex keeps where it stood.
    data.SetSize(index);
    data.SetArray(protectedPdu.GetData(), 0, protectedPdu.Size());
    data.SetPosition(index);
    reply.FCipherIndex = index;
    reply.FCommand = 0;
    GetPduBody(settings, reply, depth + 1);
}

// Decodes from FReadPosition, the first byte not yet taken into reply.FValue. The caller's buffer
// position is restored on every path, including a throw.
void TQxDLMS::GetValueFromData(TQxDLMSSettings& settings, TQxReplyData& reply)
{
    TQxByteBuffer& data = reply.FData;
    TQxDataInfo info;
    // When an earlier block started an array, info is seeded with its announced count and the
    // elements already held, so GetData continues that array. Example: an array of 10 with 4
    // elements held resumes at the fifth.
    if (reply.FValue.IsArray()) { // continuation of an array begun earlier
        info.FType = dtArray;
        info.FCount = reply.FTotalCount;
        info.FIndex = static_cast<int32_t>(reply.FValue.AsArray().size());
    }
    const int32_t index = data.Position();
    data.SetPosition(reply.FReadPosition);
    TDlmsValue value;
    try {
        TQxCommon::GetData(data, info, value);
    } catch (...) {
        data.SetPosition(index);
        throw;
    }
    if (!info.FCompleate && reply.FMoreData == rtNone && reply.FCommand != kDataNotification) {
        // Nothing more will come, so a value cut short is a broken reply, never an empty or partial success.
        data.SetPosition(index);
        throw std::invalid_argument("Invalid PDU.");
    }
    // Array parts are appended to the held elements, and FReadPosition moves past them so the next
    // block decodes only new bytes. FTotalCount keeps the announced count for that resumption.
    if (value.IsArray()) {
        if (reply.FValue.IsArray()) {
            auto& target = reply.FValue.AsArray();
            for (auto& v : value.AsArray())
                target.push_back(std::move(v));
        } else {
            reply.FValue = std::move(value);
        }
        reply.FReadPosition = data.Position();
        reply.FTotalCount = info.FCount;
        if (info.FType == dtArray || info.FType == dtStructure)
            reply.FDataType = info.FType;
    } else if (info.FCompleate) {
        reply.FValue = std::move(value);
        reply.FDataType = info.FType;
        reply.FTotalCount = 0;
        reply.FReadPosition = data.Position();
    } else if (reply.FCommand == kDataNotification) {
        reply.FReadPosition = data.Position();
    }
    data.SetPosition(index);
    // Once the value is whole and no more data is expected, the block counter is reset and the
    // position returns to 0 for the next reply.
    if (info.FCompleate && !reply.IsMoreData() && reply.FCommand != kDataNotification) {
        settings.ResetBlockIndex();
        data.SetPosition(0);
    }
}

// ------------------------------------------------------------------------------------------------
// Logical-name responses

void TQxDLMS::HandleGetResponse(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index, bool& handled)
{
    // The response type and invoke id follow the tag. The id is checked before anything else is
    // read, so a stale answer changes nothing else.
    TQxByteBuffer& data = reply.FData;
    reply.FCommandType = data.GetUInt8();
    reply.InvokeId = data.GetUInt8();
    VerifyInvokeId(settings, reply);
    switch (reply.FCommandType) {
    case 1: // normal
        // Normal: a non-zero result byte is followed by the error code. A zero result must be
        // followed by the value, unless more segments are due.
        if (data.Available() > 0 && data.GetUInt8() != 0)
            reply.FError = data.GetUInt8();
        else if (data.Available() == 0 && (reply.FMoreData & rtFrame) == 0)
            throw std::invalid_argument("Invalid PDU."); // the result or the value is missing
        // The header from the tag on is cut out, so the value starts at the PDU's start for
        // GetValueFromData.
        GetDataFromBlock(data, index);
        break;
    case 2: { // with data block
        // The first byte after the invoke id is the last-block flag. Non-zero clears rtDataBlock;
        // zero keeps more blocks expected.
        if (data.GetUInt8() != 0)
            reply.FMoreData &= static_cast<uint8_t>(~rtDataBlock);
        else
            reply.FMoreData |= rtDataBlock;
        const uint32_t number = data.GetUInt32();
        // The counter starts at 1. A first block numbered 0 switches it to 0, and after that every
        // number must match the counter exactly.
        if (number == 0 && settings.FBlockIndex == 1)
            settings.FBlockIndex = 0; // meters that count from zero
        if (number != settings.FBlockIndex)
            throw std::invalid_argument(BlockNumberText(number, settings.FBlockIndex));
        if (data.GetUInt8() != 0)
            reply.FError = data.GetUInt8();
        if (data.Available() > 0) {
            // Length of the block's raw data. When the whole block is present, at least that many
            // bytes must remain.
            const uint32_t length = TQxCommon::GetObjectCount(data);
            if ((reply.FMoreData & rtFrame) == 0) {
                // The block is whole: the next data starts a new PDU.
                reply.FCommand = 0;
                if (static_cast<uint32_t>(data.Available()) < length)
                    throw std::invalid_argument("Invalid block length.");
            }
            if (length == 0)
                data.SetSize(index); // only this block's header goes; earlier blocks stay
            else
                GetDataFromBlock(data, index);
        }
        // After the last block, the data of all blocks lies together from position 0. It is
        // decoded here as a list for a get-with-list request, otherwise by the final extraction in
        // GetPduBody.
        if (reply.FMoreData == rtNone) {
            data.SetPosition(0);
            settings.ResetBlockIndex();
            if (settings.FCommand == kGetRequest && settings.FCommandType == 3) {
                HandleGetResponseWithList(reply);
                handled = true;
            }
        }
        break;
    }
    case 3: // with list
        // A list is decoded only when all its bytes are present. Otherwise the continuation branch
        // of GetPduBody decodes it later from start + 3.
        if ((reply.FMoreData & rtFrame) == 0)
            HandleGetResponseWithList(reply);
        handled = true; // decoded now, or once its last segment is in
        break;
    default:
        throw std::invalid_argument("Invalid Get response.");
    }
}

// Each item starts with a result byte: non-zero is followed by an error code, zero by a whole
// value. FListResults records every item, FError keeps the last error, and values holds only the
// successful items. Example: three items where the second failed with code 4 give FListResults {0,
// 4, 0} and two values.
void TQxDLMS::HandleGetResponseWithList(TQxReplyData& reply)
{
    TQxByteBuffer& data = reply.FData;
    const uint32_t count = TQxCommon::GetObjectCount(data);
    TDlmsValue::TArray values;
    reply.FListResults.clear();
    for (uint32_t i = 0; i < count; ++i) {
        if (data.GetUInt8() != 0) {
            reply.FError = data.GetUInt8();
            reply.FListResults.push_back(reply.FError);
        } else {
            values.push_back(DecodeWholeValue(data));
            reply.FListResults.push_back(0);
        }
    }
    reply.FValue = TDlmsValue(std::move(values));
    reply.FReadPosition = data.Position();
}

// Type 1 carries a result and type 2 only a 32-bit block number. Type 3 carries a result and a
// block number, and type 5 a list of results whose first non-zero one becomes FError. Other types
// throw. Nothing is cut from the buffer, since no value is extracted from set responses.
void TQxDLMS::HandleSetResponse(TQxDLMSSettings& settings, TQxReplyData& reply)
{
    TQxByteBuffer& data = reply.FData;
    const uint8_t type = data.GetUInt8();
    reply.InvokeId = data.GetUInt8();
    VerifyInvokeId(settings, reply);
    switch (type) {
    case 1:
        reply.FError = data.GetUInt8();
        break;
    case 2:
        data.GetUInt32();
        break;
    case 3:
        reply.FError = data.GetUInt8();
        data.GetUInt32();
        break;
    case 5: {
        const uint32_t count = TQxCommon::GetObjectCount(data);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t result = data.GetUInt8();
            if (result != 0 && reply.FError == 0)
                reply.FError = result;
        }
        break;
    }
    default:
        throw std::invalid_argument("Invalid data type.");
    }
}

// Only type 1 is accepted. A non-zero result sets FError and returns with the header left in
// place. Otherwise an optional flag byte may follow: 0 or no byte means no return data. Flag 1 is
// followed by a choice byte, where 0 means data follows and any other value is followed by an
// error code.
void TQxDLMS::HandleActionResponse(TQxDLMSSettings& settings, TQxReplyData& reply)
{
    TQxByteBuffer& data = reply.FData;
    const int32_t index = reply.FPduStart;
    const uint8_t type = data.GetUInt8();
    reply.InvokeId = data.GetUInt8();
    VerifyInvokeId(settings, reply);
    if (type != 1)
        throw std::invalid_argument("Invalid TCommand.");
    const uint8_t result = data.GetUInt8();
    if (result != 0) {
        reply.FError = result;
        return;
    }
    if (data.Available() > 0) {
        const uint8_t flag = data.GetUInt8();
        if (flag == 1) {
            const uint8_t choice = data.GetUInt8();
            if (choice != 0) {
                const uint8_t code = data.GetUInt8();
                if (choice == 9 && code == 16) {
                    // An octet-string of 16 bytes sent without the choice byte (answer to the
                    // high-level authentication step): it is the data itself.
                    reply.FError = 0;
                    // Stepping back two bytes leaves the position on the 9, so the 9 and the 16
                    // are decoded as the type and length of the value.
                    data.SetPosition(data.Position() - 2);
                } else {
                    reply.FError = code;
                }
            } else if (data.Available() == 0 && (reply.FMoreData & rtFrame) == 0) {
                throw std::invalid_argument("Invalid PDU."); // data announced, none follows
            }
        } else if (flag != 0) {
            throw TQxDLMSException("HandleActionResponseNormal failed. Invalid tag.");
        }
    }
    // Cuts the header from the PDU's tag up to the position, so any return data starts at the
    // PDU's start.
    GetDataFromBlock(data, index);
}

// ------------------------------------------------------------------------------------------------
// Short-name responses

bool TQxDLMS::HandleReadResponse(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index, bool nested)
{
    TQxByteBuffer& data = reply.FData;
    if ((reply.FMoreData & rtFrame) != 0)
        return false; // decoded as a whole once the last segment is in
    uint32_t count;
    // The item count is read from the data on the first call, and again whenever the last choice
    // was 2, whose reassembled body begins with its own count. Otherwise the count kept in
    // FTotalCount is reused.
    if (reply.FTotalCount == 0 || reply.FCommandType == 2) {
        count = TQxCommon::GetObjectCount(data);
        reply.FTotalCount = static_cast<int32_t>(count);
    } else {
        count = static_cast<uint32_t>(reply.FTotalCount);
    }
    TDlmsValue::TArray values;
    // For a list, elements decoded earlier stay and new ones are appended. A single item is always
    // left for GetValueFromData.
    if (reply.FValue.IsArray() && count != 1)
        values = reply.FValue.AsArray(); // elements already held stay
    reply.FListResults.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t choice = data.GetUInt8();
        reply.FCommandType = choice;
        switch (choice) {
        case 0: // data
            reply.FError = 0;
            reply.FListResults.push_back(0);
            // A single data item keeps its value in the buffer: only the header is cut, and the
            // caller extracts the value, possibly across blocks.
            if (count == 1) {
                GetDataFromBlock(data, index);
                return true; // the value is extracted by the caller
            }
            values.push_back(DecodeWholeValue(data));
            break;
        case 1: // data-access-error
            reply.FError = data.GetUInt8();
            reply.FListResults.push_back(reply.FError);
            break;
        case 2: // data-block-result
            // A choice 2 inside a reassembled body is refused, so block results cannot nest.
            if (nested)
                throw TQxDLMSException("HandleReadResponse failed. Invalid tag: 2.");
            if (!ReadResponseDataBlockResult(settings, reply, index, nested))
                return false;
            return true;
        case 3: { // block-number
            // The 16-bit number must equal the counter. The counter then increases and more blocks
            // are marked as expected.
            const uint16_t number = data.GetUInt16();
            if (number != settings.FBlockIndex)
                throw std::invalid_argument(BlockNumberText(number, settings.FBlockIndex));
            settings.IncreaseBlockIndex();
            reply.FMoreData |= rtDataBlock;
            break;
        }
        default:
            throw TQxDLMSException("HandleReadResponse failed. Invalid tag: " + std::to_string(choice) + ".");
        }
    }
    // A list of several items becomes one array value with FReadPosition after it. Returning false
    // tells GetPduBody not to extract again.
    if (count != 1) {
        reply.FValue = TDlmsValue(std::move(values));
        reply.FReadPosition = data.Position();
        return false;
    }
    return true;
}

// A last-block flag, a 16-bit block number and the raw length precede the block's bytes. A whole
// block must have exactly length bytes left. The header is cut from index, so the block's bytes
// join the earlier ones.
bool TQxDLMS::ReadResponseDataBlockResult(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index,
                                          bool /*nested*/)
{
    TQxByteBuffer& data = reply.FData;
    reply.FError = 0;
    const uint8_t last = data.GetUInt8();
    const uint16_t number = data.GetUInt16();
    const uint32_t length = TQxCommon::GetObjectCount(data);
    if ((reply.FMoreData & rtFrame) == 0) {
        reply.FCommand = 0;
        if (static_cast<uint32_t>(data.Available()) != length)
            throw std::invalid_argument("Invalid block length.");
    }
    GetDataFromBlock(data, index);
    if (last != 0) {
        reply.FMoreData &= static_cast<uint8_t>(~rtDataBlock);
    } else {
        reply.FMoreData |= rtDataBlock;
        reply.FTotalCount = 0;
    }
    // While the counter is still 1, the meter's first number is adopted. Example: a meter starting
    // at 5 sets the counter to 5, and its later numbers must match it.
    if (number != 1 && settings.FBlockIndex == 1)
        settings.FBlockIndex = number;
    if (number != settings.FBlockIndex)
        throw TQxDLMSException(BlockNumberText(number, settings.FBlockIndex));
    // Returns false while blocks are still due. After the last block, the joined bytes from 0 are
    // parsed as a read-response body, with nested set so a further choice 2 throws.
    if (reply.IsMoreData())
        return false;
    // Everything is in: the reassembled bytes are a read-response body of their own.
    settings.ResetBlockIndex();
    data.SetPosition(0);
    reply.FTotalCount = 0;
    reply.FCommandType = 0;
    return HandleReadResponse(settings, reply, 0, true);
}

void TQxDLMS::HandleWriteResponse(TQxReplyData& reply)
{
    TQxByteBuffer& data = reply.FData;
    // Each item has a result byte, and a non-zero one is followed by an error code. FError keeps
    // the last error, and no value is extracted.
    const uint32_t count = TQxCommon::GetObjectCount(data);
    for (uint32_t i = 0; i < count; ++i)
        if (data.GetUInt8() != 0)
            reply.FError = data.GetUInt8();
}

// ------------------------------------------------------------------------------------------------
// Error PDUs, notifications, access, general block transfer

void TQxDLMS::HandleExceptionResponse(TQxReplyData& reply)
{
    TQxByteBuffer& data = reply.FData;
    // Reads the state and service bytes, plus a 32-bit value for service 6 when four bytes remain.
    // Always ends by throwing, so the caller gets the meter's refusal instead of a value.
    const uint8_t state = data.GetUInt8();
    const uint8_t service = data.GetUInt8();
    uint32_t value = 0;
    if (service == 6 && data.Available() >= 4)
        value = data.GetUInt32();
    throw TQxDLMSExceptionResponse(state, service, value);
}

void TQxDLMS::HandleConfirmedServiceError(TQxReplyData& reply)
{
    TQxByteBuffer& data = reply.FData;
    // Three bytes are read and thrown: service, error class and value.
    const uint8_t service = data.GetUInt8();
    const uint8_t errorClass = data.GetUInt8();
    const uint8_t value = data.GetUInt8();
    throw TQxDLMSConfirmedServiceError(service, errorClass, value);
}

namespace {

// Reads a length-prefixed date-time (0 = none) as local time.
TDateTime ReadPduTime(TQxByteBuffer& data, bool notification)
{
    // A zero length means no time and gives 0; otherwise all announced bytes must be present.
    // Outside notifications every length is decoded as a date-time. In a notification, 4 bytes are
    // a time and 5 a date.
    const uint8_t len = data.GetUInt8();
    if (len == 0)
        return 0;
    if (data.Available() < len)
        throw std::invalid_argument("Invalid PDU.");
    TBytes bytes(len);
    data.Get(bytes);
    TDataType type = dtDateTime;
    if (notification && len == 4)
        type = dtTime;
    else if (notification && len == 5)
        type = dtDate;
    // The wire value plus its deviation is UTC; FTime holds it in the computer's local time.
    return TQxCommon::ChangeType(bytes, type).AsQxDateTime()->LocalValue();
}

} // namespace

void TQxDLMS::HandleAccessResponse(TQxReplyData& reply)
{
    TQxByteBuffer& data = reply.FData;
    // After the long invoke id and the optional time, one more byte is read and discarded. Nothing
    // else of this response is decoded here.
    data.GetUInt32(); // long invoke id
    reply.FTime = ReadPduTime(data, false);
    data.GetUInt8();
}

void TQxDLMS::HandleDataNotification(TQxDLMSSettings& settings, TQxReplyData& reply)
{
    TQxByteBuffer& data = reply.FData;
    // The header (tag, long invoke id, time) is cut from FPduStart, so the body starts at start
    // and is decoded from there. GetValueFromData accepts an incomplete value for notifications.
    const int32_t start = reply.FPduStart;
    data.GetUInt32(); // long invoke id
    reply.FTime = ReadPduTime(data, true);
    GetDataFromBlock(data, start);
    reply.FReadPosition = start;
    GetValueFromData(settings, reply);
}

void TQxDLMS::HandleGbt(TQxDLMSSettings& settings, TQxReplyData& reply, int32_t index, int depth)
{
    if (depth >= kMaxPduNesting)
        throw std::invalid_argument("Invalid PDU.");
    TQxByteBuffer& data = reply.FData;
    // In the control byte, bit 7 marks the last block, bit 6 streaming, and the low six bits give
    // the window size. Example: 0xC1 is the last block, streaming, window 1.
    const uint8_t control = data.GetUInt8();
    const bool last = (control & 0x80) != 0;
    reply.FStreaming = (control & 0x40) != 0;
    reply.FWindowSize = control & 0x3F;
    const uint16_t number = data.GetUInt16();
    const uint16_t ack = data.GetUInt16();
    // Blocks must follow each other without gaps; the first block may carry any number.
    if (reply.FGbtBlockNumber != 0 && number != static_cast<uint16_t>(reply.FGbtBlockNumber + 1))
        throw std::invalid_argument(BlockNumberText(number, static_cast<uint16_t>(reply.FGbtBlockNumber + 1)));
    // The received numbers are kept in the reply, also in 8-bit form, and the block number in
    // settings.FBlockNumberAck.
    reply.FGbtBlockNumber = number;
    reply.FGbtBlockNumberAck = ack;
    reply.FBlockNumber = static_cast<uint8_t>(number);
    reply.FBlockNumberAck = static_cast<uint8_t>(ack);
    settings.FBlockNumberAck = static_cast<uint8_t>(number);
    reply.FCommand = 0;
    uint32_t length = 0;
    // A block whose length or bytes are not all in yet is left as it was: the position returns to
    // the tag and the stored number is set one back. The same block then passes the sequence check
    // when read again; for example, block 7 stores 6. Block 1 stores 0, which counts as no block
    // yet.
    if (!TQxCommon::TryGetObjectCount(data, length) || static_cast<uint32_t>(data.Available()) < length) {
        reply.FComplete = false;
        reply.FGbtBlockNumber = static_cast<uint16_t>(number - 1);
        data.SetPosition(index);
        return;
    }
    // The header is cut, so this block's bytes join the earlier blocks from the buffer's start.
    GetDataFromBlock(data, index);
    if (!last) {
        reply.FMoreData |= rtGBT;
        return;
    }
    reply.FMoreData &= static_cast<uint8_t>(~rtGBT);
    reply.FGbtBlockNumber = 0;
    // After the last block, the joined bytes from position 0 form a PDU of their own, decoded one
    // level deeper. Numbering was reset, so the next transfer may begin at any number.
    data.SetPosition(0);
    GetPduBody(settings, reply, depth + 1);
}

}  // namespace dlms
