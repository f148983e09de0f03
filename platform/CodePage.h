#pragma once
// Text conversions at the edges: UTF-8 inside, UTF-16 for wide interfaces and BSTRs, the system
// ANSI code page for ANSI interfaces.
//
// The ANSI code page is Windows-1252 unless the environment variable DLMS_ANSI_CODEPAGE names
// another one: a number ("1251", "cp1250") or any name iconv knows ("ISO-8859-2"). "65001" or
// "UTF-8" makes ANSI text UTF-8. An unknown name falls back to Windows-1252.
//
// No conversion fails or throws on bad input: an invalid UTF-8 sequence or unpaired UTF-16
// surrogate becomes U+FFFD; a character the ANSI code page cannot hold becomes '?'; an ANSI byte
// with no meaning in the code page becomes U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace plat {

PLAT_API std::u16string Utf8ToUtf16(std::string_view utf8);
PLAT_API std::string Utf16ToUtf8(std::u16string_view utf16);
// Zero-terminated UTF-16 from a foreign pointer: at most maxChars units are read; null gives "".
PLAT_API std::string Utf16ToUtf8(const char16_t* text, size_t maxChars);

PLAT_API std::string Utf8ToAnsi(std::string_view utf8);
PLAT_API std::string AnsiToUtf8(std::string_view ansi);
// Zero-terminated ANSI text from a foreign pointer: at most maxBytes bytes are read; null gives "".
PLAT_API std::string AnsiToUtf8(const char* text, size_t maxBytes);

// Longest text read through a foreign text pointer (host variants, list interfaces): a pointer whose
// text has no terminator within this many characters is read up to here and no further.
constexpr size_t kMaxForeignText = 64u * 1024u * 1024u;
// The bytes of a zero-terminated foreign text, at most kMaxForeignText of them, unconverted; null gives "".
PLAT_API std::string ForeignBytes(const char* text);
// Foreign zero-terminated text, read up to kMaxForeignText units.
inline std::string ForeignAnsi(const char* text) { return AnsiToUtf8(text, kMaxForeignText); }
inline std::string ForeignWide(const char16_t* text) { return Utf16ToUtf8(text, kMaxForeignText); }

// Name of the ANSI code page in use, as given to iconv ("WINDOWS-1252" by default).
PLAT_API std::string AnsiCodePageName();

// Re-reads DLMS_ANSI_CODEPAGE (the value is otherwise read once, on first use). For tests and
// hosts that set the variable after start.
PLAT_API void ReloadAnsiCodePage();

// Checks whether the text is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
PLAT_API bool IsValidUtf8(std::string_view text);

// ---- Case folding ----
//
// The one rule by which the plug-in compares text without regard to case (list keys, module parameter
// and command-line names, hash keys of case-insensitive lists, sorted string lists, settings sections,
// keys and value names). It lower-cases:
//   - ASCII A..Z;
//   - Latin-1 capitals U+00C0..U+00DE except U+00D7 (the multiplication sign);
//   - Latin Extended-A capitals U+0100..U+017E (U+0130 stays; U+0178 becomes U+00FF);
//   - Greek capitals U+0386..U+03AB and Cyrillic capitals U+0400..U+042F, U+0490;
// which are the capital letters of the Western, Central European, Greek and Cyrillic ANSI code pages.
// Every other code point, and every byte that is not valid UTF-8, stays as it is. The mapping is one
// code point to one code point (no "SS" for sharp s), so lengths in code points never change.
PLAT_API char32_t LowerCodePoint(char32_t c);
// The UTF-8 text with every code point lower-cased by the rule above.
PLAT_API std::string LowerCase(std::string_view utf8);
// Case-insensitive comparison by the rule above: <0, 0 or >0, ordering by lower-cased code points.
PLAT_API int CompareText(std::string_view a, std::string_view b);
PLAT_API bool SameText(std::string_view a, std::string_view b);

}  // namespace plat
