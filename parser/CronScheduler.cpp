#include "parser/CronScheduler.h"

#include <algorithm>

#include "platform/TimeZone.h"
#include "plugin/lumoPluginText.h"

namespace parser {

// ---- civil time (proleptic Gregorian calendar, days counted from 1970-01-01) ----

namespace {

std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static const int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m];
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 1 = Sunday ... 7 = Saturday; 1970-01-01 was a Thursday.
int DayOfWeek(std::int64_t days) { return static_cast<int>(((days % 7) + 7 + 4) % 7) + 1; }

}  // namespace

std::int64_t CivilToSeconds(int year, int month, int day, int hour, int minute, int second) {
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

TCivilTime SecondsToCivil(std::int64_t seconds) {
    const std::int64_t days = FloorDiv(seconds, 86400);
    const std::int64_t rest = seconds - days * 86400;
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    TCivilTime c{};
    c.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.Year = static_cast<int>(yoe + era * 400 + (c.Month <= 2));
    c.Hour = static_cast<int>(rest / 3600);
    c.Minute = static_cast<int>(rest / 60 % 60);
    c.Second = static_cast<int>(rest % 60);
    c.DayOfWeek = DayOfWeek(days);
    return c;
}

std::int64_t LocalNowSeconds() { return plat::UtcToLocal(FloorDiv(plat::UtcNowMs(), 1000)); }

std::int64_t UtcNowSeconds() { return FloorDiv(plat::UtcNowMs(), 1000); }

// ---- parsing ----

namespace {

int ParseNumber(const std::string& s, const char* field) {
    if (s.empty() || s.size() > 4 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw ECronError(std::string("Invalid cron ") + field + " value \"" + s + "\"");
    return std::stoi(s);
}

// Calls set(v) for every value the field selects within lo..hi. lastDay receives an "L" item.
template <class TSet>
void ParseField(const std::string& text, const char* field, int lo, int hi, bool* lastDay, TSet set) {
    for (const std::string& item : lumo::SplitFields(text, ',')) {
        if (lastDay && item == "L") {
            *lastDay = true;
            continue;
        }
        const size_t slash = item.find('/');
        const std::string base = item.substr(0, slash);
        int step = 1;
        if (slash != std::string::npos) {
            step = ParseNumber(item.substr(slash + 1), field);
            if (step < 1) throw ECronError(std::string("Invalid cron ") + field + " step \"" + item + "\"");
        }
        int a = lo, b = hi;
        if (base != "*" && base != "?") {
            const size_t dash = base.find('-');
            if (dash == std::string::npos) {
                a = ParseNumber(base, field);
                b = slash == std::string::npos ? a : hi;
            } else {
                a = ParseNumber(base.substr(0, dash), field);
                b = ParseNumber(base.substr(dash + 1), field);
            }
        }
        if (a < lo || b > hi || a > b)
            throw ECronError(std::string("Invalid cron ") + field + " \"" + item + "\" (allowed " + std::to_string(lo) +
                             "-" + std::to_string(hi) + ")");
        for (int v = a; v <= b; v += step) set(v);
    }
}

template <size_t N>
int NextSet(const std::bitset<N>& bits, int from, int hi) {
    for (int v = from; v <= hi; ++v)
        if (bits[static_cast<size_t>(v)]) return v;
    return -1;
}

}  // namespace

std::vector<std::string> SplitCronFields(const std::string& text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i > start) fields.emplace_back(text, start, i - start);
    }
    return fields;
}

TCronSchedule::TCronSchedule(const std::string& text) : FText(text) {
    std::vector<std::string> fields = SplitCronFields(text);
    if (fields.empty()) throw ECronError("Empty cron text");
    if (fields.size() > 7) throw ECronError("Too many cron fields in \"" + text + "\"");
    fields.resize(7, "*");
    ParseField(fields[0], "seconds", 0, 59, nullptr, [&](int v) { FSec.set(static_cast<size_t>(v)); });
    ParseField(fields[1], "minutes", 0, 59, nullptr, [&](int v) { FMin.set(static_cast<size_t>(v)); });
    ParseField(fields[2], "hours", 0, 23, nullptr, [&](int v) { FHour.set(static_cast<size_t>(v)); });
    ParseField(fields[3], "day of month", 1, 31, &FLastDay, [&](int v) { FDay.set(static_cast<size_t>(v)); });
    ParseField(fields[4], "month", 1, 12, nullptr, [&](int v) { FMon.set(static_cast<size_t>(v)); });
    ParseField(fields[5], "day of week", 1, 7, nullptr, [&](int v) { FDow.set(static_cast<size_t>(v)); });
    ParseField(fields[6], "year", kMinYear, kMaxYear, nullptr,
               [&](int v) { FYear.set(static_cast<size_t>(v - kMinYear)); });
}

bool TCronSchedule::DayMatches(int year, int month, int day) const {
    const bool dom = FDay[static_cast<size_t>(day)] || (FLastDay && day == DaysInMonth(year, month));
    return dom && FDow[static_cast<size_t>(DayOfWeek(DaysFromCivil(year, month, day)))];
}

