// Local time-zone information for the engine's date-time values.
//
// Biases are in minutes with the sign convention UTC = local time + bias: central European
// standard time has Bias -60, and in summer the extra DaylightBias -60 gives -120 in all.
// The zone comes from the TZ environment variable / tzdata (localtime_r). Tests pin the zone
// and the clock with SetTimeZoneForTests and SetUtcNowForTests so results do not depend on the
// machine.
#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace plat {

struct TimeZoneState {
    int32_t Bias = 0;          // standard-time bias in minutes (UTC = local + Bias)
    int32_t DaylightBias = 0;  // added to Bias while daylight saving time is in force
    bool Daylight = false;     // daylight saving time is in force at the instant asked about
    // Bias in force at that instant: Bias, plus DaylightBias when Daylight.
    int32_t TotalBias() const { return Bias + (Daylight ? DaylightBias : 0); }
};

// The zone's figures at a UTC instant (seconds since 1970-01-01 00:00 UTC).
PLAT_API TimeZoneState ZoneAtUtc(int64_t utcSeconds);
// The zone's figures at a local wall-clock time (seconds since 1970-01-01 00:00 local).
// A local time that occurs twice counts as standard time; one that does not occur (skipped
// when the clocks go forward) counts as daylight saving time.
PLAT_API TimeZoneState ZoneAtLocal(int64_t localSeconds);
// UTC instant -> local wall-clock time, both in seconds since 1970-01-01.
PLAT_API int64_t UtcToLocal(int64_t utcSeconds);
// Local wall-clock time -> UTC instant, by the rule of ZoneAtLocal.
PLAT_API int64_t LocalToUtc(int64_t localSeconds);

// Current UTC time in milliseconds since 1970-01-01.
PLAT_API int64_t UtcNowMs();

// Test hooks. A POSIX TZ text such as "CET-1CEST,M3.5.0,M10.5.0/3" or "UTC0"; nullptr
// restores the zone of the process environment.
PLAT_API void SetTimeZoneForTests(const char* posixTz);
// Pins UtcNowMs to the given value; a negative value restores the real clock.
PLAT_API void SetUtcNowForTests(int64_t utcMs);

}  // namespace plat
