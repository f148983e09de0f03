// TDateTime: the platform date-time used throughout the engine and the object model.
//
// A double counting days since 1899-12-30 00:00; the fraction is the time of day. It is the
// same number an OLE VARIANT of type date carries, so values pass to the host unchanged.
//   2.0        = 1900-01-01 00:00:00 (MinDateTime)
//   45292.5    = 2024-01-01 12:00:00
// Before 1899-12-30 the whole part counts back and the fraction still counts forward from that
// day's midnight (-1.25 = 1899-12-29 06:00), as with OLE dates.
// Values carry no zone: whether they are local time or UTC is up to the holder.
#pragma once

#include <cstdint>
#include <string>

namespace dlms {

using TDateTime = double;

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

bool IsLeapYear(int year);
// Days of the month (28 to 31); 0 for a month outside 1 to 12.
int DaysInAMonth(int year, int month);
// Encodes the parts; false when a part is out of range (year 1 to 9999, a day the month has,
// hour < 24, minute and second < 60, millisecond < 1000).
bool TryEncodeDateTime(const TDateTimeParts& parts, TDateTime& out);
// As TryEncodeDateTime, throwing std::runtime_error("Invalid argument to date encode") for a
// bad date and "Invalid argument to time encode" for a bad time.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int millisecond = 0);
// Splits a value into its parts, rounding to the nearest millisecond.
TDateTimeParts DecodeDateTime(TDateTime value);
// 1 = Monday to 7 = Sunday.
int DayOfTheWeek(TDateTime value);
// Whole part only (the date at midnight) and fraction only (the time on 1899-12-30).
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);
TDateTime IncMinute(TDateTime value, int64_t minutes);

// Conversions to and from milliseconds since 1970-01-01 00:00, both taken in the same zone.
int64_t DateTimeToUnixMs(TDateTime value);
TDateTime UnixMsToDateTime(int64_t ms);

// Local time <-> UTC through the computer's time-zone rules (platform/TimeZone.h).
TDateTime LocalToUtc(TDateTime local);
TDateTime UtcToLocal(TDateTime utc);
// The computer's current local date and time, to the millisecond.
TDateTime NowLocal();

// "yyyy-mm-dd hh:nn:ss" (and ".zzz" when withMs and the milliseconds are not 0).
std::string FormatIso(TDateTime value, bool withMs = false);

}  // namespace dlms
