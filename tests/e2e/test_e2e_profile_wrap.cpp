// Load profiles as field meters keep them: full, wrapping while they are read, capturing while nobody reads.
// meter-sim runs its clock 900 times as fast, so its 15-minute profile captures every second and a buffer of
// a few entries wraps every few seconds. plugin-host reads it with dlmscosem.so, is killed (SIGKILL) and started
// again, or stopped for longer than the buffer lasts; every capture must arrive exactly once, and what the
// meter no longer holds is one gap line. Meters that answer badly (entries in use above the capacity, capture
// times going back, rows with a column too many) and damaged position files end in a log line, never in an
// endless read or a repeated row.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_Child.h"
#include "tests/e2e/e2e_Meter.h"

namespace {

using e2e::ChannelOf;
using e2e::Child;
using e2e::FieldOf;
using e2e::RowsOf;

constexpr long long kPeriod = 900;  // seconds of the meter's clock: one second of real time

// A meter on summer time whose profile (clock, energy) captures every 15 minutes of its clock and holds
// `entries` rows; extra: attributes of the profile element.
std::string MeterXml(int entries, const std::string& extra) {
    return "<meter name=\"SIM0000000017\" utc-offset=\"60\" summer-time=\"eu\"><device logical=\"1\">"
           "<clock ln=\"0.0.1.0.0.255\"/>"
           "<register ln=\"1.0.1.8.0.255\" type=\"double-long-unsigned\" value=\"100000\" rate=\"4004\" "
           "scaler=\"-1\" unit=\"30\"/>"
           "<profile ln=\"1.0.99.1.0.255\" period=\"900\" entries=\"" +
           std::to_string(entries) + "\" history=\"" + std::to_string(entries) + "\" " + extra +
           "><column class=\"8\" ln=\"0.0.1.0.0.255\" attribute=\"2\"/>"
           "<column class=\"3\" ln=\"1.0.1.8.0.255\" attribute=\"2\"/></profile></device></meter>";
}

const char* const kConfig =
    "<CONFIG><Request caption=\"Profile\"><Enabled check=\"2\"/>"
    "<ClientAddr>16</ClientAddr><ServerAddr1>17</ServerAddr1><ServerAddr2>1</ServerAddr2>"
    "<DlmsAddressSize>1</DlmsAddressSize><DlmsMode>2</DlmsMode><Timeout>5000</Timeout>"
    "<RequestMethod><MethodPoll check=\"2\"><PollInterval>1</PollInterval><PollUnits>S</PollUnits></MethodPoll>"
    "</RequestMethod><Response><Item><Name>LP</Name><OBIS>1.0.99.1.0.255:2</OBIS><ObjType>7</ObjType></Item>"
    "</Response></Request></CONFIG>";

// The date-time text of key as seconds (its fields taken as UTC); -1 when absent.
long long SecondsOf(const std::string& row, const std::string& key) {
    const std::string v = FieldOf(row, key);
    std::tm t{};
    if (v.size() < 20 || std::sscanf(v.c_str() + 1, "%d-%d-%dT%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                                     &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<long long>(::timegm(&t));
}

class ProfileField : public testing::Test {
protected:
    void SetUp() override {
        FData = std::make_unique<e2e::TDataFolder>("wrap");
        FConfig = e2e::TempFile("wrap_config.xml", kConfig);
    }
    void TearDown() override {
        FSim.reset();
        FData.reset();
        std::remove(FConfig.c_str());
        if (!FMeter.empty()) std::remove(FMeter.c_str());
    }
    void StartMeter(int entries, const std::string& extra = "") {
        FMeter = e2e::TempFile("wrap_meter.xml", MeterXml(entries, extra));
        FSim = std::make_unique<Child>(METER_SIM, std::vector<std::string>{"--meter", FMeter, "--time-scale", "900"});
        FChannel = ChannelOf(*FSim);
        ASSERT_FALSE(FChannel.empty()) << FSim->StdOut << FSim->StdErr;
    }
    std::unique_ptr<Child> StartHost() {
        return std::make_unique<Child>(
            std::vector<std::string>{READER_PLUGIN, "--source", "p=" + FChannel, "--config", "p=" + FConfig});
    }
    // Runs plugin-host until done() or the time is up, then ends it with the signal; its rows are added.
    std::string Run(const std::function<bool(const Child&)>& done, int ms, int signal) {
        std::unique_ptr<Child> host = StartHost();
        host->WaitFor([&] { return done(*host); }, ms);
        ::kill(host->Pid, signal);
        host->Wait(20000);
        for (const std::string& row : RowsOf(host->StdOut, "p")) Rows.push_back(row);
        Log += host->StdErr;
        return host->StdErr;
    }
    // The file of the profile's position (after a first run).
    std::string InfoFile() const {
        const char* root = ::getenv("DLMS_COMMON_APPDATA");
        for (const auto& f : std::filesystem::recursive_directory_iterator(root))
            if (f.path().filename().string().find("_1.0.99.1.0.255.xml") != std::string::npos) return f.path().string();
        return {};
    }
    std::size_t Count(const std::string& text) const {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = Log.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }
    // The capture times in UTC, in delivery order; every row carries one.
    std::vector<long long> Times() const {
        std::vector<long long> t;
        for (const std::string& row : Rows) t.push_back(SecondsOf(row, "CAPTURE_TIME_UTC"));
        return t;
    }

    std::unique_ptr<e2e::TDataFolder> FData;
    std::string FConfig, FMeter, FChannel;
    std::unique_ptr<Child> FSim;
    std::vector<std::string> Rows;
    std::string Log;
};

// Every capture once, none missing: consecutive rows lie one period apart.
void ExpectEveryCaptureOnce(const std::vector<long long>& times, const std::string& log) {
    ASSERT_GE(times.size(), 2u) << log;
    for (std::size_t i = 1; i < times.size(); ++i)
        ASSERT_EQ(times[i] - times[i - 1], kPeriod) << "row " << i << "\n" << log;
}

// Through several wraps of a buffer of six entries, killed once and started again, by range and by entry.
TEST_F(ProfileField, WrappingProfileThroughAKillEveryCaptureOnce) {
    for (const char* how : {"", "range=\"false\""}) {
        SCOPED_TRACE(*how ? "by entry" : "by range");
        Rows.clear();
        Log.clear();
        TearDown();
        SetUp();
        StartMeter(6, how);
        // The first run: the six rows held and the next captures; killed while it reads.
        Run([&](const Child& h) { return RowsOf(h.StdOut, "p").size() >= 8; }, 20000, SIGKILL);
        const std::size_t first = Rows.size();
        ASSERT_GE(first, 8u) << Log;
        // The second run: the captures made meanwhile, then more than a wrap of the buffer.
        Run([&](const Child& h) { return RowsOf(h.StdOut, "p").size() >= 6; }, 20000, SIGTERM);
        ASSERT_GE(Rows.size(), first + 6) << Log;
        ExpectEveryCaptureOnce(Times(), Log);
        EXPECT_EQ(Count("Gap in the profile"), 0u) << Log;
        // No error but the meter's refusal of the read by range.
        for (const std::string& line : e2e::LinesOf(Log))
            if (line.rfind("error ", 0) == 0) {
                EXPECT_NE(line.find("scope of access violated"), std::string::npos) << line;
            }
        // The meter's local time stays in the row's time stamp; scaled energy grows.
        const std::string& row = Rows.back();
        EXPECT_EQ(FieldOf(row, "DATE_TIME_STAMP"), FieldOf(row, "LP_0_0_1_0_0_255")) << row;
        EXPECT_NE(FieldOf(row, "LP_1_0_1_8_0_255").find('.'), std::string::npos) << "scaled by 0.1: " << row;
        if (*how) {
            EXPECT_NE(Log.find("does not read the profile by range"), std::string::npos) << Log;
        }
    }
}

// Stopped for longer than the buffer lasts: the captures pushed out meanwhile are one gap line, nothing is
// repeated or filled in.
TEST_F(ProfileField, DowntimeLongerThanTheBufferIsOneGapLine) {
    StartMeter(4);
    Run([&](const Child& h) { return RowsOf(h.StdOut, "p").size() >= 5; }, 20000, SIGTERM);
    const std::size_t first = Rows.size();
    ASSERT_GE(first, 5u) << Log;
    std::this_thread::sleep_for(std::chrono::seconds(7));  // seven captures; the buffer holds four
    Run([&](const Child& h) { return h.ErrHas("Gap in the profile") && RowsOf(h.StdOut, "p").size() >= 5; }, 20000,
        SIGTERM);
    ASSERT_EQ(Count("Gap in the profile"), 1u) << Log;
    const std::vector<long long> t = Times();
    ASSERT_GT(t.size(), first + 1) << Log;
    // Before and after the gap every capture once; across it at least the captures of the downtime are missing.
    ExpectEveryCaptureOnce(std::vector<long long>(t.begin(), t.begin() + static_cast<long>(first)), Log);
    ExpectEveryCaptureOnce(std::vector<long long>(t.begin() + static_cast<long>(first), t.end()), Log);
    EXPECT_GE(t[first] - t[first - 1], 4 * kPeriod) << Log;
    // The gap line names the capture delivered last and the oldest one held.
    const std::size_t at = Log.find("Gap in the profile");
    const std::string line = Log.substr(at, Log.find('\n', at) - at);
    const std::string last = FieldOf(Rows[first - 1], "LP_0_0_1_0_0_255"), next = FieldOf(Rows[first], "LP_0_0_1_0_0_255");
    EXPECT_NE(line.find(last.substr(1, 10) + " " + last.substr(12, 8)), std::string::npos) << line << " " << last;
    EXPECT_NE(line.find(next.substr(1, 10) + " " + next.substr(12, 8)), std::string::npos) << line << " " << next;
}

// No capture twice among the rows.
void ExpectNoRowTwice(const std::vector<std::string>& rows, const std::string& log) {
    std::set<std::string> seen;
    for (const std::string& row : rows)
        EXPECT_TRUE(seen.insert(FieldOf(row, "LP_0_0_1_0_0_255") + FieldOf(row, "LP_1_0_1_8_0_255")).second)
            << row << "\n" << log;
}

// Meters that answer badly: a clear line, no endless read, no repeated row.
TEST_F(ProfileField, BadAnswers) {
    struct Case {
        const char* name;
        int entries;          // the profile's capacity
        const char* profile;  // attributes of the meter's profile
        const char* line;     // expected in the log
        bool rows;            // rows are delivered
    };
    const Case cases[] = {
        {"entries in use above profile entries", 4, "in-use-excess=\"5\"", "above profile entries 4", true},
        // A buffer that still holds the capture delivered last when the times go back: no capture is lost.
        {"capture times go backwards", 12, "set-back=\"7200\" set-back-after=\"8\"", "Capture times go backwards",
         true},
        {"a column too many", 4, "extra-cell=\"true\"", "values in a row, the profile has 2 columns", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows.clear();
        Log.clear();
        TearDown();
        SetUp();
        StartMeter(c.entries, c.profile);
        // The line, then more polls: rows enough, or the line again.
        Run([&](const Child& h) {
            const std::size_t at = h.StdErr.find(c.line);
            if (at == std::string::npos) return false;
            return c.rows ? RowsOf(h.StdOut, "p").size() >= 3 : h.StdErr.find(c.line, at + 1) != std::string::npos;
        }, 20000, SIGTERM);
        EXPECT_NE(Log.find(c.line), std::string::npos) << Log;
        EXPECT_EQ(!Rows.empty(), c.rows) << Log;
        ExpectNoRowTwice(Rows, Log);
    }
}

// A position file damaged between two runs: the read goes on after the newest capture, nothing is repeated.
TEST_F(ProfileField, DamagedPositions) {
    struct Case {
        const char* name;
        const char* text;  // written over the position file
        const char* line;  // expected in the log
    };
    const Case cases[] = {
        {"holding garbage", "\x01garbage\n\xff\xfe\n", "cannot be read"},
        {"cut short (no capture time)", "5\n8~0.0.1.0.0.255~2~0|3~1.0", "captures made since the last read may be missing"},
    };
    StartMeter(4);
    Run([&](const Child& h) { return RowsOf(h.StdOut, "p").size() >= 5; }, 20000, SIGTERM);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = InfoFile();
        ASSERT_FALSE(file.empty());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        const std::size_t before = Rows.size();
        const std::string err = Run([&](const Child& h) { return h.ErrHas(c.line) && RowsOf(h.StdOut, "p").size() >= 2; },
                                    20000, SIGTERM);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_GT(Rows.size(), before) << err;
        ExpectNoRowTwice(Rows, Log);
    }
}

}  // namespace
