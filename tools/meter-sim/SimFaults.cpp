/*
 * Parses fault rules from text and turns them, request by request, into fault decisions for one
 * connection. ParseFaultRule splits a rule into a kind, an optional argument, and either a request
 * number or a rate, checking the range of each. TSimFaults keeps the request count and one 64-bit
 * generator that both Next and Random draw from, so the order of those calls fixes every later
 * value.
 */
#include "tools/meter-sim/SimFaults.h"

#include <cmath>

namespace metersim {

namespace {

// True only when std::stod reads the whole string as a finite number: "12x" fails on the leftover
// character, "inf" and "nan" fail the finiteness test, and parse errors thrown by stod become
// false.
bool ParseNumber(const std::string& text, double& v) {
    if (text.empty()) return false;
    std::size_t used = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size() && std::isfinite(v);
}

}  // namespace

// "none" is included here although the parser accepts no such kind; a value outside the
// enumeration yields "?".
const char* FaultName(TFaultKind kind) {
    switch (kind) {
    case TFaultKind::None: return "none";
    case TFaultKind::Drop: return "drop";
    case TFaultKind::Delay: return "delay";
    case TFaultKind::Corrupt: return "corrupt";
    case TFaultKind::Garbage: return "garbage";
    case TFaultKind::Cut: return "cut";
    case TFaultKind::Dm: return "dm";
    case TFaultKind::Exception: return "exception";
    }
    return "?";
}

// The first '@' or '%' splits the rule: "garbage=32%0.25" gives the head "garbage=32" and the rate
// 0.25, while a second marker stays in the number and makes it fail.
bool ParseFaultRule(const std::string& text, TFaultRule& rule, std::string& error) {
    rule = TFaultRule{};
    std::string head = text;
    const std::size_t at = text.find_first_of("@%");
    if (at == std::string::npos) {
        error = "fault '" + text + "' needs @N or %RATE";
        return false;
    }
    head = text.substr(0, at);
    const std::string when = text.substr(at + 1);
    double v = 0;
    if (!ParseNumber(when, v)) {
        error = "fault '" + text + "': '" + when + "' is not a number";
        return false;
    }
    if (text[at] == '@') {
        // A request number of 0 is refused because 0 in FAt marks a rate rule.
        if (v < 1 || v > 4294967295.0 || v != std::floor(v)) {
            error = "fault '" + text + "': the request number must be a whole number from 1";
            return false;
        }
        rule.FAt = static_cast<uint32_t>(v);
    } else {
        if (v < 0 || v > 1) {
            error = "fault '" + text + "': the rate must lie from 0 to 1";
            return false;
        }
        rule.FRate = v;
    }
    std::string name = head, arg;
    const std::size_t eq = head.find('=');
    if (eq != std::string::npos) {
        name = head.substr(0, eq);
        arg = head.substr(eq + 1);
    }
    static const std::pair<const char*, TFaultKind> kKinds[] = {
        {"drop", TFaultKind::Drop},   {"delay", TFaultKind::Delay}, {"corrupt", TFaultKind::Corrupt},
        {"garbage", TFaultKind::Garbage}, {"cut", TFaultKind::Cut}, {"dm", TFaultKind::Dm},
        {"exception", TFaultKind::Exception}};
    for (const auto& k : kKinds)
        if (name == k.first) rule.FKind = k.second;
    if (rule.FKind == TFaultKind::None) {
        error = "fault '" + text + "': unknown kind '" + name + "'";
        return false;
    }
    rule.FArg = rule.FKind == TFaultKind::Delay ? 1000 : rule.FKind == TFaultKind::Garbage ? 16 : 0;
    if (!arg.empty()) {
        if ((rule.FKind != TFaultKind::Delay && rule.FKind != TFaultKind::Garbage) || !ParseNumber(arg, v) || v < 1 ||
            v > (rule.FKind == TFaultKind::Delay ? 600000 : 4096) || v != std::floor(v)) {
            error = "fault '" + text + "': bad argument '" + arg + "'";
            return false;
        }
        rule.FArg = static_cast<uint32_t>(v);
    }
    return true;
}

// Mixing the connection number into the seed gives each connection its own repeatable sequence
// from one seed. The rules are held by reference, so the vector must outlive this object.
TSimFaults::TSimFaults(const std::vector<TFaultRule>& rules, uint64_t seed, uint32_t connection)
    : FRules(rules), FRandom(seed ^ (0x9E3779B97F4A7C15ull * (static_cast<uint64_t>(connection) + 1))) {}

uint32_t TSimFaults::Random(uint32_t below) {
    if (below == 0) return 0;
    return static_cast<uint32_t>(FRandom() % below);
}

// The count rises first, so the first request is number 1 and matches @1. A rate draw is the top
// 53 bits scaled below 1, so rate 1 always applies and rate 0 never does.
TFaultDecision TSimFaults::Next() {
    ++FRequests;
    TFaultDecision d;
    for (const auto& r : FRules) {
        // Draw for every rate rule whether it applies or not, so the sequence depends only on the seed.
        bool applies = false;
        if (r.FAt != 0) {
            applies = r.FAt == FRequests;
        } else {
            const double draw = static_cast<double>(FRandom() >> 11) / 9007199254740992.0;
            applies = draw < r.FRate;
        }
        if (applies && d.FKind == TFaultKind::None) {
            d.FKind = r.FKind;
            d.FArg = r.FArg;
        }
    }
    return d;
}

}  // namespace metersim
