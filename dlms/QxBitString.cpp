/*
 * Converts between the text form of a bit-string and an integer, character i standing for bit i;
 * ToBitString wraps bit indexes modulo 32.
 */
#include "dlms/QxBitString.h"

namespace dlms {

int32_t TQxBitString::AsInteger() const {
    uint32_t result = 0;
    const std::size_t n = FValue.size() < 32 ? FValue.size() : 32;
    for (std::size_t i = 0; i < n; ++i)
        if (FValue[i] == '1') result |= uint32_t{1} << i;
    return static_cast<int32_t>(result);
}

std::string TQxBitString::ToBitString(uint32_t value, int32_t count) {
    if (count <= 0) return std::string();
    std::string s(static_cast<std::size_t>(count), '0');
    for (int32_t i = 0; i < count; ++i)
        if ((value >> (i % 32)) & 1u) s[static_cast<std::size_t>(i)] = '1';
    return s;
}

}  // namespace dlms
