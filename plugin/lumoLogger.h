// The bounded in-memory log of one plug-in instance, collected by the host.
//
// Line format: one level character (code = level + 1), then "<caption>. " when the caption is not empty,
// then the message with every CR and LF replaced by a blank:
//
//   level 1, caption "DLMS COSEM", message "No data\r\nfrom port"  ->  "\x02DLMS COSEM. No data  from port"
//
// A line equal to the last one (exact, case-sensitive) is not stored again: the last line's repeat count
// grows instead. The count is kept beside the text and rendered as " x<count+1>" when the log is read, so
// the stored text never changes and reading twice gives the same text:
//
//   add "A", "A", "A", "B"  ->  "A x3\r\nB\r\n"          add "A", "A", "A"  ->  "A x3\r\n"
//
// The log keeps at most MaxLines lines (51200 for an instance); the oldest go first. GetLogEx renders the
// lines (each followed by CR LF), converts them to the ANSI code page and empties the log after a copy into
// a large enough buffer or a zero-capacity call; a buffer that is too small leaves the log as it was.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace lumo {

constexpr int32_t kLogMaxLines = 51200;
constexpr uint32_t kMsgLogChanged = 1809;  // posted to the host window, wParam = HostID, lParam = 0

enum TLogLevel : int32_t {
    llError = 0,
    llWarning = 1,
    llInfo = 2,
};

// The line stored for a message: level character, caption prefix, CR/LF replaced by blanks.
std::string BuildLogLine(int32_t level, const std::string& caption, const std::string& message);
// "{context} message", or just the message when the context is empty.
std::string ErrorLogText(const std::string& context, const std::string& message);

// The lines of one log with their repeat counts, guarded by one lock.
class TLogDataList {
public:
    int32_t MaxLines = kLogMaxLines;
    int32_t NoLimit = 0;  // > 0: no bound

    // Folds a repeat of the last line (returns false) or appends the line and trims from the top to
    // MaxLines (returns true).
    bool AddLine(const std::string& line);
    // All lines, each followed by CR LF; a repeated line ends in " x<count+1>".
    std::string RenderLog() const;
    void Clear();
    int32_t Count() const;
    // For inspection: text and repeat count of line i (empty/0 outside).
    std::string Line(int32_t i) const;
    int32_t RepeatCount(int32_t i) const;

    // The host's collection call. Renders the log in the ANSI code page and sets length to its byte count.
    // capacity 0: empties the log, returns 0. length > capacity: returns 0, log unchanged. Otherwise copies
    // the bytes into buffer (not zero-terminated), empties the log and returns length. A null buffer with a
    // non-zero capacity copies nothing and returns 0. Never throws.
    int32_t GetLogEx(void* buffer, int32_t capacity, uint32_t& length) noexcept;

private:
    struct TEntry {
        std::string Text;
        int32_t Repeats;  // times the line was repeated after its first occurrence
    };
    mutable std::recursive_mutex FLock;
    std::deque<TEntry> FLines;
};

// The log of one instance: the lines, the caption they carry and how the host is told about new lines.
class TlumoLog {
public:
    TLogDataList Lines;
    // Called after each added line (for example to post kMsgLogChanged); its errors are swallowed.
    std::function<void()> OnNotify;

    // Adds one line (built with the caption) and notifies when it was appended; a folded repeat needs no
    // notification, the host has not collected the line it repeats yet. Never throws.
    void Log(int32_t level, const std::string& caption, const std::string& text) noexcept;
    // Logs "{context} message" at level 0 and sends it, with ": " and the current call stack, to the
    // debugger output. Never throws.
    void LogError(const std::string& caption, const std::string& context, const std::string& message) noexcept;
    // Logs the current call stack at level 0 when there is one. Never throws.
    void LogCallStack(const std::string& caption) noexcept;
};

// As TlumoLog::LogError for an instance that may be unknown (log null): only the debugger output then.
void LogError(TlumoLog* log, const std::string& caption, const std::string& context, const std::string& message) noexcept;

// Tells the host window that the log of instance hostID has new lines: PostMessage, and when that fails
// SendMessageTimeout (abort if hung, 1000 ms). No window (0): nothing. Never throws.
void NotifyLogChanged(uint32_t window, uint32_t hostID) noexcept;

}  // namespace lumo
