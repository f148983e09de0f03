#pragma once
// Message windows, per-thread message queues and window timers.
//
// A message window belongs to the thread that created it. Its procedure runs only on that thread,
// and only while the thread dispatches its messages (PumpMessages), exactly as a hidden window on
// Windows:
//
//   - PostMessage queues a message for the owner (from any thread) and returns at once.
//   - SendMessageTimeout calls the procedure directly when the caller owns the window; from another
//     thread it queues the call and waits until the owner dispatches it or the timeout passes. While
//     waiting, the sender still dispatches calls sent to its own windows, so two threads sending to
//     each other do not deadlock.
//   - SetTimer arms a timer of the window; a due timer becomes one WM_TIMER (wParam = timer id)
//     when the owner dispatches. A timer that is due several times over fires once and restarts
//     its interval from the time it fired. A thread that never pumps never sees its timers.
//   - DestroyMessageWindow drops the window's pending messages and timers; waiting senders get
//     false; later messages to the handle are refused. Handles are not reused soon after.
//
// A thread that ends destroys the windows it still owns.
//
// Order of dispatch in one PumpMessages call: calls sent from other threads first, then posted
// messages in the order they were posted (including those posted by the procedures while
// pumping), then due timers, each due timer at most once per call.
//
// All timeouts are measured on plat::GetTickCount64(), so tests with a ManualTickSource control
// them without sleeping.

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

namespace plat {

// Window handle: a nonzero 32-bit value (fits the host's 32-bit handle fields); 0 means none.
using WindowHandle = uint32_t;

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

// Window procedure: ctx is the pointer given to CreateMessageWindow.
using WndProc = LRESULT (*)(void* ctx, WindowHandle window, uint32_t msg, WPARAM wParam, LPARAM lParam);

// Message numbers used by the library and by callers (same values as on Windows).
constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t WM_APP = 0x8000;

// Flags of SendMessageTimeout.
constexpr uint32_t SMTO_NORMAL = 0x0000;
constexpr uint32_t SMTO_BLOCK = 0x0001;        // accepted; the sender never dispatches its own posted messages anyway
constexpr uint32_t SMTO_ABORTIFHUNG = 0x0002;  // give up at once when the owner has not pumped for 5 s
constexpr uint32_t SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;

// Time without pumping after which a thread counts as hung for SMTO_ABORTIFHUNG.
constexpr uint32_t kHungThreadMs = 5000;

// Creates a message window owned by the calling thread. Returns 0 when proc is null or no handle
// is free.
PLAT_API WindowHandle CreateMessageWindow(WndProc proc, void* ctx);

// Destroys the window (from any thread). Pending messages and timers are dropped. When the owner
// thread is running the window's procedure at this moment and the caller is another thread, the
// call waits until that procedure returns, so ctx can be freed safely afterwards (calls sent to the
// caller's own windows meanwhile are still run); do not call it from another thread while holding
// a lock the procedure needs. Returns false for an unknown handle.
PLAT_API bool DestroyMessageWindow(WindowHandle window);

// True while the handle names a live window.
PLAT_API bool IsWindow(WindowHandle window);

// True when the calling thread owns the live window.
PLAT_API bool IsWindowOwnedByCurrentThread(WindowHandle window);

// Queues a message for the window's owner. False when the window does not exist (or the queue
// holds kMaxPostedMessages messages already).
PLAT_API bool PostMessage(WindowHandle window, uint32_t msg, WPARAM wParam, LPARAM lParam);

// Queues the message unless the same message number for the same window is already waiting in the
// owner's queue; the waiting one then takes these parameters and keeps its place. The limit below does
// not apply, since at most one such message waits per window and number. Meant for requests whose
// latest state is all that counts (a timer enabled or disabled from another thread), so that a full
// queue never loses them. False only when the window does not exist.
PLAT_API bool PostMessageOnce(WindowHandle window, uint32_t msg, WPARAM wParam, LPARAM lParam);

// Upper bound of the posted messages waiting in one thread's queue; posting beyond it fails, as
// on Windows, rather than growing without limit when the owner never pumps.
constexpr size_t kMaxPostedMessages = 10000;

// Calls the window's procedure on its owner thread and stores its return value in *result (may be
// null). Returns false when the window does not exist, is destroyed while waiting, the owner does
// not dispatch the call within timeoutMs, or (SMTO_ABORTIFHUNG) the owner counts as hung. On the
// owner thread the procedure is called directly and the timeout does not apply.
PLAT_API bool SendMessageTimeout(WindowHandle window, uint32_t msg, WPARAM wParam, LPARAM lParam, uint32_t flags,
                                 uint32_t timeoutMs, LRESULT* result);

// Creates or replaces timer `id` of the window with the given interval (0 is taken as 1 ms). The
// first WM_TIMER is due intervalMs from now. False when the window does not exist.
PLAT_API bool SetTimer(WindowHandle window, uintptr_t id, uint32_t intervalMs);

// Stops timer `id`. False when the window or the timer does not exist.
PLAT_API bool KillTimer(WindowHandle window, uintptr_t id);

// Dispatches everything pending for the calling thread's windows (see the order above) and
// returns the number of messages dispatched, WM_TIMER included.
PLAT_API size_t PumpMessages();

// True when the calling thread has something to dispatch (a sent call, a posted message or a due
// timer) or a quit request.
PLAT_API bool HasPendingMessages();

// Blocks until the calling thread has something to dispatch or timeoutMs pass on the tick.
// Returns HasPendingMessages(). A timeout of 0 only checks.
PLAT_API bool WaitMessage(uint32_t timeoutMs);

// As WaitMessage, except that a pending quit request neither ends the wait nor counts as pending: for
// loops that wait for something else (a call on another thread to finish) while dispatching, which
// must not spin while a quit request waits for the outer event loop.
PLAT_API bool WaitMessageIgnoringQuit(uint32_t timeoutMs);

// Quit request of the calling thread, the stand-in for WM_QUIT: PostQuitMessage marks the thread's
// queue; PumpMessages does not dispatch or clear it, WaitMessage and HasPendingMessages count it as
// pending, so an event loop sees it after dispatching and ends. TakeQuitMessage clears it (the
// loop that finally ends takes it), IsQuitPosted only looks.
PLAT_API void PostQuitMessage(int exitCode);
PLAT_API bool IsQuitPosted(int* exitCode = nullptr);
PLAT_API bool TakeQuitMessage(int* exitCode = nullptr);

// Milliseconds until the calling thread's next timer is due (0 when one is due now), or UINT64_MAX
// without timers. An event loop uses it to bound its poll timeout.
PLAT_API uint64_t NextTimerDueInMs();

}  // namespace plat
