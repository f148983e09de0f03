// Data, register, extended register, demand register and clock: storing received values,
// scaling, scaler and unit, read order, date-time attributes and attribute ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "dlms/QxDateTime.h"
#include "dlms/objects/QxDLMSClock.h"
#include "dlms/objects/QxDLMSData.h"
#include "dlms/objects/QxDLMSDemandRegister.h"
#include "dlms/objects/QxDLMSExtendedRegister.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "test_objects_support.h"

using namespace dlms;
using namespace objtest;

namespace {

// Hands a value to SetValue as a received attribute would arrive, with no settings attached.
void Store(TQxDLMSObject& o, int32_t index, TDlmsValue v) {
    TValueEventArgs e(&o, index, std::move(v));
    o.SetValue(e);
}

// Every numeric kind is scaled in double precision; other kinds and exponent 0 keep the value.
TEST(RegisterScaling, Table) {
    // When scaled is false, the stored value must equal the input unchanged and expected is
    // ignored. When it is true, the result must be a Float64 equal to value times ten to the
    // exponent.
    struct Case {
        const char* name;
        TDlmsValue value;
        int32_t exponent;
        bool scaled;
        double expected;
    };
    // Worked cases: uint8 200 with exponent -3 gives 200 × 0.001 = 0.2, and uint16 65535 with
    // exponent -1 gives 6553.5. The uint64 1e19 is above the int64 maximum yet with exponent -3
    // still gives 1e16, with no sign wrap.
    const Case cases[] = {
        {"int8", TDlmsValue(int8_t{-5}), 1, true, -50.0},
        {"uint8", TDlmsValue(uint8_t{200}), -3, true, 0.2},
        {"int16", TDlmsValue(int16_t{-2}), 2, true, -200.0},
        {"uint16", TDlmsValue(uint16_t{65535}), -1, true, 6553.5},
        {"int32", TDlmsValue(int32_t{-12345}), -2, true, -123.45},
        {"uint32", TDlmsValue(uint32_t{12345}), -2, true, 123.45},
        {"uint32 +3", TDlmsValue(uint32_t{7}), 3, true, 7000.0},
        {"int64 beyond 4 decimals", TDlmsValue(int64_t{1234567890123}), -3, true,
         1234567890.123},
        {"uint64 above int64", TDlmsValue(uint64_t{10000000000000000000ull}), -3, true, 1e16},
        {"uint64 small", TDlmsValue(uint64_t{5}), -1, true, 0.5},
        {"float32", TDlmsValue(1.5f), 2, true, 150.0},
        {"float64", TDlmsValue(2.25), -2, true, 0.0225},
        {"text", TDlmsValue("abc"), 3, false, 0},
        {"bytes", TDlmsValue(Hex("0102")), -1, false, 0},
        {"boolean", TDlmsValue(true), 2, false, 0},
        {"exponent 0 keeps kind", TDlmsValue(uint32_t{12345}), 0, false, 0},
        {"exponent 0 keeps uint64", TDlmsValue(uint64_t{18446744073709551615ull}), 0, false, 0},
    };
    for (const auto& c : cases) {
        // Kind 0 stores into a register's attribute 2; kind 1 stores into a demand register's
        // attributes 2 and 3.
        for (int kind = 0; kind < 2; ++kind) {
            // The register's value and the demand register's two averages scale alike.
            TDlmsValue stored;
            if (kind == 0) {
                TQxDLMSRegister r;
                r.FScaler = c.exponent;
                Store(r, 2, c.value);
                stored = r.FValue;
            } else {
                TQxDLMSDemandRegister d;
                d.FScaler = c.exponent;
                Store(d, 2, c.value);
                Store(d, 3, c.value);
                // The demand register's current and last averages must scale identically.
                EXPECT_EQ(d.FLastAverageValue, d.FCurrentAverageValue) << c.name;
                stored = d.FCurrentAverageValue;
            }
            if (c.scaled) {
                ASSERT_EQ(stored.Kind(), TValueKind::Float64) << c.name;
                // The comparison is exact, so the scaled double must equal the literal, e.g. 12345
                // with exponent -2 must give exactly 123.45.
                EXPECT_EQ(stored.AsDouble(), c.expected) << c.name << " kind " << kind;
            } else {
                EXPECT_EQ(stored, c.value) << c.name << " kind " << kind;
            }
        }
    }
}

// Reading attribute 2 undoes the scaling. 123.45 divided by 10^-2 must round back to the integer
// 12345.
TEST(RegisterScaling, WriteGivesTheRawValueBack) {
    TQxDLMSRegister r;
    r.FScaler = -2;
    r.SetDataType(2, dtDoubleLongUnsigned);
    Store(r, 2, TDlmsValue(uint32_t{12345}));
    TValueEventArgs e(&r, 2, TDlmsValue());
    const TDlmsValue raw = r.GetValue(e);
    ASSERT_TRUE(raw.IsInteger());
    EXPECT_EQ(raw.AsInt64(), 12345);  // rounded, not truncated to 12344

    TValueEventArgs e3(&r, 3, TDlmsValue());
    r.FUnit = 30;
    r.FScaler = -3;
    // Attribute 3 is written as a two-element structure: int8 (0F) FD = -3 and enum (16) 1E = 30.
    EXPECT_EQ(r.GetValue(e3), TDlmsValue(Hex("02020FFD161E")));
}

// The scaler-unit must be a structure of exactly two elements, an int8 exponent and an enum unit.
// "00" (null data) resets both to 0. Wrong counts, wrong element types or out-of-range values
// raise the same message.
TEST(RegisterScalerUnit, ReceivedStructures) {
    struct Case { const char* name; const char* hex; int32_t exponent; uint8_t unit; bool ok; };
    const Case cases[] = {
        {"usual", "02020FFD161E", -3, 30, true},
        {"positive", "02020F03161B", 3, 27, true},
        {"no unit", "02020F0016FF", 0, 255, true},
        {"empty: factor 1", "00", 0, 0, true},
        {"one element", "02010F03", 0, 0, false},
        {"three elements", "02030F03161E1100", 0, 0, false},
        {"not a structure", "1105", 0, 0, false},
        {"exponent as text", "02020A01411601", 0, 0, false},
        {"exponent out of range", "020210012C161E", 0, 0, false},
        {"unit out of range", "02020F0012012C", 0, 0, false},
    };
    for (const auto& c : cases) {
        TQxDLMSRegister r;
        // The preset 5 and 9 make a successful store visibly overwrite both fields.
        r.FScaler = 5;
        r.FUnit = 9;
        const std::string err = ErrorOf([&] { Store(r, 3, Decode(c.hex)); });
        if (c.ok) {
            EXPECT_EQ(err, "") << c.name;
            EXPECT_EQ(r.FScaler, c.exponent) << c.name;
            EXPECT_EQ(r.FUnit, c.unit) << c.name;
        } else {
            EXPECT_EQ(err, "SetValue failed. Invalid scaler unit value.") << c.name;
        }
        // The demand register takes its scaler-unit at attribute 4 and must accept and refuse the
        // same inputs.
        TQxDLMSDemandRegister d;
        const std::string derr = ErrorOf([&] { Store(d, 4, Decode(c.hex)); });
        EXPECT_EQ(derr.empty(), c.ok) << c.name;
    }
    // After an empty scaler-unit the value is taken as it comes, not multiplied by ten.
    TQxDLMSRegister r;
    Store(r, 3, TDlmsValue());
    Store(r, 2, TDlmsValue(uint32_t{12345}));
    // After the reset the exponent is 0, and exponent 0 leaves the value untouched, still a
    // uint32.
    EXPECT_EQ(r.FValue, TDlmsValue(uint32_t{12345}));
}

// GetValues()[2] renders attribute 3 as text with 10 to the exponent and the unit's name. Unit 255
// is NoUnit, and unit 200 has no name, so the text ends after "Unit: ".
TEST(RegisterScalerUnit, TextAndMultiplier) {
    struct Case { int32_t exponent; uint8_t unit; const char* text; };
    const Case cases[] = {
        {-3, 30, "Scaler: 0.001 Unit: ActiveEnergy"},
        {0, 255, "Scaler: 1 Unit: NoUnit"},
        {3, 35, "Scaler: 1000 Unit: Voltage"},
        {-1, 200, "Scaler: 0.1 Unit: "},
    };
    for (const auto& c : cases) {
        TQxDLMSRegister r;
        r.FScaler = c.exponent;
        r.FUnit = c.unit;
        EXPECT_EQ(r.GetValues()[2], TDlmsValue(c.text));
    }
    TQxDLMSRegister r;
    // SetScaler takes a multiplier and stores its base-10 exponent, so 0.001 becomes -3.
    r.SetScaler(0.001);
    EXPECT_EQ(r.FScaler, -3);
    EXPECT_EQ(r.GetScaler(), 0.001);
    // log10(95) is about 1.98 and is rounded to 2, not truncated to 1.
    r.SetScaler(95);
    EXPECT_EQ(r.FScaler, 2);
    // A multiplier of zero or below has no logarithm and raises std::invalid_argument.
    EXPECT_THROW(r.SetScaler(0), std::invalid_argument);
    EXPECT_THROW(r.SetScaler(-10), std::invalid_argument);
}

// A value received before its scaler stays raw and is not rescaled when the scaler arrives. Only a
// later store of 12345 with exponent -2 yields 123.45.
TEST(RegisterScaling, ValueBeforeScalerStaysUnscaled) {
    TQxDLMSRegister r;
    Store(r, 2, TDlmsValue(uint32_t{12345}));
    Store(r, 3, Decode("02020FFE161E"));
    EXPECT_EQ(r.FValue, TDlmsValue(uint32_t{12345}));
    Store(r, 2, TDlmsValue(uint32_t{12345}));
    EXPECT_EQ(r.FValue, TDlmsValue(123.45));
}

// With false, known attributes are skipped. These are the logical name once set, the scaler-unit
// once FUnit is non-zero, and NoAccess attributes. With true, every listed attribute is returned
// whatever its access. The scaler-unit, attribute 3 here and attribute 4 in the demand register,
// always comes before the values it scales.
TEST(ReadOrder, PerClass) {
    using V = std::vector<int32_t>;
    TQxDLMSRegister reg;
    EXPECT_EQ(reg.GetAttributeIndexToRead(false), (V{1, 3, 2}));
    reg.FUnit = 30;
    EXPECT_EQ(reg.GetAttributeIndexToRead(false), (V{1, 2}));
    reg.SetLogicalName("1.0.1.8.0.255");
    reg.SetAccess(2, NoAccess);
    EXPECT_EQ(reg.GetAttributeIndexToRead(false), V{});
    EXPECT_EQ(reg.GetAttributeIndexToRead(true), (V{1, 3, 2}));

    TQxDLMSExtendedRegister ext;
    ext.SetAccess(4, NoAccess);
    EXPECT_EQ(ext.GetAttributeIndexToRead(false), (V{1, 3, 2, 5}));
    TQxDLMSDemandRegister dem;
    EXPECT_EQ(dem.GetAttributeIndexToRead(true), (V{1, 4, 2, 3, 5, 6, 7, 8, 9}));
    TQxDLMSClock clock("0.0.1.0.0.255", 0);
    clock.SetAccess(5, NoAccess);
    // The clock got its name in the constructor, so 1 is skipped, and 5 is skipped for NoAccess.
    EXPECT_EQ(clock.GetAttributeIndexToRead(false), (V{2, 3, 4, 6, 7, 8, 9}));
    TQxDLMSData data;
    EXPECT_EQ(data.GetAttributeIndexToRead(false), (V{1, 2}));
}

// For each class, the attribute count, the length of GetValues and the valid range all agree.
// Index 0 and count+1 make SetValue, GetValue and GetDataType raise.
TEST(AttributeRange, OutsideTheClassRaises) {
    struct Case { const char* name; std::function<std::unique_ptr<TQxDLMSObject>()> make; int32_t count; };
    const Case cases[] = {
        {"data", [] { return std::make_unique<TQxDLMSData>(); }, 2},
        {"register", [] { return std::make_unique<TQxDLMSRegister>(); }, 3},
        {"extended", [] { return std::make_unique<TQxDLMSExtendedRegister>(); }, 5},
        {"demand", [] { return std::make_unique<TQxDLMSDemandRegister>(); }, 9},
        {"clock", [] { return std::make_unique<TQxDLMSClock>(); }, 9},
    };
    for (const auto& c : cases) {
        auto o = c.make();
        EXPECT_EQ(o->GetAttributeCount(), c.count) << c.name;
        EXPECT_EQ(o->GetValues().size(), static_cast<std::size_t>(c.count)) << c.name;
        for (int32_t bad : {0, c.count + 1}) {
            TValueEventArgs e(o.get(), bad, TDlmsValue(uint8_t{1}));
            EXPECT_EQ(ErrorOf([&] { o->SetValue(e); }), "SetValue failed. Invalid attribute index.")
                << c.name << bad;
            EXPECT_EQ(ErrorOf([&] { o->GetValue(e); }), "GetValue failed. Invalid attribute index.")
                << c.name << bad;
            EXPECT_EQ(ErrorOf([&] { o->GetDataType(bad); }),
                      "GetDataType failed. Invalid attribute index.") << c.name << bad;
        }
        // Attribute 1 of every class is the logical name.
        Store(*o, 1, TDlmsValue(Hex("0100010800FF")));
        // Six bytes at attribute 1 are stored as the dotted text "1.0.1.8.0.255" and typed as an
        // octet string.
        EXPECT_EQ(o->GetLogicalName(), "1.0.1.8.0.255") << c.name;
        EXPECT_EQ(o->GetValues()[0], TDlmsValue("1.0.1.8.0.255")) << c.name;
        EXPECT_EQ(o->GetDataType(1), dtOctetString) << c.name;
    }
}

// Attribute 1 stores only a name the object could have been created with, so that an odd reply
// cannot leave a name that the object-list file refuses on the next start.
TEST(LogicalNameAttribute, OnlyLogicalNamesAreStored) {
    struct Case { const char* name; TDlmsValue value; const char* stored; const char* error; };
    // Six bytes, empty bytes (stored as 0.0.0.0.0.0) and valid dotted text are accepted. Anything
    // else raises and the previous name stays.
    const Case cases[] = {
        {"six bytes", TDlmsValue(Hex("0000010000FF")), "0.0.1.0.0.255", ""},
        {"empty bytes", TDlmsValue(TBytes{}), "0.0.0.0.0.0", ""},
        {"name as text", TDlmsValue("1.0.1.8.0.255"), "1.0.1.8.0.255", ""},
        {"other text", TDlmsValue("abc"), nullptr, "Invalid Logical Name."},
        {"number", TDlmsValue(uint8_t{5}), nullptr, "Invalid Logical Name."},
        {"group above 255", TDlmsValue("1.0.1.8.0.256"), nullptr, "Invalid Logical Name."},
        {"five bytes", TDlmsValue(Hex("0100010800")), nullptr, "Invalid Logical Name"},
    };
    for (const auto& c : cases) {
        TQxDLMSObjectCollection objects;
        TQxDLMSObject* o = objects.Add(std::make_unique<TQxDLMSRegister>("1.0.2.8.0.255", 0));
        const std::string err = ErrorOf([&] { Store(*o, 1, c.value); });
        EXPECT_EQ(err, c.error) << c.name;
        EXPECT_EQ(o->GetLogicalName(), c.stored ? c.stored : "1.0.2.8.0.255") << c.name;
        // Saving and reloading the collection must succeed for every case, so any name that
        // attribute 1 stores can also be read back from the file.
        TQxDLMSObjectCollection back;
        EXPECT_EQ(ErrorOf([&] { back.LoadFromString(objects.SaveToString()); }), "") << c.name;
        EXPECT_EQ(back.Count(), 1u) << c.name;
    }
}

// Data stores the value with no scaling. Until a type is set, the type of attribute 2 follows the
// stored value, here visible string; once SetDataType is called, the set type is reported.
TEST(Data, StoresUnchangedAndDeducesItsType) {
    TQxDLMSData d("0.0.96.1.0.255", 0);
    EXPECT_EQ(d.GetDataType(2), dtNullData);
    Store(d, 2, Decode("0A0341424D"));
    EXPECT_EQ(d.FValue, TDlmsValue("ABM"));
    EXPECT_EQ(d.GetDataType(2), dtVisibleString);
    d.SetDataType(2, dtOctetString);
    EXPECT_EQ(d.GetDataType(2), dtOctetString);
}

TEST(ExtendedRegister, StatusAndCaptureTime) {
    TQxDLMSExtendedRegister r;
    // Exponent FF = -1, so the 25 stored next becomes 2.5.
    Store(r, 3, Decode("02020FFF1621"));
    Store(r, 2, TDlmsValue(int16_t{25}));
    Store(r, 4, TDlmsValue(uint8_t{0x40}));
    EXPECT_EQ(r.FStatus, TDlmsValue(uint8_t{0x40}));
    EXPECT_EQ(r.FValue, TDlmsValue(2.5));
    // Deviation not specified: the wire time is taken as UTC and kept as local time.
    Store(r, 5, TDlmsValue(Hex("07E8010F010C1E0000800000")));
    // The bytes 07E8 01 0F .. 0C 1E encode 2024-01-15 12:30.
    EXPECT_DOUBLE_EQ(r.FCaptureTime, UtcToLocal(EncodeDateTime(2024, 1, 15, 12, 30)));
    Store(r, 5, TDlmsValue());
    // An empty value resets the capture time to MinDateTime.
    EXPECT_EQ(r.FCaptureTime, TQxDateTime::MinDateTime());
    EXPECT_EQ(r.GetUIDataType(5), dtDateTime);
    EXPECT_THROW(Store(r, 5, TDlmsValue("yesterday")), std::runtime_error);
    TValueEventArgs reset(&r, 1, TDlmsValue());
    // Invoking method 1 clears the value and sets a capture time later than MinDateTime.
    r.Invoke(reset);
    EXPECT_TRUE(r.FValue.IsEmpty());
    EXPECT_GT(r.FCaptureTime, TQxDateTime::MinDateTime());
}

// Status is stored as received, while period and number of periods go into fixed unsigned fields.
// The data types of attributes 8 and 9 are the double-long-unsigned and long-unsigned shown.
TEST(DemandRegister, IntegerAttributes) {
    TQxDLMSDemandRegister d;
    Store(d, 5, TDlmsValue(uint8_t{3}));
    Store(d, 8, Decode("060000038400"));
    Store(d, 9, Decode("120004"));
    EXPECT_EQ(d.FStatus.AsInt64(), 3);
    EXPECT_EQ(d.FPeriod, 900u);
    EXPECT_EQ(d.FNumberOfPeriods, 4u);
    EXPECT_EQ(d.GetDataType(8), dtDoubleLongUnsigned);
    EXPECT_EQ(d.GetDataType(9), dtLongUnsigned);
}

// Integer attributes take a value only when it fits the field; nothing is cut to width.
TEST(IntegerAttributes, ValuesThatDoNotFitRaise) {
    // Each field has a width: clock status 8-bit unsigned, time zone 16-bit signed, period 32-bit
    // unsigned. Thus 255 and -720 fit, while 300, -1, 256 and 2^32 raise.
    const char* const kRange = "SetValue failed. Value out of range.";
    struct Case { const char* name; int32_t index; TDlmsValue value; const char* error; };
    const Case clockCases[] = {
        {"status 255", 4, TDlmsValue(uint8_t{255}), ""},
        {"status 300", 4, TDlmsValue(uint16_t{300}), kRange},
        {"status -1", 4, TDlmsValue(int8_t{-1}), kRange},
        {"clock base 256", 9, TDlmsValue(uint16_t{256}), kRange},
        {"time zone -720", 3, TDlmsValue(int16_t{-720}), ""},
        {"time zone 2^32", 3, TDlmsValue(int64_t{4294967296}), kRange},
        {"deviation uint64 max", 7, TDlmsValue(uint64_t{18446744073709551615ull}), kRange},
    };
    for (const auto& c : clockCases) {
        TQxDLMSClock clock;
        EXPECT_EQ(ErrorOf([&] { Store(clock, c.index, c.value); }), c.error) << c.name;
        if (*c.error != '\0') {
            // Attribute indexes start at 1 and GetValues at 0. A refused value leaves the field at
            // its default 0.
            EXPECT_EQ(clock.GetValues()[c.index - 1].AsInt64(), 0) << c.name;
        }
    }
    const Case demandCases[] = {
        {"period max", 8, TDlmsValue(uint32_t{4294967295u}), ""},
        {"period -1", 8, TDlmsValue(int32_t{-1}), kRange},
        {"period 2^32", 8, TDlmsValue(uint64_t{4294967296ull}), kRange},
        {"periods -5", 9, TDlmsValue(int16_t{-5}), kRange},
    };
    for (const auto& c : demandCases) {
        TQxDLMSDemandRegister d;
        EXPECT_EQ(ErrorOf([&] { Store(d, c.index, c.value); }), c.error) << c.name;
        if (*c.error != '\0') {
            EXPECT_EQ(d.GetValues()[c.index - 1].AsInt64(), 0) << c.name;
        }
    }
    // A 64-bit unsigned status above the signed range keeps its value.
    TQxDLMSDemandRegister d;
    // The demand register's status is a free value, not a fixed-width field, so the uint64 maximum
    // is kept as is.
    Store(d, 5, TDlmsValue(uint64_t{18446744073709551615ull}));
    EXPECT_EQ(d.FStatus, TDlmsValue(uint64_t{18446744073709551615ull}));
}

TEST(Clock, AttributesAsReceived) {
    TQxDLMSClock c("0.0.1.0.0.255", 0);
    // 2024-03-31 (Sunday) 02:00:00, deviation -120, summer time.
    Store(c, 2, TDlmsValue(Hex("07E8031F0702000000FF8880")));
    // Attribute 2 is held as a TQxDateTime object. It carries deviation FF88 = -120 and status
    // 0x80.
    ASSERT_TRUE(c.FTime);
    const TDateTimeParts p = DecodeDateTime(c.FTime->FValue);
    EXPECT_EQ(p.Year, 2024);
    EXPECT_EQ(p.Month, 3);
    EXPECT_EQ(p.Day, 31);
    EXPECT_EQ(p.Hour, 2);
    EXPECT_EQ(c.FTime->FTimeZone, -120);
    EXPECT_EQ(c.FTime->FStatus, 0x80);
    EXPECT_EQ(c.GetValues()[1].Kind(), TValueKind::QxDateTime);
    EXPECT_EQ(c.GetUIDataType(2), dtDateTime);
    // Displayed as a date-time but sent as an octet string.
    EXPECT_EQ(c.GetDataType(2), dtOctetString);

    auto object = std::make_shared<TQxDateTime>(EncodeDateTime(2020, 5, 6));
    Store(c, 5, TDlmsValue(object));
    EXPECT_EQ(c.FBegin, object);  // taken over as it is
    // An empty value still creates FEnd, holding MinDateTime, instead of leaving it null.
    Store(c, 6, TDlmsValue());
    ASSERT_TRUE(c.FEnd);
    EXPECT_EQ(c.FEnd->FValue, TQxDateTime::MinDateTime());

    // The received values are long FFC4 = -60, unsigned 0x80, int8 3C = 60, boolean 01 and enum
    // 01, which is cbCrystal.
    Store(c, 3, Decode("10FFC4"));
    Store(c, 4, Decode("1180"));
    Store(c, 7, Decode("0F3C"));
    Store(c, 8, Decode("0301"));
    Store(c, 9, Decode("1601"));
    EXPECT_EQ(c.FTimeZone, -60);
    EXPECT_EQ(c.FStatus, 0x80);
    EXPECT_EQ(c.FDeviation, 60);
    EXPECT_TRUE(c.FEnabled);
    EXPECT_EQ(c.FClockBase, cbCrystal);
    const auto values = c.GetValues();
    // GetValues returns the time zone as an int32, though it arrived as a 16-bit long.
    EXPECT_EQ(values[2], TDlmsValue(int32_t{-60}));
    EXPECT_EQ(values[7], TDlmsValue(true));
}

// A date that is too short, month 0x0D (13), text and a plain number all make attribute 2 raise;
// the message itself is not checked.
TEST(Clock, MalformedTimesRaise) {
    struct Case { const char* name; TDlmsValue value; };
    const Case cases[] = {
        {"three bytes", TDlmsValue(Hex("07E803"))},
        {"bad month", TDlmsValue(Hex("07E80D1F0702000000FF8880"))},
        {"text", TDlmsValue("now")},
        {"number", TDlmsValue(uint32_t{5})},
    };
    for (const auto& c : cases) {
        TQxDLMSClock clock;
        EXPECT_NE(ErrorOf([&] { Store(clock, 2, c.value); }), "") << c.name;
    }
}

}  // namespace
