/*
 * Parses a compact shape text into a tree of TQxAttributeShape nodes with a recursive-descent
 * parser, then uses the tree three ways. Normalize checks a received value and converts it to
 * stored form, ToWire turns a stored value back into wire values, and Encode writes a stored value
 * as tagged A-XDR data. All three walk the same tree, recursing into structure elements, the
 * single array element or choice alternatives. Choices are resolved by trying alternatives in
 * order and catching exceptions, so a leaf's refusal of a value is what selects the alternative.
 */
#include "dlms/objects/QxAttributeShape.h"

#include <limits>
#include <stdexcept>

#include "dlms/QxCommon.h"
#include "dlms/QxDateTime.h"
#include "dlms/QxExceptions.h"
#include "dlms/objects/QxDLMSObject.h"
#include "dlms/objects/QxObjectErrors.h"

namespace dlms {

namespace {

using TKind = TQxAttributeShape::TKind;

// Pairs one shape word with the node kind and data tag it sets. The words ln, dt, d and t reuse
// the octet-string or date tags while keeping their own kind.
struct TLeaf {
    const char* Text;
    TKind Kind;
    TDataType Tag;
};

// Words are compared whole, so the order of this table does not matter and "u8" never matches a
// prefix of "u16".
const TLeaf kLeaves[] = {
    {"u8", TKind::Integer, dtUnsigned},         {"u16", TKind::Integer, dtLongUnsigned},
    {"u32", TKind::Integer, dtDoubleLongUnsigned}, {"u64", TKind::Integer, dtLong64Unsigned},
    {"i8", TKind::Integer, dtInteger},          {"i16", TKind::Integer, dtLong},
    {"i32", TKind::Integer, dtDoubleLong},      {"i64", TKind::Integer, dtLong64},
    {"e", TKind::Integer, dtEnum},              {"b", TKind::Boolean, dtBoolean},
    {"bs", TKind::BitString, dtBitString},      {"os", TKind::OctetString, dtOctetString},
    {"vs", TKind::VisibleString, dtVisibleString}, {"ln", TKind::LogicalName, dtOctetString},
    {"dt", TKind::DateTime, dtDateTime},        {"d", TKind::DateTime, dtDate},
    {"t", TKind::DateTime, dtTime},             {"*", TKind::Any, dtNullData},
};

class TShapeParser {
public:
    explicit TShapeParser(const std::string& text) : FText(text) {}

    // Rejects text left after the top-level shape; for example "u8}" fails at the '}'.
    TQxAttributeShape Whole() {
        TQxAttributeShape s = Choice();
        if (FPos != FText.size()) Fail();
        return s;
    }

private:
    // A '|' binds only within one element: in "{u8|u16,b}" the choice is the structure's first
    // element, while "u8|{b}" is a top-level choice of two. A single alternative is returned as
    // itself, not wrapped in a Choice node.
    TQxAttributeShape Choice() {
        TQxAttributeShape first = Single();
        if (FPos >= FText.size() || FText[FPos] != '|') return first;
        TQxAttributeShape choice;
        choice.FKind = TKind::Choice;
        choice.FItems.push_back(std::move(first));
        while (FPos < FText.size() && FText[FPos] == '|') {
            ++FPos;
            choice.FItems.push_back(Single());
        }
        return choice;
    }

    // Running out of text or meeting an empty word fails, so "{}" and a trailing "|" are rejected.
    TQxAttributeShape Single() {
        if (FPos >= FText.size()) Fail();
        TQxAttributeShape s;
        const char c = FText[FPos];
        if (c == '{' || c == '[') {
            ++FPos;
            s.FKind = c == '{' ? TKind::Structure : TKind::Array;
            const char close = c == '{' ? '}' : ']';
            while (true) {
                s.FItems.push_back(Choice());
                if (FPos >= FText.size()) Fail();
                if (FText[FPos] == close) break;
                // Arrays take exactly one element shape, so a comma inside "[...]" fails;
                // structures accept any number of comma-separated elements.
                if (FText[FPos] != ',' || c == '[') Fail();
                ++FPos;
            }
            // Steps over the closing bracket that ended the loop.
            ++FPos;
            return s;
        }
        // The word ends at the next delimiter or at the end of the text. No blanks are skipped, so
        // "u8 " or " u8" match no leaf.
        std::size_t end = FPos;
        while (end < FText.size() && FText[end] != ',' && FText[end] != '|' && FText[end] != '}' &&
               FText[end] != ']')
            ++end;
        const std::string word = FText.substr(FPos, end - FPos);
        for (const auto& leaf : kLeaves) {
            if (word == leaf.Text) {
                s.FKind = leaf.Kind;
                s.FTag = leaf.Tag;
                FPos = end;
                return s;
            }
        }
        Fail();
    }

