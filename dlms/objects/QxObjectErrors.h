// General errors shared by the interface classes, and small helpers of the classes.
#pragma once

#include <stdexcept>
#include <string>

#include "dlms/DlmsValue.h"

namespace dlms {

[[noreturn]] inline void RaiseGetValueIndex() {
    throw std::runtime_error("GetValue failed. Invalid attribute index.");
}
[[noreturn]] inline void RaiseSetValueIndex() {
    throw std::runtime_error("SetValue failed. Invalid attribute index.");
}
[[noreturn]] inline void RaiseGetDataTypeIndex() {
    throw std::runtime_error("GetDataType failed. Invalid attribute index.");
}
[[noreturn]] inline void RaiseInvokeIndex() {
    throw std::runtime_error("Invoke failed. Invalid attribute index.");
}

// The six bytes of a logical name text; "" gives six zero bytes.
TBytes LogicalNameBytes(const std::string& logicalName);
// Integer form of a received value: empty gives 0; a value that has no integer form raises
// std::invalid_argument.
int64_t IntegerForm(const TDlmsValue& value);
// The same for a field of a given range: a value outside [lo, hi] (an unsigned 64-bit value
// above the signed range included) raises std::runtime_error "SetValue failed. Value out of
// range." instead of being cut to the field's width.
int64_t IntegerForm(const TDlmsValue& value, int64_t lo, int64_t hi);

}  // namespace dlms
