/*
 * Small helpers for interface classes: a logical name turned into its six bytes, and a received
 * value turned into an integer, with an optional range check that raises a SetValue error.
 */
#include "dlms/objects/QxObjectErrors.h"

#include <array>
#include <limits>
#include <stdexcept>

#include "dlms/QxCommon.h"

namespace dlms {

TBytes LogicalNameBytes(const std::string& logicalName) {
    std::array<uint8_t, 6> bytes{};
    TQxCommon::LogicalNameToBytes(logicalName, bytes);
    return TBytes(bytes.begin(), bytes.end());
}

int64_t IntegerForm(const TDlmsValue& value) {
    if (value.IsEmpty()) return 0;
    return value.AsInt64();
}

// The unsigned test runs apart from the int64 conversion, so a value above the signed range is
// rejected however it converts. An empty value gives 0, which must still lie within [lo, hi].
int64_t IntegerForm(const TDlmsValue& value, int64_t lo, int64_t hi) {
    const bool aboveSigned =
        value.Kind() == TValueKind::UInt64 &&
        value.AsUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const int64_t n = IntegerForm(value);
    if (aboveSigned || n < lo || n > hi)
        throw std::runtime_error("SetValue failed. Value out of range.");
    return n;
}

}  // namespace dlms
