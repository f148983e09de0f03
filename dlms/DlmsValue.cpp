/*
 * Implements TDlmsValue, a tagged value whose FKind says what its FData variant holds, with
 * several kinds sharing one alternative: ToString reads unsigned integer kinds and Char as
 * uint64_t, signed integer kinds as int64_t, floats and platform date-time kinds as double, and
 * both array kinds as TArray. Checked accessors throw std::invalid_argument naming the wanted and
 * the actual kind, while numeric accessors convert between alternatives and saturate from floating
 * point. ToString renders each kind as text, and equality compares kind and stored data, comparing
 * QxDateTime objects field by field.
 */
#include "dlms/DlmsValue.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "dlms/QxDate.h"
#include "dlms/QxDateTime.h"
#include "dlms/QxTime.h"

namespace dlms {

const char* ValueKindName(TValueKind kind) {
    switch (kind) {
    case TValueKind::Empty: return "Empty";
    case TValueKind::Bytes: return "Bytes";
    case TValueKind::UInt8: return "UInt8";
    case TValueKind::Int8: return "Int8";
    case TValueKind::Int16: return "Int16";
    case TValueKind::UInt16: return "UInt16";
    case TValueKind::Int32: return "Int32";
    case TValueKind::UInt32: return "UInt32";
    case TValueKind::Int64: return "Int64";
    case TValueKind::UInt64: return "UInt64";
    case TValueKind::Float32: return "Float32";
    case TValueKind::Float64: return "Float64";
    case TValueKind::String: return "String";
    case TValueKind::Char: return "Char";
    case TValueKind::Boolean: return "Boolean";
    case TValueKind::Array: return "Array";
    case TValueKind::PlainArray: return "PlainArray";
    case TValueKind::DateTime: return "DateTime";
    case TValueKind::Date: return "Date";
    case TValueKind::Time: return "Time";
    case TValueKind::QxDateTime: return "QxDateTime";
    case TValueKind::BitString: return "BitString";
    }
    // Reached only for a value outside the enumerators.
    return "Unknown";
}

namespace {
[[noreturn]] void WrongKind(const char* wanted, TValueKind have) {
    throw std::invalid_argument(std::string("Value is not ") + wanted + " (it is " +
                                ValueKindName(have) + ").");
}
}  // namespace

TDlmsValue::TDlmsValue(std::shared_ptr<TQxDateTime> v) {
    // A null pointer stores nothing, so the kind does not become QxDateTime and the pointer stored
    // under that kind is never null.
    if (v) {
        FKind = TValueKind::QxDateTime;
        FData = std::move(v);
    }
}

TDlmsValue TDlmsValue::Char(char32_t c) {
    TDlmsValue v;
    v.FKind = TValueKind::Char;
    // The code point is widened to uint64_t; ToString narrows it back to char32_t.
    v.FData = uint64_t{c};
    return v;
}

TDlmsValue TDlmsValue::PlatformDateTime(TDateTime v) { return TDlmsValue(TValueKind::DateTime, v); }
TDlmsValue TDlmsValue::PlatformDate(TDateTime v) { return TDlmsValue(TValueKind::Date, v); }
TDlmsValue TDlmsValue::PlatformTime(TDateTime v) { return TDlmsValue(TValueKind::Time, v); }

TDlmsValue TDlmsValue::PlainArray(TArray v) {
    // Built as an ordinary array and then relabelled, so both kinds share the TArray storage.
    TDlmsValue r(std::move(v));
    r.FKind = TValueKind::PlainArray;
    return r;
}

bool TDlmsValue::IsInteger() const {
    switch (FKind) {
    case TValueKind::UInt8: case TValueKind::Int8: case TValueKind::Int16:
    case TValueKind::UInt16: case TValueKind::Int32: case TValueKind::UInt32:
    case TValueKind::Int64: case TValueKind::UInt64:
        return true;
    default:
        return false;
    }
}

bool TDlmsValue::IsQxDate() const {
    // Only the dynamic type of the stored object decides; a plain TQxDateTime is neither a date
    // nor a time.
    return FKind == TValueKind::QxDateTime &&
           dynamic_cast<const TQxDate*>(std::get<std::shared_ptr<TQxDateTime>>(FData).get()) != nullptr;
}

bool TDlmsValue::IsQxTime() const {
    return FKind == TValueKind::QxDateTime &&
           dynamic_cast<const TQxTime*>(std::get<std::shared_ptr<TQxDateTime>>(FData).get()) != nullptr;
}

const TBytes& TDlmsValue::AsBytes() const {
    if (FKind != TValueKind::Bytes) WrongKind("a byte array", FKind);
    return std::get<TBytes>(FData);
}

const std::string& TDlmsValue::AsString() const {
    if (FKind != TValueKind::String) WrongKind("a string", FKind);
    return std::get<std::string>(FData);
}

const TDlmsValue::TArray& TDlmsValue::AsArray() const {
    if (!IsArray()) WrongKind("an array", FKind);
    return std::get<TArray>(FData);
}

TDlmsValue::TArray& TDlmsValue::AsArray() {
    if (!IsArray()) WrongKind("an array", FKind);
    return std::get<TArray>(FData);
}

const std::shared_ptr<TQxDateTime>& TDlmsValue::AsQxDateTime() const {
    if (FKind != TValueKind::QxDateTime) WrongKind("a date-time object", FKind);
    return std::get<std::shared_ptr<TQxDateTime>>(FData);
}

const TQxBitString& TDlmsValue::AsBitString() const {
    if (FKind != TValueKind::BitString) WrongKind("a bit string", FKind);
    return std::get<TQxBitString>(FData);
}

int64_t TDlmsValue::AsInt64() const {
    // The stored alternative is checked before the kind, so Char, held as uint64_t, also answers
    // here.
    if (const auto* i = std::get_if<int64_t>(&FData)) return *i;
    if (const auto* u = std::get_if<uint64_t>(&FData)) return static_cast<int64_t>(*u);
    if (const auto* b = std::get_if<bool>(&FData)) return *b ? 1 : 0;
    if (FKind == TValueKind::Float32 || FKind == TValueKind::Float64) {
        const double d = std::get<double>(FData);
        if (std::isnan(d)) return 0;
        // Saturates at the int64 limits, turns NaN into 0 and truncates toward zero, for example
        // 1e19 gives INT64_MAX and -2.7 gives -2.
        if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    WrongKind("a number", FKind);
}

uint64_t TDlmsValue::AsUInt64() const {
    if (const auto* u = std::get_if<uint64_t>(&FData)) return *u;
    if (FKind == TValueKind::Float32 || FKind == TValueKind::Float64) {
        const double d = std::get<double>(FData);
        // NaN and anything at or below 0 give 0; 2^64 and above give UINT64_MAX.
        if (std::isnan(d) || d <= 0) return 0;
        if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(d);
    }
    // Signed and Boolean values go through AsInt64 and convert modulo 2^64, for example -1 becomes
    // 18446744073709551615.
    return static_cast<uint64_t>(AsInt64());
}

double TDlmsValue::AsDouble() const {
    if (const auto* d = std::get_if<double>(&FData)) return *d;
    if (const auto* i = std::get_if<int64_t>(&FData)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<uint64_t>(&FData)) return static_cast<double>(*u);
    if (const auto* b = std::get_if<bool>(&FData)) return *b ? 1.0 : 0.0;
    // Platform date-time kinds already returned above through their double.
    if (FKind == TValueKind::QxDateTime) return AsQxDateTime()->FValue;
    WrongKind("a number", FKind);
}

bool TDlmsValue::AsBool() const {
    if (const auto* b = std::get_if<bool>(&FData)) return *b;
    // Any other kind goes through AsInt64, so a Float of 0.5 truncates to 0 and gives false.
    return AsInt64() != 0;
}

TDateTime TDlmsValue::AsDateTime() const {
    switch (FKind) {
    case TValueKind::DateTime: case TValueKind::Date: case TValueKind::Time:
        return std::get<double>(FData);
    case TValueKind::QxDateTime:
        return AsQxDateTime()->FValue;
    default:
        // WrongKind never returns, so no return value follows.
        WrongKind("a date-time", FKind);
    }
}

std::string TDlmsValue::ToString() const {
    char text[64];
    switch (FKind) {
    case TValueKind::Empty:
        return std::string();
    case TValueKind::Bytes:
        return TQxByteBuffer::ToHexString(std::get<TBytes>(FData));
    case TValueKind::UInt8: case TValueKind::UInt16: case TValueKind::UInt32:
    case TValueKind::UInt64:
        return std::to_string(std::get<uint64_t>(FData));
    case TValueKind::Int8: case TValueKind::Int16: case TValueKind::Int32: case TValueKind::Int64:
        return std::to_string(std::get<int64_t>(FData));
    case TValueKind::Float32:
        // 9 and 17 significant digits are enough to read a float or a double back unchanged.
        std::snprintf(text, sizeof text, "%.9g", std::get<double>(FData));
        return text;
    case TValueKind::Float64:
        std::snprintf(text, sizeof text, "%.17g", std::get<double>(FData));
        return text;
    case TValueKind::String:
        return std::get<std::string>(FData);
    case TValueKind::Char: {
        const auto c = static_cast<char32_t>(std::get<uint64_t>(FData));
        std::string s;
        // Encodes the code point as UTF-8, for example U+00E9 gives C3 A9.
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (c >> 6)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | (c >> 12)));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
            s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        return s;
    }
    case TValueKind::Boolean:
        return std::get<bool>(FData) ? "True" : "False";
    case TValueKind::Array: case TValueKind::PlainArray: {
        std::string s = "{";
        bool first = true;
        // Elements render recursively, so nested arrays show as nested braces such as {1, {2, 3}}.
        for (const TDlmsValue& v : std::get<TArray>(FData)) {
            if (!first) s += ", ";
            first = false;
            s += v.ToString();
        }
        return s + "}";
    }
    case TValueKind::DateTime:
        return FormatIso(std::get<double>(FData));
    case TValueKind::Date:
        // Keeps "yyyy-mm-dd"; the Time case below drops that prefix and the space, leaving
        // "hh:nn:ss".
        return FormatIso(DateOf(std::get<double>(FData))).substr(0, 10);
    case TValueKind::Time:
        return FormatIso(std::get<double>(FData)).substr(11);
    case TValueKind::QxDateTime:
        return std::get<std::shared_ptr<TQxDateTime>>(FData)->ToString();
    case TValueKind::BitString:
        return std::get<TQxBitString>(FData).ToString();
    }
    return std::string();
}

bool TDlmsValue::operator==(const TDlmsValue& other) const {
    if (FKind != other.FKind) return false;
    if (FKind == TValueKind::QxDateTime) {
        const TQxDateTime& a = *std::get<std::shared_ptr<TQxDateTime>>(FData);
        const TQxDateTime& b = *std::get<std::shared_ptr<TQxDateTime>>(other.FData);
        // The subclass checks make a date and a time with equal fields compare unequal.
        return IsQxDate() == other.IsQxDate() && IsQxTime() == other.IsQxTime() &&
               a.FValue == b.FValue && a.FDoW == b.FDoW && a.FSkip == b.FSkip &&
               a.FExtra == b.FExtra && a.FStatus == b.FStatus && a.FTimeZone == b.FTimeZone;
    }
    // For arrays this compares element by element through this same operator.
    return FData == other.FData;
}

}  // namespace dlms
