// Command line of the decoder tool:
//
//   dlmsdump [--json] [--key HEX] [--auth-key HEX] [--system-title HEX] [--] [HEX ...]
//
// HEX arguments are joined with blanks; without any, standard input is read. "-" as the only
// argument also means standard input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dlmsdump {

struct TDumpOptions {
    bool Json = false;
    bool Help = false;
    bool FromStdin = true;
    std::string HexText;  // the joined HEX arguments
    std::vector<uint8_t> BlockCipherKey;     // 16 bytes or empty
    std::vector<uint8_t> AuthenticationKey;  // 16 bytes or empty
    std::vector<uint8_t> SystemTitle;        // 8 bytes or empty
};

// Returns false with error set for an unknown option, a missing option value or a key or system
// title of the wrong size. The error never repeats a key.
bool ParseOptions(const std::vector<std::string>& args, TDumpOptions& options, std::string& error);

extern const char* const kUsage;

}  // namespace dlmsdump
