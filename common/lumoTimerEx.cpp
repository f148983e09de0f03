/*
 * Implements TlumoTimerEx: a message window made on the constructing thread receives the system
 * timer's ticks and the requests other threads post. Setters store state under FState, then either
 * re-arm the system timer directly through UpdateTimer on the owner thread, or post kMsgSetEnabled
 * or kMsgUpdateTimer so WndProc does it there. WndProc copies the handler out under the lock
 * before calling it and reports any exception to debug output. FreeTimer disables and clears
 * before deleting.
 */
#include "common/lumoTimerEx.h"

#include <exception>
#include <string>

#include "platform/Debug.h"

namespace common {

TlumoTimerEx::TlumoTimerEx(TObject* owner) : FOwner(owner), FOwnerThread(std::this_thread::get_id()) {
    FWindow = plat::CreateMessageWindow(&TlumoTimerEx::WndProc, this);
    if (!FWindow) throw EOutOfResources("Not enough timers available");
}

TlumoTimerEx::~TlumoTimerEx() {
    {
        // Clearing the handler under the lock means a tick that copies the handler after this
        // point finds none.
        std::lock_guard<std::mutex> g(FState);
        FOnTimer = nullptr;
        FEnabled = false;
    }
    // Destroying the window drops its timer and pending messages; from another thread it also waits for a
    // handler that is running right now, so nothing touches this object afterwards.
    if (FWindow) plat::DestroyMessageWindow(FWindow);
    FWindow = 0;
}

void TlumoTimerEx::Report(const char* what) { plat::OutputDebugString(std::string("TlumoTimerEx: ") + what); }

plat::LRESULT TlumoTimerEx::WndProc(void* ctx, plat::WindowHandle window, std::uint32_t msg, plat::WPARAM wParam,
                                    plat::LPARAM) {
    (void)wParam;
    TlumoTimerEx* self = static_cast<TlumoTimerEx*>(ctx);
    try {
        switch (msg) {
        case plat::WM_TIMER: {
            TNotifyEvent handler;
            {
                std::lock_guard<std::mutex> g(self->FState);
                // Copied under the lock and called outside it, so another thread can swap the
                // handler without tearing it and the handler can call the setters, which take the
                // non-recursive FState, without deadlocking.
                handler = self->FOnTimer;
            }
            // The handler may free this timer: touch nothing of it after the call.
            if (handler) handler(self);
            return 0;
        }
        case kMsgSetEnabled: {
            bool want;
            {
                std::lock_guard<std::mutex> g(self->FState);
                // Reads the latest wanted state rather than wParam, so several posted requests
                // collapse into the last one.
                want = self->FWantEnabled;
            }
            self->SetEnabledHere(want);
            return 0;
        }
        case kMsgUpdateTimer:
            self->UpdateTimer();
            return 0;
        case kMsgDestroyWindow:
            plat::DestroyMessageWindow(window);
            // FWindow is cleared only when it is the window just destroyed.
            if (self->FWindow == window) self->FWindow = 0;
            return 0;
        default:
            return 0;
        }
    } catch (const std::exception& e) {
        Report(e.what());
    } catch (...) {
        Report("unknown error");
    }
    return 0;
}

void TlumoTimerEx::UpdateTimer() {
    if (!FWindow) return;
    // Killing first makes a re-arm restart the interval count and leaves nothing running when the
    // timer should not tick.
    plat::KillTimer(FWindow, kTimerId);
    bool arm;
    std::uint32_t interval;
    {
        std::lock_guard<std::mutex> g(FState);
        // For example an Interval of 0, a disabled timer or no handler all leave the system timer
        // killed.
        arm = FInterval != 0 && FEnabled && static_cast<bool>(FOnTimer);
        interval = FInterval;
    }
    // When reached through WndProc this exception is caught there and written to the debug output.
    if (arm && !plat::SetTimer(FWindow, kTimerId, interval)) throw EOutOfResources("Not enough timers available");
}

bool TlumoTimerEx::Enabled() const {
    std::lock_guard<std::mutex> g(FState);
    return FEnabled;
}

std::uint32_t TlumoTimerEx::Interval() const {
    std::lock_guard<std::mutex> g(FState);
    return FInterval;
}

bool TlumoTimerEx::HasOnTimer() const {
    std::lock_guard<std::mutex> g(FState);
    return static_cast<bool>(FOnTimer);
}

void TlumoTimerEx::SetEnabledHere(bool v) {
    {
        std::lock_guard<std::mutex> g(FState);
        FWantEnabled = v;
        // FWantEnabled is recorded even when unchanged; the early return avoids restarting the
        // interval.
        if (v == FEnabled) return;
        FEnabled = v;
    }
    UpdateTimer();
}

void TlumoTimerEx::SetEnabled(bool v) {
    // Without a window, or on the owner thread, the state is applied directly.
    if (FWindow && !OnOwnerThread()) {
        {
            std::lock_guard<std::mutex> g(FState);
            FWantEnabled = v;
        }
        plat::PostMessageOnce(FWindow, kMsgSetEnabled, v ? 1 : 0, 0);
        return;
    }
    SetEnabledHere(v);
}

void TlumoTimerEx::SetInterval(std::uint32_t ms) {
    {
        std::lock_guard<std::mutex> g(FState);
        FInterval = ms;
    }
    if (FWindow && !OnOwnerThread())
        plat::PostMessageOnce(FWindow, kMsgUpdateTimer, 0, 0);
    else
        UpdateTimer();
}

void TlumoTimerEx::SetOnTimer(TNotifyEvent handler) {
    {
        std::lock_guard<std::mutex> g(FState);
        FOnTimer = std::move(handler);
    }
    if (FWindow && !OnOwnerThread())
        plat::PostMessageOnce(FWindow, kMsgUpdateTimer, 0, 0);
    else
        UpdateTimer();
}

void TlumoTimerEx::FreeTimer(TlumoTimerEx*& timer) {
    TlumoTimerEx* t = timer;
    // The caller's reference is cleared before anything else; a null reference returns at once.
    timer = nullptr;
    if (!t) return;
    try {
        // Errors of both steps are swallowed so that delete always runs.
        t->SetEnabled(false);
    } catch (...) {
    }
    try {
        t->SetOnTimer(nullptr);
    } catch (...) {
    }
    delete t;
}

}  // namespace common
