// TQxBitString: a bit-string kept as text of '0' and '1', the first character being bit 0.
//
// On the wire (tag 04) the first character is the most significant bit of the first byte:
//   04 0A C0 40  ->  "1100000001"   (10 bits: C0 = 1100 0000, then the top bit of 40)
// AsInteger("1010") = 5 and ToBitString(5, 4) = "1010".
#pragma once

#include <cstdint>
#include <string>

namespace dlms {

class TQxBitString {
public:
    TQxBitString() = default;
    explicit TQxBitString(std::string text) : FValue(std::move(text)) {}

    const std::string& ToString() const { return FValue; }
    // Bit i set when character i is '1' (other characters count as 0). Only the first 32
    // characters can be represented; later ones are ignored.
    int32_t AsInteger() const;
    // count characters; character i is '1' when bit (i mod 32) of value is set. count <= 0
    // gives "".
    static std::string ToBitString(uint32_t value, int32_t count);

    bool operator==(const TQxBitString&) const = default;

    std::string FValue;
};

}  // namespace dlms
