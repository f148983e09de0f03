/*
 * Converts COSEM date, time and date-time values between their wire bytes and TQxDateTime objects,
 * formats them as text, and derives deviation and clock status from the platform's zone. The
 * readers pass the buffer's bytes to Init, which validates each field and turns not-specified and
 * marker codes into skip flags, markers and default calendar values. Each result is allocated from
 * a per-thread slab pool. The writers flatten either an object or a platform date-time value into
 * WireFields, then emit the date part, time part and tail in that order, turning skip flags and
 * markers back into their wire codes.
 */
#include "dlms/QxDateTime.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxDate.h"
#include "dlms/QxTime.h"
#include "platform/TimeZone.h"

namespace dlms {

namespace {

// printf-style formatting into a 160-byte buffer; snprintf cuts longer results to 159 characters.
template <typename... Args>
std::string Format(const char* pattern, Args... args) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// Every field that Init rejects is reported through here as a std::runtime_error.
[[noreturn]] void GeneralError(const std::string& message) { throw std::runtime_error(message); }

// Date-times read from the wire come by the thousand in a load profile. They are allocated, control block
// and object together, from shared slabs of 32 KB instead of one by one: each object's allocator holds a
// reference to its slab, so a slab is freed when the last object in it is, and a slab lasts no longer
// than its longest-lived date-time. The slab being filled belongs to the thread.
struct TSlab {
    // MakePooled starts a new slab once fewer than kPooledObjectRoom bytes remain, so a slab takes
    // roughly 128 pooled objects.
    static constexpr std::size_t kBytes = 32 * 1024;
    alignas(std::max_align_t) unsigned char FBytes[kBytes];
    // Bump offset of the bytes handed out so far; it never decreases, because a freed object does
    // not give its room back.
    std::size_t FUsed = 0;
};

template <typename T>
struct TSlabAllocator {
    using value_type = T;
    std::shared_ptr<TSlab> FSlab;

    explicit TSlabAllocator(std::shared_ptr<TSlab> slab) : FSlab(std::move(slab)) {}
    // Rebinding copy, needed because allocate_shared converts the allocator to its control block
    // type; the copy shares the same slab.
    template <typename U>
    TSlabAllocator(const TSlabAllocator<U>& other) : FSlab(other.FSlab) {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        // Rounds the offset up to T's alignment, a power of two: FUsed 10 with alignof 8 gives (10
        // + 7) & ~7 = 16.
        const std::size_t at = (FSlab->FUsed + alignof(T) - 1) & ~(alignof(T) - 1);
        // A request that does not fit in the rest of the slab goes to the global heap; deallocate
        // recognises it because its address lies outside FBytes.
        if (at + bytes > TSlab::kBytes) return static_cast<T*>(::operator new(bytes));
        FSlab->FUsed = at + bytes;
        return reinterpret_cast<T*>(FSlab->FBytes + at);
    }
    void deallocate(T* p, std::size_t) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        if (bytes < FSlab->FBytes || bytes >= FSlab->FBytes + TSlab::kBytes) ::operator delete(p);
        // Memory inside the slab goes with the slab.
    }
    // Allocators compare equal only when they draw on the same slab, so memory taken through one
    // may be released through the other.
    template <typename U>
    bool operator==(const TSlabAllocator<U>& other) const { return FSlab == other.FSlab; }
};

// Room one pooled object with its control block takes at most.
constexpr std::size_t kPooledObjectRoom = 256;

template <typename T>
std::shared_ptr<TQxDateTime> MakePooled(const T& value) {
    // Reserves 64 bytes for the control block beside the object, so that one pooled allocation
    // stays within kPooledObjectRoom.
    static_assert(sizeof(T) + 64 <= kPooledObjectRoom, "pooled date-time too large");
    thread_local std::shared_ptr<TSlab> current;
    // A thread's first call, or a slab with less than kPooledObjectRoom left, starts a fresh slab;
    // the old one then lives on only through the allocators of the objects still in it.
    if (!current || current->FUsed + kPooledObjectRoom > TSlab::kBytes) current = std::make_shared<TSlab>();
    return std::allocate_shared<T>(TSlabAllocator<T>(current), value);
}

// Local date and time patterns of this platform: elements joined by the separators. An
// element is removed from the text when its field is not specified. Every element prints
// with fixed width: yyyy four digits, M, d, H, mm, ss two.
constexpr char kDateSeparator = '-';
constexpr char kTimeSeparator = ':';
const char* const kShortDatePattern = "yyyy-M-d";
const char* const kLongTimePattern = "H:mm:ss";

// Splits at every separator and keeps empty parts: "a--b" gives a, an empty part and b, and ""
// gives one empty part.
std::vector<std::string> SplitAt(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    parts.push_back(cur);
    return parts;
}

// Unknown elements, an empty part included, pass through as literal text.
std::string FormatElement(const std::string& element, const TDateTimeParts& p) {
    if (element == "yyyy") return Format("%04d", p.Year);
    if (element == "M" || element == "MM") return Format("%02d", p.Month);
    if (element == "d" || element == "dd") return Format("%02d", p.Day);
    if (element == "H" || element == "HH") return Format("%02d", p.Hour);
    if (element == "mm") return Format("%02d", p.Minute);
    if (element == "ss") return Format("%02d", p.Second);
    return element;
}

// Rejoins only the elements left after the drops, so a dropped element leaves no doubled
// separator.
std::string FormatPattern(const std::vector<std::string>& elements, char sep,
                          const TDateTimeParts& p) {
    std::string out;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i != 0) out.push_back(sep);
        out += FormatElement(elements[i], p);
    }
    return out;
}

