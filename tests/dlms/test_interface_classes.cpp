// The further interface classes: what the factory makes for each class id (name, version,
// attribute and method counts, attribute types), attribute values stored from their real
// encodings and written back byte for byte, and values of the wrong type or shape refused.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dlms/QxDateTime.h"
#include "dlms/objects/QxDLMSInterfaceClasses.h"
#include "dlms/objects/QxObjectFactory.h"
#include "test_objects_support.h"

using namespace dlms;
using namespace objtest;

namespace {

// Asks the factory for the class and downcasts the result. On a failed cast it records a non-fatal
// failure and returns null, so the caller's ASSERT_TRUE ends the test, and the factory's object is
// freed when `object` goes out of scope. On success it moves ownership into a pointer of the
// derived type.
std::unique_ptr<TQxDLMSInterfaceObject> Make(uint16_t classId) {
    auto object = CreateObject(classId);
    auto* typed = dynamic_cast<TQxDLMSInterfaceObject*>(object.get());
    EXPECT_NE(typed, nullptr) << "class " << classId;
    if (typed == nullptr) return nullptr;
    // Ownership must leave `object` before the second unique_ptr takes it; otherwise both would
    // delete the same object.
    object.release();
    return std::unique_ptr<TQxDLMSInterfaceObject>(typed);
}

// Sends a value in through the same SetValue path a read reply takes. Any exception SetValue
// throws passes through unchanged, which is how the ErrorOf checks capture the refusal messages.
void Store(TQxDLMSObject& o, int32_t index, const TDlmsValue& v) {
    TValueEventArgs e(&o, index, v);
    o.SetValue(e);
}

// Prints the whole buffer with the separator flag on, so two encodings compare as text and a
// mismatch shows readably in the failure output.
std::string Spaced(const TBytes& bytes) { return TQxByteBuffer::ToHexString(bytes, true, 0, static_cast<int32_t>(bytes.size())); }

// Parses a fixture literal into bytes and prints it again in the Spaced form, so expected and
// actual text match however the literal's spaces are laid out.
std::string Normal(const std::string& hex) { return Spaced(Hex(hex)); }

// Splits a comma list into integers for the type column of kClasses. An empty text gives an empty
// list; std::stoi throws on an empty or non-numeric item.
std::vector<int> Numbers(const std::string& text) {
    std::vector<int> list;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) list.push_back(std::stoi(item));
    return list;
}

// ---- what each class is ------------------------------------------------------------------------

struct ClassCase {
    uint16_t id;
    const char* defaultName;
    int32_t version;
    int32_t attributes;
    int32_t methods;
    const char* types;  // GetDataType from attribute 2 on; 0 = the type recorded
};

