#include "platform/Messages.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Tick.h"

namespace plat {
namespace {

struct Queue;

// One call of SendMessageTimeout from another thread, shared by sender and owner.
struct SentCall {
    WindowHandle window = 0;
    uint32_t msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::shared_ptr<Queue> sender;  // woken when the call completes
    bool running = false;           // taken by the owner
    bool done = false;              // finished (or failed: ok stays false)
    bool ok = false;
    LRESULT result = 0;
};

struct Posted {
    WindowHandle window;
    uint32_t msg;
    WPARAM wParam;
    LPARAM lParam;
};

struct Timer {
    uint32_t interval;
    uint64_t due;
};

// Message queue of one thread.
struct Queue {
    std::thread::id thread = std::this_thread::get_id();
    bool alive = true;
    std::condition_variable cv;  // something arrived, a sent call completed, or the tick changed
    std::deque<Posted> posted;
    std::deque<std::shared_ptr<SentCall>> sent;
    std::set<WindowHandle> windows;
    uint64_t lastActivity = 0;  // tick of the last pump or wait, for the hung test
    int pumping = 0;            // inside PumpMessages / WaitMessage / a send wait
    bool quit = false;          // PostQuitMessage was called and not yet taken
    int quitCode = 0;
};

struct Window {
    WindowHandle handle = 0;
    std::shared_ptr<Queue> owner;
    WndProc proc = nullptr;
    void* ctx = nullptr;
    bool alive = true;
    int dispatching = 0;  // procedure calls in progress (on the owner thread)
    std::map<uintptr_t, Timer> timers;
};

// Everything is guarded by one mutex: message traffic is light and this keeps the state simple.
struct Registry {
    std::mutex mutex;
    std::condition_variable dispatchDone;  // a procedure call returned (for DestroyMessageWindow)
    std::unordered_map<WindowHandle, std::shared_ptr<Window>> windows;
    std::vector<std::weak_ptr<Queue>> queues;  // for waking waiters when the tick changes
    WindowHandle nextHandle = 0x1000;
};

Registry& Reg() {
    static Registry* reg = [] {
        auto* r = new Registry;  // never destroyed: threads may end after static destruction
        AddTickListener([r] {
            std::lock_guard lock(r->mutex);
            for (auto& weak : r->queues)
                if (auto q = weak.lock()) q->cv.notify_all();
        });
        return r;
    }();
    return *reg;
}

void ThreadEnded(const std::shared_ptr<Queue>& q);

struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder() {
        if (queue) ThreadEnded(queue);
    }
};
thread_local QueueHolder tlsQueue;

// The calling thread's queue, created on first use. Caller holds the registry lock.
std::shared_ptr<Queue> CurrentQueueLocked(Registry& reg) {
    if (!tlsQueue.queue) {
        auto q = std::make_shared<Queue>();
        q->lastActivity = GetTickCount64();
        std::erase_if(reg.queues, [](const std::weak_ptr<Queue>& w) { return w.expired(); });
        reg.queues.push_back(q);
        tlsQueue.queue = q;
    }
    return tlsQueue.queue;
}

std::shared_ptr<Window> FindLocked(Registry& reg, WindowHandle h) {
    auto it = reg.windows.find(h);
    if (it == reg.windows.end() || !it->second->alive) return nullptr;
    return it->second;
}

void FinishCall(const std::shared_ptr<SentCall>& call, bool ok, LRESULT result) {
    call->done = true;
    call->ok = ok;
    call->result = result;
    if (call->sender) call->sender->cv.notify_all();
}

// Removes the window and everything pending for it. Caller holds the registry lock.
void DestroyLocked(Registry& reg, const std::shared_ptr<Window>& w) {
    w->alive = false;
    w->timers.clear();
    reg.windows.erase(w->handle);
    Queue& q = *w->owner;
    q.windows.erase(w->handle);
    std::erase_if(q.posted, [&](const Posted& p) { return p.window == w->handle; });
    std::erase_if(q.sent, [&](const std::shared_ptr<SentCall>& c) {
        if (c->window != w->handle) return false;
        FinishCall(c, false, 0);
        return true;
    });
}

void ThreadEnded(const std::shared_ptr<Queue>& q) {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    q->alive = false;
    std::vector<WindowHandle> owned(q->windows.begin(), q->windows.end());
    for (WindowHandle h : owned)
        if (auto w = FindLocked(reg, h)) DestroyLocked(reg, w);
    for (auto& c : q->sent) FinishCall(c, false, 0);
    q->sent.clear();
    q->posted.clear();
}

// Calls the procedure with the lock released. The window stays referenced for the call.
LRESULT CallProc(std::unique_lock<std::mutex>& lock, Registry& reg, const std::shared_ptr<Window>& w, uint32_t msg,
                 WPARAM wParam, LPARAM lParam) {
    ++w->dispatching;
    WndProc proc = w->proc;
    void* ctx = w->ctx;
    lock.unlock();
    LRESULT r = 0;
    try {
        r = proc(ctx, w->handle, msg, wParam, lParam);
    } catch (...) {
        // A procedure must not throw across the message system; the message counts as handled.
        r = 0;
    }
    lock.lock();
    --w->dispatching;
    reg.dispatchDone.notify_all();
    return r;
}

// Runs the first call sent to this thread, if any. Caller holds the lock.
bool DispatchOneSent(std::unique_lock<std::mutex>& lock, Registry& reg, Queue& q) {
    if (q.sent.empty()) return false;
    std::shared_ptr<SentCall> call = q.sent.front();
    q.sent.pop_front();
    auto w = FindLocked(reg, call->window);
    if (!w) {
        FinishCall(call, false, 0);
        return true;
    }
    call->running = true;
    LRESULT r = CallProc(lock, reg, w, call->msg, call->wParam, call->lParam);
    FinishCall(call, true, r);
    return true;
}

// Earliest due time among the thread's timers, or UINT64_MAX.
uint64_t NextDueLocked(Registry& reg, const Queue& q) {
    uint64_t next = UINT64_MAX;
    for (WindowHandle h : q.windows) {
        auto w = FindLocked(reg, h);
        if (!w) continue;
        for (auto& [id, t] : w->timers) next = std::min(next, t.due);
    }
    return next;
}

bool HasPendingLocked(Registry& reg, const Queue& q, uint64_t now, bool countQuit = true) {
    return (countQuit && q.quit) || !q.sent.empty() || !q.posted.empty() || NextDueLocked(reg, q) <= now;
}

// Waits on the queue's condition until woken or `until` (a tick) passes; real time waited is
// bounded so that a custom tick source without notifications is still re-read.
void WaitUntilLocked(std::unique_lock<std::mutex>& lock, Queue& q, uint64_t now, uint64_t until) {
    uint64_t span = until > now ? until - now : 0;
    span = std::min<uint64_t>(span, 1000);
    q.cv.wait_for(lock, std::chrono::milliseconds(span));
}

bool IsHungLocked(const Queue& q, uint64_t now) {
    return q.pumping == 0 && now >= q.lastActivity && now - q.lastActivity >= kHungThreadMs;
}

}  // namespace