// Milliseconds to hundredths, to nearest with ties to even; 995..999 ms would round to 100,
// which the field cannot hold, so they give 99.
uint8_t ToHundredths(int ms) {
    // Examples: 125 ms gives 12 with rest 5 and 12 is even, so 12; 135 ms gives 13, which is odd,
    // so 14; 996 ms rounds to 100 and is capped to 99.
    int h = ms / 10;
    const int rest = ms % 10;
    if (rest > 5 || (rest == 5 && (h % 2) == 1)) ++h;
    return static_cast<uint8_t>(h > 99 ? 99 : h);
}

// The fields of one value as they go on the wire.
struct WireFields {
    TDateTime Value = 0;
    uint8_t DoW = 0;
    TDateTimeSkipsSet Skip;
    TDateTimeExtraInfo Extra = exNone;
    int32_t TimeZone = 0;
    TClockStatus Status = 0;
};

void WriteDatePart(TQxByteBuffer& b, const WireFields& f) {
    const TDateTimeParts p = DecodeDateTime(f.Value);
    b.SetUInt16(f.Skip.Has(skYear) ? uint16_t{0xFFFF} : static_cast<uint16_t>(p.Year));
    // The DST markers take precedence over both the skip flag and the month value, which for them
    // is only Init's placeholder.
    if (f.Extra & exDstBegin) b.SetUInt8(0xFE);
    else if (f.Extra & exDstEnd) b.SetUInt8(0xFD);
    else if (f.Skip.Has(skMonth)) b.SetUInt8(0xFF);
    else b.SetUInt8(static_cast<uint8_t>(p.Month));
    // The last-day markers likewise replace the day, which Init resolved to the month's last or
    // second-to-last day.
    if (f.Extra & exLastDay) b.SetUInt8(0xFE);
    else if (f.Extra & exLastDay2) b.SetUInt8(0xFD);
    else if (f.Skip.Has(skDay)) b.SetUInt8(0xFF);
    else b.SetUInt8(static_cast<uint8_t>(p.Day));
    // The day of week follows from the date when the date is fully given. Otherwise the date
    // holds defaults, and the day of week given with the value is kept, so that a value read
    // from a meter goes back unchanged.
    const bool dateKnown = !f.Skip.Has(skYear) && !f.Skip.Has(skMonth) && !f.Skip.Has(skDay) &&
                           (f.Extra & (exDstBegin | exDstEnd | exLastDay | exLastDay2)) == 0;
    // Examples: for a fully given 2024-02-29 the computed weekday is written even if FDoW differs;
    // with the year skipped and FDoW 4, 4 is written; FDoW 0, from a platform value, falls back to
    // the computed day unless the day of week is skipped.
    uint8_t dow;
    if (f.Skip.Has(skDayOfWeek)) dow = 0xFF;
    else if (!dateKnown && f.DoW >= 1 && f.DoW <= 7) dow = f.DoW;
    else dow = static_cast<uint8_t>(DayOfTheWeek(f.Value));
    b.SetUInt8(dow);
}

