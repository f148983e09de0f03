// 64-bit time_t on i386 too, so instants after 2038 convert correctly. Only this file sees
// time_t; the interface uses int64_t.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64
#endif

#include "platform/TimeZone.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace plat {

namespace {

std::mutex& ZoneLock() {
    static std::mutex m;
    return m;
}

std::atomic<int64_t> gNowOverride{-1};
bool gSavedEnv = false;
std::optional<std::string> gOriginalTz;

// One instant's offset east of UTC in seconds and whether daylight saving time is in force.
struct Offset {
    int64_t East = 0;
    bool Dst = false;
};

// Keeps instants inside what the C library can convert. With a 32-bit time_t, shift by
// 28-year blocks (same weekdays and leap years from 1901 to 2099); otherwise by 400-year
// cycles, which repeat the calendar exactly.
int64_t Representable(int64_t t) {
    constexpr int64_t kCycle = 146097LL * 86400;
    if constexpr (sizeof(time_t) < 8) {
        constexpr int64_t k28Years = (28LL * 365 + 7) * 86400;
        while (t > 0x7FFFFFFFLL - 86400 * 2) t -= k28Years;
        while (t < -0x7FFFFFFFLL + 86400 * 2) t += k28Years;
    } else {
        // Keep within years that every tzdata handles quickly.
        while (t > 253402300799LL) t -= kCycle;
        while (t < -62135596800LL) t += kCycle;
    }
    return t;
}

// Caller holds ZoneLock.
Offset OffsetAt(int64_t utc) {
    const time_t t = static_cast<time_t>(Representable(utc));
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return {};
    return {static_cast<int64_t>(tm.tm_gmtoff), tm.tm_isdst > 0};
}

// Caller holds ZoneLock. Standard-time offset east in seconds.
int64_t StandardEast(int64_t utc, const Offset& at) {
    if (!at.Dst) return at.East;
    // Look half a year either side for standard time; fall back on the library's figure.
    for (int64_t delta : {-183LL * 86400, 183LL * 86400, -91LL * 86400, 91LL * 86400}) {
        const Offset o = OffsetAt(utc + delta);
        if (!o.Dst) return o.East;
    }
    return -static_cast<int64_t>(timezone);
}

TimeZoneState StateFor(int64_t utc, const Offset& at) {
    TimeZoneState s;
    const int64_t stdEast = StandardEast(utc, at);
    s.Bias = static_cast<int32_t>(-stdEast / 60);
    s.Daylight = at.Dst;
    if (at.Dst) {
        s.DaylightBias = static_cast<int32_t>(-(at.East - stdEast) / 60);
    } else {
        // The zone's usual daylight saving shift, if it has one.
        s.DaylightBias = 0;
        for (int64_t delta : {-183LL * 86400, 183LL * 86400}) {
            const Offset o = OffsetAt(utc + delta);
            if (o.Dst) {
                s.DaylightBias = static_cast<int32_t>(-(o.East - at.East) / 60);
                break;
            }
        }
    }
    return s;
}

// Caller holds ZoneLock. The UTC instant of a local time and the offset used.
int64_t LocalToUtcLocked(int64_t local, Offset& used) {
    // Candidate offsets: those in force a day before and after, and at the naive instant.
    const Offset cands[3] = {OffsetAt(local - 86400), OffsetAt(local), OffsetAt(local + 86400)};
    std::optional<std::pair<int64_t, Offset>> standard, daylight;
    for (const Offset& c : cands) {
        const int64_t utc = local - c.East;
        const Offset check = OffsetAt(utc);
        if (check.East != c.East) continue;
        if (!check.Dst && !standard) standard.emplace(utc, check);
        if (check.Dst && !daylight) daylight.emplace(utc, check);
    }
    // A time that occurs twice counts as standard time.
    if (standard) {
        used = standard->second;
        return standard->first;
    }
    if (daylight) {
        used = daylight->second;
        return daylight->first;
    }
    // Skipped by a forward jump: take the offset in force after the jump.
    const Offset after = cands[2];
    used = after;
    return local - after.East;
}

}  // namespace

TimeZoneState ZoneAtUtc(int64_t utcSeconds) {
    std::lock_guard<std::mutex> lock(ZoneLock());
    tzset();
    return StateFor(utcSeconds, OffsetAt(utcSeconds));
}

TimeZoneState ZoneAtLocal(int64_t localSeconds) {
    std::lock_guard<std::mutex> lock(ZoneLock());
    tzset();
    Offset used;
    const int64_t utc = LocalToUtcLocked(localSeconds, used);
    return StateFor(utc, used);
}

int64_t UtcToLocal(int64_t utcSeconds) {
    std::lock_guard<std::mutex> lock(ZoneLock());
    tzset();
    return utcSeconds + OffsetAt(utcSeconds).East;
}

int64_t LocalToUtc(int64_t localSeconds) {
    std::lock_guard<std::mutex> lock(ZoneLock());
    tzset();
    Offset used;
    return LocalToUtcLocked(localSeconds, used);
}

int64_t UtcNowMs() {
    const int64_t pinned = gNowOverride.load();
    if (pinned >= 0) return pinned;
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void SetTimeZoneForTests(const char* posixTz) {
    std::lock_guard<std::mutex> lock(ZoneLock());
    if (!gSavedEnv) {
        const char* current = std::getenv("TZ");
        if (current != nullptr) gOriginalTz = current;
        gSavedEnv = true;
    }
    if (posixTz != nullptr) {
        setenv("TZ", posixTz, 1);
    } else if (gOriginalTz) {
        setenv("TZ", gOriginalTz->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

void SetUtcNowForTests(int64_t utcMs) { gNowOverride.store(utcMs < 0 ? -1 : utcMs); }

}  // namespace plat
