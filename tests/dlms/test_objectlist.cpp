// Parsing a meter's object list (association view) into objects, and the association objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dlms/QxDLMSSettings.h"
#include "dlms/QxExceptions.h"
#include "dlms/objects/QxDLMSAssociationLogicalName.h"
#include "dlms/objects/QxDLMSAssociationShortName.h"
#include "dlms/objects/QxDLMSClock.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectListParser.h"
#include "test_objects_support.h"

using namespace dlms;
using namespace objtest;

namespace {

// Attribute 2 of 0.0.40.0.0.255 as a meter sent it (six objects):
const char* const kClock =  // clock, version 0 form: method access as Boolean
    "0204120008110009060000010000FF"
    "0202"
    "0102" "02030F01160100" "02030F02160300"
    "0101" "02020F010301";
// The test below expects this element to parse as class 3, version 0, logical name 1.0.1.8.0.255.
// Its method 1 access reads back as 0.
const char* const kRegister =  // register, later form: method access as enum
    "020412000311000906010001 0800FF"
    "0202"
    "0103" "02030F01160100" "02030F02160100" "02030F03160100"
    "0101" "02020F011600";
// Expected to parse as class 15, version 1, logical name 0.0.40.0.0.255, and to become a
// TQxDLMSAssociationLogicalName.
const char* const kAssociation =
    "020412000F11010906 0000280000FF"
    "0202" "0101" "02030F02160100" "0100";
// The parse keeps this object under both flags true and also emits the trace line "Unknown object
// 9999 0.0.96.1.0.255".
const char* const kUnknown =  // class 9999
    "020412270F110009060000600100FF" "0202" "0100" "0100";
// Logical name 0.0.127.0.0.0. KeepRule shows it is dropped when both parser flags are true and
// kept in every other combination.
const char* const kInactive =
    "02041200011100090600007F000000" "0202" "0100" "0100";
// Expected to parse as class 7, version 1, with attribute 2 access AuthenticatedRead.
const char* const kProfile =  // authenticated read of the buffer
    "0204120007110109060100630100FF" "0202" "0101" "02030F02160400" "0100";

// Joins the six elements in a fixed order behind the list header. RealAssociationView checks
// results by index, so reordering the elements changes what each index must match.
std::string ObjectList() {
    return std::string("0106") + kClock + kRegister + kAssociation + kUnknown + kInactive + kProfile;
}

// Holds both the parsed objects and the trace lines, so one parse can be checked for what it kept
// and what it reported.
struct Parsed {
    TQxDLMSObjectCollection objects;
    std::vector<std::string> trace;
};

// Parses with both flags true and sends each trace line into out.trace instead of the default
// debug output. A parse error leaves in out.objects whatever was added before it failed.
void ParseLN(const std::string& hex, Parsed& out) {
    TQxByteBuffer data(Hex(hex));
    TQxObjectListParser::ParseLNObjects(data, out.objects, true, true,
                                        [&](const std::string& line) { out.trace.push_back(line); });
}

TEST(ObjectListLN, RealAssociationView) {
    Parsed p;
    ParseLN(ObjectList(), p);
    ASSERT_EQ(p.objects.Count(), 5u);  // 0.0.127.0.0.0 is dropped
    struct Expected { uint16_t classId; int32_t version; const char* ln; };
    const Expected expected[] = {
        {8, 0, "0.0.1.0.0.255"}, {3, 0, "1.0.1.8.0.255"}, {15, 1, "0.0.40.0.0.255"},
        {9999, 0, "0.0.96.1.0.255"}, {7, 1, "1.0.99.1.0.255"},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(p.objects[i]->GetObjectType(), expected[i].classId) << i;
        EXPECT_EQ(p.objects[i]->GetVersion(), expected[i].version) << i;
        EXPECT_EQ(p.objects[i]->GetLogicalName(), expected[i].ln) << i;
        // Each parsed object gets the collection it was added to as its parent.
        EXPECT_EQ(p.objects[i]->GetParent(), &p.objects) << i;
    }
    EXPECT_NE(dynamic_cast<TQxDLMSClock*>(p.objects[0]), nullptr);
    EXPECT_NE(dynamic_cast<TQxDLMSRegister*>(p.objects[1]), nullptr);
    EXPECT_NE(dynamic_cast<TQxDLMSAssociationLogicalName*>(p.objects[2]), nullptr);

    const TQxDLMSObject& clock = *p.objects[0];
    EXPECT_EQ(clock.GetAccess(1), Read);
    EXPECT_EQ(clock.GetAccess(2), ReadWrite);
    EXPECT_EQ(clock.GetAccess(3), ReadWrite);  // not listed: default, nothing created
    // Only the two attributes named in the clock's rights create attribute entries. Attribute 3
    // falls back to the default without adding one.
    EXPECT_EQ(clock.GetAttributes().Count(), 2u);
    EXPECT_EQ(clock.GetMethodAccess(1), 1);    // Boolean true
    EXPECT_EQ(p.objects[1]->GetMethodAccess(1), 0);  // enum 0
    EXPECT_EQ(p.objects[4]->GetAccess(2), AuthenticatedRead);
    // Exactly one trace line appears, for the unknown class. The known classes and the dropped
    // inactive object report nothing.
    EXPECT_EQ(p.trace, std::vector<std::string>{"Unknown object 9999 0.0.96.1.0.255"});

    // A read order built from the list leaves out what the meter does not let us read.
    p.objects[1]->SetAccess(2, NoAccess);
    // With true the read order covers every attribute (see AttributeCountsByVersion), while false
    // leaves out attribute 1 here. The register's three attributes therefore shrink to {3} once
    // attribute 2 is NoAccess.
    EXPECT_EQ(p.objects[1]->GetAttributeIndexToRead(false), (std::vector<int32_t>{3}));
}

// Without a receiver of its own the trace line goes to the debug output.
TEST(ObjectListLN, UnknownClassTracedToDebugOutputByDefault) {
    // The variable is set before parsing and unset right after, so the captured stderr holds only
    // this parse's output and later tests run without it.
    setenv("DLMS_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    TQxDLMSObjectCollection objects;
    TQxByteBuffer data(Hex(std::string("0102") + kRegister + kUnknown));
    // No callback is passed, so the unknown class's line goes to the default output captured
    // above.
    TQxObjectListParser::ParseLNObjects(data, objects, true, true);
    const std::string output = testing::internal::GetCapturedStderr();
    unsetenv("DLMS_DEBUG_OUTPUT");
    EXPECT_EQ(objects.Count(), 2u);
    // The default output ends the trace line with a newline, unlike the callback form.
    EXPECT_EQ(output, "Unknown object 9999 0.0.96.1.0.255\n");
}

TEST(ObjectListLN, KeepRule) {
    struct Case { bool onlyKnown; bool ignoreInactive; std::size_t count; };
    // Of the six elements, the count drops to 5 only when both flags are true. There the
    // 0.0.127.0.0.0 element is removed, while every other combination keeps all six.
    const Case cases[] = {{true, true, 5}, {false, true, 6}, {true, false, 6}, {false, false, 6}};
    for (const auto& c : cases) {
        TQxDLMSObjectCollection objects;
        TQxByteBuffer data(Hex(ObjectList()));
        TQxObjectListParser::ParseLNObjects(data, objects, c.onlyKnown, c.ignoreInactive);
        EXPECT_EQ(objects.Count(), c.count) << c.onlyKnown << c.ignoreInactive;
    }
}

TEST(ObjectListLN, BrokenInputEndsInTheDefinedError) {
    const std::string good = kClock;
    struct Case { const char* name; std::string hex; const char* error; std::size_t kept; };
    // kept is how many objects remain after the error. Every case but the last fails inside the
    // first element, so nothing is added. The last case keeps the clock parsed before the broken
    // second element.
    const Case cases[] = {
        {"empty reply", "", "Invalid response.", 0},
        {"not an array", "0201" + good, "Invalid response.", 0},
        {"count missing", "01", "Invalid response.", 0},
        {"bad count byte", "0183", "Invalid count.", 0},
        {"element not a structure", "01011105", "Invalid structure format.", 0},
        {"three fields", "0101020312000311000906010001 0800FF", "Invalid structure format.", 0},
        {"cut inside element", "0101020412000311000906010001", "Invalid structure format.", 0},
        {"class id as text", "010102040A0141110009060100010800FF02020100 0100",
         "Invalid structure format.", 0},
        {"class id above 16 bits", "01010204060001000011000906010001 0800FF020201000100",
         "Invalid structure format.", 0},
        {"logical name of five bytes", "01010204120003110009050100010800020201000100",
         "Invalid Logical Name.", 0},
        {"access item not a structure", "01010204120003110009060100010800FF0202010111050100",
         "Invalid structure format.", 0},
        {"access mode as text", "01010204120003110009060100010800FF02020101 02020F020A01410100",
         "Invalid structure format.", 0},
        {"unknown tag", "010107", "Invalid data type.", 0},
        {"second element broken", "0102" + good + "1105", "Invalid structure format.", 1},
    };
    for (const auto& c : cases) {
        Parsed p;
        const std::string err = ErrorOf([&] { ParseLN(c.hex, p); });
        // The message is matched as a substring, so any text around it in the error does not
        // matter.
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(p.objects.Count(), c.kept) << c.name;
    }
    // Deep nesting is refused by the decoder, not by the stack.
    std::string deep = "0101";
    // Feeds 200 nested levels. Only a non-empty error is required, whatever its wording.
    for (int i = 0; i < 200; ++i) deep += "0201";
    Parsed p;
    EXPECT_NE(ErrorOf([&] { ParseLN(deep, p); }), "");
}

// The count claims far more elements than follow. The parser stops at the end of the data after
// the one register instead of failing or waiting for more.
TEST(ObjectListLN, HugeCountStopsAtTheEndOfTheData) {
    Parsed p;
    ParseLN(std::string("0184FFFFFFFF") + kRegister, p);
    EXPECT_EQ(p.objects.Count(), 1u);
}

TEST(ObjectListSN, ElementsAndCount) {
    const std::string elements =
        "020410FA0012000C1100090600002800 00FF"  // association 0xFA00 (sent as long -1536)
        "02041001001200031100090601000108 00FF"
        "02041001081200081100090600000100 00FF"
        "02041001101200011100090600006001 00FF";
    struct Case { int32_t count; std::size_t objects; };
    // The last argument limits how many elements are read. -1 reads all four, 3 stops after three,
    // and 9 stops at the end of the data after four.
    for (const Case c : {Case{-1, 4}, Case{3, 3}, Case{9, 4}}) {
        TQxDLMSObjectCollection objects;
        TQxByteBuffer data(Hex("0104" + elements));
        TQxObjectListParser::ParseSNObjects(data, objects, true, true, c.count);
        ASSERT_EQ(objects.Count(), c.objects) << c.count;
        // The short name sent as the signed value -1536 comes back as 0xFA00, the same 16 bits
        // read unsigned.
        EXPECT_EQ(objects[0]->GetShortName(), 0xFA00);
        EXPECT_EQ(objects[1]->GetShortName(), 0x100);
        EXPECT_EQ(objects[1]->GetObjectType(), otRegister);
        // The lookup by short name finds the clock element and returns its logical name.
        EXPECT_EQ(objects.FindBySN(0x108)->GetLogicalName(), "0.0.1.0.0.255");
    }
    TQxDLMSObjectCollection objects;
    // A short-name element whose structure holds three fields instead of four is refused with the
    // structure error.
    TQxByteBuffer three(Hex("0104020310010012000311000906010001 0800FF"));
    EXPECT_EQ(ErrorOf([&] { TQxObjectListParser::ParseSNObjects(three, objects, true, true); }),
              "Invalid structure format.");
}

TEST(AssociationLN, AttributeCountsByVersion) {
    TQxDLMSAssociationLogicalName a;
    EXPECT_EQ(a.GetLogicalName(), "0.0.40.0.0.255");
    // A default-constructed association already carries this logical name and version 3.
    EXPECT_EQ(a.GetVersion(), 3);
    struct Case { int32_t version; int32_t attributes; int32_t methods; };
    // Counts grow with the version: 8/4 at version 0, 9/4 at 1, and 11/6 at 2 and 3. Changing the
    // version on the same object is enough to change them.
    for (const Case c : {Case{0, 8, 4}, Case{1, 9, 4}, Case{2, 11, 6}, Case{3, 11, 6}}) {
        a.SetVersion(c.version);
        EXPECT_EQ(a.GetAttributeCount(), c.attributes);
        EXPECT_EQ(a.GetMethodCount(), c.methods);
        EXPECT_EQ(a.GetAttributeIndexToRead(true).size(), static_cast<std::size_t>(c.attributes));
    }
    // Index 12 is one past the largest count, 11, so it is rejected.
    EXPECT_EQ(ErrorOf([&] { a.GetDataType(12); }), "GetDataType failed. Invalid attribute index.");
    TValueEventArgs e(&a, 1, TDlmsValue());
    // Invoking index 1 fails with the attribute-index message even though Invoke acts on methods.
    EXPECT_EQ(ErrorOf([&] { a.Invoke(e); }), "Invoke failed. Invalid attribute index.");
}

TEST(AssociationLN, StoredAttributes) {
    Parsed p;
    ParseLN(ObjectList(), p);
    TQxDLMSSettings settings;
    // The settings share this collection. Storing attribute 2 then resolves each element against
    // it and updates the matching objects instead of creating new ones.
    auto shared = std::make_shared<TQxDLMSObjectCollection>();
    TQxByteBuffer data(Hex(ObjectList()));
    TQxObjectListParser::ParseLNObjects(data, *shared, true, true);
    settings.SetObjects(shared);

    TQxDLMSAssociationLogicalName a;
    auto store = [&](int32_t index, const std::string& hex) {
        TValueEventArgs e(&a, index, Decode(hex), &settings);
        a.SetValue(e);
    };
    // The object list again, now with the register's value attribute write-only and version 2;
    // the unknown element is skipped.
    store(2, "0102"
             "020412000311020906010001 0800FF0202 0101 02030F02160200 0100"
             "0204120005110009060100010800FF 0202 0100 0100");
    // Only the register matches an object in the shared collection.
    ASSERT_EQ(a.FObjectList.size(), 1u);
    TQxDLMSObject* reg = shared->FindByLN(3, "1.0.1.8.0.255");
    // The list holds the very object from the shared collection, so the access and version changes
    // below land on it.
    EXPECT_EQ(a.FObjectList[0], reg);
    EXPECT_EQ(reg->GetAccess(2), Write);
    EXPECT_EQ(reg->GetVersion(), 2);
    EXPECT_EQ(a.GetVersion(), 3);  // the association's own version is not changed

    // The structure gives client SAP 16 and server SAP 1.
    store(3, "0202 1110 120001");
    EXPECT_EQ(a.FClientSAP, 16);
    EXPECT_EQ(a.FServerSAP, 1);
    store(4, "0207 1102 1110 1202F4 1105 1108 1101 1101");
    // ToString writes each component preceded by a space, giving the leading space.
    EXPECT_EQ(a.FApplicationContextName.ToString(), " 2 16 756 5 8 1 1");
    store(6, "0207 1102 1110 1202F4 1105 1108 1102 1105");
    // This name differs from the context name only in its last two values. The mechanism id taken
    // from it is atHighGMAC.
    EXPECT_EQ(a.FAuthenticationMechanismName.FMechanismId, atHighGMAC);
    store(5, "0206 0418 00101D 120400 120400 1106 0F00 0900");
    EXPECT_EQ(a.FXDLMSContextInfo.FMaxReceivePduSize, 1024);
    EXPECT_EQ(a.FXDLMSContextInfo.FDlmsVersionNumber, 6);
    // First bit on the wire is flag 0: 00 10 1D sets flags 11, 19, 20, 21, 23.
    EXPECT_EQ(a.FXDLMSContextInfo.FConformance,
              (1u << 11) | (1u << 19) | (1u << 20) | (1u << 21) | (1u << 23));
    store(8, "1602");
    EXPECT_EQ(a.FAssociationStatus, Associated);
    // A null value resets the status to NonAssociated.
    store(8, "00");
    EXPECT_EQ(a.FAssociationStatus, NonAssociated);
    store(9, "0906 00002B0000FF");
    EXPECT_EQ(a.FSecuritySetupReference, "0.0.43.0.0.255");
    store(10, "0102 0202 1101 0A0141 0202 1102 0A0142");
    // Each user entry is stored as id=name.
    EXPECT_EQ(a.FUserList, (std::vector<std::string>{"1=A", "2=B"}));
    store(11, "0202 1107 0A03414243");
    EXPECT_EQ(a.FCurrentUser, "7=ABC");
    // GetValues is zero-based, so index 2 is attribute 3, shown as client SAP/server SAP.
    EXPECT_EQ(a.GetValues()[2], TDlmsValue("16/1"));

    // Encoding the partners and context info gives the received bytes back.
    TValueEventArgs g3(&a, 3, TDlmsValue());
    // Encoding attribute 3 gives back the bytes stored earlier, so partners round-trip.
    EXPECT_EQ(a.GetValue(g3), TDlmsValue(Hex("020211101200 01")));
    TValueEventArgs g5(&a, 5, TDlmsValue());
    EXPECT_EQ(a.GetValue(g5), TDlmsValue(Hex("0206041800101D12040012040011060F000900")));

    struct Bad { int32_t index; const char* hex; };
    for (const Bad b : {Bad{3, "1101"}, Bad{3, "0201 1101"}, Bad{4, "0203 110211101101"},
                        Bad{2, "0101 1105"}, Bad{10, "0101 1101"}, Bad{5, "0201 0400"}}) {
        EXPECT_NE(ErrorOf([&] { store(b.index, b.hex); }), "") << b.index << " " << b.hex;
    }
    // Attribute 12 is past the association's 11 attributes.
    EXPECT_EQ(ErrorOf([&] { store(12, "00"); }), "SetValue failed. Invalid attribute index.");
}

TEST(AssociationLN, ObjectListEncodingParsesBack) {
    TQxDLMSObjectCollection objects;
    TQxByteBuffer data(Hex(ObjectList()));
    TQxObjectListParser::ParseLNObjects(data, objects, true, true);
    TQxDLMSAssociationLogicalName a;
    // FObjectList stores the plain pointers taken with get(), so objects must outlive a.
    for (const auto& o : objects) a.FObjectList.push_back(o.get());
    TValueEventArgs e(&a, 2, TDlmsValue());
    const TDlmsValue encoded = a.GetValue(e);

    TQxDLMSObjectCollection again;
    TQxByteBuffer back(encoded.AsBytes());
    TQxObjectListParser::ParseLNObjects(back, again, true, true);
    ASSERT_EQ(again.Count(), objects.Count());
    for (std::size_t i = 0; i < again.Count(); ++i) {
        EXPECT_EQ(again[i]->GetLogicalName(), objects[i]->GetLogicalName());
        EXPECT_EQ(again[i]->GetObjectType(), objects[i]->GetObjectType());
    }
    // Listed modes come back; unlisted attributes of the class are written as Read.
    EXPECT_EQ(again[0]->GetAccess(2), ReadWrite);
    // The clock's attribute 9 had no listed mode, so encoding wrote Read for it.
    EXPECT_EQ(again[0]->GetAccess(9), Read);
    // Unlisted methods are written with access 0.
    EXPECT_EQ(again[0]->GetMethodAccess(6), 0);
}

TEST(AssociationSN, ObjectListAndAccessRights) {
    TQxDLMSObjectCollection objects;
    TQxByteBuffer data(Hex("0102"
                           "02041001001200031100090601000108 00FF"
                           "02041001081200081100090600000100 00FF"));
    TQxObjectListParser::ParseSNObjects(data, objects, true, true);
    TQxDLMSAssociationShortName a;
    // A default short-name association has short name 0xFA00 and four attributes.
    EXPECT_EQ(a.GetShortName(), 0xFA00);
    EXPECT_EQ(a.GetAttributeCount(), 4);
    // With no settings, elements stored into attribute 2 are resolved against this parent
    // collection.
    a.SetParent(&objects);
    auto store = [&](int32_t index, const std::string& hex) {
        TValueEventArgs e(&a, index, Decode(hex));
        a.SetValue(e);
    };
    store(2, "0103 02041001001200031100090601000108 00FF"
             "02041001081200081100090600000100 00FF"
             "02041077771200011100090600000100 00FF");
    // The third element names short name 0x7777, which the parent lacks, so only two entries are
    // kept.
    ASSERT_EQ(a.FObjectList.size(), 2u);
    // Rights for the register: attribute 2 read only, method 1 Boolean false.
    store(3, "0101 0203 100100 0101 02030F02160100 0101 02020F010300");
    EXPECT_EQ(objects[0]->GetAccess(2), Read);
    EXPECT_EQ(objects[0]->GetMethodAccess(1), 0);
    store(3, "00");
    // A null rights value sets every attribute of every listed object to NoAccess, including
    // attributes the earlier rights did not name.
    EXPECT_EQ(objects[0]->GetAccess(3), NoAccess);
    EXPECT_EQ(objects[1]->GetAccess(9), NoAccess);
    store(4, "0906 00002B0000FF");
    // Attribute 4 is accepted, while 5 is past the four attributes.
    EXPECT_EQ(ErrorOf([&] { store(5, "00"); }), "SetValue failed. Invalid attribute index.");

    // The encoded list carries the association itself when it is not listed.
    TValueEventArgs e(&a, 2, TDlmsValue());
    TQxDLMSObjectCollection again;
    TQxByteBuffer back(a.GetValue(e).AsBytes());
    TQxObjectListParser::ParseSNObjects(back, again, true, true);
    // Encoding adds the association itself after the two listed objects, because it is not among
    // them.
    ASSERT_EQ(again.Count(), 3u);
    EXPECT_EQ(again[2]->GetShortName(), 0xFA00);
}

TEST(ObjectListLN, HostileAttributeIdsAreBoundedByTheClass) {
    // A register (three attributes, one method) whose rights list 20,000 distinct attribute ids and a
    // method id far beyond its methods: only the register's own ids are kept, in linear time.
    std::string rights = "01824E20";
    char item[32];
    for (int id = 1; id <= 20000; ++id) {
        // Each rights item carries a 16-bit attribute id, counting 1 through 20000.
        std::snprintf(item, sizeof item, "020312%04X160100", id);
        rights += item;
    }
    Parsed p;
    ParseLN("0101 020412000311000906010001 0800FF 0202" + rights + "0102 02020F011601 020206 00010000 1601", p);
    ASSERT_EQ(p.objects.Count(), 1u);
    // Only the register's three attribute ids survive out of the 20000 listed.
    EXPECT_EQ(p.objects[0]->GetAttributes().Count(), 3u);
    EXPECT_EQ(p.objects[0]->GetAccess(3), Read);
    EXPECT_EQ(p.objects[0]->GetMethodAttributes().Count(), 1u);
}

TEST(AssociationSN, UnknownClassRightsBoundedBy255) {
    // An object of a class without an attribute count: ids above 255 are ignored, so an empty rights list
    // afterwards walks at most 255 ids instead of up to the largest id a meter named.
    TQxDLMSObjectCollection objects;
    const std::string list = "0101 020410010012270F1100090600006001 00FF";
    TQxByteBuffer data(Hex(list));
    // The first flag is false here, so the class-9999 element is kept.
    TQxObjectListParser::ParseSNObjects(data, objects, false, true);
    ASSERT_EQ(objects.Count(), 1u);
    TQxDLMSAssociationShortName a;
    a.SetParent(&objects);
    auto store = [&](int32_t index, const std::string& hex) {
        TValueEventArgs e(&a, index, Decode(hex));
        a.SetValue(e);
    };
    store(2, list);
    ASSERT_EQ(a.FObjectList.size(), 1u);
    // The rights name three ids: one at the top of the signed 32-bit range, 5, and one above 255.
    // Only 5 is kept.
    store(3, "0101 0203 100100 0103 0203067FFFFFFF160100 0203 0F05 160100 020312012C160100 0100");
    ASSERT_EQ(objects[0]->GetAttributes().Count(), 1u);
    EXPECT_EQ(objects[0]->GetAccess(5), Read);
    store(3, "00");
    // The reset walks ids 1 to 5, the largest kept id, so five entries now exist, all NoAccess.
    EXPECT_EQ(objects[0]->GetAttributes().Count(), 5u);
    EXPECT_EQ(objects[0]->GetAccess(5), NoAccess);
}

}  // namespace