void WriteTimePart(TQxByteBuffer& b, const WireFields& f) {
    const TDateTimeParts p = DecodeDateTime(f.Value);
    const uint8_t bytes[4] = {
        f.Skip.Has(skHour) ? uint8_t{0xFF} : static_cast<uint8_t>(p.Hour),
        f.Skip.Has(skMinute) ? uint8_t{0xFF} : static_cast<uint8_t>(p.Minute),
        f.Skip.Has(skSecond) ? uint8_t{0xFF} : static_cast<uint8_t>(p.Second),
        f.Skip.Has(skHundredths) ? uint8_t{0xFF} : ToHundredths(p.Millisecond),
    };
    b.SetArray(bytes, 4);
}

void WriteTail(TQxByteBuffer& b, const WireFields& f) {
    // The deviation's two's-complement bits go out unchanged, so -120 is written as FF 88.
    b.SetUInt16(f.Skip.Has(skDeviation) ? uint16_t{0x8000} : static_cast<uint16_t>(f.TimeZone));
    b.SetUInt8(f.Skip.Has(skStatus) ? uint8_t{0xFF} : f.Status);
}

WireFields FromObject(const TQxDateTime& o) {
    // Copies the object's fields unchanged, so a value read from the wire is written back with its
    // skip flags, markers, deviation and status.
    return WireFields{o.FValue, o.FDoW, o.FSkip, o.FExtra, o.FTimeZone, o.FStatus};
}

// A platform value: nothing unspecified, deviation not specified, status 0.
WireFields FromPlatform(TDateTime v) {
    WireFields f;
    f.Value = v;
    f.Skip.Add(skDeviation);
    return f;
}

[[noreturn]] void InvalidTimeFormat() { throw std::invalid_argument("Invalid Time format."); }

