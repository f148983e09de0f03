/*
 * Serves the simulated meter over TCP or a pseudo-terminal from a single epoll loop. Listen sets
 * up either one pseudo-terminal peer, kept for the server's whole life, or a listening socket
 * whose accepted connections become peers. Run hands each peer's input bytes to its TSimConnection
 * and queues the outputs as timed chunks. Chunks go out when due, at line speed when paced, and a
 * close chunk ends the peer. FBusy holds the peers with output waiting, and the loop takes its
 * timeout from them; Stop wakes the loop through a pipe, so the order of calls is construction,
 * Listen, Run.
 */
#include "tools/meter-sim/SimServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace metersim {

namespace {

// Steady clock for due times and pacing, so changes to the wall clock or the meter's simulated
// clock never move them.
int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// One endpoint (a socket or the pseudo-terminal master), its protocol state and the output it
// still has to send, oldest first.
struct TSimServer::TPeer {
    int FFd = -1;
    bool FOwnsFd = true;
    std::unique_ptr<TSimConnection> FConnection;
    struct TChunk {
        // Monotonic milliseconds before which the chunk is not written; FSent counts bytes already
        // written, FBaud 0 means unpaced, and FClose marks the end of the connection rather than
        // data.
        int64_t FDue = 0;
        TBytes FBytes;
        std::size_t FSent = 0;
        uint32_t FBaud = 0;
        bool FClose = false;
    };
    std::deque<TChunk> FOut;
    int64_t FPaceStart = 0;  // pacing: when the current paced run began and how much it sent
    uint64_t FPaceSent = 0;
    bool FDead = false;
    // Mirrors whether EPOLLOUT is registered, so Watch calls epoll_ctl only on a change.
    bool FWatchingOut = false;
};

// Both pipe ends are non-blocking so Stop can never block; the read end is registered so any byte
// written makes Run return, and its bytes are never read.
TSimServer::TSimServer(TSimMeter& meter, TSimServerOptions options) : FMeter(meter), FOptions(std::move(options)) {
    if (pipe(FWake) != 0) throw std::runtime_error("pipe failed");
    NonBlocking(FWake[0]);
    NonBlocking(FWake[1]);
    FPoll = epoll_create1(0);
    if (FPoll < 0) throw std::runtime_error("epoll_create1 failed");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = FWake[0];
    epoll_ctl(FPoll, EPOLL_CTL_ADD, FWake[0], &e);
}

// The TPeer lives in its own allocation, so the returned reference and the pointers kept in FBusy
// stay valid while FPeers changes; the descriptor is registered for input only.
TSimServer::TPeer& TSimServer::AddPeer(int fd, bool ownsFd, std::unique_ptr<TSimConnection> connection) {
    auto peer = std::make_unique<TPeer>();
    peer->FFd = fd;
    peer->FOwnsFd = ownsFd;
    peer->FConnection = std::move(connection);
    TPeer& p = *peer;
    FPeers[fd] = std::move(peer);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(FPoll, EPOLL_CTL_ADD, fd, &e);
    return p;
}

void TSimServer::Watch(TPeer& peer, bool writable) {
    if (peer.FWatchingOut == writable) return;
    peer.FWatchingOut = writable;
    epoll_event e{};
    e.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
    e.data.fd = peer.FFd;
    epoll_ctl(FPoll, EPOLL_CTL_MOD, peer.FFd, &e);
}

// The pseudo-terminal master's peer does not own its descriptor; it is closed once, below, through
// FPtyMaster.
TSimServer::~TSimServer() {
    for (auto& [fd, p] : FPeers)
        if (p->FOwnsFd && fd >= 0) close(fd);
    if (FPoll >= 0) close(FPoll);
    if (FListen >= 0) close(FListen);
    if (FPtySlave >= 0) close(FPtySlave);
    if (FPtyMaster >= 0) close(FPtyMaster);
    close(FWake[0]);
    close(FWake[1]);
}

std::size_t TSimServer::Connections() const { return FPeers.size(); }

void TSimServer::Stop() {
    // A byte with static storage: Stop runs in signal handlers, where stack addresses confuse sanitizers.
    static const char kWake = 1;
    [[maybe_unused]] const ssize_t n = write(FWake[1], &kWake, 1);
}

// Returns "pty:" with the terminal's path, or "tcp:host:port" with the port read back from the
// socket, so port 0 reports the port the system chose.
std::string TSimServer::Listen() {
    if (FOptions.FKind == TSimLinkKind::Serial) {
        FPtyMaster = posix_openpt(O_RDWR | O_NOCTTY);
        if (FPtyMaster < 0 || grantpt(FPtyMaster) != 0 || unlockpt(FPtyMaster) != 0)
            throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        const char* name = ptsname(FPtyMaster);
        if (!name) throw std::runtime_error("cannot name the pseudo-terminal");
        const std::string path = name;
        // Hold the line open ourselves, so a client may open and close it repeatedly, and make it raw.
        FPtySlave = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (FPtySlave < 0) throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(FPtySlave, &t);
        cfmakeraw(&t);
        tcsetattr(FPtySlave, TCSANOW, &t);
        NonBlocking(FPtyMaster);
        // The serial peer gets the IEC and baud options; accepted TCP peers get false and 0
        // instead.
        AddPeer(FPtyMaster, false,
                std::make_unique<TSimConnection>(FMeter, TSimLinkKind::Serial, FOptions.FFaults, FOptions.FSeed,
                                                 FNextId++, FOptions.FIec, FOptions.FBaud, FOptions.FTrace));
        return "pty:" + path;
    }
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    if (FListen < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    // Lets a restarted server bind the port while earlier connections linger in TIME_WAIT.
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(FOptions.FPort);
    if (inet_pton(AF_INET, FOptions.FHost.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + FOptions.FHost);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 1024) != 0)
        throw std::runtime_error("cannot listen on " + FOptions.FHost + ":" + std::to_string(FOptions.FPort) + ": " +
                                 std::strerror(errno));
    NonBlocking(FListen);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = FListen;
    epoll_ctl(FPoll, EPOLL_CTL_ADD, FListen, &e);
    socklen_t len = sizeof a;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    return "tcp:" + FOptions.FHost + ":" + std::to_string(ntohs(a.sin_port));
}

// Drains every pending connection, because the listening socket is non-blocking and epoll reports
// it only once; returns when accept fails, normally with EAGAIN.
void TSimServer::Accept() {
    for (;;) {
        const int fd = accept(FListen, nullptr, nullptr);
        if (fd < 0) return;
        // Connections over the limit are accepted and closed at once, so the client sees a close
        // instead of waiting in the backlog.
        if (FPeers.size() >= FOptions.FMaxConnections) {
            close(fd);
            continue;
        }
        NonBlocking(fd);
        const int one = 1;
        // Disables Nagle so each small frame goes out without waiting for more.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        AddPeer(fd, true,
                std::make_unique<TSimConnection>(FMeter, FOptions.FKind, FOptions.FFaults, FOptions.FSeed, FNextId++,
                                                 false, 0, FOptions.FTrace));
    }
}

