// Load profiles read entry by entry, every capture delivered exactly once.
//
// A response item that names a profile generic object is not read whole. Each poll reads the profile's
// bookkeeping first: its columns (attribute 3) and capture period (4) once per association, its entries in
// use (7) and profile entries (8) every time; then the request is built again and the new captures are read:
//
//   -> C0 01 C1 00 07 01 00 63 01 00 FF 02 01 01 02 04 06 00 00 00 05 06 00 00 00 06 12 00 01 12 00 00
//      get attribute 2 of 1.0.99.1.0.255, entries 5 to 6, all columns
//   <- C4 01 C1 00 01 02 02 02 09 0C 07 EA 0C 0D 07 0A 00 00 00 FF C4 00 06 00 12 D6 87 02 02 09 0C ...
//      two rows: the capture delivered last (10:00:00, 1234567) and the next one (10:15:00, ...)
//
// Entry numbers are no position: once the buffer is full every capture shifts them by one. What identifies
// the capture delivered last is its capture time (12 bytes as the meter sent them) and a digest of its row;
// both are kept in the profile-info file beside the next entry number. A read by entry asks for the entry
// believed to hold that capture and the one after it: when the first row is that capture, the second is the
// next one to deliver; when it is not, the buffer has shifted (or was cleared) and the capture is searched by
// its time, counting from the newest entry (by the capture period where it is known, else by halving).
// Where the meter offers reads by range on the clock column, one read from the last capture time onwards
// gives every new capture at once. A capture older than the oldest one the meter holds is gone: that gap is
// logged once with its time range, nothing is filled in.
//
// The profile-info file, per meter and profile in the module's data folder, written whole (temporary file
// and rename), the four first lines as a reader without positions knows them:
//
//   dev_<data source>-<physical>-<logical>_<OBIS>.xml       (the name made safe for a file name)
//   line 1  6                                              the next entry to read
//   line 2  8~0.0.1.0.0.255~2~0|3~1.0.1.8.0.255~2~0        the columns: class~logical name~attribute~data index
//   line 3  7                                              entries in use
//   line 4  960                                            profile entries
//   line 5  07EA0C0D070A0000FFFFC400                       capture time of the capture delivered last
//   line 6  9A3F0C11D2E45B70                               digest of its row
//   line 7  1                                              reads by range: 1 work, 0 refused, empty unknown
//
// The position moves on before the rows are delivered; when it cannot be stored the read stops and nothing
// is delivered, so a restarted reader never delivers a capture twice.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "app/PluginDM_Client.h"
#include "app/PluginDM_Conn.h"
#include "dlms/DateTimeValue.h"
#include "dlms/QxDLMSClient.h"
#include "dlms/QxDateTime.h"
#include "dlms/objects/QxDLMSDemandRegister.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSProfileGeneric.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectErrors.h"
#include "dlms/objects/QxObjectFactory.h"
#include "platform/CivilDate.h"
#include "platform/Files.h"

namespace app {

const char* ProfileDataTypeText(TDlmsProfileDataType type) {
    switch (type) {
    case dpiReadEntry: return "Read entry";
    case dpiColumns: return "Columns";
    case dpiEntriesInUse: return "Entries in use";
    case dpiTotalEntries: return "Total entries";
    case dpiCapturePeriod: return "Capture period";
    default: return "";
    }
}

namespace {

// A profile-info file holds a few short lines; anything far larger is not one of ours.
constexpr std::uintmax_t kMaxInfoFileBytes = 1u << 20;
constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);
// Lines of the profile-info file (from 0).
constexpr std::size_t kLineEntry = 0, kLineTime = 4, kLineDigest = 5, kLineRange = 6, kLineCount = 7;
// Requests one profile may take within one poll beyond one per entry in use; the rest waits for the next poll.
constexpr int kExtraRequests = 64;
// Entries below the newest looked through for the capture delivered last when the times went back.
constexpr std::int32_t kScanDepth = 64;

// The lines of a profile-info file (without line ends); false when it cannot be read.
bool LoadLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxInfoFileBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return !in.bad();
}

bool SaveLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (std::string l : lines) {
        l.erase(std::remove_if(l.begin(), l.end(), [](char c) { return c == '\r' || c == '\n'; }), l.end());
        text += l + "\n";
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Replaced whole: an interrupted write leaves the previous file.
    return plat::WriteFileAtomic(path, text);
}

// The whole text (blanks around it ignored) as a decimal number within [lo, hi].
bool ParseNumber(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    std::int64_t v = 0;
    const auto r = std::from_chars(text.data() + b, text.data() + e, v);
    if (b == e || r.ec != std::errc() || r.ptr != text.data() + e || v < lo || v > hi) return false;
    out = v;
    return true;
}

std::int64_t NumberOr(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
    std::int64_t v = fallback;
    return ParseNumber(text, lo, hi, v) ? v : fallback;
}

std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t next; (next = text.find(separator, at)) != std::string::npos; at = next + 1)
        parts.push_back(text.substr(at, next - at));
    parts.push_back(text.substr(at));
    return parts;
}

