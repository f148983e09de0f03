// Publishes the rows of the spool to an MQTT broker (libmosquitto, MQTT 3.1.1, QoS 1).
//
// One thread of its own owns the connection, so a slow or absent broker never holds up the
// meters' event loop. It runs the client's network loop itself (poll over the client's socket and
// a wake-up pipe) and:
//   - connects (blocking TCP connect, then CONNECT/CONNACK within 10 s), clean session;
//   - once connected, publishes the spool's rows in sequence order, at most Window unacknowledged
//     at a time, each to its record's topic;
//   - on each PUBACK marks the row; the leading run of acknowledged rows leaves the spool (Ack), so
//     the spool always starts at the oldest row the broker has not acknowledged;
//   - when the connection drops or cannot be made, forgets what was in flight and tries again
//     after 1 s, 2 s, 4 s ... up to MaxBackoffMs, then publishes again from the spool's oldest row
//     (rows the broker received but did not acknowledge in time come twice: at least once).
// A fresh client object serves each connection, so the library never resends rows on its own.
//
// Start makes the first attempt on the caller's thread: a broker that refuses the connection
// (CONNACK with an error) or a name that does not resolve is an error there; a broker that cannot
// be reached is logged and tried again in the background.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/plugin-host/HostArgs.h"
#include "tools/plugin-host/RowSpool.h"

struct mosquitto;

namespace host {

class MqttPublisher {
 public:
  struct Options {
    PublishTarget Broker;
    std::string ClientId;           // at most 23 bytes for brokers that hold to MQTT 3.1.1
    uint32_t Window = 100;          // rows in flight
    uint32_t MaxBackoffMs = 5000;   // longest wait between connection attempts
    uint32_t ConnectTimeoutMs = 10000;
    uint32_t KeepAliveS = 30;
  };

  // log(level, text): 0 error, 1 warning, 2 info; called from the publisher's thread too.
  MqttPublisher(Options options, RowSpool& spool, std::function<void(int, const std::string&)> log);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // First connection attempt and the thread. False with a message when the broker refused the
  // connection or its name does not resolve.
  bool Start(std::string& error);
  // New rows are in the spool.
  void Wake();
  // Publishes what the spool holds for up to flushMs while connected, then disconnects and ends
  // the thread. Rows not acknowledged stay in the spool. Idempotent.
  void Stop(uint32_t flushMs);

  uint64_t Acknowledged() const { return Acked_.load(); }
  bool Connected() const { return Connected_.load(); }

  // Default client id: "ph-" and the process id and host name, cut to 23 bytes.
  static std::string DefaultClientId();

 private:
  enum class Attempt { Connected, Refused, Unresolved, Unreachable };

  Attempt Connect(std::string& why);
  void Disconnect(bool polite);
  void Run();
  bool PumpIo(int timeoutMs);  // false when the connection is gone
  void FillWindow();
  void CommitAcks();
  void Log(int level, const std::string& text);

  static void OnConnect(struct mosquitto*, void* self, int rc);
  static void OnPublish(struct mosquitto*, void* self, int mid);

  struct InFlight {
    int Mid;
    uint64_t Seq;
    bool Acked;
  };

  Options Options_;
  RowSpool& Spool_;
  std::function<void(int, const std::string&)> Log_;
  struct mosquitto* Mosq_ = nullptr;
  int ConnackRc_ = -1;           // -1 while no CONNACK arrived
  std::deque<InFlight> InFlight_;
  uint64_t Cursor_ = 0;          // last sequence number handed to the client
  uint64_t AckedUpTo_ = 0;       // leading run of acknowledged rows
  int WakeRead_ = -1, WakeWrite_ = -1;
  std::thread Thread_;
  std::atomic<bool> StopFlag_{false};
  std::atomic<uint64_t> FlushUntil_{0};
  std::atomic<bool> Connected_{false};
  std::atomic<uint64_t> Acked_{0};
  bool Started_ = false;
  bool Stopped_ = false;
};

}  // namespace host
