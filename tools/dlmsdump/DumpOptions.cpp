/*
 * Reads the command line into TDumpOptions. Key options are checked as hex of a fixed length,
 * flags are set, and every other argument is gathered as hex text.
 */
#include "tools/dlmsdump/DumpOptions.h"

#include "tools/dlmsdump/DumpHex.h"

namespace dlmsdump {

// The usage text lists the exit statuses and the key sizes that ParseOptions enforces.
const char* const kUsage =
    "usage: dlmsdump [--json] [--key HEX] [--auth-key HEX] [--system-title HEX] [--] [HEX ...]\n"
    "Decodes DLMS/COSEM traffic given as hex: HDLC frames, wrapper frames or bare APDUs.\n"
    "Without HEX arguments the hex is read from standard input. Blanks, line breaks and 0x\n"
    "prefixes are ignored; '#' starts a comment that runs to the end of the line.\n"
    "  --json                one JSON object per frame or APDU, one per line\n"
    "  --key HEX             block cipher key (16 bytes): protected APDUs are deciphered\n"
    "  --auth-key HEX        authentication key (16 bytes): needed for authenticated APDUs\n"
    "  --system-title HEX    sender's system title (8 bytes) for protected APDUs that do not\n"
    "                        carry one, when no AARQ or AARE of the input has told it\n"
    "  --help                this text\n"
    "Exit status: 0 all decoded, 1 a frame or APDU is broken, 2 bad hex or bad options.\n";

namespace {

// The hex value of a key option; its text is not repeated in errors, as it may be a real key.
bool HexValue(const std::string& option, const std::string& text, std::size_t size, std::vector<uint8_t>& out,
              std::string& error) {
    // ParseHex appends to out, so the size check counts everything the target holds after parsing.
    std::string why;
    if (!ParseHex(text, out, why)) {
        error = option + ": bad hex (" + why + ")";
        return false;
    }
    if (out.size() != size) {
        error = option + " needs " + std::to_string(size) + " bytes (" + std::to_string(size * 2) +
                " hex digits), got " + std::to_string(out.size());
        return false;
    }
    return true;
}

}  // namespace

// "--" ends option parsing: anything after it, even "--json", is taken as hex. Options and hex may
// otherwise be mixed in any order.
bool ParseOptions(const std::vector<std::string>& args, TDumpOptions& options, std::string& error) {
    bool optionsDone = false;
    std::vector<std::string> hex;
    struct TValued {
        const char* Name;
        std::size_t Size;
        std::vector<uint8_t>* Target;
    };
    const TValued valued[] = {
        {"--key", 16, &options.BlockCipherKey},
        {"--auth-key", 16, &options.AuthenticationKey},
        {"--system-title", 8, &options.SystemTitle},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only arguments longer than "--" whose name matches a key option take this path. Others,
        // such as "--json=x", fall through, and the chain below reports them as unknown.
        if (!optionsDone && a.rfind("--", 0) == 0 && a.size() > 2) {
            // --name VALUE or --name=VALUE
            const std::size_t eq = a.find('=');
            const std::string name = a.substr(0, eq);
            const TValued* option = nullptr;
            for (const TValued& v : valued)
                if (name == v.Name) option = &v;
            if (option != nullptr) {
                std::string value;
                if (eq != std::string::npos) {
                    value = a.substr(eq + 1);
                } else if (i + 1 < args.size()) {
                    // The next argument is taken as the value even when it looks like an option,
                    // so "--key --json" fails as bad hex.
                    value = args[++i];
                } else {
                    error = name + " needs a value";
                    return false;
                }
                // "--key=" gives empty text, which parses to zero bytes and then fails the size
                // check.
                if (!HexValue(name, value, option->Size, *option->Target, error)) return false;
                continue;
            }
        }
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
    // No hex arguments, or a single "-", means reading from standard input.
    options.FromStdin = hex.empty() || (hex.size() == 1 && hex[0] == "-");
    options.HexText.clear();
    if (!options.FromStdin) {
        for (const auto& h : hex) {
            // Joining with blanks keeps digits as one stream, so the arguments "7" and "E" still
            // give the byte 7E.
            if (!options.HexText.empty()) options.HexText += ' ';
            options.HexText += h;
        }
    }
    return true;
}

}  // namespace dlmsdump
