// The spool of rows for the broker: order, acknowledgement, reopening after a stop or a crash,
// the size bound and the folder lock.
// 64-bit file offsets and inode numbers: without them a 32-bit build cannot list or stat files on
// file systems with large inode numbers (EOVERFLOW).
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/plugin-host/RowSpool.h"

namespace {

using host::RowSpool;

struct TempDir {
  std::string Path;
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    Path = std::string(t && *t ? t : "/tmp") + "/spooltest.XXXXXX";
    EXPECT_NE(::mkdtemp(Path.data()), nullptr);
  }
  ~TempDir() {
    if (DIR* d = ::opendir(Path.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ::unlink((Path + "/" + e->d_name).c_str());
      ::closedir(d);
    }
    ::rmdir(Path.c_str());
  }
  std::vector<std::string> Segments() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(Path.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind("seg-", 0) == 0) out.push_back(Path + "/" + e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<std::string> Payloads(RowSpool& s, uint64_t after = 0) {
  std::vector<std::string> out;
  for (const RowSpool::Record& r : s.Peek(after, 1000)) out.push_back(r.Topic + " " + r.Payload);
  return out;
}

TEST(HostSpool, RecordLayout) {
  // The worked example of the header: seq 1, topic "t/m1", payload "{}".
  TempDir dir;
  {
    RowSpool s(dir.Path, 1 << 20, nullptr);
    ASSERT_TRUE(s.Append("t/m1", "{}"));
  }
  const std::vector<std::string> segs = dir.Segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], dir.Path + "/seg-00000000000000000001.dat");
  const int fd = ::open(segs[0].c_str(), O_RDONLY);
  unsigned char b[64];
  const ssize_t n = ::read(fd, b, sizeof b);
  ::close(fd);
  const unsigned char want[] = {0x10, 0x00, 0x00, 0x00, 0xF9, 0x2E, 0x21, 0x1B, 0x01, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 't',  '/',  'm',  '1',  '{',  '}'};
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof want));
  EXPECT_EQ(std::vector<unsigned char>(b, b + n), std::vector<unsigned char>(want, want + sizeof want));
}

TEST(HostSpool, RowsLeaveOnlyWhenAcknowledgedAndSurviveAStop) {
  TempDir dir;
  {
    RowSpool s(dir.Path, 1 << 20, nullptr);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(s.Append("t/m" + std::to_string(i % 2), "row" + std::to_string(i)));
    EXPECT_EQ(Payloads(s), (std::vector<std::string>{"t/m1 row1", "t/m0 row2", "t/m1 row3", "t/m0 row4", "t/m1 row5"}));
    EXPECT_EQ(Payloads(s, 3), (std::vector<std::string>{"t/m0 row4", "t/m1 row5"}));  // the publisher's cursor
    EXPECT_EQ(s.Peek(0, 2).size(), 2u);
    s.Ack(2);
    EXPECT_EQ(s.Count(), 3u);
    EXPECT_EQ(s.AckedSeq(), 2u);
    s.Ack(1);  // an older acknowledgement changes nothing
    EXPECT_EQ(s.Count(), 3u);
  }
  // The next start publishes what was not acknowledged, and numbering goes on.
  RowSpool s(dir.Path, 1 << 20, nullptr);
  EXPECT_EQ(Payloads(s), (std::vector<std::string>{"t/m1 row3", "t/m0 row4", "t/m1 row5"}));
  ASSERT_TRUE(s.Append("t/m0", "row6"));
  const auto recs = s.Peek(0, 10);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs.front().Seq, 3u);
  EXPECT_EQ(recs.back().Seq, 6u);
  s.Ack(6);
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_TRUE(Payloads(s).empty());
}

