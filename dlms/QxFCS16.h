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
    // The same checksum in its natural order (low byte goes first on the wire). Inputs of 16 bytes and
    // more are folded 16 bytes at a time with carry-less multiplication where the processor has it.
    static uint16_t Raw(const uint8_t* data, size_t count);
    // The running register after count more bytes, from state (0xFFFF before the first byte); the
    // checksum of everything so far is its complement. Update(Update(0xFFFF, a), b) covers a then b.
    static uint16_t Update(uint16_t state, const uint8_t* data, size_t count);
    // The register after any bytes followed by their own checksum (low byte first): a frame part whose
    // check bytes are right leaves exactly this.
    static constexpr uint16_t kResidue = 0xF0B8;
    // The checksum of a running register as CountFCS16 gives it (complemented, bytes exchanged).
    static uint16_t ToWire(uint16_t state)
    {
        const auto v = static_cast<uint16_t>(~state);
        return static_cast<uint16_t>((v << 8) | (v >> 8));
    }
    // Raw one byte at a time through the table: the reference the folding is checked against.
    static uint16_t ByteWise(const uint8_t* data, size_t count);
};

}  // namespace dlms
