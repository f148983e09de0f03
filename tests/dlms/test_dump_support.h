// Helpers for the decoder tool's tests: run the tool as a process, read fixtures, and a small
// JSON reader for its output lines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dumptest {

struct TRun {
    int Code = -1;  // exit status; -1 when the tool did not exit normally
    std::string Out;
    std::string Err;
};

// Runs the decoder tool with args, feeding stdinText on its standard input.
TRun RunDump(const std::vector<std::string>& args, const std::string& stdinText = "");

// A fixture file of tests/fixtures as (comment naming the frame, hex line) pairs, in file order.
struct TFixtureFrame {
    std::string Name;
    std::string Hex;
};
std::vector<TFixtureFrame> ReadFixture(const std::string& file);
std::string ReadFixtureText(const std::string& file);
std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const std::vector<uint8_t>& bytes);

// Parsed JSON value. Numbers keep their text so 64-bit integers compare exactly.
struct TJ {
    enum Kind { Null, Bool, Number, String, Array, Object } K = Null;
    bool B = false;
    std::string S;  // number text or string content
    std::vector<TJ> A;
    std::vector<std::pair<std::string, TJ>> O;

    const TJ& operator[](const std::string& key) const;  // a Null value when absent
    const TJ& operator[](std::size_t i) const;
    bool Has(const std::string& key) const;
    long long Int() const { return std::stoll(S); }
    double Real() const { return std::stod(S); }
};

// Parses one JSON text; throws std::runtime_error on bad JSON (trailing text included).
TJ ParseJson(const std::string& text);
// Parses each non-empty line of text.
std::vector<TJ> ParseJsonLines(const std::string& text);

}  // namespace dumptest
