// plugin-host publishing rows to a real MQTT broker (Debian's mosquitto on a free local port): rows of
// the simulated meter arrive on TOPIC/<source>; while the broker is stopped for 10 s they wait in the
// spool and all arrive, in order per source, once it is back; rows spooled when plugin-host stops are
// published by its next start.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_Meter.h"

namespace {

using e2e::Child;

const char* const kBroker = "/usr/sbin/mosquitto";

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A broker on a local port; its sessions are kept on disk across a restart (persistence), so a
// subscriber's queue survives the broker's stop.
struct Broker {
  std::string Dir, Conf;
  uint16_t Port;
  std::unique_ptr<Child> Proc;
  explicit Broker(const std::string& name, bool anonymous = true) : Port(FreePort()) {
    Dir = (std::filesystem::temp_directory_path() / ("dlms_e2e_" + std::to_string(::getpid()) + "_" + name)).string();
    std::filesystem::create_directories(Dir);
    Conf = e2e::TempFile(name + ".conf", "listener " + std::to_string(Port) + " 127.0.0.1\nallow_anonymous " +
                                             (anonymous ? "true" : "false") +
                                             "\npersistence true\npersistence_location " + Dir +
                                             "/\nmax_queued_messages 100000\nautosave_interval 1\n");
  }
  ~Broker() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
    std::remove(Conf.c_str());
  }
  bool Start() {
    Proc = std::make_unique<Child>(kBroker, std::vector<std::string>{"-c", Conf});
    for (int i = 0; i < 200 && !Accepts(Port); ++i) Proc->Drain(25);
    return Accepts(Port);
  }
  void Stop() {
    if (!Proc) return;
    ::kill(Proc->Pid, SIGTERM);
    EXPECT_EQ(Proc->Wait(10000), 0) << Proc->StdErr;
    Proc.reset();
  }
};

// A subscriber to rows/# with a session the broker keeps (QoS 1), reconnecting by itself.
struct Subscriber {
  struct mosquitto* Mosq = nullptr;
  std::mutex Mutex;
  std::vector<std::pair<std::string, std::string>> Got;  // topic, payload
  explicit Subscriber(uint16_t port) {
    mosquitto_lib_init();
    Mosq = mosquitto_new("e2e-subscriber", false, this);
    mosquitto_connect_callback_set(Mosq, [](struct mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "rows/#", 1);
    });
    mosquitto_message_callback_set(Mosq, [](struct mosquitto*, void* self, const struct mosquitto_message* msg) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard lock(s->Mutex);
      s->Got.emplace_back(msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen));
    });
    mosquitto_reconnect_delay_set(Mosq, 1, 1, false);
    EXPECT_EQ(mosquitto_connect(Mosq, "127.0.0.1", port, 30), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(Mosq);
  }
  ~Subscriber() {
    mosquitto_disconnect(Mosq);
    mosquitto_loop_stop(Mosq, true);
    mosquitto_destroy(Mosq);
  }
  // The rows of one source in the order they arrived, each once (QoS 1 may deliver twice).
  std::vector<std::string> RowsOf(const std::string& source) {
    std::lock_guard lock(Mutex);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& [topic, payload] : Got)
      if (topic == "rows/" + source && seen.insert(payload).second) out.push_back(payload);
    return out;
  }
  bool HasAll(const std::vector<std::string>& rows, const std::string& source) {
    const std::vector<std::string> got = RowsOf(source);
    return std::all_of(rows.begin(), rows.end(),
                       [&](const std::string& r) { return std::find(got.begin(), got.end(), r) != got.end(); });
  }
};

std::string Config(const std::string& name) {
  return e2e::TempFile(
      "pub_" + name,
      "<CONFIG><Request caption=\"" + name + "\"><Enabled check=\"2\"/>"
      "<ClientAddr>16</ClientAddr><ServerAddr1>17</ServerAddr1><ServerAddr2>1</ServerAddr2>"
      "<DlmsAddressSize>1</DlmsAddressSize><DlmsMode>2</DlmsMode><Timeout>5000</Timeout><RequestMethod>"
      "<MethodPoll check=\"2\"><PollInterval>500</PollInterval></MethodPoll></RequestMethod><Response>"
      "<Item><Name>ENERGY_IMPORT</Name><OBIS>1.0.1.8.0.255:2</OBIS><ObjType>3</ObjType></Item>"
      "</Response></Request></CONFIG>");
}

void Pump(Child& c, int ms) {
  c.WaitFor([] { return false; }, ms);
}

