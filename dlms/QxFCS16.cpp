#include "dlms/QxFCS16.h"

#include <array>

namespace dlms {

namespace {

// The 256-entry table of the reflected polynomial 0x8408, built at compile time.
constexpr std::array<uint16_t, 256> MakeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t v = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ 0x8408) : static_cast<uint16_t>(v >> 1);
        table[i] = v;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x1189 && kTable[255] == 0x0F78, "FCS table");

} // namespace

uint16_t TQxFCS16::Raw(const uint8_t* data, size_t count)
{
    uint16_t fcs = 0xFFFF;
    for (size_t i = 0; i < count; ++i)
        fcs = static_cast<uint16_t>((fcs >> 8) ^ kTable[(fcs ^ data[i]) & 0xFF]);
    return static_cast<uint16_t>(~fcs);
}

uint16_t TQxFCS16::CountFCS16(const uint8_t* data, size_t count)
{
    const uint16_t v = Raw(data, count);
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}

}  // namespace dlms