// One row per class id: the logical name a fresh object has, its version, its attribute and method
// counts, and the GetDataType of attributes 2 to n. The type list therefore has attributes − 1
// entries; for example, class 6 has 4 attributes and three types "1,1,9".
const ClassCase kClasses[] = {
    {6, "", 0, 4, 3, "1,1,9"},
    {9, "", 0, 2, 1, "1"},
    {10, "0.0.12.0.0.255", 0, 2, 0, "1"},
    {11, "", 0, 2, 0, "1"},
    {17, "0.0.41.0.0.255", 0, 2, 1, "1"},
    {18, "", 0, 7, 4, "6,4,6,3,22,1"},
    {19, "", 1, 9, 0, "22,22,22,22,9,9,9,9"},
    {20, "0.0.13.0.0.255", 0, 10, 1, "9,1,1,1,9,1,1,1,25"},
    {21, "", 0, 4, 0, "0,1,1"},
    {22, "", 0, 4, 0, "2,22,1"},
    {23, "", 0, 9, 0, "22,17,17,18,18,18,18,18"},
    {24, "0.0.23.0.0.255", 0, 5, 0, "22,22,1,1"},
    {25, "", 0, 5, 0, "22,22,22,18"},
    {26, "0.0.65.0.0.255", 0, 4, 0, "18,6,9"},
    {27, "0.0.2.0.0.255", 0, 4, 0, "22,1,1"},
    {28, "0.0.2.2.0.255", 0, 6, 0, "22,1,22,17,2"},
    {29, "0.0.2.1.0.255", 2, 6, 1, "22,17,18,1,1"},
    {40, "", 0, 7, 1, "1,2,1,18,17,18"},
    {41, "0.0.25.0.0.255", 0, 6, 0, "18,9,18,17,18"},
    {42, "", 0, 10, 3, "9,6,1,1,6,6,3,6,6"},
    {43, "0.0.25.2.0.255", 0, 2, 0, "9"},
    {44, "", 0, 5, 0, "9,1,1,1"},
    {45, "", 0, 4, 0, "9,18,1"},
    {47, "", 1, 8, 0, "10,22,22,22,2,1,25"},
    {48, "", 0, 10, 2, "9,22,1,1,1,9,9,17,1"},
    {60, "", 0, 4, 0, "1,1,1"},
    {64, "", 0, 5, 2, "22,22,9,9"},
    {65, "0.0.16.2.0.255", 0, 4, 2, "2,9,1"},
    {70, "", 0, 4, 0, "3,22,22"},
    {71, "", 0, 11, 0, "2,0,0,0,6,6,2,1,3,2"},
    {72, "", 0, 12, 8, "9,1,6,17,6,18,17,17,17,17,17"},
    {74, "", 0, 2, 0, "22"},
    {80, "0.0.28.0.0.255", 0, 3, 1, "18,18"},
    {81, "0.0.28.1.0.255", 0, 5, 1, "18,18,18,18"},
    {82, "0.0.28.2.0.255", 0, 8, 0, "17,17,17,17,17,17,17"},
    {83, "0.0.28.3.0.255", 0, 14, 0, "18,17,17,9,22,18,17,17,17,17,17,17,18"},
    {84, "0.0.28.4.0.255", 0, 7, 0, "6,6,6,6,6,6"},
    {85, "0.0.28.5.0.255", 0, 6, 0, "1,1,1,1,1"},
    {86, "0.0.28.7.0.255", 0, 4, 0, "9,18,18"},
    {111, "0.0.19.0.0.255", 0, 19, 3, "2,17,4,5,5,5,5,1,1,1,1,9,9,2,5,5,18,5"},
    {112, "0.0.19.10.0.255", 0, 11, 3, "5,22,17,5,5,4,22,5,5,9"},
    {113, "0.0.19.20.0.255", 0, 13, 5, "5,22,17,2,2,9,6,4,9,5,5,18"},
    {115, "0.0.19.40.0.255", 0, 6, 1, "9,9,1,22,2"},
};

TEST(InterfaceClasses, FactoryMakesEachClassWithItsCountsAndTypes) {
    for (const auto& c : kClasses) {
        SCOPED_TRACE("class " + std::to_string(c.id));
        auto o = Make(c.id);
        // A class the factory does not make stops the whole loop here, because Make returned null.
        ASSERT_TRUE(o);
        EXPECT_EQ(o->GetObjectType(), c.id);
        EXPECT_EQ(o->GetLogicalName(), c.defaultName);
        EXPECT_EQ(o->GetShortName(), 0);
        EXPECT_EQ(o->GetVersion(), c.version);
        EXPECT_EQ(o->GetAttributeCount(), c.attributes);
        EXPECT_EQ(o->GetMethodCount(), c.methods);
        EXPECT_EQ(o->GetDataType(1), dtOctetString);
        const std::vector<int> types = Numbers(c.types);
        // Checks the row's own consistency before the type list is used to index attributes, so a
        // miscounted row fails clearly instead of comparing shifted types.
        ASSERT_EQ(types.size(), static_cast<std::size_t>(c.attributes - 1));
        for (std::size_t i = 0; i < types.size(); ++i)
            EXPECT_EQ(o->GetDataType(static_cast<int32_t>(i + 2)), types[i]) << "attribute " << i + 2;
        // Index 0 and the index one past the last attribute must fail with the same message;
        // together they mark both ends of the valid range 1..n.
        EXPECT_EQ(ErrorOf([&] { o->GetDataType(c.attributes + 1); }),
                  "GetDataType failed. Invalid attribute index.");
        EXPECT_EQ(ErrorOf([&] { o->GetDataType(0); }), "GetDataType failed. Invalid attribute index.");
        // Every attribute is listed when all are asked for; a fresh object has one value each.
        std::vector<int32_t> all;
        for (int32_t i = 1; i <= c.attributes; ++i) all.push_back(i);
        // With true, the read list is every index from 1 to n in order; the named/access filtering
        // is checked in the next test.
        EXPECT_EQ(o->GetAttributeIndexToRead(true), all);
        EXPECT_EQ(o->GetValues().size(), static_cast<std::size_t>(c.attributes));
        // Attribute 1 is held as the dotted logical-name text, so an unnamed class holds an empty
        // string here.
        EXPECT_EQ(o->GetValues()[0], TDlmsValue(c.defaultName));
    }
}

