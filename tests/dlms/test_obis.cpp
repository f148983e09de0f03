// OBIS descriptions: lookups in the embedded table (descriptions and display hints of real codes),
// the mask and placeholder rules on small tables, the resource text decoding, and the converter's
// names.
#include <gtest/gtest.h>

#include <string>

#include "dlms/objects/QxDLMSClock.h"
#include "dlms/objects/QxDLMSConverter.h"
#include "dlms/objects/QxDLMSData.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectFactory.h"
#include "dlms/objects/QxResource.h"
#include "test_objects_support.h"

using namespace dlms;
using objtest::ErrorOf;

namespace {

// One converter for the tests: the table is read on its first use.
TQxDLMSConverter& Converter() {
    // A function-local static is built once and shared by every test in this binary, so the
    // embedded table is parsed a single time per process.
    static TQxDLMSConverter converter;
    return converter;
}

const TQxStandardObisCodeCollection& Table() { return Converter().Codes(); }

// ---- the embedded table --------------------------------------------------------------------------

struct LookupCase {
    const char* ln;
    uint16_t classId;
    const char* description;
    const char* uiType;  // display type the converter gives attribute 2 of a data/register object
};

const LookupCase kLookups[] = {
    {"1.0.1.8.0.255", 3, "Ch. 0 Sum Li Active power+ (QI+QIV) Time integral 1 Rate 0 (0 is total)", "10"},
    {"1.0.99.1.0.255", 7, "Ch. 0 Load profile with recording period 1  1", ""},
    {"1.1.21.8.2.5", 3, "Ch. 1 L1 Active power+ (QI+QIV) Time integral 1 Rate 2 (0 is total) Billing period 5", "10"},
    {"1.0.2.8.0.101", 3, "Ch. 0 Sum Li Active power- (QII+QIII) Time integral 1 Rate 0 (0 is total) Historical value, F = 101", "10"},
    {"1.0.68.8.1.255", 3, "Ch. 0 L3 Reactive power QIV Time integral 1 Rate 1 (0 is total)", "10"},
    {"1.0.1.6.0.255", 4, "Ch. 0 Sum Li Active power+ (QI+QIV) Maximum 1 Rate 0 (0 is total)", "10"},
    {"1.0.1.4.0.255", 5, "Ch. 0 Sum Li Active power+ (QI+QIV) Current average 1 Rate 0 (0 is total)", "10"},
    {"1.0.32.7.0.255", 3, "Ch. 0 L1 Voltage Instantaneous value Total", "10"},
    {"1.0.31.7.124.255", 3, "Ch. 0 L1 Current Instantaneous value Total harmonic distortion (THD)", "10"},
    {"1.0.12.7.5.255", 3, "Ch. 0 Voltage: any phase Instantaneous value Harmonic 5", "10"},
    {"1.0.16.7.0.255", 3, "Ch. 0 Sum LI Active power    (abs(QI+QIV)-abs(QII+QIII)) Instantaneous value Rate 0 (0 is total)", "10"},
    {"1.0.90.7.0.255", 3,
     "Ch. 0 SLi current (algebraic sum of the \xEF\xBF\xBD unsigned \xEF\xBF\xBD value of the currents in all phases) "
     "Instantaneous value Total", "10"},
    {"1.0.81.7.4.255", 3, "Ch. 0 Phase angle Instantaneous value U(L1) to I(L1)", "10"},
    {"1.0.0.9.1.255", 1, "Ch. 0 Time entries Local time", "27"},
    {"1.0.0.9.2.255", 1, "Ch. 0 Time entries Local date", "26"},
    {"1.0.0.9.6.255", 1, "Ch. 0 Time entries Time of last reset", "25"},
    {"1.0.0.2.0.255", 1, "Ch. 0 Program entries Configuration program version number", "10"},
    {"1.0.0.1.2.3", 1, "Ch. 0 Time stamp of the billing period (1) Billing period 3", "25"},
    {"0.0.1.0.0.255", 8, "Ch. 0 Clock object 0", ""},
    {"0.0.40.0.0.255", 15, "Current association", ""},
    {"0.0.40.0.3.255", 12, "Association instance 3", ""},
    {"0.0.42.0.0.255", 1, "COSEM logical device name", "10"},
    {"0.0.96.1.0.255", 1, "Ch. 0 Device ID 1 (manufacturing number)", "10"},
    {"0.0.96.1.3.255", 1, "Ch. 0 Device ID 4", "10"},
    {"0.0.96.7.10.255", 1, "Ch. 0 Power failure monitoring Time stamp of power failure 1", "25"},
    {"0.0.96.2.1.255", 3, "Ch. 0 Change of configuration Date of last configuration program change", ""},
    {"0.0.97.98.12.255", 1, "Ch. 0 Alarm filter 3", ""},
    {"0.1.24.2.1.255", 4, "Ch. 1 M-Bus value 1", ""},
    {"0.0.25.9.0.255", 40, "Ch. 0 Push setup 0", ""},
    {"0.0.10.0.106.255", 9, "Ch. 0 Disconnect control script table", ""},
    {"0.0.99.98.0.255", 7, "Ch. 0 Event log 1", ""},
    {"0.0.0.1.0.7", 1, "Ch. 0 Billing period counter (1) Billing period #7", ""},
    {"7.0.42.0.0.255", 3, "Ch. 0 Absolute pressure Index Tariff 0 (0 is total)", "10"},
    {"7.0.3.0.0.255", 3, "Ch. 0 Gas Forward absolute meter volume Index Tariff 0 (0 is total)", "10"},
    {"6.0.1.0.0.255", 3, "Ch. 0 Heat Energy Current value Tariff 0 (0 is total)", "10"},
    {"5.0.10.0.0.255", 3, "Ch. 0 Cooling Flow temperature Current value Tariff 0 (0 is total)", "10"},
    {"8.0.1.0.0.255", 3, "Ch. 0 Cold water Accumulated volume Current value Tariff 0 (0 is total)", "10"},
    {"9.2.2.5.0.3", 4, "Ch. 2 Hot water Flow rate Maximum of value Tariff 0 (0 is total) Billing period 3", "10"},
    // no line for the class, and no line at all
    {"0.0.1.0.0.255", 3, "Manufacturer specific", ""},
    {"1.0.200.8.0.255", 3, "Manufacturer specific", ""},
};

TEST(ObisTable, DescriptionsAndDisplayHintsOfRealCodes) {
    for (const auto& c : kLookups) {
        SCOPED_TRACE(c.ln);
        // Searches by code and class; the first result is the best-ranked description.
        const auto results = Table().Find(c.ln, c.classId);
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.front().FDescription, c.description);
        auto object = CreateObject(c.classId);
        object->SetLogicalName(c.ln);
        // The static update copies the first matching description onto the object and, for data
        // and register classes, the display hint for attribute 2.
        TQxDLMSConverter::UpdateOBISCodeInfo(Table(), *object);
        EXPECT_EQ(object->GetDescription(), c.description);
        if (c.classId == otData || c.classId == otRegister || c.classId == otExtendedRegister) {
            // The hint is compared as the decimal number, so a row with an empty uiType expects 0,
            // meaning no hint was set.
            EXPECT_EQ(std::to_string(object->GetUIDataType(2)), *c.uiType ? c.uiType : "0");
        }
    }
}

