// Schedules end to end: plugin-host loads dlmscosem.so and reads meter-sim over the TCP wrapper; the reads
// are counted on the meter's side, in the simulator's frame trace (every frame it receives, as hex):
//   - a once-request is read once per start, however long the reader runs;
//   - a request of the host event "PORT-OPEN" is read once, when plugin-host opens the channel;
//   - a poll every second is read every second, also when each answer takes 400 ms (the interval counts
//     from the send, not from the answer).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_Meter.h"

namespace {

using e2e::ChannelOf;
using e2e::Child;
using e2e::RowsOf;

// The attribute each request reads, as the bytes of its descriptor in a get-request (class, logical name,
// attribute 2): one object per request, none that the reader reads on its own (it reads the logical device
// name 0.0.42.0.0.255 to know the meter), so each count belongs to one schedule. A request counts once per
// get-request (the first read of the register also asks for its scaler, attribute 3, in the same list).
constexpr const char* kOnceObject = "00 01 00 00 60 01 00 FF 02";   // data 0.0.96.1.0.255, serial number
constexpr const char* kEventObject = "00 01 00 00 60 0E 00 FF 02";  // data 0.0.96.14.0.255, tariff
constexpr const char* kPollObject = "00 03 01 00 20 07 00 FF 02";   // register 1.0.32.7.0.255, voltage

std::string Request(const std::string& caption, const std::string& method, const std::string& obis, int type,
                    const std::string& name) {
    return "<Request caption=\"" + caption + "\"><Enabled check=\"2\"/><ClientAddr>16</ClientAddr>"
           "<ServerAddr1>17</ServerAddr1><ServerAddr2>1</ServerAddr2><DlmsAddressSize>1</DlmsAddressSize>"
           "<DlmsMode>2</DlmsMode><Timeout>5000</Timeout><RequestMethod>" + method + "</RequestMethod><Response>"
           "<Item><Name>" + name + "</Name><OBIS>" + obis + ":2</OBIS><ObjType>" + std::to_string(type) +
           "</ObjType></Item></Response></Request>";
}

const std::string kOnce = Request("once", "<MethodOnce check=\"2\"/>", "0.0.96.1.0.255", 1, "SERIAL");
const std::string kEvent =
    Request("event", "<MethodEvent check=\"2\"><EventId>PORT-OPEN</EventId></MethodEvent>", "0.0.96.14.0.255", 1, "TARIFF");
const std::string kPoll = Request(
    "poll", "<MethodPoll check=\"2\"><PollInterval>1</PollInterval><PollUnits>S</PollUnits></MethodPoll>",
    "1.0.32.7.0.255", 3, "VOLTAGE");

// The simulator with its frame trace on standard error; each received frame's line with its arrival time.
struct TracedSim {
    using Clock = std::chrono::steady_clock;
    Child Sim;
    std::string Pending;
    std::vector<std::pair<Clock::time_point, std::string>> Received;

    static std::vector<std::string> WithTrace(std::vector<std::string> args) {
        args.insert(args.end(), {"--trace", "-"});
        return args;
    }

    explicit TracedSim(const std::vector<std::string>& args) : Sim(METER_SIM, WithTrace(args)) {
        Sim.OnRead = [this](bool err, const std::string& block) {
            if (!err) return;
            Pending += block;
            for (size_t nl; (nl = Pending.find('\n')) != std::string::npos; Pending.erase(0, nl + 1)) {
                const std::string line = Pending.substr(0, nl);
                // "<frame as hex> # c<connection> rx"; notes (bad frames, cuts) start with "#".
                if (line.size() > 3 && line[0] != '#' && line.compare(line.size() - 3, 3, " rx") == 0)
                    Received.emplace_back(Clock::now(), line);
            }
        };
    }
    // Arrival times of the get-requests (normal, C0 01, or with a list, C0 03) that read one object.
    std::vector<Clock::time_point> ReadsOf(const std::string& object) const {
        std::vector<Clock::time_point> at;
        for (const auto& [when, line] : Received)
            if ((line.find(" C0 01 ") != std::string::npos || line.find(" C0 03 ") != std::string::npos) &&
                line.find(object) != std::string::npos)
                at.push_back(when);
        return at;
    }
};

// The host run with a configuration over the simulator for some seconds, after it exited.
struct HostRun {
    std::unique_ptr<Child> Host;
    int Exit = -1;
};

HostRun RunHost(TracedSim& sim, const std::string& file, int seconds) {
    HostRun run;
    const std::string channel = ChannelOf(sim.Sim);
    if (channel.empty()) return run;
    run.Host = std::make_unique<Child>(std::vector<std::string>{
        READER_PLUGIN, "--source", "m=" + channel, "--config", "m=" + file, "--seconds", std::to_string(seconds)});
    // Both outputs are read while the host runs, so the trace lines are timed as they come.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 30);
    while (std::chrono::steady_clock::now() < until) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(run.Host->Pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == run.Host->Pid)
            break;
        run.Host->Drain(5);
        sim.Sim.Drain(5);
    }
    run.Exit = run.Host->Wait(5000);
    for (int i = 0; i < 20; ++i) sim.Sim.Drain(10);
    return run;
}

