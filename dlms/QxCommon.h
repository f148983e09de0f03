// TQxCommon: the A-XDR codec for DLMS data, and logical-name conversions.
//
// Every value is a tag byte (TDataType) and its content, numbers big-endian:
//   0F FE             integer -2             16 03              enum 3
//   12 01 00          long-unsigned 256      05 FF FF FF FE     double-long -2
//   09 06 01 00 01 08 00 FF                 octet-string, logical name "1.0.1.8.0.255"
//   0A 03 41 42 43    visible-string "ABC"  04 0A C0 40        bit-string "1100000001"
//   02 02 11 01 03 01 structure {unsigned 1, boolean true}
//   19 <12 bytes>     date-time (see QxDateTime.h)
// Lengths (element, byte and bit counts):
//   0..127: 1 byte      128..255: 81 nn      256..65535: 82 nn nn      above: 84 nn nn nn nn
//   (0x80 alone reads as 128; any other first byte above 0x80 is "Invalid count.")
//
// Decoding is resumable: when the bytes run out the state record says so (FCompleate false)
// instead of failing, and nothing is allocated for lengths that the bytes at hand cannot
// hold. Arrays and structures may nest at most kMaxDepth levels.
//
// Errors: std::invalid_argument for argument errors ("Invalid count.", logical-name shapes,
// "Failed to convert data type to DLMS data type. Unknown data type."), std::runtime_error for
// general errors ("Invalid data type.", "Not a bit string.", "BitString must give as string.",
// "OutOfMemoryException", "Nesting too deep.").
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "dlms/DataType.h"
#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxDataInfo.h"

namespace dlms {

class TQxCommon {
public:
    // Deepest nesting of arrays/structures accepted (the outermost array is level 1).
    static constexpr int32_t kMaxDepth = 64;

    // --- decoding ----------------------------------------------------------------------------
    // Decodes one value at the buffer's position into value. Out of bytes: info.FCompleate
    // false (for arrays: the elements read so far, the position after the last whole one).
    static void GetData(TQxByteBuffer& buffer, TQxDataInfo& info, TDlmsValue& value);
    static TDlmsValue GetData(TQxByteBuffer& buffer, TQxDataInfo& info);
    // Reads a length. Throws "Invalid count." for a bad first byte; throws std::invalid_argument
    // from the buffer when the length's bytes are missing.
    static uint32_t GetObjectCount(TQxByteBuffer& buffer);
    // As GetObjectCount, but false (position unchanged) when the length is not all there yet.
    static bool TryGetObjectCount(TQxByteBuffer& buffer, uint32_t& count);
    // Interprets raw bytes as the content of `type` (no tag): octet/visible strings take all of
    // them. An empty input of a date type gives MinDateTime; too few bytes throw
    // "OutOfMemoryException".
    static void ChangeType(const TBytes& bytes, TDataType type, TDlmsValue& value);
    static void ChangeType(TQxByteBuffer* buffer, TDataType type, TDlmsValue& value);
    static TDlmsValue ChangeType(const TBytes& bytes, TDataType type);

    // --- encoding ----------------------------------------------------------------------------
    // Appends the tag and content of value as `type`.
    static void SetData(TQxByteBuffer& buffer, TDataType type, const TDlmsValue& value);
    // Appends a length; returns the bytes written (1, 2, 3 or 5).
    static int32_t SetObjectCount(uint32_t count, TQxByteBuffer& buffer);
    // Size of a length as written: 1 below 128, 2 below 256, 3 up to 65535, else 5.
    static int32_t GetObjectCountSizeInBytes(uint32_t count);
    // The tag used for a value whose type is not given.
    static TDataType GetDLMSDataType(const TDlmsValue& value);

    // --- logical names -----------------------------------------------------------------------
    // 6 bytes -> "a.b.c.d.e.f"; empty bytes -> "0.0.0.0.0.0"; other lengths "Invalid Logical
    // Name"; a value that is not a byte array gives its own text.
    static std::string ToLogicalName(const TDlmsValue& value);
    // Exactly 6 bytes -> text, anything else "".
    static std::string ToLogicalName(const TBytes& bytes);
    static std::string ToLogicalName(const uint8_t* bytes, std::size_t count);
    // "a.b.c.d.e.f" -> 6 bytes. Not six groups: "Invalid Logical name."; a group that is not a
    // decimal number 0..255 raises std::invalid_argument too.
    static TBytes GetLogicalName(const std::string& text);
    // As GetLogicalName into a fixed array; "" gives six zeros; a wrong group count raises
    // "Invalid Logical Name.".
    static void LogicalNameToBytes(const std::string& text, std::array<uint8_t, 6>& out);

    // --- other ---------------------------------------------------------------------------------
    // Text as 7-bit ASCII bytes (characters above 0x7F become '?').
    static TBytes GetBytes(const std::string& text);
    // Every byte 0x20..0x7F (true for no bytes).
    static bool IsAsciiString(const TBytes& bytes);
    // Unsigned 8/16/32/64, signed 16/32/64 and characters; not signed 8-bit, reals or others.
    static bool IsNumeric(const TDlmsValue& value);
    static std::string ToHexString(const TBytes& bytes, bool addSpace, int32_t index,
                                   int32_t count) {
        return TQxByteBuffer::ToHexString(bytes, addSpace, index, count);
    }
};

}  // namespace dlms
