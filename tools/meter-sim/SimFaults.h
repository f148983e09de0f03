// Faults on demand: rules that spoil the meter's answers, reproducible from a seed.
//
// A rule is written KIND[=ARG][@N | %RATE]:
//   drop        the answer is not sent
//   delay=MS    the answer leaves MS milliseconds late (default 1000)
//   corrupt     one byte of the answer is changed
//   garbage=N   N random bytes (default 16; never a frame start) go out before the answer
//   cut         the connection is closed instead of answering
//   dm          an HDLC link answers DM and drops the link (ignored over the wrapper)
//   exception   the APDU answer is replaced by an exception-response
// @N applies the rule to the N-th request of each connection (counted from 1), %RATE to each request
// with that probability (0 to 1). The first rule that applies to a request wins.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace metersim {

enum class TFaultKind { None, Drop, Delay, Corrupt, Garbage, Cut, Dm, Exception };

struct TFaultRule {
    TFaultKind FKind = TFaultKind::None;
    uint32_t FArg = 0;
    uint32_t FAt = 0;    // request number, 0 = by rate
    double FRate = 0;
};

// Parses one rule; false with a message for a malformed one.
bool ParseFaultRule(const std::string& text, TFaultRule& rule, std::string& error);
const char* FaultName(TFaultKind kind);

// The decision for one request of one connection.
struct TFaultDecision {
    TFaultKind FKind = TFaultKind::None;
    uint32_t FArg = 0;
};

// Per-connection fault state: its own generator (seed mixed with the connection number) and request count.
class TSimFaults {
public:
    TSimFaults(const std::vector<TFaultRule>& rules, uint64_t seed, uint32_t connection);
    TFaultDecision Next();
    // Random numbers for corrupting and garbage, from the same generator.
    uint32_t Random(uint32_t below);
    uint32_t Requests() const { return FRequests; }

private:
    const std::vector<TFaultRule>& FRules;
    std::mt19937_64 FRandom;
    uint32_t FRequests = 0;
};

}  // namespace metersim
