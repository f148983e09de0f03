// Which fields of a date, time or date-time were "not specified" on the wire.
//
//   wire value   field
//   FF FF        year              skYear
//   FF           month, day, day of week, hour, minute, second, hundredths
//   80 00        deviation         skDeviation
//   FF           clock status      skStatus (written only; decoding keeps the status byte)
#pragma once

#include <cstdint>

namespace dlms {

enum TDateTimeSkips : uint16_t {
    skNone = 0,
    skYear = 1,
    skMonth = 2,
    skDay = 4,
    skDayOfWeek = 8,
    skHour = 16,
    skMinute = 32,
    skSecond = 64,
    skHundredths = 128,
    skDeviation = 256,
    skStatus = 512,
};

struct TDateTimeSkipsSet {
    uint16_t FSkips = 0;

    // ORs in one flag or a whole flag word.
    void Add(uint16_t flags) { FSkips = static_cast<uint16_t>(FSkips | flags); }
    void Remove(uint16_t flags) { FSkips = static_cast<uint16_t>(FSkips & ~flags); }
    bool Has(TDateTimeSkips flag) const { return (FSkips & flag) != 0; }
    bool IsEmpty() const { return FSkips == 0; }
    bool operator==(const TDateTimeSkipsSet&) const = default;
};

}  // namespace dlms