// With false, attribute 1 is left out because the object already has a name, and attribute 4 is
// left out because it was set to NoAccess. This leaves 2, 3, 5–9 of the nine HDLC setup
// attributes.
TEST(InterfaceClasses, ReadOrderSkipsNameWhenKnownAndAttributesWithoutAccess) {
    TQxDLMSHdlcSetup hdlc("0.0.22.0.0.255", 0);
    hdlc.SetAccess(4, NoAccess);
    EXPECT_EQ(hdlc.GetAttributeIndexToRead(false), (std::vector<int32_t>{2, 3, 5, 6, 7, 8, 9}));
    // Without a name, attribute 1 leads the list so that the name is read first.
    TQxDLMSHdlcSetup unnamed;
    EXPECT_EQ(unnamed.GetAttributeIndexToRead(false).front(), 1);
}

// A 0 in the type column means the type is only what was recorded. For the limiter it starts as
// null-data, and SetDataType then fixes what GetDataType reports.
TEST(InterfaceClasses, RecordedTypeOfChoiceAttributes) {
    auto limiter = Make(otLimiter);
    EXPECT_EQ(limiter->GetDataType(3), dtNullData);
    limiter->SetDataType(3, dtDoubleLongUnsigned);
    EXPECT_EQ(limiter->GetDataType(3), dtDoubleLongUnsigned);
}

// The M-Bus client has 12 attributes at version 0, so index 13 is refused. Raising the version to
// 1 adds attributes 13 and 14 and grows the value list to 14 entries.
TEST(InterfaceClasses, MBusClientAttributeCountFollowsVersion) {
    auto client = Make(otMBusClient);
    EXPECT_EQ(client->GetAttributeCount(), 12);
    EXPECT_EQ(ErrorOf([&] { Store(*client, 13, Decode("12 00 01")); }), "SetValue failed. Invalid attribute index.");
    client->SetVersion(1);
    EXPECT_EQ(client->GetAttributeCount(), 14);
    EXPECT_EQ(client->GetDataType(13), dtLongUnsigned);
    EXPECT_EQ(client->GetDataType(14), dtEnum);
    Store(*client, 14, Decode("16 02"));
    EXPECT_EQ(client->GetValues().size(), 14u);
    EXPECT_EQ(client->GetValues()[13], TDlmsValue(uint8_t{2}));
}

// ---- values from their encodings ----------------------------------------------------------------

const char* const kLn = "09 06 00 00 0A 00 64 FF ";
// Both fragments end in a space, so they can be concatenated with other hex pieces inside the
// value literals below.
const char* const kDt = "09 0C 07 E8 03 1F 07 02 00 00 00 FF 88 80 ";

struct ValueCase {
    uint16_t id;
    int32_t index;
    std::string hex;
};

