// TQxDateTime: a COSEM date-time value with its "not specified" fields, markers, deviation and
// clock status, as read from or written to the wire.
//
// date-time, 12 bytes (all numbers big-endian):
//   07 E8 | 03 | 1F | 07 | 02 | 00 | 00 | 00 | FF 88 | 80
//   year    mon  day  dow  hour min  sec  1/100 deviation status
//   2024-03-31 (Sunday, dow 7) 02:00:00.00, deviation -120 minutes, status 0x80 (summer time)
// date, 5 bytes: year (2) month day dow.     time, 4 bytes: hour min sec hundredths.
// Not specified: FF FF for the year, 80 00 for the deviation, FF for any other field.
// Month FE/FD: daylight saving begins/ends; day FE/FD: last/second-to-last day of the month.
// Day of week: 1 = Monday to 7 = Sunday.
//
// Deviation and biases count minutes with UTC = local time + deviation (-60 for CET).
// Out-of-range fields raise std::runtime_error with the constructor's messages; a day the month
// does not have raises the platform's date error ("Invalid argument to date encode"); a writer
// given a value it cannot write raises std::invalid_argument("Invalid Time format.").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dlms/DateTimeExtraInfo.h"
#include "dlms/DateTimeSkips.h"
#include "dlms/DateTimeValue.h"

namespace dlms {

class TQxByteBuffer;
class TDlmsValue;

class TQxDateTime {
public:
    // The computer's clock value `value` (a negative value stands for now, local time to the
    // millisecond). No field is marked not specified. FStatus/FTimeZone take the daylight
    // saving state and bias of the local zone at that value (an hour that occurs twice counts
    // as standard time).
    explicit TQxDateTime(TDateTime value = -1);
    // Component constructor: wire values, with 0xFFFF / 0xFF meaning not specified and the
    // month/day markers FE and FD. Starts from the current bias and daylight saving state.
    TQxDateTime(int year, int month, int day, int hour, int minute, int second, int hundredths,
                int dayOfWeek);
    virtual ~TQxDateTime() = default;
    TQxDateTime(const TQxDateTime&) = default;
    TQxDateTime& operator=(const TQxDateTime&) = default;

    // 1900-01-01 00:00.
    static TDateTime MinDateTime();

    // FValue + FTimeZone minutes taken as UTC, converted to the computer's local time.
    TDateTime LocalValue() const;
    // Text of the local value; fields not specified are left out of the pattern
    // (local pattern "yyyy-M-d H:mm:ss").
    virtual std::string ToString() const;
    // ISO-8601 text of FValue as carried on the wire: not-specified fields shown as their
    // placeholder ("*"), deviation as +hh:mm offset when specified (local = UTC - deviation).
    // For example "2024-03-31T02:00:00+02:00", "*-*-05T08:00:00".
    std::string ToIsoString() const;

    // --- wire forms --------------------------------------------------------------------------
    // Readers: the caller has checked that 12, 5 or 4 bytes are available.
    static std::shared_ptr<TQxDateTime> ReadDateTime(TQxByteBuffer& buffer);
    static std::shared_ptr<TQxDateTime> ReadDate(TQxByteBuffer& buffer);
    static std::shared_ptr<TQxDateTime> ReadTime(TQxByteBuffer& buffer);
    // Writers, accepting a platform date, time or date-time value or a TQxDateTime (or
    // descendant) held in `value`.
    static void WriteDateTime(TQxByteBuffer& buffer, const TDlmsValue& value);
    static void WriteDate(TQxByteBuffer& buffer, const TDlmsValue& value);
    static void WriteTime(TQxByteBuffer& buffer, const TDlmsValue& value);
    // Writers for this object.
    void WriteDateTime(TQxByteBuffer& buffer) const;
    void WriteDate(TQxByteBuffer& buffer) const;
    void WriteTime(TQxByteBuffer& buffer) const;

    TDateTime FValue = 0;        // calendar value as the meter gave it, no deviation applied
    uint8_t FDoW = 0;            // day of week given (1..7, 255 not specified, 0 from a value)
    TDateTimeSkipsSet FSkip;     // fields not specified
    TDateTimeExtraInfo FExtra = exNone;
    TClockStatus FStatus = 0;    // 0x80: daylight saving active
    int32_t FTimeZone = 0;       // deviation in minutes (see above)

protected:
    struct TNoZone {};
    // Every field zero; no zone lookup (for values whose zone fields are set afterwards).
    explicit TQxDateTime(TNoZone) {}
    // Sets every field from the components (the shared body of the component constructors).
    void Init(int year, int month, int day, int hour, int minute, int second, int hundredths,
              int dayOfWeek);
    // Current local bias and daylight state into FStatus/FTimeZone, for the value `local`.
    void SetZoneFrom(TDateTime local);
};

}  // namespace dlms
