// The cron scheduler: grammar, next due times computed field by field, and events firing on their thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/CronScheduler.h"
#include "parser_test_support.h"

using namespace parser;

namespace {

// Builds seconds from a civil date and time through CivilToSeconds; hour, minute and second
// default to zero, so T(2024, 4, 1) is midnight, and the daylight-saving tests below read these
// values as UTC instants.
std::int64_t T(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return CivilToSeconds(y, mo, d, h, mi, s); }

}  // namespace

// Each case turns 13:14:15 on its date into seconds and back, so the date and time must come back
// unchanged and DayOfWeek must count Sunday as 1 through Saturday as 7. For example, 1970-01-01
// was a Thursday, hence 5. The dates span 1900 to 3000 and include a leap day and the day after
// the leap day of 2000.
TEST(CronCivil, RoundTripAndWeekday) {
    struct Case {
        int y, mo, d, dow;
    } cases[] = {{1970, 1, 1, 5}, {2024, 2, 29, 5}, {2000, 3, 1, 4}, {1900, 1, 1, 2}, {3000, 12, 31, 4}, {2024, 12, 1, 1}};
    for (const auto& c : cases) {
        const TCivilTime t = SecondsToCivil(T(c.y, c.mo, c.d, 13, 14, 15));
        EXPECT_EQ(t.Year, c.y);
        EXPECT_EQ(t.Month, c.mo);
        EXPECT_EQ(t.Day, c.d);
        EXPECT_EQ(t.Hour, 13);
        EXPECT_EQ(t.Minute, 14);
        EXPECT_EQ(t.Second, 15);
        EXPECT_EQ(t.DayOfWeek, c.dow) << c.y << "-" << c.mo << "-" << c.d;
    }
}

// Fields run second, minute, hour, day, month, weekday and an optional seventh field for the year.
// An expected value of -1 means no instant ever matches, as for a year already passed or 30
// February.
TEST(CronSchedule, NextDueTimes) {
    struct Case {
        const char* name;
        const char* text;
        std::int64_t from;
        std::int64_t expected;
    } cases[] = {
        {"every second", "* * * * * * *", T(2024, 1, 15, 10, 0, 0), T(2024, 1, 15, 10, 0, 1)},
        {"every 15 minutes", "0 */15 * * * *", T(2024, 1, 15, 10, 7, 3), T(2024, 1, 15, 10, 15, 0)},
        {"every 15 minutes over the hour", "0 */15 * * * *", T(2024, 1, 15, 10, 45, 0), T(2024, 1, 15, 11, 0, 0)},
        {"daily noon, strictly after", "0 0 12 * * * *", T(2024, 1, 15, 12, 0, 0), T(2024, 1, 16, 12, 0, 0)},
        {"across midnight", "5 0 0 * * *", T(2024, 1, 15, 23, 59, 50), T(2024, 1, 16, 0, 0, 5)},
        {"across the year end", "0 0 0 * * *", T(2024, 12, 31, 23, 0, 0), T(2025, 1, 1, 0, 0, 0)},
        {"first of month after Jan 31", "0 0 0 1 * *", T(2024, 1, 31, 23, 59, 59), T(2024, 2, 1, 0, 0, 0)},
        {"day 31 skips short months", "0 0 0 31 * *", T(2024, 4, 1), T(2024, 5, 31)},
        {"last day of February, leap", "0 0 0 L * *", T(2024, 2, 10), T(2024, 2, 29)},
        {"last day of February, common", "0 0 0 L 2 *", T(2023, 2, 10), T(2023, 2, 28)},
        {"last day of April", "0 0 0 L * *", T(2024, 4, 30, 0, 0, 1), T(2024, 5, 31)},
        {"29 February from 2025", "0 0 0 29 2 *", T(2025, 3, 1), T(2028, 2, 29)},
        {"29 February skips 2100", "0 0 0 29 2 *", T(2096, 3, 1), T(2104, 2, 29)},
        {"29 February 2000 is leap", "0 0 0 29 2 * *", T(1999, 1, 1), T(2000, 2, 29)},
        {"weekday 1 is Sunday", "0 0 8 * * 1", T(2024, 1, 15), T(2024, 1, 21, 8)},
        {"weekday 7 is Saturday", "0 0 8 * * 7", T(2024, 1, 15), T(2024, 1, 20, 8)},
        {"question mark is a star", "0 0 8 ? * ?", T(2024, 1, 15, 9), T(2024, 1, 16, 8)},
        {"day and weekday both match", "0 0 0 13 * 6", T(2024, 1, 1), T(2024, 9, 13)},
        {"year field", "0 0 0 1 1 * 2030", T(2024, 6, 1), T(2030, 1, 1)},
        {"year passed", "0 0 0 1 1 * 2020", T(2024, 6, 1), -1},
        {"impossible date", "0 0 0 30 2 *", T(2024, 1, 1), -1},
        {"list and range with step", "0 5,10-20/5 8 * * *", T(2024, 1, 15, 8, 6), T(2024, 1, 15, 8, 10)},
        {"number with step runs to the end", "0 5/20 * * * *", T(2024, 1, 15, 8, 26), T(2024, 1, 15, 8, 45)},
        {"missing trailing fields are stars", "30", T(2024, 1, 15, 8, 0, 31), T(2024, 1, 15, 8, 1, 30)},
        {"runs of blanks", "0  0   12 * *  *", T(2024, 1, 15, 13), T(2024, 1, 16, 12)},
        {"latest year", "59 59 23 31 12 * 3000", T(2999, 1, 1), T(3000, 12, 31, 23, 59, 59)},
    };
    // NextAfter returns the first matching second strictly after from, so a from that matches
    // itself, like daily noon at 12:00:00, yields the next day.
    for (const auto& c : cases) {
        const TCronSchedule s(c.text);
        EXPECT_EQ(s.NextAfter(c.from), c.expected) << c.name;
        // The backward scan stops at from or one hour before the result, whichever comes first.
        // For the daily noon case only 11:00:01 to 11:59:59 on the 16th are checked, not the whole
        // day.
        if (c.expected >= 0) {
            EXPECT_TRUE(s.Matches(c.expected)) << c.name;
            // Nothing in between matches: check the last few seconds before and the minutes in between.
            for (std::int64_t t = c.expected - 1; t > c.from && t > c.expected - 3600; --t)
                ASSERT_FALSE(s.Matches(t)) << c.name << " at " << t;
        }
    }
}