// Moves the connection's outputs onto the peer's queue and leaves out empty for reuse. Example:
// with a chunk due at now+500 already queued, an undelayed answer also gets now+500, so nothing
// overtakes it.
void TSimServer::Queue(TPeer& peer, std::vector<TSimOutput>& out, int64_t nowMs) {
    for (auto& o : out) {
        TPeer::TChunk c;
        // A delayed answer also holds back everything after it, as on a real line.
        const int64_t after = peer.FOut.empty() ? 0 : peer.FOut.back().FDue;
        c.FDue = std::max(nowMs + o.FDelayMs, after);
        c.FBytes = std::move(o.FBytes);
        c.FBaud = FOptions.FPace ? o.FBaud : 0;
        c.FClose = o.FClose;
        peer.FOut.push_back(std::move(c));
    }
    // Registration in FBusy is what makes Run flush this peer and include it in its timeout.
    if (!peer.FOut.empty()) FBusy.insert(&peer);
    out.clear();
}

void TSimServer::ReadFrom(TPeer& peer) {
    uint8_t buf[4096];
    std::vector<TSimOutput> out;
    for (;;) {
        const ssize_t n = read(peer.FFd, buf, sizeof buf);
        if (n > 0) {
            peer.FConnection->Feed(buf, static_cast<std::size_t>(n), out);
            Queue(peer, out, MonotonicMs());
            // A short read means the kernel buffer is empty, which saves one more read that would
            // only return EAGAIN.
            if (static_cast<std::size_t>(n) < sizeof buf) return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n < 0 && errno == EIO && !peer.FOwnsFd) return;  // pseudo-terminal without a client
        // End of file (n == 0) and any other error end the peer.
        peer.FDead = true;
        return;
    }
}

