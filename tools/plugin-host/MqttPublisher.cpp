/*
 * Runs an MQTT publisher over libmosquitto that drains a RowSpool in sequence order on its own
 * thread. Start makes the first attempt on the caller's thread, then starts Run. Run alternates
 * between reconnecting with backoff and a loop of FillWindow, PumpIo and CommitAcks. The client's
 * callbacks fire inside PumpIo on the same thread, so InFlight_, Cursor_ and ConnackRc_ are only
 * touched there once the thread runs. Stop sets a flush deadline and the stop flag, then wakes and
 * joins the thread. Wake only writes to a pipe, so any thread can call it.
 */
#include "tools/plugin-host/MqttPublisher.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace host {

namespace {

// Uses the steady clock, so backoff and timeout deadlines are unaffected by wall-clock changes.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Any ':' in the host is taken as an IPv6 literal and bracketed, so "::1" with port 1883 gives
// "[::1]:1883".
std::string BrokerText(const PublishTarget& b) {
  const bool v6 = b.Host.find(':') != std::string::npos;
  return (v6 ? "[" + b.Host + "]" : b.Host) + ":" + std::to_string(b.Port);
}

}  // namespace

MqttPublisher::MqttPublisher(Options options, RowSpool& spool, std::function<void(int, const std::string&)> log)
    : Options_(std::move(options)), Spool_(spool), Log_(std::move(log)) {
  static std::once_flag once;
  // mosquitto_lib_init runs once per process, however many publishers are built.
  std::call_once(once, [] { mosquitto_lib_init(); });
  if (Options_.ClientId.empty()) Options_.ClientId = DefaultClientId();
  // A window of 0 would let nothing be published, so it is raised to 1; values above 65535 are cut
  // to 65535.
  Options_.Window = std::clamp<uint32_t>(Options_.Window, 1, 65535);
  int fds[2];
  // The wake pipe is non-blocking so Wake never blocks and draining stops at empty. If pipe2
  // fails, both ends stay -1 and the loops fall back to their poll timeouts.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    WakeRead_ = fds[0];
    WakeWrite_ = fds[1];
  }
}

MqttPublisher::~MqttPublisher() {
  // Stop(0) gives no flush time, so a running thread ends at its next loop check.
  Stop(0);
  if (WakeRead_ >= 0) ::close(WakeRead_);
  if (WakeWrite_ >= 0) ::close(WakeWrite_);
}

std::string MqttPublisher::DefaultClientId() {
  // The buffer is zeroed and gethostname gets one byte less, so the name is always NUL-terminated.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string id = "ph-" + std::to_string(::getpid()) + "-" + name;
  // Example: pid 12345 and host "meter-gateway-01" give 25 bytes, cut to
  // "ph-12345-meter-gateway-".
  if (id.size() > 23) id.resize(23);
  return id;
}

void MqttPublisher::Log(int level, const std::string& text) {
  if (Log_) Log_(level, text);
}

void MqttPublisher::OnConnect(struct mosquitto*, void* self, int rc) {
  // Runs inside mosquitto_loop_read during PumpIo. Any value of 0 or more ends Connect's wait
  // loop.
  static_cast<MqttPublisher*>(self)->ConnackRc_ = rc;
}

void MqttPublisher::OnPublish(struct mosquitto*, void* self, int mid) {
  auto* p = static_cast<MqttPublisher*>(self);
  // Marks only the first unacknowledged entry with this mid, so CommitAcks can retire it in order.
  for (InFlight& f : p->InFlight_)
    if (f.Mid == mid && !f.Acked) {
      f.Acked = true;
      break;
    }
}

void MqttPublisher::Disconnect(bool polite) {
  if (!Mosq_) return;
  // DISCONNECT is queued and flushed with one write only when a session exists; an abrupt drop
  // skips it.
  if (polite && Connected_) {
    mosquitto_disconnect(Mosq_);
    mosquitto_loop_write(Mosq_, 1);
  }
  mosquitto_destroy(Mosq_);
  Mosq_ = nullptr;
  Connected_ = false;
  // Clearing the in-flight list means unacknowledged rows are sent again from the spool after the
  // next connect.
  InFlight_.clear();
}

