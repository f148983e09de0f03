// Message windows across threads, timers driven by an injected tick, and window destruction.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Messages.h"
#include "platform/Sync.h"
#include "platform/Tick.h"

using namespace plat;

namespace {

struct Seen {
    uint32_t msg;
    WPARAM w;
    LPARAM l;
    bool operator==(const Seen&) const = default;
};

// Records what a window received, and on which thread.
struct Recorder {
    std::mutex mutex;
    std::vector<Seen> seen;
    std::thread::id thread;
    LRESULT reply = 0;

    static LRESULT Proc(void* ctx, WindowHandle, uint32_t msg, WPARAM w, LPARAM l) {
        auto* r = static_cast<Recorder*>(ctx);
        std::lock_guard lock(r->mutex);
        r->seen.push_back({msg, w, l});
        r->thread = std::this_thread::get_id();
        return r->reply + static_cast<LRESULT>(w);
    }
    std::vector<Seen> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};

// Dispatches the calling thread's messages until the flag is set. Time is frozen in these tests,
// so the loop polls instead of waiting on the tick.
void PumpUntil(const std::atomic<bool>& flag) {
    while (!flag) {
        if (PumpMessages() == 0) std::this_thread::yield();
    }
}

class MessagesTest : public ::testing::Test {
protected:
    ManualTickSource tick{10'000};
    Recorder rec;
    WindowHandle win = CreateMessageWindow(&Recorder::Proc, &rec);
    void TearDown() override {
        DestroyMessageWindow(win);
        PumpMessages();
    }
};

TEST_F(MessagesTest, PostedMessagesArriveInOrderOnTheOwnerThreadOnlyWhenItPumps) {
    ASSERT_NE(win, 0u);
    std::thread poster([&] {
        EXPECT_TRUE(PostMessage(win, WM_USER + 1, 1, -1));
        EXPECT_TRUE(PostMessage(win, WM_USER + 2, 2, -2));
        // Another thread pumping its own queue does not dispatch the window's messages.
        EXPECT_EQ(PumpMessages(), 0u);
    });
    poster.join();
    EXPECT_TRUE(rec.Take().empty());
    EXPECT_TRUE(HasPendingMessages());
    EXPECT_EQ(PumpMessages(), 2u);
    EXPECT_EQ(rec.Take(), (std::vector<Seen>{{WM_USER + 1, 1, -1}, {WM_USER + 2, 2, -2}}));
    EXPECT_EQ(rec.thread, std::this_thread::get_id());
    EXPECT_EQ(PumpMessages(), 0u);
}

TEST_F(MessagesTest, MessagesPostedWhilePumpingAreDispatchedInTheSamePump) {
    struct Chain {
        WindowHandle self = 0;
        int count = 0;
        static LRESULT Proc(void* ctx, WindowHandle, uint32_t, WPARAM, LPARAM) {
            auto* c = static_cast<Chain*>(ctx);
            if (++c->count < 3) PostMessage(c->self, WM_USER, 0, 0);
            return 0;
        }
    } chain;
    chain.self = CreateMessageWindow(&Chain::Proc, &chain);
    PostMessage(chain.self, WM_USER, 0, 0);
    EXPECT_EQ(PumpMessages(), 3u);
    EXPECT_EQ(chain.count, 3);
    DestroyMessageWindow(chain.self);
}

TEST_F(MessagesTest, InvalidHandlesAndProceduresAreRefused) {
    EXPECT_EQ(CreateMessageWindow(nullptr, nullptr), 0u);
    EXPECT_FALSE(IsWindow(0));
    EXPECT_FALSE(PostMessage(0, WM_USER, 0, 0));
    EXPECT_FALSE(PostMessage(0xDEADBEEF, WM_USER, 0, 0));
    LRESULT r = 7;
    EXPECT_FALSE(SendMessageTimeout(0xDEADBEEF, WM_USER, 0, 0, SMTO_NORMAL, 100, &r));
    EXPECT_EQ(r, 7);
    EXPECT_FALSE(SetTimer(0xDEADBEEF, 1, 10));
    EXPECT_FALSE(KillTimer(win, 99));
    EXPECT_FALSE(DestroyMessageWindow(0xDEADBEEF));
}

TEST_F(MessagesTest, SendFromTheOwnerThreadCallsTheProcedureDirectly) {
    rec.reply = 100;
    LRESULT r = 0;
    EXPECT_TRUE(SendMessageTimeout(win, WM_USER, 5, 0, SMTO_ABORTIFHUNG, 0, &r));
    EXPECT_EQ(r, 105);
    EXPECT_EQ(rec.Take().size(), 1u);
    EXPECT_TRUE(IsWindowOwnedByCurrentThread(win));
}

TEST_F(MessagesTest, SendFromAnotherThreadWaitsForTheOwnerToPump) {
    rec.reply = 40;
    std::atomic<bool> done{false};
    LRESULT r = 0;
    bool ok = false;
    std::thread sender([&] {
        ok = SendMessageTimeout(win, WM_USER, 2, 0, SMTO_ABORTIFHUNG, 1000, &r);
        EXPECT_FALSE(IsWindowOwnedByCurrentThread(win));
        done = true;
    });
    PumpUntil(done);
    sender.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(rec.thread, std::this_thread::get_id());
}

TEST_F(MessagesTest, SendToAnOwnerThatDoesNotPumpFailsAfterTheTimeout) {
    std::atomic<bool> done{false};
    bool ok = true;
    std::thread sender([&] {
        ok = SendMessageTimeout(win, WM_USER, 0, 0, SMTO_NORMAL, 1000, nullptr);
        done = true;
    });
    // The call is queued for this thread; time passes without this thread pumping.
    while (!HasPendingMessages()) std::this_thread::yield();
    tick.Advance(999);
    EXPECT_FALSE(done);
    tick.Advance(1);
    sender.join();
    EXPECT_FALSE(ok);
    // The withdrawn call is not delivered late.
    EXPECT_EQ(PumpMessages(), 0u);
    EXPECT_TRUE(rec.Take().empty());
}

TEST_F(MessagesTest, AbortIfHungFailsAtOnceWhenTheOwnerHasNotPumpedForFiveSeconds) {
    PumpMessages();
    tick.Advance(kHungThreadMs);
    bool hungOk = true, normalQueued = false;
    std::thread sender([&] { hungOk = SendMessageTimeout(win, WM_USER, 0, 0, SMTO_ABORTIFHUNG, 60'000, nullptr); });
    sender.join();  // returns without any tick advance
    EXPECT_FALSE(hungOk);
    EXPECT_FALSE(HasPendingMessages());
    // Without the flag the same call waits and is delivered once the owner pumps again.
    std::atomic<bool> done{false};
    std::thread patient([&] {
        normalQueued = SendMessageTimeout(win, WM_USER, 0, 0, SMTO_NORMAL, 60'000, nullptr);
        done = true;
    });
    PumpUntil(done);
    patient.join();
    EXPECT_TRUE(normalQueued);
}

TEST_F(MessagesTest, MutualSendsBetweenTwoThreadsDoNotDeadlock) {
    // The other thread's window answers by sending back to ours while our send is waiting.
    struct Echo {
        WindowHandle back = 0;
        static LRESULT Proc(void* ctx, WindowHandle, uint32_t, WPARAM w, LPARAM) {
            LRESULT inner = 0;
            SendMessageTimeout(static_cast<Echo*>(ctx)->back, WM_USER, w + 1, 0, SMTO_NORMAL, 60'000, &inner);
            return inner * 10;
        }
    } echo;
    echo.back = win;
    std::atomic<WindowHandle> other{0};
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        WindowHandle h = CreateMessageWindow(&Echo::Proc, &echo);
        other = h;
        PumpUntil(stop);
        DestroyMessageWindow(h);
    });
    while (!other) std::this_thread::yield();
    LRESULT r = 0;
    EXPECT_TRUE(SendMessageTimeout(other, WM_USER, 1, 0, SMTO_NORMAL, 60'000, &r));
    EXPECT_EQ(r, 20);  // our window returned 0 + (1 + 1), the peer multiplied by 10
    EXPECT_EQ(rec.Take(), (std::vector<Seen>{{WM_USER, 2, 0}}));
    stop = true;
    peer.join();
}

TEST_F(MessagesTest, TimersFireOnlyWhenTheOwnerPumpsAndCoalesceMissedPeriods) {
    ASSERT_TRUE(SetTimer(win, 7, 100));
    struct Step {
        const char* name;
        uint64_t advance;
        bool pump;
        size_t fired;
    };
    const Step steps[] = {
        {"not yet due", 99, true, 0},
        {"due exactly", 1, true, 1},
        {"period restarts from the firing", 99, true, 0},
        {"second period", 1, true, 1},
        {"owner does not pump for ten periods", 1000, false, 0},
        {"one message for all missed periods", 0, true, 1},
        {"nothing more right after", 0, true, 0},
        {"next period from the late firing", 100, true, 1},
    };
    for (const Step& s : steps) {
        tick.Advance(s.advance);
        if (s.pump) {
            EXPECT_EQ(PumpMessages(), s.fired) << s.name;
        }
    }
    for (const Seen& m : rec.Take()) {
        EXPECT_EQ(m.msg, WM_TIMER);
        EXPECT_EQ(m.w, 7u);
    }
    EXPECT_TRUE(KillTimer(win, 7));
    tick.Advance(1000);
    EXPECT_EQ(PumpMessages(), 0u);
}

TEST_F(MessagesTest, TimerOfAnotherThreadsWindowDoesNotFireHere) {
    ASSERT_TRUE(SetTimer(win, 1, 10));
    tick.Advance(10);
    size_t elsewhere = 99;
    std::thread other([&] { elsewhere = PumpMessages(); });
    other.join();
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_EQ(NextTimerDueInMs(), 0u);
    EXPECT_EQ(PumpMessages(), 1u);
    EXPECT_EQ(NextTimerDueInMs(), 10u);
}

TEST_F(MessagesTest, WaitMessageEndsOnTheInjectedTick) {
    std::atomic<int> result{-1};
    uint64_t before = 0, after = 0;
    std::thread waiter([&] {
        before = GetTickCount64();
        result = WaitMessage(500) ? 1 : 0;
        after = GetTickCount64();
    });
    // The waiter may start at any moment: move time in small steps until it gives up.
    while (result == -1) {
        tick.Advance(50);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(after - before, 500u);
    // A due timer ends the wait with something to dispatch.
    SetTimer(win, 3, 200);
    EXPECT_FALSE(WaitMessage(0));
    tick.Advance(200);
    EXPECT_TRUE(WaitMessage(0));
}

TEST_F(MessagesTest, DestroyingAWindowDropsItsMessagesTimersAndWaitingSenders) {
    std::atomic<bool> done{false};
    bool sendOk = true;
    std::thread sender([&] {
        sendOk = SendMessageTimeout(win, WM_USER, 4, 0, SMTO_NORMAL, 60'000, nullptr);
        done = true;
    });
    while (!HasPendingMessages()) std::this_thread::yield();  // the send is queued
    Recorder other;
    WindowHandle keep = CreateMessageWindow(&Recorder::Proc, &other);
    PostMessage(win, WM_USER, 1, 0);
    PostMessage(keep, WM_USER, 2, 0);
    PostMessage(win, WM_USER, 3, 0);
    SetTimer(win, 1, 10);

    EXPECT_TRUE(DestroyMessageWindow(win));
    sender.join();
    EXPECT_FALSE(sendOk);
    EXPECT_FALSE(IsWindow(win));
    EXPECT_FALSE(PostMessage(win, WM_USER, 0, 0));
    EXPECT_FALSE(SetTimer(win, 1, 10));
    tick.Advance(100);
    EXPECT_EQ(PumpMessages(), 1u);  // only the other window's message
    EXPECT_TRUE(rec.Take().empty());
    EXPECT_EQ(other.Take(), (std::vector<Seen>{{WM_USER, 2, 0}}));
    DestroyMessageWindow(keep);
}

TEST_F(MessagesTest, WindowsOfAThreadThatEndsAreDestroyed) {
    Recorder r;
    WindowHandle h = 0;
    std::thread t([&] {
        h = CreateMessageWindow(&Recorder::Proc, &r);
        PostMessage(h, WM_USER, 0, 0);
    });
    t.join();
    ASSERT_NE(h, 0u);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
}

TEST_F(MessagesTest, PostingStopsAtTheQueueLimitInsteadOfGrowingWithoutBound) {
    size_t accepted = 0;
    while (PostMessage(win, WM_USER, 0, 0) && accepted <= kMaxPostedMessages) ++accepted;
    EXPECT_EQ(accepted, kMaxPostedMessages);
    EXPECT_EQ(PumpMessages(), kMaxPostedMessages);
    EXPECT_TRUE(PostMessage(win, WM_USER, 0, 0));
}

// A request posted "once" waits at most once per window and number, takes the latest parameters, and
// is accepted even when the queue is full.
TEST_F(MessagesTest, PostOnceCoalescesAndIsNeverRefusedByAFullQueue) {
    WindowHandle second = CreateMessageWindow(&Recorder::Proc, &rec);
    EXPECT_TRUE(PostMessageOnce(win, WM_USER + 1, 1, 0));
    EXPECT_TRUE(PostMessage(win, WM_USER, 0, 0));
    EXPECT_TRUE(PostMessageOnce(win, WM_USER + 1, 2, 0));   // replaces the waiting one, keeps its place
    EXPECT_TRUE(PostMessageOnce(second, WM_USER + 1, 3, 0));  // another window: its own
    EXPECT_TRUE(PostMessageOnce(win, WM_USER + 2, 4, 0));
    EXPECT_EQ(PumpMessages(), 4u);
    EXPECT_EQ(rec.Take(), (std::vector<Seen>{{WM_USER + 1, 2, 0}, {WM_USER, 0, 0}, {WM_USER + 1, 3, 0}, {WM_USER + 2, 4, 0}}));

    while (PostMessage(win, WM_USER, 0, 0)) {
    }
    EXPECT_TRUE(PostMessageOnce(win, WM_USER + 1, 5, 0));
    EXPECT_TRUE(PostMessageOnce(win, WM_USER + 1, 6, 0));
    EXPECT_EQ(PumpMessages(), kMaxPostedMessages + 1);
    EXPECT_EQ(rec.Take().back(), (Seen{WM_USER + 1, 6, 0}));
    EXPECT_FALSE(PostMessageOnce(0x7FFFFFFF, WM_USER, 0, 0));
    DestroyMessageWindow(second);
}

TEST_F(MessagesTest, DestroyFromAnotherThreadWaitsForARunningProcedure) {
    // The procedure blocks until released; the destroyer must not return before it ends, so the
    // context can be freed safely right after DestroyMessageWindow.
    struct Blocking {
        Event entered{true};
        Event release{true};
        std::atomic<bool> finished{false};
        static LRESULT Proc(void* ctx, WindowHandle, uint32_t, WPARAM, LPARAM) {
            auto* b = static_cast<Blocking*>(ctx);
            b->entered.Set();
            b->release.Wait(kInfinite);
            b->finished = true;
            return 0;
        }
    } blocking;
    WindowHandle h = CreateMessageWindow(&Blocking::Proc, &blocking);
    PostMessage(h, WM_USER, 0, 0);
    std::atomic<bool> destroying{false}, destroyed{false};
    std::thread destroyer([&] {
        blocking.entered.Wait(kInfinite);
        destroying = true;
        DestroyMessageWindow(h);
        destroyed = true;
        EXPECT_TRUE(blocking.finished);
    });
    std::thread releaser([&] {
        while (!destroying) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) std::this_thread::yield();  // let the destroyer start waiting
        EXPECT_FALSE(destroyed);
        blocking.release.Set();
    });
    PumpMessages();
    releaser.join();
    destroyer.join();
    EXPECT_TRUE(destroyed);
}

}  // namespace

namespace {

TEST_F(MessagesTest, AProcedureMayDestroyItsOwnWindow) {
    // A window closing itself on a message: the rest of its queue is dropped, others continue.
    struct SelfClosing {
        int calls = 0;
        static LRESULT Proc(void* ctx, WindowHandle self, uint32_t msg, WPARAM, LPARAM) {
            ++static_cast<SelfClosing*>(ctx)->calls;
            if (msg == WM_CLOSE) DestroyMessageWindow(self);
            return 0;
        }
    } closing;
    WindowHandle h = CreateMessageWindow(&SelfClosing::Proc, &closing);
    PostMessage(h, WM_USER, 0, 0);
    PostMessage(h, WM_CLOSE, 0, 0);
    PostMessage(h, WM_USER, 0, 0);
    PostMessage(win, WM_USER, 9, 0);
    EXPECT_EQ(PumpMessages(), 3u);
    EXPECT_EQ(closing.calls, 2);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(rec.Take(), (std::vector<Seen>{{WM_USER, 9, 0}}));
}

TEST_F(MessagesTest, QuitRequestStaysUntilTakenAndEndsWaits) {
    int code = 0;
    EXPECT_FALSE(IsQuitPosted());
    PostMessage(win, WM_USER, 0, 0);
    PostQuitMessage(3);
    EXPECT_EQ(PumpMessages(), 1u);  // window messages are still dispatched
    EXPECT_TRUE(IsQuitPosted(&code));
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(WaitMessage(60'000));  // returns at once: frozen time would otherwise never end it
    EXPECT_TRUE(TakeQuitMessage(&code));
    EXPECT_FALSE(IsQuitPosted());
    EXPECT_FALSE(WaitMessage(0));
    bool otherThreadSees = true;
    PostQuitMessage(1);
    std::thread other([&] { otherThreadSees = IsQuitPosted(); });
    other.join();
    EXPECT_FALSE(otherThreadSees);  // the request belongs to the thread that posted it

    // A wait that ignores the quit request waits for a message or the time, and leaves the request.
    EXPECT_FALSE(WaitMessageIgnoringQuit(0));
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        PostQuitMessage(2);
        EXPECT_FALSE(WaitMessageIgnoringQuit(500));
        EXPECT_TRUE(IsQuitPosted());
        done = true;
    });
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(done) << "frozen time: the wait must not end on the quit request";
    tick.Advance(500);
    waiter.join();
    PostMessage(win, WM_USER, 0, 0);
    EXPECT_TRUE(WaitMessageIgnoringQuit(60'000));
    PumpMessages();
    TakeQuitMessage();
}

}  // namespace

namespace {

TEST_F(MessagesTest, ThreadDestroyingABusyWindowStillAnswersCallsSentToIt) {
    // Our window's procedure sends to the destroying thread's window while that thread waits for
    // the procedure to end: the wait must run the call, or both threads would block for good.
    struct Caller {
        std::atomic<WindowHandle> target{0};
        Event entered{true};
        std::atomic<bool> go{false};
        LRESULT got = 0;
        bool ok = false;
        static LRESULT Proc(void* ctx, WindowHandle, uint32_t, WPARAM, LPARAM) {
            auto* c = static_cast<Caller*>(ctx);
            c->entered.Set();
            while (!c->go) std::this_thread::yield();
            c->ok = SendMessageTimeout(c->target, WM_USER, 5, 0, SMTO_NORMAL, 60'000, &c->got);
            return 0;
        }
    } caller;
    WindowHandle busy = CreateMessageWindow(&Caller::Proc, &caller);
    PostMessage(busy, WM_USER, 0, 0);
    std::thread destroyer([&] {
        Recorder answering;
        answering.reply = 10;
        caller.target = CreateMessageWindow(&Recorder::Proc, &answering);
        caller.entered.Wait(kInfinite);
        caller.go = true;
        EXPECT_TRUE(DestroyMessageWindow(busy));
        DestroyMessageWindow(caller.target);
    });
    while (!caller.target) std::this_thread::yield();
    PumpMessages();
    destroyer.join();
    EXPECT_TRUE(caller.ok);
    EXPECT_EQ(caller.got, 15);
}

}  // namespace