WindowHandle CreateMessageWindow(WndProc proc, void* ctx) {
    if (!proc) return 0;
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto q = CurrentQueueLocked(reg);
    // Handles count up and skip values in use, so a stale handle is unlikely to meet a new window.
    for (uint32_t tries = 0; tries < 0xFFFFFFFFu; ++tries) {
        WindowHandle h = reg.nextHandle++;
        if (h == 0 || reg.windows.count(h)) continue;
        auto w = std::make_shared<Window>();
        w->handle = h;
        w->owner = q;
        w->proc = proc;
        w->ctx = ctx;
        reg.windows.emplace(h, w);
        q->windows.insert(h);
        return h;
    }
    return 0;
}

bool DestroyMessageWindow(WindowHandle window) {
    Registry& reg = Reg();
    std::unique_lock lock(reg.mutex);
    auto w = FindLocked(reg, window);
    if (!w) return false;
    DestroyLocked(reg, w);
    if (w->owner->thread != std::this_thread::get_id() && w->dispatching > 0) {
        // Wait for the owner's running procedure; meanwhile run calls sent to this thread's own
        // windows, so a procedure that sends to us while we wait cannot deadlock.
        auto me = CurrentQueueLocked(reg);
        ++me->pumping;
        while (w->dispatching > 0) {
            if (DispatchOneSent(lock, reg, *me)) continue;
            reg.dispatchDone.wait_for(lock, std::chrono::milliseconds(10));
        }
        --me->pumping;
    }
    return true;
}

