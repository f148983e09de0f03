// Hex text reader of the decoder tool.
//
// Accepts what people paste from logs and captures:
//
//   7E A0 07 03 21 93 0F 01 7E          blanks and line breaks between digits are ignored
//   0x7E 0xA0 0x07 ...                  a 0x or 0X prefix at the start of a group is ignored
//   7EA0070321930F017E                  digits without separators
//   # SNRM                              from '#' to the end of the line is a comment
//
// Digits form one stream: "7 E" is the byte 7E. Any other character, or an odd number of digits,
// is an error whose message names the line and column (1-based), e.g.
//   line 2, column 5: 'g' is not a hex digit
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dlmsdump {

// Appends the bytes of text to out. Returns false and sets error (out may hold a part) when the
// text is not hex.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out, std::string& error);

}  // namespace dlmsdump
