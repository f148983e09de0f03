// A-XDR data as a tree of typed nodes, for the decoder tool.
//
// Every value becomes {"type": <data type name>, "value": ...}:
//
//   02 02 12 01 00 09 06 01 00 01 08 00 FF
//   -> {"type":"structure","value":[
//        {"type":"long-unsigned","value":256},
//        {"type":"octet-string","value":"0100010800FF","logical_name":"1.0.1.8.0.255",
//         "description":"Ch. 0 Sum Li Active power+ (QI+QIV) Time integral 1 Rate 0 (0 is total)"}]}
//
// Integers are numbers, octet-strings upper-case hex (six bytes also as a logical name with its
// OBIS description, twelve bytes that form a valid date-time also as ISO text under
// "date_time"), bit-strings their "0"/"1"
// text, date-time, date and time values ISO text with the raw bytes under "hex". The engine's codec
// decodes every leaf value; the walker itself only follows arrays and structures so that each node
// keeps its wire type (structure and array, long-unsigned and double-long are told apart).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "dlms/QxByteBuffer.h"
#include "tools/dlmsdump/DumpJson.h"

namespace dlmsdump {

// Bad or truncated input found while dumping; the message says what and where.
class TDumpError : public std::runtime_error {
public:
    explicit TDumpError(const std::string& message) : std::runtime_error(message) {}
};

// Nesting limit of arrays and structures (the engine's own limit).
constexpr int kMaxDataDepth = 64;

// Decodes one value at the buffer's position and advances past it. Throws TDumpError on an
// unknown tag, a count larger than the bytes left, too deep nesting, or bytes that run out.
TJson DecodeData(dlms::TQxByteBuffer& buffer, int depth = 0);

// Upper-case hex without separators.
std::string Hex(const uint8_t* data, std::size_t count);

// Name of a data-access-result code ("success", "object-undefined", ...; "code N" for others).
std::string DataAccessResultName(int code);

}  // namespace dlmsdump
