// Helpers of the end-to-end tests that read the simulated meter with plugin-host.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/e2e_Child.h"

namespace e2e {

// Waits for the simulator's one READY line; returns its channel ("tcp:HOST:PORT"), empty when none came.
inline std::string ChannelOf(Child& sim) {
    const bool ready = sim.WaitFor([&] { return sim.StdOut.find('\n') != std::string::npos; }, 30000);
    if (!ready || sim.StdOut.rfind("READY ", 0) != 0) return {};
    return sim.StdOut.substr(6, sim.StdOut.find('\n') - 6);
}

// The JSON rows of one data source.
inline std::vector<std::string> RowsOf(const std::string& out, const std::string& source) {
    std::vector<std::string> rows;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out.substr(at, nl - at);
        if (line.find("\"DATA_SOURCE_NAME\":\"" + source + "\"") != std::string::npos) rows.push_back(line);
    }
    return rows;
}

}  // namespace e2e
