// Conversations of the meter reader end to end, one plugin-host with one data source per case: no, low and
// high authentication (SHA-256, and GMAC with its keys in the configuration), list reads, single reads of a
// meter that offers no lists, a
// dropped answer that times out and is sent again, an exception response, a rejected association, a
// configuration that does not parse, and the idle link closed 3 s after the last read. Each case ends in
// its log line and, where the meter answers, in rows with the meter's values; the polls go on after every
// failure; no password or key shows in a log line or a row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_Meter.h"

namespace {

using e2e::Child;

// The keys and system title of the built-in meter's GMAC client; the passwords of its other clients.
const char* const kCipherKey = "000102030405060708090A0B0C0D0E0F";
const char* const kAuthKey = "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF";
const char* const kSecrets[] = {"12345678", "sha256-secret", "wrong-password", kCipherKey, kAuthKey,
                                "0001020304050607", "D0D1D2D3"};

enum TSim { kPlain, kDropSecond, kExceptionSecond, kHdlc, kNoLists, kSims };

struct TCase {
  const char* Id;
  TSim Sim;
  const char* Request;  // elements of the Request besides addresses, schedule and items
  const char* Items;    // the Response
  int PollSeconds;
  const char* Logged;   // a log line of the source holds this
  int Times;            // at least this often (a failure twice: the next poll runs and ends the same way)
  bool Rows;            // rows with the meter's values (at least two: the polls go on)
};

const char* const kListItems =
    "<Item><Name>SERIAL</Name><OBIS>0.0.96.1.0.255:2</OBIS><ObjType>1</ObjType></Item>"
    "<Item><Name>ENERGY</Name><OBIS>1.0.1.8.1.255:2</OBIS><ObjType>3</ObjType></Item>"
    "<Item><Name>VOLTAGE</Name><OBIS>1.0.32.7.0.255:2</OBIS><ObjType>3</ObjType></Item>";
const char* const kOneItem = "<Item><Name>VOLTAGE</Name><OBIS>1.0.32.7.0.255:2</OBIS><ObjType>3</ObjType></Item>";

const TCase kCases[] = {
    {"none", kPlain, "<ClientAddr>16</ClientAddr>", kListItems, 2, "Request ended (success)", 2, true},
    {"low", kPlain,
     "<ClientAddr>17</ClientAddr><DlmsSecurity><DlmsSecurityLow check=\"2\"><DlmsSecurityPass>12345678"
     "</DlmsSecurityPass></DlmsSecurityLow></DlmsSecurity>",
     kListItems, 2, "Request ended (success)", 2, true},
    {"sha256", kPlain,
     "<ClientAddr>21</ClientAddr><DlmsAuthentication>SHA-256</DlmsAuthentication>"
     "<DlmsSecurityPass>sha256-secret</DlmsSecurityPass>",
     kListItems, 2, "Request ended (success)", 2, true},
    {"gmac", kPlain,
     "<ClientAddr>22</ClientAddr><DlmsAuthentication>GMAC</DlmsAuthentication>"
     "<DlmsBlockCipherKey>000102030405060708090A0B0C0D0E0F</DlmsBlockCipherKey>"
     "<DlmsAuthenticationKey>D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF</DlmsAuthenticationKey>"
     "<DlmsSystemTitle>5245414445520001</DlmsSystemTitle>",
     kListItems, 2, "Request ended (success)", 2, true},
    {"single", kNoLists, "<ClientAddr>16</ClientAddr>", kListItems, 2, "Request ended (success)", 2, true},
    {"one", kPlain, "<ClientAddr>16</ClientAddr>", kOneItem, 2, "Request ended (success)", 2, true},
    {"retry", kDropSecond, "<ClientAddr>16</ClientAddr>", kListItems, 2, "Request timeout", 1, true},
    {"exception", kExceptionSecond, "<ClientAddr>16</ClientAddr>", kListItems, 2, "Service not allowed", 1, true},
    {"rejected", kPlain,
     "<ClientAddr>17</ClientAddr><DlmsSecurity><DlmsSecurityLow check=\"2\"><DlmsSecurityPass>wrong-password"
     "</DlmsSecurityPass></DlmsSecurityLow></DlmsSecurity>",
     kListItems, 2, "Application Association [17/1] : Request ended (bad reply)", 2, false},
    {"broken", kPlain, nullptr, nullptr, 2, "Error on items formation (Configuration XML", 1, false},
    {"idle", kHdlc, "<ClientAddr>16</ClientAddr>", kListItems, 30, "Disconnect [17/1] : Reply valid", 1, true},
};

std::string ConfigOf(const TCase& c) {
  if (!c.Request) return "<CONFIG><Request><Enabled check=\"2\"><Response>";  // does not parse
  const bool hdlc = c.Sim == kHdlc;
  std::ostringstream x;
  x << "<CONFIG><Request caption=\"" << c.Id << "\"><Enabled check=\"2\"/>" << c.Request
    << "<ServerAddr1>17</ServerAddr1><ServerAddr2>1</ServerAddr2><DlmsAddressSize>" << (hdlc ? 2 : 1)
    << "</DlmsAddressSize><DlmsMode>" << (hdlc ? 0 : 2) << "</DlmsMode><Timeout>4000</Timeout>"
    << "<RequestMethod><MethodPoll check=\"2\"><PollInterval>" << c.PollSeconds
    << "</PollInterval><PollUnits>S</PollUnits></MethodPoll></RequestMethod><Response>" << c.Items
    << "</Response></Request></CONFIG>";
  return x.str();
}

int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(MeterConversations, AuthenticationReadsAndFailuresEachEndInTheirLine) {
  const e2e::TDataFolder data("conv_data");
  const std::string trace = e2e::TempFile("conv_trace.hex", ""), hdlcTrace = e2e::TempFile("conv_hdlc.hex", "");
  const std::string singleTrace = e2e::TempFile("conv_single.hex", "");
  // A meter that offers no reads with lists: one attribute per request.
  const std::string noLists = e2e::TempFile(
      "conv_nolists.xml",
      "<meter name=\"SIM0000000017\" physical=\"17\"><client address=\"16\" list-reads=\"false\"/><device logical=\"1\">"
      "<data ln=\"0.0.96.1.0.255\" type=\"visible-string\" value=\"00000017\"/>"
      "<register ln=\"1.0.1.8.1.255\" type=\"double-long-unsigned\" value=\"800000\" scaler=\"0\" unit=\"30\"/>"
      "<register ln=\"1.0.32.7.0.255\" type=\"long-unsigned\" value=\"2301\" scaler=\"-1\" unit=\"35\"/>"
      "</device></meter>");
  const std::vector<std::vector<std::string>> simArgs = {{"--trace", trace},
                                                         {"--fault", "drop@2"},
                                                         {"--fault", "exception@2"},
                                                         {"--hdlc", "--trace", hdlcTrace},
                                                         {"--meter", noLists, "--trace", singleTrace}};
  std::vector<std::unique_ptr<Child>> sims;
  std::vector<std::string> channels;
  for (const auto& a : simArgs) {
    sims.push_back(std::make_unique<Child>(METER_SIM, a));
    channels.push_back(e2e::ChannelOf(*sims.back()));
    ASSERT_FALSE(channels.back().empty()) << sims.back()->StdErr;
  }
  std::vector<std::string> args = {READER_PLUGIN}, files;
  for (const TCase& c : kCases) {
    files.push_back(e2e::TempFile(std::string("conv_") + c.Id + ".xml", ConfigOf(c)));
    args.insert(args.end(), {"--source", std::string(c.Id) + "=" + channels[c.Sim], "--config",
                             std::string(c.Id) + "=" + files.back()});
  }
  Child host(args);
  // The idle case: when its read ended and when the link went down.
  std::chrono::steady_clock::time_point readEnd{}, closed{};
  // Every look at the output times the idle case first (the other cases may keep done() from reaching it).
  auto timeIdle = [&](const TCase& c) {
    const std::vector<std::string> log = e2e::LogOf(host.StdErr, c.Id);
    // The first disconnection after the first success (a retry at start-up may close a link before).
    size_t success = log.size();
    for (size_t i = 0; i < log.size() && success == log.size(); ++i)
      if (log[i].find("Request ended (success)") != std::string::npos) success = i;
    if (readEnd == std::chrono::steady_clock::time_point{} && success < log.size())
      readEnd = std::chrono::steady_clock::now();
    bool disconnected = false;
    for (size_t i = success; i < log.size(); ++i) disconnected = disconnected || log[i].find(c.Logged) != std::string::npos;
    if (closed == std::chrono::steady_clock::time_point{} && disconnected) closed = std::chrono::steady_clock::now();
  };
  auto done = [&] {
    for (const TCase& c : kCases)
      if (c.Sim == kHdlc) timeIdle(c);
    for (const TCase& c : kCases) {
      if (c.Sim == kHdlc) {
        if (closed == std::chrono::steady_clock::time_point{} || e2e::RowsOf(host.StdOut, c.Id).empty()) return false;
        continue;
      }
      const std::vector<std::string> log = e2e::LogOf(host.StdErr, c.Id);
      if (Count(log, c.Logged) < c.Times) return false;
      if (c.Rows && e2e::RowsOf(host.StdOut, c.Id).size() < 2) return false;
    }
    return true;
  };
  const bool finished = host.WaitFor(done, 120000);
  ::kill(host.Pid, SIGTERM);
  EXPECT_EQ(host.Wait(30000), 0);
  ASSERT_TRUE(finished) << host.StdErr;

  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Id);
    const std::vector<std::string> rows = e2e::RowsOf(host.StdOut, c.Id);
    const std::vector<std::string> log = e2e::LogOf(host.StdErr, c.Id);
    if (!c.Rows) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    for (const std::string& row : rows) {
      if (c.Items == kListItems) {
        EXPECT_EQ(e2e::FieldOf(row, "SERIAL"), "\"00000017\"") << row;
        EXPECT_EQ(e2e::FieldOf(row, "ENERGY").rfind("80", 0), 0u) << "800000 and 1000 an hour: " << row;
      }
      EXPECT_EQ(e2e::FieldOf(row, "VOLTAGE"), "230.1") << row;
    }
  }
  // The failures: the reason, then the ending.
  const std::vector<std::string> rejected = e2e::LogOf(host.StdErr, "rejected");
  EXPECT_GE(Count(rejected, "error rejected: DLMS COSEM. Application Association [17/1] : Connection is Permanently "
                            "rejected  Authentication failure."), 2);
  const std::vector<std::string> retry = e2e::LogOf(host.StdErr, "retry");
  EXPECT_EQ(Count(retry, "Request ended (timeout)"), 0) << "the second attempt is answered";
  const std::vector<std::string> exception = e2e::LogOf(host.StdErr, "exception");
  EXPECT_GE(Count(exception, "Request ended (bad reply)"), 1);
  // The link of the idle case closes 3 s after its read, not before.
  const double idle = std::chrono::duration<double>(closed - readEnd).count();
  EXPECT_GE(idle, 2.5);
  EXPECT_LT(idle, 6.0);
  // List reads go out as get-with-list requests, also for one item; a meter without lists gets normal gets.
  auto text = [](const std::string& path) {
    std::stringstream t;
    t << std::ifstream(path).rdbuf();
    return t.str();
  };
  EXPECT_NE(text(trace).find("C0 03 C1"), std::string::npos);
  EXPECT_NE(text(singleTrace).find("C0 01 C1"), std::string::npos);
  EXPECT_EQ(text(singleTrace).find("C0 03 C1"), std::string::npos);
  EXPECT_NE(text(hdlcTrace).find("7E A0 08 02 23 21 53"), std::string::npos) << "DISC to 17/1 from 16";

  for (const char* secret : kSecrets) {
    EXPECT_EQ(host.StdErr.find(secret), std::string::npos) << secret;
    EXPECT_EQ(host.StdOut.find(secret), std::string::npos) << secret;
  }
  for (auto& s : sims) {
    ::kill(s->Pid, SIGTERM);
    EXPECT_EQ(s->Wait(10000), 0);
  }
  for (const std::string& f : files) std::remove(f.c_str());
  std::remove(trace.c_str());
  std::remove(hdlcTrace.c_str());
  std::remove(singleTrace.c_str());
  std::remove(noLists.c_str());
}

}  // namespace
