// 64-bit file offsets and inode numbers: without them a 32-bit build cannot list or stat files on
// file systems with large inode numbers (EOVERFLOW).
#define _FILE_OFFSET_BITS 64
#include "tools/plugin-host/RowSpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// Record header: u32 body length and u32 CRC of the body.
constexpr size_t kHeaderBytes = 8;        // length, CRC
// Fixed body part: u64 sequence number and u16 topic length.
constexpr size_t kBodyFixedBytes = 10;    // seq, topic length
// Ack entry: u64 sequence number and u32 CRC of those 8 bytes.
constexpr size_t kAckEntryBytes = 12;     // seq, CRC
// Once the acked file reaches this size, WriteAck replaces it with one entry.
constexpr uint64_t kAckFileRewrite = 64 * 1024;

// Built once on first use; the function-local static is initialised once even with several
// threads.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

void PutU16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Little-endian read of n bytes, highest byte first into the accumulator: bytes 10 00 00 00 give
// 16.
uint64_t GetLE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string ErrnoText() { return std::strerror(errno); }

// write may write less than asked, so this loops; EINTR retries, any other error returns false
// with errno set and the bytes written so far left in the file.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// pread leaves the file offset alone, so reads do not disturb the O_APPEND writes on the same
// descriptor. A short file (r == 0) fails like an error.
bool ReadAllAt(int fd, char* p, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

std::string SegmentName(uint64_t firstSeq) {
  char name[40];
  // Twenty zero-padded digits make name order equal number order: sequence 1 gives
  // "seg-00000000000000000001.dat", 28 characters.
  std::snprintf(name, sizeof name, "seg-%020llu.dat", static_cast<unsigned long long>(firstSeq));
  return name;
}

// The first sequence number of a segment file name, or false when the name is not one.
bool ParseSegmentName(const std::string& name, uint64_t& seq) {
  if (name.size() != 28 || name.rfind("seg-", 0) != 0 || name.substr(24) != ".dat") return false;
  seq = 0;
  for (size_t i = 4; i < 24; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    const uint64_t d = static_cast<uint64_t>(name[i] - '0');
    // Twenty digits can exceed UINT64_MAX; such names are not segments.
    if (seq > (UINT64_MAX - d) / 10) return false;
    seq = seq * 10 + d;
  }
  return true;
}

}  // namespace

