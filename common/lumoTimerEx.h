// Periodic timer bound to the thread that created it.
//
// The handler always runs on OwnerThread, through a private message window, and only while that thread
// dispatches its messages (plat::PumpMessages). The timer ticks only while Enabled, with a handler and a
// non-zero Interval.
//
// Calls from other threads are forwarded to the owner thread and return at once:
//   - SetEnabled records the wanted state and posts a request to apply it; it takes effect when the
//     owner next dispatches (Enabled() reads the old state until then);
//   - SetInterval and SetOnTimer store the value at once and post a request to re-arm the system timer,
//     so the owner never sees a half-written handler and the system timer is only touched by its owner.
// The requests are posted with plat::PostMessageOnce: at most one of each kind waits, it applies the
// latest state when it runs, and a full message queue never loses it.
// Destruction is safe from any thread: the window is destroyed directly, which drops pending ticks and
// waits for a handler running on the owner thread to return; nothing runs after the destructor. A
// handler may free its own timer (FreeTimer) while it runs. Do not destroy a timer from another thread
// while holding a lock its handler is waiting for.
//
// An exception thrown by the handler is written to the debug output and does not stop the timer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/Thread_Common.h"
#include "platform/Messages.h"

namespace common {

// No system timer or message window could be had.
class EOutOfResources : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TlumoTimerEx : public TObject {
public:
    using TNotifyEvent = std::function<void(TObject* sender)>;

    // Messages of the private window.
    static constexpr std::uint32_t kMsgSetEnabled = 2064;    // applies the state last asked for
    static constexpr std::uint32_t kMsgDestroyWindow = 2065;
    static constexpr std::uint32_t kMsgUpdateTimer = 2066;   // re-arm after a change from another thread
    static constexpr std::uintptr_t kTimerId = 1;

    explicit TlumoTimerEx(TObject* owner = nullptr);
    ~TlumoTimerEx() override;
    TlumoTimerEx(const TlumoTimerEx&) = delete;
    TlumoTimerEx& operator=(const TlumoTimerEx&) = delete;

    bool Enabled() const;
    void SetEnabled(bool v);
    std::uint32_t Interval() const;
    void SetInterval(std::uint32_t ms);
    void SetOnTimer(TNotifyEvent handler);
    bool HasOnTimer() const;
    std::thread::id OwnerThread() const { return FOwnerThread; }
    TObject* Owner() const { return FOwner; }

    // Disables, clears the handler (errors of both swallowed), frees the timer and nulls the reference.
    static void FreeTimer(TlumoTimerEx*& timer);

private:
    static plat::LRESULT WndProc(void* ctx, plat::WindowHandle window, std::uint32_t msg, plat::WPARAM wParam,
                                 plat::LPARAM lParam);
    bool OnOwnerThread() const { return std::this_thread::get_id() == FOwnerThread; }
    void SetEnabledHere(bool v);
    void UpdateTimer();  // owner thread only
    static void Report(const char* what);

    TObject* FOwner;
    std::thread::id FOwnerThread;
    plat::WindowHandle FWindow = 0;
    mutable std::mutex FState;  // guards the three properties below
    bool FEnabled = true;
    bool FWantEnabled = true;  // state asked for from another thread, applied by kMsgSetEnabled
    std::uint32_t FInterval = 1000;
    TNotifyEvent FOnTimer;
};

}  // namespace common
