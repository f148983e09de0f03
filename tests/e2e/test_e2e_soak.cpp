// A bounded soak through the binary interface: one plugin-host with dlmscosem.so polls 20 simulated meters
// (10 over the TCP wrapper, 10 over HDLC on TCP, each a logical device with its own serial number and
// values) while the simulators drop, corrupt, delay and garble answers, send exceptions, cut connections
// and the host refuses sends. 2,000 polls: every poll ends in exactly one line "Request ended (...)"; a
// success brings exactly one row, with its own meter's values; no row is repeated; nothing crashes and the
// sanitizers stay quiet.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_Meter.h"

namespace {

using e2e::Child;

constexpr int kMeters = 20;
constexpr int kPolls = 2000;

std::string Serial(int m) { return "MTR-" + std::to_string(4000 + m * 37); }
std::string Energy(int m) { return std::to_string(100000 + m * 1111); }
// Raw 2300 + m with scaler -1.
double Voltage(int m) { return (2300 + m) / 10.0; }

std::string MeterDescription() {
  std::ostringstream x;
  x << "<meter name=\"SOAK\" manufacturer=\"SIM\" physical=\"17\"><client address=\"16\" auth=\"none\"/>";
  for (int m = 1; m <= kMeters; ++m)
    x << "<device logical=\"" << m << "\">"
      << "<data ln=\"0.0.96.1.0.255\" type=\"visible-string\" value=\"" << Serial(m) << "\"/>"
      << "<register ln=\"1.0.1.8.0.255\" type=\"double-long-unsigned\" value=\"" << Energy(m)
      << "\" scaler=\"0\" unit=\"30\"/>"
      << "<register ln=\"1.0.32.7.0.255\" type=\"long-unsigned\" value=\"" << 2300 + m
      << "\" scaler=\"-1\" unit=\"35\"/></device>";
  x << "</meter>";
  return x.str();
}

// Meter m over the wrapper (mode 2, one-byte address) or HDLC (mode 0, logical m and physical 17 in two bytes).
std::string MeterConfig(int m, bool wrapper) {
  std::ostringstream x;
  x << "<CONFIG><Request caption=\"m" << m << "\"><Enabled check=\"2\"/><ClientAddr>16</ClientAddr>"
    << "<ServerAddr1>17</ServerAddr1><ServerAddr2>" << m << "</ServerAddr2><DlmsAddressSize>" << (wrapper ? 1 : 2)
    << "</DlmsAddressSize><DlmsMode>" << (wrapper ? 2 : 0) << "</DlmsMode><Timeout>700</Timeout>"
    << "<RequestMethod><MethodPoll check=\"2\"><PollInterval>400</PollInterval></MethodPoll></RequestMethod>"
    << "<Response><Item><Name>SERIAL</Name><OBIS>0.0.96.1.0.255:2</OBIS><ObjType>1</ObjType></Item>"
    << "<Item><Name>ENERGY</Name><OBIS>1.0.1.8.0.255:2</OBIS><ObjType>3</ObjType></Item>"
    << "<Item><Name>VOLTAGE</Name><OBIS>1.0.32.7.0.255:2</OBIS><ObjType>3</ObjType></Item>"
    << "</Response></Request></CONFIG>";
  return x.str();
}

// The number of "Request ended" lines in the log text (a folded repeat " xN" counts N times).
struct Endings {
  int Total = 0, Successes = 0;
  std::map<std::string, int> Failures;  // by the status in parentheses
};

Endings EndingsOf(const std::vector<std::string>& log) {
  Endings e;
  for (const std::string& line : log) {
    const size_t at = line.find("Request ended (");
    if (at == std::string::npos) continue;
    const size_t close = line.find(')', at);
    const std::string status = line.substr(at + 15, close - at - 15);
    int n = 1;
    if (const size_t x = line.rfind(" x"); x != std::string::npos && x > close) n = std::atoi(line.c_str() + x + 2);
    e.Total += n;
    if (status == "success") e.Successes += n;
    else e.Failures[status] += n;
  }
  return e;
}

int TotalEndings(const std::string& err) {
  int n = 0;
  for (size_t at = 0; (at = err.find("Request ended (", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(MeterSoak, TwentyMetersTwoThousandPollsWithFaults) {
  const e2e::TDataFolder data("soak_data");
  const std::string meterFile = e2e::TempFile("soak_meter.xml", MeterDescription());
  // Corruption only where a frame check sees it: the wrapper rides on TCP, which has its own.
  Child wrapperSim(METER_SIM, {"--meter", meterFile, "--seed", "11", "--fault", "drop%0.02", "--fault",
                               "garbage=24%0.02", "--fault", "exception%0.01", "--fault", "delay=900%0.01", "--fault",
                               "cut%0.004"});
  Child hdlcSim(METER_SIM, {"--hdlc", "--meter", meterFile, "--seed", "12", "--fault", "drop%0.02", "--fault",
                            "corrupt%0.03", "--fault", "garbage=24%0.02", "--fault", "exception%0.01", "--fault",
                            "dm%0.004", "--fault", "cut%0.004"});
  const std::string wrapper = e2e::ChannelOf(wrapperSim), hdlc = e2e::ChannelOf(hdlcSim);
  ASSERT_FALSE(wrapper.empty()) << wrapperSim.StdErr;
  ASSERT_FALSE(hdlc.empty()) << hdlcSim.StdErr;

  std::vector<std::string> args = {READER_PLUGIN, "--fail-sends", "0.01"}, configs;
  for (int m = 1; m <= kMeters; ++m) {
    const bool w = m <= kMeters / 2;
    const std::string id = "m" + std::to_string(m);
    configs.push_back(e2e::TempFile("soak_" + id + ".xml", MeterConfig(m, w)));
    args.insert(args.end(), {"--source", id + "=" + (w ? wrapper : hdlc), "--config", id + "=" + configs.back()});
  }
  const auto start = std::chrono::steady_clock::now();
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  Child host(args);
  const bool enough = host.WaitFor([&] { return TotalEndings(host.StdErr) >= kPolls; }, 400000);
  ::kill(host.Pid, SIGTERM);
  const int status = host.Wait(60000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // CPU time of plugin-host (the simulators are still running, so the only child reaped meanwhile).
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double hostCpu = cpu(after) - cpu(before);
  if (const char* keep = std::getenv("DLMS_E2E_KEEP")) {  // for a look at a failed run
    std::ofstream(std::string(keep) + "/soak.err") << host.StdErr;
    std::ofstream(std::string(keep) + "/soak.out") << host.StdOut;
  }
  EXPECT_EQ(status, 0) << host.StdErr.substr(host.StdErr.size() > 20000 ? host.StdErr.size() - 20000 : 0);
  ASSERT_TRUE(enough) << "only " << TotalEndings(host.StdErr) << " polls ended in " << seconds << " s";
  for (const char* bad : {"AddressSanitizer", "runtime error", "LeakSanitizer"})
    EXPECT_EQ(host.StdErr.find(bad), std::string::npos) << bad;

  int total = 0, rowsTotal = 0, refused = 0;
  std::map<std::string, int> failures;
  for (int m = 1; m <= kMeters; ++m) {
    const std::string id = "m" + std::to_string(m);
    SCOPED_TRACE(id);
    const bool w = m <= kMeters / 2;
    const Endings e = EndingsOf(e2e::LogOf(host.StdErr, id));
    const std::vector<std::string> rows = e2e::RowsOf(host.StdOut, id);
    // A success and nothing else brings a row, exactly one.
    EXPECT_EQ(static_cast<int>(rows.size()), e.Successes);
    EXPECT_GT(e.Successes, e.Total / 2) << "the meter keeps being read after faults";
    std::set<std::string> stamps;
    for (const std::string& row : rows) {
      EXPECT_EQ(e2e::FieldOf(row, "SERIAL"), "\"" + Serial(m) + "\"") << row;
      EXPECT_EQ(e2e::FieldOf(row, "ENERGY"), Energy(m)) << row;
      EXPECT_DOUBLE_EQ(std::atof(e2e::FieldOf(row, "VOLTAGE").c_str()), Voltage(m)) << row;
      EXPECT_EQ(e2e::FieldOf(row, "SERVER_ADDRESS"), std::to_string(w ? m : (m << 7) | 17)) << row;
      EXPECT_EQ(e2e::FieldOf(row, "CLIENT_ADDRESS"), "16") << row;
      EXPECT_TRUE(stamps.insert(e2e::FieldOf(row, "DATE_TIME_STAMP")).second) << "row repeated: " << row;
    }
    total += e.Total;
    rowsTotal += static_cast<int>(rows.size());
    for (const auto& [k, n] : e.Failures) failures[k] += n;
  }
  for (const std::string& line : e2e::LinesOf(host.StdErr)) refused += line.find("refused a send") != std::string::npos;
  // Every row belongs to one of the meters.
  EXPECT_EQ(static_cast<int>(e2e::LinesOf(host.StdOut).size()), rowsTotal);
  EXPECT_GE(total, kPolls);
  // The faults were there, and they ended in failures of their kind.
  EXPECT_GT(failures["timeout"], 0);
  EXPECT_GT(failures["bad reply"], 0);
  EXPECT_GT(refused, 0);
  std::string summary;
  for (const auto& [k, n] : failures) summary += " " + k + "=" + std::to_string(n);
  std::printf("soak: %d polls in %.1f s (plugin-host CPU %.1f s, peak RSS of reaped children %ld KiB), %d rows, "
              "failures:%s, refused sends %d\n",
              total, seconds, hostCpu, static_cast<long>(after.ru_maxrss), rowsTotal, summary.c_str(), refused);

  for (Child* sim : {&wrapperSim, &hdlcSim}) {
    ::kill(sim->Pid, SIGTERM);
    EXPECT_EQ(sim->Wait(10000), 0);
  }
  for (const std::string& c : configs) std::remove(c.c_str());
  std::remove(meterFile.c_str());
}

}  // namespace
