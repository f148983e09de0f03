// Ciphered conversations across restarts: the simulated meter, like a real one, refuses a request whose
// invocation counter does not rise above the last one it accepted from the client. A reader restarted with
// its data source renamed (or its meter moved to another port) still gets answers, because the counter
// belongs to the key and the reader's system title, not to the data source.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/e2e_Meter.h"

namespace {

using e2e::Child;

std::string CipheredConfig(const std::string& caption) {
  return "<CONFIG><Request caption=\"" + caption +
         "\"><Enabled check=\"2\"/><ClientAddr>48</ClientAddr><ServerAddr1>17</ServerAddr1>"
         "<ServerAddr2>1</ServerAddr2><DlmsAddressSize>1</DlmsAddressSize><DlmsMode>2</DlmsMode>"
         "<DlmsAuthentication>GMAC</DlmsAuthentication><DlmsSecurityPolicy>AuthenticationEncryption</DlmsSecurityPolicy>"
         "<DlmsBlockCipherKey>000102030405060708090A0B0C0D0E0F</DlmsBlockCipherKey>"
         "<DlmsAuthenticationKey>D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF</DlmsAuthenticationKey>"
         "<DlmsSystemTitle>5245414445520002</DlmsSystemTitle><Timeout>4000</Timeout>"
         "<RequestMethod><MethodPoll check=\"2\"><PollInterval>1</PollInterval><PollUnits>S</PollUnits></MethodPoll>"
         "</RequestMethod><Response><Item><Name>VOLTAGE</Name><OBIS>1.0.32.7.0.255:2</OBIS><ObjType>3</ObjType></Item>"
         "</Response></Request></CONFIG>";
}

// Runs plugin-host with one data source until it delivered two rows (or the time is up); its log and rows.
struct TRun {
  std::string Log, Rows;
  size_t RowCount = 0;
};

TRun ReadTwice(const std::string& channel, const std::string& source) {
  const std::string config = e2e::TempFile("counters_" + source + ".xml", CipheredConfig(source));
  Child host({READER_PLUGIN, "--source", source + "=" + channel, "--config", source + "=" + config});
  host.WaitFor([&] { return e2e::RowsOf(host.StdOut, source).size() >= 2; }, 30000);
  ::kill(host.Pid, SIGTERM);
  EXPECT_EQ(host.Wait(30000), 0);
  std::remove(config.c_str());
  return {host.StdErr, host.StdOut, e2e::RowsOf(host.StdOut, source).size()};
}

TEST(MeterCounters, RestartedAndRenamedReadersGoOnAboveTheCountersUsed) {
  const e2e::TDataFolder data("counters_data");
  Child sim(METER_SIM, {});
  const std::string channel = e2e::ChannelOf(sim);
  ASSERT_FALSE(channel.empty()) << sim.StdErr;

  for (const char* source : {"first", "renamed"}) {
    SCOPED_TRACE(source);
    const TRun run = ReadTwice(channel, source);
    EXPECT_GE(run.RowCount, 2u) << run.Log;
    EXPECT_EQ(run.Log.find("nvocation counter"), std::string::npos) << run.Log;
    for (const char* secret : {"000102030405060708090A0B0C0D0E0F", "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF"}) {
      EXPECT_EQ(run.Log.find(secret), std::string::npos);
      EXPECT_EQ(run.Rows.find(secret), std::string::npos);
    }
  }
  ::kill(sim.Pid, SIGTERM);
  EXPECT_EQ(sim.Wait(10000), 0);
}

}  // namespace
