// The re-entrant many-readers/one-writer lock and the lock holder built on it.
//
// Blocking is observed through Waiting(), never through sleeps: a helper thread is known to be blocked once
// the lock counts it as waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "common/Thread_Common.h"

using namespace common;

namespace {

void WaitUntilWaiting(const TMultiReadExclusiveWriteSync& sync, int n) {
    while (sync.Waiting() < n) std::this_thread::yield();
}

}  // namespace

TEST(ReadWriteSync, NestedHoldsOfOneThreadInAnyOrder) {
    TMultiReadExclusiveWriteSync sync;
    // write, write again, read inside the write side
    EXPECT_TRUE(sync.BeginWrite());
    EXPECT_TRUE(sync.BeginWrite());
    sync.BeginRead();
    EXPECT_EQ(sync.WriteDepth(), 2);
    EXPECT_EQ(sync.ReadDepth(), 1);
    sync.EndRead();
    sync.EndWrite();
    sync.EndWrite();
    // read twice, then upgrade with no other reader: granted at once
    sync.BeginRead();
    sync.BeginRead();
    EXPECT_TRUE(sync.BeginWrite());
    EXPECT_EQ(sync.ReadDepth(), 2);
    sync.EndWrite();
    sync.EndRead();
    sync.EndRead();
    EXPECT_EQ(sync.ReadDepth(), 0);
    EXPECT_EQ(sync.WriteDepth(), 0);

    // Everything is released: another thread gets the write side.
    bool got = false;
    std::thread([&] {
        got = sync.BeginWrite();
        sync.EndWrite();
    }).join();
    EXPECT_TRUE(got);
}

TEST(ReadWriteSync, WriterKeepsReadSideAfterReleasingWriteSide) {
    TMultiReadExclusiveWriteSync sync;
    sync.BeginWrite();
    sync.BeginRead();
    sync.EndWrite();  // now an ordinary reader: other readers may join, writers must wait
    std::thread([&] {
        sync.BeginRead();
        sync.EndRead();
    }).join();
    EXPECT_EQ(sync.ReadDepth(), 1);
    sync.EndRead();
}

TEST(ReadWriteSync, ReleasingWhatIsNotHeldFails) {
    TMultiReadExclusiveWriteSync sync;
    EXPECT_THROW(sync.EndRead(), ELockError);
    EXPECT_THROW(sync.EndWrite(), ELockError);
    sync.BeginWrite();
    std::thread([&] { EXPECT_THROW(sync.EndWrite(), ELockError); }).join();
    sync.EndWrite();
}

TEST(ReadWriteSync, UpgradeWaitsForOtherReaders) {
    TMultiReadExclusiveWriteSync sync;
    std::atomic<bool> upgraded{false};
    sync.BeginRead();
    std::thread upgrader([&] {
        sync.BeginRead();
        EXPECT_TRUE(sync.BeginWrite());
        upgraded = true;
        sync.EndWrite();
        sync.EndRead();
    });
    WaitUntilWaiting(sync, 1);
    EXPECT_FALSE(upgraded.load());
    sync.EndRead();
    upgrader.join();
    EXPECT_TRUE(upgraded.load());
}

TEST(ReadWriteSync, WaitingWriterHoldsBackNewReadersButNotNestedOnes) {
    TMultiReadExclusiveWriteSync sync;
    std::atomic<bool> writerIn{false}, newReaderIn{false};
    sync.BeginRead();
    std::thread writer([&] {
        sync.BeginWrite();
        writerIn = true;
        EXPECT_FALSE(newReaderIn.load());  // the late reader came after the writer
        sync.EndWrite();
    });
    WaitUntilWaiting(sync, 1);
    std::thread lateReader([&] {
        sync.BeginRead();
        newReaderIn = true;
        sync.EndRead();
    });
    WaitUntilWaiting(sync, 2);
    // A nested read of a thread that already reads must not wait behind the writer (that would deadlock).
    sync.BeginRead();
    sync.EndRead();
    EXPECT_FALSE(writerIn.load());
    EXPECT_FALSE(newReaderIn.load());
    sync.EndRead();
    writer.join();
    lateReader.join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_TRUE(newReaderIn.load());
}

// Two readers that both upgrade: the first in line writes first, the second is told that another writer
// came in between, and neither deadlocks. Their write sections never overlap.
TEST(ReadWriteSync, TwoReadersBothUpgradeInArrivalOrder) {
    TMultiReadExclusiveWriteSync sync;
    std::latch bothReading(2);
    std::atomic<int> writersInside{0};
    std::vector<int> order;
    bool firstClean = false, secondClean = true;

    auto writeSection = [&](int who) {
        EXPECT_EQ(++writersInside, 1);
        order.push_back(who);
        --writersInside;
    };
    std::thread first([&] {
        sync.BeginRead();
        bothReading.arrive_and_wait();
        firstClean = sync.BeginWrite();
        writeSection(1);
        sync.EndWrite();
        sync.EndRead();
    });
    std::thread second([&] {
        sync.BeginRead();
        bothReading.arrive_and_wait();
        WaitUntilWaiting(sync, 1);  // the first upgrader is queued
        secondClean = sync.BeginWrite();
        writeSection(2);
        sync.EndWrite();
        sync.EndRead();
    });
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(firstClean);
    EXPECT_FALSE(secondClean);
}

TEST(ReadWriteSync, ManyThreadsMixingAllKindsOfHolds) {
    TMultiReadExclusiveWriteSync sync;
    std::atomic<int> writers{0}, readers{0};
    long shared = 0;
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                switch ((i + t) % 3) {
                case 0:  // plain read
                    sync.BeginRead();
                    ++readers;
                    EXPECT_EQ(writers.load(), 0);
                    --readers;
                    sync.EndRead();
                    break;
                case 1:  // plain write
                    sync.BeginWrite();
                    EXPECT_EQ(++writers, 1);
                    ++shared;
                    --writers;
                    sync.EndWrite();
                    break;
                default:  // read, then upgrade
                    sync.BeginRead();
                    sync.BeginWrite();
                    EXPECT_EQ(++writers, 1);
                    ++shared;
                    --writers;
                    sync.EndWrite();
                    sync.EndRead();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    int expected = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i) expected += ((i + t) % 3) != 0;
    EXPECT_EQ(shared, expected);
}

TEST(ThreadObject, PayloadDefaultsToTheHolder) {
    int guarded = 0;
    TThreadObject withPayload(&guarded);
    TThreadObject self;
    EXPECT_EQ(withPayload.LockRead(), &guarded);
    withPayload.UnlockRead();
    EXPECT_EQ(self.LockWrite(), &self);
    self.UnlockWrite();
}

TEST(ThreadObject, FirstLockFromManyThreadsAtOnceCreatesOneSync) {
    for (int round = 0; round < 20; ++round) {
        TThreadObject holder;
        std::latch go(4);
        std::atomic<int> inside{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                go.arrive_and_wait();
                holder.LockWrite();
                EXPECT_EQ(++inside, 1);  // two syncs would let two writers in
                --inside;
                holder.UnlockWrite();
            });
        for (auto& th : threads) th.join();
    }
}
