#include "tools/dlmsdump/DumpOptions.h"

namespace dlmsdump {

const char* const kUsage =
    "usage: dlmsdump [--json] [--] [HEX ...]\n"
    "Decodes DLMS/COSEM traffic given as hex: HDLC frames, wrapper frames or bare APDUs.\n"
    "Without HEX arguments the hex is read from standard input. Blanks, line breaks and 0x\n"
    "prefixes are ignored; '#' starts a comment that runs to the end of the line.\n"
    "  --json   one JSON object per frame or APDU, one per line\n"
    "  --help   this text\n"
    "Exit status: 0 all decoded, 1 a frame or APDU is broken, 2 bad hex or bad options.\n";

bool ParseOptions(const std::vector<std::string>& args, TDumpOptions& options, std::string& error) {
    bool optionsDone = false;
    std::vector<std::string> hex;
    for (const std::string& a : args) {
        if (!optionsDone && a == "--") {
            optionsDone = true;
        } else if (!optionsDone && a == "--json") {
            options.Json = true;
        } else if (!optionsDone && (a == "--help" || a == "-h")) {
            options.Help = true;
        } else if (!optionsDone && a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else {
            hex.push_back(a);
        }
    }
    options.FromStdin = hex.empty() || (hex.size() == 1 && hex[0] == "-");
    options.HexText.clear();
    if (!options.FromStdin) {
        for (const auto& h : hex) {
            if (!options.HexText.empty()) options.HexText += ' ';
            options.HexText += h;
        }
    }
    return true;
}

}  // namespace dlmsdump
