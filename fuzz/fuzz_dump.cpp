// Fuzz target: the decoder tool's walk over frames and APDUs, association PDUs and deciphering.
//
// The input is taken as captured bytes; the keys are the defaults of the engine (00..0F, D0..DF)
// and the sender's system title 4D 4D 4D 00 00 BC 61 4E, so protected APDUs built from the known
// example reach the deciphering and the decoding of what comes out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/dlmsdump/DumpFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dlmsdump::TDumpKeys keys;
    for (uint8_t i = 0; i < 16; ++i) {
        keys.BlockCipherKey.push_back(i);
        keys.AuthenticationKey.push_back(static_cast<uint8_t>(0xD0 + i));
    }
    keys.SystemTitle = {0x4D, 0x4D, 0x4D, 0x00, 0x00, 0xBC, 0x61, 0x4E};
    // Problems are part of the output; a crash, hang or over-read is a finding.
    dlmsdump::DumpBytes(std::vector<uint8_t>(data, data + size), keys);
    return 0;
}
