// The settings file through which this host hands a data source's configuration text to its
// plug-in instance.
//
// The text encoding is the settings store's own (common::TWreg::EncodeText).
// An instance loads its settings from the INI file named by "INI-FILE" at "LOAD", in the section
// "<INI-SECTION-PREFIX>.Common"; the configuration text is the value "Parser config". Texts are
// stored encoded, so that a multi-line XML text fits on one line:
//
//   UTF-8 bytes 0x21..0x7F stay, except '%' -> "%%" and '+' -> "%2B"; a blank stays a blank unless
//   it belongs to the leading blanks or another blank follows it, then it is '+'; every other byte
//   is '%' and two upper-case hex digits.
//
//   "a%" CR LF "b"   ->  a%%%0D%0Ab
//   "  two  words"   ->  ++two+ words
//
// The file written for source "m1" with the text "<CONFIG/>":
//
//   [{m1}.Common]
//   Parser config=<CONFIG/>
#pragma once

#include <string>

namespace host {

std::string EncodeSettingText(const std::string& utf8);

// The INI text of one section holding one value (already encoded).
std::string IniFileText(const std::string& section, const std::string& key, const std::string& encodedValue);

}  // namespace host
