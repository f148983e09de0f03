// The cron scheduler: named schedule events that fire at the times of a cron text, on the thread that
// started them.
//
// Cron text: up to seven fields separated by runs of blanks; missing trailing fields are "*".
//
//   field          range        example
//   seconds        0-59         0
//   minutes        0-59         */15          every 15 minutes: 0, 15, 30, 45
//   hours          0-23         8-17
//   day of month   1-31         1,15  or  L   (L: the last day of the month)
//   month          1-12         2
//   day of week    1-7          2-6           1 = Sunday ... 7 = Saturday
//   year           1900-3000    *
//
// A field is "*", "?" (the same as "*"), a number, a range "a-b" (a <= b), a comma-separated list of these,
// and any of them followed by "/n" for every n-th value (a number with a step runs to the field's end:
// "5/20" in the minutes is 5, 25, 45). Day of month and day of week must both match. Anything else is
// refused with ECronError: "0 0 25 * * *" (hour 25), "0 0 0 * * 0" (weekday 0), "*/0", "5-1", "1,,2".
//
//   "0 0 12 * * * *"   every day at 12:00:00
//   "0 0 0 29 2 * *"   29 February at midnight, in leap years only
//
// The fields select local wall-clock times (seconds since 1970-01-01 local). NextAfter computes the next
// such time field by field (year, month, day, hour, minute, second), so its cost does not depend on how far
// away that time is; it never steps through the seconds in between. NextDue turns wall-clock times into
// instants (UTC seconds) of the local zone, where the clocks jump twice a year:
//
//   clocks go back (Europe/Berlin, last Sunday of October, 03:00 CEST -> 02:00 CET): 02:00-02:59 come twice.
//     A fixed time ("0 30 2 * * *", or any schedule that fires at most once an hour and not every hour)
//     fires once, at its first occurrence. A repeating schedule (every hour, or more than once within an
//     hour, such as "0 */15 * * * *") keeps its rhythm in real time: 02:00, 02:15, ... 02:45 CEST, then
//     02:00, 02:15, ... 02:45 CET, then 03:00 CET; no slot is lost or doubled.
//   clocks go forward (last Sunday of March, 02:00 CET -> 03:00 CEST): 02:00-02:59 do not exist. Due times
//     in that hour fire once, at the jump (03:00 CEST): "0 30 2 * * *" fires late that day, and
//     "0 */15 * * * *" fires at 01:45 CET, then once at 03:00 CEST, then at 03:15.
//
// A started event owns a message-window timer (common::TlumoTimerEx) created on the starting thread: the
// handler runs there, and only while that thread pumps its messages. The timer sleeps until the next due
// instant, at most 60 s at a time, and each wake computes it again, so a clock that is set (or a zone that
// changes) is followed within a minute. A due time that passed while the thread did not pump fires once,
// late; the next one is computed from the time it fired.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/lumoTimerEx.h"

namespace parser {

class ECronError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The fields of a cron text: cut at runs of blanks (spaces and tabs), blanks at either end ignored.
std::vector<std::string> SplitCronFields(const std::string& text);

// Local wall-clock seconds since 1970-01-01 for a civil date and time, and back.
std::int64_t CivilToSeconds(int year, int month, int day, int hour, int minute, int second);
struct TCivilTime {
    int Year, Month, Day, Hour, Minute, Second;
    int DayOfWeek;  // 1 = Sunday ... 7 = Saturday
};
TCivilTime SecondsToCivil(std::int64_t seconds);
// Current local wall-clock time in seconds.
std::int64_t LocalNowSeconds();
// Current UTC time in seconds.
std::int64_t UtcNowSeconds();

class TCronSchedule {
public:
    static constexpr int kMinYear = 1900;
    static constexpr int kMaxYear = 3000;

    // Raises ECronError for a text the grammar above does not allow.
    explicit TCronSchedule(const std::string& text);

    // The first due wall-clock time strictly after t (local seconds); -1 when there is none up to the year
    // 3000.
    std::int64_t NextAfter(std::int64_t t) const;
    bool Matches(std::int64_t t) const;
    // The first due instant strictly after the instant t (UTC seconds) in the process's local zone, by the
    // rules for the days the clocks change (above); -1 when there is none.
    std::int64_t NextDue(std::int64_t t) const;
    // Fires every hour or more than once within an hour: in a repeated hour it fires on both passes.
    bool Repeats() const;
    const std::string& Text() const { return FText; }

private:
    bool DayMatches(int year, int month, int day) const;

    std::string FText;
    std::bitset<60> FSec, FMin;
    std::bitset<24> FHour;
    std::bitset<32> FDay;  // bits 1..31
    bool FLastDay = false;
    std::bitset<13> FMon;  // bits 1..12
    std::bitset<8> FDow;   // bits 1..7, 1 = Sunday
    std::bitset<kMaxYear - kMinYear + 1> FYear;
};

class TScheduledEvent {
public:
    using THandler = std::function<void(TScheduledEvent& event)>;

    explicit TScheduledEvent(const std::string& name) : FName(name) {}
    ~TScheduledEvent();
    TScheduledEvent(const TScheduledEvent&) = delete;
    TScheduledEvent& operator=(const TScheduledEvent&) = delete;

    const std::string& Name() const { return FName; }
    // Parses the cron text (ECronError when invalid); a running event follows the new schedule.
    void SetSchedule(const std::string& cronText);
    const TCronSchedule* Schedule() const;
    THandler OnScheduleEvent;

    // Starts firing on the calling thread. ECronError when no schedule was set.
    void Run();
    void Stop();
    bool Running() const;
    // Next due instant in UTC seconds, -1 when not running or nothing is due any more.
    std::int64_t NextFire() const;
    // The next count due instants (UTC seconds) after the instant from (fewer when the schedule ends).
    std::vector<std::int64_t> NextFires(std::int64_t from, int count) const;

private:
    void ArmLocked(std::int64_t nowMs);
    void TimerFired();

    // Guards the fields below: Stop and SetSchedule may come from another thread while the timer fires.
    // Never held while a timer is destroyed (that waits for a running handler, which takes it).
    mutable std::mutex FLock;
    std::string FName;
    std::unique_ptr<TCronSchedule> FSchedule;
    common::TlumoTimerEx* FTimer = nullptr;
    std::int64_t FNext = -1;        // UTC seconds
    std::int64_t FComputedAt = 0;  // UTC seconds the next instant is computed from (start or last firing)
};

// The named events of one queue, in the order they were added; owns them.
class TScheduledEvents {
public:
    TScheduledEvent& Add(const std::string& name);
    int Count() const { return static_cast<int>(FEvents.size()); }
    TScheduledEvent& operator[](int i) const { return *FEvents.at(static_cast<size_t>(i)); }
    TScheduledEvent* Find(const std::string& name) const;
    void Delete(int i);
    void Clear();
    // Empties the list and hands its events to the caller.
    std::vector<std::unique_ptr<TScheduledEvent>> TakeAll();

private:
    std::vector<std::unique_ptr<TScheduledEvent>> FEvents;
};

}  // namespace parser
