/*
 * Converts text between UTF-8, UTF-16 and the ANSI code page, and lower-cases text for
 * case-insensitive comparison. One UTF-8 decoder, DecodeUtf8, underlies validation, sanitising,
 * UTF-16 conversion and case folding, while ANSI conversion goes through iconv. The code page name
 * is resolved from the environment into one process-wide state guarded by a mutex, whose
 * generation counter rises on every load or reload. Each thread keeps its own pair of iconv
 * descriptors and reopens them when it sees a newer generation. Pure ASCII text, and a UTF-8 code
 * page, bypass iconv.
 */
#include "platform/CodePage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i. Invalid or truncated sequences give U+FFFD and
// advance past the longest prefix that could have started a valid sequence (at least one byte).
char32_t DecodeUtf8(std::string_view text, size_t& i, bool* valid = nullptr) {
    if (valid) *valid = false;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    // The caller must ensure i < text.size().
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        if (valid) *valid = true;
        return b0;
    }
    int len;
    char32_t cp;
    // The second byte's range narrows for E0, ED, F0 and F4; for example E0 followed by 9F is
    // rejected because it would encode a value below U+0800.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // C0, C1, stray continuation bytes 80..BF and F5..FF consume one byte.
        ++i;
        return kReplacement;
    }
    ++i;
    for (int k = 1; k < len; ++k) {
        // On truncation or a bad continuation byte, i stays at the byte not consumed, so "E2 41"
        // yields U+FFFD and then 'A'.
        if (i >= text.size()) return kReplacement;
        unsigned char b = byte(i);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return kReplacement;
        // Example E2 82 AC: cp starts as 2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    if (valid) *valid = true;
    return cp;
}

// Uses 1 to 4 bytes by magnitude and makes no range check, so the input range is the caller's.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Valid input is copied unchanged; otherwise every decoded code point is re-encoded, and each bad
// sequence grows to the three bytes of U+FFFD.
std::string SanitizeUtf8(std::string_view text) {
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) AppendUtf8(out, DecodeUtf8(text, i));
    return out;
}

// ---- ANSI code page ----

struct CodePageState {
    std::mutex mutex;
    // Guarded by mutex, like loaded.
    std::string name;                 // iconv name, or "UTF-8"
    // Rises on every load or reload; threads compare it with the generation of their cached
    // descriptors.
    std::atomic<unsigned> generation{0};
    bool loaded = false;
};

CodePageState& Cp() {
    // Never destroyed, so calls made during static destruction still find a live mutex.
    static CodePageState* st = new CodePageState;
    return *st;
}

