// TQxStandardObisCode: one line of the OBIS description table, or one lookup result.
//
// Table line (eight fields separated by ";"):
//   1.0-64.1-80.8.0-63.255;3,4;5,6,9,10,15,16,17,18,20,21;Ch. $B;$1;Time integral 1;Rate $E (0 is total);
//   group masks A..F      classes  value types               five description fields
// As a lookup result for 1.0.1.8.0.255 (class 3) the same line gives FOBIS {"1","0","1","8","0",
// "255"} and the description "Ch. 0 Sum Li Active power+ (QI+QIV) Time integral 1 Rate 0 (0 is
// total)".
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace dlms {

class TQxStandardObisCode {
public:
    // Table line: the six group masks. Lookup result: the six group values in decimal.
    std::array<std::string, 6> FOBIS;
    // Description: with placeholders in a table line, expanded in a lookup result.
    std::string FDescription;
    // Comma-separated class ids the line applies to, or "*" for any.
    std::string FInterfaces;
    // Comma-separated data type tags the value attribute may have, "*", or empty.
    std::string FDataType;
    // Display type tag; empty in table lines, set by TQxDLMSConverter::UpdateOBISCodeInfo.
    std::string FUIDataType;
};

}  // namespace dlms
