// TQxTime: a COSEM time (4 bytes: hour minute second hundredths) on 1900-01-01, the date
// fields not specified.
//   08 1E 00 32  ->  08:30:00.50        FF 00 00 FF  ->  every hour at minute 0
#pragma once

#include "dlms/QxDateTime.h"

namespace dlms {

class TQxTime : public TQxDateTime {
public:
    // Component constructor; year, month, day and day of week not specified.
    TQxTime(int hour, int minute, int second, int hundredths);
    // As TQxDateTime(value), then year, month, day, day of week and deviation not specified.
    explicit TQxTime(TDateTime value);
    // The time of day of source's FValue on 1900-01-01; date fields not specified, the
    // source's skip flags ORed in and its markers copied.
    explicit TQxTime(const TQxDateTime& source);
};

}  // namespace dlms
