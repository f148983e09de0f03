// Lock holder shared by every container that several threads touch.
//
// TMultiReadExclusiveWriteSync is a many-readers/one-writer lock that
//   - is re-entrant: a thread may take the read side or the write side again while it holds either;
//   - lets a reader take the write side (read-to-write upgrade) without giving up its read hold first;
//   - gives waiting writers precedence over threads that want to start reading, so a steady stream of
//     readers cannot starve a writer (a thread that already reads may always read again).
//
// Two readers that both ask for the write side: each upgrader waits until every other reader is either
// gone or itself waiting to upgrade. Waiting upgraders are served in arrival order, so the first gets the
// write side while the second keeps waiting with its read hold parked; the second gets the write side when
// the first has released it (write side and, if it was still reading, read side as well or parked in a new
// upgrade). Nobody deadlocks, but the second upgrader's earlier reads may be stale: BeginWrite returns
// false when another writer held the lock between its call and its acquisition.
//
// TThreadObject guards one object (its payload) with such a lock, created on first use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace common {

// Root of the objects that owning containers free: the containers delete through this virtual destructor.
class TObject {
public:
    virtual ~TObject() = default;
};

// Raised when a lock is released by a thread that does not hold it.
class ELockError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class TMultiReadExclusiveWriteSync {
public:
    TMultiReadExclusiveWriteSync() = default;
    TMultiReadExclusiveWriteSync(const TMultiReadExclusiveWriteSync&) = delete;
    TMultiReadExclusiveWriteSync& operator=(const TMultiReadExclusiveWriteSync&) = delete;

    void BeginRead();
    void EndRead();
    // Returns true when no other thread held the write side between the call and the acquisition.
    bool BeginWrite();
    void EndWrite();

    // Diagnostics for the calling thread.
    int ReadDepth() const;
    int WriteDepth() const;
    // Number of threads blocked in BeginRead or BeginWrite at this moment.
    int Waiting() const;

private:
    struct TReader {
        std::thread::id Thread;
        int Depth;
    };
    int FindReader(std::thread::id id) const;  // index in FReaders or -1; FMutex held
    bool OthersAllUpgrading(std::thread::id self) const;

    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TReader> FReaders;            // threads holding the read side with their depth
    std::vector<std::thread::id> FUpgraders;  // readers waiting for the write side, in arrival order
    std::thread::id FWriter;                  // holder of the write side, default id when none
    int FWriteDepth = 0;
    int FWaitingWriters = 0;                  // non-readers waiting for the write side
    int FWaitingReaders = 0;                  // threads waiting to start reading
    std::uint64_t FWriteGeneration = 0;       // counts write acquisitions
};

class TThreadObject : public TObject {
public:
    // payload: the guarded object; the holder itself when null.
    explicit TThreadObject(void* payload = nullptr);
    ~TThreadObject() override;
    TThreadObject(const TThreadObject&) = delete;
    TThreadObject& operator=(const TThreadObject&) = delete;

    void* LockRead();
    void UnlockRead();
    void* LockWrite();
    void UnlockWrite();
    // As LockWrite; tells whether another writer came in between (see TMultiReadExclusiveWriteSync).
    bool LockWriteChecked();

    void* Payload() const { return FPayload; }

protected:
    void SetPayload(void* payload) { FPayload = payload ? payload : this; }
    TMultiReadExclusiveWriteSync& Sync();

private:
    std::mutex FLock;  // only guards the creation of FSync
    std::atomic<TMultiReadExclusiveWriteSync*> FSync{nullptr};
    void* FPayload;
};

// Scoped holds: release on every exit path.
class TReadLock {
public:
    explicit TReadLock(TThreadObject& o) : FObject(o), FPayload(o.LockRead()) {}
    ~TReadLock() { FObject.UnlockRead(); }
    TReadLock(const TReadLock&) = delete;
    TReadLock& operator=(const TReadLock&) = delete;
    void* Payload() const { return FPayload; }

private:
    TThreadObject& FObject;
    void* FPayload;
};

class TWriteLock {
public:
    explicit TWriteLock(TThreadObject& o) : FObject(o), FPayload(o.LockWrite()) {}
    ~TWriteLock() { FObject.UnlockWrite(); }
    TWriteLock(const TWriteLock&) = delete;
    TWriteLock& operator=(const TWriteLock&) = delete;
    void* Payload() const { return FPayload; }

private:
    TThreadObject& FObject;
    void* FPayload;
};

}  // namespace common
