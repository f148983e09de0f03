// The host's channels: TCP with non-blocking connects, drops and a growing retry delay; serial
// lines through a pseudo-terminal with the IEC 62056-21 line changes. Time is passed in, so the
// retry schedule is checked without waiting for it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "tools/plugin-host/Channel.h"
#include "tests/host/host_test_support.h"

namespace {

using host::Channel;
using host::ChannelAddress;
using hosttest::Listener;

// Collects what the channel reports: counts of opens and closes, all received bytes, the last
// close reason and every note. AtOpen lets a test act from inside OnOpen.
struct Recorder : host::ChannelEvents {
  int Opens = 0, Closes = 0;
  std::string Data, LastClose;
  std::vector<std::string> Notes;
  std::function<void(Channel&)> AtOpen;
  void OnOpen(Channel& ch) override {
    ++Opens;
    if (AtOpen) AtOpen(ch);
  }
  void OnClose(Channel&, const std::string& why) override {
    ++Closes;
    LastClose = why;
  }
  // Bytes are appended, so data that arrives over several passes adds up and can be compared as
  // one string.
  void OnData(Channel&, const uint8_t* b, size_t n) override { Data.append(reinterpret_cast<const char*>(b), n); }
  void OnNote(Channel&, int, const std::string& t) override { Notes.push_back(t); }
  // Matches a part of any note, so a test can check a phrase without the rest of the text.
  bool Noted(const std::string& part) const {
    for (const auto& n : Notes)
      if (n.find(part) != std::string::npos) return true;
    return false;
  }
};

// One loop pass of the channel at the given time, waiting at most waitMs for I/O.
void Pass(Channel& ch, uint64_t now, int waitMs = 20) {
  // Advance comes first so that a retry due at now opens its socket before the poll. The poll is
  // skipped when there is no descriptor or nothing to wait for; revents then stays 0, and HandleIo
  // and Flush still run.
  ch.Advance(now);
  pollfd p{ch.Fd(), ch.PollEvents(), 0};
  if (p.fd >= 0 && p.events) ::poll(&p, 1, waitMs);
  ch.HandleIo(p.revents, now);
  ch.Flush(now);
}

// The time stays at now for all of at most 200 passes, so only I/O can move the channel on. Timers
// fire only if now already reaches them.
bool PassUntil(Channel& ch, uint64_t now, const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) Pass(ch, now);
  return done();
}