bool TCronSchedule::Matches(std::int64_t t) const {
    const TCivilTime c = SecondsToCivil(t);
    if (c.Year < kMinYear || c.Year > kMaxYear) return false;
    return FYear[static_cast<size_t>(c.Year - kMinYear)] && FMon[static_cast<size_t>(c.Month)] &&
           DayMatches(c.Year, c.Month, c.Day) && FHour[static_cast<size_t>(c.Hour)] &&
           FMin[static_cast<size_t>(c.Minute)] && FSec[static_cast<size_t>(c.Second)];
}

std::int64_t TCronSchedule::NextAfter(std::int64_t t) const {
    const TCivilTime c = SecondsToCivil(t + 1);
    int y = std::max(c.Year, static_cast<int>(kMinYear)), mo = c.Month, d = c.Day, h = c.Hour, mi = c.Minute,
        s = c.Second;
    if (c.Year < kMinYear) mo = d = 1, h = mi = s = 0;
    // Each step either accepts the current field or moves to the first candidate of a later value of it,
    // resetting the fields below; the year only grows, so the loop ends at the year 3000 at the latest.
    for (;;) {
        if (y > kMaxYear) return -1;
        const int ny = NextSet(FYear, y - kMinYear, kMaxYear - kMinYear);
        if (ny < 0) return -1;
        if (ny + kMinYear != y) y = ny + kMinYear, mo = d = 1, h = mi = s = 0;

        const int nmo = NextSet(FMon, mo, 12);
        if (nmo < 0) {
            ++y, mo = d = 1, h = mi = s = 0;
            continue;
        }
        if (nmo != mo) mo = nmo, d = 1, h = mi = s = 0;

        const int dim = DaysInMonth(y, mo);
        int nd = -1;
        for (int v = d; v <= dim; ++v)
            if (DayMatches(y, mo, v)) {
                nd = v;
                break;
            }
        if (nd < 0) {
            if (++mo > 12) ++y, mo = 1;
            d = 1, h = mi = s = 0;
            continue;
        }
        if (nd != d) d = nd, h = mi = s = 0;

        const int nh = NextSet(FHour, h, 23);
        if (nh < 0) {
            if (++d > dim) {
                d = 1;
                if (++mo > 12) ++y, mo = 1;
            }
            h = mi = s = 0;
            continue;
        }
        if (nh != h) h = nh, mi = s = 0;

        const int nmi = NextSet(FMin, mi, 59);
        if (nmi < 0) {
            ++h, mi = s = 0;
            if (h > 23) {
                h = 0;
                if (++d > dim) {
                    d = 1;
                    if (++mo > 12) ++y, mo = 1;
                }
            }
            continue;
        }
        if (nmi != mi) mi = nmi, s = 0;

        const int ns = NextSet(FSec, s, 59);
        if (ns < 0) {
            ++mi, s = 0;
            if (mi > 59) {
                mi = 0;
                if (++h > 23) {
                    h = 0;
                    if (++d > dim) {
                        d = 1;
                        if (++mo > 12) ++y, mo = 1;
                    }
                }
            }
            continue;
        }
        return CivilToSeconds(y, mo, d, h, mi, ns);
    }
}

// ---- wall-clock times to instants ----

namespace {

// The zone's offset east of UTC at an instant, in seconds.
std::int64_t OffsetAt(std::int64_t utc) { return plat::UtcToLocal(utc) - utc; }

// The first instant in (lo, hi] whose offset differs from the offset at lo; the caller knows that the
// offset at hi differs (one change in between).
std::int64_t FirstChange(std::int64_t lo, std::int64_t hi) {
    const std::int64_t offLo = OffsetAt(lo);
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (OffsetAt(mid) == offLo)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

// The instants of a local wall-clock time: one; two, earlier first, when the clocks went back over it; none
// when they jumped over it, and then *jump is the instant of the jump. Offsets a day either side bound the
// instant (no zone is 24 h off UTC, and no zone changes its offset twice within two days).
int WallToInstants(std::int64_t wall, std::int64_t out[2], std::int64_t* jump) {
    const std::int64_t before = OffsetAt(wall - 86400), after = OffsetAt(wall + 86400);
    int n = 0;
    if (OffsetAt(wall - before) == before) out[n++] = wall - before;
    if (after != before && OffsetAt(wall - after) == after) out[n++] = wall - after;
    if (n == 2 && out[1] < out[0]) std::swap(out[0], out[1]);
    if (n == 0) {
        // Skipped: the clocks jumped from `before` to `after` between these two instants.
        const std::int64_t lo = wall - std::max(before, after), hi = wall - std::min(before, after);
        *jump = OffsetAt(lo) != OffsetAt(hi) ? FirstChange(lo, hi) : hi;
    }
    return n;
}

}  // namespace

bool TCronSchedule::Repeats() const { return FHour.all() || FMin.count() > 1 || FSec.count() > 1; }

std::int64_t TCronSchedule::NextDue(std::int64_t t) const {
    const std::int64_t off = OffsetAt(t);
    std::int64_t wall = t + off;
    // The clocks go back within a day: when no due time comes before that, the search goes on from the
    // first repeated wall-clock time (the second pass of the repeated hour comes before anything later).
    if (OffsetAt(t + 86400) < off) {
        const std::int64_t back = FirstChange(t, t + 86400);
        const std::int64_t first = NextAfter(wall);
        if (first < 0) return -1;
        if (first - off >= back) wall = back + OffsetAt(back) - 1;
    }
    // Each pass moves on to a later wall-clock time; only fixed times in a repeated hour are passed over,
    // so the loop ends after a few passes. The bound guards against a zone that behaves unlike any real one.
    for (int pass = 0; pass < 1000; ++pass) {
        const std::int64_t c = NextAfter(wall);
        if (c < 0) return -1;
        std::int64_t at[2] = {0, 0}, jump = 0;
        const int n = WallToInstants(c, at, &jump);
        if (n == 0) {
            if (jump > t) return jump;  // skipped by the clocks: due once, at the jump
        } else if (at[0] > t) {
            return at[0];
        } else if (n == 2 && Repeats() && at[1] > t) {
            return at[1];  // the second pass of a repeated hour
        }
        wall = c;
    }
    return -1;
}

// ---- events ----

TScheduledEvent::~TScheduledEvent() { Stop(); }

const TCronSchedule* TScheduledEvent::Schedule() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSchedule.get();
}

