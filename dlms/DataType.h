// TDataType: the one-byte tag in front of every A-XDR encoded value.
//
//   11 05          unsigned 5                 12 01 00       long-unsigned 256
//   09 02 01 02    octet-string 01 02         01 02 11 01 11 02   array of two unsigned
//
// Tags 7, 8, 11, 14 and everything above 27 are not data types; compact-array (19) is known but
// not supported. The decoder rejects all of them.
#pragma once

#include <cstdint>

namespace dlms {

enum TDataType : uint8_t {
    dtNullData = 0,
    dtArray = 1,
    dtStructure = 2,
    dtBoolean = 3,
    dtBitString = 4,
    dtDoubleLong = 5,
    dtDoubleLongUnsigned = 6,
    dtOctetString = 9,
    dtVisibleString = 10,
    dtUtf8String = 12,
    dtBcd = 13,
    dtInteger = 15,
    dtLong = 16,
    dtUnsigned = 17,
    dtLongUnsigned = 18,
    dtCompactArray = 19,
    dtLong64 = 20,
    dtLong64Unsigned = 21,
    dtEnum = 22,
    dtFloat32 = 23,
    dtFloat64 = 24,
    dtDateTime = 25,
    dtDate = 26,
    dtTime = 27,
};

// The type's name as shown to people ("null-data", "array", "double-long-unsigned", ...);
// "unknown" for a tag that is not a data type.
const char* DataTypeName(TDataType type);
// True for the tags the decoder accepts (every enumerator except compact-array).
bool IsKnownDataType(uint8_t tag);

}  // namespace dlms
