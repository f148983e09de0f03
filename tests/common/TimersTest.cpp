// Timeouts on an injected tick, and the thread-bound window timer driven by explicit message pumping.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>
#include <stdexcept>
#include <thread>

#include "common/lumoTimeout.h"
#include "common/lumoTimerEx.h"
#include "platform/Messages.h"
#include "platform/Tick.h"

using namespace common;

namespace {

// Selects the 32-bit tick source for one test and restores the 64-bit one afterwards.
struct Tick32Scope {
    Tick32Scope() { SetTimeoutTickSource32(true); }
    ~Tick32Scope() { SetTimeoutTickSource32(false); }
};

}  // namespace

TEST(TimeoutTimer, StopwatchesAndDeadlines) {
    plat::ManualTickSource tick(1'000'000);
    TTimeoutTimer t{};
    EXPECT_TRUE(t.IsClear());
    EXPECT_TRUE(t.Expired(500));  // cleared counts as expired

    t.Start();
    EXPECT_FALSE(t.Expired(500));
    tick.Advance(499);
    EXPECT_FALSE(t.Expired(500));
    tick.Advance(1);
    EXPECT_TRUE(t.Expired(500));
    EXPECT_FALSE(t.Armed);  // a stopwatch stays a stopwatch

    t.StartTimeout(1000);
    EXPECT_EQ(t.Deadline, tick.Now() + 1000);
    EXPECT_FALSE(t.Expired(5));  // the argument is for stopwatches: an armed timer keeps its deadline
    tick.Advance(800);
    EXPECT_FALSE(t.IsExpired());
    t.Restart();
    EXPECT_EQ(t.Deadline, tick.Now() + 1000);
    EXPECT_TRUE(t.Armed);

    t.Shift(-900);
    EXPECT_EQ(t.StartTick, tick.Now() - 900);
    EXPECT_TRUE(t.HasNoDeadline());
    EXPECT_EQ(t.Elapsed(), 900u);
    t.Restart();  // Shift leaves Armed as it was, so Restart re-arms with the stored interval
    EXPECT_EQ(t.Deadline, tick.Now() + 1000);

    t.Clear();
    EXPECT_TRUE(t.IsClear());
    EXPECT_TRUE(t.HasNoDeadline());
    EXPECT_FALSE(t.Armed);
}

TEST(TimeoutTimer, ShiftFurtherBackThanTheOriginStaysStarted) {
    plat::ManualTickSource tick(1000);
    TTimeoutTimer t{};
    t.Shift(-5000);
    EXPECT_FALSE(t.IsClear());
    EXPECT_EQ(t.StartTick, 1u);
    t.Shift(250);
    EXPECT_EQ(t.StartTick, 1250u);
}