std::string ToHex(const dlms::TBytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Exactly `bytes` bytes as hexadecimal digits; false for anything else.
bool FromHex(const std::string& text, std::size_t bytes, dlms::TBytes& out) {
    if (text.size() != bytes * 2) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        const auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + i + 2) return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

bool IsNumberVariant(const plat::Variant& v) {
    return v.IsInteger() || v.Type() == plat::VT_R4 || v.Type() == plat::VT_R8;
}

// The scaler exponent of a register or demand register column of attribute 2; 0 for any other column.
std::int32_t ColumnScaler(const dlms::TQxDLMSObject* o, std::int32_t attribute) {
    if (attribute != 2) return 0;
    if (const auto* reg = dynamic_cast<const dlms::TQxDLMSRegister*>(o)) return reg->FScaler;
    if (const auto* dem = dynamic_cast<const dlms::TQxDLMSDemandRegister*>(o)) return dem->FScaler;
    return 0;
}

std::string ColumnText(const dlms::TQxProfileColumn& c) {
    return std::to_string(c.FClassId) + "~" + c.FLogicalName + "~" + std::to_string(c.FAttributeIndex) + "~" +
           std::to_string(c.FDataIndex);
}

bool IsEntryRow(const TReqObisCode& e) { return e.Received && !e.name.empty() && !e.IgnoreExport && e.Entry > 0; }

// ---- capture times ----

// A capture time as the meter sent it, and what it says.
struct TCaptureTime {
    dlms::TBytes Bytes;       // the 12 bytes of the date-time; empty: none
    bool Valid = false;       // year, month, day, hour, minute and second all given
    std::int64_t WallMs = 0;  // the meter's local time, as milliseconds from 1970
    bool HasUtc = false;      // the meter gave its deviation
    std::int64_t UtcMs = 0;
};

TCaptureTime ParseCaptureTime(const dlms::TBytes& b) {
    TCaptureTime t;
    if (b.size() != 12) return t;
    t.Bytes = b;
    const unsigned year = static_cast<unsigned>(b[0] << 8 | b[1]);
    const unsigned month = b[2], day = b[3], hour = b[5], minute = b[6], second = b[7];
    unsigned hundredths = b[8];
    if (year == 0xFFFF || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return t;
    if (hundredths == 0xFF) hundredths = 0;
    if (hundredths > 99) return t;
    const std::int64_t first = plat::DaysFromCivil(year, month, 1);
    const std::int64_t next = month == 12 ? plat::DaysFromCivil(year + 1, 1, 1) : plat::DaysFromCivil(year, month + 1, 1);
    if (static_cast<std::int64_t>(day) > next - first) return t;
    t.WallMs = (first + day - 1) * 86400000LL + ((hour * 60LL + minute) * 60 + second) * 1000 + hundredths * 10LL;
    const auto deviation = static_cast<std::int16_t>(b[9] << 8 | b[10]);
    if (deviation >= -900 && deviation <= 900) {
        t.HasUtc = true;
        t.UtcMs = t.WallMs + deviation * 60000LL;  // UTC = local time + deviation
    }
    t.Valid = true;
    return t;
}

// The 12 bytes of a date-time cell (an octet string or a date-time value); empty for anything else.
dlms::TBytes CellTimeBytes(const dlms::TDlmsValue& cell) {
    if (cell.Kind() == dlms::TValueKind::Bytes) return cell.AsBytes().size() == 12 ? cell.AsBytes() : dlms::TBytes{};
    if (cell.Kind() == dlms::TValueKind::QxDateTime && !cell.IsQxDate() && !cell.IsQxTime() && cell.AsQxDateTime()) {
        dlms::TQxByteBuffer b;
        cell.AsQxDateTime()->WriteDateTime(b);
        return b.ToArray();
    }
    return {};
}

// "2026-10-25 02:30:00+01:00" (the offset when the meter gave its deviation); hexadecimal when unusable.
std::string TimeText(const TCaptureTime& t) {
    if (!t.Valid) return t.Bytes.empty() ? std::string("(none)") : ToHex(t.Bytes);
    const auto& b = t.Bytes;
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(b[0] << 8 | b[1]), b[2],
                  b[3], b[5], b[6], b[7]);
    std::string s = text;
    if (t.HasUtc) {
        const std::int64_t offset = (t.WallMs - t.UtcMs) / 60000;  // minutes ahead of UTC
        std::snprintf(text, sizeof text, "%c%02lld:%02lld", offset < 0 ? '-' : '+',
                      static_cast<long long>(std::llabs(offset) / 60), static_cast<long long>(std::llabs(offset) % 60));
        s += text;
    }
    return s;
}

// One capture as the reader knows it: its time and a digest of its whole row.
struct TCapture {
    TCaptureTime Time;
    std::uint64_t Digest = 0;
};

std::uint64_t RowDigest(const dlms::TDlmsValue::TArray& cells) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    auto mix = [&h](const std::string& text) {
        for (unsigned char c : text) {
            h ^= c;
            h *= 1099511628211ULL;
        }
    };
    for (const dlms::TDlmsValue& c : cells) {
        mix(std::to_string(static_cast<int>(c.Kind())) + ":");
        mix(c.Kind() == dlms::TValueKind::Bytes ? ToHex(c.AsBytes()) : c.ToString());
        mix("|");
    }
    return h;
}

// The same capture: the same time and the same row.
bool SameCapture(const TCapture& a, const TCapture& b) { return a.Time.Bytes == b.Time.Bytes && a.Digest == b.Digest; }

// Order of capture times: by UTC when both carry it, else by the meter's local time; 0 also when unknown.
int CompareTime(const TCaptureTime& a, const TCaptureTime& b) {
    if (!a.Valid || !b.Valid) return 0;
    const std::int64_t x = a.HasUtc && b.HasUtc ? a.UtcMs : a.WallMs;
    const std::int64_t y = a.HasUtc && b.HasUtc ? b.UtcMs : b.WallMs;
    return x < y ? -1 : x > y ? 1 : 0;
}

std::int64_t TimeDistanceMs(const TCaptureTime& later, const TCaptureTime& earlier) {
    return later.HasUtc && earlier.HasUtc ? later.UtcMs - earlier.UtcMs : later.WallMs - earlier.WallMs;
}

// ---- the position in the profile-info file ----

struct TProfilePosition {
    bool Damaged = false;   // unreadable, or a line that is not what it must be
    bool HasEntry = false;  // line 1 holds a number
    std::int32_t Entry = 0;
    bool HasLast = false;   // lines 5 and 6 hold the capture delivered last
    TCapture Last;
    int Range = -1;         // line 7
};

TProfilePosition LoadPosition(const std::string& path) {
    TProfilePosition p;
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return p;
    std::vector<std::string> lines;
    if (!LoadLines(path, lines)) {
        p.Damaged = true;
        return p;
    }
    lines.resize(std::max(lines.size(), kLineCount));
    std::int64_t n = 0;
    if (ParseNumber(lines[kLineEntry], 1, std::numeric_limits<std::int32_t>::max(), n)) {
        p.HasEntry = true;
        p.Entry = static_cast<std::int32_t>(n);
    } else if (!lines[kLineEntry].empty()) {
        p.Damaged = true;
    }
    if (!lines[kLineTime].empty() || !lines[kLineDigest].empty()) {
        dlms::TBytes time, digest;
        // A profile without a time column keeps the digest alone.
        if ((lines[kLineTime].empty() || FromHex(lines[kLineTime], 12, time)) && FromHex(lines[kLineDigest], 8, digest)) {
            p.HasLast = true;
            p.Last.Time = ParseCaptureTime(time);
            for (std::uint8_t b : digest) p.Last.Digest = p.Last.Digest << 8 | b;
        } else {
            p.Damaged = true;
        }
    }
    if (lines[kLineRange] == "0" || lines[kLineRange] == "1") p.Range = lines[kLineRange] == "1" ? 1 : 0;
    return p;
}

// Stores the next entry number, the capture delivered last and whether reads by range work; the other lines
// stay (a damaged file is replaced). False when the file cannot be written.
bool StorePosition(const std::string& path, std::int32_t nextEntry, const TCapture& last, int range) {
    if (path.empty()) return false;
    std::vector<std::string> lines;
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !LoadLines(path, lines)) lines.clear();
    lines.resize(std::max(lines.size(), kLineCount));
    lines[kLineEntry] = std::to_string(std::max(nextEntry, 1));
    lines[kLineTime] = ToHex(last.Time.Bytes);
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llX", static_cast<unsigned long long>(last.Digest));
    lines[kLineDigest] = last.Time.Bytes.empty() && last.Digest == 0 ? std::string() : digest;
    lines[kLineRange] = range < 0 ? std::string() : std::to_string(range);
    return SaveLines(path, lines);
}

// The "to" limit of a read by range: a year after the given capture time (the meter answers what it holds).
dlms::TBytes YearLater(const dlms::TBytes& time) {
    dlms::TBytes to = time;
    const unsigned year = static_cast<unsigned>(to[0] << 8 | to[1]) + 1;
    to[0] = static_cast<std::uint8_t>(year >> 8);
    to[1] = static_cast<std::uint8_t>(year);
    if (to[2] == 2 && to[3] == 29) to[3] = 28;
    to[4] = 0xFF;  // day of week not specified
    return to;
}

}  // namespace

