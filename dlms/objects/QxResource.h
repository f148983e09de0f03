// Text resources linked into the library at build time (cmake/Embed.cmake), looked up by name.
//
// A resource's bytes are read as text by their byte-order mark: FF FE starts UTF-16
// little-endian text (size / 2 - 1 characters follow), EF BB BF starts UTF-8, anything else is
// text in the system's ANSI code page. The result is UTF-8.
//
//   EF BB BF 61 62      -> "ab"        FF FE 61 00 62 00 -> "ab"        61 E9 -> "a\u00E9" (1252)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dlms {

// Text of resource bytes, decoded by their byte-order mark as above.
std::string ResourceText(const uint8_t* data, std::size_t size);

// Text of a named resource: "OBIS_CODES" (the OBIS description table). Another name raises
// std::runtime_error "Resource <name> not found.".
std::string GetResource(const std::string& name);

}  // namespace dlms
