// Stored invocation counters: named after a digest of the key and the client's system title, reserved in
// blocks under an inter-process lock from the highest value stored, never taken as 0 when unreadable.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/InvocationCounterStore.h"

namespace {

namespace fs = std::filesystem;

// Each test works in a folder named after the process id, removed before and after, so counters
// stored by earlier runs cannot leak in.
class CounterStore : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("dlms_counters_" + std::to_string(::getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    // The parent folders are created first, so a counter file can be written into a subfolder that
    // does not exist yet.
    static void Write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The name tests search for the hex of each half of this key, and of the title.
const dlms::TBytes kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const dlms::TBytes kTitle = {0x52, 0x45, 0x41, 0x44, 0x45, 0x52, 0x00, 0x01};

}  // namespace

TEST_F(CounterStore, FileIsNamedAfterADigestOfTheKeyAndTheSystemTitle) {
    const std::string name = app::InvocationCounterFileName(kKey, kTitle);
    // "ic_", 16 hex digits of digest, "-", the 16 hex digits of the 8-byte title and ".txt":
    // 3+16+1+16+4 = 40 characters.
    EXPECT_EQ(name.size(), std::string("ic_").size() + 16 + 1 + 16 + std::string(".txt").size()) << name;
    EXPECT_EQ(name.rfind("ic_", 0), 0u);
    EXPECT_NE(name.find("-5245414445520001.txt"), std::string::npos) << name;
    EXPECT_EQ(name.find("0001020304050607"), std::string::npos) << "the key never appears: " << name;
    EXPECT_EQ(name.find("08090A0B0C0D0E0F"), std::string::npos) << name;

    dlms::TBytes otherKey = kKey, otherTitle = kTitle;
    // Flipping one bit of the key's last byte, or of the title's last byte, must give another file
    // name.
    otherKey[15] ^= 1;
    otherTitle[7] ^= 1;
    EXPECT_NE(app::InvocationCounterFileName(otherKey, kTitle), name);
    EXPECT_NE(app::InvocationCounterFileName(kKey, otherTitle), name);
    EXPECT_EQ(app::InvocationCounterFileName(kKey, kTitle), name) << "the same pair, the same file";
    // An empty key is refused rather than named.
    EXPECT_THROW(app::InvocationCounterFileName({}, kTitle), std::invalid_argument);
}

TEST_F(CounterStore, ReservationStartsAtTheHighestStoredValueAndIsStoredFirst) {
    struct Case {
        const char* name;
        const char* stored;   // nullptr: no file
        const char* floor;    // nullptr: no file
        std::uint32_t from, count, first;
        const char* after;
    } cases[] = {
        {"nothing stored", nullptr, nullptr, 0, 1000, 0, "1000\n"},
        {"own counter above the store", "500\n", nullptr, 700, 1000, 700, "1700\n"},
        {"store above the own counter", "5000\n", nullptr, 12, 1000, 5000, "6000\n"},
        {"an older file is higher", "5000\n", "9000\n", 12, 10, 9000, "9010\n"},
        {"an older file is lower", "5000\n", "10\n", 12, 10, 5000, "5010\n"},
        {"blanks before the number", "  42 \r\n", nullptr, 0, 1, 42, "43\n"},
        {"block capped at the last counter", "4294967000\n", nullptr, 0, 1000, 4294967000u, "4294967295\n"},
        {"a number beyond 32 bits stays exhausted", "99999999999\n", nullptr, 0, 5, 0xFFFFFFFFu, "4294967295\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        // The floor file only raises the starting point. The counter file sits in a subfolder that
        // Write creates when needed.
        const std::string path = Path("counters/ic.txt"), floor = Path("old_ic.txt");
        if (c.stored) Write(path, c.stored);
        if (c.floor) Write(floor, c.floor);
        // The first counter handed out is the largest of from, the stored value and each floor,
        // and first+count is stored. For example, from 12, stored 5000 and floor 9000 give 9000
        // and store 9010. The store saturates at 4294967295, so 4294967000+1000 is capped there,
        // and a stored number above 32 bits returns 0xFFFFFFFF.
        EXPECT_EQ(app::ReserveCounters(path, c.from, c.count, {floor}), c.first);
        EXPECT_EQ(Read(path), c.after);
    }
}

TEST_F(CounterStore, AnUnreadableCounterIsAnErrorNeverZero) {
    const std::string path = Path("ic.txt");
    for (const char* text : {"", "abc\n", "-5\n"}) {
        SCOPED_TRACE(text);
        Write(path, text);
        // An empty, non-numeric or negative file throws instead of reading as 0, and the file is
        // left untouched.
        EXPECT_THROW(app::ReserveCounters(path, 0, 10), std::runtime_error);
        EXPECT_EQ(Read(path), text) << "left as it was";
        EXPECT_THROW(app::ReserveCounters(Path("other.txt"), 0, 10, {path}), std::runtime_error) << "as a floor too";
    }
    // A hundred digits is longer than any counter file, so ReadStoredCounter refuses it.
    Write(path, std::string(100, '7'));  // longer than any counter file
    EXPECT_THROW(app::ReadStoredCounter(path), std::runtime_error);
    fs::create_directories(Path("folder.txt"));
    EXPECT_THROW(app::ReadStoredCounter(Path("folder.txt")), std::runtime_error) << "not a file";
    // Only a missing file counts as 0.
    EXPECT_EQ(app::ReadStoredCounter(Path("missing.txt")), 0u);
}

// Processes reserving from one file at the same time never get overlapping blocks.
TEST_F(CounterStore, ConcurrentProcessesGetDisjointBlocks) {
    const std::string path = Path("ic.txt");
    // 75 blocks of 10 from three processes. If reservations never overlap, the blocks cover 0 to
    // 749 exactly.
    constexpr int kProcesses = 3, kBlocks = 25;
    constexpr std::uint32_t kCount = 10;
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child sends each block's first counter through its pipe, or 0xFFFFFFFF when
        // reserving threw. It leaves with _exit, so the forked copy runs no exit handlers or
        // static destructors.
        if (pid == 0) {
            ::close(fds[0]);
            for (int b = 0; b < kBlocks; ++b) {
                std::uint32_t first = 0xFFFFFFFFu;
                try {
                    first = app::ReserveCounters(path, 0, kCount);
                } catch (...) {
                }
                if (::write(fds[1], &first, sizeof first) != sizeof first) ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent closed its write end above, so read reaches end of file once the child has
        // exited.
        children.emplace_back(pid, fds[0]);
    }
    std::vector<std::uint32_t> firsts;
    for (auto [pid, fd] : children) {
        std::uint32_t first = 0;
        while (::read(fd, &first, sizeof first) == sizeof first) firsts.push_back(first);
        ::close(fd);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(firsts.size(), static_cast<std::size_t>(kProcesses * kBlocks));
    std::sort(firsts.begin(), firsts.end());
    // Sorted, block i must start at i*10: 0, 10, …, 740. That leaves no room for a gap, a
    // duplicate or a failed reservation.
    for (std::size_t i = 0; i < firsts.size(); ++i) EXPECT_EQ(firsts[i], i * kCount) << "block " << i;
    // The store ends at 750, one past the last counter handed out.
    EXPECT_EQ(app::ReadStoredCounter(path), kProcesses * kBlocks * kCount);
}
