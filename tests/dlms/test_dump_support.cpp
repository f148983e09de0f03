/*
 * Runs the decoder tool and reads what its tests need. RunDump builds a shell command that feeds a
 * temporary file to the tool's standard input, sends its output and errors to two more files in a
 * fresh directory, then reads both back and deletes all three. Fixture text is read from
 * FIXTURES_DIR, and ReadFixture splits it into named hex lines that FromHex and ToHex convert to
 * and from bytes. A small recursive-descent parser turns JSON text into a TJ tree; ParseJson
 * requires the whole text to be used, and ParseJsonLines applies it to each non-empty line.
 */
#include "tests/dlms/test_dump_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dumptest {

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error, so callers must decide whether empty is a failure.
std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Wraps the argument in single quotes for the POSIX shell that std::system uses, so spaces and
// other special characters reach the tool as written. Example: it's becomes 'it'\''s'.
std::string Quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        // A quote cannot appear inside single quotes, so the quoted run is closed, an escaped
        // quote is added and a new run is opened.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

}  // namespace

TRun RunDump(const std::vector<std::string>& args, const std::string& stdinText) {
    // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and must not be
    // a string literal.
    char dir[] = "/tmp/dlmsdump_test_XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    const std::string base = dir;
    {
        std::ofstream in(base + "/in", std::ios::binary);
        in << stdinText;
    }
    std::string cmd = Quote(DLMSDUMP);
    for (const auto& a : args) cmd += " " + Quote(a);
    // The directory path comes from mkdtemp and contains no spaces or quotes, so these
    // redirections are not quoted.
    cmd += " <" + base + "/in >" + base + "/out 2>" + base + "/err";
    int status = std::system(cmd.c_str());
    TRun run;
    // Code stays -1 both when system itself fails and when the tool was ended by a signal;
    // otherwise it holds the tool's exit status, as TRun documents.
    run.Code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    run.Out = Slurp(base + "/out");
    run.Err = Slurp(base + "/err");
    // The three files must be removed before rmdir, which only removes an empty directory.
    std::remove((base + "/in").c_str());
    std::remove((base + "/out").c_str());
    std::remove((base + "/err").c_str());
    rmdir(dir);
    return run;
}

std::string ReadFixtureText(const std::string& file) {
    // Fixture names are joined onto FIXTURES_DIR with a slash, so file may name a subdirectory.
    std::string text = Slurp(std::string(FIXTURES_DIR) + "/" + file);
    // Slurp cannot tell a missing file from an empty one, so both are reported here as one error.
    if (text.empty()) throw std::runtime_error("fixture missing or empty: " + file);
    return text;
}

// Each comment line starting with # names the hex lines that follow it, until the next comment.
// Example: after "# GET response normal", every following line gets that name. Blank lines are
// skipped, and lines before the first comment get an empty name.
std::vector<TFixtureFrame> ReadFixture(const std::string& file) {
    std::istringstream in(ReadFixtureText(file));
    std::vector<TFixtureFrame> frames;
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            name = line.substr(line.find_first_not_of("# "));
            continue;
        }
        frames.push_back({name, line});
    }
    return frames;
}

// Any character that is not a hex digit is skipped, so "7E A0" and "7EA0" both give {0x7E, 0xA0}.
// An odd digit left at the end is dropped.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // high holds the pending upper nibble, or -1 when the next digit starts a new byte.
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (high < 0) high = v;
        else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Writes upper-case pairs separated by single spaces, the same form that FromHex reads and that
// the tests compare as text. Example: {0x7E, 0x0A} gives "7E 0A".
std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += d[bytes[i] >> 4];
        s += d[bytes[i] & 15];
    }
    return s;
}

// Finds the first member with that key by a linear search, so with duplicate keys the earlier one
// wins. A missing key returns a shared static Null value, so chained lookups such as j["a"]["b"]
// give Null instead of throwing.
const TJ& TJ::operator[](const std::string& key) const {
    static const TJ null;
    for (const auto& m : O)
        if (m.first == key) return m.second;
    return null;
}

// An index past the end, or any index on a value that is not an array, returns the shared Null.
const TJ& TJ::operator[](std::size_t i) const {
    static const TJ null;
    return i < A.size() ? A[i] : null;
}

bool TJ::Has(const std::string& key) const {
    for (const auto& m : O)
        if (m.first == key) return true;
    return false;
}

