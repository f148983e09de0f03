// Frame check sequence of HDLC frames (16 bits).
//
// The checksum is the CRC of HDLC and PPP: reflected polynomial 0x8408, initial value 0xFFFF, result
// complemented. On the wire its low byte comes first. CountFCS16 returns the value with its two bytes
// already exchanged, so that writing or comparing it as a big-endian 16-bit number (the way every other
// number of a frame is written) yields the wire order.
//
// Worked example: the header of an SNRM frame from client 16 to server 1
//
//   7E | A0 07 | 03 | 21 | 93 | 0F 01 | 7E
//
// has HCS bytes 0F 01: the checksum over A0 07 03 21 93 is 0x010F, and CountFCS16 returns 0x0F01.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dlms {

class TQxFCS16 {
public:
    // Checksum over count bytes starting at data, byte-exchanged for big-endian writing (see above).
    static uint16_t CountFCS16(const uint8_t* data, size_t count);
    // The same checksum in its natural order (low byte goes first on the wire).
    static uint16_t Raw(const uint8_t* data, size_t count);
};

}  // namespace dlms
