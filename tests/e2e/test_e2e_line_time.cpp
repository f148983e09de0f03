// The time of one conversation over a serial line paced at 9600 baud against the line time of its bytes:
// plugin-host reads 10 registers of the simulated meter with list requests over a pseudo-terminal whose
// meter side sends no faster than 9600 baud (10 bits per byte). The second poll is measured (the first one
// also reads the object list): SNRM/UA, AARQ/AARE, then the scalers and values of the 10 registers (scalers
// are read again on every association) in two get-with-list requests of 10 attributes each; from the meter's
// receipt of the SNRM to the reader's line "Request ended (success)". The ratio of that time to the line
// time of every byte exchanged is printed; the reader must add no waits of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/e2e_Meter.h"

namespace {

using e2e::Child;
using Clock = std::chrono::steady_clock;

struct TTimedLine {
  Clock::time_point At;
  bool Sim;
  std::string Text;
};

// Collects complete lines of a child's standard error with their arrival time.
void TimeLines(Child& c, bool sim, std::vector<TTimedLine>& lines) {
  auto pending = std::make_shared<std::string>();
  c.OnRead = [&lines, sim, pending](bool err, const std::string& chunk) {
    if (!err) return;
    *pending += chunk;
    for (size_t nl; (nl = pending->find('\n')) != std::string::npos;) {
      lines.push_back({Clock::now(), sim, pending->substr(0, nl)});
      pending->erase(0, nl + 1);
    }
  };
}

// Bytes of a trace line "7E A0 ... 7E # c1 rx".
size_t FrameBytes(const std::string& line) {
  const size_t hash = line.find('#');
  const std::string hex = line.substr(0, hash);
  size_t digits = 0;
  for (char ch : hex) digits += std::isxdigit(static_cast<unsigned char>(ch)) != 0;
  return digits / 2;
}

TEST(MeterLineTime, TenRegistersInOneListRequestAt9600Baud) {
  const e2e::TDataFolder data("line_time_data");
  Child sim(METER_SIM, {"--serial", "--pace", "--baud", "9600", "--trace", "-"});
  const std::string channel = e2e::ChannelOf(sim);
  ASSERT_EQ(channel.rfind("pty:", 0), 0u) << sim.StdErr;
  std::string items;
  for (const char* obis : {"1.0.1.8.0.255", "1.0.2.8.0.255", "1.0.1.8.1.255", "1.0.1.8.2.255", "1.0.32.7.0.255",
                           "1.0.52.7.0.255", "1.0.72.7.0.255", "1.0.31.7.0.255", "1.0.14.7.0.255", "1.0.1.7.0.255"}) {
    std::string name = std::string("R_") + obis;
    for (char& ch : name)
      if (ch == '.') ch = '_';
    items += "<Item><Name>" + name + "</Name><OBIS>" + obis + ":2</OBIS><ObjType>3</ObjType></Item>";
  }
  // The poll interval counts from the send: 10 s leave the first read (object list included) time to end and
  // the idle close (3 s after it) time to come before the second poll, which so opens a fresh association.
  const std::string cfg = e2e::TempFile(
      "line_time.xml",
      "<CONFIG><Request caption=\"lt\"><Enabled check=\"2\"/><ClientAddr>16</ClientAddr><ServerAddr1>17</ServerAddr1>"
      "<ServerAddr2>1</ServerAddr2><DlmsAddressSize>2</DlmsAddressSize><DlmsMode>0</DlmsMode><Timeout>10000</Timeout>"
      "<RequestMethod><MethodPoll check=\"2\"><PollInterval>10</PollInterval><PollUnits>S</PollUnits></MethodPoll>"
      "</RequestMethod><Response>" + items + "</Response></Request></CONFIG>");

  std::vector<TTimedLine> lines;
  TimeLines(sim, true, lines);
  Child host({READER_PLUGIN, "--source", "lt=serial:" + channel.substr(4) + ":9600", "--config", "lt=" + cfg});
  TimeLines(host, false, lines);
  auto successes = [&] {
    int n = 0;
    for (const auto& l : lines) n += !l.Sim && l.Text.find("Request ended (success)") != std::string::npos;
    return n;
  };
  // Both children are drained in turns, so both time their lines as they come.
  const auto until = Clock::now() + std::chrono::seconds(90);
  while (successes() < 2 && Clock::now() < until) {
    host.Drain(5);
    sim.Drain(5);
  }
  ::kill(host.Pid, SIGTERM);
  EXPECT_EQ(host.Wait(30000), 0);
  ::kill(sim.Pid, SIGTERM);
  EXPECT_EQ(sim.Wait(10000), 0);
  std::remove(cfg.c_str());
  ASSERT_EQ(successes(), 2) << host.StdErr;

  // The second conversation: from the second SNRM the meter received to the second success.
  int snrm = 0, done = 0;
  Clock::time_point from{}, to{};
  size_t readerBytes = 0, meterBytes = 0, lists = 0;
  for (const auto& l : lines) {
    const bool rx = l.Sim && l.Text[0] != '#' && l.Text.size() > 2 && l.Text.rfind("rx") == l.Text.size() - 2;
    // SNRM: 7E A0 len, server 02 23 (logical 1, physical 17), client 21, control 93.
    if (rx && l.Text.rfind("7E A0 08 02 23 21 93", 0) == 0 && ++snrm == 2) from = l.At;
    if (snrm >= 2 && done < 2 && l.Sim && l.Text[0] != '#') {
      (rx ? readerBytes : meterBytes) += FrameBytes(l.Text);
      lists += rx && l.Text.find("C0 03 C1") != std::string::npos;
    }
    if (!l.Sim && l.Text.find("Request ended (success)") != std::string::npos && ++done == 2) to = l.At;
  }
  ASSERT_EQ(snrm >= 2, true);
  const double seconds = std::chrono::duration<double>(to - from).count();
  const size_t bytes = readerBytes + meterBytes;
  const double lineSeconds = static_cast<double>(bytes) * 10 / 9600;
  const double meterSeconds = static_cast<double>(meterBytes) * 10 / 9600;
  std::printf("line time: %zu bytes (reader %zu, meter %zu), %.3f s on the line at 9600 baud (meter's %.3f s), "
              "conversation %.3f s, ratio %.3f (to the meter's paced bytes alone %.3f)\n",
              bytes, readerBytes, meterBytes, lineSeconds, meterSeconds, seconds, seconds / lineSeconds,
              seconds / meterSeconds);
  EXPECT_EQ(lists, 2u) << "10 scalers and 10 values, at most 10 attributes per get-with-list request";
  // Only the meter's side of a pseudo-terminal is paced; the reader's requests arrive at once. The goal holds
  // for a plain build; under the sanitizers (and an emulated CPU) each message costs more.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(seconds / lineSeconds, 2.5);
#else
  EXPECT_LE(seconds / lineSeconds, 1.1);
#endif
}

}  // namespace