// Every text must make the constructor throw ECronError. The texts cover empty and blank input and
// values out of range for each field (seconds and minutes 0 to 59, hours 0 to 23, day 1 to 31,
// month 1 to 12, weekday 1 to 7, year 1900 to 3000). They also cover a zero step, a reversed
// range, an empty list item, letters, a leading minus, two dashes, an eighth field, L outside the
// day field, L with a step, and a number too large.
TEST(CronSchedule, MalformedTextsAreRefused) {
    for (const char* text : {"", "   ", "60 * * * * *", "0 60 * * * *", "0 0 24 * * *", "0 0 0 0 * *",
                             "0 0 0 32 * *", "0 0 0 * 0 *", "0 0 0 * 13 *", "0 0 0 * * 0", "0 0 0 * * 8",
                             "0 0 0 * * * 1899", "0 0 0 * * * 3001", "*/0 * * * * *", "5-1 * * * * *",
                             "1,,2 * * * * *", "a * * * * *", "-1 * * * * *", "1-2-3 * * * * *",
                             "0 0 0 * * * * extra", "0 0 L * * *", "0 0 0 L/2 * *", "99999 * * * * *"}) {
        // The braces are needed so that s is declared inside EXPECT_THROW.
        EXPECT_THROW(TCronSchedule s(text), ECronError) << "\"" << text << "\"";
    }
}

