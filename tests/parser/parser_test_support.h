// Shared helpers of the framework's tests: one clock for both the tick and the wall clock.
#pragma once

#include <cstdint>

#include "parser/CronScheduler.h"
#include "platform/Messages.h"
#include "platform/Tick.h"
#include "platform/TimeZone.h"

namespace parser_test {

// Replaces the millisecond tick and pins the wall clock and the zone for the life of a test; Advance moves
// both clocks, so queue deadlines and schedule times agree. Nothing sleeps. The start is given in UTC
// seconds; in the default zone UTC that is also the local time. A zone with clock changes is named as in
// tzdata ("Europe/Berlin").
class TFakeClock {
public:
    explicit TFakeClock(std::int64_t utcSeconds = parser::CivilToSeconds(2024, 1, 15, 10, 0, 0),
                        const char* zone = "UTC0")
        : FTick(1'000'000), FUtcMs(utcSeconds * 1000) {
        plat::SetTimeZoneForTests(zone);
        plat::SetUtcNowForTests(FUtcMs);
    }
    ~TFakeClock() {
        plat::SetUtcNowForTests(-1);
        plat::SetTimeZoneForTests(nullptr);
    }
    TFakeClock(const TFakeClock&) = delete;
    TFakeClock& operator=(const TFakeClock&) = delete;

    void Advance(std::uint64_t ms) {
        FUtcMs += static_cast<std::int64_t>(ms);
        plat::SetUtcNowForTests(FUtcMs);
        FTick.Advance(ms);
    }
    // Advances in steps, dispatching the calling thread's messages after each.
    void AdvanceAndPump(std::uint64_t ms, std::uint64_t step = 50) {
        for (std::uint64_t done = 0; done < ms;) {
            const std::uint64_t d = ms - done < step ? ms - done : step;
            Advance(d);
            done += d;
            plat::PumpMessages();
        }
    }
    std::uint64_t Tick() const { return FTick.Now(); }
    std::int64_t LocalSeconds() const { return plat::UtcToLocal(FUtcMs / 1000); }
    std::int64_t UtcSeconds() const { return FUtcMs / 1000; }

private:
    plat::ManualTickSource FTick;
    std::int64_t FUtcMs;
};

}  // namespace parser_test
