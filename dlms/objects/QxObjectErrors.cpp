#include "dlms/objects/QxObjectErrors.h"

#include <array>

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

}  // namespace dlms
