// Small text helpers used by the module and its commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

// Splits at CR LF, LF or a lone CR; a trailing line break does not add an empty last line.
std::vector<std::string> SplitLines(const std::string& text);
// Splits at every separator; "a||b" gives three fields, "" gives one empty field.
std::vector<std::string> SplitFields(const std::string& text, char sep);
// Splits at any of the separator characters.
std::vector<std::string> SplitFieldsAny(const std::string& text, const std::string& seps);
// Strict decimal integer (optional sign, digits only, 32-bit range); blanks around it are not accepted.
std::optional<int32_t> ParseInt32(const std::string& s);
// Removes blanks and control characters at both ends.
std::string TrimBlanks(const std::string& s);
// Value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);
// Replaces the characters that cannot appear in a file name (path separators "/" and "\\", ":", "*", "?",
// quotes, "<", ">", "|" and control characters) by repl; a name made only of dots ("." or "..") has every
// dot replaced too. The result names one entry inside its folder: it can never lead out of it.
std::string SafeFileName(const std::string& s, char repl);
// Text made safe for an XML attribute value or element text: "&", "<", ">", double and single quotes become
// entity references, and control characters other than tab, CR and LF (which XML cannot carry) are dropped.
std::string XmlEscape(const std::string& s);

}  // namespace lumo
