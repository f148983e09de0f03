#include "dlms/QxFCS16.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QX_FCS16_CLMUL 1
#endif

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

// Byte at a time: the reference.
uint16_t ByteRun(uint16_t fcs, const uint8_t* data, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        fcs = static_cast<uint16_t>((fcs >> 8) ^ kTable[(fcs ^ data[i]) & 0xFF]);
    return fcs;
}

// kSlices[j][b]: the register (from 0) after byte b and then j zero bytes. The checksum is linear, so
// the register after up to eight bytes is the sum of one lookup per byte, with the running register
// added to the first two bytes: lookups that do not wait for each other.
constexpr std::array<std::array<uint16_t, 256>, 8> MakeSlices()
{
    std::array<std::array<uint16_t, 256>, 8> t{};
    t[0] = kTable;
    for (std::size_t j = 1; j < 8; ++j)
        for (std::size_t b = 0; b < 256; ++b)
            t[j][b] = static_cast<uint16_t>((t[j - 1][b] >> 8) ^ kTable[t[j - 1][b] & 0xFF]);
    return t;
}
constexpr std::array<std::array<uint16_t, 256>, 8> kSlices = MakeSlices();

// Up to eight bytes per step: the path for short inputs (frame headers) and for processors without
// carry-less multiplication.
uint16_t TableRun(uint16_t fcs, const uint8_t* data, size_t count)
{
    while (count >= 2) {
        const std::size_t m = count < 8 ? count : 8;
        uint16_t r = static_cast<uint16_t>(kSlices[m - 1][data[0] ^ (fcs & 0xFF)] ^ kSlices[m - 2][data[1] ^ (fcs >> 8)]);
        for (std::size_t k = 2; k < m; ++k)
            r = static_cast<uint16_t>(r ^ kSlices[m - 1 - k][data[k]]);
        fcs = r;
        data += m;
        count -= m;
    }
    if (count == 1)
        fcs = static_cast<uint16_t>((fcs >> 8) ^ kTable[(fcs ^ data[0]) & 0xFF]);
    return fcs;
}

#ifdef QX_FCS16_CLMUL
// Carry-less multiplication folds 16 bytes per step. The reflected checksum over bytes sent least
// significant bit first is the plain (MSB-first) CRC with polynomial P = x^16 + x^12 + x^5 + 1 (0x1021)
// over the bit-reversed bytes, its result bit-reversed. Each 16-byte block becomes a 128-bit polynomial
// (bytes reversed and each byte's bits reversed, so the first bit sent is x^127). A running remainder S
// of the bytes so far moves past the next block as S * x^128 = H * x^192 + L * x^128 (H, L its 64-bit
// halves), taken mod P through the constants below, and the block is added. The message is padded in
// front with zero bytes to whole blocks (leading zeros leave a CRC without initial value unchanged); the
// initial value 0xFFFF is the first two message bytes inverted. At the end the register S * x^16 mod P
// is the sum of one table entry per byte of S.

// x^n mod P, as a 16-bit polynomial.
constexpr uint64_t XPowModP(unsigned n)
{
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x11021;
    }
    return r;
}

// kTail[j][v]: the reflected register of v * x^(8j) * x^16 mod P, the share of byte j (value v) of the
// final 128-bit remainder in the checksum.
constexpr uint16_t Reverse16(uint32_t v)
{
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i)
        if (v & (1u << i))
            r = static_cast<uint16_t>(r | (0x8000u >> i));
    return r;
}
constexpr uint32_t TimesXPow(uint32_t r, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x11021;
    }
    return r;
}
constexpr std::array<std::array<uint16_t, 256>, 16> MakeTail()
{
    std::array<std::array<uint16_t, 256>, 16> t{};
    for (unsigned v = 0; v < 256; ++v) {
        uint32_t r = TimesXPow(v, 16);  // byte 0: v * x^16; each next byte eight more powers of x
        for (unsigned j = 0; j < 16; ++j) {
            t[j][v] = Reverse16(r);
            r = TimesXPow(r, 8);
        }
    }
    return t;
}
constexpr std::array<std::array<uint16_t, 256>, 16> kTail = MakeTail();

constexpr uint64_t kK128 = XPowModP(128);
constexpr uint64_t kK256 = XPowModP(256);
constexpr uint64_t kK320 = XPowModP(320);
constexpr uint64_t kK384 = XPowModP(384);
constexpr uint64_t kK448 = XPowModP(448);
constexpr uint64_t kK512 = XPowModP(512);
constexpr uint64_t kK576 = XPowModP(576);
constexpr uint64_t kK192 = XPowModP(192);
static_assert(XPowModP(16) == 0x1021 && kTail[0][1] == Reverse16(0x1021), "FCS folding constants");

