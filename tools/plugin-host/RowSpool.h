// The spool of rows on their way to the broker: a small append-only store in one folder, bounded
// in size, that survives a crash or a stop of the process.
//
// Every published row is appended here first; the publisher reads rows from the spool in order and
// a row leaves it only when the broker acknowledged it (Ack). Rows spooled by one run are
// published by the next.
//
// Files in the folder:
//   lock                      held with flock(LOCK_EX) while a process uses the spool
//   seg-<first seq>.dat       records in sequence order (seq as 20 decimal digits); a new segment
//                             starts when the current one reaches the segment size (a 16th of the
//                             limit, at least 64 KiB)
//   acked                     acknowledgements: entries of seq u64 LE + CRC-32 of those 8 bytes,
//                             appended; the last whole entry counts (rewritten whole when large)
//
// Record (integers little-endian):
//
//   10 00 00 00 | F9 2E 21 1B | 01 00 00 00 00 00 00 00 | 04 00 | 74 2F 6D 31 | 7B 7D
//   length        CRC-32 of     seq 1                     topic   "t/m1"        payload "{}"
//   (of what      what follows                            length
//   follows the CRC)
//
// Opening reads every segment: a record cut short (the process died while writing it), with a bad
// CRC, an impossible length or a sequence number not above the one before ends its segment there:
// the segment is truncated at that point with a warning, and the records before it are kept. Records
// up to the acknowledged sequence number are skipped. Segments whose records are all acknowledged
// are deleted.
//
// When an append would take the spool beyond its limit, the oldest segments are deleted first and
// the log says how many rows that were not yet acknowledged were dropped.
//
// Writes go to the files with write(2) and no fsync: a crash of the process loses nothing that was
// appended, a crash of the machine may lose what the kernel had not yet written out.
//
// Thread-safe: the host appends while the publisher reads and acknowledges.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

class SpoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RowSpool {
 public:
  struct Record {
    uint64_t Seq = 0;
    std::string Topic;
    std::string Payload;
  };

  // Largest record (topic and payload) that is kept, and at most a quarter of the limit; a larger
  // row is dropped with a warning.
  static constexpr size_t kMaxRecordBytes = 1u << 20;

  // Opens the folder (created when missing) and takes its lock; log receives warnings (one line
  // each). Throws SpoolError when the folder cannot be used or another process holds it.
  RowSpool(std::string dir, uint64_t maxBytes, std::function<void(const std::string&)> log);
  ~RowSpool();
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;

  // Appends one row; false (with a warning) when it could not be written.
  bool Append(const std::string& topic, const std::string& payload);
  // Up to max records with a sequence number above `after`, in order.
  std::vector<Record> Peek(uint64_t after, size_t max);
  // Every record up to seq is acknowledged: they leave the spool.
  void Ack(uint64_t seq);

  uint64_t AckedSeq() const;
  size_t Count() const;           // records waiting
  uint64_t Bytes() const;         // bytes of the segment files
  uint64_t DroppedRows() const;   // rows dropped because the spool was full, since opening
  const std::string& Dir() const { return Dir_; }

 private:
  struct Segment;
  struct Entry {
    uint64_t Seq;
    std::shared_ptr<Segment> Seg;
    uint64_t Offset;
    uint32_t Length;  // whole record
  };

  void LoadSegment(const std::string& path, uint64_t firstSeq);
  void LoadAcked();
  void WriteAck(uint64_t seq);
  void StartSegment(uint64_t firstSeq);
  void DropOldestSegment();
  void DeleteAckedSegments();
  void Warn(const std::string& text);

  std::string Dir_;
  uint64_t MaxBytes_;
  uint64_t SegmentBytes_;
  std::function<void(const std::string&)> Log_;
  mutable std::mutex Mutex_;
  int LockFd_ = -1;
  int AckFd_ = -1;
  uint64_t AckFileBytes_ = 0;
  std::deque<std::shared_ptr<Segment>> Segments_;  // oldest first; the last one is written
  std::deque<Entry> Entries_;                       // records waiting, in sequence order
  uint64_t Acked_ = 0;
  uint64_t NextSeq_ = 1;
  uint64_t Bytes_ = 0;
  uint64_t Dropped_ = 0;
};

// CRC-32 (the polynomial of zlib and Ethernet).
uint32_t Crc32(const void* data, size_t n, uint32_t crc = 0);

}  // namespace host
