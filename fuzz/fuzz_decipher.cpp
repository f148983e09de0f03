// Fuzz target: unprotecting ciphered APDUs (glo-, ded-, general-glo/ded and general ciphering).
//
// Input layout: byte 0 = flags (bit 0 give the sender's system title, bit 1 decrypt twice to exercise
// the replay check); the rest is the protected APDU. Keys are the defaults (00..0F, D0..DF), so inputs
// built from the known example reach the tag check and beyond.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxCiphering.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const dlms::TBytes title = {0x4D, 0x4D, 0x4D, 0x00, 0x00, 0xBC, 0x61, 0x4E};
    dlms::TQxCiphering cipher(title);
    const int rounds = (data[0] & 2) ? 2 : 1;
    for (int i = 0; i < rounds; ++i) {
        dlms::TQxByteBuffer buffer(data + 1, size - 1);
        try {
            cipher.Decrypt((data[0] & 1) ? title : dlms::TBytes(), cipher.FBlockCipherKey, buffer);
        } catch (const std::exception&) {
            // Refusals are exceptions; a crash or over-read is a finding.
        }
    }
    return 0;
}