// Each case is decoded, stored and re-encoded, and it must come back identical. Some
// class/attribute pairs appear twice (47/6, 83/2) to show that two different encodings are each
// kept as sent. The last two cases put null-data at the top level and inside an array element.
const std::vector<ValueCase> kValues = {
    {6, 2, "01 01 02 02 12 00 03 09 06 01 00 01 08 00 FF"},
    {6, 3, "01 01 02 02 09 01 01 01 02 11 01 11 02"},
    {6, 4, "09 01 01"},
    {9, 2, std::string("01 01 02 02 12 00 01 01 01 02 05 16 01 12 00 08 09 06 00 00 01 00 00 FF 0F 02 ") + kDt},
    {10, 2, std::string("01 01 02 0A 12 00 01 03 01 ") + kLn + "12 00 01 09 04 08 00 00 00 12 00 0A 04 07 FE 04 00 09 05 07 E8 01 01 FF 09 05 FF FF FF FF FF"},
    {11, 2, "01 01 02 03 12 00 01 09 05 07 E8 0C 19 FF 11 02"},
    {17, 2, "01 01 02 02 12 00 01 09 03 41 42 43"},
    {18, 2, "06 00 00 00 C8"},
    {18, 3, "04 03 A0"},
    {18, 5, "03 01"},
    {18, 7, "01 01 02 03 06 00 00 10 00 09 02 49 44 09 00"},
    {19, 3, "16 05"},
    {19, 6, "09 03 31 32 33"},
    {20, 2, "09 06 41 43 54 49 56 45"},
    {20, 3, std::string("01 01 02 03 09 01 53 ") + kDt + "09 01 57"},
    {20, 4, "01 01 02 08 09 01 57 11 01 11 01 11 01 11 01 11 01 11 02 11 02"},
    {20, 5, std::string("01 01 02 02 11 01 01 01 02 03 09 04 06 00 00 00 ") + kLn + "12 00 01"},
    {20, 10, kDt},
    {21, 2, "01 02 05 00 00 00 64 05 00 00 00 C8"},
    {21, 3, "02 03 12 00 03 09 06 01 00 01 08 00 FF 0F 02"},
    {21, 4, std::string("01 01 02 02 02 02 ") + kLn + "12 00 01 02 02 " + kLn + "12 00 02"},
    {22, 2, "02 02 09 06 00 00 0A 00 01 FF 12 00 01"},
    {22, 3, "16 01"},
    {22, 4, "01 01 02 02 09 04 00 00 00 00 09 05 FF FF FF FF FF"},
    {23, 2, "16 05"},
    {23, 3, "11 07"},
    {23, 5, "12 00 80"},
    {23, 9, "12 00 10"},
    {24, 4, "01 02 11 01 11 02"},
    {24, 5, "01 01 0F FF"},
    {25, 5, "12 00 05"},
    {26, 3, "06 00 00 00 02"},
    {26, 4, "09 02 01 02"},
    {27, 3, "01 01 02 03 09 02 41 54 09 02 4F 4B 12 00 64"},
    {27, 4, "01 01 09 02 4F 4B"},
    {28, 3, std::string("01 01 02 02 ") + kDt + kDt},
    {28, 6, "02 02 11 01 11 03"},
    {29, 5, std::string("01 01 02 02 ") + kDt + kDt},
    {29, 6, "01 01 09 03 31 32 33"},
    {40, 2, "01 01 02 04 12 00 08 09 06 00 00 01 00 00 FF 0F 02 12 00 00"},
    {40, 3, "02 03 16 00 09 03 31 32 33 16 00"},
    {40, 6, "11 03"},
    {41, 3, "09 06 00 00 19 01 00 FF"},
    {42, 3, "06 C0 A8 00 01"},
    {42, 5, "01 01 02 03 11 01 11 02 09 02 AA BB"},
    {42, 8, "03 00"},
    {43, 2, "09 06 00 11 22 33 44 55"},
    {44, 3, "01 01 02 03 11 01 11 02 09 02 05 DC"},
    {45, 4, "02 02 02 05 11 00 11 00 11 00 11 00 11 00 02 05 11 01 11 01 11 01 11 01 11 01"},
    {47, 2, "0A 03 4F 50 31"},
    {47, 6, "02 07 06 00 00 30 39 12 00 01 11 10 11 00 12 01 06 12 00 01 06 00 00 00 05"},
    {47, 6, "02 04 12 30 39 12 00 01 11 10 11 00"},
    {47, 7, "01 01 02 02 06 00 00 30 3A 11 08"},
    {47, 8, kDt},
    {48, 4, "01 01 09 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"},
    {48, 10, "01 01 02 03 11 03 12 27 10 06 00 00 00 3C"},
    {60, 4, std::string("01 01 02 02 09 02 41 42 02 02 ") + kLn + "12 00 01"},
    {64, 2, "16 03"},
    {64, 4, "09 08 4D 4D 4D 00 00 BC 61 4E"},
    {65, 2, "02 04 12 00 03 09 06 01 00 01 08 00 FF 0F 02 06 00 00 00 05"},
    {65, 3, kDt},
    {70, 2, "03 01"},
    {70, 4, "16 04"},
    {71, 3, "06 00 00 0F A0"},
    {71, 8, std::string("02 03 12 00 01 ") + kDt + "06 00 00 0E 10"},
    {71, 9, "01 02 12 00 01 12 00 02"},
    {71, 11, std::string("02 02 02 02 ") + kLn + "12 00 01 02 02 " + kLn + "12 00 02"},
    {72, 2, "09 06 00 00 18 06 00 FF"},
    {72, 6, "06 12 34 56 78"},
    {74, 2, "16 06"},
    {80, 2, "12 00 05"},
    {81, 2, "12 00 07"},
    {82, 8, "11 03"},
    {83, 2, "12 FF FE"},
    {83, 2, "10 FF FF"},
    {83, 5, "09 06 00 11 22 33 44 55"},
    {84, 7, "06 00 00 00 09"},
    {85, 2, "01 01 02 02 0F 01 10 00 03"},
    {85, 6, "01 01 02 09 09 06 00 11 22 33 44 55 0F 01 0F 02 0F 03 0F 04 0F 05 0F 06 0F 07 0F 08"},
    {86, 2, "09 03 31 2E 30"},
    {111, 2, "02 02 16 01 16 01"},
    {111, 9, "01 01 09 06 00 00 13 0A 00 FF"},
    {111, 11, "01 01 02 03 09 06 00 00 13 0A 00 FF 09 06 00 00 13 14 00 FF 04 08 80"},
    {111, 15, "02 03 0A 03 45 55 52 0F FE 16 01"},
    {112, 2, "05 00 00 03 E8"},
    {112, 7, "04 05 80"},
    {113, 5, "02 03 02 02 0F 00 0F FE 02 03 12 00 03 09 06 01 00 01 08 00 FF 0F 02 01 01 02 02 09 01 00 05 00 00 00 64"},
    {115, 4, "01 01 09 02 41 42"},
    {115, 6, "02 02 16 00 04 08 00"},
    // null-data is accepted anywhere and kept empty
    {40, 3, "00"},
    {21, 4, std::string("01 01 02 02 00 02 02 ") + kLn + "12 00 02"},
};

