// APDUs for the decoder tool: a table of known tags with their names and decoders.
//
//   C4 01 C1 00 11 05
//   -> "apdu":"get-response","request_type":"normal","invoke_id":1,"priority":"high",
//      "service_class":"confirmed","data":{"type":"unsigned","value":5}
//
// A tag without a decoder of its own is still named and its body shown as hex; a later
// association or ciphering decoder plugs into the table (kApdus in DumpApdu.cpp) without touching
// the frame walker. Block transfer is followed per direction: the raw data of get-response blocks
// is joined and decoded once the last block has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/dlmsdump/DumpJson.h"

namespace dlmsdump {

// What one direction of a conversation has begun and not finished.
struct TStreamState {
    std::vector<uint8_t> Segments;  // information of HDLC segments awaiting the last one
    int SegmentCount = 0;
    std::vector<uint8_t> Blocks;    // raw data of get-response blocks received so far
    uint32_t NextBlock = 0;         // block number expected next; 0 = no transfer running
    int BlockCount = 0;
};

// Name of an APDU tag, or nullptr when the tag is not an APDU.
const char* ApduName(uint8_t tag);

// Decodes one APDU at data[0, size) into record (keys "apdu", "tag", ...). Returns the number of
// bytes it takes, so that APDUs given back to back can be split. Throws TDumpError naming the
// APDU and the problem on an unknown tag or bytes that are cut off or wrong.
std::size_t DecodeApdu(const uint8_t* data, std::size_t size, TJson& record, TStreamState& state);

}  // namespace dlmsdump
