// TQxDate: a COSEM date (5 bytes: year (2) month day day-of-week), the time fields not specified.
//   07 E8 02 1D 04  ->  2024-02-29, Thursday       FF FF 0C FE FF  ->  last day of December,
//                                                                    any year
#pragma once

#include "dlms/QxDateTime.h"

namespace dlms {

class TQxDate : public TQxDateTime {
public:
    // Component constructor; hour, minute, second and hundredths not specified.
    TQxDate(int year, int month, int day, int dayOfWeek);
    // As TQxDateTime(value), then the time fields marked not specified.
    explicit TQxDate(TDateTime value);
    // The date of source's FValue with the time fields and day of week not specified; the
    // source's skip flags ORed in and its markers copied.
    explicit TQxDate(const TQxDateTime& source);

    // "yy-mm-dd" of FValue, whatever the skip flags; no local-time conversion.
    std::string ToString() const override;
};

}  // namespace dlms