bool IsWindow(WindowHandle window) {
    if (window == 0) return false;
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    return FindLocked(reg, window) != nullptr;
}

bool IsWindowOwnedByCurrentThread(WindowHandle window) {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto w = FindLocked(reg, window);
    return w && w->owner->thread == std::this_thread::get_id();
}

bool PostMessage(WindowHandle window, uint32_t msg, WPARAM wParam, LPARAM lParam) {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto w = FindLocked(reg, window);
    if (!w || !w->owner->alive || w->owner->posted.size() >= kMaxPostedMessages) return false;
    w->owner->posted.push_back(Posted{window, msg, wParam, lParam});
    w->owner->cv.notify_all();
    return true;
}

bool PostMessageOnce(WindowHandle window, uint32_t msg, WPARAM wParam, LPARAM lParam) {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto w = FindLocked(reg, window);
    if (!w || !w->owner->alive) return false;
    for (Posted& p : w->owner->posted) {
        if (p.window == window && p.msg == msg) {
            p.wParam = wParam;
            p.lParam = lParam;
            return true;
        }
    }
    w->owner->posted.push_back(Posted{window, msg, wParam, lParam});
    w->owner->cv.notify_all();
    return true;
}

bool SendMessageTimeout(WindowHandle window, uint32_t msg, WPARAM wParam, LPARAM lParam, uint32_t flags,
                        uint32_t timeoutMs, LRESULT* result) {
    Registry& reg = Reg();
    std::unique_lock lock(reg.mutex);
    auto w = FindLocked(reg, window);
    if (!w) return false;
    if (w->owner->thread == std::this_thread::get_id()) {
        LRESULT r = CallProc(lock, reg, w, msg, wParam, lParam);
        if (result) *result = r;
        return true;
    }
    std::shared_ptr<Queue> owner = w->owner;
    uint64_t now = GetTickCount64();
    if ((flags & SMTO_ABORTIFHUNG) && IsHungLocked(*owner, now)) return false;

    auto me = CurrentQueueLocked(reg);
    auto call = std::make_shared<SentCall>();
    call->window = window;
    call->msg = msg;
    call->wParam = wParam;
    call->lParam = lParam;
    call->sender = me;
    owner->sent.push_back(call);
    owner->cv.notify_all();

    const uint64_t deadline = now + timeoutMs;
    ++me->pumping;
    while (!call->done) {
        // Calls sent to this thread's windows run meanwhile, so mutual sends cannot deadlock.
        if (DispatchOneSent(lock, reg, *me)) continue;
        now = GetTickCount64();
        me->lastActivity = now;
        bool timedOut = now >= deadline;
        if (timedOut && (flags & SMTO_NOTIMEOUTIFNOTHUNG) && !IsHungLocked(*owner, now)) timedOut = false;
        if (timedOut) break;
        uint64_t until = deadline > now ? deadline : now + 1000;
        WaitUntilLocked(lock, *me, now, until);
    }
    --me->pumping;
    if (!call->done) {
        // Withdraw the call if the owner has not taken it yet; a running call finishes unseen.
        std::erase(owner->sent, call);
        call->sender.reset();
        return false;
    }
    if (call->ok && result) *result = call->result;
    return call->ok;
}

