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
//
// Association PDUs (AARQ, AARE, RLRQ, RLRE) are decoded element by element, their user
// information down to the initiate request or response. Protected APDUs show their security
// header; given the keys they are authenticated, deciphered and the plain APDU decoded under
// "deciphered":
//
//   C8 1E 30 01 23 45 67 41 13 12 ... 6B 6B   with --key 000102..0F --auth-key D0D1..DF
//                                             --system-title 4D4D4D0000BC614E
//   -> "apdu":"glo-get-request","security_control":48,"security":"AuthenticationEncryption",
//      "invocation_counter":19088743,"deciphered":{"apdu":"get-request",...}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/dlmsdump/DumpJson.h"

namespace dlmsdump {

// Keys given on the command line, and what the association PDUs of the same input told about
// the two sides. Shared by both directions of a conversation.
struct TDumpKeys {
    std::vector<uint8_t> BlockCipherKey;     // --key
    std::vector<uint8_t> AuthenticationKey;  // --auth-key
    std::vector<uint8_t> SystemTitle;        // --system-title: used when nothing better is known
    std::vector<uint8_t> ClientTitle;        // calling AP title of an AARQ
    std::vector<uint8_t> MeterTitle;         // responding AP title of an AARE
    std::vector<uint8_t> DedicatedKey;       // from a deciphered initiate-request
    // Deciphering failures of APDUs whose length was still known (decoding goes on after them);
    // the frame walker reports and clears them after each APDU.
    std::vector<std::string> Problems;
};

// What one direction of a conversation has begun and not finished.
struct TStreamState {
    TDumpKeys* Keys = nullptr;      // null: nothing is deciphered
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