TEST(InterfaceClasses, AttributeValuesRoundTripByteForByte) {
    for (const auto& c : kValues) {
        SCOPED_TRACE("class " + std::to_string(c.id) + " attribute " + std::to_string(c.index) + ": " + c.hex);
        auto o = Make(c.id);
        ASSERT_TRUE(o);
        // Applied to every class, not only the M-Bus client, so that attributes 13 and 14 of class
        // 72 are valid indexes.
        o->SetVersion(1);  // MBus client: all 14 attributes
        // ErrorOf yields an empty string when nothing was thrown, so this asserts that the store
        // succeeded.
        ASSERT_EQ(ErrorOf([&] { Store(*o, c.index, Decode(c.hex)); }), "");
        EXPECT_EQ(Spaced(o->EncodeAttribute(c.index)), Normal(c.hex));
        // GetValue hands back the value as the meter sends it: storing it again changes nothing.
        TValueEventArgs e(o.get(), c.index, TDlmsValue());
        // GetValue gives the wire form, and passing it through the attribute's shape must
        // reproduce the stored form exactly. This is what makes a read-then-write cycle leave the
        // object unchanged.
        EXPECT_EQ(o->Shape(c.index).Normalize(o->GetValue(e)), o->Attribute(c.index));
        // The value list and Attribute() must agree; GetValues is zero-based while attribute
        // indexes start at 1.
        EXPECT_EQ(o->GetValues()[static_cast<std::size_t>(c.index - 1)], o->Attribute(c.index));
    }
}