MqttPublisher::Attempt MqttPublisher::Connect(std::string& why) {
  // Each attempt starts from a fresh client, so no library-side queue carries over between
  // connections.
  Disconnect(false);
  // The second argument requests a clean session.
  Mosq_ = mosquitto_new(Options_.ClientId.c_str(), true, this);
  if (!Mosq_) {
    why = "cannot create an MQTT client: " + std::string(std::strerror(errno));
    return Attempt::Unreachable;
  }
  mosquitto_int_option(Mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(Mosq_, Options_.Window);
  mosquitto_connect_callback_set(Mosq_, &MqttPublisher::OnConnect);
  mosquitto_publish_callback_set(Mosq_, &MqttPublisher::OnPublish);
  ConnackRc_ = -1;
  // errno is reset so a MOSQ_ERR_ERRNO result reports this connect's error. It is saved before
  // Disconnect can overwrite it.
  errno = 0;
  const int rc = mosquitto_connect(Mosq_, Options_.Broker.Host.c_str(), Options_.Broker.Port,
                                   static_cast<int>(Options_.KeepAliveS));
  if (rc != MOSQ_ERR_SUCCESS) {
    const int err = errno;
    Disconnect(false);
    if (rc == MOSQ_ERR_EAI) {
      why = "the broker name \"" + Options_.Broker.Host + "\" does not resolve";
      return Attempt::Unresolved;
    }
    why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(err)) : std::string(mosquitto_strerror(rc));
    return Attempt::Unreachable;
  }
  const uint64_t until = NowMs() + Options_.ConnectTimeoutMs;
  // Pumps in 50 ms steps until CONNACK arrives, the socket dies, the deadline passes, or a stop is
  // requested on the background thread.
  while (ConnackRc_ < 0) {
    const bool alive = PumpIo(50);
    if (ConnackRc_ >= 0) break;
    if (!alive) {
      why = "the connection closed before the broker answered";
      Disconnect(false);
      return Attempt::Unreachable;
    }
    // Started_ is false during Start's own attempt, so only the thread's reconnects abort early on
    // Stop.
    if (NowMs() >= until || (StopFlag_ && Started_)) {
      why = "no answer to CONNECT within " + std::to_string(Options_.ConnectTimeoutMs / 1000) + " s";
      Disconnect(false);
      return Attempt::Unreachable;
    }
  }
  if (ConnackRc_ != 0) {
    why = mosquitto_connack_string(ConnackRc_);
    Disconnect(false);
    return Attempt::Refused;
  }
  Connected_ = true;
  InFlight_.clear();
  // The cursor restarts at the spool's acknowledged point, so FillWindow resends every row not yet
  // acknowledged.
  Cursor_ = AckedUpTo_ = Spool_.AckedSeq();
  return Attempt::Connected;
}

bool MqttPublisher::PumpIo(int timeoutMs) {
  const int sock = mosquitto_socket(Mosq_);
  if (sock < 0) return false;
  // POLLOUT is requested only when the client has queued output, so poll does not spin on a
  // writable socket.
  pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(Mosq_) ? POLLOUT : 0)), 0},
                   {WakeRead_, POLLIN, 0}};
  const int n = ::poll(fds, WakeRead_ >= 0 ? 2 : 1, timeoutMs);
  // Drains every wake byte so the pipe does not stay readable and turn later polls into busy
  // loops.
  if (n > 0 && WakeRead_ >= 0 && (fds[1].revents & POLLIN)) {
    char buf[64];
    while (::read(WakeRead_, buf, sizeof buf) > 0) {
    }
  }
  // Hangup and error also trigger a read, because that read is what reports the closed connection.
  if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
    if (mosquitto_loop_read(Mosq_, 1) != MOSQ_ERR_SUCCESS) return false;
  }
  if (mosquitto_want_write(Mosq_) && mosquitto_loop_write(Mosq_, 1) != MOSQ_ERR_SUCCESS) return false;
  // loop_misc handles keepalive pings and timeouts; a failure there also counts as a lost
  // connection.
  return mosquitto_loop_misc(Mosq_) == MOSQ_ERR_SUCCESS;
}

void MqttPublisher::FillWindow() {
  if (InFlight_.size() >= Options_.Window) return;
  // Asks only for the free window slots. For example, Window 100 with 40 in flight peeks at most
  // 60 rows.
  for (RowSpool::Record& r : Spool_.Peek(Cursor_, Options_.Window - InFlight_.size())) {
    int mid = 0;
    const int rc = mosquitto_publish(Mosq_, &mid, r.Topic.c_str(), static_cast<int>(r.Payload.size()),
                                     r.Payload.data(), 1, false);
    if (rc == MOSQ_ERR_SUCCESS) {
      InFlight_.push_back(InFlight{mid, r.Seq, false});
    } else if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8) {
      // Never publishable: it leaves the spool with the rows around it.
      Log(1, "row " + std::to_string(r.Seq) + " to " + r.Topic + " cannot be published (" + mosquitto_strerror(rc) +
                 "); dropped");
      // The entry is pre-acknowledged with mid -1 so CommitAcks retires it in sequence with its
      // neighbours.
      InFlight_.push_back(InFlight{-1, r.Seq, true});
    } else {
      break;  // the connection is going; the loop notices
    }
    // The cursor advances only past rows that were published or dropped, so a row that hit the
    // break is retried.
    Cursor_ = r.Seq;
  }
}

void MqttPublisher::CommitAcks() {
  uint64_t n = 0;
  // Only the leading run retires. With seqs 5 (acked), 6 (not), 7 (acked), only 5 leaves; 7 waits
  // for 6.
  while (!InFlight_.empty() && InFlight_.front().Acked) {
    AckedUpTo_ = InFlight_.front().Seq;
    InFlight_.pop_front();
    ++n;
  }
  if (!n) return;
  Spool_.Ack(AckedUpTo_);
  Acked_ += n;
}

