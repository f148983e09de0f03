/*
 * Converts TDateTime doubles to and from calendar parts, Unix milliseconds and local or UTC time
 * by splitting each value into a whole day number and milliseconds into the day (Split), then
 * rebuilding it (Join). Calendar arithmetic runs on days since 1970-01-01, offset by
 * kUnixEpochDay. Zone conversions pass whole seconds to the platform and add back the sub-second
 * part.
 */
#include "dlms/DateTimeValue.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/TimeZone.h"

namespace dlms {

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixEpochDay = 25569;  // 1970-01-01 as a day number of TDateTime

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Counts years from March so the leap day falls at the end; for example 1970-01-01 gives y
    // 1969, era 4, yoe 369, doy 306, doe 135080 and a result of 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    // Floors the era for negative day counts, as in DaysFromCivil.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    // Rounds toward minus infinity, for example FloorDiv(-1, 1000) is -1 rather than 0.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Day number and milliseconds into the day of a value.
void Split(TDateTime value, int64_t& day, int64_t& ms) {
    // NaN and infinities become 0, that is 1899-12-30 midnight.
    if (!std::isfinite(value)) value = 0;
    const double whole = std::trunc(value);
    day = static_cast<int64_t>(whole);
    // The fraction counts forward even for negative values, so -1.25 gives day -1 and 21600000 ms;
    // rounding can reach a full day, which is carried into the day number.
    ms = std::llround(std::fabs(value - whole) * kMsPerDay);
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        day += 1;
    }
}

TDateTime Join(int64_t day, int64_t ms) {
    const double frac = static_cast<double>(ms) / kMsPerDay;
    // Mirrors Split: for a negative day the fraction is subtracted, so Join(-1, 21600000) is
    // -1.25.
    return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInAMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The 0 for a bad month makes TryEncodeDateTime's day check fail.
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDateTime(const TDateTimeParts& p, TDateTime& out) {
    if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12 || p.Day < 1 ||
        p.Day > DaysInAMonth(p.Year, p.Month))
        return false;
    if (p.Hour < 0 || p.Hour > 23 || p.Minute < 0 || p.Minute > 59 || p.Second < 0 ||
        p.Second > 59 || p.Millisecond < 0 || p.Millisecond > 999)
        return false;
    const int64_t day = DaysFromCivil(p.Year, p.Month, p.Day) + kUnixEpochDay;
    // Computed in 64-bit so the product cannot overflow int.
    const int64_t ms = ((p.Hour * 60LL + p.Minute) * 60 + p.Second) * 1000 + p.Millisecond;
    out = Join(day, ms);
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
    TDateTime result;
    if (TryEncodeDateTime(TDateTimeParts{year, month, day, hour, minute, second, millisecond}, result))
        return result;
    // Which part is wrong decides the message.
    if (!TryEncodeDateTime(TDateTimeParts{year, month, day, 0, 0, 0, 0}, result))
        throw std::runtime_error("Invalid argument to date encode");
    throw std::runtime_error("Invalid argument to time encode");
}

TDateTimeParts DecodeDateTime(TDateTime value) {
    int64_t day, ms;
    Split(value, day, ms);
    TDateTimeParts p;
    CivilFromDays(day - kUnixEpochDay, p.Year, p.Month, p.Day);
    p.Millisecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    p.Second = static_cast<int>(ms % 60);
    ms /= 60;
    p.Minute = static_cast<int>(ms % 60);
    // Hour stays below 24 because Split keeps ms below a full day.
    p.Hour = static_cast<int>(ms / 60);
    return p;
}

int DayOfTheWeek(TDateTime value) {
    int64_t day, ms;
    Split(value, day, ms);
    // 1970-01-01 was a Thursday (4).
    const int64_t d = ((day - kUnixEpochDay) % 7 + 7) % 7;  // 0 = Thursday
    return static_cast<int>((d + 3) % 7) + 1;
}

TDateTime DateOf(TDateTime value) {
    int64_t day, ms;
    Split(value, day, ms);
    // For a negative value such as -1.25 this gives -1.0, the midnight starting that day.
    return static_cast<double>(day);
}

TDateTime TimeOf(TDateTime value) {
    int64_t day, ms;
    Split(value, day, ms);
    return Join(0, ms);
}

TDateTime IncMinute(TDateTime value, int64_t minutes) {
    // Goes through Unix milliseconds so that crossing midnight or day 0 carries correctly.
    return UnixMsToDateTime(DateTimeToUnixMs(value) + minutes * 60000);
}

int64_t DateTimeToUnixMs(TDateTime value) {
    int64_t day, ms;
    Split(value, day, ms);
    return (day - kUnixEpochDay) * kMsPerDay + ms;
}

TDateTime UnixMsToDateTime(int64_t ms) {
    // Flooring keeps the milliseconds into the day between 0 and one day even before 1970.
    const int64_t days = FloorDiv(ms, kMsPerDay);
    return Join(days + kUnixEpochDay, ms - days * kMsPerDay);
}

TDateTime LocalToUtc(TDateTime local) {
    const int64_t ms = DateTimeToUnixMs(local);
    const int64_t sec = FloorDiv(ms, 1000);
    // Only whole seconds go through the platform; the milliseconds are added back unchanged.
    return UnixMsToDateTime(plat::LocalToUtc(sec) * 1000 + (ms - sec * 1000));
}

TDateTime UtcToLocal(TDateTime utc) {
    const int64_t ms = DateTimeToUnixMs(utc);
    const int64_t sec = FloorDiv(ms, 1000);
    return UnixMsToDateTime(plat::UtcToLocal(sec) * 1000 + (ms - sec * 1000));
}

TDateTime NowLocal() {
    const int64_t ms = plat::UtcNowMs();
    const int64_t sec = FloorDiv(ms, 1000);
    return UnixMsToDateTime(plat::UtcToLocal(sec) * 1000 + (ms - sec * 1000));
}

std::string FormatIso(TDateTime value, bool withMs) {
    const TDateTimeParts p = DecodeDateTime(value);
    char text[40];
    // Milliseconds are printed only when asked for and not 0.
    if (withMs && p.Millisecond != 0)
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Year, p.Month,
                      p.Day, p.Hour, p.Minute, p.Second, p.Millisecond);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day,
                      p.Hour, p.Minute, p.Second);
    return text;
}

}  // namespace dlms