    [[noreturn]] void Fail() const {
        throw std::invalid_argument("Invalid attribute shape \"" + FText + "\".");
    }

    // Holds a reference to the caller's text, so the parser must not outlive it; Parse uses it
    // within one expression.
    const std::string& FText;
    std::size_t FPos = 0;
};

[[noreturn]] void WrongShape(const char* wanted, const TDlmsValue& value) {
    throw std::invalid_argument(std::string("Value is not ") + wanted + " (it is " +
                                ValueKindName(value.Kind()) + ").");
}

// Range of an integer tag and the stored value of that width.
TDlmsValue IntegerOfTag(TDataType tag, const TDlmsValue& value) {
    // Each width is checked by IntegerForm against its range and then cast to the matching C++
    // type, so the result's kind records the width. For example, 300 under u16 becomes UInt16 300,
    // while under u8 IntegerForm rejects it.
    switch (tag) {
    case dtUnsigned: case dtEnum: return static_cast<uint8_t>(IntegerForm(value, 0, 255));
    case dtInteger: return static_cast<int8_t>(IntegerForm(value, -128, 127));
    case dtLongUnsigned: return static_cast<uint16_t>(IntegerForm(value, 0, 65535));
    case dtLong: return static_cast<int16_t>(IntegerForm(value, -32768, 32767));
    case dtDoubleLongUnsigned: return static_cast<uint32_t>(IntegerForm(value, 0, UINT32_MAX));
    case dtDoubleLong: return static_cast<int32_t>(IntegerForm(value, INT32_MIN, INT32_MAX));
    case dtLong64: return IntegerForm(value, INT64_MIN, INT64_MAX);
    // A UInt64 value is kept unchanged so values above INT64_MAX survive; any other integer kind
    // is limited to 0..INT64_MAX.
    case dtLong64Unsigned:
        if (value.Kind() == TValueKind::UInt64) return value.AsUInt64();
        return static_cast<uint64_t>(IntegerForm(value, 0, INT64_MAX));
    default: throw std::invalid_argument("Invalid attribute shape.");
    }
}

// Gives the value kind that Encode expects for an integer tag. Any tag not listed, such as
// dtLong64Unsigned, maps to UInt64.
TValueKind KindOfTag(TDataType tag) {
    switch (tag) {
    case dtUnsigned: case dtEnum: return TValueKind::UInt8;
    case dtInteger: return TValueKind::Int8;
    case dtLongUnsigned: return TValueKind::UInt16;
    case dtLong: return TValueKind::Int16;
    case dtDoubleLongUnsigned: return TValueKind::UInt32;
    case dtDoubleLong: return TValueKind::Int32;
    case dtLong64: return TValueKind::Int64;
    default: return TValueKind::UInt64;
    }
}

// Gives the wire size of the octet-string: 12 for date-time, 5 for date, otherwise 4 for time.
std::size_t DateBytes(TDataType tag) {
    return tag == dtDateTime ? 12 : tag == dtDate ? 5 : 4;
}

TBytes DateToBytes(TDataType tag, const TDlmsValue& stored) {
    TQxByteBuffer b;
    if (tag == dtDateTime) TQxDateTime::WriteDateTime(b, stored);
    else if (tag == dtDate) TQxDateTime::WriteDate(b, stored);
    else TQxDateTime::WriteTime(b, stored);
    return b.ToArray();
}

}  // namespace

TQxAttributeShape TQxAttributeShape::Parse(const std::string& text) {
    return TShapeParser(text).Whole();
}

// A choice reports its first alternative's type, so the order of alternatives decides what an
// attribute declares before any value arrives.
TDataType TQxAttributeShape::DeclaredType() const {
    switch (FKind) {
    case TKind::Any: return dtNullData;
    case TKind::Structure: return dtStructure;
    case TKind::Array: return dtArray;
    case TKind::Choice: return FItems.front().DeclaredType();
    case TKind::LogicalName: case TKind::DateTime: return dtOctetString;
    default: return FTag;
    }
}

// Integer defaults go through IntegerOfTag with an empty value, so the default carries the kind of
// the shape's width.
TDlmsValue TQxAttributeShape::Default() const {
    if (FKind == TKind::Integer) return IntegerOfTag(FTag, TDlmsValue());
    if (FKind == TKind::Boolean) return false;
    return TDlmsValue();
}

TDlmsValue TQxAttributeShape::Normalize(const TDlmsValue& value) const {
    // An empty value is returned as it is at any depth, which is how null-data elements pass every
    // shape.
    if (value.IsEmpty() || FKind == TKind::Any) return value;
    switch (FKind) {
    case TKind::Integer:
        if (!value.IsInteger()) WrongShape("an integer", value);
        return IntegerOfTag(FTag, value);
    case TKind::Boolean:
        if (value.Kind() == TValueKind::Boolean) return value;
        // An integer is accepted as a Boolean, any non-zero value giving true; for example 2
        // becomes true.
        if (!value.IsInteger()) WrongShape("a Boolean", value);
        return value.AsInt64() != 0;
    case TKind::BitString:
        if (value.Kind() != TValueKind::BitString) WrongShape("a bit-string", value);
        return value;
    case TKind::OctetString:
        // A string is stored byte for byte as an octet-string; the VisibleString case below does
        // the reverse.
        if (value.Kind() == TValueKind::String)
            return TBytes(value.AsString().begin(), value.AsString().end());
        if (value.Kind() != TValueKind::Bytes) WrongShape("an octet-string", value);
        return value;
    case TKind::VisibleString:
        if (value.Kind() == TValueKind::Bytes)
            return std::string(value.AsBytes().begin(), value.AsBytes().end());
        if (value.Kind() != TValueKind::String) WrongShape("a visible-string", value);
        return value;
    case TKind::LogicalName: {
        if (value.Kind() != TValueKind::Bytes && value.Kind() != TValueKind::String)
            WrongShape("a logical name", value);
        // The byte form must be exactly six bytes. The text form is converted and then checked as
        // a name, so either form ends as text.
        if (value.Kind() == TValueKind::Bytes && value.AsBytes().size() != 6)
            throw TQxDLMSException("Invalid Logical Name.");
        std::string text = TQxCommon::ToLogicalName(value);
        if (!TQxDLMSObject::IsValidLogicalName(text)) throw TQxDLMSException("Invalid Logical Name.");
        return text;
    }
    case TKind::DateTime: {
        // A converted date is kept only when it tests true. Any other date object falls through to
        // the bytes check and is rejected as the wrong kind.
        if (value.Kind() == TValueKind::QxDateTime && value.AsQxDateTime()) return value;
        if (value.Kind() != TValueKind::Bytes) WrongShape("a date-time octet-string", value);
        const TBytes& bytes = value.AsBytes();
        // An empty octet-string stays empty bytes rather than becoming a date. A non-empty one
        // must match the width, so 12 bytes under "d" raise "... of 5 bytes (it has 12).".
        if (bytes.empty()) return value;
        if (bytes.size() != DateBytes(FTag))
            throw std::invalid_argument("Value is not a date-time octet-string of " +
                                        std::to_string(DateBytes(FTag)) + " bytes (it has " +
                                        std::to_string(bytes.size()) + ").");
        TQxByteBuffer b(bytes);
        if (FTag == dtDateTime) return TQxDateTime::ReadDateTime(b);
        if (FTag == dtDate) return TQxDateTime::ReadDate(b);
        return TQxDateTime::ReadTime(b);
    }
    case TKind::Structure: {
        // The size must match exactly. A non-array gets the kind message, while a wrong-sized
        // array gets the count message, such as "(it has 2)".
        if (!value.IsArray() || value.AsArray().size() != FItems.size()) {
            const std::string wanted =
                "a structure of " + std::to_string(FItems.size()) + " elements";
            if (!value.IsArray()) WrongShape(wanted.c_str(), value);
            throw std::invalid_argument("Value is not " + wanted + " (it has " +
                                        std::to_string(value.AsArray().size()) + ").");
        }
        TDlmsValue::TArray items;
        items.reserve(FItems.size());
        for (std::size_t i = 0; i < FItems.size(); ++i)
            items.push_back(FItems[i].Normalize(value.AsArray()[i]));
        return items;
    }
    case TKind::Array: {
        if (!value.IsArray()) WrongShape("an array", value);
        TDlmsValue::TArray items;
        items.reserve(value.AsArray().size());
        // Every element uses the single element shape, and an empty array gives an empty stored
        // array.
        for (const TDlmsValue& item : value.AsArray()) items.push_back(FItems.front().Normalize(item));
        return items;
    }
    case TKind::Choice: {
        // All but the last alternative are tried with their errors swallowed. The last one runs
        // outside any try, so its error is the one reported. For example, 300 under "u8|u16" fails
        // u8 and is stored as UInt16.
        for (std::size_t i = 0; i + 1 < FItems.size(); ++i) {
            try {
                return FItems[i].Normalize(value);
            } catch (const std::exception&) {
                // try the next alternative
            }
        }
        return FItems.back().Normalize(value);
    }
    default:
        return value;
    }
}

// Expects a value already in stored form. A structure is walked by index into FItems, so it relies
// on Normalize having matched the element count.
TDlmsValue TQxAttributeShape::ToWire(const TDlmsValue& stored) const {
    if (stored.IsEmpty()) return stored;
    switch (FKind) {
    case TKind::LogicalName: return LogicalNameBytes(stored.AsString());
    case TKind::DateTime:
        // Bytes pass unchanged, which covers the empty octet-string that Normalize kept as bytes.
        if (stored.Kind() == TValueKind::Bytes) return stored;
        return DateToBytes(FTag, stored);
    case TKind::Structure: case TKind::Array: {
        TDlmsValue::TArray items;
        items.reserve(stored.AsArray().size());
        for (std::size_t i = 0; i < stored.AsArray().size(); ++i) {
            const TQxAttributeShape& item = FKind == TKind::Array ? FItems.front() : FItems[i];
            items.push_back(item.ToWire(stored.AsArray()[i]));
        }
        return items;
    }
    case TKind::Choice: {
        // A trial Encode into a scratch buffer picks the alternative: the first one whose Encode
        // accepts the value converts it. For example, a stored UInt16 skips u8 because the Integer
        // case insists on the exact kind. The scratch bytes are discarded, and if no alternative
        // fits, the value is returned as stored.
        TQxByteBuffer scratch;
        for (const auto& alternative : FItems) {
            try {
                alternative.Encode(scratch, stored);
                return alternative.ToWire(stored);
            } catch (const std::exception&) {
                // not this alternative
            }
        }
        return stored;
    }
    default:
        return stored;
    }
}

void TQxAttributeShape::Encode(TQxByteBuffer& buffer, const TDlmsValue& stored) const {
    // A null value at any depth becomes the single null-data tag byte, with no length or content.
    if (stored.IsEmpty()) {
        buffer.SetUInt8(dtNullData);
        return;
    }
    switch (FKind) {
    case TKind::Any:
        // Any takes its tag from the value itself rather than from the shape.
        TQxCommon::SetData(buffer, TQxCommon::GetDLMSDataType(stored), stored);
        return;
    case TKind::Integer:
        // The stored kind tells the alternatives of a choice apart.
        if (stored.Kind() != KindOfTag(FTag)) WrongShape(ValueKindName(KindOfTag(FTag)), stored);
        TQxCommon::SetData(buffer, FTag, stored);
        return;
    case TKind::Boolean: case TKind::BitString: case TKind::OctetString:
    case TKind::VisibleString:
        TQxCommon::SetData(buffer, FTag, stored);
        return;
    case TKind::LogicalName: case TKind::DateTime:
        TQxCommon::SetData(buffer, dtOctetString, ToWire(stored));
        return;
    case TKind::Structure: case TKind::Array: {
        const TDlmsValue::TArray& items = stored.AsArray();
        // Arrays accept any length, but a structure must have exactly one value per element shape.
        if (FKind == TKind::Structure && items.size() != FItems.size())
            WrongShape("a structure of the attribute's size", stored);
        buffer.SetUInt8(FKind == TKind::Structure ? dtStructure : dtArray);
        // The count follows the tag in the same form WriteHeader uses, then each element is
        // encoded with its own shape.
        TQxCommon::SetObjectCount(static_cast<uint32_t>(items.size()), buffer);
        for (std::size_t i = 0; i < items.size(); ++i)
            (FKind == TKind::Array ? FItems.front() : FItems[i]).Encode(buffer, items[i]);
        return;
    }
    case TKind::Choice: {
        // Each alternative encodes into its own buffer, so bytes from a failed attempt never reach
        // the output and only the winning part is appended. The last alternative's error is
        // rethrown.
        for (std::size_t i = 0; i < FItems.size(); ++i) {
            TQxByteBuffer part;
            try {
                FItems[i].Encode(part, stored);
            } catch (const std::exception&) {
                if (i + 1 == FItems.size()) throw;
                continue;
            }
            buffer.SetArray(part);
            return;
        }
        return;
    }
    }
}

}  // namespace dlms