bool TScheduledEvent::Running() const {
    std::lock_guard<std::mutex> g(FLock);
    return FTimer != nullptr;
}

std::int64_t TScheduledEvent::NextFire() const {
    std::lock_guard<std::mutex> g(FLock);
    return FNext;
}

void TScheduledEvent::SetSchedule(const std::string& cronText) {
    auto schedule = std::make_unique<TCronSchedule>(cronText);
    std::lock_guard<std::mutex> g(FLock);
    FSchedule = std::move(schedule);
    FNext = -1;
    if (FTimer) ArmLocked(plat::UtcNowMs());
}

void TScheduledEvent::Run() {
    std::lock_guard<std::mutex> g(FLock);
    if (!FSchedule) throw ECronError("No schedule for the event " + FName);
    if (!FTimer) {
        FTimer = new common::TlumoTimerEx();
        FTimer->SetEnabled(false);
        FTimer->SetOnTimer([this](common::TObject*) { TimerFired(); });
    }
    ArmLocked(plat::UtcNowMs());
}

void TScheduledEvent::Stop() {
    common::TlumoTimerEx* timer;
    {
        std::lock_guard<std::mutex> g(FLock);
        timer = FTimer;
        FTimer = nullptr;
        FNext = -1;
    }
    // Outside the lock: from another thread this waits for a handler that is running now.
    common::TlumoTimerEx::FreeTimer(timer);
}

std::vector<std::int64_t> TScheduledEvent::NextFires(std::int64_t from, int count) const {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<std::int64_t> out;
    if (!FSchedule) return out;
    std::int64_t t = from;
    for (int i = 0; i < count; ++i) {
        t = FSchedule->NextDue(t);
        if (t < 0) break;
        out.push_back(t);
    }
    return out;
}

void TScheduledEvent::ArmLocked(std::int64_t nowUtcMs) {
    const std::int64_t now = FloorDiv(nowUtcMs, 1000);
    // From the last firing (or the start); from now when the clock was set back before that.
    if (FNext < 0 || now < FComputedAt) FComputedAt = now;
    FNext = FSchedule->NextDue(FComputedAt);
    if (FNext < 0) {
        FTimer->SetEnabled(false);
        return;
    }
    const std::int64_t wait = std::clamp<std::int64_t>(FNext * 1000 - nowUtcMs, 1, 60000);
    FTimer->SetInterval(static_cast<std::uint32_t>(wait));
    FTimer->SetEnabled(true);
}

void TScheduledEvent::TimerFired() {
    bool due;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (!FTimer || !FSchedule) return;  // stopped meanwhile
        const std::int64_t nowMs = plat::UtcNowMs();
        const std::int64_t now = FloorDiv(nowMs, 1000);
        due = FNext >= 0 && now >= FNext && now >= FComputedAt;
        if (due) FNext = -1;  // the next one is computed from now: a late firing is not repeated
        ArmLocked(nowMs);
    }
    // The handler may stop or free this event: nothing of it is touched afterwards.
    if (due && OnScheduleEvent) OnScheduleEvent(*this);
}

TScheduledEvent& TScheduledEvents::Add(const std::string& name) {
    FEvents.push_back(std::make_unique<TScheduledEvent>(name));
    return *FEvents.back();
}

TScheduledEvent* TScheduledEvents::Find(const std::string& name) const {
    for (const auto& e : FEvents)
        if (e->Name() == name) return e.get();
    return nullptr;
}

void TScheduledEvents::Delete(int i) {
    if (i < 0 || i >= Count()) return;
    FEvents.erase(FEvents.begin() + i);
}

void TScheduledEvents::Clear() { FEvents.clear(); }

std::vector<std::unique_ptr<TScheduledEvent>> TScheduledEvents::TakeAll() {
    std::vector<std::unique_ptr<TScheduledEvent>> out;
    out.swap(FEvents);
    return out;
}

}  // namespace parser
