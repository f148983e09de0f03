// dlmsdump: decodes DLMS/COSEM traffic given as hex into a readable tree or JSON lines.
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/dlmsdump/DumpFrames.h"
#include "tools/dlmsdump/DumpHex.h"
#include "tools/dlmsdump/DumpJson.h"
#include "tools/dlmsdump/DumpOptions.h"

namespace {

// Hex input larger than this is refused (a capture of many megabytes is not for this tool).
constexpr std::size_t kMaxInput = 64u << 20;

// Exit codes: 2 for usage, input or hex errors found before decoding, 1 when decoding reported
// problems or a standard exception escaped, 0 otherwise.
int Run(int argc, char** argv) {
    using namespace dlmsdump;
    TDumpOptions options;
    std::string error;
    if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::cerr << "dlmsdump: " << error << "\n" << kUsage;
        return 2;
    }
    if (options.Help) {
        std::cout << kUsage;
        return 0;
    }
    std::string text = options.HexText;
    // When standard input is chosen it is appended to the joined HEX arguments; the size check
    // runs before each append, so the text never exceeds kMaxInput.
    if (options.FromStdin) {
        std::ostringstream s;
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
            if (text.size() + n > kMaxInput) {
                std::cerr << "dlmsdump: input larger than " << kMaxInput << " bytes\n";
                return 2;
            }
            text.append(buf, n);
        }
    }
    std::vector<uint8_t> bytes;
    if (!ParseHex(text, bytes, error)) {
        std::cerr << "dlmsdump: bad hex: " << error << "\n";
        return 2;
    }
    if (bytes.empty()) {
        std::cerr << "dlmsdump: no bytes given\n";
        return 2;
    }
    TDumpKeys keys;
    keys.BlockCipherKey = options.BlockCipherKey;
    keys.AuthenticationKey = options.AuthenticationKey;
    keys.SystemTitle = options.SystemTitle;
    TDumpOutput out = DumpBytes(bytes, keys);
    // All records are rendered first and written in one call, so any problems on standard error
    // follow the complete decoded output.
    std::string printed;
    for (const TJson& record : out.Records) {
        if (options.Json) printed += record.Dump() + "\n";
        else printed += RenderTree(record);
    }
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    std::fflush(stdout);
    for (const std::string& p : out.Problems) std::cerr << "dlmsdump: " << p << "\n";
    return out.Problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "dlmsdump: " << e.what() << "\n";
        return 1;
    }
}