int64_t LocalSeconds(TDateTime local) {
    const int64_t ms = DateTimeToUnixMs(local);
    // Converts milliseconds to whole seconds, rounding toward minus infinity: -1500 ms gives -2,
    // and 1500 ms gives 1.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace

TQxDateTime::TQxDateTime(TDateTime value) {
    // A negative value stands for now, and the zone is then taken at the current local time.
    if (value < 0) value = NowLocal();
    FValue = value;
    FDoW = 0;
    SetZoneFrom(value);
}

TQxDateTime::TQxDateTime(int year, int month, int day, int hour, int minute, int second,
                         int hundredths, int dayOfWeek) {
    // The zone is set first because Init sets every field except FStatus and FTimeZone, so the
    // zone looked up here is kept.
    SetZoneFrom(NowLocal());
    Init(year, month, day, hour, minute, second, hundredths, dayOfWeek);
}

TDateTime TQxDateTime::MinDateTime() { return 2.0; }

void TQxDateTime::SetZoneFrom(TDateTime local) {
    // FTimeZone takes the zone's total bias, which has the same sign convention as the deviation,
    // so CET in winter gives -60.
    const plat::TimeZoneState zone = plat::ZoneAtLocal(LocalSeconds(local));
    FStatus = zone.Daylight ? ClockStatus::DaylightSaveActive : TClockStatus{0};
    FTimeZone = zone.TotalBias();
}

void TQxDateTime::Init(int year, int month, int day, int hour, int minute, int second,
                       int hundredths, int dayOfWeek) {
    FSkip = TDateTimeSkipsSet{};
    FExtra = exNone;
    // 0xFFFF is the only year above 0xFFFE that is accepted; it becomes the placeholder 1900 with
    // skYear set, so the value can still be encoded.
    if (year > 0xFFFE && year != 0xFFFF)
        GeneralError(Format("Illegal year used for date. %d-%d-%d is not a valid date.", year, month, day));
    if (year == 0xFFFF) {
        year = 1900;
        FSkip.Add(skYear);
    }
    // The DST markers leave month 1 as a placeholder, so that the day checks and DaysInAMonth
    // below get a real month.
    if (month == 0xFE) {
        FExtra |= exDstBegin;
        month = 1;
    } else if (month == 0xFD) {
        FExtra |= exDstEnd;
        month = 1;
    }
    if (month < 1 || month > 12) {
        if (month != 0xFF)
            GeneralError(Format("Illegal month used for date. %d-%d-%d is not a valid date.", year, month, day));
        FSkip.Add(skMonth);
        month = 1;
    }
    // The day markers are recorded before the range check resolves them: FE gives the month's last
    // day and FD the day before it, so February 2024 gives 29 and 28.
    if (day == 0xFE) FExtra |= exLastDay;
    if (day == 0xFD) FExtra |= exLastDay2;
    if (day < 1 || day > 31) {
        if (day == 0xFD) {
            day = DaysInAMonth(year, month) - 1;
        } else if (day == 0xFE) {
            day = DaysInAMonth(year, month);
        } else if (day == 0xFF) {
            day = 1;
            FSkip.Add(skDay);
        } else {
            GeneralError(Format("Illegal day used for date. %d-%d-%d is not a valid date.", year, month, day));
        }
    }
    // Each time field accepts its own range or 0xFF; 0xFF sets the field's skip flag and a zero
    // placeholder, and any other value raises.
    if (hour >= 24 || hour < 0) {
        if (hour != 0xFF) GeneralError(Format("Illegal hour used. %d is not a valid hour.", hour));
        FSkip.Add(skHour);
        hour = 0;
    }
    if (minute >= 60 || minute < 0) {
        if (minute != 0xFF) GeneralError(Format("Illegal minute used. %d is not a valid minute.", minute));
        FSkip.Add(skMinute);
        minute = 0;
    }
    if (second >= 60 || second < 0) {
        if (second != 0xFF) GeneralError(Format("Illegal second used. %d is not a valid second.", second));
        FSkip.Add(skSecond);
        second = 0;
    }
    if (hundredths >= 100 || hundredths < 0) {
        if (hundredths != 0xFF)
            GeneralError(Format("Illegal hundreths used. %d is not a valid hundreths value.", hundredths * 10));
        FSkip.Add(skHundredths);
        hundredths = 0;
    }
    // Only 1..7 or 0xFF pass this check, and the value is stored in FDoW as given, 0xFF included.
    if (dayOfWeek == 0xFF) {
        FSkip.Add(skDayOfWeek);
    } else if (dayOfWeek < 1 || dayOfWeek > 7) {
        GeneralError(Format("Illegal day of week used. %d is not a valid date.", dayOfWeek));
    }
    FDoW = static_cast<uint8_t>(dayOfWeek);
    // Hundredths become milliseconds here; a day the month does not have, such as 2023-02-29,
    // raises the platform's date error at this point.
    FValue = EncodeDateTime(year, month, day, hour, minute, second, hundredths * 10);
    // The day of week can only be checked against a fully given date: with the year, month or
    // day not specified (or a month/day marker) the date above holds defaults.
    const bool dateKnown = !FSkip.Has(skYear) && !FSkip.Has(skMonth) && !FSkip.Has(skDay) &&
                           (FExtra & (exDstBegin | exDstEnd)) == 0;
    // The day of week is checked against the encoded date: 2024-03-31 with dow 7 passes, with dow
    // 1 it raises. The qualified ToString bypasses the virtual one, so even inside TQxDate's
    // constructor the message shows the full date-time form.
    if (dayOfWeek != 0xFF && dateKnown && DayOfTheWeek(FValue) != dayOfWeek)
        GeneralError(Format("Illegal day of week used. %s is not the %d-th day of the week.",
                            TQxDateTime::ToString().c_str(), dayOfWeek));
}

// Example: FValue 02:00 with FTimeZone -120 gives 00:00 UTC, which is then converted to the
// platform's local time for that instant.
TDateTime TQxDateTime::LocalValue() const { return dlms::UtcToLocal(IncMinute(FValue, FTimeZone)); }

std::string TQxDateTime::ToString() const {
    // The text follows the computer's zone because it is built from the local value, not FValue;
    // hundredths and day of week never appear.
    const TDateTimeParts p = DecodeDateTime(LocalValue());
    std::vector<std::string> date = SplitAt(kShortDatePattern, kDateSeparator);
    std::vector<std::string> time = SplitAt(kLongTimePattern, kTimeSeparator);
    // Each skip flag removes its element; the day of week, hundredths, deviation and status have
    // no element to remove.
    if (!FSkip.IsEmpty()) {
        auto drop = [](std::vector<std::string>& v, const char* element) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (*it == element) {
                    v.erase(it);
                    return;
                }
            }
        };
        if (FSkip.Has(skYear)) drop(date, "yyyy");
        if (FSkip.Has(skMonth)) drop(date, "M");
        if (FSkip.Has(skDay)) drop(date, "d");
        if (FSkip.Has(skHour)) drop(time, "H");
        if (FSkip.Has(skMinute)) drop(time, "mm");
        if (FSkip.Has(skSecond)) drop(time, "ss");
    }
    const std::string d = FormatPattern(date, kDateSeparator, p);
    const std::string t = FormatPattern(time, kTimeSeparator, p);
    // With every element dropped the result is empty; when one side is empty no space is added, so
    // a value with year, month and day skipped prints only its time, e.g. 08:00:00.
    if (date.empty() && time.empty()) return std::string();
    if (date.empty()) return t;
    if (time.empty()) return d;
    return d + " " + t;
}

