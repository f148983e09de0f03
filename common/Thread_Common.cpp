/*
 * Implements the re-entrant many-readers/one-writer lock and the lazily created lock behind each
 * TThreadObject. One mutex and one condition variable cover it, and every release that may unblock
 * someone signals all waiters. Readers are tracked per thread with a depth, so FindReader tells a
 * nested read from a first one. A reader that asks for the write side joins FUpgraders and keeps
 * its FReaders entry. Begin and End calls must pair on the same thread; a release from a thread
 * that does not hold the lock raises ELockError.
 */
#include "common/Thread_Common.h"

namespace common {

int TMultiReadExclusiveWriteSync::FindReader(std::thread::id id) const {
    for (std::size_t i = 0; i < FReaders.size(); ++i)
        if (FReaders[i].Thread == id) return static_cast<int>(i);
    return -1;
}

// True when every reader other than self is also queued in FUpgraders, so no plain reader is left.
// When self is the only reader it is true at once. FMutex is held.
bool TMultiReadExclusiveWriteSync::OthersAllUpgrading(std::thread::id self) const {
    for (const TReader& r : FReaders) {
        if (r.Thread == self) continue;
        bool upgrading = false;
        for (std::thread::id u : FUpgraders)
            if (u == r.Thread) { upgrading = true; break; }
        if (!upgrading) return false;
    }
    return true;
}

void TMultiReadExclusiveWriteSync::BeginRead() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> g(FMutex);
    const int idx = FindReader(self);
    if (idx >= 0) {  // nested read: never waits, or a reader behind a waiting writer would deadlock
        ++FReaders[idx].Depth;
        return;
    }
    // A thread that holds the write side reads at once, since the wait below needs FWriter to be
    // empty and would wait on itself.
    if (FWriter != self) {
        ++FWaitingReaders;
        // New readers also yield to any waiting writer or upgrader; this gives writers their
        // precedence.
        FChanged.wait(g, [&] {
            return FWriter == std::thread::id() && FWaitingWriters == 0 && FUpgraders.empty();
        });
        --FWaitingReaders;
    }
    FReaders.push_back({self, 1});
}

void TMultiReadExclusiveWriteSync::EndRead() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(FMutex);
    const int idx = FindReader(self);
    if (idx < 0) throw ELockError("read lock released by a thread that does not hold it");
    if (--FReaders[idx].Depth == 0) {
        FReaders.erase(FReaders.begin() + idx);
        if (FWaitingWriters > 0 || !FUpgraders.empty()) FChanged.notify_all();  // only writers wait for readers
    }
}

bool TMultiReadExclusiveWriteSync::BeginWrite() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> g(FMutex);
    if (FWriter == self) {
        ++FWriteDepth;
        return true;
    }
    // Taken before any wait. Each write acquisition increments FWriteGeneration, so the result is
    // true only when this is the one acquisition since the call. For example, with 5 captured,
    // another writer makes it 6 and this thread makes it 7; 5 != 6, so the result is false.
    const std::uint64_t generation = FWriteGeneration;
    if (FindReader(self) >= 0) {
        // Upgrade: park our read hold; wait for our turn among upgraders and for the plain readers to leave.
        FUpgraders.push_back(self);
        FChanged.notify_all();  // another upgrader may have been waiting only for us to join the queue
        FChanged.wait(g, [&] {
            // Upgraders are served in FUpgraders order, and the front is erased only after it
            // wins, so the next upgrader becomes front.
            return FWriter == std::thread::id() && FUpgraders.front() == self && OthersAllUpgrading(self);
        });
        FUpgraders.erase(FUpgraders.begin());
    } else {
        ++FWaitingWriters;
        FChanged.wait(g, [&] {
            // A plain writer also waits out every upgrader, so parked readers are not overtaken by
            // a thread holding no read side.
            return FWriter == std::thread::id() && FReaders.empty() && FUpgraders.empty();
        });
        --FWaitingWriters;
    }
    FWriter = self;
    FWriteDepth = 1;
    ++FWriteGeneration;
    return generation == FWriteGeneration - 1;
}

void TMultiReadExclusiveWriteSync::EndWrite() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(FMutex);
    if (FWriter != self) throw ELockError("write lock released by a thread that does not hold it");
    if (--FWriteDepth == 0) {
        FWriter = std::thread::id();
        if (FWaitingReaders > 0 || FWaitingWriters > 0 || !FUpgraders.empty()) FChanged.notify_all();
    }
}

int TMultiReadExclusiveWriteSync::ReadDepth() const {
    std::lock_guard<std::mutex> g(FMutex);
    const int idx = FindReader(std::this_thread::get_id());
    return idx < 0 ? 0 : FReaders[idx].Depth;
}

int TMultiReadExclusiveWriteSync::Waiting() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FWaitingReaders + FWaitingWriters + static_cast<int>(FUpgraders.size());
}

int TMultiReadExclusiveWriteSync::WriteDepth() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FWriter == std::this_thread::get_id() ? FWriteDepth : 0;
}

TThreadObject::TThreadObject(void* payload) : FPayload(payload ? payload : this) {}

// Deletes the lock Sync created, if any.
TThreadObject::~TThreadObject() { delete FSync.load(std::memory_order_acquire); }

TMultiReadExclusiveWriteSync& TThreadObject::Sync() {
    // Fast path: this acquire pairs with the release store below, so a thread that sees the
    // pointer also sees the constructed lock.
    TMultiReadExclusiveWriteSync* s = FSync.load(std::memory_order_acquire);
    if (s) return *s;
    std::lock_guard<std::mutex> g(FLock);
    s = FSync.load(std::memory_order_relaxed);  // another thread may have created it meanwhile
    if (!s) {
        s = new TMultiReadExclusiveWriteSync();
        FSync.store(s, std::memory_order_release);
    }
    return *s;
}

void* TThreadObject::LockRead() {
    Sync().BeginRead();
    return FPayload;
}

void TThreadObject::UnlockRead() { Sync().EndRead(); }

void* TThreadObject::LockWrite() {
    Sync().BeginWrite();
    return FPayload;
}

// Unlike LockWrite, this returns no payload; callers use Payload().
bool TThreadObject::LockWriteChecked() { return Sync().BeginWrite(); }

void TThreadObject::UnlockWrite() { Sync().EndWrite(); }

}  // namespace common
