// Profile generic: columns from the meter's answer, rows with display types, scaling and the time
// stamps a compressed profile leaves out, the sort object, encodings, read order and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "dlms/QxDLMSClient.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxDateTime.h"
#include "dlms/objects/QxDLMSClock.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSProfileGeneric.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectFactory.h"
#include "test_objects_support.h"

using namespace dlms;
using namespace objtest;

namespace {

// Columns: clock time (class 8, 0.0.1.0.0.255, attribute 2) and energy (class 3, 1.0.1.8.0.255, 2).
const char* kColumns =
    "0102"
    "020412000809060000010000FF0F02120000"
    "020412000309060100010800FF0F02120000";
// 2024-03-31 10:00:00, deviation 0, no status.
const char* kTime10 = "090C07E8031F070A000000000000";

struct Profile {
    TQxDLMSSettings settings;
    TQxDLMSProfileGeneric pg{"1.0.99.1.0.255", 0};
    Profile() { settings.SetObjects(std::make_shared<TQxDLMSObjectCollection>()); }
    void SetHex(int32_t index, const std::string& hex) { Set(index, Decode(hex)); }
    void Set(int32_t index, TDlmsValue v) {
        TValueEventArgs e(&pg, index, std::move(v), &settings);
        pg.SetValue(e);
    }
    const TDlmsValue& Cell(std::size_t row, std::size_t column) const {
        return pg.GetBuffer().at(row).AsArray().at(column);
    }
};

TEST(ProfileGeneric, FactoryMakesTheClassAndItsFixedAnswers) {
    std::unique_ptr<TQxDLMSObject> o = CreateObject(7);
    auto* pg = dynamic_cast<TQxDLMSProfileGeneric*>(o.get());
    ASSERT_NE(pg, nullptr);
    TValueEventArgs e(pg, 2, TDlmsValue());
    EXPECT_EQ(ErrorOf([&] { pg->GetValue(e); }), "GetValue failed. Invalid attribute index.");
    e.FIndex = 1;
    EXPECT_EQ(ErrorOf([&] { pg->Invoke(e); }), "Invoke failed. Invalid attribute index.");
    EXPECT_EQ(ErrorOf([&] { pg->GetDataType(9); }), "GetDataType failed. Invalid attribute index.");
    EXPECT_EQ(pg->GetDataType(7), dtDoubleLongUnsigned);
    EXPECT_EQ(pg->GetAttributeCount(), 8);
}

// The columns come before the buffer; the buffer and the entries in use are read every time.
TEST(ProfileGeneric, ReadOrder) {
    Profile p;
    EXPECT_EQ(p.pg.GetAttributeIndexToRead(false), (std::vector<int32_t>{3, 2, 4, 5, 6, 7, 8}));
    EXPECT_EQ(p.pg.GetAttributeIndexToRead(true), (std::vector<int32_t>{1, 3, 2, 4, 5, 6, 7, 8}));
    p.SetHex(3, kColumns);
    p.pg.SetAccess(4, NoAccess);
    EXPECT_EQ(p.pg.GetAttributeIndexToRead(false), (std::vector<int32_t>{2, 5, 6, 7, 8}));
}

// A column target listed by the meter is shared; any other is made for the column and owned by it.
TEST(ProfileGeneric, ColumnsFindTheirTargetsOrMakeThem) {
    Profile p;
    TQxDLMSObject* clock = p.settings.GetObjects()->Add(std::make_unique<TQxDLMSClock>("0.0.1.0.0.255", 0));
    p.SetHex(3, kColumns);
    const auto& columns = p.pg.GetCaptureObjects();
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0]->FTarget, clock);
    EXPECT_FALSE(columns[0]->FFreeTargetOnDestroy);
    EXPECT_TRUE(columns[1]->FFreeTargetOnDestroy);
    EXPECT_NE(dynamic_cast<TQxDLMSRegister*>(columns[1]->FTarget), nullptr);
    EXPECT_EQ(columns[1]->FTarget->GetLogicalName(), "1.0.1.8.0.255");
    EXPECT_EQ(columns[1]->FAttributeIndex, 2);

    // Written back as the meter sends them.
    TValueEventArgs e(&p.pg, 3, TDlmsValue());
    EXPECT_EQ(p.pg.GetValue(e).AsBytes(), Hex(kColumns));
}

