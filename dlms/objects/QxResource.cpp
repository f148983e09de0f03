/*
 * Turns resource bytes linked into the library into UTF-8 text and returns them by name; the only
 * resource is the OBIS table, whose bytes and length come from externally defined symbols.
 */
#include "dlms/objects/QxResource.h"

#include <stdexcept>

#include "platform/CodePage.h"

extern "C" const unsigned char dlms_obis_codes[];
extern "C" const unsigned long dlms_obis_codes_size;

namespace dlms {

std::string ResourceText(const uint8_t* data, std::size_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        std::u16string text;
        // The byte-order mark takes one unit and an odd last byte is dropped, so 7 bytes give 2
        // characters.
        const std::size_t count = size / 2 - 1;
        text.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            text.push_back(static_cast<char16_t>(data[2 + 2 * i] | (data[3 + 2 * i] << 8)));
        return plat::Utf16ToUtf8(text);
    }
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        return std::string(reinterpret_cast<const char*>(data) + 3, size - 3);
    return plat::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

std::string GetResource(const std::string& name) {
    if (name == "OBIS_CODES") return ResourceText(dlms_obis_codes, dlms_obis_codes_size);
    throw std::runtime_error("Resource " + name + " not found.");
}

}  // namespace dlms
