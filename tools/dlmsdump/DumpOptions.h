// Command line of the decoder tool:
//
//   dlmsdump [--json] [--] [HEX ...]
//
// HEX arguments are joined with blanks; without any, standard input is read. "-" as the only
// argument also means standard input.
#pragma once

#include <string>
#include <vector>

namespace dlmsdump {

struct TDumpOptions {
    bool Json = false;
    bool Help = false;
    bool FromStdin = true;
    std::string HexText;  // the joined HEX arguments
};

// Returns false with error set for an unknown option.
bool ParseOptions(const std::vector<std::string>& args, TDumpOptions& options, std::string& error);

extern const char* const kUsage;

}  // namespace dlmsdump