__attribute__((target("pclmul,ssse3"))) inline __m128i Load(const uint8_t* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i reverseBytes = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Nibble tables: bits of the low nibble reversed into the high nibble, and the other way round.
    const __m128i lowToHigh = _mm_set_epi8(static_cast<char>(0xF0), 0x70, static_cast<char>(0xB0), 0x30,
                                           static_cast<char>(0xD0), 0x50, static_cast<char>(0x90), 0x10,
                                           static_cast<char>(0xE0), 0x60, static_cast<char>(0xA0), 0x20,
                                           static_cast<char>(0xC0), 0x40, static_cast<char>(0x80), 0x00);
    const __m128i highToLow = _mm_set_epi8(0x0F, 0x07, 0x0B, 0x03, 0x0D, 0x05, 0x09, 0x01, 0x0E, 0x06, 0x0A,
                                           0x02, 0x0C, 0x04, 0x08, 0x00);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i r = _mm_shuffle_epi8(v, reverseBytes);
    const __m128i lo = _mm_and_si128(r, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(r, 4), nibble);
    return _mm_or_si128(_mm_shuffle_epi8(lowToHigh, lo), _mm_shuffle_epi8(highToLow, hi));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Pair(uint64_t high, uint64_t low)
{
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i s, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(s, k, 0x00), _mm_clmulepi64_si128(s, k, 0x11));
}

__attribute__((target("pclmul,ssse3"))) uint16_t ClmulRun(uint16_t state, const uint8_t* data, size_t count)
{
    // count >= 16. The first block: pad zero bytes, then the first 16 - pad bytes. The running state
    // enters as its low byte added to the first message byte and its high byte to the second, which lies
    // in the next block when only one message byte fits into the first.
    const size_t pad = (16 - count % 16) % 16;
    uint8_t block[16] = {};
    std::memcpy(block + pad, data, 16 - pad);
    block[pad] ^= static_cast<uint8_t>(state);
    const bool secondInNext = pad == 15;
    if (!secondInNext)
        block[pad + 1] ^= static_cast<uint8_t>(state >> 8);
    __m128i s = Load(block);
    const uint8_t* p = data + (16 - pad);
    const uint8_t* end = data + count;
    const __m128i k = _mm_set_epi64x(static_cast<long long>(kK192), static_cast<long long>(kK128));
    if (secondInNext) {
        std::memcpy(block, p, 16);
        block[0] ^= static_cast<uint8_t>(state >> 8);
        s = _mm_xor_si128(Fold(s, k), Load(block));
        p += 16;
    }
    if (end - p >= 48) {
        // Four blocks in flight: each lane moves 64 bytes at a time, so the multiplications overlap.
        // The bytes so far are S0 * x^384 + S1 * x^256 + S2 * x^128 + S3.
        __m128i s1 = Load(p), s2 = Load(p + 16), s3 = Load(p + 32);
        p += 48;
        const __m128i k512 = Pair(kK576, kK512);
        for (; end - p >= 64; p += 64) {
            s = _mm_xor_si128(Fold(s, k512), Load(p));
            s1 = _mm_xor_si128(Fold(s1, k512), Load(p + 16));
            s2 = _mm_xor_si128(Fold(s2, k512), Load(p + 32));
            s3 = _mm_xor_si128(Fold(s3, k512), Load(p + 48));
        }
        s = _mm_xor_si128(_mm_xor_si128(Fold(s, Pair(kK448, kK384)), Fold(s1, Pair(kK320, kK256))),
                          _mm_xor_si128(Fold(s2, k), s3));
    }
    for (; p < end; p += 16)
        s = _mm_xor_si128(Fold(s, k), Load(p));

    // The register is S * x^16 mod P, bit-reversed: one table lookup per byte of S.
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), s);
    uint16_t reg = 0;
    for (int b = 0; b < 16; ++b)
        reg = static_cast<uint16_t>(reg ^ kTail[b][bytes[b]]);
    return reg;
}

const bool kHasClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#endif

// Below this the byte table is as fast as the set-up of the folding.
constexpr size_t kFoldFrom = 16;

} // namespace

uint16_t TQxFCS16::Update(uint16_t state, const uint8_t* data, size_t count)
{
#ifdef QX_FCS16_CLMUL
    if (count >= kFoldFrom && kHasClmul)
        return ClmulRun(state, data, count);
#endif
    return TableRun(state, data, count);
}

uint16_t TQxFCS16::Raw(const uint8_t* data, size_t count)
{
    return static_cast<uint16_t>(~Update(0xFFFF, data, count));
}

uint16_t TQxFCS16::ByteWise(const uint8_t* data, size_t count)
{
    return static_cast<uint16_t>(~ByteRun(0xFFFF, data, count));
}

uint16_t TQxFCS16::CountFCS16(const uint8_t* data, size_t count)
{
    const uint16_t v = Raw(data, count);
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}

}  // namespace dlms
