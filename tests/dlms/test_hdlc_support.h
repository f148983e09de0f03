// Small helpers shared by the framing, request and reply tests.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dlms/QxByteBuffer.h"

namespace framingtest {

inline dlms::TBytes Bytes(const std::string& hex) { return dlms::TQxByteBuffer::HexToBytes(hex); }
inline dlms::TQxByteBuffer Buffer(const std::string& hex) { return dlms::TQxByteBuffer(Bytes(hex)); }
inline std::string Hex(const dlms::TBytes& b) { return dlms::TQxByteBuffer::ToHexString(b); }
inline std::string Hex(const dlms::TQxByteBuffer& b) { return b.ToHex(true, 0, b.Size()); }

// Frames of a fixture file: ("# name" line, hex line) pairs in file order.
inline std::vector<std::pair<std::string, std::string>> Fixture(const std::string& file)
{
    std::ifstream in(std::string(FIXTURES_DIR) + "/" + file);
    if (!in)
        throw std::runtime_error("missing fixture " + file);
    std::vector<std::pair<std::string, std::string>> frames;
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] == '#')
            name = line.substr(line.find_first_not_of("# "));
        else
            frames.emplace_back(name, line);
    }
    return frames;
}

// The hex of the fixture frame whose name starts with prefix.
inline std::string FixtureFrame(const std::string& file, const std::string& prefix)
{
    for (auto& [name, hex] : Fixture(file))
        if (name.rfind(prefix, 0) == 0)
            return hex;
    throw std::runtime_error("no frame " + prefix + " in " + file);
}

}  // namespace framingtest