// Pre- and post-inversion let a CRC be continued by passing the previous result as crc.
uint32_t Crc32(const void* data, size_t n, uint32_t crc) {
  const auto& t = CrcTable();
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Shared between Segments_ and every Entry in it; the descriptor closes when the last reference
// goes.
struct RowSpool::Segment {
  std::string Path;
  uint64_t FirstSeq = 0;
  uint64_t LastSeq = 0;  // 0 while empty
  uint64_t Size = 0;
  uint64_t Records = 0;  // records not yet acknowledged or dropped
  int Fd = -1;
  ~Segment() {
    if (Fd >= 0) ::close(Fd);
  }
};

RowSpool::RowSpool(std::string dir, uint64_t maxBytes, std::function<void(const std::string&)> log)
    : Dir_(std::move(dir)), MaxBytes_(std::max<uint64_t>(maxBytes, 64 * 1024)), Log_(std::move(log)) {
  SegmentBytes_ = std::max<uint64_t>(MaxBytes_ / 16, 64 * 1024);
  while (!Dir_.empty() && Dir_.size() > 1 && Dir_.back() == '/') Dir_.pop_back();
  // Create the folder and its parents (private: rows may carry what the meters said).
  for (size_t pos = 1; pos <= Dir_.size(); ++pos) {
    // Each prefix ending just before a '/', and the whole path, is created in turn; starting at 1
    // skips the empty prefix of an absolute path. EEXIST is accepted, and a non-folder of that
    // name is caught by the stat below.
    if (pos != Dir_.size() && Dir_[pos] != '/') continue;
    const std::string part = Dir_.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      throw SpoolError("cannot create the spool folder " + part + ": " + ErrnoText());
  }
  struct stat st {};
  if (::stat(Dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw SpoolError("the spool " + Dir_ + " is no folder");
  LockFd_ = ::open((Dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (LockFd_ < 0) throw SpoolError("cannot open " + Dir_ + "/lock: " + ErrnoText());
  // LOCK_NB fails at once instead of waiting; the lock lasts until LockFd_ is closed.
  if (::flock(LockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(LockFd_);
    throw SpoolError("the spool " + Dir_ + " is in use by another process");
  }
  try {
    // The acknowledged number must be known before segments load, so their acknowledged records
    // get no entries.
    LoadAcked();
    std::vector<std::pair<uint64_t, std::string>> names;
    if (DIR* d = ::opendir(Dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        uint64_t seq = 0;
        if (ParseSegmentName(e->d_name, seq)) names.emplace_back(seq, Dir_ + "/" + e->d_name);
      }
      ::closedir(d);
    } else {
      throw SpoolError("cannot read the spool folder " + Dir_ + ": " + ErrnoText());
    }
    // Oldest segment first, so the ascending-order check in LoadSegment also spans segment
    // boundaries.
    std::sort(names.begin(), names.end());
    for (const auto& [seq, path] : names) LoadSegment(path, seq);
    // Even when every record was acknowledged and its file deleted, new numbers stay above Acked_
    // and are never taken as already acknowledged.
    NextSeq_ = std::max(NextSeq_, Acked_ + 1);
    DeleteAckedSegments();
  } catch (...) {
    // Segments already loaded close their own descriptors as the members are destroyed.
    if (AckFd_ >= 0) ::close(AckFd_);
    ::close(LockFd_);
    throw;
  }
}

RowSpool::~RowSpool() {
  // Releasing both deques closes every segment descriptor before the lock file is closed last.
  Entries_.clear();
  Segments_.clear();
  if (AckFd_ >= 0) ::close(AckFd_);
  if (LockFd_ >= 0) ::close(LockFd_);
}

void RowSpool::Warn(const std::string& text) {
  if (Log_) Log_(text);
}

void RowSpool::LoadAcked() {
  const std::string path = Dir_ + "/acked";
  AckFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (AckFd_ < 0) throw SpoolError("cannot open " + path + ": " + ErrnoText());
  struct stat st {};
  ::fstat(AckFd_, &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Only the tail matters: the last whole entries (a torn last one is skipped).
  const uint64_t whole = size - size % kAckEntryBytes;
  const uint64_t from = whole > 64 * kAckEntryBytes ? whole - 64 * kAckEntryBytes : 0;
  std::string buf(static_cast<size_t>(whole - from), '\0');
  if (!buf.empty() && !ReadAllAt(AckFd_, buf.data(), buf.size(), from))
    throw SpoolError("cannot read " + path + ": " + ErrnoText());
  for (size_t off = buf.size(); off >= kAckEntryBytes; off -= kAckEntryBytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + off - kAckEntryBytes);
    if (Crc32(p, 8) == static_cast<uint32_t>(GetLE(p + 8, 4))) {
      Acked_ = GetLE(p, 8);
      break;
    }
  }
  // The full size, torn bytes included, counts towards the rewrite threshold.
  AckFileBytes_ = size;
}

void RowSpool::LoadSegment(const std::string& path, uint64_t firstSeq) {
  auto seg = std::make_shared<Segment>();
  seg->Path = path;
  seg->FirstSeq = firstSeq;
  seg->Fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (seg->Fd < 0) throw SpoolError("cannot open " + path + ": " + ErrnoText());
  struct stat st {};
  ::fstat(seg->Fd, &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t off = 0;
  // Starting from NextSeq_ - 1 makes each record's number exceed every record of earlier segments.
  uint64_t last = NextSeq_ - 1;
  std::string why;
  std::string body;
  while (off < size) {
    unsigned char head[kHeaderBytes];
    if (size - off < kHeaderBytes || !ReadAllAt(seg->Fd, reinterpret_cast<char*>(head), kHeaderBytes, off)) {
      why = "a record cut short";
      break;
    }
    const uint64_t len = GetLE(head, 4);
    // Shorter than the fixed body or longer than the largest record Append writes means the length
    // field itself is bad.
    if (len < kBodyFixedBytes || len > kMaxRecordBytes + kBodyFixedBytes) {
      why = "a record of impossible length";
      break;
    }
    if (size - off - kHeaderBytes < len) {
      why = "a record cut short";
      break;
    }
    body.resize(static_cast<size_t>(len));
    if (!ReadAllAt(seg->Fd, body.data(), body.size(), off + kHeaderBytes) ||
        Crc32(body.data(), body.size()) != static_cast<uint32_t>(GetLE(head + 4, 4))) {
      why = "a damaged record";
      break;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(body.data());
    const uint64_t seq = GetLE(b, 8);
    const uint64_t topicLen = GetLE(b + 8, 2);
    // The topic-length check keeps Peek's substrings inside the record.
    if (seq <= last || topicLen > len - kBodyFixedBytes) {
      why = "a record out of order";
      break;
    }
    last = seq;
    seg->LastSeq = seq;
    // Acknowledged records still count in Size and LastSeq but get no entry.
    if (seq > Acked_) {
      Entries_.push_back(Entry{seq, seg, off, static_cast<uint32_t>(kHeaderBytes + len)});
      ++seg->Records;
    }
    off += kHeaderBytes + len;
  }
  if (off < size) {
    Warn("spool " + path + ": " + why + " at byte " + std::to_string(off) + "; the segment is cut there (" +
         std::to_string(size - off) + " bytes skipped)");
    // Cutting the file lets later appends follow the last good record instead of the damage.
    if (::ftruncate(seg->Fd, static_cast<off_t>(off)) != 0)
      throw SpoolError("cannot truncate " + path + ": " + ErrnoText());
  }
  seg->Size = off;
  NextSeq_ = std::max(NextSeq_, last + 1);
  Bytes_ += seg->Size;
  Segments_.push_back(std::move(seg));
}

// O_TRUNC empties any leftover file of the same name. The new segment adds nothing to Bytes_ until
// written.
void RowSpool::StartSegment(uint64_t firstSeq) {
  auto seg = std::make_shared<Segment>();
  seg->Path = Dir_ + "/" + SegmentName(firstSeq);
  seg->FirstSeq = firstSeq;
  seg->Fd = ::open(seg->Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (seg->Fd < 0) throw SpoolError("cannot create " + seg->Path + ": " + ErrnoText());
  Segments_.push_back(std::move(seg));
}

// Callers keep at least one more segment, so the one written to is never dropped. Entries_ and
// Segments_ are both in sequence order, so this segment's entries are at the front.
void RowSpool::DropOldestSegment() {
  std::shared_ptr<Segment> seg = Segments_.front();
  Segments_.pop_front();
  uint64_t dropped = 0, first = 0, last = 0;
  while (!Entries_.empty() && Entries_.front().Seg == seg) {
    if (!dropped) first = Entries_.front().Seq;
    last = Entries_.front().Seq;
    ++dropped;
    Entries_.pop_front();
  }
  Bytes_ -= seg->Size;
  ::unlink(seg->Path.c_str());
  if (dropped) {
    Dropped_ += dropped;
    Warn("spool " + Dir_ + " is full (" + std::to_string(MaxBytes_ >> 20) + " MiB): dropped the " +
         std::to_string(dropped) + " oldest rows (" + std::to_string(first) + " to " + std::to_string(last) +
         ") that the broker had not acknowledged");
  }
}

bool RowSpool::Append(const std::string& topic, const std::string& payload) {
  // Checked before locking. The limit is min(1 MiB, limit / 4): a 64 KiB spool takes rows up to 16
  // KiB; a topic over 0xFFFF does not fit its u16 length.
  if (topic.size() > 0xFFFF || topic.size() + payload.size() > std::min<uint64_t>(kMaxRecordBytes, MaxBytes_ / 4)) {
    Warn("spool: a row of " + std::to_string(payload.size()) + " bytes is larger than a record may be; dropped");
    return false;
  }
  std::string rec;
  std::string body;
  std::lock_guard lock(Mutex_);
  // The number is taken under the lock and NextSeq_ advances only after a successful write, so a
  // failed row uses up no number.
  const uint64_t seq = NextSeq_;
  body.reserve(kBodyFixedBytes + topic.size() + payload.size());
  PutU64(body, seq);
  PutU16(body, static_cast<uint16_t>(topic.size()));
  body += topic;
  body += payload;
  rec.reserve(kHeaderBytes + body.size());
  PutU32(rec, static_cast<uint32_t>(body.size()));
  PutU32(rec, Crc32(body.data(), body.size()));
  rec += body;
  try {
    // Room first: the oldest segments go (a current segment that is the oldest is closed first).
    while (Bytes_ + rec.size() > MaxBytes_ && !Segments_.empty()) {
      if (Segments_.size() == 1 && Segments_.back()->Size > 0) StartSegment(seq);
      if (Segments_.size() == 1) break;
      DropOldestSegment();
    }
    // The Size > 0 test gives a record larger than the segment size a segment of its own.
    if (Segments_.empty() || (Segments_.back()->Size > 0 && Segments_.back()->Size + rec.size() > SegmentBytes_))
      StartSegment(seq);
  } catch (const SpoolError& e) {
    Warn(std::string(e.what()) + "; row dropped");
    return false;
  }
  Segment& seg = *Segments_.back();
  if (!WriteAll(seg.Fd, rec.data(), rec.size())) {
    Warn("cannot write to the spool " + seg.Path + ": " + ErrnoText() + "; row dropped");
    // A partial record at the end would stop the next opening there: cut it off again.
    if (::ftruncate(seg.Fd, static_cast<off_t>(seg.Size)) != 0) {
    }
    return false;
  }
  // seg.Size equals the file end of the O_APPEND file, so it is this record's offset.
  Entries_.push_back(Entry{seq, Segments_.back(), seg.Size, static_cast<uint32_t>(rec.size())});
  seg.Size += rec.size();
  seg.LastSeq = seq;
  ++seg.Records;
  Bytes_ += rec.size();
  NextSeq_ = seq + 1;
  return true;
}

std::vector<RowSpool::Record> RowSpool::Peek(uint64_t after, size_t max) {
  std::vector<Record> out;
  std::lock_guard lock(Mutex_);
  // Binary search: the first entry with a number above after. Records stay until Ack; a read
  // failure ends the batch with what was read.
  auto it = std::upper_bound(Entries_.begin(), Entries_.end(), after,
                             [](uint64_t s, const Entry& e) { return s < e.Seq; });
  std::string buf;
  for (; it != Entries_.end() && out.size() < max; ++it) {
    buf.resize(it->Length);
    if (!ReadAllAt(it->Seg->Fd, buf.data(), buf.size(), it->Offset)) {
      Warn("cannot read the spool " + it->Seg->Path + ": " + ErrnoText());
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    // The topic length follows the header and the 8-byte sequence number.
    const size_t topicLen = static_cast<size_t>(GetLE(p + kHeaderBytes + 8, 2));
    Record r;
    r.Seq = it->Seq;
    r.Topic = buf.substr(kHeaderBytes + kBodyFixedBytes, topicLen);
    r.Payload = buf.substr(kHeaderBytes + kBodyFixedBytes + topicLen);
    out.push_back(std::move(r));
  }
  return out;
}

void RowSpool::WriteAck(uint64_t seq) {
  std::string e;
  PutU64(e, seq);
  PutU32(e, Crc32(e.data(), 8));
  // The new file is fsynced and renamed over the old one, so a crash leaves either list whole; any
  // failure falls through to a plain append to the old file.
  if (AckFileBytes_ >= kAckFileRewrite) {
    // Replace the list by its last entry: a new file renamed over the old one.
    const std::string path = Dir_ + "/acked", tmp = path + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0 && WriteAll(fd, e.data(), e.size()) && ::fsync(fd) == 0 && ::close(fd) == 0 &&
        ::rename(tmp.c_str(), path.c_str()) == 0) {
      const int nfd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      if (nfd >= 0) {
        ::close(AckFd_);
        AckFd_ = nfd;
        AckFileBytes_ = e.size();
        return;
      }
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  if (!WriteAll(AckFd_, e.data(), e.size())) {
    Warn("cannot write to " + Dir_ + "/acked: " + ErrnoText());
    return;
  }
  AckFileBytes_ += e.size();
}

void RowSpool::Ack(uint64_t seq) {
  std::lock_guard lock(Mutex_);
  // Acknowledgements never go back.
  if (seq <= Acked_) return;
  // Clamped to the last number given out: with NextSeq_ 11, Ack(50) records 10.
  seq = std::min(seq, NextSeq_ - 1);
  Acked_ = seq;
  while (!Entries_.empty() && Entries_.front().Seq <= seq) {
    --Entries_.front().Seg->Records;
    Entries_.pop_front();
  }
  // The acknowledgement is written before segments are deleted, so after a crash in between the
  // remaining files are still known as acknowledged.
  WriteAck(seq);
  DeleteAckedSegments();
}

void RowSpool::DeleteAckedSegments() {
  // Every segment but the one being written goes once its records are all acknowledged.
  while (Segments_.size() > 1 && Segments_.front()->LastSeq <= Acked_) {
    Bytes_ -= Segments_.front()->Size;
    ::unlink(Segments_.front()->Path.c_str());
    Segments_.pop_front();
  }
}

uint64_t RowSpool::AckedSeq() const {
  std::lock_guard lock(Mutex_);
  return Acked_;
}

size_t RowSpool::Count() const {
  std::lock_guard lock(Mutex_);
  return Entries_.size();
}

uint64_t RowSpool::Bytes() const {
  std::lock_guard lock(Mutex_);
  return Bytes_;
}

uint64_t RowSpool::DroppedRows() const {
  std::lock_guard lock(Mutex_);
  return Dropped_;
}

}  // namespace host
