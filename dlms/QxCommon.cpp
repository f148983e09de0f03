/*
 * Converts DLMS typed data between a TQxByteBuffer and TDlmsValue, converts logical names between
 * dotted text and six bytes, and provides small helpers. GetData reads a type tag, or takes the
 * type preset in TQxDataInfo, and then decodes the content. Arrays and structures go through
 * GetArray, which decodes each element through GetData one level deeper. GetArray records the
 * count, the index reached and whether the data was complete in the shared TQxDataInfo. SetData
 * writes a tag and content, and recurses into lists using GetDLMSDataType to type each element.
 * Length prefixes use the short form below 0x80, or a lead byte 0x81, 0x82 or 0x84 followed by
 * one, two or four bytes.
 */
#include "dlms/QxCommon.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "dlms/QxDate.h"
#include "dlms/QxDateTime.h"
#include "dlms/QxTime.h"

namespace dlms {

namespace {

[[noreturn]] void InvalidDataType() { throw std::runtime_error("Invalid data type."); }
[[noreturn]] void InvalidCount() { throw std::invalid_argument("Invalid count."); }

// Content size of the fixed-size types; 0 for the others.
int32_t FixedSize(TDataType type) {
    // Date-time, strings, bit strings and lists are not in this switch and get 0. Callers treat 0
    // as "not a fixed-size type".
    switch (type) {
    case dtBoolean: case dtBcd: case dtInteger: case dtUnsigned: case dtEnum:
        return 1;
    case dtLong: case dtLongUnsigned:
        return 2;
    case dtDoubleLong: case dtDoubleLongUnsigned: case dtFloat32: case dtTime:
        return 4;
    case dtDate:
        return 5;
    case dtLong64: case dtLong64Unsigned: case dtFloat64:
        return 8;
    default:
        return 0;
    }
}

TDlmsValue ReadFixed(TQxByteBuffer& b, TDataType type) {
    switch (type) {
    case dtBoolean: return TDlmsValue(b.GetUInt8() != 0);
    case dtBcd: return TDlmsValue(b.GetUInt8());
    case dtInteger: return TDlmsValue(b.GetInt8());
    case dtUnsigned: return TDlmsValue(b.GetUInt8());
    case dtEnum: return TDlmsValue(b.GetUInt8());
    case dtLong: return TDlmsValue(b.GetInt16());
    // A long-unsigned is widened to Int32, the same as AppendPlainElement does, so its value kind
    // is Int32 rather than UInt16.
    case dtLongUnsigned: return TDlmsValue(static_cast<int32_t>(b.GetUInt16()));
    case dtDoubleLong: return TDlmsValue(b.GetInt32());
    case dtDoubleLongUnsigned: return TDlmsValue(b.GetUInt32());
    case dtFloat32: return TDlmsValue(b.GetFloat());
    case dtLong64: return TDlmsValue(b.GetInt64());
    case dtLong64Unsigned: return TDlmsValue(b.GetUInt64());
    case dtFloat64: return TDlmsValue(b.GetDouble());
    case dtDate: return TDlmsValue(TQxDateTime::ReadDate(b));
    case dtTime: return TDlmsValue(TQxDateTime::ReadTime(b));
    default: InvalidDataType();
    }
}

// Visible-string bytes to text: ASCII as it is, bytes above 0x7F as the Latin-1 characters
// they stand for (UTF-8 encoded), so nothing is lost.
std::string Latin1ToUtf8(const uint8_t* p, std::size_t n) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else {
            // Two UTF-8 bytes per high byte: 0xE9 becomes 0xC0 | 3 = C3 and 0x80 | 0x29 = A9,
            // giving C3 A9.
            s.push_back(static_cast<char>(0xC0 | (c >> 6)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return s;
}

// The reverse for writing: characters up to U+00FF become one byte, others '?'.
TBytes Utf8ToLatin1(const std::string& s) {
    TBytes out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (static_cast<uint8_t>(s[i + 1]) & 0xC0) == 0x80) {
            // A two-byte sequence is decoded back to its code point: C3 A9 gives (3 << 6) | 0x29 =
            // 0xE9. Code points from 0x100 to 0x7FF become '?'.
            const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
            out.push_back(cp <= 0xFF ? static_cast<uint8_t>(cp) : static_cast<uint8_t>('?'));
            i += 2;
        } else {
            // A three- or four-byte lead byte, or a stray continuation byte, yields a single '?'.
            // The continuation bytes that follow it are skipped.
            out.push_back('?');
            ++i;
            while (i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

// Appends an element of a fixed-size type, or a whole date-time, read straight from the bytes: the
// common elements of a load profile skip the general path. False when the element needs the general
// path (other types, or too few bytes: the general path then reports the incomplete value).
bool AppendPlainElement(TQxByteBuffer& b, TDlmsValue::TArray& items) {
    const int32_t available = b.Available();
    // The element needs at least a tag and one content byte.
    if (available < 2) return false;
    const uint8_t* p = b.Current();
    const auto type = static_cast<TDataType>(p[0]);
    const int32_t size = type == dtDateTime ? 12 : FixedSize(type);
    // Date and time are left to the general path, which reads them through ReadFixed. A short
    // element is left there too, so that the general path reports it as incomplete.
    if (size == 0 || available < 1 + size || type == dtDate || type == dtTime) return false;
    const uint8_t* v = p + 1;
    // Content is big-endian: v = 01 02 gives 0x0102 = 258.
    const auto be16 = [v] { return static_cast<uint16_t>(v[0] << 8 | v[1]); };
    const auto be32 = [v] {
        return static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
               static_cast<uint32_t>(v[2]) << 8 | v[3];
    };
    switch (type) {
    case dtBoolean: items.emplace_back(v[0] != 0); break;
    case dtBcd: case dtUnsigned: case dtEnum: items.emplace_back(v[0]); break;
    case dtInteger: items.emplace_back(static_cast<int8_t>(v[0])); break;
    case dtLong: items.emplace_back(static_cast<int16_t>(be16())); break;
    case dtLongUnsigned: items.emplace_back(static_cast<int32_t>(be16())); break;
    case dtDoubleLong: items.emplace_back(static_cast<int32_t>(be32())); break;
    case dtDoubleLongUnsigned: items.emplace_back(be32()); break;
    case dtDateTime: {
        // The tag byte is skipped first because ReadDateTime reads the 12 content bytes from the
        // position. If it throws, the position is stepped back onto the tag.
        b.SetPosition(b.Position() + 1);
        try {
            items.emplace_back(TQxDateTime::ReadDateTime(b));
        } catch (...) {
            b.SetPosition(b.Position() - 1);
            throw;
        }
        return true;
    }
    default: return false;  // 64-bit and real types: the general path
    }
    // The position moves only after the value is appended, past the tag and the content: 1 + 2 = 3
    // bytes for a long.
    b.SetPosition(b.Position() + 1 + size);
    return true;
}

void GetArray(TQxByteBuffer& b, TQxDataInfo& info, TDlmsValue& value, int32_t callStart) {
    // The depth check guards against input that nests lists without end.
    if (info.FDepth >= TQxCommon::kMaxDepth) throw std::runtime_error("Nesting too deep.");
    if (info.FCount == 0) {
        uint32_t count;
        if (!TQxCommon::TryGetObjectCount(b, count)) {
            // An incomplete count rewinds to the tag that GetData read, so the whole value can be
            // read again later.
            b.SetPosition(callStart);
            info.FCompleate = false;
            return;
        }
        // Every element takes at least one byte and a buffer holds at most 2^31 - 1.
        if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) InvalidCount();
        info.FCount = static_cast<int32_t>(count);
    }
    // The elements are decoded into the value's own list, which never holds more than the bytes left
    // can carry (each element takes at least one byte).
    value = TDlmsValue(TDlmsValue::TArray{});
    TDlmsValue::TArray& items = value.AsArray();
    if (info.FCount != 0 && b.Available() == 0) {
        // No element yet: back to where this call began, as for any incomplete array.
        b.SetPosition(callStart);
        info.FCompleate = false;
        return;
    }
    if (info.FIndex < 0) info.FIndex = 0;
    // The reservation is bounded by the bytes left: a count of 1000 with 10 bytes available
    // reserves 10.
    items.reserve(static_cast<std::size_t>(
        std::min<int64_t>(int64_t{info.FCount} - info.FIndex, b.Available())));
    // lastGood marks the end of the last fully decoded element, starting from the list's own tag.
    int32_t lastGood = callStart;
    for (int32_t i = info.FIndex; i < info.FCount; ++i) {
        if (AppendPlainElement(b, items)) {
            lastGood = b.Position();
            continue;
        }
        // Elements of other types are decoded by GetData one level deeper, into a placeholder
        // appended in place.
        TQxDataInfo element;
        element.FDepth = info.FDepth + 1;
        TDlmsValue& item = items.emplace_back();
        TQxCommon::GetData(b, element, item);
        if (!element.FCompleate) {
            // A partial element is dropped and the position rewinds to the end of the last
            // complete one. Index i is kept in info so the caller can see how far decoding got.
            items.pop_back();
            b.SetPosition(lastGood);
            info.FCompleate = false;
            info.FIndex = i;
            return;
        }
        lastGood = b.Position();
    }
    info.FIndex = info.FCount;
}

}  // namespace

// --- decoding ----------------------------------------------------------------------------------

bool TQxCommon::TryGetObjectCount(TQxByteBuffer& buffer, uint32_t& count) {
    if (buffer.Available() < 1) return false;
    const int32_t start = buffer.Position();
    // The first byte is only peeked at, so a false result leaves the position unchanged.
    const uint8_t first = buffer.GetUInt8(start);
    int32_t extra;
    // A first byte up to 0x80 is the count itself. 0x83 and values above 0x84 are refused with
    // "Invalid count.".
    if (first <= 0x80) extra = 0;
    else if (first == 0x81) extra = 1;
    else if (first == 0x82) extra = 2;
    else if (first == 0x84) extra = 4;
    else InvalidCount();
    // All length bytes must be present before the position moves: 82 01 00 reads as 256, while 82
    // 01 alone returns false.
    if (buffer.Available() < 1 + extra) return false;
    buffer.SetPosition(start + 1);
    switch (extra) {
    case 0: count = first; break;
    case 1: count = buffer.GetUInt8(); break;
    case 2: count = buffer.GetUInt16(); break;
    default: count = buffer.GetUInt32(); break;
    }
    return true;
}

uint32_t TQxCommon::GetObjectCount(TQxByteBuffer& buffer) {
    uint32_t count = 0;
    if (TryGetObjectCount(buffer, count)) return count;
    // Cut short: the buffer's own error for the read that runs out.
    const uint8_t first = buffer.GetUInt8();
    if (first == 0x81) buffer.GetUInt8();
    else if (first == 0x82) buffer.GetUInt16();
    buffer.GetUInt32();
    throw std::logic_error("GetObjectCount");  // not reached: one of the reads above fails
}

TDlmsValue TQxCommon::GetData(TQxByteBuffer& buffer, TQxDataInfo& info) {
    TDlmsValue value;
    GetData(buffer, info, value);
    return value;
}

void TQxCommon::GetData(TQxByteBuffer& buffer, TQxDataInfo& info, TDlmsValue& value) {
    // Any previous content of the value is cleared first, so an incomplete read leaves it empty.
    if (!value.IsEmpty()) value = TDlmsValue();
    // With nothing to read the result is incomplete and nothing is consumed.
    if (buffer.Available() == 0) {
        info.FCompleate = false;
        return;
    }
    info.FCompleate = true;
    // A caller may preset FType to decode raw content that has no tag. ChangeType does this.
    const bool knownType = info.FType != dtNullData;
    const int32_t start = buffer.Position();
    if (!knownType) {
        const uint8_t tag = buffer.GetUInt8();
        if (!IsKnownDataType(tag)) InvalidDataType();
        info.FType = static_cast<TDataType>(tag);
        // Null data has no content, so it is complete right after the tag.
        if (info.FType == dtNullData) return;
    }
    if (buffer.Available() == 0) {
        info.FCompleate = false;
        return;
    }
    const TDataType type = info.FType;
    switch (type) {
    case dtArray:
    case dtStructure:
        GetArray(buffer, info, value, start);
        return;
    case dtOctetString:
    case dtVisibleString:
    case dtUtf8String: {
        uint32_t count;
        if (knownType) {
            // Type given by the caller: the content is everything that is left.
            count = static_cast<uint32_t>(buffer.Available());
        } else if (!TryGetObjectCount(buffer, count)) {
            info.FCompleate = false;
            return;
        }
        // A declared length beyond the bytes left is incomplete rather than an error.
        if (count > static_cast<uint32_t>(buffer.Available())) {
            info.FCompleate = false;
            return;
        }
        const auto n = static_cast<std::size_t>(count);
        const uint8_t* p = buffer.Current();
        if (type == dtOctetString) value = TDlmsValue(TBytes(p, p + n));
        else if (type == dtVisibleString) value = TDlmsValue(Latin1ToUtf8(p, n));
        else value = TDlmsValue(std::string(reinterpret_cast<const char*>(p), n));
        buffer.SetPosition(buffer.Position() + static_cast<int32_t>(count));
        return;
    }
    case dtBitString: {
        uint32_t count;
        if (!TryGetObjectCount(buffer, count)) {
            info.FCompleate = false;
            return;
        }
        // The count is in bits and is rounded up to whole bytes: 10 bits take 2 bytes.
        const uint64_t bytes = (uint64_t{count} + 7) / 8;
        if (bytes > static_cast<uint64_t>(buffer.Available())) {
            info.FCompleate = false;
            return;
        }
        std::string bits(count, '0');
        const uint8_t* p = buffer.Current();
        // The most significant bit comes first: count 3 over byte A0 gives "101".
        for (uint32_t i = 0; i < count; ++i)
            if (p[i / 8] & (0x80u >> (i % 8))) bits[i] = '1';
        buffer.SetPosition(buffer.Position() + static_cast<int32_t>(bytes));
        value = TDlmsValue(TQxBitString(std::move(bits)));
        return;
    }
    case dtDateTime: {
        const int32_t available = buffer.Available();
        // Twelve or more bytes are read as a date-time. Only raw content of a preset type may
        // instead be a 5-byte date or a 4-byte time.
        if (available >= 12) {
            value = TDlmsValue(TQxDateTime::ReadDateTime(buffer));
        } else if (knownType && available == 5) {
            // Raw content of a known date-time that is only a date or only a time.
            value = TDlmsValue(TQxDateTime::ReadDate(buffer));
        } else if (knownType && available == 4) {
            value = TDlmsValue(TQxDateTime::ReadTime(buffer));
        } else {
            info.FCompleate = false;
        }
        return;
    }
    default: {
        const int32_t size = FixedSize(type);
        // Any type not handled above and not fixed-size is refused.
        if (size == 0) InvalidDataType();
        if (buffer.Available() < size) {
            info.FCompleate = false;
            return;
        }
        value = ReadFixed(buffer, type);
        return;
    }
    }
}

void TQxCommon::ChangeType(TQxByteBuffer* buffer, TDataType type, TDlmsValue& value) {
    // Converts raw content (no tag) to a value of the given type. A null buffer or a buffer of
    // size 0 counts as empty.
    const bool empty = buffer == nullptr || buffer->Size() == 0;
    if (empty && (type == dtOctetString || type == dtVisibleString)) {
        value = TDlmsValue(std::string());
        return;
    }
    if (buffer == nullptr) {
        value = TDlmsValue();
        return;
    }
    if (type == dtNullData) {
        // For null data, the remaining bytes are returned as hex text.
        value = TDlmsValue(TQxByteBuffer::ToHexString(buffer->Current(),
                                                      static_cast<std::size_t>(buffer->Available()), true));
        return;
    }
    if (empty && (type == dtDateTime || type == dtDate || type == dtTime)) {
        const TDateTime min = TQxDateTime::MinDateTime();
        // An empty date, time or date-time becomes the minimum date-time, wrapped as the requested
        // kind.
        if (type == dtDate) value = TDlmsValue(std::shared_ptr<TQxDateTime>(std::make_shared<TQxDate>(min)));
        else if (type == dtTime) value = TDlmsValue(std::shared_ptr<TQxDateTime>(std::make_shared<TQxTime>(min)));
        else value = TDlmsValue(std::make_shared<TQxDateTime>(min));
        return;
    }
    TQxDataInfo info;
    info.FType = type;
    GetData(*buffer, info, value);
    // Any other type with an empty buffer reaches GetData with nothing to read and so throws here.
    if (!info.FCompleate) throw std::runtime_error("OutOfMemoryException");
}

void TQxCommon::ChangeType(const TBytes& bytes, TDataType type, TDlmsValue& value) {
    TQxByteBuffer buffer(bytes);
    ChangeType(&buffer, type, value);
}

TDlmsValue TQxCommon::ChangeType(const TBytes& bytes, TDataType type) {
    TDlmsValue value;
    ChangeType(bytes, type, value);
    return value;
}

// --- encoding ----------------------------------------------------------------------------------

int32_t TQxCommon::GetObjectCountSizeInBytes(uint32_t count) {
    // These sizes match SetObjectCount: 0x7F takes 1 byte, 0x80 takes 2 (81 80), 0x100 takes 3 (82
    // 01 00), and 0x10000 takes 5. The reader also accepts a lone 80 as 128.
    if (count < 0x80) return 1;
    if (count < 0x100) return 2;
    if (count < 0x10000) return 3;
    return 5;
}

int32_t TQxCommon::SetObjectCount(uint32_t count, TQxByteBuffer& buffer) {
    if (count < 0x80) {
        buffer.SetUInt8(static_cast<uint8_t>(count));
        return 1;
    }
    if (count < 0x100) {
        buffer.SetUInt8(0x81);
        buffer.SetUInt8(static_cast<uint8_t>(count));
        return 2;
    }
    if (count < 0x10000) {
        buffer.SetUInt8(0x82);
        buffer.SetUInt16(static_cast<uint16_t>(count));
        return 3;
    }
    buffer.SetUInt8(0x84);
    buffer.SetUInt32(count);
    return 5;
}

namespace {

void WriteBitString(TQxByteBuffer& buffer, const std::string& bits) {
    // Every character is checked before anything is written, so a bad string leaves the buffer
    // unchanged.
    for (char c : bits)
        if (c != '0' && c != '1') throw std::runtime_error("Not a bit string.");
    TQxCommon::SetObjectCount(static_cast<uint32_t>(bits.size()), buffer);
    uint8_t acc = 0;
    int n = 0;
    for (char c : bits) {
        acc = static_cast<uint8_t>(acc << 1 | (c == '1' ? 1 : 0));
        if (++n == 8) {
            buffer.SetUInt8(acc);
            acc = 0;
            n = 0;
        }
    }
    // The last partial byte is left-aligned: "101" is written as count 03 followed by A0.
    if (n != 0) buffer.SetUInt8(static_cast<uint8_t>(acc << (8 - n)));
}

void WriteCounted(TQxByteBuffer& buffer, const TBytes& bytes) {
    TQxCommon::SetObjectCount(static_cast<uint32_t>(bytes.size()), buffer);
    buffer.SetArray(bytes);
}

}  // namespace

void TQxCommon::SetData(TQxByteBuffer& buffer, TDataType type, const TDlmsValue& value) {
    // Lists given as bytes are copied verbatim with no tag written, so the bytes must already hold
    // the whole encoded value.
    if ((type == dtArray || type == dtStructure) && value.Kind() == TValueKind::Bytes) {
        buffer.SetArray(value.AsBytes());
        return;
    }
    if (!IsKnownDataType(type)) InvalidDataType();
    buffer.SetUInt8(type);
    switch (type) {
    case dtNullData:
        return;
    case dtArray:
    case dtStructure: {
        // An empty value is written as a list with count 0.
        if (value.IsEmpty()) {
            buffer.SetUInt8(0);
            return;
        }
        if (!value.IsArray()) InvalidDataType();
        const auto& items = value.AsArray();
        SetObjectCount(static_cast<uint32_t>(items.size()), buffer);
        // Each element is typed by its own kind, so a nested Array becomes a structure and a
        // PlainArray becomes an array.
        for (const TDlmsValue& item : items) SetData(buffer, GetDLMSDataType(item), item);
        return;
    }
    case dtBoolean:
        buffer.SetUInt8(value.AsBool() ? 1 : 0);
        return;
    case dtBitString:
        switch (value.Kind()) {
        case TValueKind::String: WriteBitString(buffer, value.AsString()); return;
        case TValueKind::BitString: WriteBitString(buffer, value.AsBitString().FValue); return;
        case TValueKind::Bytes:
            // Bytes are taken as whole octets: 8 bits per byte.
            SetObjectCount(static_cast<uint32_t>(8 * value.AsBytes().size()), buffer);
            buffer.SetArray(value.AsBytes());
            return;
        case TValueKind::UInt8:
            // A UInt8 gives a bit string of 8 bits taken from its low byte.
            buffer.SetUInt8(8);
            buffer.SetUInt8(static_cast<uint8_t>(value.AsInt64()));
            return;
        default:
            throw std::runtime_error("BitString must give as string.");
        }
    // Signed types take the value's signed form: a negative real keeps its sign (its unsigned form is 0).
    case dtDoubleLong:
        buffer.SetUInt32(static_cast<uint32_t>(value.AsInt64()));
        return;
    case dtDoubleLongUnsigned:
        buffer.SetUInt32(static_cast<uint32_t>(value.AsUInt64()));
        return;
    case dtOctetString:
        switch (value.Kind()) {
        case TValueKind::Empty:
            buffer.SetUInt8(0);
            return;
        case TValueKind::QxDateTime:
            // A date or time stored as an octet string carries its own length first: 5, 4 or 12.
            if (value.IsQxDate()) {
                buffer.SetUInt8(5);
                TQxDateTime::WriteDate(buffer, value);
            } else if (value.IsQxTime()) {
                buffer.SetUInt8(4);
                TQxDateTime::WriteTime(buffer, value);
            } else {
                buffer.SetUInt8(12);
                TQxDateTime::WriteDateTime(buffer, value);
            }
            return;
        case TValueKind::DateTime: case TValueKind::Date: case TValueKind::Time:
            buffer.SetUInt8(12);
            TQxDateTime::WriteDateTime(buffer, value);
            return;
        case TValueKind::String:
            // Text for an octet string is read as hex.
            WriteCounted(buffer, TQxByteBuffer::HexToBytes(value.AsString()));
            return;
        case TValueKind::Bytes:
            WriteCounted(buffer, value.AsBytes());
            return;
        case TValueKind::Array: case TValueKind::PlainArray: {
            const auto& items = value.AsArray();
            SetObjectCount(static_cast<uint32_t>(items.size()), buffer);
            // Each element is cut to its low byte.
            for (const TDlmsValue& item : items) buffer.SetUInt8(static_cast<uint8_t>(item.AsInt64()));
            return;
        }
        default:
            InvalidDataType();
        }
    case dtVisibleString:
        if (value.IsEmpty()) {
            buffer.SetUInt8(0);
            return;
        }
        // Characters above U+00FF become '?' on the way back to Latin-1.
        WriteCounted(buffer, Utf8ToLatin1(value.ToString()));
        return;
    case dtUtf8String: {
        const std::string text = value.ToString();
        // The count is in bytes, not characters: "é" counts 2.
        SetObjectCount(static_cast<uint32_t>(text.size()), buffer);
        buffer.SetArray(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return;
    }
    case dtInteger:
        // Casting keeps the low byte, so -1 is written as FF.
        buffer.SetUInt8(static_cast<uint8_t>(value.AsInt64()));
        return;
    case dtBcd:
    case dtUnsigned:
    case dtEnum:
        buffer.SetUInt8(static_cast<uint8_t>(value.AsUInt64()));
        return;
    case dtLong:
        buffer.SetUInt16(static_cast<uint16_t>(value.AsInt64()));
        return;
    case dtLongUnsigned:
        buffer.SetUInt16(static_cast<uint16_t>(value.AsUInt64()));
        return;
    case dtLong64:
        buffer.SetUInt64(static_cast<uint64_t>(value.AsInt64()));
        return;
    case dtLong64Unsigned:
        buffer.SetUInt64(value.AsUInt64());
        return;
    case dtFloat32:
        // The double is narrowed to float, which may round it.
        buffer.SetFloat(static_cast<float>(value.AsDouble()));
        return;
    case dtFloat64:
        buffer.SetDouble(value.AsDouble());
        return;
    case dtDateTime:
        TQxDateTime::WriteDateTime(buffer, value);
        return;
    case dtDate:
        TQxDateTime::WriteDate(buffer, value);
        return;
    case dtTime:
        TQxDateTime::WriteTime(buffer, value);
        return;
    default:
        InvalidDataType();
    }
}

TDataType TQxCommon::GetDLMSDataType(const TDlmsValue& value) {
    // UInt8 maps to enum rather than unsigned, String to visible-string and Bytes to octet-string.
    // Char has no mapping and throws.
    switch (value.Kind()) {
    case TValueKind::Empty: return dtNullData;
    case TValueKind::Array: return dtStructure;
    // A long-unsigned read by ReadFixed is held as Int32, so it maps to double-long here.
    case TValueKind::Int32: return dtDoubleLong;
    case TValueKind::UInt32: return dtDoubleLongUnsigned;
    case TValueKind::String: return dtVisibleString;
    case TValueKind::BitString: return dtBitString;
    case TValueKind::UInt8: return dtEnum;
    case TValueKind::Int8: return dtInteger;
    case TValueKind::Int16: return dtLong;
    case TValueKind::UInt16: return dtLongUnsigned;
    case TValueKind::Int64: return dtLong64;
    case TValueKind::UInt64: return dtLong64Unsigned;
    case TValueKind::Float32: return dtFloat32;
    case TValueKind::Float64: return dtFloat64;
    case TValueKind::DateTime: return dtDateTime;
    case TValueKind::QxDateTime:
        if (value.IsQxDate()) return dtDate;
        if (value.IsQxTime()) return dtTime;
        return dtDateTime;
    case TValueKind::Date: return dtDate;
    case TValueKind::Time: return dtTime;
    case TValueKind::Boolean: return dtBoolean;
    case TValueKind::Bytes: return dtOctetString;
    case TValueKind::PlainArray: return dtArray;
    default:
        throw std::invalid_argument("Failed to convert data type to DLMS data type. Unknown data type.");
    }
}

// --- logical names -------------------------------------------------------------------------------

std::string TQxCommon::ToLogicalName(const uint8_t* b, std::size_t count) {
    // Only exactly six bytes are converted; any other count gives an empty string. For example, 00
    // 00 01 00 00 FF gives "0.0.1.0.0.255".
    if (count != 6) return std::string();
    std::string s;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i != 0) s.push_back('.');
        s += std::to_string(b[i]);
    }
    return s;
}

std::string TQxCommon::ToLogicalName(const TBytes& bytes) { return ToLogicalName(bytes.data(), bytes.size()); }

std::string TQxCommon::ToLogicalName(const TDlmsValue& value) {
    // A value that is not bytes is returned as its text, unchecked.
    if (value.Kind() != TValueKind::Bytes) return value.ToString();
    const TBytes& bytes = value.AsBytes();
    if (bytes.empty()) return "0.0.0.0.0.0";
    if (bytes.size() != 6) throw std::invalid_argument("Invalid Logical Name");
    return ToLogicalName(bytes);
}

namespace {

// Splits "a.b.c.d.e.f" and converts each group to 0..255. False for the wrong group count.
bool ParseLogicalName(const std::string& text, std::array<uint8_t, 6>& out, const char* rangeMessage) {
    std::size_t groups = 0;
    std::size_t begin = 0;
    std::array<std::string, 6> parts;
    // The loop runs one step past the end to close the last group. A seventh group returns false
    // at once.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (groups >= 6) return false;
            parts[groups++] = text.substr(begin, i - begin);
            begin = i + 1;
        }
    }
    if (groups != 6) return false;
    for (std::size_t g = 0; g < 6; ++g) {
        std::string part = parts[g];
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        while (!part.empty() && part.back() == ' ') part.pop_back();
        std::size_t i = 0;
        if (!part.empty() && (part[0] == '+' || part[0] == '-')) i = 1;
        if (i == part.size()) throw std::invalid_argument("'" + parts[g] + "' is not a valid integer value");
        long v = 0;
        for (; i < part.size(); ++i) {
            if (part[i] < '0' || part[i] > '9')
                throw std::invalid_argument("'" + parts[g] + "' is not a valid integer value");
            v = v * 10 + (part[i] - '0');
            // Past 1000 the group is out of range anyway, so reading stops; this keeps v from
            // overflowing on long digit runs.
            if (v > 1000) break;
        }
        // "-0" becomes 0 and is accepted, while any other negative number fails the range check.
        if (part[0] == '-') v = -v;
        // A group must fit one byte; a larger number would silently name another code.
        if (v < 0 || v > 255) throw std::invalid_argument(rangeMessage);
        out[g] = static_cast<uint8_t>(v);
    }
    return true;
}

}  // namespace

TBytes TQxCommon::GetLogicalName(const std::string& text) {
    std::array<uint8_t, 6> bytes{};
    // A wrong group count and an out-of-range group raise the same message.
    if (!ParseLogicalName(text, bytes, "Invalid Logical name.")) throw std::invalid_argument("Invalid Logical name.");
    return TBytes(bytes.begin(), bytes.end());
}

void TQxCommon::LogicalNameToBytes(const std::string& text, std::array<uint8_t, 6>& out) {
    // The output is zeroed first and assigned only after a full parse. A throw or an empty text
    // therefore leaves it all zeros.
    out.fill(0);
    if (text.empty()) return;
    std::array<uint8_t, 6> bytes{};
    if (!ParseLogicalName(text, bytes, "Invalid Logical Name.")) throw std::invalid_argument("Invalid Logical Name.");
    out = bytes;
}

// --- other -----------------------------------------------------------------------------------------

TBytes TQxCommon::GetBytes(const std::string& text) {
    TBytes out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        out[i] = c < 0x80 ? c : static_cast<uint8_t>('?');
    }
    return out;
}

bool TQxCommon::IsAsciiString(const TBytes& bytes) {
    for (uint8_t b : bytes)
        if (b < 0x20 || b > 0x7F) return false;
    return true;
}

bool TQxCommon::IsNumeric(const TDlmsValue& value) {
    switch (value.Kind()) {
    // Int8, the real kinds and Boolean are not counted as numeric.
    case TValueKind::UInt8: case TValueKind::UInt16: case TValueKind::UInt32:
    case TValueKind::UInt64: case TValueKind::Int16: case TValueKind::Int32:
    case TValueKind::Int64: case TValueKind::Char:
        return true;
    default:
        return false;
    }
}

}  // namespace dlms
