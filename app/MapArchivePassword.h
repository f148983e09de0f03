// The archive password of packed register maps (".xmlz"): 24 characters, kept in the program only in
// scrambled form (every character code combined with 24, the password's length, by exclusive or) and
// rebuilt when an archive is opened or made. Shared by the map loader and the build tool that packs the
// built-in maps, so both always agree. The caller wipes the returned text after use (WipeText).
#pragma once

#include <cstddef>
#include <string>

namespace app {

inline std::string MapArchivePassword() {
    static constexpr unsigned char kScrambled[24] = {
        0x75, 0x40, 0x2F, 0x3B, 0x54, 0x6D, 0x75, 0x77, 0x36, 0x4A, 0x7D, 0x7F,
        0x55, 0x79, 0x68, 0x39, 0x49, 0x62, 0x2C, 0x3E, 0x4E, 0x73, 0x21, 0x68,
    };
    std::string out(sizeof(kScrambled), '\0');
    for (std::size_t i = 0; i < sizeof(kScrambled); ++i)
        out[i] = static_cast<char>(kScrambled[i] ^ sizeof(kScrambled));
    return out;
}

// Overwrites the text's characters before it is released (a password must not linger in freed memory).
inline void WipeText(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace app
