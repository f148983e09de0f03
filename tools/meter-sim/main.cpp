// meter-sim: a simulated DLMS/COSEM meter. See the README for the options and the meter description.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "tools/meter-sim/SimServer.h"

namespace {

const char* const kUsage =
    "usage: meter-sim [--meter FILE] [--wrapper | --hdlc | --serial] [--host ADDR] [--port N]\n"
    "                 [--iec] [--baud N] [--pace] [--fault RULE]... [--seed N] [--trace FILE|-]\n"
    "                 [--time-scale F]\n"
    "  --meter FILE     meter description (XML); default: the built-in examples/meter-sim.xml\n"
    "  --wrapper        TCP with the wrapper (default)\n"
    "  --hdlc           TCP carrying HDLC frames\n"
    "  --serial         a pseudo-terminal carrying HDLC; its path is printed\n"
    "  --host, --port   where to listen (default 127.0.0.1, any free port)\n"
    "  --iec            serial: the IEC 62056-21 opening (sign-on at 300 baud, then --baud) before HDLC\n"
    "  --baud N         serial: the baud rate (default 9600)\n"
    "  --pace           serial: send no faster than the baud rate\n"
    "  --fault RULE     KIND[=ARG]@N or KIND[=ARG]%RATE with KIND drop, delay=MS, corrupt, garbage=N, cut,\n"
    "                   dm or exception; may be repeated\n"
    "  --seed N         seed of the fault generator (default 1)\n"
    "  --trace FILE     every frame as hex with its direction ('-': standard error); dlmsdump reads it\n"
    "  --time-scale F   the meter's clock runs F times as fast as real time (default 1): a profile that\n"
    "                   captures every 900 s captures every 2 s with F = 450\n"
    "Prints one line READY tcp:HOST:PORT or READY pty:PATH when it listens; stops on SIGINT or SIGTERM.\n";

// Set only after Listen succeeds and before the handlers are installed, and cleared once Run
// returns, so OnSignal never sees a server that is not listening.
metersim::TSimServer* gServer = nullptr;

void OnSignal(int) {
    // The header allows Stop from a signal handler; the handler does nothing else.
    if (gServer) gServer->Stop();
}

// Only plain decimal digits are taken, with no sign or spaces. The 19-digit limit keeps stoull
// below 2^64, so it cannot throw; a longer seed is refused. Example: "65536" with max 65535 gives
// false.
bool Number(const std::string& text, uint64_t max, uint64_t& v) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return false;
    v = std::stoull(text);
    return v <= max;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace metersim;
    TSimServerOptions options;
    std::string meterFile, traceFile;
    double timeScale = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing i; an option given last exits with status 2 and
        // the usage text.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "meter-sim: " << a << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        // Shared by the numeric options; each one checks Number before reading it.
        uint64_t v = 0;
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--meter") {
            meterFile = value();
        } else if (a == "--wrapper") {
            options.FKind = TSimLinkKind::Wrapper;
        } else if (a == "--hdlc") {
            options.FKind = TSimLinkKind::Hdlc;
        } else if (a == "--serial") {
            options.FKind = TSimLinkKind::Serial;
        } else if (a == "--host") {
            options.FHost = value();
        } else if (a == "--port") {
            if (!Number(value(), 65535, v)) {
                std::cerr << "meter-sim: --port needs a number up to 65535\n";
                return 2;
            }
            options.FPort = static_cast<uint16_t>(v);
        } else if (a == "--iec") {
            options.FIec = true;
        } else if (a == "--baud") {
            // Beyond the upper limit of 115200, a rate for which IecBaudChar gives '5' is refused
            // unless it is 9600.
            if (!Number(value(), 115200, v) || (IecBaudChar(static_cast<uint32_t>(v)) == '5' && v != 9600)) {
                std::cerr << "meter-sim: --baud must be 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200\n";
                return 2;
            }
            options.FBaud = static_cast<uint32_t>(v);
        } else if (a == "--pace") {
            options.FPace = true;
        } else if (a == "--fault") {
            TFaultRule rule;
            std::string error;
            if (!ParseFaultRule(value(), rule, error)) {
                std::cerr << "meter-sim: " << error << "\n";
                return 2;
            }
            options.FFaults.push_back(rule);
        } else if (a == "--seed") {
            if (!Number(value(), UINT64_MAX, v)) {
                std::cerr << "meter-sim: --seed needs a number\n";
                return 2;
            }
            options.FSeed = v;
        } else if (a == "--time-scale") {
            const std::string text = value();
            char* end = nullptr;
            timeScale = std::strtod(text.c_str(), &end);
            // The whole text must parse, and the negated range test also rejects NaN. "0" and
            // "abc" are refused, "450" is accepted.
            if (text.empty() || *end != '\0' || !(timeScale > 0 && timeScale <= 100000)) {
                std::cerr << "meter-sim: --time-scale needs a number above 0, at most 100000\n";
                return 2;
            }
        } else if (a == "--trace") {
            traceFile = value();
        } else {
            std::cerr << "meter-sim: unknown option " << a << "\n" << kUsage;
            return 2;
        }
    }

    TScaledClock clock(timeScale);
    std::unique_ptr<TSimMeter> meter;
    try {
        // Both loaders take the scaled clock, so the meter's time runs at the --time-scale rate.
        meter = meterFile.empty() ? LoadMeter(DefaultMeterXml(), clock) : LoadMeterFile(meterFile, clock);
    } catch (const ESimConfig& e) {
        std::cerr << "meter-sim: " << (meterFile.empty() ? "built-in meter" : meterFile) << ": " << e.what() << "\n";
        return 2;
    }

    // Declared outside the server's try block, so the stream outlives the server whose trace
    // lambda holds its raw pointer.
    std::unique_ptr<std::ofstream> traceOut;
    if (traceFile == "-") {
        options.FTrace = [](const std::string& line) { std::cerr << line << '\n'; };
    } else if (!traceFile.empty()) {
        traceOut = std::make_unique<std::ofstream>(traceFile, std::ios::app);
        if (!*traceOut) {
            std::cerr << "meter-sim: cannot write " << traceFile << "\n";
            return 2;
        }
        std::ofstream* t = traceOut.get();
        // Flushing after each line lets the trace be read while the simulator runs; the file is
        // opened for appending.
        options.FTrace = [t](const std::string& line) { *t << line << '\n' << std::flush; };
    }

    try {
        // Listen throws std::runtime_error when the socket or pseudo-terminal cannot be opened,
        // which the catch below turns into exit status 1.
        TSimServer server(*meter, options);
        const std::string where = server.Listen();
        gServer = &server;
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // Writing to a peer that has gone then returns an error instead of killing the process.
        signal(SIGPIPE, SIG_IGN);
        // std::endl flushes, so a process reading standard output sees the READY line at once.
        std::cout << "READY " << where << std::endl;
        server.Run();
        gServer = nullptr;
    } catch (const std::exception& e) {
        std::cerr << "meter-sim: " << e.what() << "\n";
        // Status 1 is for failures at run time; usage and meter errors exit with 2.
        return 1;
    }
    return 0;
}
