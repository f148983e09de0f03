/*
 * Turns pasted hex text into bytes in one pass over the characters. ParseHex keeps the line and
 * column of each character so that a bad character, or a digit left without a partner, can be
 * named in the error text; HexValue, Where and Shown are its helpers for digit values and message
 * text.
 */
#include "tools/dlmsdump/DumpHex.h"

#include <cctype>

namespace dlmsdump {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Where(std::size_t line, std::size_t column) {
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

// Printable ASCII is quoted as it is; any other byte, including each byte of a multi-byte UTF-8
// character, is named by its hex value, e.g. byte 0xC3.
std::string Shown(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    static const char* digits = "0123456789ABCDEF";
    return std::string("byte 0x") + digits[u >> 4] + digits[u & 15];
}

}  // namespace

bool ParseHex(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
    std::size_t line = 1, column = 0;
    std::size_t pendingLine = 0, pendingColumn = 0;  // where an unpaired high nibble was read
    int high = -1;
    bool groupStart = true;  // at the start of a group of digits (after a blank or line start)
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
            groupStart = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            groupStart = true;
            continue;
        }
        // Skips only up to the newline, so the newline branch still counts the next line.
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            continue;
        }
        // A 0x prefix is dropped only at the start of a group: in "0x7E" it goes, but in "10x" the
        // 0 is a digit and the x is then an error.
        if (groupStart && c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            ++column;
            groupStart = false;
            continue;
        }
        groupStart = false;
        int v = HexValue(c);
        if (v < 0) {
            error = Where(line, column) + Shown(c) + " is not a hex digit";
            return false;
        }
        // The high nibble is kept across blanks and line breaks, so "7 E" and "7\nE" both give 7E;
        // its position is kept for the odd-count error.
        if (high < 0) {
            high = v;
            pendingLine = line;
            pendingColumn = column;
        } else {
            out.push_back(static_cast<uint8_t>((high << 4) | v));
            high = -1;
        }
    }
    if (high >= 0) {
        error = Where(pendingLine, pendingColumn) + "odd number of hex digits (this digit has no partner)";
        return false;
    }
    return true;
}

}  // namespace dlmsdump
