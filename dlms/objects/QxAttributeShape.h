// TQxAttributeShape: the layout of one COSEM attribute value, written as a short text, with the
// checks and conversions that every interface class applies to the values it stores.
//
// Shape text:
//   u8 u16 u32 u64   unsigned, long-unsigned, double-long-unsigned, long64-unsigned
//   i8 i16 i32 i64   integer, long, double-long, long64
//   e b bs os vs     enum, boolean, bit-string, octet-string, visible-string
//   ln               octet-string of 6 holding a logical name (kept as text "a.b.c.d.e.f")
//   dt d t           octet-string of 12, 5 or 4 holding a date-time, date or time (kept as a
//                    TQxDateTime; an empty octet-string stays empty)
//   *                any value (a CHOICE whose type the meter picks), kept as it is
//   {a,b,...}        structure of exactly these elements
//   [a]              array of elements of shape a
//   a|b              the first alternative that fits
// Any element may be null-data (kept empty). Example: the register monitor's actions
//   [{{ln,u16},{ln,u16}}]   01 01 02 02 02 02 09 06 00 00 0A 00 64 FF 12 00 01 02 02 ...
//
// Stored form: integers as the value kind of their width (u16 -> UInt16, i8 -> Int8, enum ->
// UInt8), octet-strings as bytes, logical names as text, dates and times as TQxDateTime,
// structures and arrays as arrays. Wire form (for encoding) turns names and dates back into bytes.
//
// Errors: a value of the wrong kind or structure size raises std::invalid_argument ("Value is
// not a structure of 3 elements (it is UInt8)."); an integer outside the shape's range raises
// std::runtime_error "SetValue failed. Value out of range."; a malformed logical name raises
// TQxDLMSException "Invalid Logical Name.".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlms/DataType.h"
#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"

namespace dlms {

class TQxAttributeShape {
public:
    enum class TKind : uint8_t {
        Any,
        Integer,      // FTag: one of the integer or enum tags
        Boolean,
        BitString,
        OctetString,
        VisibleString,
        LogicalName,
        DateTime,     // FTag: dtDateTime, dtDate or dtTime
        Structure,
        Array,
        Choice,       // alternatives in FItems
    };

    // Parses a shape text (see above). A malformed text raises std::invalid_argument; the texts
    // are the classes' own constants, so this is a programming error.
    static TQxAttributeShape Parse(const std::string& text);

    // The type the attribute reports before a value arrived: structure, array, the leaf's tag,
    // octet-string for names and dates, 0 for any value.
    TDataType DeclaredType() const;

    // Checks a received value and returns its stored form (see above).
    TDlmsValue Normalize(const TDlmsValue& value) const;
    // The stored form back as the value the meter sends (names and dates as bytes).
    TDlmsValue ToWire(const TDlmsValue& stored) const;
    // Appends the A-XDR encoding of a stored value (tags from the shape).
    void Encode(TQxByteBuffer& buffer, const TDlmsValue& stored) const;
    // The value a new object holds: 0 of the right kind for integers, false for Booleans,
    // empty for everything else.
    TDlmsValue Default() const;

    TKind FKind = TKind::Any;
    TDataType FTag = dtNullData;
    std::vector<TQxAttributeShape> FItems;  // structure elements, the array element, choices
};

}  // namespace dlms