// The logical name is kept as dotted text but handed out by GetValue as six raw bytes. Attribute 2
// holds 5, which CommunicationSpeed reports as Baudrate9600, and attribute 9 holds the unsigned
// 16-bit value 16.
TEST(InterfaceClasses, StoredFormsShowNamesDatesAndNumbers) {
    TQxDLMSHdlcSetup hdlc;
    Store(hdlc, 1, Decode("09 06 00 00 16 00 00 FF"));
    Store(hdlc, 2, Decode("16 05"));
    Store(hdlc, 9, Decode("12 00 10"));
    EXPECT_EQ(hdlc.CommunicationSpeed(), Baudrate9600);
    EXPECT_EQ(hdlc.DeviceAddress(), 16);
    EXPECT_EQ(hdlc.GetValues()[0], TDlmsValue("0.0.22.0.0.255"));
    EXPECT_EQ(hdlc.GetValues()[1], TDlmsValue(uint8_t{5}));
    EXPECT_EQ(hdlc.GetValues()[8], TDlmsValue(uint16_t{16}));
    TValueEventArgs name(&hdlc, 1, TDlmsValue());
    EXPECT_EQ(hdlc.GetValue(name), TDlmsValue(Hex("0000160000FF")));

    auto monitor = Make(otRegisterMonitor);
    // The monitored value is stored as a three-element array: class id as uint16, logical name as
    // dotted text, and attribute index as int8.
    Store(*monitor, 3, Decode("02 03 12 00 03 09 06 01 00 01 08 00 FF 0F 02"));
    const auto monitored = monitor->GetValues()[2].AsArray();
    EXPECT_EQ(monitored[0], TDlmsValue(uint16_t{3}));
    EXPECT_EQ(monitored[1], TDlmsValue("1.0.1.8.0.255"));
    EXPECT_EQ(monitored[2], TDlmsValue(int8_t{2}));

    auto calendar = Make(otActivityCalendar);
    Store(*calendar, 10, Decode(kDt));
    const TDlmsValue when = calendar->GetValues()[9];
    ASSERT_EQ(when.Kind(), TValueKind::QxDateTime);
    // Only the first 19 characters are compared, so the zone and deviation part of the ISO text
    // plays no part.
    EXPECT_EQ(when.AsQxDateTime()->ToIsoString().substr(0, 19), "2024-03-31T02:00:00");
    // A list attribute is replaced as a whole by the next value.
    Store(*monitor, 4, Decode(std::string("01 02 02 02 02 02 ") + kLn + "12 00 01 02 02 " + kLn + "12 00 02 " +
                              "02 02 02 02 " + kLn + "12 00 03 02 02 " + kLn + "12 00 04"));
    // The first store holds two entries and this one holds one, so a size of 1 proves replacement
    // rather than appending.
    Store(*monitor, 4, Decode(std::string("01 01 02 02 02 02 ") + kLn + "12 00 05 02 02 " + kLn + "12 00 06"));
    EXPECT_EQ(monitor->GetValues()[3].AsArray().size(), 1u);
}

struct BadCase {
    uint16_t id;
    int32_t index;
    std::string hex;
    const char* error;
};

