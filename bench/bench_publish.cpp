// Rows per second that one plugin-host publishes: rows of a typical size appended to the spool and
// published to a local mosquitto broker (started on a free port) until the broker acknowledged all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tools/plugin-host/MqttPublisher.h"
#include "tools/plugin-host/RowSpool.h"

namespace {

struct LocalBroker {
  pid_t Pid = -1;
  uint16_t Port = 0;
  std::string Conf;
  LocalBroker() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    Port = ntohs(a.sin_port);
    Conf = (std::filesystem::temp_directory_path() / ("bench_publish_" + std::to_string(::getpid()) + ".conf")).string();
    std::ofstream(Conf) << "listener " << Port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    Pid = ::fork();
    if (Pid == 0) {
      ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", Conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~LocalBroker() {
    ::kill(Pid, SIGTERM);
    ::waitpid(Pid, nullptr, 0);
    std::remove(Conf.c_str());
  }
};

// A row as the meter reader delivers it (packets as hex, a handful of values): about 400 bytes.
const std::string kRow =
    "{\"FULL_DATA_PACKET\":\"C403C10A00090C07EA0C0D070B03384CFFC4000002020F00161E00060012D8B10002020F00161E0006000011FB"
    "0002020FFF1623001208FD\",\"DATA_PACKET\":\"C403C10A00090C07EA0C0D070B03384CFFC4000002020F00161E00060012D8B10002"
    "020F00161E0006000011FB0002020FFF1623001208FD\",\"DATE_TIME_STAMP\":\"2026-12-13T10:04:04\",\"DATA_SOURCE_ID\":1,"
    "\"DATA_SOURCE_FULL_NAME\":\"m1\",\"DATA_SOURCE_NAME\":\"m1\",\"CLIENT_ADDRESS\":16,\"SERVER_ADDRESS\":1,"
    "\"ENERGY_IMPORT\":12345,\"VOLTAGE_L1\":230.1}";

void BM_PublishRows(benchmark::State& state) {
  LocalBroker broker;
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("bench_publish_spool_" + std::to_string(::getpid()))).string();
  const int64_t rows = state.range(0);
  {
    host::RowSpool spool(dir, 256ull << 20, nullptr);
    host::MqttPublisher::Options o;
    o.Broker = host::PublishTarget{"127.0.0.1", broker.Port, "rows"};
    host::MqttPublisher pub(o, spool, nullptr);
    std::string err;
    if (!pub.Start(err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    uint64_t done = 0;
    for (auto _ : state) {
      // The host's side: append and wake, as rows come; then wait for the last acknowledgement.
      for (int64_t i = 0; i < rows; ++i) {
        spool.Append("rows/m" + std::to_string(i % 8), kRow);
        pub.Wake();
      }
      done += static_cast<uint64_t>(rows);
      while (pub.Acknowledged() < done) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    pub.Stop(1000);
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PublishRows)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
