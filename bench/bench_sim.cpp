// Benchmarks of the simulated meter.
//
//   BM_SimAnswerList10/...   CPU cost of one 10-register get-with-list, answered by the application layer
//                            alone, through the wrapper link and through the HDLC link
//   BM_SimLoad/N             N meters on one simulator process (one TCP wrapper connection and association
//                            each), every meter asked for 10 registers once per second for 3 seconds;
//                            counters: answered (share of reads answered within their second), p99_ms
//                            (99th percentile latency) and reads_per_s
//
// The simulator runs in a child process; the load generator sends prebuilt bytes, so nearly all CPU goes
// to the simulator. Both share the machine's cores. Each side needs one descriptor per meter.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "tools/meter-sim/SimServer.h"

namespace {

using metersim::TBytes;

const char kAarq[] = "601DA109060760857405080101BE10040E01000000065F1F0400001E5DFFFF";

// Builds the request as a four-byte prefix followed by one ten-byte item per name (20 hex digits
// each), so the APDU is 4 + 10 × 10 = 104 bytes.
TBytes List10() {
    static const char* names[] = {"0100010800FF", "0100020800FF", "0100010801FF", "0100010802FF", "0100200700FF",
                                  "0100340700FF", "0100480700FF", "01001F0700FF", "01000E0700FF", "0100010700FF"};
    TBytes apdu = dlms::TQxByteBuffer::HexToBytes("C003C10A");
    for (const char* n : names) {
        const TBytes d = dlms::TQxByteBuffer::HexToBytes(std::string("0003") + n + "0200");
        apdu.insert(apdu.end(), d.begin(), d.end());
    }
    return apdu;
}

// Prepends an eight-byte header whose last two bytes hold the APDU length, high byte first: the
// 104-byte list gives 0x00, 0x68 and a 112-byte frame. Lengths above 65535 keep only their low 16
// bits.
TBytes Wrap(const TBytes& apdu) {
    TBytes f{0, 1, 0, 16, 0, 1, static_cast<uint8_t>(apdu.size() >> 8), static_cast<uint8_t>(apdu.size())};
    f.insert(f.end(), apdu.begin(), apdu.end());
    return f;
}

void BM_SimAnswerList10(benchmark::State& state) {
    // A manual clock keeps the meter's time at one fixed instant, so every timed request sees the
    // same clock state.
    metersim::TManualClock clock(1767225600000LL);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), clock);
    const TBytes list = List10();
    std::vector<metersim::TFaultRule> none;
    std::vector<metersim::TSimOutput> out;
    const int link = static_cast<int>(state.range(0));
    // Arg 0 takes the application-layer branch and Arg 1 the wrapper branch; any other value takes
    // the HDLC branch.
    if (link == 0) {
        metersim::TSimAssociation a(*meter, *meter->FDevices[0], *meter->Client(16));
        // The AARQ is handled once before timing, so each timed Handle finds the association
        // already open and only the get-with-list is measured.
        a.Handle(dlms::TQxByteBuffer::HexToBytes(kAarq));
        for (auto _ : state) benchmark::DoNotOptimize(a.Handle(list));
        state.SetLabel("application layer");
    } else if (link == 1) {
        metersim::TSimConnection c(*meter, metersim::TSimLinkKind::Wrapper, none, 1, 1, false, 0, nullptr);
        const TBytes aarq = Wrap(dlms::TQxByteBuffer::HexToBytes(kAarq)), get = Wrap(list);
        c.Feed(aarq.data(), aarq.size(), out);
        for (auto _ : state) {
            out.clear();
            c.Feed(get.data(), get.size(), out);
            benchmark::DoNotOptimize(out);
        }
        state.SetLabel("wrapper");
    } else {
        // Before timing, the link is set up with a first frame and then the association frame.
        // Their replies stay in out until the first iteration clears it.
        metersim::TSimConnection c(*meter, metersim::TSimLinkKind::Hdlc, none, 1, 1, false, 0, nullptr);
        const TBytes snrm = metersim::ClientHdlcFrame(0x03, 0x21, 0x93, {});
        c.Feed(snrm.data(), snrm.size(), out);
        TBytes info{0xE6, 0xE6, 0x00};
        const TBytes aarq = dlms::TQxByteBuffer::HexToBytes(kAarq);
        info.insert(info.end(), aarq.begin(), aarq.end());
        const TBytes a = metersim::ClientHdlcFrame(0x03, 0x21, 0x10, info);
        c.Feed(a.data(), a.size(), out);
        // Prebuilt I-frames for every sequence number; the answers are two segments (RR in between).
        TBytes getInfo{0xE6, 0xE6, 0x00};
        getInfo.insert(getInfo.end(), list.begin(), list.end());
        // Both counters are three bits wide and wrap from 7 to 0. In the first iteration, vr = 1
        // and vs = 1 give a control byte of 0x20 | 0x10 | 0x02 = 0x32.
        uint8_t vs = 1, vr = 1;
        for (auto _ : state) {
            out.clear();
            const TBytes f = metersim::ClientHdlcFrame(0x03, 0x21, static_cast<uint8_t>(vr << 5 | 0x10 | vs << 1), getInfo);
            vs = static_cast<uint8_t>((vs + 1) & 7);
            vr = static_cast<uint8_t>((vr + 1) & 7);
            c.Feed(f.data(), f.size(), out);
            benchmark::DoNotOptimize(out);
        }
        state.SetLabel("HDLC (frame building and checks)");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimAnswerList10)->Arg(0)->Arg(1)->Arg(2);

