/*
 * Implements TTimeoutTimer's tick reading, start, deadline and compare operations, plus the
 * process-wide switch between the 64-bit tick and its low 32 bits. Every operation reads time
 * through Now, which with the 32-bit source extends each reading using LastTick, so Start,
 * StartTimeout and Shift reset LastTick to the fresh start tick. Deadlines are absolute ticks that
 * SetInterval computes from StartTick. The source flag is one atomic shared by all timers, while
 * each timer's own fields are unguarded.
 */
#include "common/lumoTimeout.h"

#include <atomic>

#include "platform/Tick.h"

namespace common {

namespace {
std::atomic<bool> gUse32{false};
}  // namespace

void SetTimeoutTickSource32(bool use32) { gUse32.store(use32); }
bool TimeoutTickSourceIs32() { return gUse32.load(); }

TTimeoutInt64 TTimeoutTimer::Now() {
    const std::uint64_t tick = plat::GetTickCount64();
    // Relaxed ordering is enough because the flag only selects the source and orders no other
    // data.
    if (!gUse32.load(std::memory_order_relaxed)) return tick;
    const std::uint32_t reading = static_cast<std::uint32_t>(tick);
    std::uint64_t high = LastTick & 0xFFFFFFFF00000000ull;
    // A reading below the last low half counts as one wrap, for example LastTick 0x1_FFFFFF00 and
    // reading 0x10 give 0x2_00000010; only one wrap between two calls can be detected.
    if (reading < static_cast<std::uint32_t>(LastTick)) high += 0x100000000ull;
    LastTick = high | reading;
    return LastTick;
}

void TTimeoutTimer::Clear() {
    StartTick = 0;
    Deadline = 0;
    LastTick = 0;
    Interval = 0;
    Armed = false;
}

void TTimeoutTimer::Start() {
    StartTick = Now();
    LastTick = StartTick;
    Deadline = 0;
    Armed = false;
}

void TTimeoutTimer::StartTimeout(std::uint32_t ms) {
    StartTick = Now();
    LastTick = StartTick;
    SetInterval(ms);
    Armed = true;
}

void TTimeoutTimer::SetInterval(std::uint32_t ms) {
    Interval = ms;
    Deadline = StartTick + ms;
}

void TTimeoutTimer::Restart() {
    if (Armed)
        StartTimeout(Interval);
    else
        Start();
}

void TTimeoutTimer::Shift(std::int64_t ms) {
    StartTick = Now();
    LastTick = StartTick;
    if (ms >= 0) {
        StartTick += static_cast<std::uint64_t>(ms);
    } else {
        // Moving further back than the tick's origin would read as "cleared" or wrap to the far future.
        const std::uint64_t back = static_cast<std::uint64_t>(-(ms + 1)) + 1;
        // Clamped to 1 rather than 0, because a StartTick of 0 reads as cleared.
        StartTick = back < StartTick ? StartTick - back : 1;
    }
    Deadline = 0;
}

// With no deadline (0), this is true on every call, since any tick is >= 0.
bool TTimeoutTimer::IsExpired() { return Now() >= Deadline; }

bool TTimeoutTimer::Expired(std::uint32_t ms) {
    if (IsClear()) return true;
    // A stopwatch takes the caller's ms afresh on each call, for example Start at tick 1000, then
    // Expired(500) is false at 1400 and true at 1500.
    if (!Armed) SetInterval(ms);
    return Now() >= Deadline;
}

TTimeoutInt64 TTimeoutTimer::Elapsed() {
    if (IsClear()) return 0;
    const TTimeoutInt64 now = Now();
    // Returns 0 while StartTick lies in the future, as after Shift with a positive ms.
    return now > StartTick ? now - StartTick : 0;
}

int TTimeoutTimer::CompareDeadlines(const TTimeoutTimer& a, const TTimeoutTimer& b) {
    const bool aNone = a.IsClear() || a.HasNoDeadline();
    const bool bNone = b.IsClear() || b.HasNoDeadline();
    if (aNone && bNone) return 0;
    // A timer without a deadline compares as less than one with a deadline.
    if (bNone) return 1;
    if (aNone) return -1;
    if (a.Deadline == b.Deadline) return 0;
    return a.Deadline > b.Deadline ? 1 : -1;
}

}  // namespace common
