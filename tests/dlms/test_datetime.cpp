// Date, time and date-time values: wire forms with unspecified fields and markers, the
// component checks, zone state and conversion to local time, bit strings.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "dlms/DlmsValue.h"
#include "dlms/QxBitString.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxDate.h"
#include "dlms/QxDateTime.h"
#include "dlms/QxTime.h"
#include "platform/TimeZone.h"
#include "tests/dlms/test_errors.h"

using errortest::MessageOf;

using namespace dlms;

namespace {

// Zone rule in POSIX TZ form that SetUp pins, so every TEST_F sees central European winter (-60)
// and summer (-120) deviations regardless of the machine's own zone.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// Second zone, switched in only by LocalValueUnderTwoZones to show that the same decoded instant
// reads differently once the local zone changes.
constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";

// Pins the zone and the clock: central Europe, "now" = 2024-01-15 12:00 UTC (winter).
class DateTimeTest : public ::testing::Test {
protected:
    // Runs before each test: pins the zone first, then the clock. Constructors that read "now" or
    // the computer's bias depend on both.
    void SetUp() override {
        plat::SetTimeZoneForTests(kCentralEurope);
        plat::SetUtcNowForTests(DateTimeToUnixMs(EncodeDateTime(2024, 1, 15, 12, 0, 0)));
    }
    // Runs after each test, failed ones included, so a zone switched inside a test does not reach
    // the next test.
    void TearDown() override {
        plat::SetUtcNowForTests(-1);
        plat::SetTimeZoneForTests(nullptr);
    }
};

// Builds a buffer straight from a hex literal. Unlike dumptest::FromHex in the conversation tests,
// this returns a buffer, not raw bytes.
TQxByteBuffer FromHex(const char* hex) { return TQxByteBuffer(TQxByteBuffer::HexToBytes(hex)); }

// Covers the whole buffer from byte 0 to Size(), giving the unseparated form the cases compare
// against, such as "07E8021D04".
std::string Hex(const TQxByteBuffer& b) { return b.ToHex(false, 0, b.Size()); }

}  // namespace

// One wire date-time, the fields ReadDateTime must produce from it, and the bytes WriteDateTime
// must give back.
struct DecodeCase {
    const char* name;
    const char* hex;       // 12 bytes of date-time content
    const char* value;     // FValue, yyyy-mm-dd hh:nn:ss.zzz
    // Mask of sk* flags for the fields the wire marks as not specified.
    uint16_t skips;
    uint8_t extra;
    // Deviation in minutes as held in FTimeZone: -120 in the first row, -60 in the "dst begin
    // marker" row.
    int32_t timeZone;
    uint8_t status;
    const char* written;   // what the writer gives back ("" = the input)
};

