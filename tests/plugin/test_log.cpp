// Instance log: line format, folded repeats, bounding, collection into host buffers, notification.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Messages.h"
#include "plugin/lumoLogger.h"

using namespace lumo;

namespace {

// Builds a log from the given lines and renders it. Passing keep lets a case use a list whose
// MaxLines or NoLimit was set beforehand; otherwise a fresh default list is used.
std::string Render(const std::vector<std::string>& lines, TLogDataList* keep = nullptr) {
    TLogDataList log;
    TLogDataList& l = keep ? *keep : log;
    for (const auto& s : lines) l.AddLine(s);
    return l.RenderLog();
}

}  // namespace

// The cases show three things. A line's leading byte is the level plus one (0 gives 0x01, 2 gives
// 0x03). A non-empty caption is joined to the message by ". ". Every CR and every LF becomes one
// space, so "a\r\nb" turns into "a  b" with two spaces.
TEST(Log, LineFormat) {
    struct Case {
        const char* name;
        int32_t level;
        const char* caption;
        const char* message;
        std::string expected;
    } cases[] = {
        {"error with caption", 0, "DLMS COSEM", "Boom", "\x01" "DLMS COSEM. Boom"},
        {"warning", 1, "C", "w", "\x02" "C. w"},
        {"progress, empty caption", 2, "", "done", "\x03" "done"},
        {"embedded CR LF", 1, "", "a\r\nb", "\x02" "a  b"},
        {"lone LF and CR", 2, "", "\na\r", "\x03 a "},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildLogLine(c.level, c.caption, c.message), c.expected) << c.name;
    // The context goes into braces ahead of the text; an empty context leaves the text bare.
    EXPECT_EQ(ErrorLogText("PROCESS", "bad"), "{PROCESS} bad");
    EXPECT_EQ(ErrorLogText("", "bad"), "bad");
}

// Only adjacent identical lines fold, into one line with " x" and the total count. Comparison is
// case-sensitive, every rendered line ends in CR LF, and an empty log renders as an empty string.
TEST(Log, RepeatsFolded) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string expected;
    } cases[] = {
        {"three then another", {"A", "A", "A", "B"}, "A x3\r\nB\r\n"},
        {"three at the end", {"A", "A", "A"}, "A x3\r\n"},
        {"two", {"A", "A"}, "A x2\r\n"},
        {"not adjacent", {"A", "B", "A"}, "A\r\nB\r\nA\r\n"},
        {"case-sensitive", {"A", "a"}, "A\r\na\r\n"},
        {"folded twice", {"A", "A", "B", "B", "B", "A"}, "A x2\r\nB x3\r\nA\r\n"},
        {"empty", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Render(c.lines), c.expected) << c.name;
}

// The " x3" suffix exists only in rendered text. The stored line stays "A", so rendering twice
// gives no doubled suffix, and a later identical line keeps counting.
TEST(Log, RenderingLeavesStoredLinesAlone) {
    TLogDataList l;
    for (int i = 0; i < 3; ++i) l.AddLine("A");
    EXPECT_EQ(l.RenderLog(), "A x3\r\n");
    EXPECT_EQ(l.RenderLog(), "A x3\r\n") << "no second suffix";
    char small[4];
    uint32_t length = 0;
    // A 4-byte buffer is smaller than the 6 bytes of "A x3\r\n". Nothing is copied and the log
    // stays, but the needed length is still reported.
    EXPECT_EQ(l.GetLogEx(small, sizeof small, length), 0);  // too small: kept
    EXPECT_EQ(length, 6u);
    l.AddLine("A");  // still the same line: the count goes on
    EXPECT_EQ(l.RenderLog(), "A x4\r\n");
    // Four adds give one stored line whose RepeatCount is 3, the repeats beyond the first.
    EXPECT_EQ(l.Count(), 1);
    EXPECT_EQ(l.Line(0), "A");
    EXPECT_EQ(l.RepeatCount(0), 3);
}

