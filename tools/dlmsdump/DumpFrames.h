// The frame walker of the decoder tool: finds every HDLC frame, wrapper frame or bare APDU in
// the bytes given and decodes each into one record.
//
//   7E A0 07 03 21 93 0F 01 7E
//   -> {"kind":"hdlc","offset":0,"length":7,"segmented":false,"dest":1,"src":16,
//       "control":147,"frame":"SNRM","pf":true,"hcs_ok":true,"fcs_ok":true}
//
//   00 01 00 10 00 01 00 0D C0 01 C1 00 03 01 00 01 08 00 FF 02 00
//   -> {"kind":"wrapper","offset":0,"version":1,"src":16,"dest":1,"length":13,"apdu":"get-request",...}
//
// How the bytes are split:
//   - 7E starts an HDLC frame; a single flag may close one frame and open the next, and extra
//     flags between frames are fill. Bytes that are not part of a frame are skipped with a
//     problem reported.
//   - 00 01 starts a wrapper frame (version 1).
//   - anything else is a bare APDU; APDUs given back to back are split by their own lengths.
// HDLC segments (format bit 0x08) are joined per direction (source and destination) and the
// APDU is decoded with the last segment; data blocks of get-responses are joined likewise.
//
// Problems (wrong HCS or FCS, truncated frames, skipped bytes, undecodable APDUs) are collected
// with their offsets; a frame with a wrong checksum is still listed (hcs_ok / fcs_ok false) but
// its information is not decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/dlmsdump/DumpApdu.h"
#include "tools/dlmsdump/DumpJson.h"

namespace dlmsdump {

struct TDumpOutput {
    std::vector<TJson> Records;
    std::vector<std::string> Problems;
};

// keys: what protected APDUs are deciphered with (none given: they are shown as they are).
TDumpOutput DumpBytes(const std::vector<uint8_t>& bytes, const TDumpKeys& keys = TDumpKeys());

}  // namespace dlmsdump