TEST_F(DateTimeTest, DateTimeWireFormRoundTrips) {
    // Every row leaves written empty, so each must round-trip to its exact input bytes,
    // not-specified fields and markers included. Not-specified fields fall back to 1900 for the
    // year, January for the month and zero for the time, as the value column shows.
    const DecodeCase cases[] = {
        {"all fields", "07E8031F0702000000FF8880", "2024-03-31 02:00:00", 0, 0, -120, 0x80, ""},
        {"dst begin marker", "07E8FE1FFF02000000FFC400", "2024-01-31 02:00:00",
         skDayOfWeek, exDstBegin, -60, 0, ""},
        {"last day of leap february", "07E802FEFF00000000000000", "2024-02-29 00:00:00",
         skDayOfWeek, exLastDay, 0, 0, ""},
        {"second-to-last day", "07E802FDFF00000000000000", "2024-02-28 00:00:00",
         skDayOfWeek, exLastDay2, 0, 0, ""},
        {"deviation not specified", "07E8010F010C0000FF800000", "2024-01-15 12:00:00",
         skHundredths | skDeviation, 0, 0, 0, ""},
        {"hundredths 50", "07E8010F010C0000328000FF", "2024-01-15 12:00:00.500",
         skDeviation, 0, 0, 0xFF, ""},
        {"year not specified, any day of week", "FFFF010F030C000000FFC400", "1900-01-15 12:00:00",
         skYear, 0, -60, 0, ""},
        {"year given, month not specified", "07E8FF0F030C000000FFC400", "2024-01-15 12:00:00",
         skMonth, 0, -60, 0, ""},
        {"everything not specified", "FFFFFFFFFFFFFFFFFF8000FF", "1900-01-01 00:00:00",
         skYear | skMonth | skDay | skDayOfWeek | skHour | skMinute | skSecond | skHundredths |
             skDeviation,
         0, 0, 0xFF, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hex = c.hex;
        TQxByteBuffer in(TQxByteBuffer::HexToBytes(hex));
        auto dt = TQxDateTime::ReadDateTime(in);
        // The reader must consume all 12 bytes and leave nothing over.
        EXPECT_EQ(in.Available(), 0);
        // With milliseconds shown, hundredths 50 appear as ".500" in the "hundredths 50" row.
        EXPECT_EQ(FormatIso(dt->FValue, true), c.value);
        EXPECT_EQ(dt->FSkip.FSkips, c.skips);
        EXPECT_EQ(dt->FExtra, c.extra);
        EXPECT_EQ(dt->FTimeZone, c.timeZone);
        EXPECT_EQ(dt->FStatus, c.status);
        TQxByteBuffer out;
        dt->WriteDateTime(out);
        EXPECT_EQ(Hex(out), *c.written ? c.written : hex);
    }
}

// The message is matched as a substring, so a row may give only the tail of a longer text, as
// "wrong day of week" does.
struct BadFieldCase {
    const char* name;
    const char* hex;
    const char* message;
};

// Each row breaks one field of an otherwise valid date-time. The last two rows pass the field
// checks and are refused only when the date itself is encoded.
TEST_F(DateTimeTest, OutOfRangeFieldsAreRejected) {
    const BadFieldCase cases[] = {
        {"month 13", "07E80D0F010C000000800000", "Illegal month used for date. 2024-13-15 is not a valid date."},
        {"day 0", "07E801000100000000800000", "Illegal day used for date. 2024-1-0 is not a valid date."},
        {"hour 24", "07E8010F0118000000800000", "Illegal hour used. 24 is not a valid hour."},
        {"minute 60", "07E8010F010C3C0000800000", "Illegal minute used. 60 is not a valid minute."},
        {"second 60", "07E8010F010C003C00800000", "Illegal second used. 60 is not a valid second."},
        {"hundredths 100", "07E8010F010C000064800000", "Illegal hundreths used. 1000 is not a valid hundreths value."},
        {"day of week 0", "07E8010F000C000000800000", "Illegal day of week used. 0 is not a valid date."},
        {"wrong day of week", "07E8010F020C000000800000", "is not the 2-th day of the week."},
        {"31 april", "07E8041FFF0C000000800000", "Invalid argument to date encode"},
        {"29 february of a common year", "07E7021DFF0C000000800000", "Invalid argument to date encode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxByteBuffer in = FromHex(c.hex);
        // The lambda captures in by reference, so it reads the buffer built for this row.
        const std::string message = MessageOf([&] { TQxDateTime::ReadDateTime(in); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// ReadDate and ReadTime return the base pointer, so the dynamic_casts check that the concrete type
// matches the wire form that was read.
TEST_F(DateTimeTest, DateAndTimeWireForms) {
    TQxByteBuffer date = FromHex("07E8021D04");
    auto d = TQxDateTime::ReadDate(date);
    ASSERT_NE(dynamic_cast<TQxDate*>(d.get()), nullptr);
    EXPECT_EQ(d->ToString(), "24-02-29");
    EXPECT_EQ(d->FSkip.FSkips, skHour | skMinute | skSecond | skHundredths);
    EXPECT_EQ(d->FTimeZone, -60);  // the computer's bias at "now", not from the wire
    TQxByteBuffer dateOut;
    TQxDateTime::WriteDate(dateOut, TDlmsValue(d));
    EXPECT_EQ(Hex(dateOut), "07E8021D04");
    TQxByteBuffer asDateTime;
    // A date written through the date-time writer gets not-specified bytes for its missing time
    // fields and trails with the zone state taken from the pinned winter "now".
    TQxDateTime::WriteDateTime(asDateTime, TDlmsValue(d));
    EXPECT_EQ(Hex(asDateTime), "07E8021D04FFFFFFFFFFC400");

    TQxByteBuffer time = FromHex("081E0032");
    auto t = TQxDateTime::ReadTime(time);
    ASSERT_NE(dynamic_cast<TQxTime*>(t.get()), nullptr);
    // A time alone falls back to 1900-01-01 for its date. ToString below omits the hundredths.
    EXPECT_EQ(FormatIso(t->FValue, true), "1900-01-01 08:30:00.500");
    EXPECT_EQ(t->FSkip.FSkips, skYear | skMonth | skDay | skDayOfWeek);
    EXPECT_EQ(t->ToString(), "08:30:00");
    TQxByteBuffer timeOut;
    TQxDateTime::WriteTime(timeOut, TDlmsValue(t));
    EXPECT_EQ(Hex(timeOut), "081E0032");
}

// Plain platform values go through the wire writers. The date writer keeps only the date part and
// the time writer only the time part, and 120 ms becomes hundredths 12, the trailing 0C.
TEST_F(DateTimeTest, WritersOfPlatformValues) {
    const TDateTime v = EncodeDateTime(2024, 7, 4, 13, 5, 9, 120);  // a Thursday
    struct WriterCase {
        const char* name;
        TDlmsValue value;
        // Pointer to the static writer that each row exercises.
        void (*write)(TQxByteBuffer&, const TDlmsValue&);
        const char* hex;
    };
    const WriterCase cases[] = {
        {"date-time", TDlmsValue::PlatformDateTime(v), &TQxDateTime::WriteDateTime, "07E80704040D05090C800000"},
        {"date of a date-time", TDlmsValue::PlatformDateTime(v), &TQxDateTime::WriteDate, "07E8070404"},
        {"time of a date-time", TDlmsValue::PlatformDateTime(v), &TQxDateTime::WriteTime, "0D05090C"},
        {"platform date", TDlmsValue::PlatformDate(DateOf(v)), &TQxDateTime::WriteDate, "07E8070404"},
        {"platform time", TDlmsValue::PlatformTime(TimeOf(v)), &TQxDateTime::WriteTime, "0D05090C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxByteBuffer out;
        c.write(out, c.value);
        EXPECT_EQ(Hex(out), c.hex);
    }
    // A value of the wrong kind is refused with one message: an integer, a platform time given to
    // the date writer, or a platform date given to the time writer.
    TQxByteBuffer out;
    EXPECT_EQ(MessageOf([&] { TQxDateTime::WriteDateTime(out, TDlmsValue(int32_t{1})); }), "Invalid Time format.");
    EXPECT_EQ(MessageOf([&] { TQxDateTime::WriteDate(out, TDlmsValue::PlatformTime(0.5)); }), "Invalid Time format.");
    EXPECT_EQ(MessageOf([&] { TQxDateTime::WriteTime(out, TDlmsValue::PlatformDate(2.0)); }), "Invalid Time format.");
}

// Milliseconds are halved to hundredths with ties to even: 5 ms gives 0, 15 gives 2 and 25 gives
// 2. From 995 ms up the value stays at 99 (hex 63) instead of carrying into the seconds.
TEST_F(DateTimeTest, HundredthsRoundToEvenAndNeverReach100) {
    const struct {
        int ms;
        const char* hundredths;
    } cases[] = {{0, "00"}, {5, "00"}, {15, "02"}, {25, "02"}, {994, "63"}, {995, "63"}, {999, "63"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        TQxByteBuffer out;
        TQxDateTime::WriteTime(out, TDlmsValue::PlatformTime(EncodeDateTime(1900, 1, 1, 1, 2, 3, c.ms)));
        // Skips the hour, minute and second bytes, leaving only the hundredths byte.
        EXPECT_EQ(Hex(out).substr(6), c.hundredths);
    }
}

// Building from a local value takes status and deviation from the pinned zone. The hour repeated
// on 27 October counts as standard time, while the nonexistent 02:30 on 31 March counts as summer
// time.
TEST_F(DateTimeTest, ZoneStateOfClockValues) {
    struct ZoneCase {
        const char* name;
        TDateTime local;
        uint8_t status;
        int32_t timeZone;
    };
    const ZoneCase cases[] = {
        {"winter", EncodeDateTime(2024, 1, 10, 12, 0, 0), 0, -60},
        {"summer", EncodeDateTime(2024, 7, 10, 12, 0, 0), 0x80, -120},
        {"hour that occurs twice counts as standard", EncodeDateTime(2024, 10, 27, 2, 30, 0), 0, -60},
        {"hour skipped in spring", EncodeDateTime(2024, 3, 31, 2, 30, 0), 0x80, -120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDateTime dt(c.local);
        EXPECT_EQ(dt.FStatus, c.status);
        EXPECT_EQ(dt.FTimeZone, c.timeZone);
        EXPECT_TRUE(dt.FSkip.IsEmpty());
        EXPECT_EQ(dt.FDoW, 0);
    }
    // 12:00 UTC in January is 13:00 in central Europe, one hour ahead.
    TQxDateTime now;  // "now" is pinned to a winter noon UTC
    EXPECT_EQ(FormatIso(now.FValue), "2024-01-15 13:00:00");
}

TEST_F(DateTimeTest, LocalValueUnderTwoZones) {
    // 10:00 with deviation -120 (meter on central European summer time) is 08:00 UTC.
    TQxByteBuffer in = FromHex("07E8070A030A000000FF8880");
    auto dt = TQxDateTime::ReadDateTime(in);
    // Deviation -120 makes the value 08:00 UTC, and central European summer time adds two hours,
    // giving 10:00.
    EXPECT_EQ(FormatIso(dt->LocalValue()), "2024-07-10 10:00:00");
    EXPECT_EQ(dt->ToString(), "2024-07-10 10:00:00");
    EXPECT_EQ(dt->ToIsoString(), "2024-07-10T10:00:00+02:00");
    plat::SetTimeZoneForTests(kUsEastern);
    // Only the zone changed: the same 08:00 UTC under US Eastern summer time (UTC-4) reads as
    // 04:00.
    EXPECT_EQ(FormatIso(dt->LocalValue()), "2024-07-10 04:00:00");

    // Without a deviation the value is taken as UTC.
    TQxByteBuffer utc = FromHex("07E8010F010C000000800000");
    auto u = TQxDateTime::ReadDateTime(utc);
    // US Eastern is still in force: 12:00 UTC in January under EST (UTC-5) is 07:00, and 13:00
    // once central Europe is pinned again.
    EXPECT_EQ(FormatIso(u->LocalValue()), "2024-01-15 07:00:00");
    plat::SetTimeZoneForTests(kCentralEurope);
    EXPECT_EQ(FormatIso(u->LocalValue()), "2024-01-15 13:00:00");

    // Local time to UTC and back, across both changes of the clocks.
    for (const char* zone : {kCentralEurope, kUsEastern}) {
        // Dates span winter, summer, 2050 and 1960, before the Unix epoch. None falls on a clock
        // change, so each must come back unchanged.
        plat::SetTimeZoneForTests(zone);
        for (TDateTime local : {EncodeDateTime(2024, 1, 1, 0, 0, 0), EncodeDateTime(2024, 6, 30, 23, 59, 59),
                                EncodeDateTime(2050, 8, 1, 12, 0, 0), EncodeDateTime(1960, 8, 1, 12, 0, 0)}) {
            SCOPED_TRACE(std::string(zone) + " " + FormatIso(local));
            EXPECT_EQ(FormatIso(UtcToLocal(LocalToUtc(local))), FormatIso(local));
        }
    }
}

TEST_F(DateTimeTest, TextWithFieldsNotSpecified) {
    struct TextCase {
        const char* name;
        const char* hex;
        const char* text;
        const char* iso;
    };
    // ToString converts to local time and omits not-specified parts, while ToIsoString keeps the
    // wire hour and writes "*" for each unspecified field. In the first row, 18:00 taken as UTC
    // shows as 19:00 local in December. With the last-day marker, ToString resolves the day to 31,
    // while ToIsoString keeps it as FE.
    const TextCase cases[] = {
        {"no year, deviation not specified (UTC)", "FFFF0C18FF120000008000FF", "12-24 19:00:00", "*-12-24T18:00:00"},
        {"date only", "07E80C18FFFFFFFFFF8000FF", "2024-12-24", "2024-12-24T*:*:*"},
        {"nothing at all", "FFFFFFFFFFFFFFFFFF8000FF", "", "*-*-*T*:*:*"},
        {"last day marker", "FFFF0CFEFF000000008000FF", "12-31 01:00:00", "*-12-FET00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxByteBuffer in = FromHex(c.hex);
        auto dt = TQxDateTime::ReadDateTime(in);
        EXPECT_EQ(dt->ToString(), c.text);
        EXPECT_EQ(dt->ToIsoString(), c.iso);
    }
}

// A date taken from a date-time marks the time fields and day of week as not specified. A time
// taken from it keeps the hundredths and marks the date fields.
TEST_F(DateTimeTest, DerivedConstructors) {
    TQxByteBuffer in = FromHex("07E8070A030A1E0532FF8880");
    auto dt = TQxDateTime::ReadDateTime(in);
    TQxDate date(*dt);
    EXPECT_EQ(date.ToString(), "24-07-10");
    EXPECT_EQ(date.FSkip.FSkips, skHour | skMinute | skSecond | skHundredths | skDayOfWeek);
    TQxTime time(*dt);
    EXPECT_EQ(FormatIso(time.FValue, true), "1900-01-01 10:30:05.500");
    EXPECT_EQ(time.FSkip.FSkips, skYear | skMonth | skDay | skDayOfWeek);
    TQxTime fromValue(EncodeDateTime(2024, 7, 10, 6, 0, 0));
    // A time built from a plain value carries no deviation, so that field is marked as not
    // specified.
    EXPECT_TRUE(fromValue.FSkip.Has(skDeviation));
    EXPECT_EQ(TQxDateTime::MinDateTime(), EncodeDateTime(1900, 1, 1));
}

// The first character is bit 0 and any character other than '1' counts as 0: "1010" gives 1+4=5,
// "0001" gives 8 and "1x1" gives 5. The 32nd character is the sign bit, which gives INT32_MIN.
TEST(BitString, IntegerForms) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {{"1010", 5}, {"", 0}, {"0001", 8}, {"1x1", 5},
                 {"00000000000000000000000000000001", INT32_MIN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TQxBitString(c.text).AsInteger(), c.value);
    }
    // More than 32 characters: the rest do not fit and must not disturb the low bits.
    EXPECT_EQ(TQxBitString("1" + std::string(40, '1')).AsInteger(), -1);
    // ToBitString writes count characters, lowest bit first, so 5 with 4 characters gives "1010"
    // and a count of 0 gives an empty string.
    EXPECT_EQ(TQxBitString::ToBitString(5, 4), "1010");
    EXPECT_EQ(TQxBitString::ToBitString(5, 0), "");
    EXPECT_EQ(TQxBitString::ToBitString(1, 34), "1" + std::string(31, '0') + "10");
}