// A crash while a record or an acknowledgement was being written leaves a torn tail: it is skipped
// (the segment is cut there) and everything before it is kept.
TEST(HostSpool, TornOrDamagedRecordsAreSkipped) {
  struct Case {
    const char* Name;
    int CutBytes;     // bytes cut off the end of the segment
    int DamageAt;     // byte of the third record (from its start) flipped, -1: none
    size_t Kept;      // records readable after reopening
  };
  const Case kCases[] = {
      {"last record cut in its body", 3, -1, 4},
      {"last record cut in its header", 20, -1, 4},  // records are 25 bytes: 5 of the header stay
      {"a damaged record ends the segment there", 0, 12, 2},
      {"a damaged length ends the segment there", 0, 1, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    {
      RowSpool s(dir.Path, 1 << 20, nullptr);
      for (int i = 1; i <= 5; ++i) ASSERT_TRUE(s.Append("t/a", "row" + std::to_string(i)));
    }
    const std::string seg = dir.Segments().at(0);
    const uint64_t size = FileSize(seg);
    ASSERT_EQ(size, 5u * 25);
    if (c.CutBytes) {
      ASSERT_EQ(::truncate(seg.c_str(), static_cast<off_t>(size - c.CutBytes)), 0);
    }
    if (c.DamageAt >= 0) {
      const int fd = ::open(seg.c_str(), O_RDWR);
      unsigned char b = 0;
      ASSERT_EQ(::pread(fd, &b, 1, 2 * 25 + c.DamageAt), 1);
      b ^= 0x40;
      ASSERT_EQ(::pwrite(fd, &b, 1, 2 * 25 + c.DamageAt), 1);
      ::close(fd);
    }
    std::vector<std::string> log;
    auto keep = [&](const std::string& l) { log.push_back(l); };
    size_t count = 0;
    {
      RowSpool s(dir.Path, 1 << 20, keep);
      EXPECT_EQ(s.Count(), c.Kept);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find("the segment is cut there"), std::string::npos) << log[0];
      // Appending goes on after the kept records, and a third opening finds everything whole.
      ASSERT_TRUE(s.Append("t/a", "new"));
      EXPECT_EQ(Payloads(s).back(), "t/a new");
      count = s.Count();
    }
    RowSpool s(dir.Path, 1 << 20, keep);
    EXPECT_EQ(s.Count(), count);
    EXPECT_EQ(log.size(), 1u);
  }
}

TEST(HostSpool, TornAcknowledgementKeepsTheLastWholeOne) {
  TempDir dir;
  {
    RowSpool s(dir.Path, 1 << 20, nullptr);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(s.Append("t", std::to_string(i)));
    s.Ack(1);
    s.Ack(3);
  }
  const std::string acked = dir.Path + "/acked";
  ASSERT_EQ(FileSize(acked), 24u);
  ASSERT_EQ(::truncate(acked.c_str(), 20), 0);  // the entry of 3 torn
  RowSpool s(dir.Path, 1 << 20, nullptr);
  EXPECT_EQ(s.AckedSeq(), 1u);
  EXPECT_EQ(Payloads(s), (std::vector<std::string>{"t 2", "t 3", "t 4"}));  // 3 again: at least once
}

TEST(HostSpool, AFullSpoolDropsTheOldestRowsWithALogLine) {
  TempDir dir;
  std::vector<std::string> log;
  const uint64_t limit = 64 * 1024;  // segments of 64 KiB: the smallest spool
  RowSpool s(dir.Path, limit, [&](const std::string& l) { log.push_back(l); });
  const std::string payload(1000, 'x');
  const int rows = 200;  // about 200 KB
  for (int i = 1; i <= rows; ++i) ASSERT_TRUE(s.Append("t", std::to_string(i) + payload));
  EXPECT_LE(s.Bytes(), limit);
  EXPECT_GT(s.DroppedRows(), 0u);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("is full"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("oldest rows (1 to "), std::string::npos) << log[0];
  // What is left is the newest rows, in order, without a gap.
  const auto recs = s.Peek(0, 1000);
  ASSERT_EQ(recs.size() + s.DroppedRows(), static_cast<size_t>(rows));
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].Seq, s.DroppedRows() + 1 + i);
  EXPECT_EQ(recs.back().Payload, std::to_string(rows) + payload);
  // A row larger than a quarter of the spool is refused.
  EXPECT_FALSE(s.Append("t", std::string(limit / 4 + 1, 'y')));
  // Acknowledged segments are deleted.
  s.Ack(recs.back().Seq);
  EXPECT_EQ(dir.Segments().size(), 1u);
}

TEST(HostSpool, OneProcessAtATime) {
  TempDir dir;
  RowSpool s(dir.Path, 1 << 20, nullptr);
  EXPECT_THROW(RowSpool(dir.Path, 1 << 20, nullptr), host::SpoolError);
  EXPECT_THROW(RowSpool("/proc/version/spool", 1 << 20, nullptr), host::SpoolError);
}

}  // namespace