bool MqttPublisher::Start(std::string& error) {
  std::string why;
  const Attempt a = Connect(why);
  const std::string broker = BrokerText(Options_.Broker);
  // Refused and Unresolved fail Start; Unreachable is logged and left to the thread's retries.
  if (a == Attempt::Refused) {
    error = "the MQTT broker " + broker + " refused the connection: " + why;
    return false;
  }
  if (a == Attempt::Unresolved) {
    error = "cannot publish to " + broker + ": " + why;
    return false;
  }
  if (a == Attempt::Connected)
    Log(2, "publishing to the MQTT broker " + broker + " (" + std::to_string(Spool_.Count()) + " rows in the spool " +
               Spool_.Dir() + ")");
  else
    Log(1, "the MQTT broker " + broker + " cannot be reached (" + why + "); rows wait in the spool " + Spool_.Dir());
  Started_ = true;
  // The thread starts with every signal blocked: SIGINT and SIGTERM go to the host's loop, whose
  // poll they must interrupt (and a signal handled on this thread has also been seen to leave the
  // process's thread state confused under qemu-i386).
  sigset_t all, old;
  sigfillset(&all);
  // The new thread inherits the fully blocked mask. The caller's mask is restored right after
  // creation.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  Thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

void MqttPublisher::Wake() {
  if (WakeWrite_ < 0) return;
  const char b = 1;
  [[maybe_unused]] const ssize_t w = ::write(WakeWrite_, &b, 1);  // a full pipe already wakes
}

void MqttPublisher::Run() {
  const std::string broker = BrokerText(Options_.Broker);
  uint32_t backoff = 1000;
  // After a failed first attempt, Run retries 1 s later, then waits 2 s. With MaxBackoffMs 5000
  // the waits go 1, 2, 4, 5, 5 s.
  uint64_t nextAttempt = Connected_ ? 0 : NowMs() + backoff;
  if (!Connected_) backoff = 2000;
  bool lostLogged = false;
  for (;;) {
    const uint64_t now = NowMs();
    // Stopping ends the loop when offline, when the spool and window are empty, or when the flush
    // deadline has passed.
    if (StopFlag_ && (!Connected_ || (Spool_.Count() == 0 && InFlight_.empty()) || now >= FlushUntil_)) break;
    if (!Connected_) {
      if (now < nextAttempt) {
        pollfd p{WakeRead_, POLLIN, 0};
        // Waits on the wake pipe only, for at most 200 ms, so a stop request is noticed quickly
        // while offline.
        if (::poll(&p, WakeRead_ >= 0 ? 1 : 0, static_cast<int>(std::min<uint64_t>(nextAttempt - now, 200))) > 0) {
          char buf[64];
          while (::read(WakeRead_, buf, sizeof buf) > 0) {
          }
        }
        continue;
      }
      std::string why;
      const Attempt a = Connect(why);
      if (a == Attempt::Connected) {
        backoff = 1000;
        lostLogged = false;
        Log(2, "connected to the MQTT broker " + broker + "; " + std::to_string(Spool_.Count()) +
                   " rows in the spool to publish");
        continue;
      }
      // Logs the first failure in a run and each failure at the backoff cap, but stays silent in
      // between.
      if (!lostLogged || backoff >= Options_.MaxBackoffMs)
        Log(1, "the MQTT broker " + broker + " cannot be reached (" + why + "); next attempt in " +
                   std::to_string(backoff / 1000) + " s, " + std::to_string(Spool_.Count()) + " rows in the spool");
      lostLogged = true;
      nextAttempt = NowMs() + backoff;
      backoff = std::min(backoff * 2, Options_.MaxBackoffMs);
      continue;
    }
    FillWindow();
    const bool alive = PumpIo(100);
    CommitAcks();
    if (!alive) {
      Disconnect(false);
      Log(1, "the connection to the MQTT broker " + broker + " was lost; rows wait in the spool (" +
                 std::to_string(Spool_.Count()) + ")");
      lostLogged = true;
      backoff = 1000;
      // After a lost connection the first retry comes 200 ms later, then the backoff restarts at 1
      // s.
      nextAttempt = NowMs() + 200;
    }
  }
  Disconnect(true);
}

void MqttPublisher::Stop(uint32_t flushMs) {
  // Stopped_ makes repeated calls, including the destructor's, do nothing.
  if (Stopped_) return;
  Stopped_ = true;
  // Without a thread there is nothing to flush; the client from Start's attempt is just destroyed.
  if (!Started_) {
    Disconnect(false);
    return;
  }
  // The deadline is stored before the stop flag, so the thread never sees the flag with a stale
  // deadline.
  FlushUntil_ = NowMs() + flushMs;
  StopFlag_ = true;
  Wake();
  try {
    if (Thread_.joinable()) Thread_.join();
  } catch (const std::exception& e) {
    Log(0, std::string("publisher stop: ") + e.what());
    throw;
  }
}

}  // namespace host
