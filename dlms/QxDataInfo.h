// TQxDataInfo: the state of one resumable A-XDR decode, owned by the caller.
//
// Decoding 01 03 11 01 11 02 11 (an array of three unsigned, the last byte missing) returns the
// first two elements with FCompleate false, FIndex 2 and FCount 3, the buffer positioned just
// after the second element. To continue once more bytes have arrived, call again with
// FType = dtArray (type known: no tag is read), FCount = 3, FIndex = 2 and the buffer at the
// first unread element; the elements returned are then the continuation.
#pragma once

#include <cstdint>

#include "dlms/DataType.h"

namespace dlms {

class TQxDataInfo {
public:
    TQxDataInfo() = default;
    // FIndex, FCount and FType 0, FCompleate true.
    void Clear() {
        FIndex = 0;
        FCount = 0;
        FType = dtNullData;
        FCompleate = true;
    }

    int32_t FIndex = 0;            // array: index of the next element to read
    int32_t FCount = 0;            // array: element count, 0 = not yet known
    TDataType FType = dtNullData;  // 0 = tag still to be read; preset = type known, no tag read
    bool FCompleate = false;       // after a call: whole value read
    // Nesting depth of this value (0 for the outermost); the decoder sets it for elements.
    int32_t FDepth = 0;
};

}  // namespace dlms
