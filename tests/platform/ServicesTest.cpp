// Tick source, events, host memory blocks and debug output.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/Debug.h"
#include "platform/HostMemory.h"
#include "platform/Sync.h"
#include "platform/Tick.h"

using namespace plat;

namespace {

TEST(Tick, ManualSourceMovesOnlyForwardAndRestoresTheClock) {
    // Read before anything is injected, so the later checks can show that the real clock was put
    // back: a restored clock never reads less than this.
    const uint64_t realBefore = GetTickCount64();
    {
        // Constructing the manual source installs it as the tick source at 5, and leaving the
        // block restores the real clock.
        ManualTickSource tick(5);
        EXPECT_EQ(GetTickCount64(), 5u);
        tick.Advance(10);
        EXPECT_EQ(GetTickCount64(), 15u);
        tick.Set(12);  // backwards: refused
        EXPECT_EQ(GetTickCount64(), 15u);
        tick.Set(100);
        EXPECT_EQ(tick.Now(), 100u);
    }
    EXPECT_GE(GetTickCount64(), realBefore);
    // Any callable can also serve as the tick source until ResetTickSource brings back the real
    // clock.
    SetTickSource([] { return uint64_t{42}; });
    EXPECT_EQ(GetTickCount64(), 42u);
    ResetTickSource();
    EXPECT_GE(GetTickCount64(), realBefore);
}

TEST(Event, TimedWaitEndsWhenTheInjectedTickPassesTheTimeout) {
    ManualTickSource tick;
    Event event;
    std::atomic<int> result{-1};
    uint64_t before = 0, after = 0;
    // The waiter measures time with the injected clock, so its 300 timeout passes only as the main
    // thread advances the manual source.
    std::thread waiter([&] {
        before = GetTickCount64();
        result = event.Wait(300) ? 1 : 0;
        after = GetTickCount64();
    });
    // Each pass adds 25, so at least 12 passes (300 / 25) run before the wait can time out.
    // Nothing sets the event, so the wait must end with false.
    while (result == -1) {
        tick.Advance(25);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(after - before, 300u);
}

TEST(Event, AutoResetReleasesOneWaitManualResetStaysSet) {
    // The first argument selects manual reset and the second the initial state. This event starts
    // set, and because it resets automatically it clears itself after releasing one wait.
    Event autoReset(false, true);
    // A zero timeout only polls: the first poll consumes the signal and the second finds the event
    // cleared.
    EXPECT_TRUE(autoReset.Wait(0));
    EXPECT_FALSE(autoReset.Wait(0));
    Event manual(true, false);
    EXPECT_FALSE(manual.Wait(0));
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(kInfinite));
    manual.Reset();
    EXPECT_FALSE(manual.IsSet());

    Event cross;
    // Set from another thread must wake a wait that has no timeout.
    std::thread setter([&] { cross.Set(); });
    EXPECT_TRUE(cross.Wait(kInfinite));
    setter.join();
}

TEST(HostMemory, BlocksAreZeroedDistinctAndBounded) {
    // Zero-byte requests still return distinct, non-null blocks, each of which must be freed.
    void* empty1 = HostMemAlloc(0);
    void* empty2 = HostMemAlloc(0);
    ASSERT_NE(empty1, nullptr);
    EXPECT_NE(empty1, empty2);
    auto* block = static_cast<unsigned char*>(HostMemAlloc(100));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(HostMemSize(block), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0) << i;
    // Blocks are aligned to 8 bytes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    // A request one byte over the allocator's maximum is refused with null.
    EXPECT_EQ(HostMemAlloc(PLAT_HOSTMEM_MAX_SIZE + 1), nullptr);
    EXPECT_EQ(HostMemSize(nullptr), 0u);
    HostMemFree(block);
    HostMemFree(empty1);
    HostMemFree(empty2);
    HostMemFree(nullptr);
}

// Only blocks the allocator handed out and has not freed are blocks: anything else is never read or freed.
TEST(HostMemory, PointersItDidNotHandOutAreNoBlocks) {
    auto* block = static_cast<unsigned char*>(HostMemAlloc(16));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(HostMemIsBlock(block), 1);
    unsigned char hostBuffer[32] = {};
    auto heapBuffer = std::make_unique<unsigned char[]>(8);
    const struct {
        const char* name;
        void* p;
    } foreign[] = {
        {"host stack buffer", hostBuffer + 16},
        {"host heap buffer", heapBuffer.get()},
        {"inside a block", block + 8},
    };
    // Each foreign pointer, including one pointing inside a live block, must report as no block
    // with size 0. Freeing it must leave it untouched.
    for (const auto& f : foreign) {
        EXPECT_EQ(HostMemIsBlock(f.p), 0) << f.name;
        EXPECT_EQ(HostMemSize(f.p), 0u) << f.name;
        HostMemFree(f.p);  // ignored
    }
    HostMemFree(block);
    EXPECT_EQ(HostMemIsBlock(block), 0) << "freed";
    EXPECT_EQ(HostMemSize(block), 0u);
    HostMemFree(block);  // a second free is ignored
    EXPECT_EQ(HostMemIsBlock(nullptr), 0);
}

TEST(Debug, OutputGoesToStandardErrorOnlyWhenAsked) {
    struct Case {
        const char* env;
        const char* expected;
    };
    // Only a value that is set, non-empty and not "0" turns output on in these cases, and the
    // message gets a trailing newline.
    const Case cases[] = {{nullptr, ""}, {"0", ""}, {"", ""}, {"1", "hello\n"}, {"yes", "hello\n"}};
    for (const Case& c : cases) {
        if (c.env)
            setenv("DLMS_DEBUG_OUTPUT", c.env, 1);
        else
            unsetenv("DLMS_DEBUG_OUTPUT");
        // Uses a googletest internal helper to capture standard error, so the exact text written
        // can be compared.
        testing::internal::CaptureStderr();
        OutputDebugString("hello");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << (c.env ? c.env : "unset");
    }
    unsetenv("DLMS_DEBUG_OUTPUT");
}

TEST(Debug, CallStackListsFramesWithinTheLimit) {
    std::string all = CallStackText();
    // The text starts with frame "#0 " and has one line per frame. A limit of one frame therefore
    // gives exactly one newline, and a limit of zero gives nothing.
    EXPECT_EQ(all.rfind("#0 ", 0), 0u);
    EXPECT_NE(all.find('\n'), std::string::npos);
    std::string one = CallStackText(0, 1);
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1);
    EXPECT_EQ(CallStackText(0, 0), "");
    // The outermost frames are the C library's program start.
    EXPECT_NE(all.find("libc.so"), std::string::npos);
}

}  // namespace
