// Fuzz target: AARE parsing, including the user information and a ciphered initiate response.
//
// Input layout: byte 0 = flags (bit 0 logical-name referencing, bit 1 a ciphering object with the meter's
// title set, bits 2-4 the proposed authentication); the rest is the AARE.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "dlms/QxAPDU.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxCiphering.h"
#include "dlms/QxDLMSSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    dlms::TQxDLMSSettings settings;
    settings.FUseLogicalNameReferencing = (data[0] & 1) != 0;
    settings.FAuthentication = static_cast<dlms::TAuthentication>((data[0] >> 2) & 7);
    settings.FSourceSystemTitle = {0x4D, 0x4D, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x01};
    dlms::TQxCiphering cipher({0x4D, 0x4D, 0x4D, 0x00, 0x00, 0xBC, 0x61, 0x4E});
    dlms::TQxByteBuffer buffer(data + 1, size - 1);
    try {
        dlms::TQxAPDU::ParsePDU(settings, (data[0] & 2) ? &cipher : nullptr, buffer);
    } catch (const std::exception&) {
        // Every refusal is an exception of the engine; anything else (a crash) is a finding.
    }
    return 0;
}