// Returns -1 if the connection is refused, after closing the socket.
int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    // Disables Nagle's algorithm so each small prebuilt request is sent at once and not held back
    // to be merged with later data, which would add to the measured latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads whole wrapper frames; returns how many arrived.
int Drain(int fd, TBytes& pending) {
    // Makes one non-blocking recv of at most 8192 bytes. It returns 0 when nothing is waiting, on
    // error and on a closed peer alike.
    uint8_t buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return 0;
    pending.insert(pending.end(), buf, buf + n);
    int frames = 0;
    // Cuts complete frames by the length in header bytes 6 and 7. A partial frame stays in pending
    // for the next call, so the count covers only frames completed by this call.
    while (pending.size() >= 8) {
        const std::size_t len = static_cast<std::size_t>(pending[6] << 8 | pending[7]);
        if (pending.size() < 8 + len) break;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(8 + len));
        ++frames;
    }
    return frames;
}

// This is a global because the SIGTERM handler gets no context argument and must still reach the
// server running in the child.
metersim::TSimServer* gLoadServer = nullptr;

void StopLoadServer(int) {
    if (gLoadServer) gLoadServer->Stop();
}

// The simulator in a child process (its own descriptor limit, as a real deployment), stopped by SIGTERM.
pid_t StartSimulator(uint16_t& port) {
    // The pipe makes the parent block until the child is listening and has sent its port.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        metersim::TSystemClock clock;
        auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), clock);
        metersim::TSimServerOptions options;
        options.FKind = metersim::TSimLinkKind::Wrapper;
        metersim::TSimServer server(*meter, options);
        const std::string where = server.Listen();
        // Takes the digits after the last colon of the listen address, so "host:40123" gives
        // 40123.
        const uint16_t p = static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
        gLoadServer = &server;
        signal(SIGTERM, StopLoadServer);
        [[maybe_unused]] ssize_t n = write(ready[1], &p, sizeof p);
        server.Run();
        // _exit leaves the child without running the inherited exit handlers or flushing inherited
        // stdio buffers.
        _exit(0);
    }
    close(ready[1]);
    // If fork fails, or the child ends before writing, read gets fewer than two bytes and the
    // function returns -1.
    const ssize_t n = read(ready[0], &port, sizeof port);
    close(ready[0]);
    return n == sizeof port ? pid : -1;
}

