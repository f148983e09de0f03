/*
 * Builds the simulated meter from an XML description and answers attribute reads, writes and
 * method calls on its objects with A-XDR encoded values. LoadMeter parses the description into a
 * TSimMeter holding clients, devices and their objects, and keeps a pointer to the TSimClock it
 * was given, so that clock must outlive the meter. Values that change with time are never stored:
 * registers, demand registers, the clock and profiles compute them on each call from a base value,
 * a rate and the clock's current milliseconds. Profile columns point at capturable objects of the
 * same device and are resolved only after all of that device's objects exist. The encoding helpers
 * at the top (lengths, integers, date-times, skipping a value) are shared by every object class
 * below.
 */
#include "tools/meter-sim/SimModel.h"

#include <pugixml.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "dlms/QxCommon.h"
#include "platform/CivilDate.h"

// The embedded default description; DefaultMeterXml copies exactly metersim_default_meter_size
// bytes, so the data needs no terminating zero.
extern "C" const unsigned char metersim_default_meter[];
extern "C" const unsigned long metersim_default_meter_size;

namespace metersim {

// Milliseconds since the Unix epoch from the system clock, taken as UTC time by everything below.
int64_t TSystemClock::NowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The origin is the real time at construction, so the scaled clock starts equal to real time and
// from then on runs FScale times as fast.
TScaledClock::TScaledClock(double scale) : FScale(scale), FOriginMs(TSystemClock().NowMs()) {}

// Example: with scale 60, 2000 ms of real time after construction gives origin + 120000, so two
// real seconds pass as two simulated minutes. Scale 1 follows real time and scale 0 stays at the
// origin.
int64_t TScaledClock::NowMs() const {
    const int64_t real = TSystemClock().NowMs() - FOriginMs;
    return FOriginMs + static_cast<int64_t>(static_cast<double>(real) * FScale);
}

// The match is exact and case-sensitive. When no name matches, out is left as it was and false is
// returned, so callers keep their default.
bool ParseAuth(const std::string& text, TSimAuth& out) {
    static const std::pair<const char*, TSimAuth> kNames[] = {
        {"none", TSimAuth::None},    {"low", TSimAuth::Low},   {"high", TSimAuth::High},
        {"md5", TSimAuth::HighMD5},  {"sha1", TSimAuth::HighSHA1}, {"gmac", TSimAuth::HighGMAC},
        {"sha256", TSimAuth::HighSHA256}};
    for (const auto& n : kNames)
        if (text == n.first) {
            out = n.second;
            return true;
        }
    return false;
}

// The inverse of ParseAuth. "?" is only reached for a value outside the enumeration, such as an
// integer cast to TSimAuth.
const char* AuthName(TSimAuth auth) {
    switch (auth) {
    case TSimAuth::None: return "none";
    case TSimAuth::Low: return "low";
    case TSimAuth::High: return "high";
    case TSimAuth::HighMD5: return "md5";
    case TSimAuth::HighSHA1: return "sha1";
    case TSimAuth::HighGMAC: return "gmac";
    case TSimAuth::HighSHA256: return "sha256";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------------------
// Encoding helpers

void PutLength(TQxByteBuffer& out, uint32_t n) { dlms::TQxCommon::SetObjectCount(n, out); }

// An octet-string (tag 9) with an A-XDR length; n is narrowed to 32 bits for the length.
void PutOctets(TQxByteBuffer& out, const uint8_t* p, std::size_t n) {
    out.SetUInt8(9);
    PutLength(out, static_cast<uint32_t>(n));
    out.SetArray(p, n);
}

// Reads an A-XDR length. A first byte up to 0x80 is the length itself, and above 0x80 its low
// seven bits say how many length bytes follow; only 1, 2 or 4 are accepted. Example: 82 01 2C
// gives 300. It succeeds only when at least n bytes remain after the length, so callers may read
// the contents without checking again.
bool GetLength(TQxByteBuffer& in, uint32_t& n) {
    if (in.Available() < 1) return false;
    const uint8_t first = in.GetUInt8();
    // 0x80 itself is taken as the length 128, not as a count of following bytes.
    if (first <= 0x80) {
        n = first;
    } else {
        const int bytes = first & 0x7F;
        if ((bytes != 1 && bytes != 2 && bytes != 4) || in.Available() < bytes) return false;
        n = 0;
        for (int i = 0; i < bytes; ++i) n = (n << 8) | in.GetUInt8();
    }
    return n <= static_cast<uint32_t>(in.Available());
}

namespace {

// Fixed content size of a tag; -1 for counted or compound types, -2 for unknown tags.
int FixedSize(uint8_t tag) {
    // Sizes match the tag table in TypeTag: boolean, integer, unsigned, enum and bcd take one
    // byte, long and long-unsigned two, double-long four, long64 eight, and date-time (25) twelve.
    // Tags 1, 2, 4, 9, 10 and 12 carry their own count.
    switch (tag) {
    case 0: return 0;
    case 3: case 13: case 15: case 17: case 22: return 1;
    case 16: case 18: return 2;
    case 5: case 6: case 23: return 4;
    case 20: case 21: case 24: return 8;
    case 25: return 12;
    case 26: return 5;
    case 27: return 4;
    case 1: case 2: case 4: case 9: case 10: case 12: return -1;
    default: return -2;
    }
}

// Moves the position past one complete value without decoding it, recursing into arrays and
// structures. Nesting deeper than 16 levels fails, which bounds the recursion. On failure the
// position stays wherever reading stopped, so callers cannot reuse it after false.
bool SkipValueAt(TQxByteBuffer& in, int depth) {
    if (depth > 16 || in.Available() < 1) return false;
    const uint8_t tag = in.GetUInt8();
    const int fixed = FixedSize(tag);
    if (fixed == -2) return false;
    // A fixed-size tag needs exactly that many bytes; for example, tag 6 needs four bytes after
    // the tag.
    if (fixed >= 0) {
        if (in.Available() < fixed) return false;
        in.SetPosition(in.Position() + fixed);
        return true;
    }
    if (in.Available() < 1) return false;
    uint32_t n = 0;
    const int32_t at = in.Position();
    // Arrays and structures: the count is checked against the remaining bytes by GetLength, and
    // each element is then skipped in turn.
    if (tag == 1 || tag == 2) {
        // A count larger than the remaining bytes cannot be satisfied (each element takes a byte at least).
        if (!GetLength(in, n)) return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!SkipValueAt(in, depth + 1)) return false;
        return true;
    }
    // For a bit-string the length counts bits, not bytes. The first length byte is read with the
    // index at (the byte after the tag) before it is consumed. Example: a length of 0x0C (12 bits)
    // skips (12 + 7) / 8 = 2 bytes.
    if (tag == 4) {
        if (in.Available() < 1) return false;
        const uint8_t first = in.GetUInt8(at);
        uint32_t bits = 0;
        if (first <= 0x80) {
            in.GetUInt8();
            bits = first;
        } else {
            const int bytes = first & 0x7F;
            if ((bytes != 1 && bytes != 2 && bytes != 4) || in.Available() < 1 + bytes) return false;
            in.GetUInt8();
            for (int i = 0; i < bytes; ++i) bits = (bits << 8) | in.GetUInt8();
        }
        const uint64_t bytes = (static_cast<uint64_t>(bits) + 7) / 8;
        if (bytes > static_cast<uint64_t>(in.Available())) return false;
        in.SetPosition(in.Position() + static_cast<int32_t>(bytes));
        return true;
    }
    // The remaining counted tags (octet, visible and utf8 strings) carry a byte length that
    // GetLength has already checked against the bytes left.
    if (!GetLength(in, n)) return false;
    in.SetPosition(in.Position() + static_cast<int32_t>(n));
    return true;
}

}  // namespace

// The public entry point starts at depth 0, so a value may hold at most 16 levels of arrays or
// structures below its top level.
bool SkipValue(TQxByteBuffer& in) { return SkipValueAt(in, 0); }

// Writes the tag followed by the value in the width of that tag. Any other tag, including the
// floats 23 and 24, returns false and writes nothing. The value is cut to the width: tag 17 with
// 300 writes 0x2C, and a boolean writes 1 for any nonzero value.
bool PutInteger(TQxByteBuffer& out, uint8_t tag, int64_t value) {
    switch (tag) {
    case 3: out.SetUInt8(tag); out.SetUInt8(value ? 1 : 0); return true;
    case 13: case 15: case 17: case 22: out.SetUInt8(tag); out.SetUInt8(static_cast<uint8_t>(value)); return true;
    case 16: case 18: out.SetUInt8(tag); out.SetUInt16(static_cast<uint16_t>(value)); return true;
    case 5: case 6: out.SetUInt8(tag); out.SetUInt32(static_cast<uint32_t>(value)); return true;
    case 20: case 21: out.SetUInt8(tag); out.SetUInt64(static_cast<uint64_t>(value)); return true;
    default: return false;
    }
}

namespace {

using plat::CivilFromDays;
using plat::DaysFromCivil;

// Division that rounds toward minus infinity, because / truncates toward zero. FloorDiv(-1,
// 86400000) is -1, so a time one millisecond before 1970 falls on day -1 and not day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Writes the 12 content bytes of a date-time without a tag; callers add the 09 0C octet-string
// header themselves. The fields are year, month, day, weekday (Monday 1 to Sunday 7), hour,
// minute, second, hundredths, deviation and status. The deviation is minus the offset, so an
// offset of +60 minutes writes -60 (0xFFC4).
void PutDateTime(TQxByteBuffer& out, int64_t utcMs, int32_t utcOffsetMinutes, uint8_t status) {
    const int64_t localMs = utcMs + static_cast<int64_t>(utcOffsetMinutes) * 60000;
    const int64_t days = FloorDiv(localMs, 86400000);
    const int64_t msOfDay = localMs - days * 86400000;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    // Example: day 0 gives (0 + 7 + 3) % 7 + 1 = 4. Adding 7 before the modulo keeps the result
    // non-negative for days before 1970, whose remainder is negative.
    const int dow = static_cast<int>(((days % 7) + 7 + 3) % 7) + 1;  // 1970-01-01 was a Thursday (4)
    out.SetUInt16(static_cast<uint16_t>(y));
    out.SetUInt8(static_cast<uint8_t>(m));
    out.SetUInt8(static_cast<uint8_t>(d));
    out.SetUInt8(static_cast<uint8_t>(dow));
    out.SetUInt8(static_cast<uint8_t>(msOfDay / 3600000));
    out.SetUInt8(static_cast<uint8_t>(msOfDay / 60000 % 60));
    out.SetUInt8(static_cast<uint8_t>(msOfDay / 1000 % 60));
    out.SetUInt8(static_cast<uint8_t>(msOfDay / 10 % 100));
    out.SetUInt16(static_cast<uint16_t>(static_cast<int16_t>(-utcOffsetMinutes)));
    out.SetUInt8(status);
}

// The offset includes the summer hour when it applies at utcMs, and the status comes from the same
// moment, so the two fields always agree.
void PutMeterTime(TQxByteBuffer& out, const TSimMeter& meter, int64_t utcMs) {
    PutDateTime(out, utcMs, meter.OffsetAt(utcMs), meter.StatusAt(utcMs));
}

// The inverse of PutDateTime: reads 12 bytes at p, which the caller must provide, and returns UTC
// milliseconds. Time fields of 0xFF count as zero. An unspecified year or a month or day outside
// its range fails. The weekday and status bytes are ignored. Example: 12:00 local with deviation
// -60 gives an offset of 60 and 11:00 UTC.
bool ParseDateTime(const uint8_t* p, int64_t& utcMs, int32_t utcOffsetMinutes) {
    const unsigned year = static_cast<unsigned>(p[0] << 8 | p[1]);
    const unsigned month = p[2], day = p[3];
    unsigned hour = p[5], minute = p[6], second = p[7], hundredths = p[8];
    if (year == 0xFFFF || month < 1 || month > 12 || day < 1 || day > 31) return false;
    if (hour == 0xFF) hour = 0;
    if (minute == 0xFF) minute = 0;
    if (second == 0xFF) second = 0;
    if (hundredths == 0xFF) hundredths = 0;
    if (hour > 23 || minute > 59 || second > 59 || hundredths > 99) return false;
    const int16_t deviation = static_cast<int16_t>(p[9] << 8 | p[10]);
    // Deviation 0x8000 means "not specified", and the caller's offset is used instead. Callers
    // here pass the meter's standard offset, which has no summer hour.
    const int64_t offset = deviation == static_cast<int16_t>(0x8000) ? utcOffsetMinutes : -deviation;
    const int64_t local = DaysFromCivil(year, month, day) * 86400000 +
                          ((hour * 60 + minute) * 60 + second) * 1000LL + hundredths * 10LL;
    utcMs = local - offset * 60000;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Objects

std::string TSimObject::LogicalNameText() const {
    return dlms::TQxCommon::ToLogicalName(FLogicalName.data(), FLogicalName.size());
}

// The base class answers only attribute 1, the logical name. Derived classes fall back here for
// attributes they do not handle, so any unknown attribute ends as srObjectUndefined. The selector,
// parameters and access are not used.
uint8_t TSimObject::Get(int attribute, uint8_t, const TBytes&, const TSimAccess&, TQxByteBuffer& out) {
    if (attribute == 1) {
        PutOctets(out, FLogicalName.data(), 6);
        return srSuccess;
    }
    return srObjectUndefined;
}

namespace {

// A numeric value that may grow with time: base + rate per hour since the start.
struct TSimNumber {
    // The A-XDR type tag from the description. The default, 6, is double-long-unsigned in
    // TypeTag's table.
    uint8_t FTag = 6;
    double FBase = 0;
    double FRatePerHour = 0;
    // The moment from which the rate counts. Reset and write move it to the current time so that
    // growth restarts from the new base.
    int64_t FStartMs = 0;

    // Example: base 1000 with a rate of 360 per hour, 10 minutes after FStartMs, gives 1060.
    // Integer tags floor the result, so 59.9 gives 59, while the float tags keep the fraction.
    double At(int64_t ms) const {
        const double v = FBase + FRatePerHour * static_cast<double>(ms - FStartMs) / 3600000.0;
        return FTag == 23 || FTag == 24 ? v : std::floor(v);
    }
    // Integer tags go through PutInteger after conversion to int64, so the value is cut to the
    // tag's width as PutInteger does.
    void Put(TQxByteBuffer& out, int64_t ms) const {
        const double v = At(ms);
        if (FTag == 23) {
            out.SetUInt8(23);
            out.SetFloat(static_cast<float>(v));
        } else if (FTag == 24) {
            out.SetUInt8(24);
            out.SetDouble(v);
        } else {
            PutInteger(out, FTag, static_cast<int64_t>(v));
        }
    }
    // Takes a received value of the same type as the new base.
    bool Take(const TBytes& value, int64_t now) {
        // The received tag must equal the configured one. For example, a double-long-unsigned
        // register refuses a long-unsigned write with srTypeUnmatched.
        if (value.empty() || value[0] != FTag) return false;
        TQxByteBuffer b(value);
        b.GetUInt8();
        double v = 0;
        switch (FTag) {
        case 15: v = b.GetInt8(); break;
        case 13: case 17: case 22: v = b.GetUInt8(); break;
        case 16: v = b.GetInt16(); break;
        case 18: v = b.GetUInt16(); break;
        case 5: v = b.GetInt32(); break;
        case 6: v = b.GetUInt32(); break;
        case 20: v = static_cast<double>(b.GetInt64()); break;
        case 21: v = static_cast<double>(b.GetUInt64()); break;
        // The float's bits are copied with memcpy from the integer GetUInt32 returned, so the
        // value arrives unchanged whatever the host's float handling of integers.
        case 23: { uint32_t u = b.GetUInt32(); float f; std::memcpy(&f, &u, 4); v = f; break; }
        case 24: { uint64_t u = b.GetUInt64(); double d; std::memcpy(&d, &u, 8); v = d; break; }
        default: return false;
        }
        // The written value becomes the base from now on. The rate per hour is kept, so the
        // register keeps growing from the new value.
        FBase = v;
        FStartMs = now;
        return true;
    }
};

// The tags TSimNumber can hold. Boolean, strings and date-time are excluded, so NumberAttr rejects
// them for registers.
bool IsNumericTag(uint8_t tag) {
    return tag == 5 || tag == 6 || tag == 13 || tag == 15 || tag == 16 || tag == 17 || tag == 18 ||
           tag == 20 || tag == 21 || tag == 22 || tag == 23 || tag == 24;
}

// A scaler-unit structure with two elements: the scaler as an integer (15) and the unit as an enum
// (22). Example: scaler -3 and unit 30 give 02 02 0F FD 16 1E.
void PutScalerUnit(TQxByteBuffer& out, int8_t scaler, uint8_t unit) {
    out.SetUInt8(2);
    out.SetUInt8(2);
    out.SetUInt8(15);
    out.SetUInt8(static_cast<uint8_t>(scaler));
    out.SetUInt8(22);
    out.SetUInt8(unit);
}

// Value of one profile column at a capture time (used by the profile generic).
class TSimCapturable {
public:
    virtual ~TSimCapturable() = default;
    // Writes one tagged value of the given attribute as it was at time ms. False makes PutRows
    // write null-data in that cell instead.
    virtual bool ValueAt(int attribute, int64_t ms, TQxByteBuffer& out) const = 0;
};

// Class 1 object holding one fixed, already encoded value (tag included) built by EncodeValue from
// the description.
class TSimData : public TSimObject, public TSimCapturable {
public:
    TBytes FValue;
    bool FWritable = false;
    int AttributeCount() const override { return 2; }
    bool Writable(int attribute) const override { return attribute == 2 && FWritable; }
    uint8_t Get(int attribute, uint8_t selector, const TBytes& params, const TSimAccess& a,
                TQxByteBuffer& out) override {
        if (attribute == 2) {
            out.SetArray(FValue);
            return srSuccess;
        }
        return TSimObject::Get(attribute, selector, params, a, out);
    }
    // Only the leading tag is compared, so a write may change the length of a string as long as
    // its type stays the same. Attribute 1 exists but is never writable, so it gets
    // srReadWriteDenied.
    uint8_t Set(int attribute, const TBytes& value, const TSimAccess&) override {
        if (attribute < 1 || attribute > 2) return srObjectUndefined;
        if (!Writable(attribute)) return srReadWriteDenied;
        if (value.empty() || FValue.empty() || value[0] != FValue[0]) return srTypeUnmatched;
        FValue = value;
        return srSuccess;
    }
    bool ValueAt(int attribute, int64_t, TQxByteBuffer& out) const override {
        if (attribute != 2) return false;
        out.SetArray(FValue);
        return true;
    }
};

// A register (class 3) or an extended register (class 4). The class id set by LoadMeter decides
// how many attributes exist and where the reset method sits for short-name access.
class TSimRegister : public TSimObject, public TSimCapturable {
public:
    TSimNumber FValue;
    int8_t FScaler = 0;
    uint8_t FUnit = 255;
    bool FWritable = false;
    // Extended register
    TBytes FStatus{17, 0};
    // The extended register adds attribute 4, the status, and attribute 5, the capture time.
    int AttributeCount() const override { return FClassId == 4 ? 5 : 3; }
    int MethodCount() const override { return 1; }
    // Used by FindShortName. The reset method lies at the base name + 0x28 for a register and +
    // 0x38 for an extended register, after its three or five attribute slots of 8.
    int MethodOffset() const override { return FClassId == 4 ? 0x38 : 0x28; }
    bool Writable(int attribute) const override { return attribute == 2 && FWritable; }
    uint8_t Get(int attribute, uint8_t selector, const TBytes& params, const TSimAccess& a,
                TQxByteBuffer& out) override {
        const int64_t now = FDevice->FMeter->NowMs();
        switch (attribute) {
        case 2: FValue.Put(out, now); return srSuccess;
        case 3: PutScalerUnit(out, FScaler, FUnit); return srSuccess;
        // For class 3 the break falls through to the base class, so attributes 4 and 5 answer
        // srObjectUndefined.
        case 4: if (FClassId != 4) break; out.SetArray(FStatus); return srSuccess;
        // The capture time is the current meter time, because no capture is stored.
        case 5:
            if (FClassId != 4) break;
            out.SetUInt8(9);
            out.SetUInt8(12);
            PutMeterTime(out, *FDevice->FMeter, now);
            return srSuccess;
        default: break;
        }
        return TSimObject::Get(attribute, selector, params, a, out);
    }
    uint8_t Set(int attribute, const TBytes& value, const TSimAccess&) override {
        if (attribute < 1 || attribute > AttributeCount()) return srObjectUndefined;
        if (!Writable(attribute)) return srReadWriteDenied;
        return FValue.Take(value, FDevice->FMeter->NowMs()) ? srSuccess : srTypeUnmatched;
    }
    // Reset restarts growth from zero at the current time while keeping the rate. Example: with a
    // rate of 60 per hour, a read 30 minutes after reset gives 30.
    uint8_t Action(int method, const TBytes& params, TSimAccess&, TQxByteBuffer&) override {
        if (method != 1) return srObjectUndefined;
        // reset(data): the parameter is an integer (0) by convention.
        if (!params.empty() && params[0] != 15 && params[0] != 0) return srTypeUnmatched;
        FValue.FBase = 0;
        FValue.FStartMs = FDevice->FMeter->NowMs();
        return srSuccess;
    }
    bool ValueAt(int attribute, int64_t ms, TQxByteBuffer& out) const override {
        if (attribute != 2) return false;
        FValue.Put(out, ms);
        return true;
    }
};

class TSimDemandRegister : public TSimObject, public TSimCapturable {
public:
    TSimNumber FCurrent;
    TSimNumber FLast;
    int8_t FScaler = 0;
    uint8_t FUnit = 255;
    // The demand period in seconds; attribute 8 answers it as double-long-unsigned.
    uint32_t FPeriod = 900;
    uint16_t FPeriods = 1;
    int AttributeCount() const override { return 9; }
    int MethodCount() const override { return 2; }
    int MethodOffset() const override { return 0x48; }
    uint8_t Get(int attribute, uint8_t selector, const TBytes& params, const TSimAccess& a,
                TQxByteBuffer& out) override {
        const int64_t now = FDevice->FMeter->NowMs();
        // Attributes 6 and 7 both answer the start of the current period, floored to a multiple of
        // the period. Example: a period of 900 s at 10:07:30 gives 10:00:00. The period cannot be
        // 0 after LoadMeter, whose minimum is 1.
        const int64_t periodMs = static_cast<int64_t>(FPeriod) * 1000;
        const int64_t periodStart = periodMs > 0 ? FloorDiv(now, periodMs) * periodMs : now;
        switch (attribute) {
        case 2: FCurrent.Put(out, now); return srSuccess;
        case 3: FLast.Put(out, now); return srSuccess;
        case 4: PutScalerUnit(out, FScaler, FUnit); return srSuccess;
        case 5: out.SetUInt8(17); out.SetUInt8(0); return srSuccess;
        case 6:
        case 7:
            out.SetUInt8(9);
            out.SetUInt8(12);
            PutMeterTime(out, *FDevice->FMeter, periodStart);
            return srSuccess;
        case 8: PutInteger(out, 6, FPeriod); return srSuccess;
        case 9: PutInteger(out, 18, FPeriods); return srSuccess;
        default: break;
        }
        return TSimObject::Get(attribute, selector, params, a, out);
    }
    uint8_t Action(int method, const TBytes&, TSimAccess&, TQxByteBuffer&) override {
        if (method < 1 || method > 2) return srObjectUndefined;
        if (method == 1) FCurrent.FBase = 0;
        return srSuccess;
    }
    // Profiles may capture either the current average (2) or the last average (3); any other
    // attribute becomes null-data in the row.
    bool ValueAt(int attribute, int64_t ms, TQxByteBuffer& out) const override {
        if (attribute != 2 && attribute != 3) return false;
        (attribute == 2 ? FCurrent : FLast).Put(out, ms);
        return true;
    }
};

class TSimClockObject : public TSimObject, public TSimCapturable {
public:
    // The adjustment is kept separately, so setting or shifting the time never touches the meter's
    // clock, and registers and profiles still follow the unadjusted time.
    int64_t FAdjustMs = 0;  // set time minus the meter's clock
    int AttributeCount() const override { return 9; }
    int MethodCount() const override { return 6; }
    int MethodOffset() const override { return 0x60; }
    bool Writable(int attribute) const override { return attribute == 2; }
    // The time this object shows: the meter clock plus the adjustment. Only attributes 2 and 4 and
    // methods 3 and 6 use it.
    int64_t Now() const { return FDevice->FMeter->NowMs() + FAdjustMs; }
    uint8_t Get(int attribute, uint8_t selector, const TBytes& params, const TSimAccess& a,
                TQxByteBuffer& out) override {
        const TSimMeter& meter = *FDevice->FMeter;
        const int32_t offset = meter.FUtcOffsetMinutes;
        switch (attribute) {
        case 2: out.SetUInt8(9); out.SetUInt8(12); PutMeterTime(out, meter, Now()); return srSuccess;
        // The time zone is answered as a long equal to minus the standard offset; for example, an
        // offset of +60 answers -60. The summer hour is never included.
        case 3: PutInteger(out, 16, -offset); return srSuccess;
        case 4: PutInteger(out, 17, meter.StatusAt(Now())); return srSuccess;
        case 5:
        case 6: {
            // Daylight saving not used: begin and end with every field not specified.
            static const uint8_t kUnspecified[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0x80, 0x00, 0xFF};
            PutOctets(out, kUnspecified, 12);
            return srSuccess;
        }
        case 7: PutInteger(out, 15, 0); return srSuccess;
        case 8: PutInteger(out, 3, meter.FSummerTime ? 1 : 0); return srSuccess;
        case 9: PutInteger(out, 22, 1); return srSuccess;
        default: break;
        }
        return TSimObject::Get(attribute, selector, params, a, out);
    }
    // The value must be an octet-string of exactly 12 bytes, 09 0C followed by the date-time.
    // Example: setting a time 5 minutes ahead of the meter clock makes FAdjustMs 300000. An
    // unspecified deviation is read with the standard offset.
    uint8_t Set(int attribute, const TBytes& value, const TSimAccess&) override {
        if (attribute < 1 || attribute > 9) return srObjectUndefined;
        if (attribute != 2) return srReadWriteDenied;
        if (value.size() != 14 || value[0] != 9 || value[1] != 12) return srTypeUnmatched;
        int64_t ms = 0;
        if (!ParseDateTime(value.data() + 2, ms, FDevice->FMeter->FUtcOffsetMinutes)) return srOtherReason;
        FAdjustMs = ms - FDevice->FMeter->NowMs();
        return srSuccess;
    }
    uint8_t Action(int method, const TBytes& params, TSimAccess&, TQxByteBuffer&) override {
        if (method < 1 || method > 6) return srObjectUndefined;
        // Rounds to the nearest minute: :29 s goes down, :30 s goes up. Only the adjustment
        // changes.
        if (method == 3) {  // adjust to minute
            const int64_t now = Now();
            const int64_t rounded = (now + 30000) / 60000 * 60000;
            FAdjustMs += rounded - now;
        } else if (method == 6) {  // shift time by a long number of seconds
            if (params.size() != 3 || params[0] != 16) return srTypeUnmatched;
            const int16_t seconds = static_cast<int16_t>(params[1] << 8 | params[2]);
            if (seconds < -900 || seconds > 900) return srOtherReason;
            FAdjustMs += static_cast<int64_t>(seconds) * 1000;
        }
        return srSuccess;
    }
    // Captures use the meter's own time, not the adjusted one, so a set clock does not change
    // profile stamps.
    bool ValueAt(int attribute, int64_t ms, TQxByteBuffer& out) const override {
        if (attribute != 2) return false;
        out.SetUInt8(9);
        out.SetUInt8(12);
        PutMeterTime(out, *FDevice->FMeter, ms);
        return true;
    }
};

// One capture object of a profile. FSource is resolved while loading and points, without owning
// it, at an object in the same device's FObjects. FAttribute is what ValueAt receives. FDataIndex
// is only echoed in attribute 3.
struct TSimColumn {
    uint16_t FClassId = 0;
    std::array<uint8_t, 6> FLogicalName{};
    int8_t FAttribute = 2;
    uint16_t FDataIndex = 0;
    const TSimCapturable* FSource = nullptr;
};

// Class 7 profile without a stored buffer. Capture k is taken to happen at FBaseMs + k * period,
// and every row is computed on demand by asking each column's source for its value at that time.
// Only the current time, a reset and the field faults decide which rows exist.
class TSimProfile : public TSimObject {
public:
    std::vector<TSimColumn> FColumns;
    // The capture period in seconds. It also spaces the capture times from FBaseMs.
    uint32_t FPeriod = 900;        // seconds
    uint32_t FEntries = 1000;      // profile entries (capacity)
    // Aligned to the period and moved back by the history count when loading, so rows from before
    // the start exist at once.
    int64_t FBaseMs = 0;           // time of capture 0
    // The minimum value means never reset. Method 1 sets it to the current time, which drops every
    // capture at or before that moment.
    int64_t FResetMs = std::numeric_limits<int64_t>::min();
    bool FByRange = true;          // selective access by range (selector 1) offered
    // Faults of a meter in the field: entries in use answered this much above the rows held; a value more per
    // row than there are columns; captures after the start stamped this many seconds earlier (the clock was
    // set back when the meter started).
    uint32_t FInUseExcess = 0;
    bool FExtraCell = false;
    int64_t FSetBackMs = 0;
    int64_t FStartIndex = 0;       // capture index at the start
    int64_t FSetBackAfter = 0;     // captures after the start that are stamped right before the set back

    int AttributeCount() const override { return 8; }
    int MethodCount() const override { return 2; }
    int MethodOffset() const override { return 0x58; }
    // Only the buffer offers selective access: selector 1 by range when FByRange is set, and
    // selector 2 by entry always.
    std::vector<int> Selectors(int attribute) const override {
        if (attribute == 2) return FByRange ? std::vector<int>{1, 2} : std::vector<int>{2};
        return {};
    }
    // Time stamped on capture k (the clock's time then).
    int64_t StampOf(int64_t k) const { return TimeOf(k) - (k > FStartIndex + FSetBackAfter ? FSetBackMs : 0); }
    // Captures in the buffer now: indexes [first, last] of the capture times base + k * period.
    bool Range(int64_t& first, int64_t& last) const {
        // Example: base 10:00, period 900 s, now 10:31 gives last = 2 (10:00, 10:15, 10:30) and
        // first = 0. A reset at 10:20 gives first = 1 + 1 = 2, and entries = 2 would give first =
        // 1. A reset at 10:31 gives first 3, which is above last, so the result is false.
        const int64_t now = FDevice->FMeter->NowMs();
        const int64_t p = static_cast<int64_t>(FPeriod) * 1000;
        if (p <= 0 || now < FBaseMs) return false;
        last = (now - FBaseMs) / p;
        first = 0;
        if (FResetMs != std::numeric_limits<int64_t>::min() && FResetMs >= FBaseMs)
            first = (FResetMs - FBaseMs) / p + 1;
        if (last - first + 1 > static_cast<int64_t>(FEntries)) first = last - FEntries + 1;
        return first <= last;
    }
    int64_t TimeOf(int64_t k) const { return FBaseMs + k * static_cast<int64_t>(FPeriod) * 1000; }
    // With no rows held this is 0. Attribute 7 adds FInUseExcess on top.
    uint32_t InUse() const {
        int64_t f, l;
        return Range(f, l) ? static_cast<uint32_t>(l - f + 1) : 0;
    }
    // Encodes captures first to last as an array of structures; an empty range gives 01 00.
    // Columns are indexes into FColumns, so their order and selection come from the caller. Clock
    // columns use the stamp, which includes any set-back, and all others use the true capture
    // time. A missing source or value becomes null-data.
    void PutRows(TQxByteBuffer& out, int64_t first, int64_t last, const std::vector<int>& columns) const {
        const uint32_t n = last >= first ? static_cast<uint32_t>(last - first + 1) : 0;
        out.SetUInt8(1);
        PutLength(out, n);
        for (int64_t k = first; k <= last && n; ++k) {
            out.SetUInt8(2);
            PutLength(out, static_cast<uint32_t>(columns.size() + (FExtraCell ? 1 : 0)));
            for (int c : columns) {
                const TSimColumn& col = FColumns[static_cast<std::size_t>(c)];
                const int64_t at = col.FClassId == 8 ? StampOf(k) : TimeOf(k);
                if (!col.FSource || !col.FSource->ValueAt(col.FAttribute, at, out)) out.SetUInt8(0);
            }
            if (FExtraCell) out.SetUInt8(0);
        }
    }
    static bool ReadColumnRef(const TBytes& v, std::size_t& at, TSimColumn& c);
    uint8_t Get(int attribute, uint8_t selector, const TBytes& params, const TSimAccess& a,
                TQxByteBuffer& out) override;
    // Method 1 resets the buffer. Method 2 (capture) succeeds without any other effect, since rows
    // are computed from time.
    uint8_t Action(int method, const TBytes&, TSimAccess&, TQxByteBuffer&) override {
        if (method < 1 || method > 2) return srObjectUndefined;
        if (method == 1) FResetMs = FDevice->FMeter->NowMs();
        return srSuccess;
    }
};

// Small reader over a decoded-for-structure parameter (all checked by SkipValue beforehand).
struct TParamReader {
    // A reference to the parameter bytes, which must outlive the reader. at is the offset of the
    // next byte to read.
    const TBytes& b;
    std::size_t at = 0;
    // Consumes the byte only when it matches, so the caller can try another form of the value when
    // this one is refused.
    bool Tag(uint8_t t) { if (at < b.size() && b[at] == t) { ++at; return true; } return false; }
    // Reads an A-XDR length at the current offset through GetLength, which also checks that that
    // many bytes remain.
    bool Count(uint32_t& n) {
        TQxByteBuffer x(b.data() + at, b.size() - at);
        if (!GetLength(x, n)) return false;
        at += static_cast<std::size_t>(x.Position());
        return true;
    }
    // Reads the tag and then width bytes, most significant byte first, into v.
    bool U(uint8_t tag, int width, uint64_t& v) {
        if (!Tag(tag) || at + static_cast<std::size_t>(width) > b.size()) return false;
        v = 0;
        for (int i = 0; i < width; ++i) v = (v << 8) | b[at++];
        return true;
    }
    // A tagged value with n raw content bytes and no length, such as a date-time (25).
    bool Fixed(uint8_t tag, std::size_t n, const uint8_t*& p) {
        if (at + 1 + n > b.size() || b[at] != tag) return false;
        p = b.data() + at + 1;
        at += 1 + n;
        return true;
    }
    // An octet-string whose length must be exactly n; any other length fails.
    bool Octets(std::size_t n, const uint8_t*& p) {
        uint32_t len = 0;
        if (!Tag(9) || !Count(len) || len != n) return false;
        p = b.data() + at;
        at += n;
        return true;
    }
};

// Reads one capture object definition: a structure of four elements holding a long-unsigned class,
// a 6-byte octet-string logical name, an integer attribute and a long-unsigned data index. at
// advances only on success. On failure it keeps its old value, because the reader works on its own
// copy.
bool TSimProfile::ReadColumnRef(const TBytes& v, std::size_t& at, TSimColumn& c) {
    TParamReader r{v, at};
    uint32_t n = 0;
    uint64_t cls = 0, attr = 0, idx = 0;
    const uint8_t* ln = nullptr;
    if (!r.Tag(2) || !r.Count(n) || n != 4 || !r.U(18, 2, cls) || !r.Octets(6, ln)) return false;
    // attribute index: integer (standard); data index: long-unsigned
    if (!r.U(15, 1, attr) || !r.U(18, 2, idx)) return false;
    c.FClassId = static_cast<uint16_t>(cls);
    std::memcpy(c.FLogicalName.data(), ln, 6);
    // The attribute arrives as one unsigned byte and is stored as int8, so values above 127 become
    // negative and match no column.
    c.FAttribute = static_cast<int8_t>(attr);
    c.FDataIndex = static_cast<uint16_t>(idx);
    at = r.at;
    return true;
}

uint8_t TSimProfile::Get(int attribute, uint8_t selector, const TBytes& params, const TSimAccess& a,
                         TQxByteBuffer& out) {
    switch (attribute) {
    // The columns default to all of them in declaration order. Each selector below may narrow or
    // reorder them.
    case 2: {
        int64_t first = 0, last = -1;
        const bool any = Range(first, last);
        std::vector<int> columns;
        for (std::size_t i = 0; i < FColumns.size(); ++i) columns.push_back(static_cast<int>(i));
        if (selector == 0) {
            // With nothing held, last = first - 1 makes PutRows write an empty array.
            if (!any) last = first - 1;
            PutRows(out, first, last, columns);
            return srSuccess;
        }
        TParamReader r{params};
        uint32_t n = 0;
        // The entry descriptor holds from-entry and to-entry (double-long-unsigned) and
        // from-column and to-column (long-unsigned). Zero means the first or last. Entries count
        // from 1 at the oldest row held.
        if (selector == 2) {
            uint64_t fromEntry = 0, toEntry = 0, fromCol = 0, toCol = 0;
            if (!r.Tag(2) || !r.Count(n) || n != 4 || !r.U(6, 4, fromEntry) || !r.U(6, 4, toEntry) ||
                !r.U(18, 2, fromCol) || !r.U(18, 2, toCol))
                return srTypeUnmatched;
            if (fromEntry == 0) fromEntry = 1;
            if (fromCol == 0) fromCol = 1;
            if (toCol == 0) toCol = FColumns.size();
            if (fromCol > toCol || toCol > FColumns.size()) return srScopeOfAccessViolated;
            columns.assign(columns.begin() + static_cast<std::ptrdiff_t>(fromCol - 1),
                           columns.begin() + static_cast<std::ptrdiff_t>(toCol));
            // Example: 5 rows held with first index 40, and entries 2..3 asked, gives captures
            // 41..42. A to-entry of 0 or 9 is cut to 5. A from-entry of 6 gives an empty array.
            const int64_t inUse = any ? last - first + 1 : 0;
            if (toEntry == 0 || static_cast<int64_t>(toEntry) > inUse) toEntry = static_cast<uint64_t>(inUse);
            if (static_cast<int64_t>(fromEntry) > inUse || toEntry < fromEntry) {
                PutRows(out, 0, -1, columns);
                return srSuccess;
            }
            PutRows(out, first + static_cast<int64_t>(fromEntry) - 1, first + static_cast<int64_t>(toEntry) - 1,
                    columns);
            return srSuccess;
        }
        // The range descriptor holds the restricting object, from and to, and the selected values.
        // An empty selected-values array keeps all columns.
        if (selector == 1) {
            if (!FByRange) return srScopeOfAccessViolated;
            TSimColumn restricting;
            const uint8_t *fromP = nullptr, *toP = nullptr;
            // The limits are date-times, as octet strings of 12 bytes or with the date-time tag (25).
            auto limit = [&r](const uint8_t*& p) { return r.Octets(12, p) || r.Fixed(25, 12, p); };
            if (!r.Tag(2) || !r.Count(n) || n != 4 || !ReadColumnRef(params, r.at, restricting) || !limit(fromP) ||
                !limit(toP) || !r.Tag(1) || !r.Count(n))
                return srTypeUnmatched;
            // The restricting object must be a date-time column (the clock's time).
            int restrictingIndex = -1;
            for (std::size_t i = 0; i < FColumns.size(); ++i)
                if (FColumns[i].FClassId == restricting.FClassId &&
                    FColumns[i].FLogicalName == restricting.FLogicalName &&
                    FColumns[i].FAttribute == restricting.FAttribute)
                    restrictingIndex = static_cast<int>(i);
            // The restricting object must be a clock column (class 8) of this profile, because
            // only such columns carry the capture stamps.
            if (restrictingIndex < 0 || restricting.FClassId != 8) return srScopeOfAccessViolated;
            // The selected columns come out in the requested order. A column asked twice appears
            // twice.
            if (n > 0) {
                columns.clear();
                for (uint32_t i = 0; i < n; ++i) {
                    TSimColumn c;
                    if (!ReadColumnRef(params, r.at, c)) return srTypeUnmatched;
                    int found = -1;
                    for (std::size_t j = 0; j < FColumns.size(); ++j)
                        if (FColumns[j].FClassId == c.FClassId && FColumns[j].FLogicalName == c.FLogicalName &&
                            FColumns[j].FAttribute == c.FAttribute)
                            found = static_cast<int>(j);
                    if (found < 0) return srScopeOfAccessViolated;
                    columns.push_back(found);
                }
            }
            int64_t fromMs = 0, toMs = 0;
            const int32_t offset = FDevice->FMeter->FUtcOffsetMinutes;
            // Both limits are converted to UTC. An unspecified deviation in a limit is read with
            // the meter's standard offset.
            if (!ParseDateTime(fromP, fromMs, offset) || !ParseDateTime(toP, toMs, offset)) return srOtherReason;
            if (!any || toMs < fromMs) {
                PutRows(out, 0, -1, columns);
                return srSuccess;
            }
            // With a set-back the stamps are not in order, so every held row is tested. Each row
            // is encoded on its own, and its two header bytes (array tag and the one-byte count 1)
            // are dropped so that the rows join under the outer array.
            if (FSetBackMs != 0) {
                // Stamps that go back: the rows whose stamp lies in the range, in buffer order.
                std::vector<int64_t> picked;
                for (int64_t k = first; k <= last; ++k)
                    if (StampOf(k) >= fromMs && StampOf(k) <= toMs) picked.push_back(k);
                out.SetUInt8(1);
                PutLength(out, static_cast<uint32_t>(picked.size()));
                for (int64_t k : picked) {
                    TQxByteBuffer row;
                    PutRows(row, k, k, columns);
                    out.SetArray(row.Data() + 2, static_cast<std::size_t>(row.Size() - 2));
                }
                return srSuccess;
            }
            // With ordered stamps, lo is the first capture at or after from (rounded up) and hi is
            // the last capture at or before to (rounded down), both then cut to the rows held.
            // Example: base 00:00, period 900 s, from 00:20 and to 01:00 give lo 2 and hi 4, which
            // are 00:30, 00:45 and 01:00.
            const int64_t p = static_cast<int64_t>(FPeriod) * 1000;
            int64_t lo = fromMs <= FBaseMs ? 0 : (fromMs - FBaseMs + p - 1) / p;
            int64_t hi = toMs < FBaseMs ? -1 : (toMs - FBaseMs) / p;
            lo = std::max(lo, first);
            hi = std::min(hi, last);
            PutRows(out, lo, hi, columns);
            return srSuccess;
        }
        return srScopeOfAccessViolated;
    }
    // The capture objects, in the same four-field structure that ReadColumnRef accepts in a range
    // request.
    case 3:
        out.SetUInt8(1);
        PutLength(out, static_cast<uint32_t>(FColumns.size()));
        for (const auto& c : FColumns) {
            out.SetUInt8(2);
            out.SetUInt8(4);
            PutInteger(out, 18, c.FClassId);
            PutOctets(out, c.FLogicalName.data(), 6);
            PutInteger(out, 15, c.FAttribute);
            PutInteger(out, 18, c.FDataIndex);
        }
        return srSuccess;
    case 4: PutInteger(out, 6, FPeriod); return srSuccess;
    case 5: PutInteger(out, 22, 1); return srSuccess;  // first in, first out
    // The sort object is answered as class 0 with an all-zero logical name and attribute and data
    // index 0.
    case 6: {
        out.SetUInt8(2);
        out.SetUInt8(4);
        PutInteger(out, 18, 0);
        static const uint8_t kZero[6] = {};
        PutOctets(out, kZero, 6);
        PutInteger(out, 15, 0);
        PutInteger(out, 18, 0);
        return srSuccess;
    }
    // The rows actually held plus the configured excess. A client that trusts this count will ask
    // for rows that do not exist.
    case 7: PutInteger(out, 6, InUse() + FInUseExcess); return srSuccess;
    case 8: PutInteger(out, 6, FEntries); return srSuccess;
    default: break;
    }
    return TSimObject::Get(attribute, selector, params, a, out);
}

// The association objects. Their views list the device's objects; the HLS answer (method 1 of the LN
// object, method 8 of the SN object) is handled by the application layer, which owns the challenges.
void PutAccessRights(TQxByteBuffer& out, const TSimObject& o, const TSimAccess& a) {
    // Writes one object's access rights as a structure of two arrays. Each attribute is a
    // structure of its index, an access mode (0 for attribute 7 of class 15, 3 when the client may
    // write and the attribute is writable, otherwise 1) and its selectors or null-data. Each
    // method is a structure of its index and an access mode of 1 or 0.
    out.SetUInt8(2);
    out.SetUInt8(2);
    out.SetUInt8(1);
    PutLength(out, static_cast<uint32_t>(o.AttributeCount()));
    const bool write = a.FClient && a.FClient->FWrite;
    // A connection without a client gets no write access.
    for (int i = 1; i <= o.AttributeCount(); ++i) {
        out.SetUInt8(2);
        out.SetUInt8(3);
        PutInteger(out, 15, i);
        const bool secret = (o.FClassId == 15 && i == 7);
        PutInteger(out, 22, secret ? 0 : (write && o.Writable(i) ? 3 : 1));
        const auto selectors = o.Selectors(i);
        if (selectors.empty()) {
            out.SetUInt8(0);
        } else {
            out.SetUInt8(1);
            PutLength(out, static_cast<uint32_t>(selectors.size()));
            for (int s : selectors) PutInteger(out, 15, s);
        }
    }
    out.SetUInt8(1);
    PutLength(out, static_cast<uint32_t>(o.MethodCount()));
    for (int i = 1; i <= o.MethodCount(); ++i) {
        out.SetUInt8(2);
        out.SetUInt8(2);
        PutInteger(out, 15, i);
        // The HLS methods (1 of class 15, 8 of class 12) are always granted, so a client without
        // write access can still complete authentication.
        const bool hls = (o.FClassId == 15 && i == 1) || (o.FClassId == 12 && i == 8);
        PutInteger(out, 22, hls || write ? 1 : 0);
    }
}

// Class 15 association object of a device. Its answers depend on the access of the calling
// association, so different clients see different rights and modes.
class TSimAssociationLN : public TSimObject {
public:
    int AttributeCount() const override { return 9; }
    int MethodCount() const override { return 4; }
    uint8_t Get(int attribute, uint8_t selector, const TBytes& params, const TSimAccess& a,
                TQxByteBuffer& out) override {
        switch (attribute) {
        // The object list leaves out the class 12 association, which shares the logical name, but
        // includes this object itself.
        case 2: {
            std::vector<const TSimObject*> list;
            for (const auto& o : FDevice->FObjects)
                if (o->FClassId != 12) list.push_back(o.get());
            out.SetUInt8(1);
            PutLength(out, static_cast<uint32_t>(list.size()));
            for (const TSimObject* o : list) {
                out.SetUInt8(2);
                out.SetUInt8(4);
                PutInteger(out, 18, o->FClassId);
                PutInteger(out, 17, o->FVersion);
                PutOctets(out, o->FLogicalName.data(), 6);
                PutAccessRights(out, *o, a);
            }
            return srSuccess;
        }
        // The associated partners: the client address (0 without a client) and this device's
        // logical address.
        case 3:
            out.SetUInt8(2);
            out.SetUInt8(2);
            PutInteger(out, 15, a.FClient ? a.FClient->FAddress : 0);
            PutInteger(out, 18, FDevice->FLogicalAddress);
            return srSuccess;
        // The application context name (4) or the authentication mechanism name (6), as a
        // structure of seven unsigned and long-unsigned elements. Only the last element varies.
        // For attribute 4 it is 1 for LN or 2 for SN, plus 2 with ciphering, so LN with ciphering
        // gives 3. For attribute 6 it is the client's TSimAuth value.
        case 4:
        case 6: {
            // Attribute 4: the application context agreed (with ciphering 3 or 4, whether or not the
            // initiate itself came protected).
            const uint8_t last = attribute == 4 ? (a.FLogicalNames ? 1 : 2) + (a.FCipheredContext ? 2 : 0)
                                                : static_cast<uint8_t>(a.FClient ? a.FClient->FAuth : TSimAuth::None);
            out.SetUInt8(2);
            out.SetUInt8(7);
            PutInteger(out, 17, 2);
            PutInteger(out, 17, 16);
            PutInteger(out, 18, 756);
            PutInteger(out, 17, 5);
            PutInteger(out, 17, 8);
            PutInteger(out, 17, attribute == 4 ? 1 : 2);
            PutInteger(out, 17, last);
            return srSuccess;
        }
        // The xDLMS context. Conformance bit 0 becomes the top bit of the first octet of the
        // 24-bit string, so FConformance 1 gives 80 00 00. Then come the client and server maximum
        // PDU sizes, version 6, quality 0 and an empty ciphering octet-string.
        case 5: {
            out.SetUInt8(2);
            out.SetUInt8(6);
            out.SetUInt8(4);
            out.SetUInt8(24);
            for (int i = 0; i < 3; ++i) {
                uint8_t octet = 0;
                for (int bit = 0; bit < 8; ++bit)
                    if (a.FConformance & (1u << (i * 8 + bit))) octet |= static_cast<uint8_t>(0x80 >> bit);
                out.SetUInt8(octet);
            }
            PutInteger(out, 18, a.FClientMaxPdu);
            PutInteger(out, 18, a.FServerMaxPdu);
            PutInteger(out, 17, 6);
            PutInteger(out, 15, 0);
            PutOctets(out, nullptr, 0);
            return srSuccess;
        }
        // Attribute 7 is never readable. PutAccessRights also marks it with access mode 0.
        case 7: return srReadWriteDenied;
        // 2 once the association is authenticated, otherwise 1.
        case 8: PutInteger(out, 22, a.FAuthenticated ? 2 : 1); return srSuccess;
        case 9: {
            // The security setup reference, answered as a 6-byte logical name.
            static const uint8_t kSecuritySetup[6] = {0, 0, 43, 0, 0, 255};
            PutOctets(out, kSecuritySetup, 6);
            return srSuccess;
        }
        default: break;
        }
        return TSimObject::Get(attribute, selector, params, a, out);
    }
};

// Class 12 association for short-name clients. It lists every object except the class 15
// association, which shares its logical name.
class TSimAssociationSN : public TSimObject {
public:
    int AttributeCount() const override { return 4; }
    int MethodCount() const override { return 8; }
    // The short-name methods start at the base name + 0x20, after four attribute slots of 8.
    int MethodOffset() const override { return 0x20; }
    uint8_t Get(int attribute, uint8_t selector, const TBytes& params, const TSimAccess& a,
                TQxByteBuffer& out) override {
        std::vector<const TSimObject*> list;
        for (const auto& o : FDevice->FObjects)
            if (o->FClassId != 15) list.push_back(o.get());
        switch (attribute) {
        case 2:
            out.SetUInt8(1);
            PutLength(out, static_cast<uint32_t>(list.size()));
            for (const TSimObject* o : list) {
                out.SetUInt8(2);
                out.SetUInt8(4);
                // The base name is sent as a long, so a name above 0x7FFF reads negative; for
                // example, 0xFA00 is sent as -1536.
                PutInteger(out, 16, static_cast<int16_t>(o->FShortName));
                PutInteger(out, 18, o->FClassId);
                PutInteger(out, 17, o->FVersion);
                PutOctets(out, o->FLogicalName.data(), 6);
            }
            return srSuccess;
        // Each entry reuses the LN rights and drops their two-byte structure header (02 02), so
        // the two arrays follow the base name inside a three-element structure.
        case 3:
            out.SetUInt8(1);
            PutLength(out, static_cast<uint32_t>(list.size()));
            for (const TSimObject* o : list) {
                // (base name, attribute access, method access): the LN rights behind the base name.
                TQxByteBuffer rights;
                PutAccessRights(rights, *o, a);
                out.SetUInt8(2);
                out.SetUInt8(3);
                PutInteger(out, 16, static_cast<int16_t>(o->FShortName));
                out.SetArray(rights.Data() + 2, static_cast<std::size_t>(rights.Size() - 2));
            }
            return srSuccess;
        case 4: {
            static const uint8_t kSecuritySetup[6] = {0, 0, 43, 0, 0, 255};
            PutOctets(out, kSecuritySetup, 6);
            return srSuccess;
        }
        default: break;
        }
        return TSimObject::Get(attribute, selector, params, a, out);
    }
};

// ---------------------------------------------------------------------------------------------------------
// Description file

[[noreturn]] void Fail(const pugi::xml_node& n, const std::string& what) {
    // The message names the element and its byte offset in the document, which is enough to find
    // the wrong place in the file.
    throw ESimConfig(std::string("<") + n.name() + "> (offset " + std::to_string(n.offset_debug()) + "): " + what);
}

// A missing attribute returns def without a range check. Otherwise the whole text must be a
// number. Examples: "0x1F" gives 31, "010" gives 10, "12a" fails. A value outside lo..hi fails
// with a message giving the range.
int64_t IntAttr(const pugi::xml_node& n, const char* name, int64_t def, int64_t lo, int64_t hi) {
    const pugi::xml_attribute a = n.attribute(name);
    if (!a) return def;
    const std::string text = a.value();
    std::size_t used = 0;
    int64_t v = 0;
    // A plain "0x" is not treated as hex and fails as a decimal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    try {
        // Decimal, or hexadecimal after 0x (a leading zero does not make it octal).
        v = hex ? static_cast<int64_t>(std::stoull(text.substr(2), &used, 16)) : std::stoll(text, &used, 10);
        // used counts only the digits after the prefix, so the prefix is added back before
        // comparing with the whole text.
        if (hex) used += 2;
    } catch (const std::exception&) {
        Fail(n, std::string("attribute ") + name + " is not a number");
    }
    if (used != text.size()) Fail(n, std::string("attribute ") + name + " is not a number");
    if (v < lo || v > hi)
        Fail(n, std::string("attribute ") + name + " must lie from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

// A missing attribute returns def. The whole text must parse, and infinities and NaN are refused,
// so rates and bases are always finite.
double RealAttr(const pugi::xml_node& n, const char* name, double def) {
    const pugi::xml_attribute a = n.attribute(name);
    if (!a) return def;
    const std::string text = a.value();
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        Fail(n, std::string("attribute ") + name + " is not a number");
    }
    if (used != text.size() || !std::isfinite(v)) Fail(n, std::string("attribute ") + name + " is not a number");
    return v;
}

// Spaces are removed before pairing digits, so "0a 1B" gives 0A 1B. A size of 0 accepts any
// length. A missing attribute returns an empty result even when a size is given.
TBytes HexAttr(const pugi::xml_node& n, const char* name, std::size_t size) {
    const pugi::xml_attribute a = n.attribute(name);
    if (!a) return {};
    std::string digits;
    for (const char* p = a.value(); *p; ++p)
        if (*p != ' ') digits += *p;
    TBytes out;
    if (digits.size() % 2) Fail(n, std::string("attribute ") + name + " is not hex");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const std::string byte = digits.substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(byte[0])) || !std::isxdigit(static_cast<unsigned char>(byte[1])))
            Fail(n, std::string("attribute ") + name + " is not hex");
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    if (size && out.size() != size) Fail(n, std::string("attribute ") + name + " must have " + std::to_string(size) + " bytes");
    return out;
}

// Text or "hex:..." as bytes.
TBytes SecretAttr(const pugi::xml_node& n, const char* name) {
    // A missing attribute gives empty text and so an empty secret. With "hex:" the rest is decoded
    // by HexAttr on a temporary element, so error messages name <x> and not the client element.
    const std::string v = n.attribute(name).value();
    if (v.rfind("hex:", 0) == 0) {
        pugi::xml_document d;
        auto x = d.append_child("x");
        x.append_attribute("v") = v.substr(4).c_str();
        return HexAttr(x, "v", 0);
    }
    return TBytes(v.begin(), v.end());
}

// Example: "1.0.1.8.0.255" gives six bytes. Each group must be 1 to 3 decimal digits no greater
// than 255, and exactly six groups are needed. An absent ln yields no groups and fails.
std::array<uint8_t, 6> LnAttr(const pugi::xml_node& n) {
    std::array<uint8_t, 6> out{};
    const std::string text = n.attribute("ln").value();
    std::stringstream s(text);
    std::string part;
    int i = 0;
    while (std::getline(s, part, '.')) {
        if (i >= 6 || part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            Fail(n, "ln must be six decimal groups a.b.c.d.e.f");
        const int v = std::stoi(part);
        if (v > 255) Fail(n, "ln group above 255");
        out[static_cast<std::size_t>(i++)] = static_cast<uint8_t>(v);
    }
    if (i != 6) Fail(n, "ln must be six decimal groups a.b.c.d.e.f");
    return out;
}

// Maps a type name from the description to its A-XDR tag. A missing type uses def, and an unknown
// name fails.
uint8_t TypeTag(const pugi::xml_node& n, const char* def) {
    static const std::pair<const char*, uint8_t> kTypes[] = {
        {"null-data", 0},     {"array", 1},         {"structure", 2},     {"boolean", 3},
        {"bit-string", 4},    {"double-long", 5},   {"double-long-unsigned", 6},
        {"octet-string", 9},  {"visible-string", 10}, {"utf8-string", 12}, {"bcd", 13},
        {"integer", 15},      {"long", 16},         {"unsigned", 17},     {"long-unsigned", 18},
        {"long64", 20},       {"long64-unsigned", 21}, {"enum", 22},      {"float32", 23},
        {"float64", 24},      {"date-time", 25}};
    const std::string t = n.attribute("type") ? n.attribute("type").value() : def;
    for (const auto& k : kTypes)
        if (t == k.first) return k.second;
    Fail(n, "unknown type '" + t + "'");
}

// The A-XDR value of a <data> or <value> element.
void EncodeValue(const pugi::xml_node& n, TQxByteBuffer& out, int depth) {
    // Arrays and structures may nest at most eight levels below the element.
    if (depth > 8) Fail(n, "values nested too deep");
    const uint8_t tag = TypeTag(n, "null-data");
    const std::string value = n.attribute("value").value();
    switch (tag) {
    case 0: out.SetUInt8(0); return;
    // Elements are the child <value> elements in document order, each encoded with its own type
    // attribute.
    case 1:
    case 2: {
        std::vector<pugi::xml_node> items;
        for (auto c : n.children("value")) items.push_back(c);
        out.SetUInt8(tag);
        PutLength(out, static_cast<uint32_t>(items.size()));
        for (auto& c : items) EncodeValue(c, out, depth + 1);
        return;
    }
    // The value attribute is a string of 0s and 1s. The length counts bits, and bits are packed
    // most significant first with the last byte padded with zeros. Example: "101" gives 04 03 A0.
    case 4: {
        if (value.find_first_not_of("01") != std::string::npos) Fail(n, "bit-string value must be 0s and 1s");
        out.SetUInt8(4);
        PutLength(out, static_cast<uint32_t>(value.size()));
        for (std::size_t i = 0; i < value.size(); i += 8) {
            uint8_t b = 0;
            for (std::size_t j = 0; j < 8 && i + j < value.size(); ++j)
                if (value[i + j] == '1') b |= static_cast<uint8_t>(0x80 >> j);
            out.SetUInt8(b);
        }
        return;
    }
    // A "text:" prefix takes the rest as raw bytes. Anything else must be hex with spaces allowed.
    case 9: {
        TBytes bytes;
        if (value.rfind("text:", 0) == 0) bytes.assign(value.begin() + 5, value.end());
        else bytes = HexAttr(n, "value", 0);
        PutOctets(out, bytes.data(), bytes.size());
        return;
    }
    // Visible and utf8 strings take the attribute's bytes exactly as they are.
    case 10:
    case 12:
        out.SetUInt8(tag);
        PutLength(out, static_cast<uint32_t>(value.size()));
        out.SetArray(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return;
    case 23:
        out.SetUInt8(23);
        out.SetFloat(static_cast<float>(RealAttr(n, "value", 0)));
        return;
    case 24:
        out.SetUInt8(24);
        out.SetDouble(RealAttr(n, "value", 0));
        return;
    // A date-time is given as exactly 12 bytes of hex and written with tag 25 and no length.
    case 25: {
        const TBytes b = HexAttr(n, "value", 12);
        out.SetUInt8(25);
        out.SetArray(b);
        return;
    }
    // The remaining integer tags are range-checked by width before PutInteger. Tags 20 and 21 are
    // both limited to the int64 range, because IntAttr is signed. Any other tag makes PutInteger
    // write nothing.
    default: {
        int64_t lo = 0, hi = 0;
        switch (tag) {
        case 3: lo = 0; hi = 1; break;
        case 13: case 17: case 22: lo = 0; hi = 255; break;
        case 15: lo = -128; hi = 127; break;
        case 16: lo = -32768; hi = 32767; break;
        case 18: lo = 0; hi = 65535; break;
        case 5: lo = INT32_MIN; hi = INT32_MAX; break;
        case 6: lo = 0; hi = UINT32_MAX; break;
        default: lo = INT64_MIN; hi = INT64_MAX; break;
        }
        PutInteger(out, tag, IntAttr(n, "value", 0, lo, hi));
        return;
    }
    }
}

// A register value: a numeric type (double-long-unsigned by default), a real base read from
// valueName, and an optional real rate per hour counted from start.
TSimNumber NumberAttr(const pugi::xml_node& n, const char* valueName, int64_t start) {
    TSimNumber v;
    v.FTag = TypeTag(n, "double-long-unsigned");
    if (!IsNumericTag(v.FTag)) Fail(n, "register values must have a numeric type");
    v.FBase = RealAttr(n, valueName, 0);
    v.FRatePerHour = RealAttr(n, "rate", 0);
    v.FStartMs = start;
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Device and meter

TSimObject* TSimDevice::Find(uint16_t classId, const uint8_t* ln) const {
    // The match needs both the class and the logical name. The same logical name may occur under
    // different classes.
    for (const auto& o : FObjects)
        if (o->FClassId == classId && std::memcmp(o->FLogicalName.data(), ln, 6) == 0) return o.get();
    return nullptr;
}

// Returns the first object with this logical name in any class. For the association name this is
// the class 15 object, which is added before its class 12 twin.
TSimObject* TSimDevice::FindLn(const uint8_t* ln) const {
    for (const auto& o : FObjects)
        if (std::memcmp(o->FLogicalName.data(), ln, 6) == 0) return o.get();
    return nullptr;
}

// Attribute a of an object lies at base + 8 * (a - 1), and method m lies at base + offset + 8 * (m
// - 1). Example: a register at 0x0100 answers 0x0110 as attribute 3 and 0x0128 as method 1.
// Objects with short name 0 are skipped, and the first match wins.
TSimObject* TSimDevice::FindShortName(uint16_t address, int& attribute, int& method) const {
    attribute = method = 0;
    for (const auto& o : FObjects) {
        if (o->FShortName == 0 || address < o->FShortName || (address - o->FShortName) % 8) continue;
        const int step = (address - o->FShortName) / 8;
        if (step < o->AttributeCount()) {
            attribute = step + 1;
            return o.get();
        }
        if (o->MethodOffset() > 0 && address >= o->FShortName + o->MethodOffset()) {
            const int m = (address - o->FShortName - o->MethodOffset()) / 8 + 1;
            if (m <= o->MethodCount()) {
                method = m;
                return o.get();
            }
        }
    }
    return nullptr;
}

// A meter without a clock reads 0.
int64_t TSimMeter::NowMs() const { return FClock ? FClock->NowMs() : 0; }

namespace {

// UTC milliseconds of the last Sunday of a month at 01:00 UTC.
int64_t LastSundayAt1Utc(int64_t year, unsigned month) {
    // The last day of the month is the day before the first of the next month. For December this
    // rolls over to January of the next year.
    const int64_t firstOfNext = month == 12 ? DaysFromCivil(year + 1, 1, 1) : DaysFromCivil(year, month + 1, 1);
    const int64_t last = firstOfNext - 1;
    // The weekday counted from Sunday = 0. Day 0 gives (0 + 7 + 4) % 7 = 4, a Thursday, and
    // subtracting 4 days reaches the Sunday.
    const int64_t dow = ((last % 7) + 7 + 4) % 7;  // 0 = Sunday; 1970-01-01 was a Thursday
    return (last - dow) * 86400000 + 3600000;
}

// The summer rule: from the last Sunday of March at 01:00 UTC until the last Sunday of October at
// 01:00 UTC. The year comes from the UTC date.
bool InSummerTime(int64_t utcMs) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(FloorDiv(utcMs, 86400000), y, m, d);
    return utcMs >= LastSundayAt1Utc(y, 3) && utcMs < LastSundayAt1Utc(y, 10);
}

}  // namespace

// Example: a standard offset of +60 with summer time active gives 120.
int32_t TSimMeter::OffsetAt(int64_t utcMs) const {
    return FUtcOffsetMinutes + (FSummerTime && InSummerTime(utcMs) ? 60 : 0);
}

// 0x80 while the summer hour is in force, otherwise 0; this is the status byte of every date-time
// this file writes.
uint8_t TSimMeter::StatusAt(int64_t utcMs) const { return FSummerTime && InSummerTime(utcMs) ? 0x80 : 0; }

// Logical addresses are unique, because LoadMeter refuses duplicates, so the first match is the
// only one.
TSimDevice* TSimMeter::Device(uint16_t logical) const {
    for (const auto& d : FDevices)
        if (d->FLogicalAddress == logical) return d.get();
    return nullptr;
}

const TSimClient* TSimMeter::Client(uint16_t address) const {
    for (const auto& c : FClients)
        if (c.FAddress == address) return &c;
    return nullptr;
}

bool TSimMeter::HasPhysical(uint16_t physical) const {
    for (uint16_t p : FPhysicalAddresses)
        if (p == physical) return true;
    return false;
}

// Parses the whole description and throws ESimConfig at the first problem, so no meter is returned
// half built. The clock is kept by pointer and read once for FStartMs, from which every register,
// demand register and profile starts.
std::unique_ptr<TSimMeter> LoadMeter(const std::string& xmlText, const TSimClock& clock) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(xmlText.data(), xmlText.size());
    if (!parsed) throw ESimConfig(std::string("not XML: ") + parsed.description() + " at offset " +
                                  std::to_string(parsed.offset));
    const pugi::xml_node root = doc.child("meter");
    if (!root) throw ESimConfig("the root element must be <meter>");

    auto meter = std::make_unique<TSimMeter>();
    meter->FClock = &clock;
    meter->FStartMs = clock.NowMs();
    if (root.attribute("name")) meter->FName = root.attribute("name").value();
    if (root.attribute("manufacturer")) {
        meter->FManufacturer = root.attribute("manufacturer").value();
        if (meter->FManufacturer.size() != 3) Fail(root, "manufacturer must have three letters");
    }
    // A list separated by spaces. Each address is checked against 16..0x3FFD through a temporary
    // element, which reuses IntAttr's error messages. Without the attribute, the list stays as
    // TSimMeter was constructed.
    if (root.attribute("physical")) {
        meter->FPhysicalAddresses.clear();
        std::stringstream s(root.attribute("physical").value());
        std::string part;
        while (s >> part) {
            pugi::xml_document d;
            auto x = d.append_child("meter");
            x.append_attribute("physical") = part.c_str();
            meter->FPhysicalAddresses.push_back(static_cast<uint16_t>(IntAttr(x, "physical", 0, 16, 0x3FFD)));
        }
        if (meter->FPhysicalAddresses.empty()) Fail(root, "physical needs at least one address");
    }
    // The system title must have 8 bytes. The keys must have 16 bytes, and an absent key is filled
    // below.
    meter->FSystemTitle = root.attribute("system-title") ? HexAttr(root, "system-title", 8)
                                                          : TBytes{'S', 'I', 'M', 0, 0, 0, 0, 1};
    meter->FBlockCipherKey = root.attribute("block-cipher-key") ? HexAttr(root, "block-cipher-key", 16) : TBytes{};
    meter->FAuthenticationKey =
        root.attribute("authentication-key") ? HexAttr(root, "authentication-key", 16) : TBytes{};
    // Absent keys get fixed sequences: 00 01 ... 0F for block ciphering and D0 D1 ... DF for
    // authentication.
    if (meter->FBlockCipherKey.empty())
        for (int i = 0; i < 16; ++i) meter->FBlockCipherKey.push_back(static_cast<uint8_t>(i));
    if (meter->FAuthenticationKey.empty())
        for (int i = 0; i < 16; ++i) meter->FAuthenticationKey.push_back(static_cast<uint8_t>(0xD0 + i));
    // max-pdu from 64 to 65535 (default 1024), max-info from 32 to 2030 (default 128), and the UTC
    // offset from -720 to +840 minutes.
    meter->FMaxPdu = static_cast<uint16_t>(IntAttr(root, "max-pdu", 1024, 64, 0xFFFF));
    meter->FMaxInfo = static_cast<uint16_t>(IntAttr(root, "max-info", 128, 32, 2030));
    meter->FUtcOffsetMinutes = static_cast<int32_t>(IntAttr(root, "utc-offset", 0, -720, 840));
    const std::string dst = root.attribute("summer-time").value();
    if (dst == "eu")
        meter->FSummerTime = true;
    else if (!dst.empty() && dst != "none")
        Fail(root, "summer-time must be eu or none");

    // The client address defaults to 16 within 1..0x7F. Every authentication except none and gmac
    // needs a password. Security none, auth, enc and auth-enc map to 0, 0x10, 0x20 and 0x30. Write
    // access defaults to true for any authentication other than none.
    for (auto c : root.children("client")) {
        TSimClient client;
        client.FAddress = static_cast<uint16_t>(IntAttr(c, "address", 16, 1, 0x7F));
        const std::string auth = c.attribute("auth").value();
        if (!auth.empty() && !ParseAuth(auth, client.FAuth)) Fail(c, "unknown auth '" + auth + "'");
        if (c.attribute("password")) client.FSecret = SecretAttr(c, "password");
        if (client.FAuth != TSimAuth::None && client.FAuth != TSimAuth::HighGMAC && client.FSecret.empty())
            Fail(c, "this auth needs a password");
        const std::string sec = c.attribute("security").value();
        if (sec.empty() || sec == "none") client.FMinSecurity = 0;
        else if (sec == "auth") client.FMinSecurity = 0x10;
        else if (sec == "enc") client.FMinSecurity = 0x20;
        else if (sec == "auth-enc") client.FMinSecurity = 0x30;
        else Fail(c, "security must be none, auth, enc or auth-enc");
        client.FWrite = c.attribute("write").as_bool(client.FAuth != TSimAuth::None);
        client.FListReads = c.attribute("list-reads").as_bool(true);
        if (meter->Client(client.FAddress)) Fail(c, "client address used twice");
        meter->FClients.push_back(client);
    }
    // With no <client> elements the meter gets one default-constructed client.
    if (meter->FClients.empty()) meter->FClients.push_back(TSimClient{});

    const int64_t start = meter->FStartMs;
    for (auto dn : root.children("device")) {
        auto dev = std::make_unique<TSimDevice>();
        dev->FMeter = meter.get();
        dev->FLogicalAddress = static_cast<uint16_t>(IntAttr(dn, "logical", 1, 1, 0x3FFD));
        if (meter->Device(dev->FLogicalAddress)) Fail(dn, "logical address used twice");
        // Automatic base names start at 0x0100. Each object moves the next one at least 0xA0 past
        // its own base name, so an explicit sn of 0x0800 makes the next automatic name 0x08A0. The
        // 0xF900 limit keeps them below 0xFA00, which the SN association takes.
        uint16_t nextShortName = 0x0100;
        std::vector<std::pair<TSimProfile*, pugi::xml_node>> profiles;
        auto add = [&](std::unique_ptr<TSimObject> o, const pugi::xml_node& n, uint16_t classId, uint8_t version) {
            o->FClassId = classId;
            o->FVersion = version;
            o->FDevice = dev.get();
            o->FLogicalName = LnAttr(n);
            if (n.attribute("sn")) {
                o->FShortName = static_cast<uint16_t>(IntAttr(n, "sn", 0, 8, 0xF9F8));
                if (o->FShortName % 8) Fail(n, "sn must be a multiple of 8");
            } else {
                o->FShortName = nextShortName;
            }
            nextShortName = static_cast<uint16_t>(std::max<int>(nextShortName, o->FShortName + 0xA0));
            if (nextShortName > 0xF900) Fail(n, "too many objects for short names");
            // The class and logical name together must be unique within the device; the same
            // logical name under another class is allowed.
            if (dev->Find(classId, o->FLogicalName.data())) Fail(n, "object declared twice");
            dev->FObjects.push_back(std::move(o));
        };
        // Non-element nodes such as text and comments have an empty name and are skipped without
        // error.
        for (auto n : dn.children()) {
            const std::string kind = n.name();
            if (kind == "data") {
                auto o = std::make_unique<TSimData>();
                TQxByteBuffer v;
                EncodeValue(n, v, 0);
                o->FValue = v.ToArray();
                o->FWritable = n.attribute("write").as_bool(false);
                add(std::move(o), n, 1, 0);
            } else if (kind == "register" || kind == "extended-register") {
                auto o = std::make_unique<TSimRegister>();
                o->FValue = NumberAttr(n, "value", start);
                o->FScaler = static_cast<int8_t>(IntAttr(n, "scaler", 0, -128, 127));
                o->FUnit = static_cast<uint8_t>(IntAttr(n, "unit", 255, 0, 255));
                o->FWritable = n.attribute("write").as_bool(false);
                if (kind == "extended-register")
                    o->FStatus = {17, static_cast<uint8_t>(IntAttr(n, "status", 0, 0, 255))};
                add(std::move(o), n, kind == "register" ? 3 : 4, 0);
            } else if (kind == "demand-register") {
                auto o = std::make_unique<TSimDemandRegister>();
                o->FCurrent = NumberAttr(n, "value", start);
                // The last average copies the type and start of the current one but takes its own
                // base from "last" and never grows.
                o->FLast = o->FCurrent;
                o->FLast.FBase = RealAttr(n, "last", o->FCurrent.FBase);
                o->FLast.FRatePerHour = 0;
                o->FScaler = static_cast<int8_t>(IntAttr(n, "scaler", 0, -128, 127));
                o->FUnit = static_cast<uint8_t>(IntAttr(n, "unit", 255, 0, 255));
                o->FPeriod = static_cast<uint32_t>(IntAttr(n, "period", 900, 1, 86400));
                o->FPeriods = static_cast<uint16_t>(IntAttr(n, "periods", 1, 1, 65535));
                add(std::move(o), n, 5, 0);
            } else if (kind == "clock") {
                add(std::make_unique<TSimClockObject>(), n, 8, 0);
            } else if (kind == "profile") {
                auto o = std::make_unique<TSimProfile>();
                o->FPeriod = static_cast<uint32_t>(IntAttr(n, "period", 900, 1, 86400 * 31));
                o->FEntries = static_cast<uint32_t>(IntAttr(n, "entries", 1000, 1, 100000));
                const int64_t history = IntAttr(n, "history", 0, 0, 100000);
                const int64_t p = static_cast<int64_t>(o->FPeriod) * 1000;
                // Example: period 900 s, start 10:07 and history 4 give a base of 09:00, so
                // capture 4 is 10:00, the first capture of the run.
                o->FBaseMs = FloorDiv(start, p) * p - history * p;
                o->FStartIndex = history;
                o->FByRange = n.attribute("range").as_bool(true);
                o->FInUseExcess = static_cast<uint32_t>(IntAttr(n, "in-use-excess", 0, 0, 1000));
                o->FExtraCell = n.attribute("extra-cell").as_bool(false);
                // The set-back is given in seconds (up to 366 days) and stored in milliseconds.
                o->FSetBackMs = IntAttr(n, "set-back", 0, 0, 86400 * 366) * 1000;
                o->FSetBackAfter = IntAttr(n, "set-back-after", 0, 0, 1000000);
                // Columns are resolved after the device's other children, because a column may
                // name an object declared later.
                profiles.emplace_back(o.get(), n);
                add(std::move(o), n, 7, 1);
            } else if (kind != "") {
                Fail(n, "unknown object kind");
            }
        }
        // Association objects, unless the file declares its own logical name for them.
        static const uint8_t kAssociation[6] = {0, 0, 40, 0, 0, 255};
        if (!dev->Find(15, kAssociation)) {
            auto ln = std::make_unique<TSimAssociationLN>();
            ln->FClassId = 15;
            ln->FVersion = 1;
            ln->FDevice = dev.get();
            std::memcpy(ln->FLogicalName.data(), kAssociation, 6);
            dev->FObjects.push_back(std::move(ln));
            auto sn = std::make_unique<TSimAssociationSN>();
            sn->FClassId = 12;
            sn->FVersion = 2;
            sn->FDevice = dev.get();
            // 0xFA00 lies above the 0xF900 limit for automatic and declared names, so no other
            // object can claim it.
            sn->FShortName = 0xFA00;
            std::memcpy(sn->FLogicalName.data(), kAssociation, 6);
            dev->FObjects.push_back(std::move(sn));
        }
        // Profile columns refer to objects of the same device.
        for (auto& [profile, pn] : profiles) {
            for (auto cn : pn.children("column")) {
                TSimColumn c;
                c.FClassId = static_cast<uint16_t>(IntAttr(cn, "class", 0, 1, 0xFFFF));
                c.FLogicalName = LnAttr(cn);
                c.FAttribute = static_cast<int8_t>(IntAttr(cn, "attribute", 2, 1, 127));
                TSimObject* target = dev->Find(c.FClassId, c.FLogicalName.data());
                if (!target) Fail(cn, "column refers to an object the device does not have");
                // Only objects that are also TSimCapturable can be columns: data, registers,
                // extended and demand registers, and the clock. Profiles and association objects
                // are refused.
                c.FSource = dynamic_cast<const TSimCapturable*>(target);
                if (!c.FSource) Fail(cn, "this object cannot be captured");
                profile->FColumns.push_back(c);
            }
            if (profile->FColumns.empty()) Fail(pn, "a profile needs at least one column");
        }
        meter->FDevices.push_back(std::move(dev));
    }
    // A meter needs at least one device. Clients and physical addresses have defaults, but devices
    // do not.
    if (meter->FDevices.empty()) Fail(root, "at least one <device> is needed");
    return meter;
}

// A copy of the embedded bytes, which LoadMeter can parse like any file.
std::string DefaultMeterXml() {
    return std::string(reinterpret_cast<const char*>(metersim_default_meter), metersim_default_meter_size);
}

// The whole file is read in binary mode and checked against 16 MiB after reading, and then parsed
// by LoadMeter.
std::unique_ptr<TSimMeter> LoadMeterFile(const std::string& path, const TSimClock& clock) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw ESimConfig("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    if (s.str().size() > 16 * 1024 * 1024) throw ESimConfig(path + " is larger than 16 MiB");
    return LoadMeter(s.str(), clock);
}

}  // namespace metersim