// Where the read of one profile stands within a request.
struct TProfileCursor {
    enum TMode {
        cmFrom,       // every row from entry Anchor on is new (a new meter, or a position without capture time)
        cmAnchored,   // entry Anchor holds the capture delivered last
        cmSearch,     // the capture delivered last is searched: it lies after entry Lo and before entry Hi
        cmRange,      // a read by range from the capture time delivered last
        cmEstablish,  // the position is unknown: the newest capture is taken as delivered, nothing is delivered
        cmVerify,     // after a read by range: the newest entry must be among its rows (a clock set back hides
                      // captures from a read by time), else the profile is read by entry
        cmDone,
    };
    TMode Mode = cmDone;
    std::string File;
    std::string Prefix;  // of the log lines
    std::int32_t InUse = 0;
    std::int32_t Capacity = 0;
    std::int64_t PeriodMs = 0;
    std::size_t Width = 0;
    std::size_t TimeColumn = kNoColumn;
    std::string ClockColumn;  // logical name of the clock column (reads by range need it); empty: none
    int Range = -1;
    std::int32_t StoredEntry = 0;
    bool HasLast = false;
    TCapture Last;
    std::int32_t Anchor = 0;
    std::int32_t Lo = 0, Hi = 0, Guess = 0;
    std::int32_t From = 0, To = 0;  // entries asked by the read in flight; From 0: by range
    int Requests = 0;
    int Restarts = 0;
    int Cycle = 0;
    bool Delivered = false;
    bool BackLogged = false;
    bool Scanning = false;  // cmSearch: the newest entries are looked through for the capture delivered last
    // cmVerify: the rows of the read by range, those to deliver and the capture delivered last after them.
    std::vector<TCapture> RangeCaptures;
    dlms::TDlmsValue::TArray Stash;
    TCapture StashLast;
    std::string PendingGap;
};

