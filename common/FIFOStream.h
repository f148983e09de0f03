// Byte FIFO between the host's data calls and a parser.
//
// The stored bytes always sit at the start of the buffer, oldest first, so a parser can read them in place:
//
//   TFIFOStream fifo(16384, 64, true);
//   fifo.Write(data, n);                       // any thread
//   const uint8_t* p = fifo.LockRead();        // parser thread
//   ... parse fifo.Count() bytes at p ...
//   fifo.Drop(consumed);                       // a reader may take the write side
//   fifo.UnlockRead();
//
// A write that does not fit either fails with "Buffer over-run." (DropOldest false; nothing is written) or
// first drops max(missing room, DropStep) of the oldest bytes. A single write larger than the whole capacity
// keeps only its last Capacity bytes: the newest data wins, and the buffer is never overrun.
// Drop always removes bytes: DropOldest only chooses what an overflowing write does.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "common/Thread_Common.h"

namespace common {

class EFIFOStream : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TFIFOStream : public TThreadObject {
public:
    TFIFOStream(std::int32_t capacity, std::int32_t dropStep, bool dropOldest);
    ~TFIFOStream() override;

    std::int32_t Count();
    std::int32_t FreeSpace();
    std::int32_t Capacity() const { return FCapacity; }
    std::int32_t DropStep() const { return FDropStep; }
    bool DropOldest() const { return FDropOldest; }

    // Address of the first stored byte; valid until the matching unlock.
    std::uint8_t* LockRead() { return static_cast<std::uint8_t*>(TThreadObject::LockRead()); }
    std::uint8_t* LockWrite() { return static_cast<std::uint8_t*>(TThreadObject::LockWrite()); }

    void Write(const void* bytes, std::int32_t n);
    void Drop(std::int32_t n);
    void Clear();

private:
    void DropLocked(std::int32_t n);

    std::int32_t FCapacity;
    std::int32_t FDropStep;
    bool FDropOldest;
    std::int32_t FCount = 0;
    std::uint8_t* FBuffer;
};

}  // namespace common
