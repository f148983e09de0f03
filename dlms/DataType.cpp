/*
 * Maps data-type tags to their display names and tells which raw tag bytes the decoder accepts.
 */
#include "dlms/DataType.h"

namespace dlms {

const char* DataTypeName(TDataType type) {
    switch (type) {
    case dtNullData: return "null-data";
    case dtArray: return "array";
    case dtStructure: return "structure";
    case dtBoolean: return "boolean";
    case dtBitString: return "bit-string";
    case dtDoubleLong: return "double-long";
    case dtDoubleLongUnsigned: return "double-long-unsigned";
    case dtOctetString: return "octet-string";
    case dtVisibleString: return "visible-string";
    case dtUtf8String: return "utf8-string";
    case dtBcd: return "bcd";
    case dtInteger: return "integer";
    case dtLong: return "long";
    case dtUnsigned: return "unsigned";
    case dtLongUnsigned: return "long-unsigned";
    case dtCompactArray: return "compact-array";
    case dtLong64: return "long64";
    case dtLong64Unsigned: return "long64-unsigned";
    case dtEnum: return "enum";
    case dtFloat32: return "float32";
    case dtFloat64: return "float64";
    case dtDateTime: return "date-time";
    case dtDate: return "date";
    case dtTime: return "time";
    }
    // Reached only for a value outside the enumerators, since the switch names all of them.
    return "unknown";
}

bool IsKnownDataType(uint8_t tag) {
    switch (tag) {
    // Omits 7, 8, 11, 14 and 19, so compact-array is rejected even though DataTypeName names it;
    // every tag above 27 falls to false.
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 9: case 10: case 12: case 13:
    case 15: case 16: case 17: case 18: case 20: case 21: case 22: case 23: case 24: case 25:
    case 26: case 27:
        return true;
    default:
        return false;
    }
}

}  // namespace dlms
