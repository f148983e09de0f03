/*
 * Splitting, strict number parsing, trimming, file-name cleaning and escaping over std::string.
 * None of them keeps state, and each works byte by byte, so bytes from 0x80 upward pass through
 * unchanged.
 */
#include "plugin/lumoPluginText.h"

#include <cctype>
#include <charconv>

namespace lumo {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (text[i] == '\r' || text[i] == '\n') {
            out.push_back(text.substr(start, i - start));
            // CR LF is consumed as one break: "a\r\nb" gives "a" and "b", while "a\n\nb" gives
            // "a", "" and "b".
            if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
            ++i;
            start = i;
        } else {
            ++i;
        }
    }
    // Text after the last break is added; "a\n" gives only "a" and an empty text gives no lines.
    if (start < n) out.push_back(text.substr(start));
    return out;
}

std::vector<std::string> SplitFields(const std::string& text, char sep) {
    return SplitFieldsAny(text, std::string(1, sep));
}

std::vector<std::string> SplitFieldsAny(const std::string& text, const std::string& seps) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (seps.find(text[i]) != std::string::npos) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last field is always added, so "a;" gives "a" and an empty field.
    out.push_back(text.substr(start));
    return out;
}

std::optional<int32_t> ParseInt32(const std::string& s) {
    if (s.empty()) return std::nullopt;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // from_chars does not accept '+', so it is skipped here; a lone "+" is refused.
    if (*first == '+') ++first;
    if (first == last) return std::nullopt;
    int32_t v = 0;
    auto [p, ec] = std::from_chars(first, last, v);
    // Trailing characters ("12x") and values outside the 32-bit range both give no value.
    if (ec != std::errc() || p != last) return std::nullopt;
    return v;
}

std::string SafeFileName(const std::string& s, char repl) {
    std::string out = s;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|')
            c = repl;
    }
    // ".." with '_' becomes "__"; a name holding anything besides dots keeps its dots.
    if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), repl);
    return out;
}

std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

int HexDigitValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

std::string XmlEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // 0x7F and bytes from 0x80 up are kept as they are.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') break;
            out += c;
        }
    }
    return out;
}

}  // namespace lumo
