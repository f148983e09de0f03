/*
 * Turns A-XDR bytes into a JSON tree for the dump tool. DecodeData peeks at the tag, walks arrays
 * and structures itself, and passes every other value to the engine's GetData. LeafValue then maps
 * the decoded value kind to a JSON null, bool, number or string, and Node wraps it with its wire
 * type name. Octet-strings and the date types get extra keys beside "value". Every problem is
 * raised as a TDumpError that names the type and the offset of the value's tag.
 */
#include "tools/dlmsdump/DumpData.h"

#include "dlms/DataType.h"
#include "dlms/DlmsValue.h"
#include "dlms/QxBitString.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDataInfo.h"
#include "dlms/QxDateTime.h"
#include "tools/dlmsdump/DumpObis.h"

namespace dlmsdump {

using dlms::TDataType;
using dlms::TDlmsValue;
using dlms::TQxByteBuffer;
using dlms::TValueKind;

std::string Hex(const uint8_t* data, std::size_t count) {
    return TQxByteBuffer::ToHexString(data, count, false);
}

// Codes missing from the table are shown by number instead of failing, so 5 gives "code 5" and an
// unexpected result code never stops the dump.
std::string DataAccessResultName(int code) {
    switch (code) {
        case 0: return "success";
        case 1: return "hardware-fault";
        case 2: return "temporary-failure";
        case 3: return "read-write-denied";
        case 4: return "object-undefined";
        case 9: return "object-class-inconsistent";
        case 11: return "object-unavailable";
        case 12: return "type-unmatched";
        case 13: return "scope-of-access-violated";
        case 14: return "data-block-unavailable";
        case 15: return "long-get-aborted";
        case 16: return "no-long-get-in-progress";
        case 17: return "long-set-aborted";
        case 18: return "no-long-set-in-progress";
        case 19: return "data-block-number-invalid";
        case 250: return "other-reason";
        default: return "code " + std::to_string(code);
    }
}

namespace {

// Every node, leaf or container, starts with these two keys; DecodeData adds any further keys such
// as "logical_name" afterwards.
TJson Node(TDataType type, TJson value) {
    TJson node = TJson::Object();
    node.Set("type", TJson::Str(dlms::DataTypeName(type)));
    node.Set("value", std::move(value));
    return node;
}

// ISO text of twelve octet-string bytes when they form a valid date-time, else "".
std::string DateTimeText(const dlms::TBytes& bytes) {
    if (bytes.size() != 12) return "";
    // Any exception from the reader counts as "not a date-time". The octet-string is still shown
    // as hex; only its date_time key is left out.
    try {
        TQxByteBuffer b(bytes);
        return dlms::TQxDateTime::ReadDateTime(b)->ToIsoString();
    } catch (const std::exception&) {
        return "";
    }
}

// Signed kinds all widen to Int and unsigned kinds to UInt through their 64-bit accessors, so a
// large unsigned64 keeps its value. A kind not listed here throws, naming the wire type.
TJson LeafValue(TDataType type, const TDlmsValue& v) {
    switch (v.Kind()) {
        case TValueKind::Empty: return TJson();
        case TValueKind::Boolean: return TJson::Bool(v.AsBool());
        case TValueKind::Int8:
        case TValueKind::Int16:
        case TValueKind::Int32:
        case TValueKind::Int64: return TJson::Int(v.AsInt64());
        case TValueKind::UInt8:
        case TValueKind::UInt16:
        case TValueKind::UInt32:
        case TValueKind::UInt64: return TJson::UInt(v.AsUInt64());
        case TValueKind::Float32:
        case TValueKind::Float64: return TJson::Real(v.AsDouble());
        case TValueKind::String: return TJson::Str(v.AsString());
        case TValueKind::Bytes: return TJson::Str(Hex(v.AsBytes().data(), v.AsBytes().size()));
        case TValueKind::BitString: return TJson::Str(v.AsBitString().ToString());
        case TValueKind::QxDateTime: return TJson::Str(v.AsQxDateTime()->ToIsoString());
        default:
            throw TDumpError(std::string("unexpected value kind for ") + dlms::DataTypeName(type));
    }
}

}  // namespace

TJson DecodeData(TQxByteBuffer& buffer, int depth) {
    const int32_t start = buffer.Position();
    if (buffer.Available() < 1) throw TDumpError("data missing: no tag byte at offset " + std::to_string(start));
    // The tag is read at start without advancing. Containers consume it below, while GetData is
    // handed the buffer still positioned on the tag, as the hex span from start + 1 further down
    // relies on.
    const uint8_t tag = buffer.GetUInt8(start);
    if (tag == dlms::dtCompactArray)
        throw TDumpError("compact-array at offset " + std::to_string(start) + " is not supported");
    if (!dlms::IsKnownDataType(tag))
        throw TDumpError("unknown data type tag " + std::to_string(tag) + " at offset " + std::to_string(start));
    const auto type = static_cast<TDataType>(tag);

    if (type == dlms::dtArray || type == dlms::dtStructure) {
        // Top-level values come in with depth 0, so containers at depths 0 to 63 are allowed. A
        // container at depth 64 throws before any recursion, which bounds the stack.
        if (depth >= kMaxDataDepth)
            throw TDumpError("arrays and structures nested deeper than " + std::to_string(kMaxDataDepth) +
                             " levels at offset " + std::to_string(start));
        buffer.GetUInt8();
        uint32_t count = 0;
        // The count uses the A-XDR length form, so 82 01 00 reads as 256. If fewer than 256 bytes
        // follow, the check below rejects it before the loop runs.
        if (!dlms::TQxCommon::TryGetObjectCount(buffer, count))
            throw TDumpError(std::string(dlms::DataTypeName(type)) + " at offset " + std::to_string(start) +
                             ": element count cut off");
        // Every element takes at least its tag byte: a larger count cannot be true.
        if (count > static_cast<uint32_t>(buffer.Available()))
            throw TDumpError(std::string(dlms::DataTypeName(type)) + " at offset " + std::to_string(start) +
                             ": " + std::to_string(count) + " elements announced, only " +
                             std::to_string(buffer.Available()) + " bytes left");
        TJson items = TJson::Array();
        // Elements share one buffer and are decoded in order. The first bad element aborts the
        // whole container, and its error carries that element's own offset.
        for (uint32_t i = 0; i < count; ++i) items.Push(DecodeData(buffer, depth + 1));
        return Node(type, std::move(items));
    }

    dlms::TQxDataInfo info;
    TDlmsValue value;
    try {
        // Engine exceptions are rethrown as TDumpError, prefixed with type and offset, so callers
        // handle a single error type.
        dlms::TQxCommon::GetData(buffer, info, value);
    } catch (const std::exception& e) {
        throw TDumpError(std::string(dlms::DataTypeName(type)) + " at offset " + std::to_string(start) + ": " +
                         e.what());
    }
    // Running out of bytes is reported through FCompleate rather than by an exception. The message
    // counts the bytes from the tag to the buffer's end.
    if (!info.FCompleate)
        throw TDumpError(std::string(dlms::DataTypeName(type)) + " at offset " + std::to_string(start) +
                         ": value cut off (" + std::to_string(buffer.Size() - start) + " bytes left)");
    TJson node = Node(type, LeafValue(type, value));
    // A six-byte octet-string is also shown as a logical name with its OBIS description. A
    // twelve-byte one that parses as a date-time also gets ISO text; both checks are heuristics on
    // length and content alone.
    if (type == dlms::dtOctetString && value.Kind() == TValueKind::Bytes) {
        const dlms::TBytes& bytes = value.AsBytes();
        if (bytes.size() == 6) {
            node.Set("logical_name", TJson::Str(dlms::TQxCommon::ToLogicalName(bytes)));
            node.Set("description", TJson::Str(ObisDescription(bytes.data(), 0)));
        }
        std::string dt = DateTimeText(bytes);
        if (!dt.empty()) node.Set("date_time", TJson::Str(dt));
    }
    if (type == dlms::dtDateTime || type == dlms::dtDate || type == dlms::dtTime) {
        // The raw bytes after the tag, for fields the ISO text cannot show (status, markers).
        node.Set("hex", TJson::Str(Hex(buffer.Data() + start + 1, static_cast<std::size_t>(buffer.Position() - start - 1))));
    }
    return node;
}

}  // namespace dlmsdump