bool IconvKnows(const std::string& name) {
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

// Unset or empty gives WINDOWS-1252, and the listed UTF-8 spellings give "UTF-8". An all-digit
// value tries "CP<n>" and then "WINDOWS-<n>", so "1251" gives "CP1251" if iconv knows it. Any
// other name is used as given when iconv knows it, else the fallback.
std::string ResolveCodePage(const char* env) {
    const std::string fallback = "WINDOWS-1252";
    if (!env || !*env) return fallback;
    std::string v = env;
    bool digits = v.find_first_not_of("0123456789") == std::string::npos;
    if (v == "65001" || v == "utf-8" || v == "UTF-8" || v == "utf8" || v == "UTF8") return "UTF-8";
    if (digits) {
        if (IconvKnows("CP" + v)) return "CP" + v;
        if (IconvKnows("WINDOWS-" + v)) return "WINDOWS-" + v;
        return fallback;
    }
    return IconvKnows(v) ? v : fallback;
}

std::string CurrentCodePage(unsigned* generation) {
    CodePageState& st = Cp();
    // The name and generation are read under one lock, so the reported generation belongs to the
    // returned name.
    std::lock_guard lock(st.mutex);
    if (!st.loaded) {
        st.name = ResolveCodePage(std::getenv("DLMS_ANSI_CODEPAGE"));
        st.loaded = true;
        st.generation.fetch_add(1);
    }
    if (generation) *generation = st.generation.load();
    return st.name;
}

// iconv descriptors are not thread-safe: each thread keeps its own pair, reopened when the code
// page changes.
struct ThreadConverters {
    // Every load makes the shared generation at least 1, so 0 never matches and each thread opens
    // its descriptors on first use.
    unsigned generation = 0;
    iconv_t toAnsi = reinterpret_cast<iconv_t>(-1);
    iconv_t fromAnsi = reinterpret_cast<iconv_t>(-1);
    void Close() {
        if (toAnsi != reinterpret_cast<iconv_t>(-1)) iconv_close(toAnsi);
        if (fromAnsi != reinterpret_cast<iconv_t>(-1)) iconv_close(fromAnsi);
        toAnsi = fromAnsi = reinterpret_cast<iconv_t>(-1);
    }
    ~ThreadConverters() { Close(); }
};
thread_local ThreadConverters tlsConv;

// A UTF-8 code page opens no descriptors. A failed iconv_open leaves that descriptor at -1, which
// the callers treat as a cue for their ASCII-only fallback.
ThreadConverters& Converters(std::string& name) {
    unsigned gen = 0;
    name = CurrentCodePage(&gen);
    if (tlsConv.generation != gen) {
        tlsConv.Close();
        tlsConv.generation = gen;
        if (name != "UTF-8") {
            tlsConv.toAnsi = iconv_open(name.c_str(), "UTF-8");
            tlsConv.fromAnsi = iconv_open("UTF-8", name.c_str());
        }
    }
    return tlsConv;
}

// Runs iconv over the whole input; on a byte sequence it cannot convert, `onBad` appends the
// substitute and returns how many input bytes to skip.
template <class OnBad>
std::string RunIconv(iconv_t cd, std::string_view input, OnBad onBad) {
    std::string out;
    // Starts at twice the input plus 16 bytes and doubles on E2BIG; used is recomputed from
    // outLeft after every call.
    out.resize(input.size() * 2 + 16);
    size_t used = 0;
    const char* in = input.data();
    size_t inLeft = input.size();
    // Resets the shift state, since the descriptor is reused across calls.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (inLeft > 0) {
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        size_t r = iconv(cd, const_cast<char**>(&in), &inLeft, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ or EINVAL (truncated at the end): substitute and skip.
        std::string sub;
        size_t skip = std::min(inLeft, onBad(std::string_view(in, inLeft), sub));
        // The skip is clamped to what remains and made at least one byte, so every pass makes
        // progress.
        if (skip == 0) skip = 1;
        out.resize(std::max(out.size(), used + sub.size() + 16));
        std::memcpy(out.data() + used, sub.data(), sub.size());
        used += sub.size();
        in += skip;
        inLeft -= skip;
        // Resets the shift state after skipping the bad input.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return out;
}

}  // namespace

// Empty text is valid; ASCII bytes are skipped without decoding.
bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        bool valid = false;
        DecodeUtf8(text, i, &valid);
        if (!valid) return false;
    }
    return true;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        }
        char32_t cp = DecodeUtf8(utf8, i);
        // Code points from U+10000 become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size() + utf16.size() / 2);
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // D83D followed by DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A high
        // surrogate without a following low one is replaced, and the next unit is handled on its
        // own.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* text, size_t maxChars) {
    if (!text) return {};
    size_t n = 0;
    while (n < maxChars && text[n] != 0) ++n;
    return Utf16ToUtf8(std::u16string_view(text, n));
}

std::string AnsiToUtf8(const char* text, size_t maxBytes) {
    if (!text) return {};
    return AnsiToUtf8(std::string_view(text, strnlen(text, maxBytes)));
}

std::string ForeignBytes(const char* text) {
    if (!text) return {};
    return std::string(text, strnlen(text, kMaxForeignText));
}

// ---- Case folding ----

char32_t LowerCodePoint(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    if (c < 0xC0) return c;
    // U+00C0..U+00DE map 32 code points up, so U+00C9 becomes U+00E9.
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;  // Latin-1 capitals, not the multiplication sign
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: capitals and small letters alternate; the pairing flips at U+0139 and U+0179.
        if (c == 0x130 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if (c == 0x178) return 0xFF;
        // Before U+0139 and from U+0149 to U+0177 capitals are even (U+0100 becomes U+0101); in
        // U+0139..U+0148 and U+0179..U+017E they are odd (U+0139 becomes U+013A).
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
        return (c & 1) ? c : c + 1;
    }
    // U+03A2 is skipped because it is not a capital.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek capitals
    if (c >= 0x386 && c <= 0x38F) {
        switch (c) {
            case 0x386: return 0x3AC;
            case 0x388: return 0x3AD;
            case 0x389: return 0x3AE;
            case 0x38A: return 0x3AF;
            case 0x38C: return 0x3CC;
            case 0x38E: return 0x3CD;
            case 0x38F: return 0x3CE;
            default: return c;
        }
    }
    if (c >= 0x410 && c <= 0x42F) return c + 32;  // Cyrillic capitals
    // U+0400..U+040F map 80 code points up, so U+0401 becomes U+0451.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c == 0x490) return 0x491;
    return c;
}