namespace {

using TLog = std::function<void(int, const std::string&)>;

// A capture older than the oldest one held: the captures between are gone when the period says so.
void CheckGap(TProfileCursor& c, const TCapture& oldest, const TLog& log) {
    if (!c.HasLast || !c.Last.Time.Valid || !oldest.Time.Valid) return;
    const std::int64_t distance = TimeDistanceMs(oldest.Time, c.Last.Time);
    if (c.PeriodMs > 0 && distance <= c.PeriodMs + c.PeriodMs / 2) return;
    if (c.Mode == TProfileCursor::cmRange) {
        // Told once the read by range is confirmed.
        c.PendingGap = c.Prefix + ": Gap in the profile: the captures after " + TimeText(c.Last.Time) + " and before " +
                       TimeText(oldest.Time) + " are no longer in the meter.";
        return;
    }
    log(1, c.Prefix + ": Gap in the profile: the captures after " + TimeText(c.Last.Time) + " and before " +
               TimeText(oldest.Time) + " are no longer in the meter.");
}

// After the capture of the window row at `index` was found to be the one delivered last, or the first new
// one is at `deliverFrom`: the rows from there are delivered and the cursor stands at the last of them.
std::size_t DeliverFrom(TProfileCursor& c, const std::vector<TCapture>& rows, std::size_t from, const TLog& log) {
    for (std::size_t i = from; i < rows.size(); ++i) {
        if (c.HasLast && !c.BackLogged && CompareTime(rows[i].Time, c.Last.Time) < 0) {
            c.BackLogged = true;
            log(1, c.Prefix + ": Capture times go backwards (" + TimeText(c.Last.Time) + ", then " +
                       TimeText(rows[i].Time) + "): the meter's clock was set back.");
        }
        c.Last = rows[i];
        c.HasLast = true;
    }
    return from;
}

// The next window of a search from its bounds; false when there is none (the cursor is then done).
bool NextSearchWindow(TProfileCursor& c, const std::vector<TCapture>& rows, std::int32_t first) {
    if (c.Hi - c.Lo <= 1) {
        if (c.Hi > c.InUse) {
            // No capture newer by time: the times may have gone back. The capture delivered last is looked for
            // among the newest entries, by its row.
            c.Scanning = true;
            c.Guess = std::max(1, first - 2);
            return first > 1;
        }
        c.Guess = std::max(c.Hi - 1, 1);
        return true;
    }
    std::int32_t guess = (c.Lo + c.Hi) / 2;
    if (c.PeriodMs > 0 && !rows.empty() && rows[0].Time.Valid && c.Last.Time.Valid) {
        // Counted back from the row just read by the capture period.
        const double steps = std::round(static_cast<double>(TimeDistanceMs(rows[0].Time, c.Last.Time)) /
                                        static_cast<double>(c.PeriodMs));
        if (std::isfinite(steps) && std::fabs(steps) < 1e9) guess = first - static_cast<std::int32_t>(steps);
    }
    c.Guess = std::clamp(guess, std::max(c.Lo + 1, 1), std::max(std::min(c.Hi - 1, c.InUse), 1));
    return true;
}

// One answer of the cursor's read: which of its rows are delivered (from the index returned; rows.size(): none),
// and where the cursor stands now. moved: the capture delivered last changed.
std::size_t Step(TProfileCursor& c, const std::vector<TCapture>& rows, bool& moved, const TLog& log) {
    moved = false;
    const std::int32_t first = c.From;
    if (rows.empty()) {
        if (c.Mode != TProfileCursor::cmRange)
            log(1, c.Prefix + ": Entry " + std::to_string(first) + " was answered without a row.");
        c.Mode = TProfileCursor::cmDone;
        return 0;
    }
    const std::size_t n = rows.size();
    switch (c.Mode) {
    case TProfileCursor::cmEstablish:
        log(1, c.Prefix + ": Captures up to " + TimeText(rows.back().Time) + " count as delivered.");
        c.Last = rows.back();
        c.HasLast = true;
        c.Anchor = first + static_cast<std::int32_t>(n) - 1;
        c.Mode = TProfileCursor::cmDone;
        moved = true;
        return n;
    case TProfileCursor::cmFrom:
        DeliverFrom(c, rows, 0, log);
        c.Anchor = first + static_cast<std::int32_t>(n) - 1;
        c.Mode = c.Anchor >= c.InUse ? TProfileCursor::cmDone : TProfileCursor::cmAnchored;
        moved = true;
        return 0;
    case TProfileCursor::cmRange: {
        // Rows from the capture time delivered last on: the new ones follow that capture, or, when it is gone,
        // they are those newer than it.
        std::size_t from = n;
        for (std::size_t i = n; i-- > 0;)
            if (SameCapture(rows[i], c.Last)) {
                from = i + 1;
                break;
            }
        if (from == n && !SameCapture(rows.back(), c.Last)) {
            from = 0;
            while (from < n && CompareTime(rows[from].Time, c.Last.Time) <= 0) ++from;
            if (from == 0) CheckGap(c, rows[0], log);
        }
        c.Mode = TProfileCursor::cmDone;
        if (from >= n) return n;
        DeliverFrom(c, rows, from, log);
        c.Anchor = c.InUse;
        moved = true;
        return from;
    }
    case TProfileCursor::cmAnchored:
        if (SameCapture(rows[0], c.Last)) {
            if (n < 2) {
                c.Mode = TProfileCursor::cmDone;
                return n;
            }
            DeliverFrom(c, rows, 1, log);
            c.Anchor = first + static_cast<std::int32_t>(n) - 1;
            if (c.Anchor >= c.InUse) c.Mode = TProfileCursor::cmDone;
            moved = true;
            return 1;
        }
        // Not where it was: the buffer shifted (or was cleared). Search it.
        c.Mode = TProfileCursor::cmSearch;
        c.Lo = 0;
        c.Hi = c.InUse + 1;
        c.Restarts = 0;
        c.Scanning = false;
        break;
    default:
        break;
    }
    // Search: the window's rows narrow down where the capture delivered last lies.
    for (std::size_t i = 0; i < n; ++i)
        if (SameCapture(rows[i], c.Last)) {
            c.Anchor = first + static_cast<std::int32_t>(i);
            c.Mode = c.Anchor >= c.InUse ? TProfileCursor::cmDone : TProfileCursor::cmAnchored;
            if (i + 1 >= n) return n;
            DeliverFrom(c, rows, i + 1, log);
            c.Anchor = first + static_cast<std::int32_t>(n) - 1;
            if (c.Anchor >= c.InUse) c.Mode = TProfileCursor::cmDone;
            moved = true;
            return i + 1;
        }
    if (c.Scanning) {
        if (first > 1 && c.InUse - first < kScanDepth) {
            c.Guess = std::max(1, first - 2);
            return n;
        }
        log(1, c.Prefix + ": The newest captures are not newer than the one delivered last (" + TimeText(c.Last.Time) +
                   "), which is not among them: the meter's clock went back or its profile was cleared; newer "
                   "captures are read later.");
        c.Mode = TProfileCursor::cmDone;
        return n;
    }
    std::int32_t lo = c.Lo, hi = c.Hi;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t index = first + static_cast<std::int32_t>(i);
        if (CompareTime(rows[i].Time, c.Last.Time) > 0) {
            hi = std::min(hi, index);
            if (i > 0 && CompareTime(rows[i - 1].Time, c.Last.Time) <= 0) {
                // The capture delivered last is gone; this is the first one after it.
                DeliverFrom(c, rows, i, log);
                c.Anchor = first + static_cast<std::int32_t>(n) - 1;
                c.Mode = c.Anchor >= c.InUse ? TProfileCursor::cmDone : TProfileCursor::cmAnchored;
                moved = true;
                return i;
            }
        } else {
            lo = std::max(lo, index);
        }
    }
    if (first == 1 && CompareTime(rows[0].Time, c.Last.Time) > 0) {
        // Even the oldest capture held is newer: the read goes on from it.
        CheckGap(c, rows[0], log);
        DeliverFrom(c, rows, 0, log);
        c.Anchor = static_cast<std::int32_t>(n);
        c.Mode = c.Anchor >= c.InUse ? TProfileCursor::cmDone : TProfileCursor::cmAnchored;
        moved = true;
        return 0;
    }
    if (lo >= hi) {
        // The bounds contradict each other: the buffer shifted meanwhile. Start the search again.
        if (++c.Restarts > 3) {
            log(0, c.Prefix + ": The capture delivered last (" + TimeText(c.Last.Time) +
                       ") cannot be found in the profile; the read stops.");
            c.Mode = TProfileCursor::cmDone;
            return n;
        }
        lo = 0;
        hi = c.InUse + 1;
    }
    c.Lo = lo;
    c.Hi = hi;
    if (!NextSearchWindow(c, rows, first)) {
        log(1, c.Prefix + ": The newest capture is not newer than the one delivered last (" + TimeText(c.Last.Time) +
                   "): the meter's clock went back or its profile was cleared; newer captures are read later.");
        c.Mode = TProfileCursor::cmDone;
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The sequencer's side

dlms::TQxDLMSObject* TDlmsConn::FindObjectByCode(const std::string& code) {
    if (LastRequest && !LastRequest->Params.bLogicalRef) {
        std::int64_t sn = 0;
        return ParseNumber(code, 0, 0xFFFF, sn) ? GetObjects().FindBySN(static_cast<std::uint16_t>(sn)) : nullptr;
    }
    return GetObjects().FindByLN(0, code);
}

bool TDlmsConn::GetProfileReadEntry(const TRequestItem& r, const std::string& AObisCode, std::int32_t& AValue,
                                    TDlmsProfileDataType /*AType*/) {
    const std::string path = FOwner->ProfileInfoFileName(r, AObisCode);
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return false;
    std::vector<std::string> lines;
    if (!LoadLines(path, lines)) lines.clear();
    if (lines.size() < 2) return false;
    AValue = static_cast<std::int32_t>(NumberOr(lines[0], 1, std::numeric_limits<std::int32_t>::max(), 1));
    return true;
}

void TDlmsConn::SetProfileInfo(const TRequestItem& r, const std::string& AObisCode, const std::string& AValue,
                               TDlmsProfileDataType AType) {
    if (AType < dpiReadEntry || AType > dpiTotalEntries) return;
    const std::string path = FOwner->ProfileInfoFileName(r, AObisCode);
    if (path.empty()) return;
    std::error_code ec;
    std::vector<std::string> lines;
    if (std::filesystem::exists(path, ec) && !LoadLines(path, lines)) return;
    if (lines.size() < AType) lines.resize(AType);
    lines[AType - 1u] = AValue;
    SaveLines(path, lines);
}

void TDlmsConn::ProfileColumnsFromString(dlms::TQxDLMSProfileGeneric* pg, const std::string& AColumns) {
    if (!pg) return;
    pg->ClearCaptureObjects();
    for (const std::string& item : SplitAt(AColumns, '|')) {
        const std::vector<std::string> f = SplitAt(item, '~');
        if (f.size() < 4 || !dlms::TQxDLMSObject::IsValidLogicalName(f[1])) continue;
        const auto cls = static_cast<std::uint16_t>(NumberOr(f[0], 0, 0xFFFF, 0));
        const auto attribute = static_cast<std::uint8_t>(NumberOr(f[2], 0, 0xFF, 0));
        const auto dataIndex = static_cast<std::uint16_t>(NumberOr(f[3], 0, 0xFFFF, 0));
        // A column object the meter lists is shared, so the register's scaler, once read, scales the column.
        if (dlms::TQxDLMSObject* known = cls != 0 ? GetObjects().FindByLN(cls, f[1]) : nullptr) {
            pg->AddCaptureObject(std::make_unique<dlms::TQxDLMSCaptureObject>(known, false, dataIndex, attribute));
            continue;
        }
        std::unique_ptr<dlms::TQxDLMSObject> target = dlms::CreateObject(cls);
        target->SetLogicalName(f[1]);
        pg->AddCaptureObject(std::make_unique<dlms::TQxDLMSCaptureObject>(std::move(target), dataIndex, attribute));
    }
}

std::vector<std::pair<TReqObisCode, const dlms::TQxDLMSObject*>> TDlmsConn::ProfileReadEntries(
    const TRequestItem& r, dlms::TQxDLMSProfileGeneric& pg, const TResponseItem& item) {
    std::vector<std::pair<TReqObisCode, const dlms::TQxDLMSObject*>> out;
    auto add = [&](std::uint8_t attribute, dlms::TDataType type, TDlmsProfileDataType kind,
                   const dlms::TQxDLMSObject* object) -> TReqObisCode& {
        TReqObisCode e;
        e.Code = item.ObisCode;
        e.name = item.Name;
        e.AttrId = attribute;
        e.DataType = type;
        e.ProfileInfo = kind;
        e.IgnoreExport = kind != dpiNone;
        out.emplace_back(std::move(e), object);
        return out.back().first;
    };
    const auto& columns = pg.GetCaptureObjects();
    if (FProfilesChecked.count(item.ObisCode) == 0) {
        // The bookkeeping of this poll; the columns and the capture period once per association.
        if (columns.empty()) {
            add(3, dlms::dtVisibleString, dpiColumns, &pg);
            add(4, dlms::dtDoubleLongUnsigned, dpiCapturePeriod, &pg);
        }
        add(7, dlms::dtDoubleLongUnsigned, dpiEntriesInUse, &pg);
        add(8, dlms::dtDoubleLongUnsigned, dpiTotalEntries, &pg);
        return out;
    }
    if (columns.empty() || pg.FEntriesInUse == 0) return out;

    // The scalers of register columns, read once per association (as for a register read as an item).
    const bool ln = r.Params.bLogicalRef;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const dlms::TQxDLMSObject* t = columns[i]->FTarget;
        if (!t || (!ln && t->GetShortName() == 0)) continue;
        std::uint8_t attribute = 0;
        const auto* reg = dynamic_cast<const dlms::TQxDLMSRegister*>(t);
        const auto* dem = dynamic_cast<const dlms::TQxDLMSDemandRegister*>(t);
        if (reg && columns[i]->FAttributeIndex == 2 && reg->GetUnit() == 0)
            attribute = 3;
        else if (dem && (columns[i]->FAttributeIndex == 2 || columns[i]->FAttributeIndex == 3) && dem->FUnit == 0)
            attribute = 4;
        if (attribute == 0) continue;
        TReqObisCode& e = add(attribute, dlms::dtStructure, dpiColumnScaler, t);
        e.Code = ln ? t->GetLogicalName() : std::to_string(t->GetShortName());
        e.Column = static_cast<std::int32_t>(i);
        e.ProfileCode = item.ObisCode;
    }

    auto c = std::make_shared<TProfileCursor>();
    c->File = FOwner->ProfileInfoFileName(r, item.ObisCode);
    c->Prefix = FormatLogPrefix(&r.Params);
    c->Capacity = static_cast<std::int32_t>(std::min<std::uint32_t>(pg.FProfileEntries, 0x7FFFFFFF));
    c->InUse = static_cast<std::int32_t>(std::min<std::uint32_t>(pg.FEntriesInUse, 0x7FFFFFFF));
    if (c->Capacity > 0 && c->InUse > c->Capacity) {
        FOwner->ConnLog(1, c->Prefix + ": Entries in use " + std::to_string(c->InUse) + " above profile entries " +
                               std::to_string(c->Capacity) + ": no entry beyond " + std::to_string(c->Capacity) +
                               " is read.");
        c->InUse = c->Capacity;
    }
    c->PeriodMs = static_cast<std::int64_t>(pg.FCapturePeriod) * 1000;
    c->Width = columns.size();
    for (std::size_t i = 0; i < columns.size() && c->TimeColumn == kNoColumn; ++i) {
        const dlms::TQxDLMSObject* t = columns[i]->FTarget;
        if (!t || columns[i]->FAttributeIndex == 0) continue;
        try {
            if (t->GetUIDataType(columns[i]->FAttributeIndex) != dlms::dtDateTime) continue;
        } catch (const std::exception&) {
            continue;
        }
        c->TimeColumn = i;
        if (t->GetObjectType() == dlms::otClock && columns[i]->FAttributeIndex == 2 && columns[i]->FDataIndex == 0)
            c->ClockColumn = t->GetLogicalName();
    }
    const TProfilePosition pos = LoadPosition(c->File);
    c->Range = pos.Range;
    c->StoredEntry = pos.HasEntry ? pos.Entry : 0;
    if (pos.Damaged) {
        FOwner->ConnLog(1, c->Prefix + ": The profile position in " + c->File +
                               " cannot be read: the read goes on after the newest capture.");
        c->Mode = TProfileCursor::cmEstablish;
    } else if (pos.HasLast) {
        c->Last = pos.Last;
        c->HasLast = true;
        if (!c->ClockColumn.empty() && c->Range != 0 && c->Last.Time.Valid) {
            c->Mode = TProfileCursor::cmRange;
        } else {
            c->Mode = TProfileCursor::cmAnchored;
            c->Anchor = std::clamp(pos.HasEntry ? pos.Entry - 1 : c->InUse, 1, c->InUse);
        }
    } else if (pos.HasEntry && pos.Entry <= c->InUse) {
        // A position without capture time (written by an earlier version): the entry number is all there is.
        c->Mode = TProfileCursor::cmFrom;
        c->Anchor = pos.Entry;
    } else if (pos.HasEntry && pos.Entry == c->InUse + 1) {
        if (c->Capacity > 0 && c->InUse >= c->Capacity)
            FOwner->ConnLog(1, c->Prefix + ": The profile position holds no capture time and the profile is full: "
                                           "captures made since the last read may be missing.");
        c->Mode = TProfileCursor::cmEstablish;
    } else {
        // A new meter, or one whose profile holds fewer entries than read before (it was cleared).
        c->Mode = TProfileCursor::cmFrom;
        c->Anchor = 1;
    }
    TReqObisCode& e = add(2, pg.GetUIDataType(2), dpiNone, &pg);
    e.Entry = 1;
    e.MaxEntry = c->InUse;
    e.Cursor = std::move(c);
    return out;
}

std::int32_t TDlmsConn::SendProfileEntryRead(TReqObisCode& e, const dlms::TQxDLMSProfileGeneric& pg) {
    // What arrives for this read alone decides how the read goes on.
    e.Received = false;
    e.Rows.clear();
    e.RowEntry.clear();
    e.RowUtc.clear();
    e.Value = plat::Variant::Null();
    if (!e.Cursor) {
        FOwner->ConnLog(2, FormatLogPrefix(nullptr) + ": Reading entry " + std::to_string(e.Entry) + " from " +
                               std::to_string(e.MaxEntry));
        return SendFirstPart(ReadRowsByEntry(pg.GetName(), pg.GetColumns(), static_cast<std::uint32_t>(e.Entry), 1),
                             true);
    }
    TProfileCursor& c = *e.Cursor;
    ++c.Requests;
    if (c.Mode == TProfileCursor::cmRange) {
        c.From = c.To = 0;
        FOwner->ConnLog(2, c.Prefix + ": Reading the captures from " + TimeText(c.Last.Time) + " on by range");
        dlms::TQxByteBuffer sel(64);
        sel.SetUInt8(1);  // range descriptor
        sel.SetUInt8(dlms::dtStructure);
        sel.SetUInt8(4);
        sel.SetUInt8(dlms::dtStructure);  // restricting object: the clock column
        sel.SetUInt8(4);
        sel.SetUInt8(dlms::dtLongUnsigned);
        sel.SetUInt16(dlms::otClock);
        sel.SetUInt8(dlms::dtOctetString);
        sel.SetUInt8(6);
        sel.SetArray(dlms::LogicalNameBytes(c.ClockColumn));
        sel.SetUInt8(dlms::dtInteger);
        sel.SetUInt8(2);
        sel.SetUInt8(dlms::dtLongUnsigned);
        sel.SetUInt16(0);
        sel.SetUInt8(dlms::dtOctetString);
        sel.SetUInt8(12);
        sel.SetArray(c.Last.Time.Bytes);
        sel.SetUInt8(dlms::dtOctetString);
        sel.SetUInt8(12);
        sel.SetArray(YearLater(c.Last.Time.Bytes));
        sel.SetUInt8(dlms::dtArray);  // every column
        sel.SetUInt8(0);
        Settings().ResetBlockIndex();
        return SendFirstPart(Read(pg.GetName(), dlms::otProfileGeneric, 2, &sel), true);
    }
    switch (c.Mode) {
    case TProfileCursor::cmFrom: c.From = c.To = c.Anchor; break;
    case TProfileCursor::cmVerify: c.From = c.To = c.InUse; break;
    case TProfileCursor::cmAnchored: c.From = c.Anchor; c.To = std::min(c.Anchor + 1, c.InUse); break;
    case TProfileCursor::cmSearch: c.From = c.Guess; c.To = std::min(c.Guess + 1, c.InUse); break;
    default: c.From = c.To = c.InUse; break;
    }
    c.From = std::clamp(c.From, 1, std::max(c.InUse, 1));
    c.To = std::clamp(c.To, c.From, std::max(c.InUse, 1));
    FOwner->ConnLog(2, c.Prefix + (c.From == c.To ? ": Reading entry " + std::to_string(c.From)
                                                  : ": Reading entries " + std::to_string(c.From) + " to " +
                                                        std::to_string(c.To)) +
                           " from " + std::to_string(c.InUse));
    return SendFirstPart(ReadRowsByEntry(pg.GetName(), pg.GetColumns(), static_cast<std::uint32_t>(c.From),
                                         static_cast<std::uint32_t>(c.To - c.From + 1)),
                         true);
}

void TDlmsConn::ProfileReadFailed(TReqObisCode& e) {
    TProfileCursor& c = *e.Cursor;
    if (c.Mode == TProfileCursor::cmRange) {
        // Refused: entries are read by number from now on (and the answer is remembered).
        FOwner->ConnLog(1, c.Prefix + ": The meter does not read the profile by range; it is read by entry.");
        c.Range = 0;
        std::vector<std::string> lines;
        std::error_code ec;
        if (std::filesystem::exists(c.File, ec) && LoadLines(c.File, lines)) {
            lines.resize(std::max(lines.size(), kLineCount));
            lines[kLineRange] = "0";
            SaveLines(c.File, lines);
        }
        c.Mode = TProfileCursor::cmAnchored;
        c.Anchor = std::clamp(c.StoredEntry > 0 ? c.StoredEntry - 1 : c.InUse, 1, std::max(c.InUse, 1));
        return;
    }
    FOwner->ConnLog(1, c.Prefix + ": The profile read brought no answer; it goes on at the next poll.");
    c.Mode = TProfileCursor::cmDone;
}

bool TDlmsConn::ContinueProfileRead() {
    // The object-list command reads each attribute once; it never walks a profile's entries.
    if (IsReadListRequest() || !LastRequest) return false;
    const std::string P = FormatLogPrefix(nullptr);

    // A poll's bookkeeping was read: the request is built again, now with the reads of the new captures.
    bool bookkeeping = false, work = false;
    for (const TReqObisCode& e : FReadReqObis) {
        if (e.ProfileInfo != dpiEntriesInUse && e.ProfileInfo != dpiTotalEntries && e.ProfileInfo != dpiColumns &&
            e.ProfileInfo != dpiCapturePeriod)
            continue;
        bookkeeping = true;
        FProfilesChecked.insert(e.Code);
        const auto* pg = dynamic_cast<const dlms::TQxDLMSProfileGeneric*>(FindObjectByCode(e.Code));
        work = work || (pg && !pg->GetCaptureObjects().empty() && pg->FEntriesInUse > 0);
    }
    if (bookkeeping) {
        if (!work) {
            FOwner->ConnLog(2, P + ": There is no new data to read.");
            CompleteRequest(parser::rcsSuccess);
            return true;
        }
        FReadReqObisIdx = 0;
        SendDataRequest(LastRequest, false);
        return true;
    }

    bool cursors = false, more = false, delivered = false;
    for (TReqObisCode& e : FReadReqObis) {
        if (!e.Cursor) continue;
        cursors = true;
        TProfileCursor& c = *e.Cursor;
        if (c.Mode != TProfileCursor::cmDone && !e.Received) ProfileReadFailed(e);
        if (c.Mode != TProfileCursor::cmDone && c.Requests >= c.InUse + kExtraRequests) {
            FOwner->ConnLog(1, c.Prefix + ": The profile read stops after " + std::to_string(c.Requests) +
                                   " requests; it goes on at the next poll.");
            c.Mode = TProfileCursor::cmDone;
        }
        more = more || c.Mode != TProfileCursor::cmDone;
        delivered = delivered || c.Delivered;
    }
    if (!cursors) return false;
    if (!more) {
        if (!delivered) FOwner->ConnLog(2, P + ": There is no new data to read.");
        return false;
    }
    // The next round: the request's other values again, and the profiles whose read goes on.
    std::vector<TReqObisCode> keep;
    std::vector<const dlms::TQxDLMSObject*> objects;
    for (std::size_t i = 0; i < FReadReqObis.size() && i < FReadObjects.size(); ++i) {
        TReqObisCode& e = FReadReqObis[i];
        const bool ordinary = e.Entry <= 0 && e.ProfileInfo == dpiNone;
        if (!ordinary && !(e.Cursor && e.Cursor->Mode != TProfileCursor::cmDone)) continue;
        e.Received = false;
        e.Data.clear();
        e.Rows.clear();
        e.RowEntry.clear();
        e.RowUtc.clear();
        e.Value = plat::Variant::Null();
        if (e.Cursor) ++e.Cursor->Cycle;
        keep.push_back(std::move(e));
        objects.push_back(FReadObjects[i]);
    }
    FReadReqObis = std::move(keep);
    FReadObjects = std::move(objects);
    FReadReqObisIdx = 0;
    SendDataRequest2();
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The device client's side

std::string TDlmsClient::ProfileInfoFileName(const TRequestItem& request, const std::string& key) {
    return MeterFileName(request.Params, "dev_", "_" + key + ".xml");
}

bool TDlmsClient::HandleProfileInfo(int index, const dlms::TDlmsValue& value) {
    std::vector<TReqObisCode>& entries = FConn->ReadReqObis();
    if (index < 0 || index >= static_cast<int>(entries.size())) return false;
    TReqObisCode& e = entries[static_cast<std::size_t>(index)];
    if (e.Entry <= 0 && e.ProfileInfo == dpiNone) return false;  // an ordinary value
    const TRequestItem* r = FConn->LastRequest;
    const std::string prefix = FConn->FormatLogPrefix(nullptr);

    if (e.ProfileInfo == dpiColumnScaler) {
        auto* pg = dynamic_cast<dlms::TQxDLMSProfileGeneric*>(FConn->FindObjectByCode(e.ProfileCode));
        if (!pg || e.Column < 0 || static_cast<std::size_t>(e.Column) >= pg->GetCaptureObjects().size()) return true;
        dlms::TQxDLMSObject* t = pg->GetCaptureObjects()[static_cast<std::size_t>(e.Column)]->FTarget;
        std::int32_t exponent = 0;
        std::uint8_t unit = 0;
        try {
            dlms::TQxDLMSRegister::ParseScalerUnit(value, exponent, unit);
        } catch (const std::exception&) {
            return true;  // the column stays unscaled
        }
        if (auto* reg = dynamic_cast<dlms::TQxDLMSRegister*>(t)) {
            reg->FScaler = exponent;
            reg->SetUnit(unit);
        } else if (auto* dem = dynamic_cast<dlms::TQxDLMSDemandRegister*>(t)) {
            dem->FScaler = exponent;
            dem->FUnit = unit;
        }
        return true;
    }
    auto* pg = dynamic_cast<dlms::TQxDLMSProfileGeneric*>(FConn->FindObjectByCode(e.Code));

    if (e.ProfileInfo == dpiNone) {
        if (e.Cursor) {
            HandleProfileAnswer(e, pg, value);
            return true;
        }
        // An entry read without a position (not made by this reader): decoded as it comes.
        if (pg) {
            try {
                DecodeProfileRows(*pg, e, value);
            } catch (const std::exception& x) {
                ConnLog(0, "Unable to decode response record: " + std::string(x.what()));
            }
        }
        return true;
    }
    if (value.IsEmpty()) return true;
    e.Received = true;
    switch (e.ProfileInfo) {
    case dpiEntriesInUse:
    case dpiTotalEntries:
    case dpiCapturePeriod: {
        e.Value = ValueToVariantTyped(value, e.DataType);
        if (pg) {
            try {
                FConn->UpdateValue(*pg, e.AttrId, value);
            } catch (const std::exception&) {
                // the bookkeeping below does not depend on the object
            }
        }
        std::string text = value.ToString();
        if (IsNumberVariant(e.Value)) text = std::to_string(e.Value.AsInt64());
        if (r && e.ProfileInfo != dpiCapturePeriod) FConn->SetProfileInfo(*r, e.Code, text, e.ProfileInfo);
        ConnLog(2, prefix + ": " + ProfileDataTypeText(e.ProfileInfo) + " = " + value.ToString());
        break;
    }
    case dpiColumns: {
        if (!value.IsArray()) break;
        std::string text;
        for (const dlms::TDlmsValue& item : value.AsArray()) {
            dlms::TQxProfileColumn column;
            if (!dlms::TQxDLMSProfileGeneric::ReadColumn(item, column)) {
                ConnLog(0, "ProfileInfo.Columns: Invalid structure format.");
                return true;
            }
            if (!text.empty()) text += "|";
            text += ColumnText(column);
        }
        if (pg) FConn->ProfileColumnsFromString(pg, text);
        if (r) FConn->SetProfileInfo(*r, e.Code, text, dpiColumns);
        break;
    }
    default:
        break;
    }
    return true;
}

void TDlmsClient::HandleProfileAnswer(TReqObisCode& e, dlms::TQxDLMSProfileGeneric* pg, const dlms::TDlmsValue& value) {
    TProfileCursor& c = *e.Cursor;
    e.Received = true;
    const TLog log = [this](int level, const std::string& text) { ConnLog(level, text); };
    if (!pg) {
        c.Mode = TProfileCursor::cmDone;
        return;
    }
    if (!value.IsArray()) {
        ConnLog(0, c.Prefix + ": Unable to decode response record: the answer holds no rows; the read stops.");
        c.Mode = TProfileCursor::cmDone;
        return;
    }
    const dlms::TDlmsValue::TArray& rows = value.AsArray();
    std::vector<TCapture> captures;
    captures.reserve(rows.size());
    for (const dlms::TDlmsValue& row : rows) {
        if (!row.IsArray() || row.AsArray().size() != c.Width) {
            ConnLog(0, c.Prefix + ": An entry answer holds " +
                           std::to_string(row.IsArray() ? row.AsArray().size() : 0) + " values in a row, the profile has " +
                           std::to_string(c.Width) + " columns; the read stops.");
            c.Mode = TProfileCursor::cmDone;
            return;
        }
        TCapture capture;
        if (c.TimeColumn != kNoColumn) capture.Time = ParseCaptureTime(CellTimeBytes(row.AsArray()[c.TimeColumn]));
        capture.Digest = RowDigest(row.AsArray());
        captures.push_back(std::move(capture));
    }
    bool range = c.Mode == TProfileCursor::cmRange;
    bool moved = false;
    std::size_t from = 0;
    dlms::TDlmsValue::TArray verified;
    if (range) {
        // Delivered only once the newest entry is found among these rows.
        const TCapture before = c.Last;
        const bool hadLast = c.HasLast;
        from = Step(c, captures, moved, log);
        c.RangeCaptures = captures;
        c.Stash.clear();
        if (moved) c.Stash.assign(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end());
        c.StashLast = c.Last;
        c.Last = before;
        c.HasLast = hadLast;
        c.Mode = TProfileCursor::cmVerify;
        return;
    }
    if (c.Mode == TProfileCursor::cmVerify) {
        bool found = false;
        for (const TCapture& k : c.RangeCaptures) found = found || (!captures.empty() && SameCapture(k, captures[0]));
        // A capture made since the read by range is newer than all its rows.
        found = found || (!captures.empty() && !c.RangeCaptures.empty() &&
                          CompareTime(captures[0].Time, c.RangeCaptures.back().Time) > 0);
        if (!found) {
            c.PendingGap.clear();
            ConnLog(1, c.Prefix + ": The read by range misses captures the meter holds (its clock went back?); "
                                  "the profile is read by entry.");
            c.Mode = TProfileCursor::cmAnchored;
            c.Anchor = std::clamp(c.StoredEntry > 0 ? c.StoredEntry - 1 : c.InUse, 1, std::max(c.InUse, 1));
            c.Stash.clear();
            return;
        }
        c.Mode = TProfileCursor::cmDone;
        if (!c.PendingGap.empty()) ConnLog(1, c.PendingGap);
        c.PendingGap.clear();
        if (c.Stash.empty()) return;
        c.Last = c.StashLast;
        c.HasLast = true;
        c.Anchor = c.InUse;
        verified = std::move(c.Stash);
        c.Stash.clear();
        moved = true;
        range = true;
    } else {
        from = Step(c, captures, moved, log);
    }
    if (!moved) return;
    if (!StorePosition(c.File, c.Anchor + 1, c.Last, range ? 1 : c.Range)) {
        ConnLog(0, c.Prefix + ": The profile position cannot be stored in " + c.File + "; the read stops.");
        c.Mode = TProfileCursor::cmDone;
        return;
    }
    if (range) c.Range = 1;
    dlms::TDlmsValue::TArray deliver;
    if (range)
        deliver = std::move(verified);
    else if (from < rows.size())
        deliver.assign(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end());
    if (deliver.empty()) return;
    // Entry numbers: those read; after a read by range, counted back from the newest.
    const std::int32_t firstEntry =
        range ? std::max(1, c.InUse - static_cast<std::int32_t>(deliver.size()) + 1)
              : c.From + static_cast<std::int32_t>(from);
    e.Entry = std::max(firstEntry, 1);
    try {
        DecodeProfileRows(*pg, e, dlms::TDlmsValue(std::move(deliver)));
    } catch (const std::exception& x) {
        ConnLog(0, "Unable to decode response record: " + std::string(x.what()));
    }
    c.Delivered = c.Delivered || !e.Rows.empty();
}

void TDlmsClient::DecodeProfileRows(dlms::TQxDLMSProfileGeneric& pg, TReqObisCode& e, const dlms::TDlmsValue& value) {
    e.Received = true;
    e.Rows.clear();
    e.RowEntry.clear();
    e.RowUtc.clear();
    e.Value = plat::Variant::Null();
    const auto& columns = pg.GetCaptureObjects();
    if (columns.empty() || !value.IsArray()) return;

    // What each column needs, looked up once per reply.
    struct TColumn {
        dlms::TQxDLMSObject* Target = nullptr;
        std::int32_t Attribute = 0;
        std::uint8_t Type = 0;
        std::int32_t Scaler = 0;
        std::string Name;
    };
    std::vector<TColumn> info(columns.size());
    std::size_t timeColumn = kNoColumn;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        TColumn& c = info[i];
        c.Target = columns[i]->FTarget;
        c.Attribute = columns[i]->FAttributeIndex;
        if (!c.Target) continue;
        c.Name = c.Target->GetLogicalName();
        if (c.Attribute != 0) {
            try {
                c.Type = c.Target->GetUIDataType(c.Attribute);
            } catch (const std::exception&) {
                c.Type = 0;
            }
        }
        if (c.Type == dlms::dtDateTime && timeColumn == kNoColumn) timeColumn = i;
    }

    const dlms::TDlmsValue::TArray& rows = value.AsArray();
    e.Rows.reserve(rows.size());
    std::size_t cellCount = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const dlms::TDlmsValue& row = rows[r];
        // A row wider than the column list cannot be matched to the columns: it is left out.
        if (!row.IsArray() || row.AsArray().size() > columns.size()) continue;
        const dlms::TDlmsValue::TArray& cells = row.AsArray();
        TProfileRow out;
        out.reserve(cells.size());
        plat::Variant utc = plat::Variant::Null();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const dlms::TDlmsValue& cell = cells[i];
            TColumn& c = info[i];
            if (cell.IsEmpty() || !c.Target) continue;
            if (c.Type == dlms::dtDateTime) {
                // A date-time whose date or time is not fully given is no point in time: empty, not 1900-01-01.
                const TCaptureTime t = ParseCaptureTime(CellTimeBytes(cell));
                if (!t.Valid) {
                    out.push_back(TProfileCell{c.Name, plat::Variant::Null()});
                    continue;
                }
                if (i == timeColumn && t.HasUtc) utc = plat::Variant::Date(dlms::UnixMsToDateTime(t.UtcMs));
            }
            if (c.Type != 0) {
                try {
                    FConn->UpdateValue(*c.Target, c.Attribute, cell);
                } catch (const std::exception&) {
                    // the column object keeps its previous value; the row still gets this one
                }
            }
            plat::Variant v = ValueToVariantTyped(cell, c.Type);
            // The scaler may have been read since the previous row (the column object is shared).
            c.Scaler = ColumnScaler(c.Target, c.Attribute);
            if (c.Scaler != 0 && IsNumberVariant(v)) {
                try {
                    v = plat::Variant(dlms::TQxDLMSRegister::Scale(v.AsDouble(), c.Scaler));
                } catch (const std::exception&) {
                    // left unscaled
                }
            }
            out.push_back(TProfileCell{c.Name, std::move(v)});
        }
        cellCount += out.size();
        if (out.empty()) continue;
        e.Rows.push_back(std::move(out));
        e.RowEntry.push_back(e.Entry > 0 ? e.Entry + static_cast<std::int32_t>(r) : 0);
        e.RowUtc.push_back(utc);
    }
    if (cellCount == 0) return;
    std::vector<plat::Variant> pairs;
    pairs.reserve(cellCount * 2);
    for (const TProfileRow& row : e.Rows)
        for (const TProfileCell& cell : row) {
            pairs.emplace_back(cell.Name);
            pairs.push_back(cell.Value);
        }
    e.Value = plat::Variant::Array(std::move(pairs));
}