TEST(InterfaceClasses, ValuesOfWrongTypeOrShapeAreRefusedAndKeepTheOldValue) {
    const BadCase cases[] = {
        {23, 2, "09 01 05", "Value is not an integer (it is Bytes)."},
        {23, 3, "12 01 00", "SetValue failed. Value out of range."},
        {23, 5, "05 FF FF FF FF", "SetValue failed. Value out of range."},
        {21, 3, "02 02 12 00 03 0F 02", "Value is not a structure of 3 elements (it has 2)."},
        {21, 4, "11 01", "Value is not an array (it is UInt8)."},
        {10, 2, "01 01 02 0A 12 00 01 03 01 09 06 00 00 0A 00 64 FF 12 00 01 09 03 08 00 00 12 00 0A 04 07 FE 04 00 09 05 07 E8 01 01 FF 09 05 FF FF FF FF FF",
         "Value is not a date-time octet-string of 4 bytes (it has 3)."},
        {40, 2, "01 01 02 04 12 00 08 09 05 00 00 01 00 00 0F 02 12 00 00", "Invalid Logical Name."},
        {20, 4, "01 01 03 01", "Value is not a structure of 8 elements (it is Boolean)."},
        {70, 2, "0A 01 41", "Value is not a Boolean (it is String)."},
        {112, 7, "11 01", "Value is not a bit-string (it is UInt8)."},
        {47, 6, "02 03 12 30 39 12 00 01 11 10", "Value is not a structure of 4 elements (it has 3)."},
        {111, 15, "02 03 17 3F 80 00 00 0F FE 16 01", "Value is not a visible-string (it is Float32)."},
    };
    // Each case first records the current value, then checks the exact refusal message and that
    // the stored value is unchanged. A refused value must not leave a partial update behind.
    for (const auto& c : cases) {
        SCOPED_TRACE("class " + std::to_string(c.id) + " attribute " + std::to_string(c.index));
        auto o = Make(c.id);
        const TDlmsValue before = o->Attribute(c.index);
        EXPECT_EQ(ErrorOf([&] { Store(*o, c.index, Decode(c.hex)); }), c.error);
        EXPECT_EQ(o->Attribute(c.index), before);
    }
}

// For every class, SetValue rejects indexes 0 and n+1, GetValue rejects n+1, and Invoke rejects
// method 2 when given an empty value.
TEST(InterfaceClasses, IndexesOutsideTheClassAndMethods) {
    for (const auto& c : kClasses) {
        SCOPED_TRACE("class " + std::to_string(c.id));
        auto o = Make(c.id);
        TValueEventArgs low(o.get(), 0, TDlmsValue(uint8_t{1}));
        TValueEventArgs high(o.get(), c.attributes + 1, TDlmsValue(uint8_t{1}));
        EXPECT_EQ(ErrorOf([&] { o->SetValue(low); }), "SetValue failed. Invalid attribute index.");
        EXPECT_EQ(ErrorOf([&] { o->SetValue(high); }), "SetValue failed. Invalid attribute index.");
        EXPECT_EQ(ErrorOf([&] { o->GetValue(high); }), "GetValue failed. Invalid attribute index.");
        TValueEventArgs second(o.get(), 2, TDlmsValue());
        EXPECT_EQ(ErrorOf([&] { o->Invoke(second); }), "Invoke failed. Invalid attribute index.");
        TValueEventArgs first(o.get(), 1, TDlmsValue());
        // Only these three classes accept method 1 with an empty value; all others refuse it with
        // the attribute-index message.
        const bool accepts = c.id == otAutoConnect || c.id == otPushSetup || c.id == otLlcSscsSetup;
        EXPECT_EQ(ErrorOf([&] { o->Invoke(first); }), accepts ? "" : "Invoke failed. Invalid attribute index.");
    }
    // Attributes 2 and 3 are set to non-zero values first, so seeing both read back as uint16 0
    // shows that method 1 resets them.
    TQxDLMSLlcSscsSetup llc;
    Store(llc, 2, Decode("12 00 05"));
    Store(llc, 3, Decode("12 00 09"));
    TValueEventArgs reset(&llc, 1, TDlmsValue());
    llc.Invoke(reset);
    EXPECT_EQ(llc.GetValues()[1], TDlmsValue(uint16_t{0}));
    EXPECT_EQ(llc.GetValues()[2], TDlmsValue(uint16_t{0}));
}

// The name/short-name constructors set the class id and short name directly. A name with only four
// groups throws during construction.
TEST(InterfaceClasses, NamedConstructionChecksTheLogicalName) {
    EXPECT_EQ(TQxDLMSIp6Setup("0.0.25.7.0.255", 0).GetObjectType(), otIp6Setup);
    EXPECT_EQ(TQxDLMSScriptTable("0.0.10.0.0.255", 0x40).GetShortName(), 0x40);
    EXPECT_EQ(ErrorOf([] { TQxDLMSSchedule("0.0.12.0", 0); }), "Invalid Logical Name.");
}

}  // namespace