namespace {

// Next code point of text at i, lower-cased; a byte that does not start valid UTF-8 is returned as
// itself with raw = true.
char32_t NextFolded(std::string_view text, size_t& i, bool& raw) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    raw = false;
    if (b < 0x80) {
        ++i;
        return (b >= 'A' && b <= 'Z') ? b + 32 : b;
    }
    size_t start = i;
    bool valid = false;
    char32_t cp = DecodeUtf8(text, i, &valid);
    // An invalid sequence consumes exactly one byte, not the decoder's skip, so raw bytes are kept
    // one at a time and LowerCase copies them unchanged.
    if (!valid) {
        i = start + 1;
        raw = true;
        return b;
    }
    return LowerCodePoint(cp);
}

}  // namespace

std::string LowerCase(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        bool raw;
        char32_t c = NextFolded(utf8, i, raw);
        if (raw)
            out += static_cast<char>(c);
        else
            AppendUtf8(out, c);
    }
    return out;
}

int CompareText(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool ra, rb;
        char32_t x = NextFolded(a, i, ra), y = NextFolded(b, j, rb);
        // A raw byte orders after every code point, by its value.
        uint64_t kx = ra ? 0x110000u + x : x, ky = rb ? 0x110000u + y : y;
        if (kx != ky) return kx < ky ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool SameText(std::string_view a, std::string_view b) { return CompareText(a, b) == 0; }

std::string Utf8ToAnsi(std::string_view utf8) {
    std::string name;
    ThreadConverters& conv = Converters(name);
    if (name == "UTF-8") return SanitizeUtf8(utf8);
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return std::string(utf8);
    // Without a descriptor, each decoded non-ASCII character becomes a single '?'.
    if (conv.toAnsi == reinterpret_cast<iconv_t>(-1)) {
        std::string out;
        for (size_t i = 0; i < utf8.size();) {
            char32_t cp = DecodeUtf8(utf8, i);
            out += cp < 0x80 ? static_cast<char>(cp) : '?';
        }
        return out;
    }
    // Invalid UTF-8 first becomes U+FFFD, which the code page cannot hold, so it ends as '?'.
    std::string clean = SanitizeUtf8(utf8);
    return RunIconv(conv.toAnsi, clean, [](std::string_view rest, std::string& sub) {
        sub = "?";
        size_t i = 0;
        // Skipping a whole character means a multibyte character the code page lacks yields one
        // '?', not one per byte.
        DecodeUtf8(rest, i);  // skip one whole character
        return i;
    });
}

std::string AnsiToUtf8(std::string_view ansi) {
    std::string name;
    ThreadConverters& conv = Converters(name);
    if (name == "UTF-8") return SanitizeUtf8(ansi);
    bool ascii = true;
    for (char c : ansi)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return std::string(ansi);
    // Without a descriptor, each byte of 0x80 and above becomes U+FFFD.
    if (conv.fromAnsi == reinterpret_cast<iconv_t>(-1)) {
        std::string out;
        for (char c : ansi) {
            if (static_cast<unsigned char>(c) < 0x80)
                out += c;
            else
                AppendUtf8(out, kReplacement);
        }
        return out;
    }
    return RunIconv(conv.fromAnsi, ansi, [](std::string_view, std::string& sub) {
        sub = "\xEF\xBF\xBD";
        // One substitute per unconvertible byte.
        return size_t{1};
    });
}

std::string AnsiCodePageName() { return CurrentCodePage(nullptr); }

void ReloadAnsiCodePage() {
    CodePageState& st = Cp();
    std::lock_guard lock(st.mutex);
    st.name = ResolveCodePage(std::getenv("DLMS_ANSI_CODEPAGE"));
    st.loaded = true;
    // Raised even if the name is unchanged, so every thread reopens its descriptors on its next
    // conversion.
    st.generation.fetch_add(1);
}

}  // namespace plat