namespace {

// The entry read and its row that row `row` of a completed read stands for (rows of each entry read in
// turn); none: null.
const TReqObisCode* RowOwner(const std::vector<TReqObisCode>& entries, std::size_t row, std::size_t& local) {
    for (const TReqObisCode& e : entries) {
        if (!IsEntryRow(e)) continue;
        if (row < e.Rows.size()) {
            local = row;
            return &e;
        }
        row -= e.Rows.size();
    }
    return nullptr;
}

}  // namespace

int TDlmsClient::AddEntryValues(lumo::TParsedDataList& list, const std::vector<TReqObisCode>& entries,
                                std::size_t row) {
    int count = 0;
    std::size_t local = 0;
    const TReqObisCode* owner = RowOwner(entries, row, local);
    for (const TReqObisCode& e : entries) {
        if (!e.Received || e.name.empty() || e.IgnoreExport) continue;
        if (e.Entry <= 0) {
            list.Add(e.name, e.Value);
            ++count;
            continue;
        }
        if (&e != owner) continue;
        if (local < e.RowEntry.size() && e.RowEntry[local] > 0) list.Add("ENTRY", plat::Variant(e.RowEntry[local]));
        if (local < e.RowUtc.size() && !e.RowUtc[local].IsNull()) {
            list.Add("CAPTURE_TIME_UTC", e.RowUtc[local]);
            ++count;
        }
        for (const TProfileCell& cell : e.Rows[local]) {
            std::string name = cell.Name;
            std::replace(name.begin(), name.end(), '.', '_');
            list.Add(e.name + "_" + name, cell.Value);
            ++count;
        }
    }
    return count;
}

std::size_t ProfileRowCount(const std::vector<TReqObisCode>& entries) {
    std::size_t rows = 0;
    bool followUp = false;
    for (const TReqObisCode& e : entries) {
        if (IsEntryRow(e)) rows += e.Rows.size();
        followUp = followUp || (e.Cursor && e.Cursor->Cycle > 0);
    }
    // A later round of a profile read that brought no capture repeats no row of the request's other values.
    if (rows == 0) return followUp ? 0 : 1;
    return rows;
}

const plat::Variant* ProfileCaptureTime(const std::vector<TReqObisCode>& entries, std::size_t row) {
    std::size_t local = 0;
    const TReqObisCode* e = RowOwner(entries, row, local);
    if (!e) return nullptr;
    for (const TProfileCell& cell : e->Rows[local])
        if (cell.Value.Type() == plat::VT_DATE) return &cell.Value;
    return nullptr;
}

}  // namespace app