void BM_SimLoad(benchmark::State& state) {
    const int meters = static_cast<int>(state.range(0));
    uint16_t port = 0;
    const pid_t simulator = StartSimulator(port);
    if (simulator < 0) {
        state.SkipWithError("cannot start the simulator");
        return;
    }

    std::vector<int> fds;
    std::vector<TBytes> pending(static_cast<std::size_t>(meters));
    const TBytes aarq = Wrap(dlms::TQxByteBuffer::HexToBytes(kAarq)), get = Wrap(List10());
    // Connecting stops at the first refused connection, so fds can hold fewer than the requested
    // meters. The connected counter reports how many succeeded.
    for (int i = 0; i < meters; ++i) {
        const int fd = Connect(port);
        if (fd < 0) break;
        fds.push_back(fd);
        [[maybe_unused]] ssize_t n = send(fd, aarq.data(), aarq.size(), 0);
    }
    // Waits for a complete reply frame on every connection before timing starts, so association
    // setup is not part of the measured reads.
    for (std::size_t i = 0; i < fds.size(); ++i) {
        while (Drain(fds[i], pending[i]) == 0) usleep(100);
    }

    using clk = std::chrono::steady_clock;
    for (auto _ : state) {
        std::vector<double> latencies;
        uint64_t sent = 0, answered = 0;
        const int seconds = 3;
        const auto begin = clk::now();
        std::vector<clk::time_point> sentAt(fds.size());
        std::vector<bool> waiting(fds.size(), false);
        const int ep = epoll_create1(0);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            // The slot index is stored in the event, so a ready event leads straight back to the
            // same fds, pending, sentAt and waiting entries.
            e.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
        }
        std::vector<epoll_event> ready(1024);
        std::size_t next = 0;
        for (;;) {
            const auto now = clk::now();
            const double elapsed = std::chrono::duration<double>(now - begin).count();
            // The loop runs seconds + 1 = 4 seconds. Because due is capped at 3 × N, the last
            // second only collects late replies.
            if (elapsed >= seconds + 1.0) break;
            // Spread the reads evenly: meter i reads at second s + i / N.
            const std::size_t due = elapsed >= seconds ? static_cast<std::size_t>(seconds) * fds.size()
                                                       : static_cast<std::size_t>(elapsed * static_cast<double>(fds.size()));
            // For example, with N = 1000 at 1.5 s, due is 1500, so indices up to 1499 are sent and
            // meter i is next % N. A skipped read is not counted in sent.
            for (; next < due; ++next) {
                const std::size_t i = next % fds.size();
                if (waiting[i]) continue;  // the previous read is still unanswered: counts as missed
                [[maybe_unused]] ssize_t n = send(fds[i], get.data(), get.size(), MSG_DONTWAIT);
                sentAt[i] = clk::now();
                waiting[i] = true;
                ++sent;
            }
            // A 1 ms timeout bounds how long a due send can be delayed behind an idle wait.
            const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 1);
            if (n <= 0) continue;
            const auto got = clk::now();
            for (int k = 0; k < n; ++k) {
                const std::size_t i = ready[static_cast<std::size_t>(k)].data.u32;
                if (Drain(fds[i], pending[i]) > 0 && waiting[i]) {
                    waiting[i] = false;
                    // Latency runs from the send to the moment epoll returned, so all events
                    // handled in one batch share one arrival time.
                    const double ms = std::chrono::duration<double, std::milli>(got - sentAt[i]).count();
                    latencies.push_back(ms);
                    if (ms < 1000) ++answered;
                }
            }
        }
        close(ep);
        std::sort(latencies.begin(), latencies.end());
        // The share uses the requested meter count, not fds.size(), so connections that failed
        // lower answered.
        const double expected = static_cast<double>(seconds) * static_cast<double>(meters);
        state.counters["answered"] = expected > 0 ? static_cast<double>(answered) / expected : 0;
        // With 3000 latencies the index is 3000 × 99 / 100 = 2970.
        state.counters["p99_ms"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
        state.counters["reads_per_s"] = static_cast<double>(answered) / seconds;
        state.counters["connected"] = static_cast<double>(fds.size());
    }
    for (int fd : fds) close(fd);
    kill(simulator, SIGTERM);
    int status = 0;
    waitpid(simulator, &status, 0);
}
// Real time is used because the simulator's work happens in the child process, which the benchmark
// thread's CPU time does not include. One iteration suffices since each pass lasts about four
// seconds and sets the counters itself.
BENCHMARK(BM_SimLoad)->Arg(1000)->Arg(4000)->Arg(8000)->Arg(12000)->Arg(16000)->Arg(19000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
