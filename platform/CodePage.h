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

// Name of the ANSI code page in use, as given to iconv ("WINDOWS-1252" by default).
PLAT_API std::string AnsiCodePageName();

// Re-reads DLMS_ANSI_CODEPAGE (the value is otherwise read once, on first use). For tests and
// hosts that set the variable after start.
PLAT_API void ReloadAnsiCodePage();

// Checks whether the text is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
PLAT_API bool IsValidUtf8(std::string_view text);

}  // namespace plat
