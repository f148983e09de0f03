// The byte FIFO: overflow handling, dropping, and reading in place under the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/FIFOStream.h"

using namespace common;

namespace {

// Bytes 0, 1, 2, ... wrapping at 256, starting at `first`.
std::vector<std::uint8_t> Ramp(int n, int first = 0) {
    // Bytes are taken as the low eight bits of first + i, so Ramp(3, 254) gives 254, 255, 0, and
    // Ramp(0) gives an empty vector, which the cases with nothing stored rely on.
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first + i);
    return v;
}

// The test copies Count() bytes straight from the pointer LockRead returns, so the stored bytes
// must lie in one run starting at the oldest; the lock is held only for the copy.
std::vector<std::uint8_t> Contents(TFIFOStream& f) {
    const std::uint8_t* p = f.LockRead();
    std::vector<std::uint8_t> v(p, p + f.Count());
    f.UnlockRead();
    return v;
}

}  // namespace

TEST(FIFOStream, WritesThatDoNotFit) {
    struct Case {
        const char* name;
        int capacity, dropStep;
        bool dropOldest;
        int stored, written;
        bool fails;
        int expectCount;   // stored bytes afterwards
        // -1 means the FIFO ends up empty and there is no oldest byte to compare.
        int expectFirst;   // value of the oldest stored byte (stored bytes are 0.., written bytes 100..)
    };
    const Case cases[] = {
        {"drops a whole step", 100, 64, true, 95, 10, false, 41, 64},
        {"drops what is missing when above the step", 100, 4, true, 95, 10, false, 100, 5},
        {"exact fit drops nothing", 100, 64, true, 90, 10, false, 100, 0},
        {"refused when not dropping", 100, 64, false, 95, 10, true, 95, 0},
        {"larger than capacity keeps the newest", 100, 64, true, 30, 250, false, 100, 100 + 150},
        {"exactly capacity replaces everything", 100, 64, true, 30, 100, false, 100, 100},
        {"larger than capacity refused", 100, 64, false, 0, 101, true, 0, -1},
        {"zero capacity drops every byte", 0, 64, true, 0, 5, false, 0, -1},
    };
    for (const Case& c : cases) {
        TFIFOStream fifo(c.capacity, c.dropStep, c.dropOldest);
        const auto old = Ramp(c.stored);
        fifo.Write(old.data(), c.stored);
        const auto add = Ramp(c.written, 100);
        // A refused write must throw and leave the stored bytes as they were, which the count and
        // oldest-byte checks below confirm.
        if (c.fails) {
            try {
                fifo.Write(add.data(), c.written);
                ADD_FAILURE() << c.name << ": no error";
            } catch (const EFIFOStream& e) {
                EXPECT_STREQ(e.what(), "Buffer over-run.") << c.name;
            }
        } else {
            fifo.Write(add.data(), c.written);
        }
        const auto got = Contents(fifo);
        ASSERT_EQ(static_cast<int>(got.size()), c.expectCount) << c.name;
        EXPECT_LE(fifo.Count(), fifo.Capacity()) << c.name;
        // FreeSpace is checked as capacity minus stored bytes after every kind of write, refused
        // ones included.
        EXPECT_EQ(fifo.FreeSpace(), c.capacity - c.expectCount) << c.name;
        if (c.expectFirst >= 0) {
            EXPECT_EQ(got.front(), static_cast<std::uint8_t>(c.expectFirst)) << c.name;
        }
        if (!c.fails && c.expectCount > 0) {
            // The written bytes are the newest ones, at the end and in order.
            const int tail = c.written < c.expectCount ? c.written : c.expectCount;
            const std::vector<std::uint8_t> want(add.end() - tail, add.end());
            EXPECT_EQ(std::vector<std::uint8_t>(got.end() - tail, got.end()), want) << c.name;
        }
    }
}

// Drop also works when overflow dropping is off: that flag governs only what Write does when bytes
// do not fit.
TEST(FIFOStream, DropAndClear) {
    struct Case {
        const char* name;
        bool dropOldest;
        int drop;
        int expectCount;
    };
    const Case cases[] = {
        {"part", true, 3, 7},
        {"more than stored empties", true, 50, 0},
        {"negative drops nothing", true, -4, 10},
        {"also when overflow is refused", false, 4, 6},
    };
    for (const Case& c : cases) {
        TFIFOStream fifo(16, 8, c.dropOldest);
        const auto data = Ramp(10);
        fifo.Write(data.data(), 10);
        fifo.Drop(c.drop);
        const auto got = Contents(fifo);
        ASSERT_EQ(static_cast<int>(got.size()), c.expectCount) << c.name;
        if (!got.empty()) {
            // Ramp(10) stores 0..9, so after dropping down to expectCount bytes the oldest left is
            // 10 - expectCount, e.g. 3 after dropping three.
            EXPECT_EQ(got.front(), 10 - c.expectCount) << c.name;
        }
    }
    TFIFOStream fifo(16, 8, true);
    fifo.Write("abc", 3);
    fifo.Clear();
    EXPECT_EQ(fifo.Count(), 0);
    EXPECT_EQ(fifo.FreeSpace(), 16);
}

// A negative capacity fails at construction; a negative count or a null buffer with a positive
// count fails on Write, while a null buffer with count 0 is accepted and stores nothing.
TEST(FIFOStream, BadArgumentsAreRefused) {
    EXPECT_THROW(TFIFOStream(-1, 64, true), EFIFOStream);
    TFIFOStream fifo(8, 4, true);
    EXPECT_THROW(fifo.Write("x", -1), EFIFOStream);
    EXPECT_THROW(fifo.Write(nullptr, 3), EFIFOStream);
    fifo.Write(nullptr, 0);
    EXPECT_EQ(fifo.Count(), 0);
}

// A parser holding the read side drops what it consumed (taking the write side) while another thread keeps
// writing; every byte arrives once and in order.
TEST(FIFOStream, ParserAndWriterOnTwoThreads) {
    // Overflow dropping is off, so any write that did not fit would throw; the writer asks for
    // FreeSpace first and only the reader removes bytes, so free space can only grow before the
    // write.
    TFIFOStream fifo(64, 8, false);
    constexpr int kTotal = 20000;
    std::thread writer([&] {
        int next = 0;
        while (next < kTotal) {
            const int free = fifo.FreeSpace();
            // Chunks are at most 7 bytes, bounded by the free space and by what is left of kTotal.
            const int n = std::min({free, 7, kTotal - next});
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            const auto chunk = Ramp(n, next);
            fifo.Write(chunk.data(), n);
            next += n;
        }
    });
    int expected = 0;
    while (expected < kTotal) {
        // The reader checks and drops while holding the read side; Drop takes the write side, so
        // the writer cannot change the bytes being checked.
        const std::uint8_t* p = fifo.LockRead();
        const int n = fifo.Count();
        for (int i = 0; i < n; ++i) ASSERT_EQ(p[i], static_cast<std::uint8_t>(expected + i));
        fifo.Drop(n);
        fifo.UnlockRead();
        expected += n;
        // Yielding on an empty FIFO lets the writer run instead of spinning on the lock.
        if (n == 0) std::this_thread::yield();
    }
    writer.join();
    // Once the writer is joined and all kTotal bytes were checked and dropped, nothing may be
    // left.
    EXPECT_EQ(fifo.Count(), 0);
}
