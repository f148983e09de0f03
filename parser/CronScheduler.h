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
// Times are local wall-clock seconds since 1970-01-01 (plat::UtcToLocal of plat::UtcNowMs). NextAfter
// computes the next due time field by field (year, month, day, hour, minute, second), so its cost does not
// depend on how far away that time is; it never steps through the seconds in between.
//
// A started event owns a message-window timer (common::TlumoTimerEx) created on the starting thread: the
// handler runs there, and only while that thread pumps its messages. The timer sleeps until the next due
// time, at most 60 s at a time, so a wall clock that is set or changes to daylight saving time is followed
// within a minute. A due time that passed while the thread did not pump fires once, late; the next one is
// computed from the time it fired.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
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

class TCronSchedule {
public:
    static constexpr int kMinYear = 1900;
    static constexpr int kMaxYear = 3000;

    // Raises ECronError for a text the grammar above does not allow.
    explicit TCronSchedule(const std::string& text);

    // The first due time strictly after t (local seconds); -1 when there is none up to the year 3000.
    std::int64_t NextAfter(std::int64_t t) const;
    bool Matches(std::int64_t t) const;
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
    const TCronSchedule* Schedule() const { return FSchedule.get(); }
    THandler OnScheduleEvent;

    // Starts firing on the calling thread. ECronError when no schedule was set.
    void Run();
    void Stop();
    bool Running() const { return FTimer != nullptr; }
    // Next due time in local seconds, -1 when not running or nothing is due any more.
    std::int64_t NextFire() const { return FNext; }
    // The next count due times after the local time from (fewer when the schedule ends).
    std::vector<std::int64_t> NextFires(std::int64_t from, int count) const;

private:
    void Arm(std::int64_t nowMs);
    void TimerFired();

    std::string FName;
    std::unique_ptr<TCronSchedule> FSchedule;
    common::TlumoTimerEx* FTimer = nullptr;
    std::int64_t FNext = -1;
    std::int64_t FComputedAt = 0;  // local seconds the next time was computed from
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

private:
    std::vector<std::unique_ptr<TScheduledEvent>> FEvents;
};

}  // namespace parser
