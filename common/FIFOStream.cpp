/*
 * Keeps the stored bytes packed at the front of one heap buffer, so Write appends at FCount and
 * every removal shifts the remaining bytes down. Public calls take the inherited read or write
 * lock themselves. DropLocked assumes its caller already holds the write lock.
 */
#include "common/FIFOStream.h"

#include <cstring>

namespace common {

TFIFOStream::TFIFOStream(std::int32_t capacity, std::int32_t dropStep, bool dropOldest)
    : FCapacity(capacity), FDropStep(dropStep), FDropOldest(dropOldest), FBuffer(nullptr) {
    if (capacity < 0) throw EFIFOStream("Invalid capacity.");
    // One spare byte so that LockRead never returns null, even for capacity 0.
    FBuffer = new std::uint8_t[static_cast<std::size_t>(capacity) + 1];
    SetPayload(FBuffer);
}

TFIFOStream::~TFIFOStream() {
    // Takes the write lock so that the buffer is freed only while this object holds the lock.
    TThreadObject::LockWrite();
    delete[] FBuffer;
    FBuffer = nullptr;
    FCount = 0;
    TThreadObject::UnlockWrite();
}

std::int32_t TFIFOStream::Count() {
    TReadLock hold(*this);
    return FCount;
}

std::int32_t TFIFOStream::FreeSpace() {
    TReadLock hold(*this);
    return FCapacity - FCount;
}

void TFIFOStream::DropLocked(std::int32_t n) {
    if (n <= 0) return;
    // Clamps n to the stored count and moves the survivors to the front: with 10 stored, dropping
    // 4 moves bytes 4..9 to 0..5 and leaves a count of 6.
    const std::int32_t k = n < FCount ? n : FCount;
    if (k < FCount) std::memmove(FBuffer, FBuffer + k, static_cast<std::size_t>(FCount - k));
    FCount -= k;
}

void TFIFOStream::Write(const void* bytes, std::int32_t n) {
    if (n < 0) throw EFIFOStream("Invalid byte count.");
    if (n == 0) return;
    if (!bytes) throw EFIFOStream("Invalid buffer.");
    TWriteLock hold(*this);
    const std::uint8_t* src = static_cast<const std::uint8_t*>(bytes);
    const std::int32_t room = FCapacity - FCount;
    if (room < n) {
        if (!FDropOldest) throw EFIFOStream("Buffer over-run.");
        if (n >= FCapacity) {
            // Nothing stored can stay; of the new bytes only the newest fit.
            src += n - FCapacity;
            n = FCapacity;
            FCount = 0;
        } else {
            // Drops at least DropStep bytes to leave headroom. Capacity 16, 14 stored, DropStep 4
            // and n 5 give room 2 and missing 3; 4 bytes are dropped, then 5 are stored for a
            // count of 15.
            const std::int32_t missing = n - room;
            DropLocked(missing > FDropStep ? missing : FDropStep);
        }
    }
    std::memcpy(FBuffer + FCount, src, static_cast<std::size_t>(n));
    FCount += n;
}

void TFIFOStream::Drop(std::int32_t n) {
    TWriteLock hold(*this);
    DropLocked(n);
}

void TFIFOStream::Clear() {
    TWriteLock hold(*this);
    FCount = 0;
}

}  // namespace common
