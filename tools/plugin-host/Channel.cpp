/*
 * Drives one channel through its connection attempts and its I/O. Advance and HandleIo move State_
 * from Waiting through Resolving or Connecting to Open, and Fail is the way back to Waiting with a
 * growing retry delay. Send puts byte items and line-change markers into Out_ in order, and Flush
 * writes them out, applying a marker only once LineDrained reports the line idle. Host names are
 * resolved on a detached thread that shares a Resolve record through a shared_ptr, which Advance
 * checks under its mutex. Events_ callbacks run synchronously from inside these methods, so a
 * callback can re-enter Send or Stop.
 */
#include "tools/plugin-host/Channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <string_view>
#include <cstring>
#include <mutex>
#include <thread>

namespace host {

namespace {

std::string Errno(int e) { return std::strerror(e); }

// Any rate not listed maps to B0, which ApplyLine treats as unsupported.
speed_t SpeedOf(uint32_t baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

// Whole seconds only when the value divides evenly: 10000 gives "10 s", 1500 gives "1500 ms", 0
// gives "0 s".
std::string Seconds(uint32_t ms) {
  return ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

}  // namespace

// The head and tail take 9 characters, so the size limits leave 1 to 15 characters for the number.
// from_chars must consume all of them: "<<PORT=9600>>" gives 9600, while "<<PORT=>>",
// "<<PORT=96a0>>" and values beyond uint32_t are refused. On false, baud is left untouched.
bool ParsePortCommand(const std::string& b, uint32_t& baud) {
  constexpr std::string_view kHead = "<<PORT=", kTail = ">>";
  if (b.size() <= kHead.size() + kTail.size() || b.size() > 24 || b.compare(0, kHead.size(), kHead) != 0 ||
      b.compare(b.size() - kTail.size(), kTail.size(), kTail) != 0)
    return false;
  const char* first = b.data() + kHead.size();
  const char* last = b.data() + b.size() - kTail.size();
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last) return false;
  baud = v;
  return true;
}

// A host name resolved on a helper thread. The thread owns a reference, so the channel may be
// destroyed (or give up) while a slow resolver still runs.
struct Channel::Resolve {
  // Every field is guarded by M; Error is only read when Addrs comes back empty.
  std::mutex M;
  bool Done = false;
  int Error = 0;
  std::vector<std::vector<uint8_t>> Addrs;
};

// State_ starts Waiting with RetryAt_ 0, so the first Advance starts an attempt at once.
Channel::Channel(const ChannelAddress& addr, ChannelEvents& events, const ChannelTiming& timing)
    : Addr_(addr), Events_(events), Timing_(timing), Delay_(timing.FirstRetryMs) {
  LineBaud_ = addr.Baud;
}

Channel::~Channel() { CloseFd(); }

std::string Channel::PeerName() const {
  if (Addr_.Type == ChannelAddress::Kind::Serial) return Addr_.Device;
  // Any colon marks the host as IPv6 and brackets it: "::1" with port 4059 gives "[::1]:4059".
  const bool v6 = Addr_.Host.find(':') != std::string::npos;
  return (v6 ? "[" + Addr_.Host + "]" : Addr_.Host) + ":" + std::to_string(Addr_.Port);
}

// Outside Connecting and Open the descriptor is -1, and poll skips negative descriptors.
int Channel::Fd() const { return (State_ == State::Connecting || State_ == State::Open) ? Fd_ : -1; }

short Channel::PollEvents() const {
  if (State_ == State::Connecting) return POLLOUT;
  if (State_ != State::Open) return 0;
  short ev = POLLIN;
  // A marker at the head waits on time, not on the descriptor, so asking for POLLOUT then would
  // make poll return at once and spin.
  if (!Out_.empty() && !Out_.front().Marker) ev |= POLLOUT;
  return ev;
}

uint64_t Channel::NextWakeMs(uint64_t now) const {
  switch (State_) {
    case State::Waiting:
      return RetryAt_ > now ? RetryAt_ - now : 0;
    case State::Resolving:
      return 10;  // the helper thread cannot wake the poll; look again soon
    case State::Connecting:
      return ConnectDeadline_ > now ? ConnectDeadline_ - now : 0;
    case State::Open:
      // Once the line time has passed, the kernel queue may still hold bytes, so check again every
      // 5 ms.
      if (!Out_.empty() && Out_.front().Marker) return LineBusyUntil_ > now ? LineBusyUntil_ - now : 5;
      return UINT64_MAX;
    case State::Stopped:
      break;
  }
  return UINT64_MAX;
}

void Channel::Advance(uint64_t now) {
  switch (State_) {
    case State::Waiting:
      if (now >= RetryAt_) StartAttempt(now);
      break;
    case State::Resolving: {
      // The local copy keeps the record alive while its mutex is held, even after Resolving_ is
      // reset.
      std::shared_ptr<Resolve> r = Resolving_;
      std::lock_guard g(r->M);
      if (!r->Done) break;
      Resolving_.reset();
      if (r->Addrs.empty()) {
        Fail(now, "cannot resolve " + Addr_.Host + ": " + gai_strerror(r->Error));
        break;
      }
      Addrs_ = std::move(r->Addrs);
      AddrIdx_ = 0;
      TryNextAddress(now);
      break;
    }
    case State::Connecting:
      // A timed-out connect moves on to the next address; Fail comes only after the last one.
      if (now >= ConnectDeadline_) {
        LastError_ = "no answer within " + Seconds(Timing_.ConnectTimeoutMs);
        CloseFd();
        TryNextAddress(now);
      }
      break;
    case State::Open:
      Flush(now);
      break;
    case State::Stopped:
      break;
  }
}

void Channel::StartAttempt(uint64_t now) {
  LastError_.clear();
  if (Addr_.Type == ChannelAddress::Kind::Serial) {
    OpenSerial(now);
    return;
  }
  // Numeric addresses need no resolver.
  Addrs_.clear();
  AddrIdx_ = 0;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  // Numeric hosts are stored as raw sockaddr bytes, the same form the resolver yields, so
  // TryNextAddress handles both.
  if (inet_pton(AF_INET, Addr_.Host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(Addr_.Port);
    const auto* p = reinterpret_cast<const uint8_t*>(&v4);
    Addrs_.emplace_back(p, p + sizeof v4);
  } else if (inet_pton(AF_INET6, Addr_.Host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(Addr_.Port);
    const auto* p = reinterpret_cast<const uint8_t*>(&v6);
    Addrs_.emplace_back(p, p + sizeof v6);
  }
  if (!Addrs_.empty()) {
    TryNextAddress(now);
    return;
  }
  auto r = std::make_shared<Resolve>();
  Resolving_ = r;
  State_ = State::Resolving;
  const std::string hostName = Addr_.Host, port = std::to_string(Addr_.Port);
  try {
    // The thread captures only the shared record and copies of the strings, never this, and keeps
    // at most 16 addresses.
    std::thread([r, hostName, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = getaddrinfo(hostName.c_str(), port.c_str(), &hints, &res);
      std::vector<std::vector<uint8_t>> addrs;
      for (addrinfo* a = res; a && addrs.size() < 16; a = a->ai_next) {
        const auto* p = reinterpret_cast<const uint8_t*>(a->ai_addr);
        addrs.emplace_back(p, p + a->ai_addrlen);
      }
      if (res) freeaddrinfo(res);
      std::lock_guard g(r->M);
      // A successful lookup with no usable address still needs an error for the message, hence
      // EAI_NONAME.
      r->Error = rc != 0 ? rc : EAI_NONAME;
      r->Addrs = std::move(addrs);
      r->Done = true;
    }).detach();
  } catch (const std::exception& e) {
    // The std::thread constructor throws when no thread can be started; the channel then fails
    // like any other attempt.
    Resolving_.reset();
    Fail(now, std::string("cannot start the name lookup: ") + e.what());
  }
}

void Channel::TryNextAddress(uint64_t now) {
  // Each failure records LastError_ and tries the next address. EINPROGRESS returns in Connecting,
  // and HandleIo or the timeout in Advance calls back here to continue.
  while (AddrIdx_ < Addrs_.size()) {
    const std::vector<uint8_t>& a = Addrs_[AddrIdx_++];
    const auto* sa = reinterpret_cast<const sockaddr*>(a.data());
    Fd_ = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd_ < 0) {
      LastError_ = "socket: " + Errno(errno);
      continue;
    }
    if (::connect(Fd_, sa, static_cast<socklen_t>(a.size())) == 0) {
      BecomeOpen(now);
      return;
    }
    if (errno == EINPROGRESS) {
      State_ = State::Connecting;
      ConnectDeadline_ = now + Timing_.ConnectTimeoutMs;
      return;
    }
    LastError_ = Errno(errno);
    CloseFd();
  }
  Fail(now, "cannot connect: " + (LastError_.empty() ? std::string("no address") : LastError_));
}

void Channel::OpenSerial(uint64_t now) {
  // O_NOCTTY keeps the device from becoming the process's controlling terminal.
  Fd_ = ::open(Addr_.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (Fd_ < 0) {
    Fail(now, "cannot open " + Addr_.Device + ": " + Errno(errno));
    return;
  }
  if (!isatty(Fd_)) {
    CloseFd();
    Fail(now, Addr_.Device + " is not a serial line");
    return;
  }
  ioctl(Fd_, TIOCEXCL);  // no second opener while this host talks on the line
  std::string err;
  if (!ApplyLine(Addr_.Baud, false, err)) {
    CloseFd();
    Fail(now, err);
    return;
  }
  tcflush(Fd_, TCIOFLUSH);  // nothing stale from before this host
  BecomeOpen(now);
}

bool Channel::ApplyLine(uint32_t baud, bool sevenEven, std::string& error) {
  termios t{};
  if (tcgetattr(Fd_, &t) != 0) {
    error = "cannot read the settings of " + Addr_.Device + ": " + Errno(errno);
    return false;
  }
  // CLOCAL ignores the modem control lines. VMIN and VTIME of 0 make read return 0 at once when
  // nothing is waiting, which ReadSome relies on.
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSIZE | CSTOPB | CRTSCTS | PARENB | PARODD);
  t.c_cflag |= sevenEven ? (CS7 | PARENB) : CS8;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  const speed_t sp = SpeedOf(baud);
  if (sp == B0 || cfsetispeed(&t, sp) != 0 || cfsetospeed(&t, sp) != 0 || tcsetattr(Fd_, TCSANOW, &t) != 0) {
    error = "cannot set " + Addr_.Device + " to " + std::to_string(baud) + " baud: " + Errno(errno);
    return false;
  }
  // The recorded line state changes only after tcsetattr has succeeded.
  LineBaud_ = baud;
  LineSevenEven_ = sevenEven;
  return true;
}

void Channel::BecomeOpen(uint64_t now) {
  if (Addr_.Type == ChannelAddress::Kind::Tcp) {
    int one = 1;
    // TCP_NODELAY sends short frames at once instead of holding them back to merge with later
    // ones.
    setsockopt(Fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  State_ = State::Open;
  OpenedAt_ = now;
  // Pacing starts fresh on each new connection.
  LineBusyUntil_ = now;
  Events_.OnNote(*this, 2, "connected to " + Addr_.Text());
  Events_.OnOpen(*this);
}

void Channel::Fail(uint64_t now, const std::string& why) {
  const bool wasOpen = State_ == State::Open;
  // All per-connection line state goes back to the configured baud with 8N1, so the next open
  // starts clean.
  CloseFd();
  Resolving_.reset();
  Out_.clear();
  Queued_ = 0;
  PendingPortBaud_ = 0;
  LineBaud_ = Addr_.Baud;
  LineSevenEven_ = false;
  // A stopped channel gets no notes and schedules nothing.
  if (State_ == State::Stopped) return;
  // The backoff starts over only if the dropped connection had stayed open for StableMs.
  if (wasOpen && now - OpenedAt_ >= Timing_.StableMs) Delay_ = Timing_.FirstRetryMs;
  State_ = State::Waiting;
  RetryAt_ = now + Delay_;
  Events_.OnNote(*this, 1, Addr_.Text() + ": " + why + "; next try in " + Seconds(Delay_));
  // With the default timings the waits are 1, 2, 4, 8, 16 and 32 s, then 60 s each time, because
  // 32000 ≥ 30000 jumps straight to the maximum. The cap is tested before doubling, so the value
  // never overflows.
  Delay_ = Delay_ >= Timing_.MaxRetryMs / 2 ? Timing_.MaxRetryMs : Delay_ * 2;
  // OnClose fires only after an OnOpen, never for a failed attempt.
  if (wasOpen) Events_.OnClose(*this, why);
}

void Channel::CloseFd() {
  if (Fd_ >= 0) ::close(Fd_);
  Fd_ = -1;
}

void Channel::Stop() {
  CloseFd();
  Resolving_.reset();
  // Stop sends no events, and any later Fail returns early because State_ is Stopped.
  Out_.clear();
  Queued_ = 0;
  State_ = State::Stopped;
}

void Channel::HandleIo(short revents, uint64_t now) {
  if (revents == 0) return;
  if (State_ == State::Connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR gives the result of the non-blocking connect; POLLERR or POLLHUP without an error
    // code counts as refused.
    if (getsockopt(Fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0 && !(revents & (POLLERR | POLLHUP))) {
      BecomeOpen(now);
    } else {
      LastError_ = Errno(err ? err : ECONNREFUSED);
      CloseFd();
      TryNextAddress(now);
    }
    return;
  }
  if (State_ != State::Open) return;
  // Reading comes first; ReadSome or OnData may fail or stop the channel, hence the state test
  // before Flush.
  if (revents & (POLLIN | POLLHUP | POLLERR)) ReadSome(now);
  if (State_ == State::Open && (revents & POLLOUT)) Flush(now);
}

void Channel::ReadSome(uint64_t now) {
  uint8_t buf[kReadChunk];
  // This loop makes at most kReadsPerPoll reads per call. A short read means the descriptor is
  // drained. State_ is checked again because OnData may re-enter Stop.
  for (int i = 0; i < kReadsPerPoll && State_ == State::Open; ++i) {
    const ssize_t n = ::read(Fd_, buf, sizeof buf);
    if (n > 0) {
      Events_.OnData(*this, buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n == 0) {
      // A serial line in raw mode reads 0 when nothing is there; a socket reads 0 at its end.
      if (Addr_.Type == ChannelAddress::Kind::Tcp) Fail(now, "closed by the peer");
      else {
        // A zero-timeout poll tells an empty raw line apart from one that has hung up.
        pollfd p{Fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) Fail(now, "the line hung up");
      }
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Fail(now, Addr_.Type == ChannelAddress::Kind::Tcp ? "connection lost: " + Errno(errno)
                                                   : "read error: " + Errno(errno));
    return;
  }
}

bool Channel::LineDrained(uint64_t now) const {
  if (now < LineBusyUntil_) return false;
  int pending = 0;
  // If the ioctl fails, only the elapsed line time counts.
  if (ioctl(Fd_, TIOCOUTQ, &pending) == 0 && pending > 0) return false;
  return true;
}

void Channel::Flush(uint64_t now) {
  while (State_ == State::Open && !Out_.empty()) {
    Item& it = Out_.front();
    if (it.Marker) {
      if (!LineDrained(now)) return;
      std::string err;
      if (!ApplyLine(it.Baud, it.SevenEven, err)) {
        // Some lines (pseudo-terminals among them) take 8N1 only: the opening then goes 8N1.
        std::string err8;
        // The 8N1 fallback is tried only when 7E1 was requested; a failing 8N1 change fails the
        // channel with the first error.
        if (!it.SevenEven || !ApplyLine(it.Baud, false, err8)) {
          Fail(now, err);
          return;
        }
        // The warning appears once per channel, because Fail never clears Refused7E1_.
        if (!Refused7E1_) Events_.OnNote(*this, 1, Addr_.Device + " does not take 7E1 (" + err + "); using 8N1");
        Refused7E1_ = true;
      }
      Events_.OnNote(*this, 2, Addr_.Device + " now at " + std::to_string(LineBaud_) + " baud " +
                                   (LineSevenEven_ ? "7E1" : "8N1"));
      Out_.pop_front();
      continue;
    }
    const size_t left = it.Bytes.size() - it.Off;
    const ssize_t n = Addr_.Type == ChannelAddress::Kind::Tcp
                          ? ::send(Fd_, it.Bytes.data() + it.Off, left, MSG_NOSIGNAL)
                          : ::write(Fd_, it.Bytes.data() + it.Off, left);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      Fail(now, "write error: " + Errno(errno));
      return;
    }
    it.Off += static_cast<size_t>(n);
    // Queued_ counts only the unsent bytes of byte items; markers add nothing to it.
    Queued_ -= static_cast<size_t>(n);
    if (Addr_.Type == ChannelAddress::Kind::Serial && n > 0) {
      // Ten bits per byte (start, 7 or 8 data bits with or without parity, stop), rounded up.
      const uint64_t lineMs = (static_cast<uint64_t>(n) * 10000 + LineBaud_ - 1) / LineBaud_;
      LineBusyUntil_ = std::max(LineBusyUntil_, now) + lineMs;
    }
    if (it.Off < it.Bytes.size()) return;  // the rest when the line takes more
    Out_.pop_front();
  }
}

int32_t Channel::Send(const std::string& bytes) {
  if (State_ != State::Open) return kSendClosed;
  // The limit is tested by subtraction, which cannot overflow while Queued_ stays at or below
  // kMaxQueuedBytes. A closed channel is reported before a full one, and an empty send returns 0
  // without queuing.
  if (bytes.size() > kMaxQueuedBytes - Queued_) return kSendRefused;
  if (bytes.empty()) return 0;
  const bool serial = Addr_.Type == ChannelAddress::Kind::Serial;
  // The sign-on marker goes before its message, so "/?" leaves at the channel's own baud.
  if (serial && bytes.size() >= 2 && bytes[0] == '/' && bytes[1] == '?') {
    Item m;
    m.Marker = true;
    m.Baud = Addr_.Baud;
    m.SevenEven = true;
    Out_.push_back(std::move(m));
  }
  Item it;
  it.Bytes = bytes;
  Out_.push_back(std::move(it));
  Queued_ += bytes.size();
  // The port marker goes after this message, so the acknowledgement still leaves at the old speed.
  if (serial && PendingPortBaud_) {
    Item m;
    m.Marker = true;
    m.Baud = PendingPortBaud_;
    m.SevenEven = false;
    Out_.push_back(std::move(m));
    PendingPortBaud_ = 0;
  }
  return static_cast<int32_t>(bytes.size());
}

void Channel::PortCommand(uint32_t baud) {
  if (Addr_.Type != ChannelAddress::Kind::Serial) {
    Events_.OnNote(*this, 2, Addr_.Text() + ": port command for " + std::to_string(baud) + " baud ignored on TCP");
    return;
  }
  if (!IsSupportedBaud(baud)) {
    Events_.OnNote(*this, 1, Addr_.Text() + ": port command for unsupported " + std::to_string(baud) +
                                 " baud ignored");
    return;
  }
  // Only recorded here; a second command before the next Send replaces the first, and Fail clears
  // it.
  PendingPortBaud_ = baud;
}

}  // namespace host
