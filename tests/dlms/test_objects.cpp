// Object base, factory, collection lookups and the object-list cache file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "dlms/QxExceptions.h"
#include "dlms/objects/QxDLMSClock.h"
#include "dlms/objects/QxDLMSData.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectFactory.h"
#include "test_objects_support.h"

using namespace dlms;
using namespace objtest;

namespace {

// CreateObject gives class 3 its own register class with scaler 0. The four other ids each get a
// plain TQxDLMSObject that still reports the requested id as its type. On such an object GetValues
// and SetValue both throw.
TEST(ObjectFactory, KnownClassesGetTheirOwnClassOthersAGenericObject) {
    auto reg = CreateObject(otRegister);
    ASSERT_NE(dynamic_cast<TQxDLMSRegister*>(reg.get()), nullptr);
    EXPECT_EQ(static_cast<TQxDLMSRegister*>(reg.get())->FScaler, 0);
    EXPECT_EQ(reg->GetObjectType(), otRegister);

    for (uint16_t id : {uint16_t{61}, uint16_t{99}, uint16_t{62}, uint16_t{65535}}) {
        auto generic = CreateObject(id);
        // typeid of the dereferenced object gives its exact dynamic type, so a derived class fails
        // here even where dynamic_cast would succeed.
        EXPECT_EQ(typeid(*generic), typeid(TQxDLMSObject)) << id;
        EXPECT_EQ(generic->GetObjectType(), id);
        EXPECT_EQ(ErrorOf([&] { generic->GetValues(); }), "GetValues not implemented.");
        TValueEventArgs e(generic.get(), 2, TDlmsValue(uint8_t{1}));
        EXPECT_EQ(ErrorOf([&] { generic->SetValue(e); }), "SetValue not implemented.");
    }
}

// Before any setter runs, every attribute index from 1 upward reads as ReadWrite and no settings
// entry exists. Index 0 or below throws. The four setters then add exactly one entry, for
// attribute 2, and setting the method access does not add to that list.
TEST(ObjectBase, AccessAndTypesLiveInSettingsCreatedOnlyWhenSet) {
    TQxDLMSObject o(otData, 0, "0.0.96.1.0.255");
    EXPECT_EQ(o.GetAccess(7), ReadWrite);
    EXPECT_EQ(o.GetAttributes().Count(), 0u);
    EXPECT_EQ(ErrorOf([&] { o.GetAccess(0); }), "Invalid attribute Index.");
    EXPECT_EQ(ErrorOf([&] { o.SetAccess(-1, Read); }), "Invalid attribute Index.");

    o.SetAccess(2, NoAccess);
    o.SetDataType(2, dtDoubleLongUnsigned);
    o.SetUIDataType(2, dtDateTime);
    o.SetMethodAccess(1, 0);
    EXPECT_EQ(o.GetAttributes().Count(), 1u);
    EXPECT_EQ(o.GetAccess(2), NoAccess);
    // With NoAccess, attribute 2 counts as already read but cannot be read. Attribute 3 has no
    // entry and stays readable.
    EXPECT_TRUE(o.IsAttributeRead(2));
    EXPECT_FALSE(o.CanReadAttribute(2));
    EXPECT_TRUE(o.CanReadAttribute(3));
    EXPECT_EQ(o.GetDataType(2), dtDoubleLongUnsigned);
    EXPECT_EQ(o.GetUIDataType(2), dtDateTime);
    // An attribute with no entry reports dtNullData as its type and 1 as its method access.
    EXPECT_EQ(o.GetDataType(3), dtNullData);
    EXPECT_EQ(o.GetMethodAccess(1), 0);
    EXPECT_EQ(o.GetMethodAccess(2), 1);
}

// A logical name is accepted only as six dot-separated decimal groups, each 0 to 255, or as the
// empty string. Missing, extra, empty or non-digit groups and values over 255 all fail with the
// same message.
TEST(ObjectBase, LogicalNameIsCheckedAtCreation) {
    struct Case { const char* ln; bool ok; };
    const Case cases[] = {
        {"1.0.1.8.0.255", true}, {"", true}, {"1.0.1.8", false}, {"1.0.1.8.0.256", false},
        {"1.0.1.8.0.255.1", false}, {"1.0.x.8.0.255", false}, {"1..1.8.0.255", false},
        {"1.0.1.8.0.", false},
    };
    for (const auto& c : cases) {
        // The object is built inside the lambda so that a throwing constructor becomes a message;
        // ErrorOf returns "" when nothing is thrown.
        const std::string err = ErrorOf([&] { TQxDLMSObject o(3, 0, c.ln); });
        EXPECT_EQ(err, c.ok ? "" : "Invalid Logical Name.") << c.ln;
    }
    // Besides the message, the thrown type is TQxDLMSException.
    EXPECT_THROW(TQxDLMSObject(3, 0, "1.0.1.8"), TQxDLMSException);
}

// GetName gives the logical name while the short name is 0, otherwise the short name as uint16.
// ToString writes the name, a space and the description, so an object without a description ends
// in a space.
TEST(ObjectBase, NamesAndText) {
    TQxDLMSObject byLn(3, 0, "1.0.1.8.0.255");
    byLn.SetDescription("Energy");
    TQxDLMSObject bySn(3, 8, "1.0.1.8.0.255");
    EXPECT_EQ(byLn.GetName(), TDlmsValue("1.0.1.8.0.255"));
    EXPECT_EQ(bySn.GetName(), TDlmsValue(uint16_t{8}));
    EXPECT_EQ(byLn.ToString(), "1.0.1.8.0.255 Energy");
    EXPECT_EQ(bySn.ToString(), "8 ");
}

// In FindByLN, class 0 matches any class, and a wrong class or an unknown name gives nullptr.
// FindBySN looks up by short name alone. ToString joins each object's name inside brackets, so the
// second object appears as its short name 8.
TEST(ObjectCollection, FindAndText) {
    TQxDLMSObjectCollection c;
    c.Add(std::make_unique<TQxDLMSRegister>("1.0.1.8.0.255", 0));
    c.Add(std::make_unique<TQxDLMSObject>(3, 8, "1.0.2.8.0.255"));
    // Lookups return the same pointer as indexing, so the collection hands out the objects it
    // owns.
    EXPECT_EQ(c.FindByLN(0, "1.0.1.8.0.255"), c[0]);
    EXPECT_EQ(c.FindByLN(3, "1.0.1.8.0.255"), c[0]);
    EXPECT_EQ(c.FindByLN(8, "1.0.1.8.0.255"), nullptr);
    EXPECT_EQ(c.FindByLN(0, "1.0.9.8.0.255"), nullptr);
    EXPECT_EQ(c.FindBySN(8), c[1]);
    EXPECT_EQ(c.FindBySN(9), nullptr);
    EXPECT_EQ(c.ToString(), "[1.0.1.8.0.255, 8]");
    EXPECT_EQ(TQxDLMSObjectCollection().ToString(), "[]");
}

// The round trip covers four objects. The clock has a description; the register has short name
// 0x100, version 1 and XML-sensitive text; then come class 7 and class 9999. Order, class, logical
// name, short name, version and description must come back, while the class 9999 object must be
// absent.
TEST(ObjectCache, SaveAndLoadRoundTrip) {
    TQxDLMSObjectCollection c;
    auto* clock = c.Add(std::make_unique<TQxDLMSClock>("0.0.1.0.0.255", 0));
    clock->SetDescription("Clock");
    auto* reg = c.Add(std::make_unique<TQxDLMSRegister>("1.0.1.8.0.255", 0x100));
    reg->SetVersion(1);
    reg->SetDescription("Energy <in> & \"out\"");
    static_cast<TQxDLMSRegister*>(reg)->FScaler = -3;  // not persisted (see the header)
    c.Add(CreateObject(7))->SetLogicalName("1.0.99.1.0.255");    // profile generic: written
    c.Add(CreateObject(9999))->SetLogicalName("0.0.96.1.0.255");  // manufacturer: not written

    // The file goes in the test temp directory and is removed right after Load.
    const std::string path = ::testing::TempDir() + "objects_cache_roundtrip.xml";
    c.Save(path);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<QxDLMSClock>"), std::string::npos);
    EXPECT_EQ(text.find("<Version>0</Version>"), std::string::npos);  // version 0 not written
    // Neither the id nor the logical name of the class 9999 object may appear anywhere in the
    // file.
    EXPECT_EQ(text.find("9999"), std::string::npos);
    EXPECT_EQ(text.find("0.0.96.1.0.255"), std::string::npos);

    TQxDLMSObjectCollection back;
    back.Add(std::make_unique<TQxDLMSData>());  // Load replaces what was there
    back.Load(path);
    std::remove(path.c_str());
    // A count of three shows that the data object added before Load is gone and that the class
    // 9999 object was never written.
    ASSERT_EQ(back.Count(), 3u);
    EXPECT_NE(dynamic_cast<TQxDLMSClock*>(back[0]), nullptr);
    EXPECT_EQ(back[0]->GetLogicalName(), "0.0.1.0.0.255");
    EXPECT_EQ(back[0]->GetVersion(), 0);
    EXPECT_EQ(back[0]->GetDescription(), "Clock");
    auto* reg2 = dynamic_cast<TQxDLMSRegister*>(back[1]);
    ASSERT_NE(reg2, nullptr);
    // 0x100 is short name 256; it must survive the trip, unlike the scaler.
    EXPECT_EQ(reg2->GetShortName(), 0x100);
    EXPECT_EQ(reg2->GetVersion(), 1);
    // The angle brackets, ampersand and quotes in the description come back unchanged.
    EXPECT_EQ(reg2->GetDescription(), "Energy <in> & \"out\"");
    EXPECT_EQ(reg2->FScaler, 0);
    EXPECT_EQ(back[2]->GetObjectType(), 7);
    EXPECT_EQ(back[2]->GetLogicalName(), "1.0.99.1.0.255");
}

TEST(ObjectCache, LenientWhereHarmless) {
    TQxDLMSObjectCollection c;
    // Fields before any object are ignored; unknown elements and nesting are passed over.
    c.LoadFromString(
        "<Objects><LN>1.2.3.4.5.6</LN><SN>5</SN><Other/>"
        "<QxDLMSData><LN>0.0.96.1.0.255</LN><Extra><Deep><LN>0.0.96.1.1.255</LN></Deep></Extra>"
        "</QxDLMSData><QxDLMSSMTPSetup><LN>0.0.2.0.0.255</LN></QxDLMSSMTPSetup></Objects>");
    ASSERT_EQ(c.Count(), 2u);
    // The SN element that stood before any object did not reach the first object.
    EXPECT_EQ(c[0]->GetShortName(), 0);
    EXPECT_EQ(c[0]->GetLogicalName(), "0.0.96.1.1.255");  // the last LN of the object wins
    // The QxDLMSSMTPSetup element becomes an object of class 2.
    EXPECT_EQ(c[1]->GetObjectType(), 2);
}

// Each broken input must raise an error whose text contains the expected fragment and must leave
// the collection empty. The cases cover bad XML, an unknown element name, SN that is not 0 to
// 65535, a Version that is too big or has trailing text, a bad LN and raw bytes.
TEST(ObjectCache, MalformedOrHostileFilesAreRefused) {
    struct Case { const char* name; const char* xml; const char* error; };
    const Case cases[] = {
        {"not well-formed", "<Objects><QxDLMSClock>", "Invalid object list file"},
        {"unknown type", "<Objects><QxDLMSFoo/></Objects>", "Enum QxDLMSFoo not found"},
        {"SN text", "<Objects><QxDLMSClock><SN>abc</SN></QxDLMSClock></Objects>", "Invalid SN"},
        {"SN too big", "<Objects><QxDLMSClock><SN>65536</SN></QxDLMSClock></Objects>",
         "Invalid SN"},
        {"SN negative", "<Objects><QxDLMSClock><SN>-1</SN></QxDLMSClock></Objects>",
         "Invalid SN"},
        {"SN empty", "<Objects><QxDLMSClock><SN/></QxDLMSClock></Objects>", "Invalid SN"},
        {"Version huge", "<Objects><QxDLMSClock><Version>99999999999</Version></QxDLMSClock>"
                         "</Objects>", "Invalid Version"},
        {"Version with sign junk", "<Objects><QxDLMSClock><Version>1x</Version></QxDLMSClock>"
                                   "</Objects>", "Invalid Version"},
        {"LN five groups", "<Objects><QxDLMSClock><LN>1.0.1.8.0</LN></QxDLMSClock></Objects>",
         "Invalid Logical Name."},
        {"LN group 256", "<Objects><QxDLMSClock><LN>1.0.1.8.0.256</LN></QxDLMSClock></Objects>",
         "Invalid Logical Name."},
        {"binary junk", "\x01\x02\xff", "Invalid object list file"},
    };
    for (const auto& c : cases) {
        TQxDLMSObjectCollection objects;
        const std::string err = ErrorOf([&] { objects.LoadFromString(c.xml); });
        // The check is a substring match, because the raised message may carry more text around
        // the fragment.
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(objects.Count(), 0u) << c.name;  // nothing half-loaded
    }
    // A missing file raises std::runtime_error from Load.
    TQxDLMSObjectCollection objects;
    EXPECT_THROW(objects.Load(::testing::TempDir() + "no-such-objects-file.xml"),
                 std::runtime_error);
}

}  // namespace