std::string TQxDateTime::ToIsoString() const {
    const TDateTimeParts p = DecodeDateTime(FValue);
    // The dynamic type picks the parts: a TQxDate prints only the date, a TQxTime only the time
    // without an offset, and any other value both.
    const bool isDate = dynamic_cast<const TQxDate*>(this) != nullptr;
    const bool isTime = dynamic_cast<const TQxTime*>(this) != nullptr;
    std::string out;
    if (!isTime) {
        out += FSkip.Has(skYear) ? std::string("*") : Format("%04d", p.Year);
        out += "-";
        if (FExtra & exDstBegin) out += "FE";
        else if (FExtra & exDstEnd) out += "FD";
        else out += FSkip.Has(skMonth) ? std::string("*") : Format("%02d", p.Month);
        out += "-";
        if (FExtra & exLastDay) out += "FE";
        else if (FExtra & exLastDay2) out += "FD";
        else out += FSkip.Has(skDay) ? std::string("*") : Format("%02d", p.Day);
    }
    if (!isDate) {
        if (!out.empty()) out += "T";
        out += FSkip.Has(skHour) ? std::string("*") : Format("%02d", p.Hour);
        out += ":";
        out += FSkip.Has(skMinute) ? std::string("*") : Format("%02d", p.Minute);
        out += ":";
        out += FSkip.Has(skSecond) ? std::string("*") : Format("%02d", p.Second);
        // Hundredths appear only when specified and nonzero, rounded as on the wire, so 995 ms
        // prints .99.
        if (!FSkip.Has(skHundredths) && p.Millisecond != 0)
            out += Format(".%02d", static_cast<int>(ToHundredths(p.Millisecond)));
        if (!isTime && !FSkip.Has(skDeviation)) {
            // The deviation is UTC minus local in minutes, so its negation is the offset east of
            // UTC: -120 gives +02:00 and 330 gives -05:30.
            const int east = -FTimeZone;
            const int a = east < 0 ? -east : east;
            out += Format("%c%02d:%02d", east < 0 ? '-' : '+', a / 60, a % 60);
        }
    }
    return out;
}