// Each read waits at most 2 s and the loop stops on a timeout, end of file or error, so a short
// answer shows up as a mismatch instead of a hang.
std::string ReadSome(int fd, size_t want) {
  std::string got;
  char buf[256];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

ChannelAddress Tcp(const std::string& hostName, uint16_t port) {
  ChannelAddress s;
  s.Type = ChannelAddress::Kind::Tcp;
  s.Host = hostName;
  s.Port = port;
  return s;
}

// Only the exact form "<<PORT=digits>>" with nothing before or after is taken, so a trailing CRLF,
// a leading character, a single '>' and a value too large for 32 bits all fail. The test also
// expects b to stay 0 on every rejected text.
TEST(HostChannel, PortCommands) {
  struct Case {
    const char* Text;
    bool Ok;
    uint32_t Baud;
  };
  const Case kCases[] = {
      {"<<PORT=9600>>", true, 9600},   {"<<PORT=300>>", true, 300},     {"<<PORT=>>", false, 0},
      {"<<PORT=96x0>>", false, 0},     {"<<PORT=9600>", false, 0},      {"<<PORT=-1>>", false, 0},
      {"<<PORT=9600>>\r\n", false, 0}, {"x<<PORT=9600>>", false, 0},    {"<<PORT=99999999999>>", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Text);
    uint32_t b = 0;
    EXPECT_EQ(host::ParsePortCommand(c.Text, b), c.Ok);
    EXPECT_EQ(b, c.Baud);
  }
}

TEST(HostChannel, TcpTalksDropsAndRetriesWithAGrowingDelay) {
  Listener l;
  Recorder ev;
  host::ChannelTiming t;
  t.FirstRetryMs = 1000;
  t.MaxRetryMs = 5000;
  Channel ch(Tcp("127.0.0.1", l.Port), ev, t);
  // Before the first connect, Send refuses with kSendClosed instead of queueing.
  EXPECT_EQ(ch.Send("early"), host::kSendClosed);
  uint64_t now = 1000;
  ASSERT_TRUE(PassUntil(ch, now, [&] { return ev.Opens == 1; }));
  EXPECT_EQ(ch.PeerName(), "127.0.0.1:" + std::to_string(l.Port));
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(ch.Send("ping"), 4);
  Pass(ch, now);
  EXPECT_EQ(ReadSome(peer, 4), "ping");
  ASSERT_EQ(::write(peer, "pong", 4), 4);
  ASSERT_TRUE(PassUntil(ch, now, [&] { return ev.Data == "pong"; }));

  // The peer closes: one close event, sends are refused with -12, the next try comes after 1 s.
  ::close(peer);
  now = 2000;
  ASSERT_TRUE(PassUntil(ch, now, [&] { return ev.Closes == 1; }));
  EXPECT_EQ(ev.LastClose, "closed by the peer");
  EXPECT_EQ(ch.GetState(), Channel::State::Waiting);
  // The drop is seen at 2000 and FirstRetryMs is 1000, so the retry is due at 3000.
  EXPECT_EQ(ch.RetryAt(), 3000u);
  EXPECT_EQ(ch.Send("x"), host::kSendClosed);
  // One millisecond before RetryAt the channel must still be waiting.
  Pass(ch, 2999);
  EXPECT_EQ(ch.GetState(), Channel::State::Waiting);
  ASSERT_TRUE(PassUntil(ch, 3000, [&] { return ev.Opens == 2; }));
  const int peer2 = l.Accept();
  ASSERT_GE(peer2, 0);

  // Nobody listens any more: each refused attempt doubles the delay up to the maximum.
  l.Close();
  ::close(peer2);
  ASSERT_TRUE(PassUntil(ch, 4000, [&] { return ev.Closes == 2; }));
  // The connection opened at 3000 dropped again at 4000, so the delay has doubled to 2000 and the
  // retry is due at 6000.
  EXPECT_EQ(ch.RetryAt(), 4000u + 2000);
  uint64_t expect = 6000;
  // Trace: the try at 6000 is refused and waits 4000 (next at 10000). The try at 10000 would wait
  // 8000 but is capped at 5000 (next at 15000). The try at 15000 waits 5000 again (next at 20000).
  for (uint32_t delay : {4000u, 5000u, 5000u}) {
    const uint64_t at = ch.RetryAt();
    // RetryAt moving past at shows that the try at at was made and failed.
    ASSERT_TRUE(PassUntil(ch, at, [&] { return ch.GetState() == Channel::State::Waiting && ch.RetryAt() > at; }));
    EXPECT_EQ(ch.RetryAt(), expect + delay);
    expect += delay;
  }
  EXPECT_TRUE(ev.Noted("cannot connect: Connection refused; next try in 5 s")) << ev.Notes.back();
  // Refused attempts only produce notes; OnClose counts just connections that were open.
  EXPECT_EQ(ev.Closes, 2) << "failed attempts are no drops";
}

TEST(HostChannel, AConnectThatHangsTimesOut) {
  // A listener whose accept queue is full drops further connection attempts: they hang.
  Listener l;
  // A backlog of 0 and four non-blocking connects fill the accept queue. The sleep lets the kernel
  // settle them, and later connects then hang instead of being refused.
  ASSERT_EQ(::listen(l.Fd, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.Port);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  ::usleep(100000);
  Recorder ev;
  host::ChannelTiming t;
  t.ConnectTimeoutMs = 3000;
  Channel ch(Tcp("127.0.0.1", l.Port), ev, t);
  ch.Advance(0);
  if (ch.GetState() != Channel::State::Connecting) GTEST_SKIP() << "the loopback accepted at once";
  EXPECT_GE(ch.Fd(), 0);
  EXPECT_EQ(ch.PollEvents(), POLLOUT);
  // The connect began at 0 with a 3000 ms timeout. From 1000 the next wake is therefore 2000 ms
  // away.
  EXPECT_EQ(ch.NextWakeMs(1000), 2000u);
  // A wait of 0 keeps the pass from blocking; 2999 is just short of the deadline and 3000 reaches
  // it.
  Pass(ch, 2999, 0);
  if (ev.Opens) GTEST_SKIP() << "the queue took the connection after all";
  EXPECT_EQ(ch.GetState(), Channel::State::Connecting);
  Pass(ch, 3000, 0);
  EXPECT_EQ(ch.GetState(), Channel::State::Waiting);
  EXPECT_TRUE(ev.Noted("cannot connect: no answer within 3 s; next try in 1 s")) << ev.Notes.back();
  // A connect that times out is not counted as a drop either.
  EXPECT_EQ(ev.Closes, 0);
  for (int f : fillers) ::close(f);
}

TEST(HostChannel, DelayStartsOverAfterAConnectionStayedUp) {
  Listener l;
  Recorder ev;
  host::ChannelTiming t;
  t.FirstRetryMs = 100;
  t.StableMs = 10000;
  Channel ch(Tcp("127.0.0.1", l.Port), ev, t);
  uint64_t now = 0;
  // StableMs is 10000, so none of these connections counts as stable. The delay doubles each
  // round: 100 << 0, 1 and 2.
  for (int round = 0; round < 3; ++round) {  // short-lived connections: 100, 200, 400
    ASSERT_TRUE(PassUntil(ch, now, [&] { return ev.Opens == round + 1; }));
    ::close(l.Accept());
    ASSERT_TRUE(PassUntil(ch, now, [&] { return ev.Closes == round + 1; }));
    EXPECT_EQ(ch.RetryAt() - now, 100u << round);
    now = ch.RetryAt();
  }
  ASSERT_TRUE(PassUntil(ch, now, [&] { return ev.Opens == 4; }));
  const int peer = l.Accept();
  // The drop is seen 10000 ms after the open, which reaches StableMs, so the next delay starts
  // over at FirstRetryMs.
  now += 10000;  // up long enough
  ::close(peer);
  ASSERT_TRUE(PassUntil(ch, now, [&] { return ev.Closes == 4; }));
  EXPECT_EQ(ch.RetryAt() - now, 100u);
}

TEST(HostChannel, HostNamesAreResolvedAndTheSendQueueIsBounded) {
  Listener l;
  Recorder ev;
  Channel ch(Tcp("localhost", l.Port), ev);
  ch.Advance(0);
  // A name is resolved without blocking: the channel sits in Resolving with no descriptor to poll.
  EXPECT_EQ(ch.GetState(), Channel::State::Resolving);
  EXPECT_EQ(ch.Fd(), -1);
  for (int i = 0; i < 300 && ev.Opens == 0; ++i) {
    Pass(ch, 0);
    // While resolving there is nothing to poll, so the loop sleeps 10 ms per pass, for about 3 s
    // in all.
    if (ch.GetState() == Channel::State::Resolving) ::usleep(10000);
  }
  ASSERT_EQ(ev.Opens, 1);
  const int peer = l.Accept();
  // Nothing is written between the sends, so the whole first message waits in the queue.
  EXPECT_EQ(ch.Send(std::string(host::kMaxQueuedBytes, 'a')), static_cast<int32_t>(host::kMaxQueuedBytes));
  // The queue is full at kMaxQueuedBytes, so another non-empty send is refused whole. An empty
  // send still returns 0.
  EXPECT_EQ(ch.Send("b"), host::kSendRefused);
  EXPECT_EQ(ch.Send(""), 0);
  EXPECT_EQ(ch.QueuedBytes(), host::kMaxQueuedBytes);
  // On TCP a baud change has no line to act on and only leaves a note.
  ch.PortCommand(9600);
  EXPECT_TRUE(ev.Noted("ignored on TCP"));
  ::close(peer);
}

// openpty gives a master and slave pair; Name is the slave's path, which the channel opens as its
// device. The destructor closes only descriptors that are not -1, so a test that closes one must
// set it to -1.
struct Pty {
  int Master = -1, Slave = -1;
  std::string Name;
  Pty() {
    char name[256] = {};
    EXPECT_EQ(openpty(&Master, &Slave, name, nullptr, nullptr), 0);
    Name = name;
  }
  ~Pty() {
    if (Master >= 0) ::close(Master);
    if (Slave >= 0) ::close(Slave);
  }
  // The slave's termios shows the settings the channel put on the device.
  termios Line() const {
    termios t{};
    tcgetattr(Slave, &t);
    return t;
  }
};

// Checks both speeds, the character format (7 bits with parity, or 8 bits without), non-canonical
// input, no echo and no hardware flow control.
bool Is(const termios& t, speed_t speed, bool sevenEven) {
  const bool format = sevenEven ? ((t.c_cflag & CSIZE) == CS7 && (t.c_cflag & PARENB))
                                : ((t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & PARENB));
  return cfgetospeed(&t) == speed && cfgetispeed(&t) == speed && format && !(t.c_lflag & ICANON) &&
         !(t.c_lflag & ECHO) && !(t.c_cflag & CRTSCTS);
}

TEST(HostChannel, SerialLineWithTheIecOpeningAndBaudChange) {
  Pty pty;
  Recorder ev;
  ChannelAddress s;
  s.Type = ChannelAddress::Kind::Serial;
  s.Device = pty.Name;
  s.Baud = 300;
  Channel ch(s, ev);
  const uint64_t t0 = 5000;
  // One pass at t0 opens the device.
  Pass(ch, t0);
  ASSERT_EQ(ev.Opens, 1) << (ev.Notes.empty() ? "" : ev.Notes.back());
  EXPECT_TRUE(Is(pty.Line(), B300, false)) << "raw 8N1 at the channel's baud";
  EXPECT_EQ(ch.PeerName(), pty.Name);

  // The sign-on goes out in the format of the IEC opening, 7E1. Pseudo-terminals of recent
  // kernels refuse any format but 8N1: then the line stays 8N1 and says so once.
  ASSERT_EQ(ch.Send("/?!\r\n"), 5);
  ch.Flush(t0);
  EXPECT_EQ(ReadSome(pty.Master, 5), "/?!\r\n");
  // Whether the pseudo-terminal takes 7E1 depends on the kernel, so each later format check uses
  // this result.
  const bool takes7E1 = !ev.Noted("does not take 7E1");
  EXPECT_TRUE(Is(pty.Line(), B300, takes7E1));
  EXPECT_EQ(ev.Opens, 1);
  EXPECT_EQ(ev.Closes, 0);
  ASSERT_EQ(::write(pty.Master, "/ABC5\r\n", 7), 7);
  ASSERT_TRUE(PassUntil(ch, t0, [&] { return ev.Data == "/ABC5\r\n"; }));

  // Port command, acknowledgement, SNRM: the acknowledgement leaves at 300 baud (6 bytes: 200 ms),
  // then the line changes, then the SNRM goes at 9600 8N1.
  const uint64_t t1 = 6000;
  ch.PortCommand(9600);
  ASSERT_EQ(ch.Send("\x06" "252\r\n"), 6);
  ASSERT_EQ(ch.Send("~SNRM~"), 6);
  ch.Flush(t1);
  EXPECT_EQ(ReadSome(pty.Master, 6), "\x06" "252\r\n");
  // At t1 + 199 the line still has its old settings and the 6 SNRM bytes are held back. NextWakeMs
  // asks to be woken in 1 ms.
  ch.Flush(t1 + 199);
  EXPECT_TRUE(Is(pty.Line(), B300, takes7E1)) << "not before the acknowledgement has left the line";
  EXPECT_EQ(ch.QueuedBytes(), 6u);
  EXPECT_EQ(ch.NextWakeMs(t1 + 199), 1u);
  ch.Flush(t1 + 200);
  EXPECT_TRUE(Is(pty.Line(), B9600, false));
  EXPECT_EQ(ReadSome(pty.Master, 6), "~SNRM~");
  EXPECT_EQ(ch.LineBaud(), 9600u);
  EXPECT_TRUE(ev.Noted("now at 9600 baud 8N1"));

  // The next sign-on returns to the channel's own speed first.
  ASSERT_EQ(ch.Send("/?!\r\n"), 5);
  // The sign-on puts the line back at 300 baud, and at 7E1 where the kernel allows it.
  ch.Flush(t1 + 300);
  EXPECT_EQ(ReadSome(pty.Master, 5), "/?!\r\n");
  EXPECT_TRUE(Is(pty.Line(), B300, takes7E1));

  // An unsupported speed changes nothing.
  ch.PortCommand(12345);
  EXPECT_TRUE(ev.Noted("unsupported 12345 baud ignored"));

  // The far end goes away: the channel drops, and retries while the device is missing.
  ::close(pty.Master);
  pty.Master = -1;
  ::close(pty.Slave);
  pty.Slave = -1;
  ASSERT_TRUE(PassUntil(ch, t1 + 400, [&] { return ev.Closes == 1; }));
  // After the drop the line speed is back at the channel's own 300 baud.
  EXPECT_EQ(ch.LineBaud(), 300u);
  // Every retry fails because the device path is gone, so Opens stays at 1.
  ASSERT_TRUE(PassUntil(ch, ch.RetryAt(), [&] { return ev.Noted("cannot open " + pty.Name); }));
  EXPECT_EQ(ev.Opens, 1);
}

TEST(HostChannel, SerialDevicesThatCannotServe) {
  struct Case {
    const char* Device;
    const char* Note;
  };
  const Case kCases[] = {
      {"/dev/null", "/dev/null is not a serial line"},
      {"/nonexistent/ttyX", "cannot open /nonexistent/ttyX: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Device);
    Recorder ev;
    ChannelAddress s;
    s.Type = ChannelAddress::Kind::Serial;
    s.Device = c.Device;
    s.Baud = 9600;
    Channel ch(s, ev);
    // Neither device opens. The channel goes to Waiting for a retry and leaves a note with the
    // reason.
    Pass(ch, 0);
    EXPECT_EQ(ev.Opens, 0);
    EXPECT_EQ(ch.GetState(), Channel::State::Waiting);
    EXPECT_TRUE(ev.Noted(c.Note)) << (ev.Notes.empty() ? "" : ev.Notes.back());
  }
}

}  // namespace
