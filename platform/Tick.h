#pragma once
// Monotonic millisecond tick, the stand-in for GetTickCount64.
//
// Every timeout and timer in the system reads time through GetTickCount64(), so tests can replace
// the source and move time forward without sleeping:
//
//   plat::ManualTickSource tick(1000);   // installs itself, starts at 1000 ms
//   ... arm a timer for 500 ms ...
//   tick.Advance(500);                   // the timer is now due; waiters wake up and re-check
//
// Waits in this library (WaitMessage, SendMessageTimeout, Event::Wait) measure their timeouts on
// this tick, so with a manual source they end when the test advances time, not when real time
// passes.

#include <cstdint>
#include <functional>

#include "platform/Export.h"

namespace plat {

// Function returning the current tick in milliseconds. Must be monotonic and thread-safe.
using TickSourceFn = std::function<uint64_t()>;

// Current tick in milliseconds from the installed source (CLOCK_MONOTONIC by default).
PLAT_API uint64_t GetTickCount64();

// Low 32 bits of GetTickCount64, the stand-in for the 32-bit GetTickCount (wraps every ~49.7 days).
PLAT_API uint32_t GetTickCount();

// Replaces the tick source for the whole process (all threads). An empty function restores the
// default. Threads blocked in a timed wait are woken so that they re-check against the new source.
PLAT_API void SetTickSource(TickSourceFn fn);

// Restores the default monotonic source.
PLAT_API void ResetTickSource();

// Wakes every thread blocked in a timed wait of this library so it re-reads the tick. Called by
// ManualTickSource after each change; a custom source calls it when its time jumps.
PLAT_API void NotifyTickChanged();

// Registers a function called by NotifyTickChanged (used by the waiting primitives of this
// library). Returns an id for RemoveTickListener. The function must not call back into the tick
// listener registry.
PLAT_API int AddTickListener(std::function<void()> fn);
PLAT_API void RemoveTickListener(int id);

// A tick source for tests: time stands still until Advance or Set is called. The constructor
// installs it as the process tick source; the destructor restores the default.
class PLAT_API ManualTickSource {
public:
    explicit ManualTickSource(uint64_t startMs = 1'000'000);
    ~ManualTickSource();
    ManualTickSource(const ManualTickSource&) = delete;
    ManualTickSource& operator=(const ManualTickSource&) = delete;

    uint64_t Now() const;
    // Moves time forward by ms and wakes waiting threads.
    void Advance(uint64_t ms);
    // Sets the time; going backwards is refused (the tick is monotonic) and leaves it unchanged.
    void Set(uint64_t ms);

private:
    struct State;
    State* state_;
};

}  // namespace plat