namespace {

struct TParser {
    const std::string& T;
    std::size_t I = 0;

    // The message includes the position and the whole text, which makes a failing output line easy
    // to find in the test log.
    [[noreturn]] void Fail(const std::string& why) {
        throw std::runtime_error("bad JSON at " + std::to_string(I) + ": " + why + " in " + T);
    }
    void Ws() {
        while (I < T.size() && (T[I] == ' ' || T[I] == '\n' || T[I] == '\r' || T[I] == '\t')) ++I;
    }
    void Expect(char c) {
        Ws();
        if (I >= T.size() || T[I] != c) Fail(std::string("expected ") + c);
        ++I;
    }
    void Utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    std::string Str() {
        Expect('"');
        std::string s;
        while (true) {
            if (I >= T.size()) Fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(T[I++]);
            if (c == '"') return s;
            // Bytes below 0x20 must be escaped inside JSON strings, so a raw one is an error.
            if (c < 0x20) Fail("raw control character in string");
            if (c != '\\') {
                s += static_cast<char>(c);
                continue;
            }
            if (I >= T.size()) Fail("bad escape");
            char e = T[I++];
            switch (e) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'u': {
                    if (I + 4 > T.size()) Fail("bad \\u");
                    // Exactly four characters are read as hex. Surrogate pairs are not joined into
                    // one code point.
                    Utf8(s, static_cast<unsigned>(std::stoul(T.substr(I, 4), nullptr, 16)));
                    I += 4;
                    break;
                }
                default: Fail("bad escape");
            }
        }
    }
    TJ Value() {
        Ws();
        if (I >= T.size()) Fail("value missing");
        TJ v;
        char c = T[I];
        if (c == '{') {
            v.K = TJ::Object;
            ++I;
            Ws();
            if (I < T.size() && T[I] == '}') {
                ++I;
                return v;
            }
            while (true) {
                std::string key = Str();
                Expect(':');
                // Members are kept in the order they appear, in a vector, so operator[] and Has
                // search them in that order.
                v.O.emplace_back(key, Value());
                Ws();
                // After a comma, Str expects a quote, so a trailing comma such as {"a":1,} fails.
                if (I < T.size() && T[I] == ',') {
                    ++I;
                    Ws();
                    continue;
                }
                Expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.K = TJ::Array;
            ++I;
            Ws();
            if (I < T.size() && T[I] == ']') {
                ++I;
                return v;
            }
            while (true) {
                v.A.push_back(Value());
                Ws();
                // A trailing comma in an array reaches Value, which fails on ] with "unexpected
                // character".
                if (I < T.size() && T[I] == ',') {
                    ++I;
                    continue;
                }
                Expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.K = TJ::String;
            v.S = Str();
            return v;
        }
        if (T.compare(I, 4, "true") == 0) {
            v.K = TJ::Bool;
            v.B = true;
            I += 4;
            return v;
        }
        if (T.compare(I, 5, "false") == 0) {
            v.K = TJ::Bool;
            I += 5;
            return v;
        }
        // Null needs no fields set, because a default TJ is already Null.
        if (T.compare(I, 4, "null") == 0) {
            I += 4;
            return v;
        }
        std::size_t start = I;
        // The number is only the run of characters that can occur in a JSON number. Its form is
        // not checked here, and Int or Real convert the kept text later.
        while (I < T.size() && (std::isdigit(static_cast<unsigned char>(T[I])) || T[I] == '-' || T[I] == '+' ||
                                T[I] == '.' || T[I] == 'e' || T[I] == 'E'))
            ++I;
        if (start == I) Fail("unexpected character");
        v.K = TJ::Number;
        v.S = T.substr(start, I - start);
        return v;
    }
};

}  // namespace

TJ ParseJson(const std::string& text) {
    TParser p{text};
    TJ v = p.Value();
    p.Ws();
    // Without this check, a text such as "1 2" would parse as 1 and the rest would be ignored
    // silently.
    if (p.I != text.size()) p.Fail("trailing text");
    return v;
}

// Each non-empty line must be one complete JSON value; one bad line throws for the whole text.
std::vector<TJ> ParseJsonLines(const std::string& text) {
    std::vector<TJ> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(ParseJson(line));
    return out;
}

}  // namespace dumptest