TEST(ProfileGeneric, MalformedStructuresAreRefused) {
    struct Case {
        const char* name;
        int32_t attribute;
        const char* hex;
        const char* error;
    };
    const Case cases[] = {
        {"column of three values", 3, "0101020312000809060000010000FF0F02", "Invalid structure format."},
        {"column name of five bytes", 3, "010102041200080905000001000F0F02120000", "Invalid structure format."},
        {"column that is no structure", 3, "01011200 08", "Invalid structure format."},
        {"sort object of two values", 6, "0202120008 0F02", "SetValue failed. Invalid structure format."},
        {"sort object that is a number", 6, "120008", "SetValue failed. Invalid structure format."},
    };
    for (const Case& c : cases) {
        Profile p;
        std::string hex = c.hex;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        EXPECT_EQ(ErrorOf([&] { p.SetHex(c.attribute, hex); }), c.error) << c.name;
    }
}

// Rows: date-time objects by the column's display type, register scaling, width checks, text.
TEST(ProfileGeneric, RowsTable) {
    struct Case {
        const char* name;
        bool registerListed;  // the register is in the object list with scaler -1
        std::string row;      // the buffer as received
        const char* error;
        double energy;        // expected value of the second column of the first row
    };
    const std::string row = std::string("0101") + "0202" + kTime10 + "060000 03DB";
    const Case cases[] = {
        {"listed register scaled", true, row, "", 98.7},
        {"register made for the column: scaler 0", false, row, "", 987},
        {"one value with two columns", false, std::string("0101") + "0201" + kTime10, "", -1},
        {"three values with two columns", true, std::string("0101") + "0203" + kTime10 + "0600000001 0600000002",
         "Number of columns do not match.", 0},
        {"time too short for a date-time", true, "0101 0202 0903 07E803 0600000001", "OutOfMemoryException", 0},
    };
    for (const Case& c : cases) {
        Profile p;
        if (c.registerListed) {
            auto reg = std::make_unique<TQxDLMSRegister>("1.0.1.8.0.255", 0);
            reg->FScaler = -1;
            p.settings.GetObjects()->Add(std::move(reg));
        }
        p.SetHex(3, kColumns);
        std::string hex = c.row;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        const std::string error = ErrorOf([&] { p.SetHex(2, hex); });
        EXPECT_EQ(error, c.error) << c.name;
        if (*c.error != 0) {
            EXPECT_TRUE(p.pg.GetBuffer().empty()) << c.name << ": a bad read leaves the buffer as it was";
            continue;
        }
        ASSERT_EQ(p.pg.GetBuffer().size(), 1u) << c.name;
        const TDlmsValue& time = p.Cell(0, 0);
        ASSERT_EQ(time.Kind(), TValueKind::QxDateTime) << c.name;
        const TDateTimeParts parts = DecodeDateTime(time.AsDateTime());
        EXPECT_EQ(parts.Hour, 10) << c.name;
        if (c.energy >= 0) {
            EXPECT_DOUBLE_EQ(p.Cell(0, 1).AsDouble(), c.energy) << c.name;
        }
    }
}

// An octet-string column whose target has no display type becomes spaced hexadecimal text.
TEST(ProfileGeneric, OctetStringWithoutDisplayTypeBecomesHexText) {
    Profile p;
    p.SetHex(3, "0101020412000109060000600A01FF0F02120000");  // a status word (data 0.0.96.10.1.255)
    p.SetHex(2, "0101020109020001");
    EXPECT_EQ(p.Cell(0, 0), TDlmsValue(std::string("00 01")));
}