TEST(Log, BoundedToMaxLines) {
    TLogDataList l;
    // kLogMaxLines + 1 lines push out the oldest, "0", so every index shifts by one.
    for (int32_t i = 0; i <= kLogMaxLines; ++i) l.AddLine(std::to_string(i));
    EXPECT_EQ(l.Count(), kLogMaxLines);
    EXPECT_EQ(l.Line(0), "1") << "the oldest line went";
    EXPECT_EQ(l.Line(kLogMaxLines - 1), std::to_string(kLogMaxLines));

    // The bound counts stored lines, not rendered repeats. "a", "b" folded twice and "c" are three
    // stored lines, so with MaxLines 2 only "a" drops. NoLimit set to 1 keeps all three despite
    // MaxLines 2.
    TLogDataList small;
    small.MaxLines = 2;
    EXPECT_EQ(Render({"a", "b", "b", "c"}, &small), "b x2\r\nc\r\n");
    TLogDataList unbounded;
    unbounded.MaxLines = 2;
    unbounded.NoLimit = 1;
    EXPECT_EQ(Render({"a", "b", "c"}, &unbounded), "a\r\nb\r\nc\r\n");
}

// Two identical lines render as the UTF-8 text, but GetLogEx delivers the ansi form, which is one
// byte shorter. Capacities are judged against the delivered size, so ansi.size() - 1 is one byte
// too small.
TEST(Log, GetLogExBuffers) {
    const std::string text = "\x01" "Z\xC3\xA4hler x2\r\n";      // as rendered (UTF-8)
    const std::string ansi = "\x01" "Z\xE4hler x2\r\n";          // as delivered
    struct Case {
        const char* name;
        int32_t capacity;
        bool null_buffer;
        int32_t result;
        bool emptied;
    } cases[] = {
        {"zero capacity discards", 0, false, 0, true},
        {"one byte too small keeps", static_cast<int32_t>(ansi.size()) - 1, false, 0, false},
        {"exact size copies", static_cast<int32_t>(ansi.size()), false, static_cast<int32_t>(ansi.size()), true},
        {"larger buffer copies", 100, false, static_cast<int32_t>(ansi.size()), true},
        {"negative capacity keeps", -1, false, 0, false},
        {"null buffer keeps", 100, true, 0, false},
    };
    // Each case starts from a fresh list, so a log emptied or kept by one case cannot affect the
    // next.
    for (const auto& c : cases) {
        TLogDataList l;
        l.AddLine("\x01" "Z\xC3\xA4hler");
        l.AddLine("\x01" "Z\xC3\xA4hler");
        ASSERT_EQ(l.RenderLog(), text);
        // The buffer is pre-filled with '#' so that a write past the delivered text would show up
        // at index ansi.size().
        std::string buffer(120, '#');
        uint32_t length = 0;
        EXPECT_EQ(l.GetLogEx(c.null_buffer ? nullptr : buffer.data(), c.capacity, length), c.result) << c.name;
        // The delivered length is written even when nothing is copied, so a host can size its next
        // buffer from it.
        EXPECT_EQ(length, ansi.size()) << c.name << ": the length is reported in every case";
        EXPECT_EQ(l.Count(), c.emptied ? 0 : 1) << c.name;
        if (c.result > 0) {
            EXPECT_EQ(buffer.substr(0, ansi.size()), ansi) << c.name;
            EXPECT_EQ(buffer[ansi.size()], '#') << c.name << ": nothing written beyond the text";
        }
    }
    // On an empty log the length is reset to 0 rather than left at the caller's 7.
    TLogDataList empty;
    uint32_t length = 7;
    char b[4];
    EXPECT_EQ(empty.GetLogEx(b, 0, length), 0);
    EXPECT_EQ(length, 0u);
}