TEST(TimeoutTimer, CompareDeadlines) {
    plat::ManualTickSource tick(5000);
    TTimeoutTimer cleared{}, watch{}, early{}, late{};
    watch.Start();
    early.StartTimeout(100);
    late.StartTimeout(200);
    struct Case {
        const char* name;
        const TTimeoutTimer& a;
        const TTimeoutTimer& b;
        int expected;
    };
    const Case cases[] = {
        {"both cleared", cleared, cleared, 0},
        {"cleared and no deadline", cleared, watch, 0},
        {"b without deadline", early, watch, 1},
        {"a cleared", cleared, late, -1},
        {"earlier first", early, late, -1},
        {"later first", late, early, 1},
        {"same deadline", early, early, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(TTimeoutTimer::CompareDeadlines(c.a, c.b), c.expected) << c.name;
}

TEST(TimeoutTimer, ThirtyTwoBitTickWrapsIntoTheHighHalf) {
    struct Case {
        const char* name;
        bool use32;
    };
    const Case cases[] = {{"64-bit tick", false}, {"32-bit tick extended per timer", true}};
    for (const Case& c : cases) {
        SetTimeoutTickSource32(c.use32);
        plat::ManualTickSource tick(0x1FFFFFF00ull);  // 256 ms before the 32-bit counter wraps (a second time)
        TTimeoutTimer t{};
        t.StartTimeout(200);  // deadline just below a multiple of 2^32
        const TTimeoutInt64 before = t.Now();
        tick.Advance(199);
        EXPECT_FALSE(t.IsExpired()) << c.name;
        tick.Advance(1);
        EXPECT_TRUE(t.IsExpired()) << c.name;
        tick.Advance(100);  // the 32-bit reading is now 44, below the previous one
        const TTimeoutInt64 after = t.Now();
        EXPECT_GT(after, before) << c.name;
        EXPECT_EQ(after - before, 300u) << c.name;
        EXPECT_TRUE(t.IsExpired()) << c.name;
        EXPECT_TRUE(t.Expired(1)) << c.name;
        SetTimeoutTickSource32(false);
    }
}

// ---- TlumoTimerEx

class TimerEx : public ::testing::Test {
protected:
    plat::ManualTickSource Tick{10'000};
    void TearDown() override {
        while (plat::PumpMessages() > 0) {
        }
    }
};

TEST_F(TimerEx, FiresOnlyWhileTheOwnerPumps) {
    TlumoTimerEx timer;
    int fired = 0;
    timer.SetInterval(100);
    timer.SetOnTimer([&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        ++fired;
    });
    Tick.Advance(100);
    EXPECT_EQ(fired, 0);  // due, but nobody pumped
    plat::PumpMessages();
    EXPECT_EQ(fired, 1);
    Tick.Advance(350);  // due several times over: fires once
    plat::PumpMessages();
    EXPECT_EQ(fired, 2);

    struct Case {
        const char* name;
        bool enabled;
        std::uint32_t interval;
        bool handler;
    };
    const Case silent[] = {
        {"disabled", false, 100, true},
        {"zero interval", true, 0, true},
        {"no handler", true, 100, false},
    };
    for (const Case& c : silent) {
        TlumoTimerEx t;
        int count = 0;
        t.SetEnabled(c.enabled);
        t.SetInterval(c.interval);
        if (c.handler) t.SetOnTimer([&](TObject*) { ++count; });
        Tick.Advance(1000);
        plat::PumpMessages();
        EXPECT_EQ(count, 0) << c.name;
    }
}

TEST_F(TimerEx, HandlerErrorsDoNotStopTheTimer) {
    TlumoTimerEx timer;
    int fired = 0;
    timer.SetInterval(10);
    timer.SetOnTimer([&](TObject*) {
        ++fired;
        throw std::runtime_error("handler failed");
    });
    for (int i = 0; i < 3; ++i) {
        Tick.Advance(10);
        plat::PumpMessages();
    }
    EXPECT_EQ(fired, 3);
}

TEST_F(TimerEx, ChangesFromAnotherThreadTakeEffectWhenTheOwnerPumps) {
    TlumoTimerEx timer;
    int fired = 0, second = 0;
    timer.SetInterval(100);
    timer.SetOnTimer([&](TObject*) { ++fired; });

    std::thread([&] { timer.SetEnabled(false); }).join();  // returns without the owner pumping
    EXPECT_TRUE(timer.Enabled());
    Tick.Advance(100);
    plat::PumpMessages();  // the posted disable is handled before the due tick
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(fired, 0);

    std::thread([&] {
        timer.SetInterval(500);
        timer.SetOnTimer([&](TObject*) { ++second; });
        timer.SetEnabled(true);
    }).join();
    EXPECT_EQ(timer.Interval(), 500u);
    plat::PumpMessages();
    Tick.Advance(499);
    plat::PumpMessages();
    EXPECT_EQ(second, 0);
    Tick.Advance(1);
    plat::PumpMessages();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(fired, 0);
}

// A full message queue of the owner thread never loses an enable, a disable or a re-arm asked for from
// another thread: the latest state asked for is applied when the owner pumps.
TEST_F(TimerEx, RequestsFromAnotherThreadSurviveAFullQueue) {
    TlumoTimerEx timer;
    int fired = 0;
    timer.SetInterval(100);
    timer.SetOnTimer([&](TObject*) { ++fired; });
    int filler = 0;
    plat::WindowHandle other = plat::CreateMessageWindow(
        [](void* ctx, plat::WindowHandle, std::uint32_t, plat::WPARAM, plat::LPARAM) -> plat::LRESULT {
            ++*static_cast<int*>(ctx);
            return 0;
        },
        &filler);
    ASSERT_NE(other, 0u);
    const struct {
        const char* name;
        std::vector<bool> asked;  // SetEnabled calls from another thread, in order
        bool enabled;
    } cases[] = {
        {"disable", {false}, false},
        {"disable, then enable", {false, true}, true},
        {"enable, then disable", {true, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t posted = 0;
        while (plat::PostMessage(other, plat::WM_USER, 0, 0)) ++posted;
        std::thread([&] {
            for (bool v : c.asked) timer.SetEnabled(v);
            timer.SetInterval(200);
        }).join();
        plat::PumpMessages();
        EXPECT_EQ(timer.Enabled(), c.enabled);
        EXPECT_EQ(timer.Interval(), 200u);
        fired = 0;
        Tick.Advance(200);
        plat::PumpMessages();
        EXPECT_EQ(fired, c.enabled ? 1 : 0);
    }
    EXPECT_GE(filler, static_cast<int>(plat::kMaxPostedMessages));
    plat::DestroyMessageWindow(other);
}

TEST_F(TimerEx, DestroyedWhileATickIsPending) {
    int fired = 0;
    auto* fromOwner = new TlumoTimerEx;
    auto* fromOther = new TlumoTimerEx;
    for (TlumoTimerEx* t : {fromOwner, fromOther}) {
        t->SetInterval(50);
        t->SetOnTimer([&](TObject*) { ++fired; });
    }
    Tick.Advance(60);  // both due
    delete fromOwner;
    std::thread([&] { delete fromOther; }).join();  // the owner is not pumping: must not wait for it
    plat::PumpMessages();
    EXPECT_EQ(fired, 0);

    TlumoTimerEx* freed = new TlumoTimerEx;
    freed->SetInterval(10);
    freed->SetOnTimer([&](TObject*) { ++fired; });
    TlumoTimerEx::FreeTimer(freed);
    EXPECT_EQ(freed, nullptr);
    TlumoTimerEx::FreeTimer(freed);  // a null reference is fine
    Tick.Advance(20);
    plat::PumpMessages();
    EXPECT_EQ(fired, 0);
}

TEST_F(TimerEx, HandlerMayFreeItsOwnTimer) {
    TlumoTimerEx* timer = new TlumoTimerEx;
    int fired = 0;
    timer->SetInterval(10);
    timer->SetOnTimer([&](TObject*) {
        ++fired;
        TlumoTimerEx::FreeTimer(timer);
    });
    Tick.Advance(10);
    plat::PumpMessages();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timer, nullptr);
}

// The owner thread is inside the handler when another thread destroys the timer: the destructor waits for
// the handler, which still uses the timer after the destruction began.
TEST_F(TimerEx, DestroyedFromAnotherThreadWhileItsHandlerRuns) {
    std::atomic<TlumoTimerEx*> timer{nullptr};
    std::atomic<bool> inHandler{false}, destroying{false}, handlerDone{false}, stop{false};
    std::thread owner([&] {
        auto* t = new TlumoTimerEx;
        t->SetInterval(10);
        t->SetOnTimer([&](TObject* sender) {
            if (inHandler.exchange(true)) return;
            while (!destroying) std::this_thread::yield();
            for (int i = 0; i < 1000; ++i) std::this_thread::yield();
            EXPECT_EQ(static_cast<TlumoTimerEx*>(sender)->Interval(), 10u);  // still alive
            handlerDone = true;
        });
        timer = t;
        while (!stop) {
            plat::PumpMessages();
            std::this_thread::yield();
        }
    });
    while (!timer) std::this_thread::yield();
    Tick.Advance(10);
    while (!inHandler) std::this_thread::yield();
    destroying = true;
    delete timer.load();
    EXPECT_TRUE(handlerDone.load());
    stop = true;
    owner.join();
}