// The clock starts 60 s before midnight on 28 February 2024. After 59 s it stands at 23:59:59 and
// nothing has fired; the next 2 s cross midnight and fire exactly once. The callback reads the
// clock, so it records the due time itself.
TEST(CronEvent, FiresOnItsThreadAtTheDueTime) {
    parser_test::TFakeClock clock(T(2024, 2, 28, 23, 59, 0));
    TScheduledEvent ev("E/0");
    std::vector<std::int64_t> fired;
    ev.OnScheduleEvent = [&](TScheduledEvent&) { fired.push_back(clock.LocalSeconds()); };
    ev.SetSchedule("0 0 0 29 2 * *");
    ev.Run();
    EXPECT_EQ(ev.NextFire(), T(2024, 2, 29));
    clock.AdvanceAndPump(59'000, 1000);
    EXPECT_TRUE(fired.empty());
    clock.AdvanceAndPump(2'000, 1000);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], T(2024, 2, 29));
    // After firing, the next due time is recomputed from the new instant, and the next 29 February
    // is in 2028.
    EXPECT_EQ(ev.NextFire(), T(2028, 2, 29));
    ev.Stop();
    EXPECT_FALSE(ev.Running());
}

// Advancing 65 s without pumping passes six due times, 10:00:10 to 10:01:00, but the single pump
// fires once only.
TEST(CronEvent, ALateTimerFiresOnceAndRunsOn) {
    parser_test::TFakeClock clock(T(2024, 1, 15, 10, 0, 0));
    TScheduledEvent ev("E/0");
    int fired = 0;
    ev.OnScheduleEvent = [&](TScheduledEvent&) { ++fired; };
    ev.SetSchedule("*/10 * * * * *");
    ev.Run();
    clock.Advance(65'000);  // the thread did not pump for six due times
    plat::PumpMessages();
    EXPECT_EQ(fired, 1);
    // The missed times are not replayed: the next fire is the first due time after the current
    // 10:01:05, so the following 10 s fire once more.
    EXPECT_EQ(ev.NextFire(), T(2024, 1, 15, 10, 1, 10));
    clock.AdvanceAndPump(10'000, 1000);
    EXPECT_EQ(fired, 2);
}

TEST(CronEvent, NextFiresAndRunWithoutSchedule) {
    TScheduledEvent ev("x");
    EXPECT_THROW(ev.Run(), ECronError);
    ev.SetSchedule("0 0 12 * * *");
    // NextFires lists the next n due times after the given instant without the event running.
    const std::vector<std::int64_t> next = ev.NextFires(T(2024, 1, 1), 3);
    EXPECT_EQ(next, (std::vector<std::int64_t>{T(2024, 1, 1, 12), T(2024, 1, 2, 12), T(2024, 1, 3, 12)}));
    EXPECT_THROW(ev.SetSchedule("bad"), ECronError);
    EXPECT_EQ(ev.Schedule()->Text(), "0 0 12 * * *");  // a refused text keeps the old schedule
}

// The days the clocks change, in a zone that has them (Europe/Berlin, 2024): back on 27 October at 01:00 UTC
// (03:00 CEST -> 02:00 CET), forward on 31 March at 01:00 UTC (02:00 CET -> 03:00 CEST). Times are UTC.
TEST(CronDaylightSaving, DueInstantsAroundTheClockChanges) {
    // Each case lists successive due instants. The loop feeds every result back in as the new
    // starting point until the list is full or NextDue returns a negative value, so a missing
    // instant shows up as a shorter list. In autumn, 02:30 Berlin time occurs at 00:30 UTC (CEST)
    // and again at 01:30 UTC (CET), and only the first is expected. In spring, 02:30 does not
    // exist, and the due time is the jump itself, 01:00 UTC (03:00 CEST).
    struct Case {
        const char* name;
        const char* text;
        std::int64_t from;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {"fixed time in the repeated hour fires once", "0 30 2 * * * *", T(2024, 10, 26, 22),
         {T(2024, 10, 27, 0, 30), T(2024, 10, 28, 1, 30)}},
        {"fixed time, started in the second pass", "0 30 2 * * *", T(2024, 10, 27, 1, 10), {T(2024, 10, 28, 1, 30)}},
        {"every 15 minutes keeps its rhythm through the repeated hour", "0 */15 * * * *", T(2024, 10, 26, 23, 50),
         {T(2024, 10, 27, 0, 0), T(2024, 10, 27, 0, 15), T(2024, 10, 27, 0, 30), T(2024, 10, 27, 0, 45),
          T(2024, 10, 27, 1, 0), T(2024, 10, 27, 1, 15), T(2024, 10, 27, 1, 30), T(2024, 10, 27, 1, 45),
          T(2024, 10, 27, 2, 0)}},
        {"every 15 minutes, started in the second pass", "0 */15 * * * *", T(2024, 10, 27, 1, 20),
         {T(2024, 10, 27, 1, 30), T(2024, 10, 27, 1, 45), T(2024, 10, 27, 2, 0)}},
        {"hourly fires on both passes", "0 0 * * * *", T(2024, 10, 26, 23, 30),
         {T(2024, 10, 27, 0, 0), T(2024, 10, 27, 1, 0), T(2024, 10, 27, 2, 0)}},
        {"skipped time fires once, at the jump", "0 30 2 * * * *", T(2024, 3, 30, 23),
         {T(2024, 3, 31, 1, 0), T(2024, 4, 1, 0, 30)}},
        {"03:00 on the day the clocks go forward", "0 0 3 * * *", T(2024, 3, 30, 23),
         {T(2024, 3, 31, 1, 0), T(2024, 4, 1, 1, 0)}},
        {"every 15 minutes across the skipped hour", "0 */15 * * * *", T(2024, 3, 31, 0, 40),
         {T(2024, 3, 31, 0, 45), T(2024, 3, 31, 1, 0), T(2024, 3, 31, 1, 15)}},
        {"winter and summer days", "0 30 2 * * *", T(2024, 1, 15), {T(2024, 1, 15, 1, 30), T(2024, 1, 16, 1, 30)}},
        {"a yearly time across both changes", "0 0 12 1 12 *", T(2024, 1, 15), {T(2024, 12, 1, 11), T(2025, 12, 1, 11)}},
    };
    // The zone stays set for every case, and the reset to nullptr after the loop still runs when
    // an EXPECT fails, because EXPECT does not leave the test.
    plat::SetTimeZoneForTests("Europe/Berlin");
    for (const auto& c : cases) {
        const TCronSchedule s(c.text);
        std::vector<std::int64_t> got;
        for (std::int64_t t = c.from; got.size() < c.expected.size();) {
            // NextDue interprets the fields in the local zone and returns UTC seconds. The
            // quarter-hour cases show it keeps a 15-minute UTC rhythm through the repeated and the
            // skipped hours.
            t = s.NextDue(t);
            if (t < 0) break;
            got.push_back(t);
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    plat::SetTimeZoneForTests(nullptr);
}

// The same through running events: the fake clock moves through the night, the thread pumps every minute.
TEST(CronDaylightSaving, EventsFireOnceForAFixedTimeAndEveryQuarterHourInRealTime) {
    struct Case {
        const char* name;
        const char* text;
        std::int64_t from;
        // Real time in milliseconds the fake clock is moved on, in one-minute pumps.
        std::uint64_t ms;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {"autumn, 02:30", "0 30 2 * * * *", T(2024, 10, 26, 23), 4 * 3600'000, {T(2024, 10, 27, 0, 30)}},
        {"autumn, every 15 minutes", "0 */15 * * * * *", T(2024, 10, 26, 23, 50), 2 * 3600'000 + 15 * 60'000,
         {T(2024, 10, 27, 0, 0), T(2024, 10, 27, 0, 15), T(2024, 10, 27, 0, 30), T(2024, 10, 27, 0, 45),
          T(2024, 10, 27, 1, 0), T(2024, 10, 27, 1, 15), T(2024, 10, 27, 1, 30), T(2024, 10, 27, 1, 45),
          T(2024, 10, 27, 2, 0)}},
        {"spring, 02:30", "0 30 2 * * * *", T(2024, 3, 30, 23), 4 * 3600'000, {T(2024, 3, 31, 1, 0)}},
    };
    // Each case gets its own clock carrying the zone, and fired records UTC seconds. For example,
    // four hours from 23:00 UTC on 26 October cover both passes of 02:30 local, yet only the first
    // fires.
    for (const auto& c : cases) {
        parser_test::TFakeClock clock(c.from, "Europe/Berlin");
        TScheduledEvent ev("E/0");
        std::vector<std::int64_t> fired;
        ev.OnScheduleEvent = [&](TScheduledEvent&) { fired.push_back(clock.UtcSeconds()); };
        ev.SetSchedule(c.text);
        ev.Run();
        clock.AdvanceAndPump(c.ms, 60'000);  // every due time is on a minute, so each fires on time
        EXPECT_EQ(fired, c.expected) << c.name;
    }
}
