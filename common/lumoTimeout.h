// Stopwatch and deadline on a 64-bit millisecond tick.
//
// TTimeoutTimer is a plain record: cleared (StartTick 0), running as a stopwatch (started, no deadline) or
// armed with a deadline by StartTimeout. It has no lock; its owner guards it.
//
//   TTimeoutTimer t{};
//   t.StartTimeout(1000);       // deadline = start + 1000
//   ... t.IsExpired() ...
//   t.Clear();
//
// Ticks come from plat::GetTickCount64. When the process is switched to the 32-bit tick source (as on
// systems without a 64-bit tick), each timer extends the 32-bit readings itself: a reading below the low
// half of LastTick means the counter wrapped, so the high half (wrap count) goes up by one. All tick
// comparisons are unsigned 64-bit.
//
// The record's start time is the field StartTick: the operation Start() takes the plain name.
#pragma once

#include <cstdint>

namespace common {

using TTimeoutInt64 = std::uint64_t;

struct TTimeoutTimer {
    TTimeoutInt64 StartTick;  // when the timer was started; 0 means cleared
    TTimeoutInt64 Deadline;   // StartTick + Interval when a timeout is set; 0 means none
    TTimeoutInt64 LastTick;   // last tick read by this timer (extends the 32-bit source)
    std::uint32_t Interval;   // timeout in milliseconds
    bool Armed;               // a timeout was set by StartTimeout

    void Clear();
    void Start();                        // a stopwatch: no deadline, not armed
    void StartTimeout(std::uint32_t ms); // armed with a deadline ms from now
    void SetInterval(std::uint32_t ms);  // deadline := StartTick + ms
    void Restart();                      // StartTimeout(Interval) when armed, else Start
    void Shift(std::int64_t ms);         // started now + ms (negative: in the past); no deadline

    bool IsClear() const { return StartTick == 0; }
    bool HasNoDeadline() const { return Deadline == 0; }
    bool IsExpired();                    // now >= Deadline
    bool Expired(std::uint32_t ms);      // true when cleared; stopwatches take ms as their deadline

    // Milliseconds since StartTick (0 when cleared).
    TTimeoutInt64 Elapsed();
    // The tick as this timer sees it (updates LastTick with the 32-bit source).
    TTimeoutInt64 Now();

    // 0 when both are cleared or without deadline; 1 when only b is; -1 when only a is; otherwise the sign
    // of a.Deadline - b.Deadline.
    static int CompareDeadlines(const TTimeoutTimer& a, const TTimeoutTimer& b);
};

// Chooses the tick source for every TTimeoutTimer of the process: the 64-bit tick (default) or its low
// 32 bits, extended per timer.
void SetTimeoutTickSource32(bool use32);
bool TimeoutTickSourceIs32();

}  // namespace common
