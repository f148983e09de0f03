#pragma once
// Events with timed waits measured on plat::GetTickCount64 (so tests with a ManualTickSource end
// waits by advancing time instead of sleeping).

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Export.h"

namespace plat {

// Timeout meaning "wait without limit".
constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Auto-reset event (one waiter released per Set, the event then resets) or manual-reset event
// (stays set until Reset, releases every waiter).
class PLAT_API Event {
public:
    explicit Event(bool manualReset = false, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event was set within timeoutMs (kInfinite: no limit; 0: only checks).
    bool Wait(uint32_t timeoutMs);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool manualReset_;
    bool set_;
    int listener_;
};

}  // namespace plat