// --- wire forms ----------------------------------------------------------------------------

std::shared_ptr<TQxDateTime> TQxDateTime::ReadDateTime(TQxByteBuffer& buffer) {
    // The fields are read through the raw pointer and the position moves only after Init succeeds,
    // so an invalid value leaves the buffer where it was.
    if (buffer.Available() < 12) throw std::invalid_argument("get");  // as the buffer's readers, nothing read
    const uint8_t* p = buffer.Current();
    const int year = p[0] << 8 | p[1];
    // Taken as signed 16-bit below: FF 88 is -120, while 80 00 marks the deviation as not
    // specified.
    const uint16_t deviation = static_cast<uint16_t>(p[9] << 8 | p[10]);
    // Deviation and status come from the wire, so the current zone is not looked up.
    TQxDateTime value{TNoZone{}};
    // The wire order is year, month, day, dow, hour, minute, second, hundredths; Init takes the
    // day of week last.
    value.Init(year, p[2], p[3], p[5], p[6], p[7], p[8], p[4]);
    if (deviation == 0x8000) {
        value.FTimeZone = 0;
        value.FSkip.Add(skDeviation);
    } else {
        value.FTimeZone = static_cast<int16_t>(deviation);
    }
    value.FStatus = p[11];
    buffer.SetPosition(buffer.Position() + 12);
    return MakePooled<TQxDateTime>(value);
}

std::shared_ptr<TQxDateTime> TQxDateTime::ReadDate(TQxByteBuffer& buffer) {
    // Unlike ReadDateTime, the getters advance the buffer before validation, so a value that
    // TQxDate rejects leaves its five bytes consumed.
    const int year = buffer.GetUInt16();
    const int month = buffer.GetUInt8();
    const int day = buffer.GetUInt8();
    const int dow = buffer.GetUInt8();
    return MakePooled<TQxDate>(TQxDate(year, month, day, dow));
}

std::shared_ptr<TQxDateTime> TQxDateTime::ReadTime(TQxByteBuffer& buffer) {
    // As in ReadDate, the four bytes are consumed before TQxTime validates them.
    const int hour = buffer.GetUInt8();
    const int minute = buffer.GetUInt8();
    const int second = buffer.GetUInt8();
    const int hundredths = buffer.GetUInt8();
    return MakePooled<TQxTime>(TQxTime(hour, minute, second, hundredths));
}

// Platform values get no skip flags, a deviation marked not specified and status 0; an object
// keeps its own fields; any other kind raises before anything is written.
void TQxDateTime::WriteDateTime(TQxByteBuffer& buffer, const TDlmsValue& value) {
    WireFields f;
    switch (value.Kind()) {
    case TValueKind::Date: case TValueKind::Time: case TValueKind::DateTime:
        f = FromPlatform(value.AsDateTime());
        break;
    case TValueKind::QxDateTime:
        f = FromObject(*value.AsQxDateTime());
        break;
    default:
        InvalidTimeFormat();
    }
    WriteDatePart(buffer, f);
    WriteTimePart(buffer, f);
    WriteTail(buffer, f);
}

