#include "platform/Sync.h"

#include <algorithm>
#include <chrono>

#include "platform/Tick.h"

namespace plat {

Event::Event(bool manualReset, bool initiallySet) : manualReset_(manualReset), set_(initiallySet) {
    // A changed tick source or a manual tick advance wakes waiters so they re-check the deadline.
    listener_ = AddTickListener([this] {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    });
}

Event::~Event() { RemoveTickListener(listener_); }

void Event::Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    if (manualReset_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void Event::Reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    const uint64_t start = GetTickCount64();
    const uint64_t deadline = start + timeoutMs;
    for (;;) {
        if (set_) {
            if (!manualReset_) set_ = false;
            return true;
        }
        if (timeoutMs == 0) return false;
        if (timeoutMs == kInfinite) {
            cv_.wait(lock);
            continue;
        }
        uint64_t now = GetTickCount64();
        if (now >= deadline) return false;
        // Bounded real wait: a tick source that does not notify is still re-read.
        cv_.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(deadline - now, 1000)));
    }
}

}  // namespace plat
