// Civil dates as day numbers: days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace plat {

// m 1..12, d 1..31 (not checked against the month).
PLAT_API int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
PLAT_API void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace plat
