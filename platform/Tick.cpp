/*
 * Supplies the process-wide millisecond tick: CLOCK_MONOTONIC by default, or a function installed
 * with SetTickSource. A leaked TickState holds the installed source behind a mutex, plus an atomic
 * flag so the default path reads the clock without locking. It also keeps the callbacks that
 * NotifyTickChanged runs. ManualTickSource installs a lambda over a shared atomic cell, removes it
 * in its destructor, and notifies listeners after each Advance or Set.
 */
#include "platform/Tick.h"

#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace plat {
namespace {

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds and nanoseconds fold into milliseconds: 12 s plus 345,678,901 ns gives 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

struct TickState {
    std::mutex mutex;
    // Replaced as a whole so readers can keep using the copy they took.
    std::shared_ptr<const TickSourceFn> source;
    std::atomic<bool> custom{false};

    std::mutex listenerMutex;
    std::vector<std::pair<int, std::function<void()>>> listeners;
    int nextListenerId = 1;
};

TickState& Ticks() {
    static TickState* state = new TickState;  // never destroyed: used by threads ending late
    return *state;
}

}  // namespace

uint64_t GetTickCount64() {
    TickState& st = Ticks();
    // The acquire load pairs with the release stores in SetTickSource, so a true flag guarantees
    // the stored pointer is visible.
    if (!st.custom.load(std::memory_order_acquire)) return MonotonicMs();
    std::shared_ptr<const TickSourceFn> source;
    {
        std::lock_guard lock(st.mutex);
        // The shared_ptr is copied under the lock and called outside it, so a concurrent
        // replacement cannot free the function during the call.
        source = st.source;
    }
    // A reader that saw the flag just before a reset may find the pointer empty; it then falls
    // back to the real clock.
    return source ? (*source)() : MonotonicMs();
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void SetTickSource(TickSourceFn fn) {
    TickState& st = Ticks();
    {
        std::lock_guard lock(st.mutex);
        if (fn) {
            st.source = std::make_shared<const TickSourceFn>(std::move(fn));
            st.custom.store(true, std::memory_order_release);
        } else {
            st.source.reset();
            st.custom.store(false, std::memory_order_release);
        }
    }
    NotifyTickChanged();
}

void ResetTickSource() { SetTickSource(TickSourceFn{}); }

void NotifyTickChanged() {
    TickState& st = Ticks();
    std::lock_guard lock(st.listenerMutex);
    // Callbacks run with listenerMutex held, so a callback that adds or removes a listener would
    // deadlock on this non-recursive mutex.
    for (auto& entry : st.listeners) entry.second();
}

int AddTickListener(std::function<void()> fn) {
    TickState& st = Ticks();
    std::lock_guard lock(st.listenerMutex);
    int id = st.nextListenerId++;
    st.listeners.emplace_back(id, std::move(fn));
    return id;
}

void RemoveTickListener(int id) {
    TickState& st = Ticks();
    std::lock_guard lock(st.listenerMutex);
    for (auto it = st.listeners.begin(); it != st.listeners.end(); ++it) {
        if (it->first == id) {
            st.listeners.erase(it);
            return;
        }
    }
}

// The time lives in a shared cell so that a thread still reading the tick through a copy of the
// source function never touches freed memory after the ManualTickSource is gone.
struct ManualTickSource::State {
    std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(0);
};

ManualTickSource::ManualTickSource(uint64_t startMs) : state_(new State) {
    state_->now->store(startMs);
    std::shared_ptr<std::atomic<uint64_t>> cell = state_->now;
    SetTickSource([cell] { return cell->load(); });
}

ManualTickSource::~ManualTickSource() {
    ResetTickSource();
    delete state_;
}

uint64_t ManualTickSource::Now() const { return state_->now->load(); }

void ManualTickSource::Advance(uint64_t ms) {
    state_->now->fetch_add(ms);
    NotifyTickChanged();
}

void ManualTickSource::Set(uint64_t ms) {
    uint64_t cur = state_->now->load();
    // The value is only raised: the loop retries while ms is still ahead and the exchange fails.
    // With now at 500, Set(400) stores nothing, but listeners are still notified.
    while (ms > cur && !state_->now->compare_exchange_weak(cur, ms)) {
    }
    NotifyTickChanged();
}

}  // namespace plat