// Class 0 matches any line regardless of its interface list, and each result carries the line's
// interface text and its six mask groups split apart.
TEST(ObisTable, ClassZeroMatchesAnyLineAndResultsCarryTheGroupValues) {
    const auto results = Table().Find("0.0.1.0.0.255", 0);
    EXPECT_EQ(results.front().FDescription, "Ch. 0 Clock object 0");
    EXPECT_EQ(results.front().FInterfaces, "8");
    EXPECT_EQ(results.front().FOBIS, (std::array<std::string, 6>{"0", "0", "1", "0", "0", "255"}));
    // With no matching line, Find still returns one result. Its interface field is the requested
    // class as text and its data type is empty.
    const auto none = Table().Find("1.0.200.8.0.255", 1);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none.front().FInterfaces, "1");
    EXPECT_EQ(none.front().FDataType, "");
}

// Every line of the table is well formed: for the lowest code each mask admits, the line is found
// and its description has no placeholder left.
TEST(ObisTable, EveryLineExpandsCompletely) {
    // The count floor catches a truncated or failed load of the embedded table.
    const auto& table = Table();
    ASSERT_GT(table.Count(), 500u);
    for (std::size_t i = 0; i < table.Count(); ++i) {
        const TQxStandardObisCode& line = table[i];
        std::string ln;
        for (std::size_t g = 0; g < 6; ++g) {
            const std::string& mask = line.FOBIS[g];
            ln += (g ? "." : "") + (mask == "&" ? std::string("0") : mask.substr(0, mask.find_first_of("-,")));
        }
        SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + ln + " " + line.FDescription);
        const auto results = table.Find(ln, 0);
        // Finding only "Manufacturer specific" would mean the line cannot match the code built
        // from its own mask.
        ASSERT_NE(results.front().FDescription, "Manufacturer specific");
        for (const auto& r : results) {
            // Any of these left in a result would mean a placeholder the expansion did not
            // replace.
            for (const char* placeholder : {"$A", "$B", "$C", "$D", "$E", "$F", "#$", "$1"})
                EXPECT_EQ(r.FDescription.find(placeholder), std::string::npos) << placeholder;
            EXPECT_FALSE(r.FDescription.empty());
        }
        EXPECT_FALSE(line.FInterfaces.empty());
    }
}

