// One channel of the host: a TCP connection to HOST:PORT or a serial line, driven by the host's
// single event loop. Nothing here blocks: connects are non-blocking and finished through poll,
// host names are resolved on a helper thread, writes go out as the line takes them.
//
// Life of a channel:
//
//   Waiting --(retry time)--> Resolving --> Connecting --(connected)--> Open
//      ^                                        |                        |
//      +------------- failure, timeout ---------+------- drop, error ----+
//
// The first attempt starts at once. After a failure or a drop the next attempt waits 1 s, then 2, 4,
// ... up to the maximum; the delay starts over once a connection has stayed open for StableMs.
//
// Loop protocol (all times are plat::GetTickCount64 values passed in, so tests drive them):
//
//   ch.Advance(now);                        // start due attempts, time out connects, apply line changes
//   pollfd p{ch.Fd(), ch.PollEvents(), 0};  // Fd() is -1 when there is nothing to poll
//   poll(...);                              // at most ch.NextWakeMs(now) long
//   ch.HandleIo(p.revents, now);            // connect completion, reads (OnData), writes, drops
//   ch.Flush(now);                          // after the plug-in queued bytes with Send
//
// Send only queues (it is called from inside plug-in calls); errors surface in the loop.
//
// Serial lines: raw 8N1, no flow control, at the channel's baud. Two line changes are queued
// between messages and applied once everything before them has left the line (kernel queue empty
// and the line time of the bytes written elapsed):
//   - PortCommand(N) (the plug-in's "<<PORT=N>>"): the line changes to N baud 8N1 after the next
//     message (the IEC 62056-21 acknowledgement, which still goes at the old speed);
//   - a message that starts with the IEC sign-on "/?" is preceded by a change back to the
//     channel's own baud with 7E1, the format of the IEC opening (a line that refuses 7E1, as
//     pseudo-terminals do, stays 8N1 with a warning).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/plugin-host/HostArgs.h"

struct sockaddr_storage;

namespace host {

struct ChannelTiming {
  uint32_t FirstRetryMs = 1000;
  uint32_t MaxRetryMs = 60000;
  uint32_t ConnectTimeoutMs = 10000;
  uint32_t StableMs = 60000;
};

// Bytes waiting to be written on one channel; a send beyond it is refused.
inline constexpr size_t kMaxQueuedBytes = 1u << 20;
// Bytes taken from the channel per read (and so per ProcessData call), and reads per HandleIo.
inline constexpr size_t kReadChunk = 4096;
inline constexpr int kReadsPerPoll = 16;

// Answers of Channel::Send, as the host's send function returns them.
inline constexpr int32_t kSendClosed = -12;
inline constexpr int32_t kSendRefused = -1;

// "<<PORT=N>>" with N a decimal number: true and the number.
bool ParsePortCommand(const std::string& bytes, uint32_t& baud);

class Channel;

class ChannelEvents {
 public:
  virtual ~ChannelEvents() = default;
  virtual void OnOpen(Channel& ch) = 0;
  virtual void OnClose(Channel& ch, const std::string& why) = 0;  // only after OnOpen
  virtual void OnData(Channel& ch, const uint8_t* bytes, size_t n) = 0;
  // Progress and trouble of the host itself: level 0 error, 1 warning, 2 info.
  virtual void OnNote(Channel& ch, int level, const std::string& text) = 0;
};

class Channel {
 public:
  enum class State { Waiting, Resolving, Connecting, Open, Stopped };

  Channel(const ChannelAddress& addr, ChannelEvents& events, const ChannelTiming& timing = {});
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const ChannelAddress& Address() const { return Addr_; }
  State GetState() const { return State_; }
  bool IsOpen() const { return State_ == State::Open; }
  // The peer as a client name: "HOST:PORT" or the device path.
  std::string PeerName() const;
  // Delay before the next attempt after the next failure.
  uint32_t RetryDelayMs() const { return Delay_; }
  // Tick of the next attempt while Waiting.
  uint64_t RetryAt() const { return RetryAt_; }
  size_t QueuedBytes() const { return Queued_; }
  // Serial: the line's current speed and whether it runs 7E1.
  uint32_t LineBaud() const { return LineBaud_; }
  bool LineSevenEven() const { return LineSevenEven_; }

  void Advance(uint64_t now);
  int Fd() const;
  short PollEvents() const;
  void HandleIo(short revents, uint64_t now);
  void Flush(uint64_t now);
  // Milliseconds until Advance has work (0: now); UINT64_MAX when only I/O can move the channel.
  uint64_t NextWakeMs(uint64_t now) const;

  // Queues bytes: their count, kSendClosed while not open, kSendRefused beyond kMaxQueuedBytes.
  int32_t Send(const std::string& bytes);
  // The plug-in's port command; ignored (with a note) on TCP and for unsupported speeds.
  void PortCommand(uint32_t baud);

  // Closes for good: no events, no further attempts. Queued bytes are dropped.
  void Stop();

 private:
  struct Item {
    std::string Bytes;
    size_t Off = 0;
    bool Marker = false;  // a line change instead of bytes
    uint32_t Baud = 0;
    bool SevenEven = false;
  };
  struct Resolve;

  void StartAttempt(uint64_t now);
  void TryNextAddress(uint64_t now);
  void OpenSerial(uint64_t now);
  void BecomeOpen(uint64_t now);
  void Fail(uint64_t now, const std::string& why);  // attempt failed or channel dropped
  void CloseFd();
  bool ApplyLine(uint32_t baud, bool sevenEven, std::string& error);
  bool LineDrained(uint64_t now) const;
  void ReadSome(uint64_t now);

  ChannelAddress Addr_;
  ChannelEvents& Events_;
  ChannelTiming Timing_;
  State State_ = State::Waiting;
  int Fd_ = -1;
  uint32_t Delay_;
  uint64_t RetryAt_ = 0;
  uint64_t ConnectDeadline_ = 0;
  uint64_t OpenedAt_ = 0;
  std::shared_ptr<Resolve> Resolving_;
  std::vector<std::vector<uint8_t>> Addrs_;  // resolved socket addresses (raw sockaddr bytes)
  size_t AddrIdx_ = 0;
  std::string LastError_;

  std::deque<Item> Out_;
  size_t Queued_ = 0;
  uint32_t PendingPortBaud_ = 0;
  uint32_t LineBaud_ = 0;
  bool LineSevenEven_ = false;
  uint64_t LineBusyUntil_ = 0;
  bool Refused7E1_ = false;
};

}  // namespace host