TEST(Schedules, OnceAndPortOpenEventAreReadOnceWhilePollsGoOn) {
    e2e::TDataFolder data("schedules_once");
    TracedSim sim({});
    const std::string cfg = e2e::TempFile("schedules_once.xml", "<CONFIG>" + kOnce + kEvent + kPoll + "</CONFIG>");
    const HostRun run = RunHost(sim, cfg, 7);
    std::remove(cfg.c_str());
    ASSERT_TRUE(run.Host) << sim.Sim.StdOut << sim.Sim.StdErr;
    const Child* host = run.Host.get();
    ASSERT_EQ(run.Exit, 0) << host->StdErr;

    const size_t once = sim.ReadsOf(kOnceObject).size(), event = sim.ReadsOf(kEventObject).size(),
                 polls = sim.ReadsOf(kPollObject).size();
    EXPECT_EQ(once, 1u) << host->StdErr;
    EXPECT_EQ(event, 1u) << host->StdErr;
    EXPECT_GE(polls, 2u) << host->StdErr;  // about one a second once the channel is open
    EXPECT_LE(polls, 8u) << host->StdErr;

    // Each read that the meter answered became one row.
    size_t serialRows = 0, tariffRows = 0;
    for (const std::string& row : RowsOf(host->StdOut, "m")) {
        serialRows += row.find("\"SERIAL\":") != std::string::npos;
        tariffRows += row.find("\"TARIFF\":") != std::string::npos;
    }
    EXPECT_EQ(serialRows, 1u) << host->StdOut;
    EXPECT_EQ(tariffRows, 1u) << host->StdOut;
    EXPECT_EQ(host->StdErr.find("\nerror "), std::string::npos) << host->StdErr;

    ::kill(sim.Sim.Pid, SIGTERM);
    EXPECT_EQ(sim.Sim.Wait(10000), 0);
}

TEST(Schedules, APollEverySecondStaysOnItsGridWhenEachAnswerTakes400Ms) {
    e2e::TDataFolder data("schedules_grid");
    TracedSim sim({"--fault", "delay=400%1"});
    const std::string cfg = e2e::TempFile("schedules_grid.xml", "<CONFIG>" + kPoll + "</CONFIG>");
    const HostRun run = RunHost(sim, cfg, 9);
    std::remove(cfg.c_str());
    ASSERT_TRUE(run.Host) << sim.Sim.StdOut << sim.Sim.StdErr;
    const Child* host = run.Host.get();
    ASSERT_EQ(run.Exit, 0) << host->StdErr;

    // From the second read on (the first waits for the association): one a second. Counted from the
    // answer, the interval would be 1.4 s or more.
    const auto reads = sim.ReadsOf(kPollObject);
    ASSERT_GE(reads.size(), 3u) << host->StdErr;
    const double meanMs =
        std::chrono::duration<double, std::milli>(reads.back() - reads[1]).count() / static_cast<double>(reads.size() - 2);
    EXPECT_GT(meanMs, 850) << reads.size() << " reads";
    EXPECT_LT(meanMs, 1250) << reads.size() << " reads";

    ::kill(sim.Sim.Pid, SIGTERM);
    EXPECT_EQ(sim.Sim.Wait(10000), 0);
}

}  // namespace
