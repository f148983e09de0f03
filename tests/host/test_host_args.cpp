// The meter-reading command line of plugin-host: channels, sources with their configurations,
// and the options around them, as tables of good and bad command lines.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/plugin-host/HostArgs.h"

namespace {

using host::ChannelAddress;
using host::RowFormat;

// Splits on runs of whitespace only, with no quoting, so every word of a table line becomes one
// argument and no argument can hold a space; a blank line gives an empty vector.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Each case is parsed on its own; a good one must match kind, host or device, port or baud and the
// normalised text, while a bad one only has to fail with a message that contains Normalised.
TEST(HostArgs, Channels) {
  struct Case {
    const char* Text;
    bool Ok;
    ChannelAddress::Kind Type;
    const char* HostOrDevice;
    uint32_t PortOrBaud;
    // Serves two roles: the expected Text() for good cases and a fragment of the error message for
    // bad ones.
    const char* Normalised;  // Text() of the parsed channel, or a part of the error
  };
  using K = ChannelAddress::Kind;
  // The cases show the normal forms: a serial channel without a baud gets 9600 and Text() writes
  // it back ("serial:/dev/ttyUSB0" gives "serial:/dev/ttyUSB0:9600"), and an IPv6 host is stored
  // without brackets but printed with them.
  const Case kCases[] = {
      {"tcp:127.0.0.1:4059", true, K::Tcp, "127.0.0.1", 4059, "tcp:127.0.0.1:4059"},
      {"tcp:meter.example:1", true, K::Tcp, "meter.example", 1, "tcp:meter.example:1"},
      {"tcp:[::1]:65535", true, K::Tcp, "::1", 65535, "tcp:[::1]:65535"},
      {"serial:/dev/ttyUSB0", true, K::Serial, "/dev/ttyUSB0", 9600, "serial:/dev/ttyUSB0:9600"},
      {"serial:/dev/ttyUSB0:300", true, K::Serial, "/dev/ttyUSB0", 300, "serial:/dev/ttyUSB0:300"},
      {"serial:/dev/pts/3:115200", true, K::Serial, "/dev/pts/3", 115200, "serial:/dev/pts/3:115200"},
      {"tcp:127.0.0.1", false, K::Tcp, "", 0, "no port"},
      {"tcp::4059", false, K::Tcp, "", 0, "no host"},
      {"tcp:host:0", false, K::Tcp, "", 0, "1 to 65535"},
      {"tcp:host:65536", false, K::Tcp, "", 0, "1 to 65535"},
      {"tcp:host:40x", false, K::Tcp, "", 0, "1 to 65535"},
      {"tcp:host:-1", false, K::Tcp, "", 0, "1 to 65535"},
      {"tcp:::1:4059", false, K::Tcp, "", 0, "in brackets"},
      {"tcp:[::1]4059", false, K::Tcp, "", 0, "tcp:[ADDRESS]:PORT"},
      {"serial:", false, K::Serial, "", 0, "no device"},
      {"serial::9600", false, K::Serial, "", 0, "no device"},
      {"serial:/dev/ttyS0:12345", false, K::Serial, "", 0, "unsupported baud"},
      {"serial:/dev/ttyS0:", false, K::Serial, "", 0, "unsupported baud"},
      {"udp:host:1", false, K::Tcp, "", 0, "must start with tcp: or serial:"},
      {"TCP:host:1", false, K::Tcp, "", 0, "must start with tcp: or serial:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Text);
    ChannelAddress s;
    std::string err;
    // ASSERT ends the whole test at the first case whose outcome differs, since its fields could
    // not be compared anyway; err is shown to explain why.
    ASSERT_EQ(host::ParseChannel(c.Text, s, err), c.Ok) << err;
    if (!c.Ok) {
      EXPECT_NE(err.find(c.Normalised), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(s.Type, c.Type);
    // Type picks the pair of fields to compare: Host and Port for a TCP channel, Device and Baud
    // for a serial one.
    EXPECT_EQ(c.Type == K::Tcp ? s.Host : s.Device, c.HostOrDevice);
    EXPECT_EQ(c.Type == K::Tcp ? s.Port : s.Baud, c.PortOrBaud);
    EXPECT_EQ(s.Text(), c.Normalised);
  }
}

// Options and the plug-in file may come in any order, and Sources follow the order of the --source
// options, not of --config: in the third case the configs name b before a, yet a.xml comes first.
TEST(HostArgs, GoodCommandLines) {
  struct Case {
    const char* Line;
    std::vector<std::string> Ids;  // sources in order
    std::vector<std::string> Files;
    uint32_t Seconds;
    RowFormat Rows;
  };
  // The defaults when an option is absent are Seconds 0, JSON lines and FailSends 0; an id is cut
  // at the first '=', so "7=x=y.xml" names the file "x=y.xml", and 31622400 is the largest
  // accepted --seconds, one more being refused below.
  const Case kCases[] = {
      {"p.so --source m1=tcp:h:1 --config m1=a.xml", {"m1"}, {"a.xml"}, 0, RowFormat::JsonLines},
      {"--config m1=a.xml --source m1=tcp:h:1 p.so", {"m1"}, {"a.xml"}, 0, RowFormat::JsonLines},
      {"p.so --source a=tcp:h:1 --source b=serial:/dev/x:300 --config b=b.xml --config a=a.xml --seconds 5 "
       "--rows csv",
       {"a", "b"}, {"a.xml", "b.xml"}, 5, RowFormat::Csv},
      {"p.so --source 7=tcp:h:1 --config 7=x=y.xml --rows jsonl --seconds 31622400", {"7"}, {"x=y.xml"}, 31622400,
       RowFormat::JsonLines},
      {"p.so --source Meter_1.a-b=tcp:h:1 --config Meter_1.a-b=c", {"Meter_1.a-b"}, {"c"}, 0, RowFormat::JsonLines},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Line);
    host::RunArgs a;
    std::string err;
    ASSERT_TRUE(host::ParseRunArgs(Split(c.Line), a, err)) << err;
    EXPECT_EQ(a.Plugin, "p.so");
    ASSERT_EQ(a.Sources.size(), c.Ids.size());
    for (size_t i = 0; i < c.Ids.size(); ++i) {
      EXPECT_EQ(a.Sources[i].Id, c.Ids[i]);
      EXPECT_EQ(a.Sources[i].ConfigFile, c.Files[i]);
    }
    EXPECT_EQ(a.Seconds, c.Seconds);
    EXPECT_EQ(a.Rows, c.Rows);
    EXPECT_FALSE(a.Help);
    EXPECT_EQ(a.FailSends, 0);
  }
  host::RunArgs a;
  std::string err;
  // --fail-sends is checked apart from the table, because every table case expects the rate 0.
  ASSERT_TRUE(host::ParseRunArgs(Split("p.so --source m=tcp:h:1 --config m=a --fail-sends 0.25"), a, err)) << err;
  EXPECT_EQ(a.FailSends, 0.25);
}

// Each bad line must be refused with a message that contains Error; the same device under two
// sources is refused even when the bauds differ, and an id of 41 characters is over the limit of
// 40.
TEST(HostArgs, BadCommandLines) {
  struct Case {
    const char* Line;
    const char* Error;  // part of the message
  };
  const Case kCases[] = {
      {"--source m=tcp:h:1 --config m=a", "no plug-in file"},
      {"p.so", "no --source"},
      {"p.so --seconds 5", "no --source"},
      {"p.so q.so --source m=tcp:h:1 --config m=a", "more than one plug-in"},
      {"p.so --source m=tcp:h:1", "has no --config m=FILE"},
      {"p.so --source m=tcp:h:1 --config n=a", "--config n names no --source"},
      {"p.so --source m=tcp:h:1 --config m=a --config m=b", "--config m is given twice"},
      {"p.so --source m=tcp:h:1 --source m=tcp:h:2 --config m=a", "--source m is given twice"},
      {"p.so --source m --config m=a", "needs ID=CHANNEL"},
      {"p.so --source =tcp:h:1 --config m=a", "the id \"\""},
      {"p.so --source m/x=tcp:h:1 --config m/x=a", "letters, digits"},
      {"p.so --source 0123456789012345678901234567890123456789x=tcp:h:1", "1 to 40"},
      {"p.so --source m= --config m=a", "nothing after the '='"},
      {"p.so --source m=tcp:h:1 --config m=", "nothing after the '='"},
      {"p.so --source m=ftp:h:1 --config m=a", "--source m: channel \"ftp:h:1\""},
      {"p.so --source a=serial:/dev/x --source b=serial:/dev/x:300", "/dev/x is already the channel of a"},
      {"p.so --source m=tcp:h:1 --config m=a --seconds", "--seconds needs a value"},
      {"p.so --source m=tcp:h:1 --config m=a --seconds 0", "whole number from 1"},
      {"p.so --source m=tcp:h:1 --config m=a --seconds -1", "whole number from 1"},
      {"p.so --source m=tcp:h:1 --config m=a --seconds 1.5", "whole number from 1"},
      {"p.so --source m=tcp:h:1 --config m=a --seconds 31622401", "whole number from 1"},
      {"p.so --source m=tcp:h:1 --config m=a --seconds 99999999999999999999999", "whole number from 1"},
      {"p.so --source m=tcp:h:1 --config m=a --seconds 1 --seconds 2", "--seconds is given twice"},
      {"p.so --source m=tcp:h:1 --config m=a --rows xml", "--rows must be jsonl or csv"},
      {"p.so --source m=tcp:h:1 --config m=a --rows csv --rows csv", "--rows is given twice"},
      {"p.so --source m=tcp:h:1 --config m=a --cmd ITEMS", "unknown option --cmd"},
      {"p.so --source m=tcp:h:1 --config m=a --fail-sends 1.5", "rate from 0 to 1"},
      {"p.so --source m=tcp:h:1 --config m=a --fail-sends nan", "rate from 0 to 1"},
      {"p.so --source m=tcp:h:1 --config m=a --fail-sends 0.1x", "rate from 0 to 1"},
      {"p.so --source m=tcp:h:1 --config m=a --fail-sends 0.1 --fail-sends 0.2", "--fail-sends is given twice"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Line);
    host::RunArgs a;
    std::string err;
    // EXPECT rather than ASSERT, so that every refused line is reported in one run.
    EXPECT_FALSE(host::ParseRunArgs(Split(c.Line), a, err));
    EXPECT_NE(err.find(c.Error), std::string::npos) << err;
  }
}

TEST(HostArgs, FormAndHelp) {
  // A line counts as the run form when it carries a run option such as --rows or --config, but not
  // with --cmd and --pump-ms.
  EXPECT_TRUE(host::IsRunForm(Split("p.so --rows csv")));
  EXPECT_TRUE(host::IsRunForm(Split("p.so --config a=b")));
  EXPECT_FALSE(host::IsRunForm(Split("p.so --cmd ITEMS --pump-ms 5")));
  host::RunArgs a;
  std::string err;
  // --help wins: the parse succeeds with Help set even though --bogus, an unknown option, comes
  // before it.
  ASSERT_TRUE(host::ParseRunArgs(Split("--bogus --help"), a, err));
  EXPECT_TRUE(a.Help);
  const std::string help = host::HelpText();
  // Each fragment must appear somewhere in the help text; their order and context are not checked.
  for (const char* part : {"--source ID=CHANNEL --config ID=FILE", "tcp:HOST:PORT", "serial:DEVICE[:BAUD]",
                           "--seconds N", "--rows jsonl|csv", "PORT-OPEN", "PORT-CLOSE", "-12", "<<PORT=N>>",
                           "$NEW_ROW$", "ISO 8601", "header line", "SIGTERM", "Exit status", "--fail-sends RATE"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
}

}  // namespace

// Without a port the broker port is 1883; the brackets of an IPv6 host are stripped, and a ']' or
// UTF-8 letters after the first '/' belong to the topic.
TEST(HostArgs, PublishUrls) {
  struct Case {
    const char* Url;
    // A null Host marks a case that must be refused; Port and Topic are unused then.
    const char* Host;  // nullptr: refused with Error
    uint16_t Port;
    const char* Topic;
    const char* Error;
  };
  const Case kCases[] = {
      {"mqtt://broker/meters", "broker", 1883, "meters", nullptr},
      {"mqtt://10.0.0.5:1884/site/1/rows", "10.0.0.5", 1884, "site/1/rows", nullptr},
      {"mqtt://[::1]:1885/m", "::1", 1885, "m", nullptr},
      {"mqtt://[fe80::1]/a]b", "fe80::1", 1883, "a]b", nullptr},
      {"mqtt://h/z\xC3\xA4hler", "h", 1883, "z\xC3\xA4hler", nullptr},
      {"http://broker/m", nullptr, 0, nullptr, "must be mqtt://"},
      {"mqtt://broker", nullptr, 0, nullptr, "has no topic"},
      {"mqtt://broker/", nullptr, 0, nullptr, "has no topic"},
      {"mqtt:///m", nullptr, 0, nullptr, "has no broker host"},
      {"mqtt://broker:0/m", nullptr, 0, nullptr, "port must be a number"},
      {"mqtt://broker:65536/m", nullptr, 0, nullptr, "port must be a number"},
      {"mqtt://broker:/m", nullptr, 0, nullptr, "port must be a number"},
      {"mqtt://[::1/m", nullptr, 0, nullptr, "IPv6"},
      {"mqtt://user:pw@broker/m", nullptr, 0, nullptr, "user names and passwords"},
      {"mqtt://broker/meters/+", nullptr, 0, nullptr, "wildcards"},
      {"mqtt://broker/meters/#", nullptr, 0, nullptr, "wildcards"},
      {"mqtt://broker/meters/", nullptr, 0, nullptr, "start and end with a name"},
      {"mqtt://broker//meters", nullptr, 0, nullptr, "start and end with a name"},
      {"mqtt://broker/a\xFF", nullptr, 0, nullptr, "UTF-8"},
      {"mqtt://broker/a\x01", nullptr, 0, nullptr, "UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Url);
    host::PublishTarget t;
    std::string err;
    const bool ok = host::ParsePublishUrl(c.Url, t, err);
    if (!c.Host) {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(c.Error), std::string::npos) << err;
      // A bad URL on the command line ends with exit status 2.
      EXPECT_EQ(host::RunArgsErrorStatus(err), 2);
      continue;
    }
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(t.Host, c.Host);
    EXPECT_EQ(t.Port, c.Port);
    EXPECT_EQ(t.Topic, c.Topic);
  }
  // A topic of 201 characters is refused; only the failure is checked here, not the wording of its
  // message.
  std::string longTopic = "mqtt://h/" + std::string(201, 't');
  host::PublishTarget t;
  std::string err;
  EXPECT_FALSE(host::ParsePublishUrl(longTopic, t, err));
}

TEST(HostArgs, PublishCommandLines) {
  host::RunArgs a;
  std::string err;
  ASSERT_TRUE(host::ParseRunArgs(
      Split("p.so --source m=tcp:h:1 --config m=a --publish mqtt://b:1884/t --spool /tmp/s --spool-mb 3 --stats 10"), a,
      err))
      << err;
  // --spool-mb counts mebibytes, so 3 becomes 3 << 20 = 3,145,728 bytes.
  EXPECT_TRUE(a.Publish);
  EXPECT_EQ(a.Broker, (host::PublishTarget{"b", 1884, "t"}));
  EXPECT_EQ(a.SpoolDir, "/tmp/s");
  EXPECT_EQ(a.SpoolBytes, 3u << 20);
  EXPECT_EQ(a.StatsSeconds, 10u);
  // With --publish and no --rows, RowsGiven stays false, and the next parse shows that adding
  // --rows jsonl sets it.
  EXPECT_FALSE(a.RowsGiven);  // rows go to the broker only
  ASSERT_TRUE(host::ParseRunArgs(Split("p.so --source m=tcp:h:1 --config m=a --publish mqtt://b/t --rows jsonl"), a,
                                 err));
  EXPECT_TRUE(a.RowsGiven);
  // --publish by itself is enough to make the line the run form.
  EXPECT_TRUE(host::IsRunForm(Split("p.so --publish mqtt://b/t")));

  struct Case {
    const char* Line;
    const char* Error;
    int Status;
  };
  // Errors in the publish URL end with status 2, while the other option errors here end with 1, as
  // RunArgsErrorStatus derives it from each message.
  const Case kCases[] = {
      {"p.so --source m=tcp:h:1 --config m=a --publish mqtt://b/t/#", "wildcards", 2},
      {"p.so --source m=tcp:h:1 --config m=a --publish mqtt://b/t --publish mqtt://b/u", "given twice", 2},
      {"p.so --source m=tcp:h:1 --config m=a --spool /tmp/s", "--spool needs --publish", 1},
      {"p.so --source m=tcp:h:1 --config m=a --publish mqtt://b/t --spool-mb 0", "whole number from 1", 1},
      {"p.so --source m=tcp:h:1 --config m=a --stats 0", "from 1 to 86400", 1},
      {"p.so --source m=tcp:h:1 --config m=a --stats 1 --stats 2", "--stats is given twice", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Line);
    // The RunArgs left by the earlier parses is reused; each case only checks the failure, the
    // message part and the status.
    EXPECT_FALSE(host::ParseRunArgs(Split(c.Line), a, err));
    EXPECT_NE(err.find(c.Error), std::string::npos) << err;
    EXPECT_EQ(host::RunArgsErrorStatus(err), c.Status);
  }
}
