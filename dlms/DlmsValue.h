// TDlmsValue: the tagged value that carries one DLMS value between the codec, the object model
// and the application.
//
// The kind says what the value holds; the codec decodes each wire type into one kind:
//   11 05 -> UInt8 5       12 01 00 -> Int32 256 (long-unsigned is held as signed 32-bit)
//   10 FF FE -> Int16 -2   09 02 01 02 -> Bytes {01 02}   0A 02 41 42 -> String "AB"
//   01 02 11 01 11 02 -> Array {UInt8 1, UInt8 2}   19 ... -> QxDateTime   04 ... -> BitString
// Values are cheap to move; copies of arrays are deep, copies of a date-time object share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dlms/DateTimeValue.h"
#include "dlms/QxBitString.h"
#include "dlms/QxByteBuffer.h"

namespace dlms {

class TQxDateTime;

enum class TValueKind : uint8_t {
    Empty,
    Bytes,        // byte array
    UInt8,
    Int8,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Float32,      // 32-bit real
    Float64,      // 64-bit real
    String,       // UTF-8 text
    Char,         // one character (held as its code)
    Boolean,
    Array,        // array of values (what arrays and structures decode to)
    PlainArray,   // the platform's plain value array (encodes as array, tag 1)
    DateTime,     // platform date-time (TDateTime)
    Date,         // platform date (TDateTime, the time part ignored)
    Time,         // platform time (TDateTime, the date part ignored)
    QxDateTime,   // TQxDateTime, TQxDate or TQxTime object
    BitString,    // TQxBitString
};

// Name of a kind ("Empty", "UInt8", ...), for messages.
const char* ValueKindName(TValueKind kind);

class TDlmsValue {
public:
    using TArray = std::vector<TDlmsValue>;

    TDlmsValue() = default;
    TDlmsValue(uint8_t v) : FKind(TValueKind::UInt8), FData(uint64_t{v}) {}
    TDlmsValue(int8_t v) : FKind(TValueKind::Int8), FData(int64_t{v}) {}
    TDlmsValue(int16_t v) : FKind(TValueKind::Int16), FData(int64_t{v}) {}
    TDlmsValue(uint16_t v) : FKind(TValueKind::UInt16), FData(uint64_t{v}) {}
    TDlmsValue(int32_t v) : FKind(TValueKind::Int32), FData(int64_t{v}) {}
    TDlmsValue(uint32_t v) : FKind(TValueKind::UInt32), FData(uint64_t{v}) {}
    TDlmsValue(int64_t v) : FKind(TValueKind::Int64), FData(v) {}
    TDlmsValue(uint64_t v) : FKind(TValueKind::UInt64), FData(v) {}
    TDlmsValue(float v) : FKind(TValueKind::Float32), FData(double{v}) {}
    TDlmsValue(double v) : FKind(TValueKind::Float64), FData(v) {}
    TDlmsValue(bool v) : FKind(TValueKind::Boolean), FData(v) {}
    TDlmsValue(std::string v) : FKind(TValueKind::String), FData(std::move(v)) {}
    TDlmsValue(const char* v) : FKind(TValueKind::String), FData(std::string(v)) {}
    TDlmsValue(TBytes v) : FKind(TValueKind::Bytes), FData(std::move(v)) {}
    TDlmsValue(TArray v) : FKind(TValueKind::Array), FData(std::move(v)) {}
    TDlmsValue(std::shared_ptr<TQxDateTime> v);
    TDlmsValue(TQxBitString v) : FKind(TValueKind::BitString), FData(std::move(v)) {}

    static TDlmsValue Char(char32_t c);
    static TDlmsValue PlatformDateTime(TDateTime v);
    static TDlmsValue PlatformDate(TDateTime v);
    static TDlmsValue PlatformTime(TDateTime v);
    static TDlmsValue PlainArray(TArray v);

    TValueKind Kind() const { return FKind; }
    bool IsEmpty() const { return FKind == TValueKind::Empty; }
    bool IsArray() const { return FKind == TValueKind::Array || FKind == TValueKind::PlainArray; }
    // Integer kinds (8 to 64 bits, signed or unsigned).
    bool IsInteger() const;
    // QxDateTime kind holding a TQxDate / TQxTime object.
    bool IsQxDate() const;
    bool IsQxTime() const;

    // Accessors; the wrong kind throws std::invalid_argument naming the kind wanted.
    const TBytes& AsBytes() const;
    const std::string& AsString() const;
    const TArray& AsArray() const;
    TArray& AsArray();
    const std::shared_ptr<TQxDateTime>& AsQxDateTime() const;
    const TQxBitString& AsBitString() const;
    // Integer kinds, Boolean (0/1) and Char; reals truncated toward zero (saturating).
    int64_t AsInt64() const;
    uint64_t AsUInt64() const;
    // Numbers, Boolean, Char and platform date-time kinds.
    double AsDouble() const;
    bool AsBool() const;
    // The platform date-time of the DateTime/Date/Time kinds or of a date-time object's FValue.
    TDateTime AsDateTime() const;

    // Text form: numbers in decimal, strings as they are, bytes as spaced upper-case hex,
    // Booleans "True"/"False", arrays as "{a, b}", date-times by their own text, empty "".
    std::string ToString() const;

    // Same kind and same content (date-time objects compared by their fields).
    bool operator==(const TDlmsValue& other) const;
    bool operator!=(const TDlmsValue& other) const { return !(*this == other); }

private:
    TDlmsValue(TValueKind kind, double v) : FKind(kind), FData(v) {}

    TValueKind FKind = TValueKind::Empty;
    std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, TBytes, TArray,
                 std::shared_ptr<TQxDateTime>, TQxBitString>
        FData;
};

}  // namespace dlms