bool SetTimer(WindowHandle window, uintptr_t id, uint32_t intervalMs) {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto w = FindLocked(reg, window);
    if (!w) return false;
    uint32_t interval = std::max<uint32_t>(intervalMs, 1);
    w->timers[id] = Timer{interval, GetTickCount64() + interval};
    w->owner->cv.notify_all();
    return true;
}

bool KillTimer(WindowHandle window, uintptr_t id) {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto w = FindLocked(reg, window);
    if (!w) return false;
    return w->timers.erase(id) != 0;
}

size_t PumpMessages() {
    Registry& reg = Reg();
    std::unique_lock lock(reg.mutex);
    auto q = CurrentQueueLocked(reg);
    ++q->pumping;
    q->lastActivity = GetTickCount64();
    size_t count = 0;
    std::set<std::pair<WindowHandle, uintptr_t>> fired;
    for (;;) {
        if (DispatchOneSent(lock, reg, *q)) {
            ++count;
            continue;
        }
        if (!q->posted.empty()) {
            Posted p = q->posted.front();
            q->posted.pop_front();
            if (auto w = FindLocked(reg, p.window)) {
                CallProc(lock, reg, w, p.msg, p.wParam, p.lParam);
                ++count;
            }
            continue;
        }
        // Due timers, each at most once per call: the earliest due first.
        uint64_t now = GetTickCount64();
        std::shared_ptr<Window> target;
        uintptr_t targetId = 0;
        uint64_t best = UINT64_MAX;
        for (WindowHandle h : q->windows) {
            auto w = FindLocked(reg, h);
            if (!w) continue;
            for (auto& [id, t] : w->timers) {
                if (t.due <= now && t.due < best && !fired.count({h, id})) {
                    best = t.due;
                    target = w;
                    targetId = id;
                }
            }
        }
        if (!target) break;
        fired.insert({target->handle, targetId});
        Timer& t = target->timers[targetId];
        t.due = now + t.interval;
        CallProc(lock, reg, target, WM_TIMER, targetId, 0);
        ++count;
    }
    q->lastActivity = GetTickCount64();
    --q->pumping;
    return count;
}

bool HasPendingMessages() {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto q = CurrentQueueLocked(reg);
    return HasPendingLocked(reg, *q, GetTickCount64());
}

namespace {

bool WaitForMessage(uint32_t timeoutMs, bool countQuit) {
    Registry& reg = Reg();
    std::unique_lock lock(reg.mutex);
    auto q = CurrentQueueLocked(reg);
    uint64_t now = GetTickCount64();
    const uint64_t deadline = now + timeoutMs;
    ++q->pumping;
    bool pending = false;
    for (;;) {
        q->lastActivity = now;
        pending = HasPendingLocked(reg, *q, now, countQuit);
        if (pending || now >= deadline) break;
        WaitUntilLocked(lock, *q, now, std::min(deadline, NextDueLocked(reg, *q)));
        now = GetTickCount64();
    }
    --q->pumping;
    return pending;
}

}  // namespace

bool WaitMessage(uint32_t timeoutMs) { return WaitForMessage(timeoutMs, true); }

bool WaitMessageIgnoringQuit(uint32_t timeoutMs) { return WaitForMessage(timeoutMs, false); }

void PostQuitMessage(int exitCode) {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto q = CurrentQueueLocked(reg);
    q->quit = true;
    q->quitCode = exitCode;
    q->cv.notify_all();
}

bool IsQuitPosted(int* exitCode) {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto q = CurrentQueueLocked(reg);
    if (q->quit && exitCode) *exitCode = q->quitCode;
    return q->quit;
}

bool TakeQuitMessage(int* exitCode) {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto q = CurrentQueueLocked(reg);
    bool was = q->quit;
    if (was && exitCode) *exitCode = q->quitCode;
    q->quit = false;
    return was;
}

uint64_t NextTimerDueInMs() {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto q = CurrentQueueLocked(reg);
    uint64_t next = NextDueLocked(reg, *q);
    if (next == UINT64_MAX) return UINT64_MAX;
    uint64_t now = GetTickCount64();
    return next > now ? next - now : 0;
}

}  // namespace plat