TEST(Publish, RowsReachTheBrokerInOrderAcrossABrokerStopAndAHostRestart) {
  ASSERT_EQ(::access(kBroker, X_OK), 0) << kBroker << " is missing: scripts/setup.sh installs mosquitto";
  e2e::TDataFolder data("publish_data");
  Broker broker("publish_broker");
  ASSERT_TRUE(broker.Start()) << broker.Proc->StdErr;
  Subscriber sub(broker.Port);
  Child sim(METER_SIM, {});
  const std::string channel = e2e::ChannelOf(sim);
  ASSERT_FALSE(channel.empty()) << sim.StdErr;
  const std::string cfg = Config("m.xml");
  const std::string spool = (std::filesystem::temp_directory_path() /
                             ("dlms_e2e_" + std::to_string(::getpid()) + "_publish_spool")).string();
  const std::vector<std::string> sources = {"m1", "m2"};
  const std::vector<std::string> args = {READER_PLUGIN, "--source", "m1=" + channel, "--config", "m1=" + cfg,
                                         "--source", "m2=" + channel, "--config", "m2=" + cfg,
                                         "--publish", "mqtt://127.0.0.1:" + std::to_string(broker.Port) + "/rows",
                                         "--spool", spool, "--rows", "jsonl"};
  auto hostRows = [](Child& h, const std::string& s) { return e2e::RowsOf(h.StdOut, s); };

  // Rows arrive on rows/<source>, the same text as the JSON lines.
  auto host = std::make_unique<Child>(args);
  ASSERT_TRUE(host->WaitFor([&] { return sub.RowsOf("m1").size() >= 2 && sub.RowsOf("m2").size() >= 2; }, 30000))
      << host->StdErr;

  // The broker stops for 10 s: rows go on being read and wait in the spool.
  broker.Stop();
  const size_t before = hostRows(*host, "m1").size();
  Pump(*host, 10000);
  EXPECT_GT(hostRows(*host, "m1").size(), before + 3) << "meters are read while the broker is away";
  EXPECT_TRUE(host->ErrHas("cannot be reached") || host->ErrHas("was lost")) << host->StdErr;
  ASSERT_TRUE(broker.Start());
  std::vector<std::string> firstRun[2];
  ASSERT_TRUE(host->WaitFor(
      [&] {
        return sub.HasAll(hostRows(*host, "m1"), "m1") && sub.HasAll(hostRows(*host, "m2"), "m2") &&
               hostRows(*host, "m1").size() > before + 5;
      },
      45000))
      << host->StdErr;

  // The broker stops again, and plugin-host stops while it is away: the next start publishes them.
  broker.Stop();
  const size_t atStop = hostRows(*host, "m2").size();
  host->WaitFor([&] { return hostRows(*host, "m2").size() >= atStop + 2; }, 10000);
  ::kill(host->Pid, SIGTERM);
  ASSERT_EQ(host->Wait(20000), 0) << host->StdErr;
  EXPECT_TRUE(host->ErrHas("rows stay in the spool")) << host->StdErr;
  for (size_t i = 0; i < sources.size(); ++i) firstRun[i] = hostRows(*host, sources[i]);
  ASSERT_TRUE(broker.Start());
  auto again = std::make_unique<Child>(args);
  EXPECT_TRUE(again->WaitFor([&] { return sub.HasAll(firstRun[0], "m1") && sub.HasAll(firstRun[1], "m2"); }, 45000))
      << again->StdErr;
  ::kill(again->Pid, SIGTERM);
  EXPECT_EQ(again->Wait(20000), 0) << again->StdErr;

  // Per source, the rows arrived in the order they were read: the first run's rows, then the second's.
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i]);
    std::vector<std::string> expected = firstRun[i];
    for (const std::string& r : hostRows(*again, sources[i])) expected.push_back(r);
    const std::vector<std::string> got = sub.RowsOf(sources[i]);
    ASSERT_GE(got.size(), firstRun[i].size());
    ASSERT_LE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "rows out of order or unknown";
    for (const std::string& r : got) EXPECT_NE(r.find("\"DATA_PACKET\":\"C4"), std::string::npos) << r;
  }
  ::kill(sim.Pid, SIGTERM);
  sim.Wait(10000);
  std::error_code ec;
  std::filesystem::remove_all(spool, ec);
  std::remove(cfg.c_str());
}

// Errors at the start end with exit status 2 before any meter is read.
TEST(Publish, ABrokerThatRefusesOrABadUrlEndsTheStart) {
  ASSERT_EQ(::access(kBroker, X_OK), 0) << kBroker << " is missing: scripts/setup.sh installs mosquitto";
  e2e::TDataFolder data("publish_refused");
  Broker broker("refusing_broker", false);
  ASSERT_TRUE(broker.Start()) << broker.Proc->StdErr;
  const std::string cfg = Config("r.xml");
  struct Case {
    std::string Url;
    const char* Error;
  };
  const Case kCases[] = {
      {"mqtt://127.0.0.1:" + std::to_string(broker.Port) + "/rows", "refused the connection"},
      {"mqtt://127.0.0.1:" + std::to_string(broker.Port) + "/rows/#", "wildcards"},
      {"mqtt://127.0.0.1:" + std::to_string(broker.Port), "has no topic"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Url);
    Child host({READER_PLUGIN, "--source", "m1=tcp:127.0.0.1:1", "--config", "m1=" + cfg, "--publish", c.Url});
    EXPECT_EQ(host.Wait(20000), 2) << host.StdErr;
    EXPECT_TRUE(host.ErrHas(c.Error)) << host.StdErr;
    EXPECT_TRUE(host.StdOut.empty());
  }
  std::remove(cfg.c_str());
}

}  // namespace
