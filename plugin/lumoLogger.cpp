// Bounded instance log with folded repeats.
#include "plugin/lumoLogger.h"

#include <cstdint>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/Debug.h"
#include "platform/Messages.h"

namespace lumo {

namespace {

// Replaces each CR and LF with one blank, so a stored line never spans several rendered lines.
void AppendOneLine(std::string& out, const std::string& text) {
    for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

std::string BuildLogLine(int32_t level, const std::string& caption, const std::string& message) {
    std::string line;
    line.reserve(1 + caption.size() + 2 + message.size());
    // The level is stored as the character with code level + 1, so llError (0) becomes byte 1.
    line.push_back(static_cast<char>(level + 1));
    if (!caption.empty()) {
        AppendOneLine(line, caption);
        line += ". ";
    }
    AppendOneLine(line, message);
    return line;
}

std::string ErrorLogText(const std::string& context, const std::string& message) {
    if (context.empty()) return message;
    return "{" + context + "} " + message;
}

// ---- TLogDataList ----

bool TLogDataList::AddLine(const std::string& line) {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // Only an exact match with the last line folds. "A","B","A" keeps three entries.
    if (!FLines.empty() && FLines.back().Text == line) {
        // Saturates at INT32_MAX instead of overflowing; the return of false tells Log not to
        // notify.
        if (FLines.back().Repeats < INT32_MAX) ++FLines.back().Repeats;
        return false;
    }
    FLines.push_back(TEntry{line, 0});
    // A positive NoLimit turns trimming off; otherwise the oldest entries are dropped until at
    // most MaxLines remain.
    if (NoLimit <= 0) {
        while (static_cast<int64_t>(FLines.size()) > MaxLines && !FLines.empty()) FLines.pop_front();
    }
    return true;
}

std::string TLogDataList::RenderLog() const {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    size_t total = 0;
    // 14 extra bytes cover " x", up to ten digits of the count and CR LF.
    for (const TEntry& e : FLines) total += e.Text.size() + 14;
    std::string out;
    out.reserve(total);
    for (const TEntry& e : FLines) {
        out += e.Text;
        // Repeats counts the extra occurrences, so three adds of "A" store Repeats 2 and render "A
        // x3".
        if (e.Repeats > 0) {
            out += " x";
            out += std::to_string(static_cast<int64_t>(e.Repeats) + 1);
        }
        out += "\r\n";
    }
    return out;
}

void TLogDataList::Clear() {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    FLines.clear();
}

int32_t TLogDataList::Count() const {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    return static_cast<int32_t>(FLines.size());
}

std::string TLogDataList::Line(int32_t i) const {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    if (i < 0 || static_cast<size_t>(i) >= FLines.size()) return std::string();
    return FLines[static_cast<size_t>(i)].Text;
}

int32_t TLogDataList::RepeatCount(int32_t i) const {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    if (i < 0 || static_cast<size_t>(i) >= FLines.size()) return 0;
    return FLines[static_cast<size_t>(i)].Repeats;
}

int32_t TLogDataList::GetLogEx(void* buffer, int32_t capacity, uint32_t& length) noexcept {
    length = 0;
    try {
        // The lock is recursive because RenderLog takes it again while this call holds it. Holding
        // it across render and clear keeps lines added in between from being lost.
        std::lock_guard<std::recursive_mutex> guard(FLock);
        const std::string text = plat::Utf8ToAnsi(RenderLog());
        // The byte count must fit the int32 return value; a larger log returns 0 with length 0.
        if (text.size() > 0x7FFFFFFFu) return 0;
        length = static_cast<uint32_t>(text.size());
        if (length == 0) return 0;
        // length is already set here, so a caller can learn the needed size; a zero capacity,
        // however, discards the log.
        if (capacity == 0) {
            FLines.clear();
            return 0;
        }
        // With a negative capacity, a too-small one or a null buffer, nothing is copied and the
        // log stays unchanged.
        if (capacity < 0 || length > static_cast<uint32_t>(capacity) || !buffer) return 0;
        std::memcpy(buffer, text.data(), text.size());
        FLines.clear();
        return static_cast<int32_t>(length);
    } catch (...) {
        return 0;
    }
}

// ---- TlumoLog ----

void TlumoLog::Log(int32_t level, const std::string& caption, const std::string& text) noexcept {
    try {
        // Any failure to build or store the line ends the call silently, keeping the noexcept
        // promise.
        if (!Lines.AddLine(BuildLogLine(level, caption, text))) return;
    } catch (...) {
        return;
    }
    // Outside the list's lock: the host may collect the log from inside the notification.
    try {
        if (OnNotify) OnNotify();
    } catch (...) {
    }
}

void TlumoLog::LogError(const std::string& caption, const std::string& context, const std::string& message) noexcept {
    lumo::LogError(this, caption, context, message);
}

void TlumoLog::LogCallStack(const std::string& caption) noexcept {
    try {
        const std::string stack = plat::CallStackText(1);
        if (!stack.empty()) Log(llError, caption, stack);
    } catch (...) {
    }
}

void LogError(TlumoLog* log, const std::string& caption, const std::string& context, const std::string& message) noexcept {
    try {
        const std::string text = ErrorLogText(context, message);
        if (log) log->Log(llError, caption, text);
        // The debugger output gets the text even when log is null; plat::CallStackText is called
        // only when output is enabled.
        if (plat::DebugOutputEnabled()) plat::OutputDebugString(text + ": " + plat::CallStackText(1));
    } catch (...) {
    }
}

void NotifyLogChanged(uint32_t window, uint32_t hostID) noexcept {
    if (window == 0) return;
    try {
        // SendMessageTimeout is tried only when posting fails; its result is ignored.
        if (plat::PostMessage(window, kMsgLogChanged, hostID, 0)) return;
        plat::LRESULT result = 0;
        plat::SendMessageTimeout(window, kMsgLogChanged, hostID, 0, plat::SMTO_ABORTIFHUNG, 1000, &result);
    } catch (...) {
    }
}

}  // namespace lumo