// ---- masks and placeholders on small tables ---------------------------------------------------

TQxStandardObisCodeCollection Small(const std::string& text) {
    // Loads a collection from literal text; each line is mask; interfaces; data type; then the
    // description fields.
    TQxStandardObisCodeCollection codes;
    codes.LoadFromText(text);
    return codes;
}

// Groups match exactly, by inclusive ranges, or by comma lists mixing values and ranges. Numbers
// are taken modulo 256, so a mask group of 256 matches 0 and a code group of 511 matches 255.
TEST(ObisLookup, GroupMasks) {
    struct Case {
        const char* mask;
        const char* ln;
        bool match;
    };
    const Case cases[] = {
        {"1.0.1.8.0.255", "1.0.1.8.0.255", true},
        {"1.0.1.8.0.255", "1.0.1.8.1.255", false},
        {"1.0-64.1.8.0.255", "1.64.1.8.0.255", true},
        {"1.0-64.1.8.0.255", "1.65.1.8.0.255", false},
        {"1.0.1,3-5,9.8.0.255", "1.0.4.8.0.255", true},
        {"1.0.1,3-5,9.8.0.255", "1.0.9.8.0.255", true},
        {"1.0.1,3-5,9.8.0.255", "1.0.6.8.0.255", false},
        {"1.&.1.8.0.255", "1.7.1.8.0.255", true},
        {"1.&.1.8.0.255", "1.2.1.8.0.255", false},
        {"1.0.1.8.0.256", "1.0.1.8.0.0", true},       // numbers modulo 256
        {"1.0.1.8.0.255", "1.0.1.8.0.511", true},
        {"1.0.1.8.0.0-99,255", "1.0.1.8.0.255", true},
        {"1.0.1.8.0.0-99,255", "1.0.1.8.0.100", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TQxStandardObisCodeCollection::EqualsMask(c.mask, c.ln), c.match) << c.mask << " " << c.ln;
}

// In the first case, with 1.2.21.8.3.255, $B becomes 2, $1 becomes the name of C = 21, and $E
// becomes 3. The empty fifth field leaves no trailing blank.
TEST(ObisLookup, Placeholders) {
    struct Case {
        const char* descriptionFields;  // fields 4 to 8
        const char* ln;
        const char* expected;
    };
    const Case cases[] = {
        {"Ch. $B;$1;Time integral 1;Rate $E;", "1.2.21.8.3.255", "Ch. 2 L1 Active power+ (QI+QIV) Time integral 1 Rate 3"},
        {"Ch. $B; $1 ;x;;", "7.0.45.0.0.255", "Ch. 0 Density(of gas) x"},
        {"Ch. $B;$1;x;;", "1.0.0.8.0.255", "Ch. 0 $1 x"},                  // C = 0 has no name
        {"$A.$B.$C.$D.$E.$F;;;;", "1.2.3.4.5.6", "1.2.3.4.5.6"},
        {"Value;#$F;;;", "1.0.1.8.0.7", "Value #7"},                         // $F first, then no #$ left
        {"Entry;#$(E+1);;;", "1.0.99.1.4.255", "Entry 5"},
        {"Entry;#$(E);;;", "1.0.99.1.4.255", "Entry 4"},
        {"Entry;#$(E-4);;;", "1.0.99.1.9.255", "Entry 9"},                   // only + adds
        {"Entry;#$(X+2);;;", "1.0.99.1.9.255", "Entry 2"},                   // not a group letter
        {"Entry;#$(E+x);;;", "1.0.99.1.9.255", "Entry 9"},                   // addend not a number
        {"A;;#$(E+1);b;#$(F+1)", "1.0.99.1.9.255", "A  10"},                 // the rest is dropped
        {"Keep $0 $2 $(F-100);;;;", "1.0.1.1.1.1", "Keep $0 $2 $(F-100)"},
        {"Gap;;;;End", "1.0.1.1.1.1", "Gap    End"},                     // blank runs halved, not collapsed
        {"Load profile;;#$(E+1);;", "1.0.99.1.0.255", "Load profile  1"},  // four blanks halved
    };
    for (const auto& c : cases) {
        // The line admits every code the cases use and lists "*" as its interface, so a search
        // with class 3 finds it. The case's five description fields fill the rest of the line.
        const auto codes = Small(std::string("1-9.0-9.0-99.0-99.0-99.0-255;*;;") + c.descriptionFields + "\r\n");
        EXPECT_EQ(codes.Find(c.ln, 3).front().FDescription, c.expected) << c.descriptionFields;
    }
}

// The blank line is skipped, so five lines are loaded. The last line ends in a bare "\n" and is
// still read.
TEST(ObisLookup, InterfaceFieldAndTableOrder) {
    const auto codes = Small(
        "1.0.1.8.0.255;3,4;;register line;;;;\r\n"
        "\r\n"
        "0-255.0-255.0-255.8.0.255;3;;wide line;;;;\r\n"
        "1.0.1.8.0.255;*;;any class line;;;;\r\n"
        "1.0.1.8.0.255;;;no class line;;;;\r\n"
        "1.0.1.8.0.255;,7;;leading comma line;;;;\n");
    auto texts = [&](uint16_t classId) {
        std::string all;
        for (const auto& r : codes.Find("1.0.1.8.0.255", classId)) all += r.FDescription + "|";
        return all;
    };
    EXPECT_EQ(codes.Count(), 5u);
    // Results come in table order. Class 3 matches the line listing 3 and 4, the wide-mask line
    // and the "*" line, but not the line with an empty interface field.
    EXPECT_EQ(texts(3), "register line|wide line|any class line|");
    EXPECT_EQ(texts(99), "any class line|");
    // A leading comma still leaves 7 as a listed class.
    EXPECT_EQ(texts(7), "any class line|leading comma line|");
    // Class 0 returns every line whose mask matches, including the one with an empty interface
    // field, which no non-zero class matches.
    EXPECT_EQ(texts(0), "register line|wide line|any class line|no class line|leading comma line|");
    // The wide mask admits codes the exact lines do not.
    EXPECT_EQ(codes.Find("9.9.9.8.0.255", 3).front().FDescription, "wide line");
}

// Codes and masks both need six groups, and a non-numeric group is reported with its text. Loading
// a line with a bad mask throws from LoadFromText itself.
TEST(ObisLookup, Errors) {
    EXPECT_EQ(ErrorOf([] { TQxStandardObisCodeCollection::GetBytes("1.0.1.8.0"); }), "Invalid OBIS Code.");
    EXPECT_EQ(ErrorOf([] { TQxStandardObisCodeCollection::GetBytes("1.0.x.8.0.255"); }),
              "'x' is not a valid integer value");
    EXPECT_EQ(ErrorOf([] { TQxStandardObisCodeCollection::EqualsMask("1.0.1.8.0", "1.0.1.8.0.255"); }),
              "Invalid OBIS mask.");
    EXPECT_EQ(ErrorOf([] { Small("1.0.1.8;3;;short mask;;;;\r\n"); }), "Invalid OBIS mask.");
    EXPECT_EQ(ErrorOf([] { Small("1.0.a-b.8.0.255;3;;bad range;;;;\r\n"); }), "'a' is not a valid integer value");
    // GetBytes also reduces modulo 256, so 257 gives 1 and −1 gives 255.
    EXPECT_EQ(TQxStandardObisCodeCollection::GetBytes("1.0.257.8.0.-1"),
              (TQxStandardObisCodeCollection::TBytes6{1, 0, 1, 8, 0, 255}));
    // A line with fewer fields than eight is read with the missing ones empty.
    EXPECT_EQ(Small("1.0.1.8.0.255;3\r\n").Find("1.0.1.8.0.255", 3).front().FDescription, "");
}

// ---- converter -----------------------------------------------------------------------------------

TEST(ObisConverter, DescribesACollectionAndSetsTypeHints) {
    // The collection owns the objects; Add returns a raw pointer that stays valid while `objects`
    // lives.
    TQxDLMSObjectCollection objects;
    auto* energy = objects.Add(CreateObject(otRegister));
    energy->SetLogicalName("1.0.1.8.0.255");
    auto* stamp = objects.Add(CreateObject(otData));
    stamp->SetLogicalName("0.0.0.1.2.255");
    auto* clock = objects.Add(CreateObject(otClock));
    clock->SetLogicalName("0.0.1.0.0.255");
    auto* counter = objects.Add(CreateObject(otData));
    counter->SetLogicalName("0.0.96.15.0.255");
    // Updates every object in the collection from the shared embedded table in one call.
    Converter().UpdateOBISCodeInformation(objects);
    EXPECT_EQ(energy->GetDescription(), "Ch. 0 Sum Li Active power+ (QI+QIV) Time integral 1 Rate 0 (0 is total)");
    EXPECT_EQ(energy->GetUIDataType(2), dtVisibleString);
    EXPECT_EQ(energy->GetDataType(2), dtNullData);  // a list of types sets none
    // The timestamp line names a single date-time type, so both the data type and the display hint
    // are set.
    EXPECT_EQ(stamp->GetDataType(2), dtDateTime);
    EXPECT_EQ(stamp->GetUIDataType(2), dtDateTime);
    EXPECT_EQ(clock->GetDescription(), "Ch. 0 Clock object 0");
    // Clock objects get a description but no attribute 2 entry.
    EXPECT_EQ(clock->GetAttributes().Find(2), nullptr);  // clocks take no hints
    EXPECT_EQ(counter->GetDescription(), "Ch. 0 Event counter 1");
    // The event counter's line gives no display hint, so none is set.
    EXPECT_EQ(counter->GetUIDataType(2), dtNullData);
}

// A line with one data type sets it as the attribute 2 data type and leaves the display hint
// unset. A line for a class other than data or register only sets the description.
TEST(ObisConverter, SingleTypeLineSetsTheDataType) {
    TQxStandardObisCodeCollection codes;
    codes.LoadFromText("1.0.0.4.2.255;1,3;18;Ratio;;;;\r\n0.0.96.3.10.255;70;22;Disconnect;;;;\r\n");
    TQxDLMSRegister ratio("1.0.0.4.2.255", 0);
    TQxDLMSConverter::UpdateOBISCodeInfo(codes, ratio);
    EXPECT_EQ(ratio.GetDataType(2), dtLongUnsigned);
    EXPECT_EQ(ratio.GetUIDataType(2), dtNullData);
    auto disconnect = CreateObject(otDisconnectControl);
    disconnect->SetLogicalName("0.0.96.3.10.255");
    TQxDLMSConverter::UpdateOBISCodeInfo(codes, *disconnect);
    EXPECT_EQ(disconnect->GetDescription(), "Disconnect");
    EXPECT_EQ(disconnect->GetAttributes().Find(2), nullptr);  // only data and register classes take types
}

// Class ids without a class name come back as "Manufacturer specific". The reverse lookup by name
// throws for an unknown name. Units without a name give an empty string, while 255 gives "NoUnit".
// Out-of-range enum values give "UNKNOWN", "Unknown" or "Invalid" depending on the enum.
TEST(ObisConverter, Names) {
    EXPECT_EQ(TQxDLMSConverter::ToString(uint16_t{3}), "QxDLMSRegister");
    EXPECT_EQ(TQxDLMSConverter::ToString(uint16_t{62}), "Manufacturer specific");
    EXPECT_EQ(TQxDLMSConverter::ToString(uint16_t{84}), "Manufacturer specific");
    EXPECT_EQ(TQxDLMSConverter::ValueOfObjectType("QxDLMSSMTPSetup"), 2);
    EXPECT_EQ(ErrorOf([] { TQxDLMSConverter::ValueOfObjectType("QxDLMSNone"); }), "Enum QxDLMSNone not found");
    EXPECT_EQ(TQxDLMSConverter::UnitToString(16), "CorrectedVolume");
    EXPECT_EQ(TQxDLMSConverter::UnitToString(17), "VolumeFlux");
    EXPECT_EQ(TQxDLMSConverter::UnitToString(52), "");
    EXPECT_EQ(TQxDLMSConverter::UnitToString(255), "NoUnit");
    EXPECT_EQ(TQxDLMSConverter::ToString(atHighGMAC), "HighGMac");
    EXPECT_EQ(TQxDLMSConverter::ToString(static_cast<TAuthentication>(9)), "UNKNOWN");
    EXPECT_EQ(TQxDLMSConverter::ToString(TAssociationResult::TransientRejected), "TransientRejected");
    EXPECT_EQ(TQxDLMSConverter::ToString(static_cast<TAssociationResult>(3)), "Unknown");
    EXPECT_EQ(TQxDLMSConverter::ToString(TSourceDiagnostic::CallingAeQualifierNotRecognized),
              "CallingAeQualifierNotRecognized ");
    EXPECT_EQ(TQxDLMSConverter::ToString(TSourceDiagnostic::AuthenticationRequired), "AuthenticationRequired");
    EXPECT_EQ(TQxDLMSConverter::ToString(static_cast<TSourceDiagnostic>(15)), "Unknown");
    EXPECT_EQ(TQxDLMSConverter::ToString(TSecurity::AuthenticationEncryption), "AuthenticationEncryption");
    EXPECT_EQ(TQxDLMSConverter::ToString(static_cast<TSecurity>(0x40)), "Invalid");
}

// The byte-order mark decides the decoding. A UTF-8 mark is stripped, and a UTF-16 little-endian
// mark converts the rest to UTF-8, dropping a trailing odd byte. Text with no mark is treated as
// single-byte and also comes out as UTF-8; an empty input gives empty text.
TEST(ObisResource, TextByByteOrderMark) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"UTF-8 with mark", "\xEF\xBB\xBF" "a\xC3\xA9", "a\xC3\xA9"},
        {"UTF-16 with mark", std::string("\xFF\xFE" "a\0\xE9\0", 6), "a\xC3\xA9"},
        {"UTF-16 odd size", std::string("\xFF\xFE" "a\0b", 5), "a"},
        {"UTF-16 mark only", "\xFF\xFE", ""},
        {"ANSI", "a\xE9", "a\xC3\xA9"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResourceText(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.text) << c.name;
    // The embedded table resource starts with a mask group, which shows it loads as raw table
    // text; an unknown resource name throws with its name in the message.
    EXPECT_EQ(GetResource("OBIS_CODES").substr(0, 7), "0.0-64.");
    EXPECT_EQ(ErrorOf([] { GetResource("NO_SUCH"); }), "Resource NO_SUCH not found.");
}

}  // namespace