// A compressed profile leaves out the time stamps that follow from the capture period.
TEST(ProfileGeneric, CompressedProfileTimesFollowTheCapturePeriod) {
    Profile p;
    p.SetHex(3, kColumns);
    p.Set(4, TDlmsValue(uint32_t{900}));
    p.SetHex(2, std::string("0103") + "0202" + kTime10 + "0600000001" + "0202 00 0600000002" + "0202 00 0600000003");
    ASSERT_EQ(p.pg.GetBuffer().size(), 3u);
    const TDateTime first = p.Cell(0, 0).AsQxDateTime()->LocalValue();
    const int64_t firstMs = DateTimeToUnixMs(first);
    for (std::size_t row = 1; row < 3; ++row) {
        ASSERT_EQ(p.Cell(row, 0).Kind(), TValueKind::QxDateTime) << row;
        EXPECT_EQ(DateTimeToUnixMs(p.Cell(row, 0).AsQxDateTime()->LocalValue()), firstMs + int64_t(row) * 900000)
            << row;
    }
    // A later read whose first row has no time goes on from the last stored row.
    p.SetHex(2, std::string("0101") + "0202 00 0600000004");
    ASSERT_EQ(p.pg.GetBuffer().size(), 4u);
    EXPECT_EQ(DateTimeToUnixMs(p.Cell(3, 0).AsQxDateTime()->LocalValue()), firstMs + 3 * 900000);

    // Without a capture period, or before any time is known, an empty time stays empty.
    Profile q;
    q.SetHex(3, kColumns);
    q.SetHex(2, std::string("0101") + "0202 00 0600000001");
    EXPECT_TRUE(q.Cell(0, 0).IsEmpty());
}

TEST(ProfileGeneric, ReadingTheColumnsAgainEmptiesTheBuffer) {
    Profile p;
    p.SetHex(3, kColumns);
    p.SetHex(2, std::string("0101") + "0202" + kTime10 + "0600000001");
    ASSERT_EQ(p.pg.GetBuffer().size(), 1u);
    p.SetHex(3, kColumns);
    EXPECT_TRUE(p.pg.GetBuffer().empty());
    EXPECT_EQ(p.pg.GetCaptureObjects().size(), 2u);
}

// The sort object is a column's target when one matches; without one it is written as zeros.
TEST(ProfileGeneric, SortObjectAndNumbers) {
    Profile p;
    TValueEventArgs get(&p.pg, 6, TDlmsValue());
    EXPECT_EQ(p.pg.GetValue(get).AsBytes(), Hex("020412000009060000000000000F00120000"));
    p.SetHex(3, kColumns);
    p.SetHex(6, "020412000309060100010800FF0F02120000");
    EXPECT_EQ(p.pg.GetSortObject(), p.pg.GetCaptureObjects()[1]->FTarget);
    EXPECT_EQ(p.pg.GetValue(get).AsBytes(), Hex("020412000309060100010800FF0F02120000"));
    p.SetHex(6, "020412000509060100010400FF0F02120000");  // not a column: an object of its own
    ASSERT_NE(p.pg.GetSortObject(), nullptr);
    EXPECT_EQ(p.pg.GetSortObject()->GetObjectType(), 5);

    p.Set(7, TDlmsValue(uint32_t{7}));
    p.Set(8, TDlmsValue(uint32_t{960}));
    EXPECT_EQ(p.pg.FEntriesInUse, 7u);
    EXPECT_EQ(p.pg.FProfileEntries, 960u);
    EXPECT_EQ(ErrorOf([&] { p.Set(7, TDlmsValue(int32_t{-1})); }), "SetValue failed. Value out of range.");
    const std::vector<TDlmsValue> values = p.pg.GetValues();
    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(values[6], TDlmsValue(uint32_t{7}));
    p.pg.Reset();
    EXPECT_EQ(p.pg.FEntriesInUse, 0u);
}

}  // namespace
