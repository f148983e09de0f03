// A load profile end to end: plugin-host with dlmscosem.so reads the simulated meter's profile of two
// hundred entries entry by entry, one JSON row per entry with that entry's capture time. The meter's PDU size
// is so small that every entry crosses a block transfer (get-next). plugin-host is stopped halfway and started
// again: it goes on from the next entry, with neither a gap nor a duplicate.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_Child.h"
#include "tests/e2e/e2e_Meter.h"

namespace {

using e2e::ChannelOf;
using e2e::Child;
using e2e::RowsOf;

constexpr int kEntries = 200;  // history + 1
constexpr int kRegisters = 10;

std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("dlms_profile_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

// A clock and ten energy registers captured every 15 minutes: a row of 2 + 14 + 10 * 5 bytes does not fit
// the meter's 64-byte PDU.
std::string MeterFile() {
    std::string xml = "<meter name=\"SIM0000000017\" max-pdu=\"64\"><device logical=\"1\"><clock ln=\"0.0.1.0.0.255\"/>";
    std::string columns = "<column class=\"8\" ln=\"0.0.1.0.0.255\" attribute=\"2\"/>";
    for (int i = 1; i <= kRegisters; ++i) {
        const std::string ln = "1.0.1.8." + std::to_string(i) + ".255";
        xml += "<register ln=\"" + ln + "\" type=\"double-long-unsigned\" value=\"" + std::to_string(i * 1000000) +
               "\" rate=\"" + std::to_string(400 * i) + "\" unit=\"30\"/>";
        columns += "<column class=\"3\" ln=\"" + ln + "\" attribute=\"2\"/>";
    }
    xml += "<profile ln=\"1.0.99.1.0.255\" period=\"900\" entries=\"960\" history=\"" + std::to_string(kEntries - 1) +
           "\">" + columns + "</profile></device></meter>";
    const std::string path = TempPath("meter.xml");
    std::ofstream(path) << xml;
    return path;
}

std::string ConfigFile() {
    const std::string path = TempPath("config.xml");
    std::ofstream(path) << "<CONFIG><Request caption=\"Profile\"><Enabled check=\"2\"/>"
                        << "<ClientAddr>16</ClientAddr><ServerAddr1>17</ServerAddr1><ServerAddr2>1</ServerAddr2>"
                        << "<DlmsAddressSize>1</DlmsAddressSize><DlmsMode>2</DlmsMode><Timeout>5000</Timeout>"
                        << "<RequestMethod><MethodPoll check=\"2\"><PollInterval>1</PollInterval>"
                        << "<PollUnits>S</PollUnits></MethodPoll></RequestMethod><Response>"
                        << "<Item><Name>LP</Name><OBIS>1.0.99.1.0.255:2</OBIS><ObjType>7</ObjType></Item>"
                        << "</Response></Request></CONFIG>";
    return path;
}

// The number after "key": in a JSON row; -1 when absent.
long long NumberOf(const std::string& row, const std::string& key) {
    const std::size_t at = row.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::stoll(row.substr(at + key.size() + 3));
}

// The date-time text of "key" as seconds (its fields taken as UTC); -1 when absent.
long long TimeOf(const std::string& row, const std::string& key) {
    const std::size_t at = row.find("\"" + key + "\":\"");
    std::tm t{};
    if (at == std::string::npos ||
        std::sscanf(row.c_str() + at + key.size() + 4, "%d-%d-%dT%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<long long>(::timegm(&t));
}

TEST(ProfileReading, EntryByEntryAcrossBlocksAndARestartWithoutGapOrDuplicate) {
    const std::string dataDir = TempPath("data");
    std::filesystem::remove_all(dataDir);
    ::setenv("DLMS_COMMON_APPDATA", dataDir.c_str(), 1);
    const std::string meterFile = MeterFile(), cfg = ConfigFile(), trace = TempPath("trace.hex");
    Child sim(METER_SIM, {"--meter", meterFile, "--trace", trace});
    const std::string channel = ChannelOf(sim);
    ASSERT_FALSE(channel.empty()) << sim.StdOut << sim.StdErr;
    const std::vector<std::string> args = {READER_PLUGIN, "--source", "p=" + channel, "--config", "p=" + cfg};

    // First run: stopped once about half of the entries are there.
    std::vector<std::string> rows;
    {
        Child host(args);
        const bool half = host.WaitFor([&] { return RowsOf(host.StdOut, "p").size() >= kEntries / 2; }, 120000);
        ::kill(host.Pid, SIGTERM);
        EXPECT_EQ(host.Wait(30000), 0) << host.StdErr;
        ASSERT_TRUE(half) << host.StdOut << host.StdErr;
        rows = RowsOf(host.StdOut, "p");
        EXPECT_EQ(host.StdErr.find("\nerror "), std::string::npos) << host.StdErr;
    }
    const std::size_t firstRun = rows.size();
    ASSERT_LT(firstRun, static_cast<std::size_t>(kEntries));

    // Second run: from the next entry to the last one.
    {
        Child host(args);
        const bool done = host.WaitFor([&] { return host.ErrHas("There is no new data to read."); }, 120000);
        ::kill(host.Pid, SIGTERM);
        EXPECT_EQ(host.Wait(30000), 0) << host.StdErr;
        ASSERT_TRUE(done) << host.StdOut << host.StdErr;
        for (const std::string& row : RowsOf(host.StdOut, "p")) rows.push_back(row);
        EXPECT_EQ(host.StdErr.find("\nerror "), std::string::npos) << host.StdErr;
    }

    // Entries 1, 2, 3, ... in order, each once; each row 15 minutes after the previous one, stamped with its
    // own capture time; the registers' values grow with time.
    ASSERT_GE(rows.size(), static_cast<std::size_t>(kEntries));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        ASSERT_EQ(NumberOf(row, "ENTRY"), static_cast<long long>(i + 1)) << (i == firstRun ? "after the restart: " : "")
                                                                         << row;
        const long long t = TimeOf(row, "LP_0_0_1_0_0_255");
        ASSERT_GT(t, 0) << row;
        EXPECT_EQ(TimeOf(row, "DATE_TIME_STAMP"), t) << row;
        for (int k = 1; k <= kRegisters; ++k)
            EXPECT_GT(NumberOf(row, "LP_1_0_1_8_" + std::to_string(k) + "_255"), 0) << row;
        if (i == 0) continue;
        const long long step = t - TimeOf(rows[i - 1], "LP_0_0_1_0_0_255");
        EXPECT_TRUE(step == 900 || step == 900 + 3600 || step == 900 - 3600) << "a summer-time change at most: " << row;
        EXPECT_GT(NumberOf(row, "LP_1_0_1_8_1_255"), NumberOf(rows[i - 1], "LP_1_0_1_8_1_255")) << row;
    }

    ::kill(sim.Pid, SIGTERM);
    EXPECT_EQ(sim.Wait(10000), 0);
    // Every entry crossed a block transfer: the reader asked for the next block at least once per entry.
    std::ifstream in(trace);
    std::size_t nextBlocks = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(" rx") != std::string::npos && line.find("C0 02") != std::string::npos) ++nextBlocks;
    EXPECT_GE(nextBlocks, rows.size());

    for (const std::string& f : {meterFile, cfg, trace}) std::remove(f.c_str());
    std::filesystem::remove_all(dataDir);
    ::unsetenv("DLMS_COMMON_APPDATA");
}

}  // namespace