// Four entries give three notifications, because the second identical "bare" folds into the stored
// line and does not notify again. Info renders with leading byte 0x03 and errors with 0x01, and
// LogError puts its command in braces as ErrorLogText does.
TEST(Log, InstanceLogNotifiesAndSwallowsErrors) {
    TlumoLog log;
    int notified = 0;
    log.OnNotify = [&] { ++notified; };
    log.Log(llInfo, "Cap", "one");
    log.LogError("Cap", "CMD", "failed");
    log.LogError("", "", "bare");
    log.LogError("", "", "bare");  // folded: the host still has the first one to collect
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(log.Lines.RenderLog(), "\x03" "Cap. one\r\n\x01" "Cap. {CMD} failed\r\n\x01" "bare x2\r\n");

    // A notifier that throws must not stop logging: the exception is swallowed and the warning is
    // still stored as the fourth line.
    log.OnNotify = [] { throw std::runtime_error("host gone"); };
    log.Log(llWarning, "", "still logged");
    EXPECT_EQ(log.Lines.Line(3), "\x02" "still logged");
    // A null instance must be accepted without an exception escaping.
    LogError(nullptr, "", "CTX", "no instance");  // only the debugger output
}

// NotifyLogChanged posts kMsgLogChanged with its second argument as WPARAM and 0 as LPARAM. The
// message window's procedure records only that message.
TEST(Log, NotifyPostsToTheHostWindow) {
    struct Seen {
        std::vector<std::pair<plat::WPARAM, plat::LPARAM>> calls;
    } seen;
    auto proc = [](void* ctx, plat::WindowHandle, uint32_t msg, plat::WPARAM w, plat::LPARAM l) -> plat::LRESULT {
        if (msg == kMsgLogChanged) static_cast<Seen*>(ctx)->calls.emplace_back(w, l);
        return 0;
    };
    plat::WindowHandle window = plat::CreateMessageWindow(proc, &seen);
    ASSERT_NE(window, 0u);
    NotifyLogChanged(window, 42);
    NotifyLogChanged(0, 43);  // no window: nothing
    // Posted messages reach proc only when pumped, so the check comes after PumpMessages; exactly
    // one call shows the zero window posted nothing.
    plat::PumpMessages();
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].first, 42u);
    EXPECT_EQ(seen.calls[0].second, 0);
    plat::DestroyMessageWindow(window);
    // Posting to a window that no longer exists must neither raise nor crash.
    NotifyLogChanged(window, 44);  // destroyed window: swallowed
}

TEST(Log, ConcurrentWritersAndCollector) {
    // Several threads log while one collects the way a host does: ask, grow the buffer to the reported
    // length, ask again. Every line arrives exactly once.
    TLogDataList log;
    // Lines are distinct per thread and index, so none fold, and the count of CR LF pairs must
    // equal kThreads * kLines.
    constexpr int kThreads = 4, kLines = 2000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) log.AddLine("t" + std::to_string(t) + "-" + std::to_string(i));
            --running;
        });
    std::string collected, buffer(64, '\0');
    // A zero result with a reported length above the buffer size means the log did not fit. The
    // buffer grows to twice that length, leaving room for lines added before the next call.
    auto collect = [&] {
        uint32_t length = 0;
        int32_t n = log.GetLogEx(buffer.data(), static_cast<int32_t>(buffer.size()), length);
        if (n > 0) collected.append(buffer.data(), static_cast<size_t>(n));
        else if (length > buffer.size()) buffer.resize(length * 2);
    };
    while (running > 0) collect();
    for (auto& w : writers) w.join();
    // After the writers end, up to three more collects drain what is left: one may only grow the
    // buffer, and the next copies.
    for (int i = 0; i < 3 && log.Count() > 0; ++i) collect();
    EXPECT_EQ(log.Count(), 0);
    size_t lines = 0;
    // Counts CR LF pairs in everything collected; a duplicated or lost line would change the
    // total.
    for (size_t p = collected.find("\r\n"); p != std::string::npos; p = collected.find("\r\n", p + 2)) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
    // The last line of the last thread must also be present, so the final drain reached the end.
    EXPECT_NE(collected.find("t3-1999\r\n"), std::string::npos);
}