// Writes the queue front first and stops at a chunk not yet due, an exhausted pacing budget or a
// full socket.
void TSimServer::Flush(TPeer& peer, int64_t nowMs) {
    while (!peer.FOut.empty()) {
        TPeer::TChunk& c = peer.FOut.front();
        if (c.FDue > nowMs) return;
        if (c.FClose) {
            peer.FDead = true;
            return;
        }
        std::size_t allowed = c.FBytes.size() - c.FSent;
        if (c.FBaud) {
            // 10 bits per byte on the line; the budget grows with the time since this paced run began.
            if (peer.FPaceStart == 0 || peer.FPaceStart < c.FDue) {
                peer.FPaceStart = std::max(nowMs, c.FDue);
                peer.FPaceSent = 0;
            }
            // Example: at 9600 baud, 50 ms into a run, budget = 51 * 9600 / 10000 + 1 = 48 + 1 =
            // 49 bytes; the + 1 lets the first byte go at once.
            const uint64_t budget = static_cast<uint64_t>(nowMs - peer.FPaceStart + 1) * c.FBaud / 10000 + 1;
            if (budget <= peer.FPaceSent) return;
            allowed = std::min<std::size_t>(allowed, static_cast<std::size_t>(budget - peer.FPaceSent));
        }
        const ssize_t n = write(peer.FFd, c.FBytes.data() + c.FSent, allowed);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                Watch(peer, true);
                return;
            }
            if (errno == EINTR) return;
            if (!peer.FOwnsFd) {  // nobody on the line: the bytes are lost, as on a cable
                peer.FOut.pop_front();
                continue;
            }
            peer.FDead = true;
            return;
        }
        c.FSent += static_cast<std::size_t>(n);
        peer.FPaceSent += static_cast<uint64_t>(n);
        if (c.FSent < c.FBytes.size()) {
            // A paced partial write waits for Run's 5 ms timer; an unpaced one waits for EPOLLOUT.
            if (!c.FBaud) Watch(peer, true);
            return;
        }
        peer.FOut.pop_front();
        // Clearing the start makes the next paced chunk begin a new run.
        if (peer.FOut.empty()) peer.FPaceStart = 0;
    }
}

void TSimServer::Run() {
    std::vector<epoll_event> events(512);
    for (;;) {
        // Time of the next delayed or paced output.
        int64_t now = MonotonicMs();
        // -1 waits without limit; a chunk not yet due waits until it is due, capped at 60 s; a due
        // paced chunk is retried every 5 ms; a due chunk with EPOLLOUT unwatched gives 0, a flush
        // at once.
        int timeout = -1;
        for (TPeer* p : FBusy) {
            if (p->FOut.empty()) continue;
            const auto& c = p->FOut.front();
            int wait = -1;
            if (c.FDue > now) wait = static_cast<int>(std::min<int64_t>(c.FDue - now, 60000));
            else if (c.FBaud) wait = 5;
            else if (!p->FWatchingOut) wait = 0;
            if (wait >= 0) timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        const int n = epoll_wait(FPoll, events.data(), static_cast<int>(events.size()), timeout);
        // An interrupted wait simply loops again; any other failure ends Run.
        if (n < 0 && errno != EINTR) break;
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == FWake[0]) {
                // Stopping waits until the whole batch of events has been handled.
                stop = true;
                continue;
            }
            if (fd == FListen) {
                Accept();
                continue;
            }
            const auto it = FPeers.find(fd);
            if (it == FPeers.end()) continue;
            TPeer& p = *it->second;
            const uint32_t ev = events[static_cast<std::size_t>(i)].events;
            // Hang-up and error events also go through ReadFrom, so the result of the read decides
            // whether the peer is dead.
            if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadFrom(p);
            if (ev & EPOLLOUT) {
                Watch(p, false);
                FBusy.insert(&p);
            }
            // Dead peers are added to FBusy so the pass below finds and removes them.
            if (p.FDead) FBusy.insert(&p);
        }
        if (stop) break;
        now = MonotonicMs();
        std::vector<TPeer*> finished;
        // Iterates over a copy, because entries are erased from FBusy during the pass.
        for (TPeer* p : std::vector<TPeer*>(FBusy.begin(), FBusy.end())) {
            if (!p->FDead) Flush(*p, now);
            if (p->FOut.empty() || p->FDead) FBusy.erase(p);
            if (p->FDead) finished.push_back(p);
        }
        for (TPeer* p : finished) {
            if (p->FOwnsFd) {
                // The descriptor leaves epoll before it is closed and the peer is destroyed.
                epoll_ctl(FPoll, EPOLL_CTL_DEL, p->FFd, nullptr);
                close(p->FFd);
                FPeers.erase(p->FFd);
                continue;
            }
            // The pseudo-terminal stays: a new line state for the next client.
            p->FDead = false;
            p->FOut.clear();
            p->FConnection = std::make_unique<TSimConnection>(FMeter, TSimLinkKind::Serial, FOptions.FFaults,
                                                              FOptions.FSeed, FNextId++, FOptions.FIec, FOptions.FBaud,
                                                              FOptions.FTrace);
        }
    }
    // After the loop ends, one last pass writes what is already due and what the socket accepts at
    // once; later output is not sent.
    for (auto& [fd, p] : FPeers) Flush(*p, MonotonicMs());
}

}  // namespace metersim
