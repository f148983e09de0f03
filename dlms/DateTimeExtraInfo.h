// Markers that the month and day fields of a date can carry instead of a number.
//
//   month FE  daylight saving begins      exDstBegin
//   month FD  daylight saving ends        exDstEnd
//   day   FE  last day of the month       exLastDay
//   day   FD  second-to-last day          exLastDay2
#pragma once

#include <cstdint>

namespace dlms {

enum TDateTimeExtraInfoFlag : uint8_t {
    exNone = 0,
    exDstBegin = 1,
    exDstEnd = 2,
    exLastDay = 4,
    exLastDay2 = 8,
};

// 8-bit flag set of TDateTimeExtraInfoFlag.
using TDateTimeExtraInfo = uint8_t;

// The clock status byte of the clock interface class.
using TClockStatus = uint8_t;

namespace ClockStatus {
constexpr TClockStatus InvalidValue = 0x01;
constexpr TClockStatus Doubtful = 0x02;
constexpr TClockStatus DifferentClockBase = 0x04;
constexpr TClockStatus InvalidClockStatus = 0x08;
constexpr TClockStatus DaylightSaveActive = 0x80;
}  // namespace ClockStatus

}  // namespace dlms