void TQxDateTime::WriteDate(TQxByteBuffer& buffer, const TDlmsValue& value) {
    switch (value.Kind()) {
    // Date and DateTime kinds are accepted here but not Time, just as WriteTime accepts Time and
    // DateTime but not Date.
    case TValueKind::Date: case TValueKind::DateTime:
        WriteDatePart(buffer, FromPlatform(value.AsDateTime()));
        return;
    case TValueKind::QxDateTime:
        WriteDatePart(buffer, FromObject(*value.AsQxDateTime()));
        return;
    default:
        InvalidTimeFormat();
    }
}

void TQxDateTime::WriteTime(TQxByteBuffer& buffer, const TDlmsValue& value) {
    switch (value.Kind()) {
    case TValueKind::Time: case TValueKind::DateTime:
        WriteTimePart(buffer, FromPlatform(value.AsDateTime()));
        return;
    case TValueKind::QxDateTime:
        WriteTimePart(buffer, FromObject(*value.AsQxDateTime()));
        return;
    default:
        InvalidTimeFormat();
    }
}

// Writes the same byte order as the static writer, for an object already at hand.
void TQxDateTime::WriteDateTime(TQxByteBuffer& buffer) const {
    const WireFields f = FromObject(*this);
    WriteDatePart(buffer, f);
    WriteTimePart(buffer, f);
    WriteTail(buffer, f);
}

void TQxDateTime::WriteDate(TQxByteBuffer& buffer) const { WriteDatePart(buffer, FromObject(*this)); }

void TQxDateTime::WriteTime(TQxByteBuffer& buffer) const { WriteTimePart(buffer, FromObject(*this)); }

// --- TQxDate / TQxTime -----------------------------------------------------------------------

TQxDate::TQxDate(int year, int month, int day, int dayOfWeek)
    : TQxDateTime(year, month, day, 0xFF, 0xFF, 0xFF, 0xFF, dayOfWeek) {}

// FDoW stays 0 from the base constructor, so the writers compute the day of week from the date.
TQxDate::TQxDate(TDateTime value) : TQxDateTime(value) {
    FSkip.Add(skHour | skMinute | skSecond | skHundredths);
}

TQxDate::TQxDate(const TQxDateTime& source) : TQxDateTime(TNoZone{}) {
    // TNoZone leaves the zone fields zero, so the current zone is looked up here before Init fills
    // in the rest.
    SetZoneFrom(NowLocal());
    const TDateTimeParts p = DecodeDateTime(source.FValue);
    // Only the calendar date of source is kept; the time fields and day of week go in as 0xFF, so
    // Init marks them skipped.
    Init(p.Year, p.Month, p.Day, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
    // The source's flags are added on top, so a field skipped in source stays skipped even though
    // its placeholder value went through Init.
    FSkip.Add(source.FSkip.FSkips);
    FExtra = source.FExtra;
}

std::string TQxDate::ToString() const {
    const TDateTimeParts p = DecodeDateTime(FValue);
    // Two-digit year: 2024-02-29 gives 24-02-29.
    return Format("%02d-%02d-%02d", p.Year % 100, p.Month, p.Day);
}

TQxTime::TQxTime(int hour, int minute, int second, int hundredths)
    : TQxDateTime(0xFFFF, 0xFF, 0xFF, hour, minute, second, hundredths, 0xFF) {}

TQxTime::TQxTime(TDateTime value) : TQxDateTime(value) {
    // Only the time of day stays meaningful; date, day of week and deviation are marked not
    // specified, although FValue keeps the full date.
    FSkip.Add(skYear | skMonth | skDay | skDayOfWeek | skDeviation);
}

TQxTime::TQxTime(const TQxDateTime& source) : TQxDateTime(TNoZone{}) {
    SetZoneFrom(NowLocal());
    // Init runs with the time fields at 0 so that none of them is flagged; the source's flags are
    // applied afterwards.
    Init(0xFFFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF);
    // Replaces the date part with MinDateTime and keeps only the source's time of day.
    FValue = MinDateTime() + TimeOf(source.FValue);
    FSkip.Add(source.FSkip.FSkips);
    FExtra = source.FExtra;
}

}  // namespace dlms
