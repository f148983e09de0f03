// The meter-reading host end to end: the host library driving the real plug-in file over TCP and a
// pseudo-terminal (time injected with the manual tick), and the plugin-host program run as its own
// process with the probe plug-in, which reports in its log what reached it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Tick.h"
#include "tools/plugin-host/HostRunner.h"
#include "tools/plugin-host/HostServices.h"
#include "tests/host/host_test_support.h"
#include "tests/e2e/e2e_Child.h"

namespace {

using host::HostTrace;
using hosttest::Listener;
using hosttest::ReadAvailable;
using e2e::Child;

// ---------------------------------------------------------------------------------------------------
// Helpers

std::string TempFile(const std::string& name, const std::string& text) {
  // The file lands in gtest's temporary directory, and the same name overwrites an earlier file.
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // path is returned.
  const std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

using SendFn = int32_t(__attribute__((stdcall))*)(uint32_t, uint32_t, int32_t, uint32_t, uint32_t, const void*,
                                                  uint32_t);
// The host's send function as the plug-in finds it: by name in the host's module.
SendFn HostSend() {
  // The address is looked up by its exported name on every call and is not checked for null before
  // SendAs or the tests call through it.
  return reinterpret_cast<SendFn>(plat::GetProcAddress(plat::GetModuleHandleByName(""), "Vantor_SendDataEx"));
}
// Sends with the source's HostID and data source id and the byte count. In these tests the result
// is the number of bytes accepted, -12 while the channel is closed, or -1 for an unknown source
// id.
int32_t SendAs(const host::HostRunner& r, size_t source, const std::string& bytes) {
  return HostSend()(r.InstanceOf(source).HostID, r.DataSourceIdOf(source), static_cast<int32_t>(bytes.size()), 0,
                    0x81, bytes.data(), 0);
}

// A runner over the real plug-in file with its trace and standard-error lines recorded.
struct Harness {
  // Trace holds every HostTrace in the order OnTrace delivered it, and Find and Count scan it. Log
  // holds the runner's standard-error lines.
  std::vector<HostTrace> Trace;
  std::vector<std::string> Log;
  std::unique_ptr<host::HostRunner> Runner;

  explicit Harness(host::RunArgs args, const std::string& plugin = PLUGIN_FILE) {
    args.Plugin = plugin;
    host::RunnerOptions o;
    o.MaxPollMs = 10;
    Runner = std::make_unique<host::HostRunner>(std::move(args), o, nullptr,
                                                [this](const std::string& l) { Log.push_back(l); });
    // The hook is set before any test calls Start, so the commands Start runs are already
    // recorded.
    Runner->OnTrace = [this](const HostTrace& t) { Trace.push_back(t); };
  }
  // Returns the first matching record at or after index from, or null.
  const HostTrace* Find(HostTrace::Kind k, const std::string& name, size_t from = 0) const {
    for (size_t i = from; i < Trace.size(); ++i)
      if (Trace[i].What == k && Trace[i].Name == name) return &Trace[i];
    return nullptr;
  }
  size_t Count(HostTrace::Kind k, const std::string& name) const {
    size_t n = 0;
    for (const HostTrace& t : Trace) n += t.What == k && t.Name == name;
    return n;
  }
  // Steps at most passes times, then checks done once more, so a condition met on the last step
  // still counts. With the default of 500 passes this is at most 500 calls of Step(10).
  bool StepUntil(const std::function<bool()>& done, int passes = 500) {
    for (int i = 0; i < passes && !done(); ++i) Runner->Step(10);
    return done();
  }
  // Joins the log lines, each followed by "\n", for failure messages.
  std::string AllLog() const {
    std::string s;
    for (const auto& l : Log) s += l + "\n";
    return s;
  }
};

// Builds run arguments for one source. The configuration text goes to "<id>.xml" in the temporary
// directory. A bad channel is reported but does not stop the test.
host::RunArgs OneSource(const std::string& id, const std::string& channel, const std::string& configText) {
  host::RunArgs a;
  host::SourceArg s;
  s.Id = id;
  std::string err;
  EXPECT_TRUE(host::ParseChannel(channel, s.Channel, err)) << err;
  s.ConfigFile = TempFile(id + ".xml", configText);
  a.Sources.push_back(s);
  return a;
}

// ---------------------------------------------------------------------------------------------------
// The real plug-in file, driven by the host library.

TEST(MeterHost, TcpSourceFromLoadToUnload) {
  // A manual tick source, so the reconnect delay passes only when the test calls Advance.
  plat::ManualTickSource tick(1'000'000);
  Listener l;
  const std::string config = "<CONFIG>\n  <Request caption=\"A 100%\"/>\n</CONFIG>";
  Harness h(OneSource("m1", "tcp:127.0.0.1:" + std::to_string(l.Port), config));
  ASSERT_EQ(h.Runner->Start(), 0) << h.AllLog();
  // Start must already have run LOAD and SET-STATE, each returning 0.
  for (const char* cmd : {"LOAD", "SET-STATE"}) {
    const HostTrace* t = h.Find(HostTrace::Kind::Command, cmd);
    ASSERT_NE(t, nullptr) << cmd;
    EXPECT_EQ(t->Result, 0) << cmd;
  }
  // The configuration reached the settings file the instance was loaded with.
  const std::string ini = h.Runner->SettingsFileOf(0);
  std::ifstream in(ini);
  const std::string iniText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // As the expected text shows, the configuration's line breaks are stored as %0A and the percent
  // sign of "100%" is doubled.
  EXPECT_EQ(iniText, "[{m1}.Common]\nParser config=<CONFIG>%0A+ <Request caption=\"A 100%%\"/>%0A</CONFIG>\n");

  // Connected: "PORT-OPEN" reaches the plug-in, which accepts it.
  int peer = l.Accept([&] { h.Runner->Step(10); });
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(h.StepUntil([&] { return h.Find(HostTrace::Kind::Command, "EVENT PORT-OPEN"); }));
  EXPECT_EQ(h.Find(HostTrace::Kind::Command, "EVENT PORT-OPEN")->Result, 0);

  // Bytes from the meter reach ProcessData; the plug-in takes the call (0, not -1).
  const std::string reply = std::string("\x7E\xA0\x07\x21\x02\x23\x73\x00\x7E", 9);
  ASSERT_EQ(::write(peer, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  ASSERT_TRUE(h.StepUntil([&] { return h.Find(HostTrace::Kind::Data, ""); }));
  EXPECT_EQ(h.Find(HostTrace::Kind::Data, "")->Bytes, reply);
  EXPECT_EQ(h.Find(HostTrace::Kind::Data, "")->Result, 0);

  // What the plug-in sends through the host's exported function goes out on the channel; a port
  // command is not written to a TCP peer.
  EXPECT_EQ(SendAs(*h.Runner, 0, "<<PORT=9600>>"), 13);
  EXPECT_EQ(SendAs(*h.Runner, 0, "SNRM"), 4);
  h.Runner->Step(10);
  EXPECT_EQ(ReadAvailable(peer, 2000), "SNRM");
  // Another data source id of the same instance is no channel of this host.
  EXPECT_EQ(HostSend()(h.Runner->InstanceOf(0).HostID, 99, 1, 0, 0x81, "x", 0), -1);

  // The meter hangs up: "PORT-CLOSE", sends answer -12, the next try comes after 1 s.
  ::close(peer);
  ASSERT_TRUE(h.StepUntil([&] { return h.Find(HostTrace::Kind::Command, "EVENT PORT-CLOSE"); }));
  EXPECT_EQ(h.Find(HostTrace::Kind::Command, "EVENT PORT-CLOSE")->Result, 0);
  // After the close, every send returns -12, the port command included.
  EXPECT_EQ(SendAs(*h.Runner, 0, "AARQ"), -12);
  EXPECT_EQ(SendAs(*h.Runner, 0, "<<PORT=9600>>"), -12);
  // 999 of the 1000 ticks of the delay have passed, and a 100 ms poll on the listener confirms no
  // connection is pending. One more tick reaches the delay and the runner reconnects.
  tick.Advance(999);
  for (int i = 0; i < 5; ++i) h.Runner->Step(5);
  pollfd p{l.Fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "no new connection before the delay";
  tick.Advance(1);
  peer = l.Accept([&] { h.Runner->Step(10); });
  ASSERT_GE(peer, 0);
  // A second PORT-OPEN confirms the plug-in heard of the new connection.
  ASSERT_TRUE(h.StepUntil([&] { return h.Count(HostTrace::Kind::Command, "EVENT PORT-OPEN") == 2; }));
  EXPECT_EQ(SendAs(*h.Runner, 0, "AARQ"), 4);

  // Stop runs UNLOAD. The "AARQ" queued before it must still arrive, and the settings file must be
  // gone.
  h.Runner->Stop();
  ASSERT_NE(h.Find(HostTrace::Kind::Command, "UNLOAD"), nullptr);
  EXPECT_EQ(h.Find(HostTrace::Kind::Command, "UNLOAD")->Result, 0);
  EXPECT_EQ(ReadAvailable(peer, 2000), "AARQ") << "queued output is written before the channel closes";
  EXPECT_FALSE(std::ifstream(ini).good()) << "the settings file is removed";
  ::close(peer);
}

TEST(MeterHost, SerialSourceWithThePortCommand) {
  plat::ManualTickSource tick(2'000'000);
  int master = -1, slave = -1;
  char name[256] = {};
  // The master side plays the meter. The slave's name goes into the channel at 300 baud.
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  Harness h(OneSource("7", std::string("serial:") + name + ":300", "<CONFIG/>"));
  ASSERT_EQ(h.Runner->Start(), 0) << h.AllLog();
  // The numeric source id "7" is used directly as the data source id.
  EXPECT_EQ(h.Runner->DataSourceIdOf(0), 7u) << "a numeric id is the data source id";
  ASSERT_TRUE(h.StepUntil([&] { return h.Find(HostTrace::Kind::Command, "EVENT PORT-OPEN"); }));

  ASSERT_EQ(::write(master, "/XYZ5\r\n", 7), 7);
  ASSERT_TRUE(h.StepUntil([&] { return h.Find(HostTrace::Kind::Data, ""); }));
  EXPECT_EQ(h.Find(HostTrace::Kind::Data, "")->Bytes, "/XYZ5\r\n");

  // Port command, acknowledgement, SNRM: the line changes once the acknowledgement has left it.
  EXPECT_EQ(SendAs(*h.Runner, 0, "<<PORT=9600>>"), 13);
  EXPECT_EQ(SendAs(*h.Runner, 0, "\x06" "252\r\n"), 6);
  EXPECT_EQ(SendAs(*h.Runner, 0, "SNRM"), 4);
  h.Runner->Step(5);
  EXPECT_EQ(ReadAvailable(master, 2000), "\x06" "252\r\n");
  termios t{};
  tcgetattr(slave, &t);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B300));
  tick.Advance(200);  // six bytes at 300 baud
  h.Runner->Step(5);
  EXPECT_EQ(ReadAvailable(master, 2000), "SNRM");
  tcgetattr(slave, &t);
  // Only after those 200 ticks is the line at 9600, and "SNRM" follows.
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  h.Runner->Stop();
  ::close(master);
  ::close(slave);
}

TEST(MeterHost, EachSourceHasItsOwnInstanceAndChannel) {
  plat::ManualTickSource tick(3'000'000);
  Listener la, lb;
  host::RunArgs a = OneSource("a", "tcp:127.0.0.1:" + std::to_string(la.Port), "<CONFIG/>");
  host::RunArgs b = OneSource("1", "tcp:127.0.0.1:" + std::to_string(lb.Port), "<CONFIG/>");
  a.Sources.push_back(b.Sources[0]);
  Harness h(a);
  ASSERT_EQ(h.Runner->Start(), 0) << h.AllLog();
  // The numeric id "1" keeps 1, and the named id "a" gets the next free number, 2.
  EXPECT_EQ(h.Runner->DataSourceIdOf(0), 2u) << "named ids are numbered around the numeric ones";
  EXPECT_EQ(h.Runner->DataSourceIdOf(1), 1u);
  // Each source gets its own plug-in instance as well as its own channel.
  EXPECT_NE(h.Runner->InstanceOf(0).Instance, h.Runner->InstanceOf(1).Instance);
  const int pa = la.Accept([&] { h.Runner->Step(10); });
  const int pb = lb.Accept([&] { h.Runner->Step(10); });
  ASSERT_GE(pa, 0);
  ASSERT_GE(pb, 0);
  ASSERT_TRUE(h.StepUntil([&] { return h.Count(HostTrace::Kind::Command, "EVENT PORT-OPEN") == 2; }));
  EXPECT_EQ(SendAs(*h.Runner, 0, "to a"), 4);
  EXPECT_EQ(SendAs(*h.Runner, 1, "to 1"), 4);
  // The host id of one instance with the data source id of the other: refused.
  EXPECT_EQ(HostSend()(h.Runner->InstanceOf(0).HostID, 1, 1, 0, 0x81, "x", 0), -1);
  h.Runner->Step(5);
  EXPECT_EQ(ReadAvailable(pa, 2000), "to a");
  EXPECT_EQ(ReadAvailable(pb, 2000), "to 1");
  ::close(pb);  // one channel drops, the other stays open
  ASSERT_TRUE(h.StepUntil([&] { return h.Find(HostTrace::Kind::Command, "EVENT PORT-CLOSE"); }));
  // Only source "1" gets PORT-CLOSE. It then refuses sends with -12, while source 0 still accepts
  // its byte.
  EXPECT_EQ(h.Find(HostTrace::Kind::Command, "EVENT PORT-CLOSE")->Source, "1");
  EXPECT_EQ(SendAs(*h.Runner, 1, "x"), -12);
  EXPECT_EQ(SendAs(*h.Runner, 0, "y"), 1);
  h.Runner->Stop();
  ::close(pa);
}

// ---------------------------------------------------------------------------------------------------
// The program as its own process.

TEST(MeterHostProgram, RowsLogsSendsReconnectAndSigterm) {
  Listener l;
  const std::string cfg = TempFile("probe.xml", "<CONFIG>\n <Request/>\n</CONFIG>");
  // Runs the program as a child process with the probe plug-in, one TCP source and its
  // configuration file.
  Child c({PROBE_PLUGIN, "--source", "m1=tcp:127.0.0.1:" + std::to_string(l.Port), "--config", "m1=" + cfg});
  // Drain reads the child's output while Accept waits for its connection.
  int peer = l.Accept([&] { c.Drain(10); });
  ASSERT_GE(peer, 0) << c.StdErr;
  ASSERT_TRUE(c.WaitFor([&] { return c.ErrHas("event PORT-OPEN m1"); })) << c.StdErr;
  // In the probe's log, line breaks of the configuration appear as '|'.
  EXPECT_TRUE(c.ErrHas("info m1: probe. load {m1} config=<CONFIG>| <Request/>|</CONFIG>\n")) << c.StdErr;
  EXPECT_TRUE(c.ErrHas("info m1: probe. state 1;m1;tcp:127.0.0.1:" + std::to_string(l.Port))) << c.StdErr;

  // Two 15-byte lines for the probe. It answers with two rows on standard output, echoes "hello"
  // to the peer and logs a send of 5 bytes.
  ASSERT_EQ(::write(peer, "ROW\nECHO:hello\n", 15), 15);
  // Waits until standard output holds two newlines, that is, two complete rows.
  ASSERT_TRUE(c.WaitFor([&] { return c.StdOut.size() >= 2 && c.StdOut.find('\n', c.StdOut.find('\n') + 1) != std::string::npos; }));
  // One JSON object per row, with quotes escaped and NOTHING written as null.
  EXPECT_EQ(c.StdOut,
            "{\"NAME\":\"meter \\\"1\\\"\",\"VALUE\":1.5,\"COUNT\":42,\"WHEN\":\"2025-12-12T12:00:00\",\"NOTHING\":null}\n"
            "{\"NAME\":\"second\",\"VALUE\":-2.25}\n");
  EXPECT_EQ(ReadAvailable(peer, 5000), "hello");
  EXPECT_TRUE(c.WaitFor([&] { return c.ErrHas("info m1: probe. data 1/0 127.0.0.1:" + std::to_string(l.Port) +
                                              ": ROW|ECHO:hello|"); }))
      << c.StdErr;
  EXPECT_TRUE(c.WaitFor([&] { return c.ErrHas("info m1: probe. send 5"); })) << c.StdErr;

  // The peer drops; the plug-in hears of it, and the host is back after its first delay (1 s).
  ::close(peer);
  ASSERT_TRUE(c.WaitFor([&] { return c.ErrHas("event PORT-CLOSE m1"); })) << c.StdErr;
  EXPECT_TRUE(c.ErrHas("warning host: m1 tcp:127.0.0.1:" + std::to_string(l.Port) +
                       ": closed by the peer; next try in 1 s"))
      << c.StdErr;
  peer = l.Accept([&] { c.Drain(10); });
  ASSERT_GE(peer, 0);
  // The reconnect is confirmed by finding "event PORT-OPEN m1" a second time in standard error.
  ASSERT_TRUE(c.WaitFor([&] {
    const size_t first = c.StdErr.find("event PORT-OPEN m1");
    return first != std::string::npos && c.StdErr.find("event PORT-OPEN m1", first + 1) != std::string::npos;
  })) << c.StdErr;

  // SIGTERM: the instance is unloaded and the program ends with 0.
  ::kill(c.Pid, SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.StdErr;
  EXPECT_TRUE(c.ErrHas("info m1: probe. unload")) << c.StdErr;
  // Log lines go to standard error only; standard output carries nothing but rows.
  EXPECT_EQ(c.StdOut.find("info"), std::string::npos) << "standard output carries rows only";
  ::close(peer);
}

TEST(MeterHostProgram, CsvRowsAndThePortCommandOverAPseudoTerminal) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const std::string cfg = TempFile("probe-csv.xml", "<CONFIG/>");
  // "--rows csv" switches the row format. "--seconds 30" bounds the run in case no signal ends it.
  Child c({PROBE_PLUGIN, "--rows", "csv", "--seconds", "30", "--source", std::string("s=serial:") + name + ":300",
           "--config", "s=" + cfg});
  ASSERT_TRUE(c.WaitFor([&] { return c.ErrHas("event PORT-OPEN s"); })) << c.StdErr;
  ASSERT_EQ(::write(master, "ROW\nPORT:9600\n", 14), 14);
  ASSERT_TRUE(c.WaitFor([&] { return c.StdOut.find("second") != std::string::npos; })) << c.StdErr;
  // Each row shape gets its own header line. Quotes inside a value are doubled, and NOTHING is
  // written as an empty field.
  EXPECT_EQ(c.StdOut,
            "NAME,VALUE,COUNT,WHEN,NOTHING\n"
            "\"meter \"\"1\"\"\",1.5,42,2025-12-12T12:00:00,\n"
            "NAME,VALUE\n"
            "second,-2.25\n");
  // "ACK" leaves at 300 baud (100 ms of line), then the line changes, then "SNRM" follows.
  std::string line;
  // Reads from the master for up to 5 s until 7 bytes have arrived.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (line.size() < 7 && std::chrono::steady_clock::now() < until) line += ReadAvailable(master, 100);
  EXPECT_EQ(line, "ACKSNRM");
  ASSERT_TRUE(c.WaitFor([&] { return c.ErrHas("now at 9600 baud 8N1"); })) << c.StdErr;
  termios t{};
  tcgetattr(slave, &t);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  ::kill(c.Pid, SIGINT);
  EXPECT_EQ(c.Wait(), 0) << c.StdErr;
  ::close(master);
  ::close(slave);
}

TEST(MeterHostProgram, SecondsBoundTheRunEvenWithoutAMeter) {
  Listener l;
  const uint16_t port = l.Port;
  // The listener was opened only to get a free port. Once it is closed, connecting there is
  // refused.
  l.Close();  // nobody listens there
  const std::string cfg = TempFile("none.xml", "<CONFIG/>");
  const auto start = std::chrono::steady_clock::now();
  // "--seconds 2" must end the run after about 2 s (at least 1900 ms) though no connection ever
  // succeeds. The retry delay grows from 1 s to 2 s in that time.
  Child c({PLUGIN_FILE, "--source", "m=tcp:127.0.0.1:" + std::to_string(port), "--config", "m=" + cfg, "--seconds",
           "2"});
  EXPECT_EQ(c.Wait(15000), 0) << c.StdErr;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(c.StdOut, "");
  EXPECT_TRUE(c.ErrHas("cannot connect: Connection refused; next try in 1 s")) << c.StdErr;
  EXPECT_TRUE(c.ErrHas("next try in 2 s")) << c.StdErr;
}

TEST(MeterHostProgram, HelpAndErrors) {
  {
    // "--help" alone exits with 0, prints the usage on standard output and writes nothing to
    // standard error.
    Child c({"--help"});
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_NE(c.StdOut.find("plugin-host PLUGIN --source ID=CHANNEL --config ID=FILE"), std::string::npos);
    EXPECT_EQ(c.StdErr, "");
  }
  const std::string cfg = TempFile("err.xml", "<CONFIG/>");
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int Exit;
    const char* Message;
  };
  // Argument and configuration errors exit with 1, and a plug-in file that cannot be found exits
  // with 2. Each case leaves standard output empty.
  const Case kCases[] = {
      {"bad channel", {PLUGIN_FILE, "--source", "m=tcp:h", "--config", "m=" + cfg}, 1, "has no port"},
      {"missing configuration", {PLUGIN_FILE, "--source", "m=tcp:h:1"}, 1, "has no --config m=FILE"},
      {"unreadable configuration", {PLUGIN_FILE, "--source", "m=tcp:h:1", "--config", "m=/nonexistent/c.xml"}, 1,
       "cannot read the configuration file /nonexistent/c.xml"},
      {"missing plug-in", {"/nonexistent/p.so", "--source", "m=tcp:h:1", "--config", "m=" + cfg}, 2, "not found"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.Name);
    Child c(k.Args);
    EXPECT_EQ(c.Wait(), k.Exit) << c.StdErr;
    EXPECT_NE(c.StdErr.find(k.Message), std::string::npos) << c.StdErr;
    EXPECT_EQ(c.StdOut, "");
  }
}

}  // namespace
