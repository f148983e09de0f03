// The simulator's transports: a TCP server (wrapper or HDLC over TCP, many connections at once) or a
// pseudo-terminal serial line, served by one poll loop on one thread. Stop() may be called from any
// thread or a signal handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "tools/meter-sim/SimFaults.h"
#include "tools/meter-sim/SimLink.h"
#include "tools/meter-sim/SimModel.h"

namespace metersim {

struct TSimServerOptions {
    TSimLinkKind FKind = TSimLinkKind::Wrapper;  // Serial means a pseudo-terminal
    std::string FHost = "127.0.0.1";
    uint16_t FPort = 0;        // 0: any free port
    bool FIec = false;         // serial: IEC 62056-21 opening before HDLC
    uint32_t FBaud = 9600;     // serial: the rate offered by the opening (and used without it)
    bool FPace = false;        // serial: send no faster than the baud rate (10 bits per byte)
    std::vector<TFaultRule> FFaults;
    uint64_t FSeed = 1;
    std::function<void(const std::string&)> FTrace;  // one line per frame; empty: no trace
    std::size_t FMaxConnections = 20000;
};

class TSimServer {
public:
    TSimServer(TSimMeter& meter, TSimServerOptions options);
    ~TSimServer();
    TSimServer(const TSimServer&) = delete;
    TSimServer& operator=(const TSimServer&) = delete;

    // Opens the listening socket or the pseudo-terminal; returns "tcp:HOST:PORT" or "pty:PATH".
    // std::runtime_error when that fails.
    std::string Listen();
    // Serves until Stop(); closes everything before it returns.
    void Run();
    void Stop();
    std::size_t Connections() const;

private:
    struct TPeer;
    void Accept();
    void ReadFrom(TPeer& peer);
    void Flush(TPeer& peer, int64_t nowMs);
    void Queue(TPeer& peer, std::vector<TSimOutput>& out, int64_t nowMs);
    void Watch(TPeer& peer, bool writable);
    TPeer& AddPeer(int fd, bool ownsFd, std::unique_ptr<TSimConnection> connection);

    TSimMeter& FMeter;
    TSimServerOptions FOptions;
    int FListen = -1;
    int FPtyMaster = -1;
    int FPtySlave = -1;
    int FWake[2] = {-1, -1};
    int FPoll = -1;  // epoll: one wake-up costs the ready descriptors only, however many connections
    uint32_t FNextId = 1;
    std::unordered_map<int, std::unique_ptr<TPeer>> FPeers;
    std::set<TPeer*> FBusy;  // peers with output queued
};

}  // namespace metersim
