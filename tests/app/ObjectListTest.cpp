// Reading a meter's object list into a register map: the result text, its completion from the values read,
// the map file, the one-off request on a borrowed sequencer (against the simulated meter, with replies on a
// data thread of their own) and the upload of a map to the support endpoint.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/DlmsConst.h"
#include "app/HttpPost.h"
#include "app/PluginDM_ObjectList.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectFactory.h"
#include "platform/Messages.h"
#include "tests/app/app_test_support.h"
#include "tests/parser/parser_test_support.h"
#include "tools/meter-sim/SimLink.h"
#include "tools/meter-sim/SimModel.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------------------
// Texts

TEST(ObjectListTexts, ObisNumbersHexTextAndScales) {
    // ObisToNumber packs each group into one byte, the first group highest, so "1.0.1.8.0.255"
    // gives the bytes 01 00 01 08 00 FF, read as one number.
    EXPECT_EQ(app::ObisToNumber("1.0.1.8.0.255"), 0x0100010800FFull);
    EXPECT_EQ(app::ObisToNumber("0.0.42.0.0.255"), 0x00002A0000FFull);
    // Only the groups present are packed, so a three-group code gives a three-byte number: 01,
    // then 00 for the group that is no number, then 02.
    EXPECT_EQ(app::ObisToNumber("1.x.2"), 0x010002ull) << "a group that is no number counts 0";
    EXPECT_EQ(app::ObisToNumber(""), 0u);
    // Because the first group lands in the top byte, comparing the numbers orders codes group by
    // group, and any code starting with 0 sorts before one starting with 1.
    EXPECT_LT(app::ObisToNumber("0.0.96.1.0.255"), app::ObisToNumber("1.0.0.0.0.0"));

    struct HexCase {
        const char* in;
        const char* out;
    };
    // DecodeHexText reads pairs of hex digits as bytes. A pair that is not hex becomes a space, a
    // trailing single digit is dropped, and a byte above 0x7F comes out as UTF-8: "e9" gives the
    // two bytes C3 A9.
    for (const HexCase& c : {HexCase{"414243", "ABC"}, HexCase{"41zz43", "A C"}, HexCase{"41424", "AB"},
                             HexCase{"", ""}, HexCase{"e9", "\xC3\xA9"}}) {
        EXPECT_EQ(app::DecodeHexText(c.in), c.out) << c.in;
    }

    struct ScaleCase {
        int scaler;
        const char* text;
    };
    // ScaleText writes ten to the power of the scaler as decimal text. Scaler 0 gives an empty
    // string, which later means that no scale attribute is written.
    for (const ScaleCase& c : {ScaleCase{-1, "0.1"}, ScaleCase{-2, "0.01"}, ScaleCase{-3, "0.001"}, ScaleCase{0, ""},
                               ScaleCase{1, "10"}, ScaleCase{3, "1000"}}) {
        EXPECT_EQ(app::ScaleText(c.scaler), c.text) << c.scaler;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Result text and its completion

dlms::TQxDLMSObject* AddObject(dlms::TQxDLMSObjectCollection& c, std::uint16_t cls, const std::string& ln,
                               dlms::TDataType type = dlms::dtNullData, std::uint16_t sn = 0, const std::string& desc = "") {
    // Creates an object of the given class and adds it to the collection. The returned pointer
    // refers to the object the collection now owns. A data type is set on attribute 2 only when
    // one is given; otherwise the object keeps the type its class reports, as the clock's
    // "datetime" shows.
    std::unique_ptr<dlms::TQxDLMSObject> o = dlms::CreateObject(cls);
    o->SetLogicalName(ln);
    o->SetShortName(sn);
    o->SetDescription(desc);
    if (type != dlms::dtNullData) o->SetDataType(2, type);
    return c.Add(std::move(o));
}

// Builds one read-list entry as if its answer had already arrived. Value and ValueType are what
// came back, DataType is the type that was asked for, and IgnoreExport marks a read whose answer
// the result text should not use.
app::TReqObisCode Entry(const std::string& code, const std::string& name, plat::Variant value, dlms::TDataType valueType,
                        bool ignore = false, dlms::TDataType asked = dlms::dtNullData) {
    app::TReqObisCode e;
    e.Code = code;
    e.name = name;
    e.Received = true;
    e.Value = std::move(value);
    e.ValueType = valueType;
    e.IgnoreExport = ignore;
    e.DataType = asked;
    return e;
}

// Builds a scaler-unit answer the way a register's attribute 3 carries it: a two-element array of
// a signed 8-bit scaler and an unsigned 8-bit unit code.
plat::Variant ScalerUnit(int scaler, int unit) {
    return plat::Variant::Array({plat::Variant(static_cast<std::int8_t>(scaler)), plat::Variant(static_cast<std::uint8_t>(unit))});
}

// Builds the result text once per test from five objects added out of order. It uses logical-name
// referencing, and the request collects the response items that the later value reads need.
class ResultText : public ::testing::Test {
protected:
    void SetUp() override {
        // Out of order on purpose: the text is sorted by logical name.
        AddObject(objects, dlms::otRegister, "1.0.1.8.0.255", dlms::dtDoubleLongUnsigned, 0x1A0, "Active energy <import> & more");
        AddObject(objects, dlms::otRegister, "1.0.32.7.0.255", dlms::dtLongUnsigned);
        AddObject(objects, 200, "0.128.0.0.0.255");  // no class of its own: no register line
        AddObject(objects, dlms::otData, "0.0.42.0.0.255", dlms::dtOctetString);
        AddObject(objects, dlms::otClock, "0.0.1.0.0.255");
        // bLogicalRef decides how response items address their objects. The first test flips it to
        // short names.
        request.Params.bLogicalRef = true;
        text = app::ObjectsToXmlText(objects, &request);
    }
    dlms::TQxDLMSObjectCollection objects;
    app::TRequestItem request;
    std::string text;
};

TEST_F(ResultText, RegisterLinesSortedEscapedAndTheResponseItemsTheValueReadNeeds) {
    EXPECT_EQ(text,
              " <Function num=\"1\" name=\"OBIS\">\r\n"
              "  <Register type=\"Clock\" obis=\"0.0.1.0.0.255\" datatype=\"datetime\" />\r\n"
              "  <Register type=\"Data\" obis=\"0.0.42.0.0.255\" datatype=\"string\" />\r\n"
              "  <Register type=\"Register\" sn=\"$01A0\" obis=\"1.0.1.8.0.255\" datatype=\"dword\" "
              "name=\"Active energy &lt;import&gt; &amp; more\" />\r\n"
              "  <Register type=\"Register\" obis=\"1.0.32.7.0.255\" datatype=\"word\" />\r\n"
              " </Function>\r\n");
    // Each item is printed as its name, its address and its attribute id. Id 0 stands for the
    // value and 3 for the scaler-unit attribute read for registers.
    std::vector<std::string> items;
    for (int i = 0; i < request.ResponseCount(); ++i) {
        const app::TResponseItem* r = request.Response(i);
        items.push_back(r->Name + " " + r->ObisCode + ":" + std::to_string(r->AttrId));
    }
    // Three identity reads always come first. Then each object with a value to read gets ValueN in
    // sorted order, and registers also get UnitN. The clock and the class-200 object get no items,
    // so numbering counts only the objects that do: Data is 0, the two registers are 1 and 2.
    EXPECT_EQ(items, (std::vector<std::string>{"DEVICE_ID 0.0.42.0.0.255:0", "DEVICE_TYPE 0.0.96.1.1.255:0",
                                                "DEVICE_LOGIC_NAME 0.0.94.7.1.255:0", "Value0 0.0.42.0.0.255:0",
                                                "Value1 1.0.1.8.0.255:0", "Unit1 1.0.1.8.0.255:3",
                                                "Value2 1.0.32.7.0.255:0", "Unit2 1.0.32.7.0.255:3"}));
    // A second build replaces the items instead of adding to them.
    app::ObjectsToXmlText(objects, &request);
    EXPECT_EQ(request.ResponseCount(), 8);
    // With short names the values are addressed by short name; objects without one cannot be read.
    request.Params.bLogicalRef = false;
    app::ObjectsToXmlText(objects, &request);
    // Only the register with short name 0x1A0 has a short name. Its two items remain, addressed by
    // that name in decimal (0x1A0 = 416), and the identity reads drop out too.
    ASSERT_EQ(request.ResponseCount(), 2);
    EXPECT_EQ(request.Response(0)->Name + " " + request.Response(0)->ObisCode, "Value1 416");
}

TEST_F(ResultText, CompletedWithUnitsScalesTypesAndTheMetersName) {
    // The entries are listed in the order the answers arrive. Those marked IgnoreExport stand for
    // reads made along the way, which must not change the text.
    const std::vector<app::TReqObisCode> entries = {
        // "ABB0123456789" as an octet string read as such: hexadecimal text.
        Entry("0.0.42.0.0.255", "DEVICE_ID", plat::Variant("414242303132333435363738393C"), dlms::dtOctetString,
              false, dlms::dtOctetString),
        Entry("0.0.96.1.1.255", "DEVICE_TYPE", plat::Variant("X"), dlms::dtVisibleString),
        Entry("0.0.42.0.0.255", "Value0", plat::Variant("414242303132333435363738393C"), dlms::dtOctetString, false,
              dlms::dtOctetString),
        // Scaler and unit on the way to the value, then the value, then the unit asked for (read twice).
        Entry("1.0.1.8.0.255", "Value1", ScalerUnit(-2, 30), dlms::dtStructure, true),
        Entry("1.0.1.8.0.255", "Value1", plat::Variant(std::uint32_t{12345}), dlms::dtDoubleLongUnsigned),
        Entry("1.0.1.8.0.255", "Unit1", ScalerUnit(-2, 30), dlms::dtStructure, true),
        Entry("1.0.1.8.0.255", "Unit1", ScalerUnit(-2, 30), dlms::dtStructure),
        Entry("1.0.32.7.0.255", "Value2", plat::Variant(std::int32_t{2301}), dlms::dtDoubleLong),
        Entry("1.0.32.7.0.255", "UNIT2", ScalerUnit(0, 35), dlms::dtStructure),
    };
    // CompleteReadListText edits the string in place, so each case works on its own copy of the
    // fixture text.
    std::string R = text;
    app::CompleteReadListText(R, entries);
    // The meter's name goes in front of the whole text as an XML-escaped Name element. Here it is
    // taken from the DEVICE_ID answer, decoded from hex because it was asked for as an octet
    // string.
    EXPECT_EQ(R.rfind("<Name>ABB0123456789&lt;</Name> <Function", 0), 0u) << R;
    // Unit and scale are inserted between the obis and datatype attributes. Unit code 30 comes out
    // as "Wh", and scaler -2 comes out as ScaleText's "0.01".
    EXPECT_NE(R.find("sn=\"$01A0\" obis=\"1.0.1.8.0.255\" unit=\"Wh\" scale=\"0.01\" datatype=\"dword\" name="),
              std::string::npos)
        << R;
    EXPECT_NE(R.find("obis=\"1.0.32.7.0.255\" unit=\"V\" datatype=\"integer\" />"), std::string::npos)
        << "scaler 0 adds no scale; the type that arrived replaces the listed one: " << R;
    EXPECT_NE(R.find("obis=\"0.0.42.0.0.255\" datatype=\"string\" />"), std::string::npos) << R;
    EXPECT_NE(R.find("obis=\"0.0.1.0.0.255\" datatype=\"datetime\" />"), std::string::npos) << "not read: unchanged";
    pugi::xml_document doc;
    // parse_fragment is needed because the completed text has two top-level elements, Name and
    // Function.
    EXPECT_TRUE(doc.load_string(R.c_str(), pugi::parse_default | pugi::parse_fragment)) << R;

    // A name read as a text type is taken as it is; no name read gives an empty one.
    std::string T = text;
    // The same code asked for as a visible string is used as text, with no hex decoding.
    app::CompleteReadListText(T, {Entry("0.0.42.0.0.255", "DEVICE_ID", plat::Variant("ABB1234"), dlms::dtOctetString,
                                        false, dlms::dtVisibleString)});
    EXPECT_EQ(T.rfind("<Name>ABB1234</Name>", 0), 0u) << T;
    std::string U = text;
    app::CompleteReadListText(U, {});
    // With no entries, only an empty Name element is prepended and the rest is left byte for byte.
    EXPECT_EQ(U, "<Name></Name>" + text);
}

// ---------------------------------------------------------------------------------------------------------
// The map file

const std::string kGroup = " <Function num=\"1\" name=\"OBIS\">\r\n  <Register type=\"Data\" obis=\"0.0.42.0.0.255\" "
                           "datatype=\"string\" />\r\n </Function>\r\n";

TEST(MapFile, NamedAfterTheManufacturerOrAsRead) {
    // ManufacturerName maps a three-letter code to a maker's name. The map name is then built from
    // the result's Name element.
    const std::string abb = app::ManufacturerName("ABB");
    ASSERT_FALSE(abb.empty()) << "the manufacturer table knows ABB";
    struct Case {
        const char* label;
        std::string result;
        std::string name;
    };
    // The first three letters are looked up after trimming and without regard to case, and the
    // remaining characters become a bracketed serial. An unknown code keeps the name as read. A
    // missing or empty Name element gives "Unknown".
    const Case cases[] = {
        {"manufacturer code", "<Name>ABB0123456789</Name>" + kGroup, abb + " [0123456789]"},
        {"lower-case code", "<Name> abb0123456789 </Name>" + kGroup, abb + " [0123456789]"},
        {"code alone", "<Name>ABB</Name>" + kGroup, abb},
        {"unknown code", "<Name>ZQX0123456789</Name>" + kGroup, "ZQX0123456789"},
        {"no name element", kGroup, "Unknown"},
        {"empty name", "<Name></Name>" + kGroup, "Unknown"},
    };
    app::TReadListInputs in;
    for (const Case& c : cases) {
        app::TMapFile map;
        ASSERT_TRUE(app::BuildMapFile(c.result, in, map)) << c.label;
        EXPECT_EQ(map.Name, c.name) << c.label;
    }
    // SafeFileName drops the slash and the colons, while spaces and square brackets stay in the
    // file name.
    EXPECT_EQ(app::SafeFileName("ABB AB [01/23:45]") + ".xml", "ABB AB [012345].xml");

    app::TMapFile map;
    // BuildMapFile returns false when the result has no Function group or is not XML. The map must
    // not be used then.
    EXPECT_FALSE(app::BuildMapFile("<Name>ABB</Name>", in, map)) << "no group";
    EXPECT_FALSE(app::BuildMapFile("<Name>ABB</Nam> <Function num=\"1\">", in, map)) << "not XML";
}

TEST(MapFile, DeviceLineCarriesTheInputsEscapedAndTheAddressSize) {
    app::TReadListInputs in;
    in.PhysicalAddress = 1;
    in.LogicalAddress = 1;
    in.ClientAddress = 16;
    app::TMapFile map;
    // The name is read unescaped from the Name element and escaped again for the name attribute,
    // so "&amp;" survives as it is.
    ASSERT_TRUE(app::BuildMapFile("<Name>A&amp;B</Name>" + kGroup, in, map));
    // The Device line holds the name, the logical, physical and client addresses, logicalref,
    // security and addrsize. The group text follows with its first leading space removed, and a
    // closing Device line ends the file.
    EXPECT_EQ(map.Text, "<Device name=\"A&amp;B\" logicaladdr=\"1\" physicaladdr=\"1\" clientaddr=\"16\" logicalref=\"1\" "
                        "security=\"0\" addrsize=\"1\">\r\n<Function num=\"1\" name=\"OBIS\">\r\n"
                        "  <Register type=\"Data\" obis=\"0.0.42.0.0.255\" datatype=\"string\" />\r\n </Function>\r\n"
                        "</Device>\r\n");

    struct SizeCase {
        int given, written;
    };
    // Address sizes 1, 2 and 4 are written as given. Any other value, here 3 and 0, is written as
    // 1.
    for (const SizeCase& c : {SizeCase{1, 1}, SizeCase{2, 2}, SizeCase{4, 4}, SizeCase{3, 1}, SizeCase{0, 1}}) {
        in.AddressSize = c.given;
        // RefTypeIndex 1 writes logicalref 0, so index 0, the default above, means logical names.
        // SecurityIndex 1 is written as security 1.
        in.RefTypeIndex = 1;
        in.SecurityIndex = 1;
        // The password contains a quote and angle brackets, and it must appear nowhere in the map,
        // escaped or not.
        in.Password = "pa\"ss<1>";
        ASSERT_TRUE(app::BuildMapFile(kGroup, in, map));
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(map.Text.c_str())) << map.Text;
        const pugi::xml_node d = doc.child("Device");
        EXPECT_EQ(d.attribute("addrsize").as_int(), c.written) << c.given;
        EXPECT_FALSE(d.attribute("password")) << "a map holds no password: " << map.Text;
        EXPECT_EQ(map.Text.find("pa\"ss"), std::string::npos);
        EXPECT_STREQ(d.attribute("logicalref").value(), "0");
        EXPECT_STREQ(d.attribute("security").value(), "1");
        EXPECT_STREQ(d.child("Function").child("Register").attribute("obis").value(), "0.0.42.0.0.255");
    }
}

TEST(MapFile, ReadListRequestFromTheInputs) {
    app::TReadListInputs in;
    in.PhysicalAddress = 17;
    in.LogicalAddress = 1;
    in.AddressSize = 3;
    in.ClientAddress = 17;
    in.RefTypeIndex = 0;
    in.SecurityIndex = 1;
    in.Password = "1234#41";
    // CreateReadListRequest turns the dialog inputs into a one-off read-list request that is
    // already marked as sent and signalled.
    const std::unique_ptr<app::TRequestItem> r = app::CreateReadListRequest(in);
    EXPECT_EQ(r->FSubType, app::rstReadList);
    EXPECT_EQ(r->FType, parser::rtOnce);
    EXPECT_TRUE(r->FIsSent);
    EXPECT_TRUE(r->FCronSignalled);
    // The same address-size rule as the map applies: 3 is not an accepted size, so the request
    // uses 1.
    EXPECT_EQ(r->Params.nAddrSize, 1);
    EXPECT_EQ(r->Params.nClientAddress, 17);
    EXPECT_EQ(r->Params.nServerPhysicalAddress, 17);
    EXPECT_TRUE(r->Params.bLogicalRef);
    // Security index 1 selects low authentication with the password as bytes. As the expected
    // bytes show, "#" followed by two hex digits stands for the single byte those digits give.
    EXPECT_EQ(r->Params.aAuthentication, dlms::atLow);
    EXPECT_EQ(r->Params.aPassword, (dlms::TBytes{'1', '2', '3', '4', 'A'}));
    // A read-list request waits 5000 ms for each response.
    EXPECT_EQ(r->Params.dwResponseTimeout, 5000u);
    in.SecurityIndex = 0;
    EXPECT_TRUE(app::CreateReadListRequest(in)->Params.aPassword.empty()) << "no password without security";
}

// ---------------------------------------------------------------------------------------------------------
// The one-off request against the simulated meter, replies on a data thread

class TThreadedSimOwner : public apptest::TRecordingOwner {
public:
    // FSim runs the simulated meter behind a wrapper link with the empty fault list. FData is
    // declared last, so the data thread starts only after every other member exists; moving it up
    // would let DataThread touch unbuilt members.
    TThreadedSimOwner(metersim::TSimMeter& meter)
        : FSim(meter, metersim::TSimLinkKind::Wrapper, FFaults, 1, 1, false, 9600, nullptr),
          FData([this] { DataThread(); }) {}
    // The data thread is stopped and joined before any member it uses is destroyed.
    ~TThreadedSimOwner() override { StopData(); }

    // FStop is set under FLock so that the wait predicate in DataThread sees it. Replies still
    // pending are dropped. The join only runs while the thread is joinable, so a second call does
    // nothing.
    void StopData() {
        {
            std::lock_guard<std::mutex> g(FLock);
            FStop = true;
        }
        FCv.notify_all();
        if (FData.joinable()) FData.join();
    }

    // Called under the sequencer's locks (by whichever thread sends).
    std::int32_t HostSend(const dlms::TBytes& bytes) override {
        const std::int32_t r = apptest::TRecordingOwner::HostSend(bytes);
        // The stage is taken at send time so that the data thread can tell which reply answers the
        // association-view request.
        const bool view = Conn.Stage == app::STAGE_CONN_GET_ASSOC_VIEW_REQ;
        std::vector<metersim::TSimOutput> out;
        // The simulator may answer a frame with several outputs or with none. Only non-empty
        // outputs are queued, in order.
        FSim.Feed(bytes.data(), bytes.size(), out);
        {
            std::lock_guard<std::mutex> g(FLock);
            for (auto& o : out)
                if (!o.FBytes.empty()) FPending.push_back({std::move(o.FBytes), view});
        }
        // The notify comes after the lock is released, so the woken data thread can take FLock at
        // once.
        FCv.notify_all();
        return r;
    }
    // What the device client keeps of a value.
    void StoreReadValue(int index, const dlms::TDlmsValue& value) override {
        // The index is the entry's position in ReadReqObis. The value is converted with the type
        // that was asked for, while ValueType records the type that actually arrived.
        app::TReqObisCode& e = Conn.ReadReqObis()[static_cast<std::size_t>(index)];
        e.Received = true;
        e.Value = app::ValueToVariantTyped(value, e.DataType);
        e.ValueType = app::DataTypeOfValue(value);
        // An attribute 3 answer carries scaler and unit. They are also copied onto the register
        // object with the same logical name, if there is one.
        if (e.AttrId == 3)
            if (auto* reg = dynamic_cast<dlms::TQxDLMSRegister*>(Conn.GetObjects().FindByLN(0, e.Code))) {
                std::int32_t exponent = 0;
                std::uint8_t unit = 0;
                dlms::TQxDLMSRegister::ParseScalerUnit(value, exponent, unit);
                reg->FScaler = exponent;
                reg->SetUnit(unit);
            }
    }
    // The hook runs on the data thread before the text is built, which lets a test hold the reply
    // handler at this point.
    void ObjectsToXml(app::TRequestItem& request, std::string& text) override {
        if (OnObjectsToXml) OnObjectsToXml();
        text = app::ObjectsToXmlText(Conn.GetObjects(), &request);
    }
    // The text is completed only while a request is current. After the request is released, a late
    // reply changes nothing.
    void CompleteReadListResult() override {
        if (Conn.LastRequest) app::CompleteReadListText(Conn.LastRequest->ResultData, Conn.ReadReqObis());
    }

    std::function<void()> OnViewAnswer;    // data thread, before the association view is handed over
    std::function<void()> OnObjectsToXml;  // data thread, inside the reply handler
    // Counts the replies handed to Receive. Tests poll it from the main thread, hence the atomic.
    std::atomic<int> Delivered{0};

private:
    // Takes one pending reply at a time and releases FLock before the hook and Receive run.
    // Receive can make the sequencer send the next frame, which calls HostSend on this same
    // thread, and HostSend locks FLock.
    void DataThread() {
        for (;;) {
            std::pair<dlms::TBytes, bool> next;
            {
                std::unique_lock<std::mutex> g(FLock);
                FCv.wait(g, [&] { return FStop || !FPending.empty(); });
                // Stopping wins over pending replies: whatever is still queued is never delivered.
                if (FStop) return;
                next = std::move(FPending.front());
                FPending.pop_front();
            }
            // The hook runs before Receive, so a test can hold back the association-view answer.
            if (next.second && OnViewAnswer) OnViewAnswer();
            Receive(next.first);
            ++Delivered;
        }
    }

    // FFaults is declared before FSim because FSim takes it in its constructor.
    const std::vector<metersim::TFaultRule> FFaults;
    metersim::TSimConnection FSim;
    std::mutex FLock;
    std::condition_variable FCv;
    std::deque<std::pair<dlms::TBytes, bool>> FPending;
    bool FStop = false;
    std::thread FData;
};

// A read-list request as the command makes it, over the wrapper to the simulator's logical device 1.
template <class T = app::TRequestItem>
std::unique_ptr<T> WrapperReadList() {
    // The template lets a derived request type stand in, so a test can watch its destruction.
    // Type, subtype and parameters are copied from the request the command itself builds. The
    // interface is then switched to the wrapper, with address size 0.
    auto r = std::make_unique<T>();
    const std::unique_ptr<app::TRequestItem> made = app::CreateReadListRequest(app::TReadListInputs{17, 1, 1, 16, 0, 0, ""});
    r->FSubType = made->FSubType;
    r->FType = made->FType;
    r->FIsSent = true;
    r->Params = made->Params;
    r->Params.aInterfaceType = dlms::TInterfaceType::WRAPPER;
    r->Params.nAddrSize = 0;
    return r;
}

class SpecialRequestRef : public ::testing::TestWithParam<bool> {};

TEST_P(SpecialRequestRef, ReadsTheSimulatedMetersListValuesUnitsAndName) {
    // The parameter picks logical-name or short-name referencing for the whole read.
    const bool logicalNames = GetParam();
    metersim::TManualClock simClock(1767225600000LL);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
    TThreadedSimOwner o(*meter);
    // The queue is unpaused beforehand so the test can check that RunSpecialRequest leaves the
    // pause as it found it.
    o.Queue.SetPaused(false);
    auto request = WrapperReadList();
    request->Params.bLogicalRef = logicalNames;
    // RunSpecialRequest blocks until the result is ready. The data thread is stopped right after,
    // so no replies arrive during the checks.
    const app::TSpecialRequestResult r = app::RunSpecialRequest(o.Conn, o.Queue, std::move(request));
    o.StopData();
    ASSERT_TRUE(r.Success) << r.Message;
    if (!logicalNames) {
        // With short names, at least one register line must carry its short name.
        EXPECT_NE(r.Text.find(" sn=\"$"), std::string::npos) << r.Text;
    }
    // The name the simulated meter reports becomes the Name element at the very start of the text.
    EXPECT_EQ(r.Text.rfind("<Name>SIM0000000017</Name> <Function num=\"1\" name=\"OBIS\">\r\n", 0), 0u) << r.Text;
    // Units and scales come from the registers' attribute 3 answers. A scaler of 0, as on the
    // energy register, adds no scale attribute.
    EXPECT_NE(r.Text.find("obis=\"1.0.32.7.0.255\" unit=\"V\" scale=\"0.1\" datatype=\""), std::string::npos) << r.Text;
    EXPECT_NE(r.Text.find("obis=\"1.0.31.7.0.255\" unit=\"A\" scale=\"0.01\""), std::string::npos) << r.Text;
    EXPECT_NE(r.Text.find("obis=\"1.0.1.8.0.255\" unit=\"Wh\" datatype=\"dword\""), std::string::npos) << r.Text;
    EXPECT_NE(r.Text.find("obis=\"0.0.1.0.0.255\" datatype=\"datetime\""), std::string::npos) << r.Text;
    // After the request, none is left in the list and the connection no longer points at one.
    EXPECT_EQ(o.Queue.RequestList().Count(), 0) << "the request is freed";
    EXPECT_FALSE(o.Queue.Paused()) << "the queue's pause is restored";
    EXPECT_EQ(o.Conn.LastRequest, nullptr);
}

// The parameter names appear in the test names.
INSTANTIATE_TEST_SUITE_P(Referencing, SpecialRequestRef, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "LogicalNames" : "ShortNames"; });

// A request item that reports its destruction.
struct TWatchedRequest : app::TRequestItem {
    // The flag is static because RunSpecialRequest owns the item and destroys it, so the test can
    // only learn of the destruction through a flag outside the object.
    static std::atomic<bool> Destroyed;
    ~TWatchedRequest() override { Destroyed = true; }
};
std::atomic<bool> TWatchedRequest::Destroyed{false};

// The wait ends (5 s without a frame sent) while the data thread is inside the reply handler of this very
// request: the request is released only after that handler is done, and the reply after it finds nothing.
TEST(SpecialRequest, LateReplyNeverTouchesTheFreedRequest) {
    // The fake clock drives the sequencer's timeout, while the simulator keeps its own manual
    // clock.
    parser_test::TFakeClock clock;
    metersim::TManualClock simClock(1767225600000LL);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
    TThreadedSimOwner o(*meter);
    TWatchedRequest::Destroyed = false;

    std::mutex m;
    std::condition_variable cv;
    bool proceed = false, inHandler = false;
    bool destroyedInHandler = false;
    // TCtx is handed to the message window as its user pointer. fn is assigned afterwards, so the
    // lambda can capture the local state.
    struct TCtx {
        std::function<void()> fn;
    } ctx;
    // On the waiting (command) thread, inside its message dispatch: the silence runs out.
    ctx.fn = [&] {
        // The clock moves one second past the special-request timeout, so the next timeout check
        // ends the wait.
        clock.Advance(app::kSpecialRequestTimeoutMs + 1000);
        std::unique_lock<std::mutex> g(m);
        proceed = true;
        cv.notify_all();
        // Dispatch returns only once the data thread is inside the reply handler, so the command
        // thread's timeout check finds that handler running.
        cv.wait_for(g, 2s, [&] { return inHandler; });
    };
    // The window belongs to this thread, which waits inside RunSpecialRequest, so WM_USER is
    // handled there.
    const plat::WindowHandle window = plat::CreateMessageWindow(
        [](void* c, plat::WindowHandle, std::uint32_t msg, plat::WPARAM, plat::LPARAM) -> plat::LRESULT {
            if (msg == plat::WM_USER) static_cast<TCtx*>(c)->fn();
            return 0;
        },
        &ctx);
    ASSERT_NE(window, 0u);
    // This runs on the data thread before the view reply is processed. It hands the timeout to the
    // command thread and then waits until the clock has moved.
    o.OnViewAnswer = [&] {
        plat::PostMessage(window, plat::WM_USER, 0, 0);
        std::unique_lock<std::mutex> g(m);
        // Each wait is capped at 2 s, so a wrong order fails the checks instead of hanging the
        // test.
        cv.wait_for(g, 2s, [&] { return proceed; });
    };
    o.OnObjectsToXml = [&] {
        {
            std::lock_guard<std::mutex> g(m);
            inHandler = true;
        }
        cv.notify_all();
        // Give the command thread every chance to free the request now.
        for (int i = 0; i < 50 && !TWatchedRequest::Destroyed; ++i) std::this_thread::sleep_for(10ms);
        destroyedInHandler = TWatchedRequest::Destroyed;
    };

    const app::TSpecialRequestResult r = app::RunSpecialRequest(o.Conn, o.Queue, WrapperReadList<TWatchedRequest>());
    // By the time RunSpecialRequest returns, the request has been freed.
    EXPECT_TRUE(TWatchedRequest::Destroyed);
    // Whatever the meter still answers is dropped: nothing more is sent.
    for (int i = 0; i < 200 && o.Delivered < 3; ++i) std::this_thread::sleep_for(5ms);
    const std::size_t sent = o.Sent.size();
    std::this_thread::sleep_for(50ms);
    o.StopData();
    plat::DestroyMessageWindow(window);

    EXPECT_FALSE(destroyedInHandler) << "freed while the reply handler still used it";
    EXPECT_EQ(o.Sent.size(), sent);
    ASSERT_FALSE(o.Completions.empty());
    // The last completion reported for the request is a cancel.
    EXPECT_EQ(o.Completions.back(), parser::rcsCancel);
    EXPECT_EQ(o.Conn.LastRequest, nullptr);
    EXPECT_EQ(o.Conn.SpecialRequestCompleted, nullptr);
    // The object list was built before the wait ended: the command still has it (without values).
    EXPECT_TRUE(r.Success);
    EXPECT_NE(r.Text.find("<Function"), std::string::npos);
    // No Name element is present because the values were never completed into the text.
    EXPECT_EQ(r.Text.find("<Name>"), std::string::npos);
}

TEST(SpecialRequest, NothingSentOrNothingAnswered) {
    metersim::TManualClock simClock(1767225600000LL);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
    {
        TThreadedSimOwner o(*meter);
        // The send reports -5. The command then ends with the no-communication message and leaves
        // no request behind.
        o.SendResults = {-5};
        const app::TSpecialRequestResult r = app::RunSpecialRequest(o.Conn, o.Queue, WrapperReadList());
        EXPECT_FALSE(r.Success);
        EXPECT_EQ(r.Message, "!MsgNoComm");
        EXPECT_EQ(o.Queue.RequestList().Count(), 0);
    }
    {
        parser_test::TFakeClock clock;
        TThreadedSimOwner o(*meter);
        std::atomic<bool> done{false};
        // The view never arrives in time: time passes until the command gave up, then it comes.
        o.OnViewAnswer = [&] {
            while (!done) {
                clock.Advance(50);
                std::this_thread::sleep_for(1ms);
            }
        };
        // Any reply that arrives after the end must not reach the reply handler.
        o.OnObjectsToXml = [] { ADD_FAILURE() << "a reply after the end reached the handler"; };
        const app::TSpecialRequestResult r = app::RunSpecialRequest(o.Conn, o.Queue, WrapperReadList());
        // Setting done releases the held reply, and StopData then drops what is left and joins the
        // thread.
        done = true;
        o.StopData();
        EXPECT_FALSE(r.Success);
        EXPECT_EQ(r.Message, "!MsgReqTimeout");
        EXPECT_EQ(o.Queue.RequestList().Count(), 0);
    }
}

// ---------------------------------------------------------------------------------------------------------
// "SendRegMapInfo"

// A one-connection HTTP server on the loopback address: keeps the request, answers with the given status.
class TLoopbackHttp {
public:
    // The socket is bound to the loopback address with port 0, so the system picks a free port,
    // which getsockname reads back. Only one connection is accepted.
    explicit TLoopbackHttp(std::string answer, bool silent = false) : FAnswer(std::move(answer)), FSilent(silent) {
        FFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(FFd, 1);
        socklen_t len = sizeof(a);
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        // The serving thread starts last, after FPort and the listening socket are ready.
        FThread = std::thread([this] { Serve(); });
    }
    // shutdown wakes an accept that is still blocked, so the join does not hang when no client
    // ever connected. Serve then sees a negative result and returns.
    ~TLoopbackHttp() {
        ::shutdown(FFd, SHUT_RDWR);
        ::close(FFd);
        if (FThread.joinable()) FThread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/report.php"; }
    // Joining first means the request text is complete and no longer being written when it is
    // returned.
    std::string Request() {
        if (FThread.joinable()) FThread.join();
        return FRequest;
    }

private:
    // Serve reads until the header end plus Content-Length body bytes have arrived, or until the
    // peer closes. A header ending at offset 200 with Content-Length 50 gives a target of 254
    // bytes.
    void Serve() {
        const int c = ::accept(FFd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::size_t want = std::string::npos;
        while (FRequest.size() < want) {
            const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            FRequest.append(buf, static_cast<std::size_t>(n));
            const std::size_t head = FRequest.find("\r\n\r\n");
            const std::size_t cl = FRequest.find("Content-Length: ");
            if (head != std::string::npos && cl != std::string::npos && want == std::string::npos)
                want = head + 4 + std::stoul(FRequest.substr(cl + 16));
        }
        // Silent mode keeps the connection open for 1 s without answering, which lets the client's
        // own timeout be measured.
        if (FSilent) {
            std::this_thread::sleep_for(1s);
        } else {
            ::send(c, FAnswer.data(), FAnswer.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }
    std::string FAnswer;
    bool FSilent;
    int FFd = -1;
    int FPort = 0;
    std::string FRequest;
    std::thread FThread;
};

class RegMapUpload : public ::testing::Test {
protected:
    // Each process gets its own temporary folder holding a map whose secrets sit both in
    // attributes and in elements. The folder list names this same folder with a trailing slash.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("dlms_regmap_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        map = (dir / "ABB AB [01].xml").string();
        // The \xB5 byte is not UTF-8 on its own, and the upload must pass it on unchanged.
        std::ofstream(map, std::ios::binary)
            << "<Device name=\"ABB AB [01]\" logicaladdr=\"1\" physicaladdr=\"17\" clientaddr=\"16\" logicalref=\"1\" "
               "security=\"1\" password=\"TopSecret1\" addrsize=\"2\" BlockCipherKey=\"A0B1C2D3\" "
               "PassPhrase=\"Phrase9\">\r\n"
               " <Function num=\"1\" name=\"OBIS\">\r\n  <Register type=\"Register\" obis=\"1.0.1.8.0.255\" "
               "unit=\"\xB5V\" datatype=\"dword\" />\r\n <AuthenticationKey>D0D1</AuthenticationKey>\r\n"
               " <ClientSECRET>Hidden7</ClientSECRET><Pass>Pw8</Pass>\r\n"
               " </Function>\r\n</Device>\r\n";
    }
    void TearDown() override {
        ::unsetenv(app::kRegMapEndpointVar);
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::string map;
    std::vector<std::string> folders{std::filesystem::temp_directory_path().string() + "/dlms_regmap_" +
                                     std::to_string(::getpid()) + "/"};
};

TEST_F(RegMapUpload, PostsTheMapWithoutSecretsAndTheFormFields) {
    // The server answers 200 with an empty body, which the upload takes as success.
    TLoopbackHttp server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ::setenv(app::kRegMapEndpointVar, server.Url().c_str(), 1);
    // SendRegMapInfo reads the endpoint URL from the environment variable set just above.
    ASSERT_NO_THROW(app::SendRegMapInfo(map, folders));
    const std::string req = server.Request();
    EXPECT_EQ(req.rfind("POST /report.php HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
    // Besides the file, the form carries two fixed text fields, tpl and product.
    EXPECT_NE(req.find("name=\"tpl\"\r\n\r\neureka\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("name=\"product\"\r\n\r\nMODBUS\r\n"), std::string::npos) << req;
    // The file part keeps the map's own file name, spaces and brackets included.
    EXPECT_NE(req.find("name=\"file\"; filename=\"ABB AB [01].xml\"\r\nContent-Type: text/xml"), std::string::npos);
    EXPECT_NE(req.find("obis=\"1.0.1.8.0.255\" unit=\"\xB5V\""), std::string::npos) << "code-page bytes unchanged";
    EXPECT_NE(req.find("addrsize=\"2\""), std::string::npos);
    // Neither the secret values nor the names of the attributes and elements that hold them may
    // appear in the request.
    for (const char* secret : {"TopSecret1", "password", "A0B1C2D3", "D0D1", "AuthenticationKey", "Phrase9", "Hidden7", "Pw8"})
        EXPECT_EQ(req.find(secret), std::string::npos) << secret;
}

TEST_F(RegMapUpload, ErrorsOfTheCommand) {
    // No endpoint configured.
    EXPECT_THROW(
        {
            try {
                app::SendRegMapInfo(map, folders);
            } catch (const std::runtime_error& e) {
                // The message names the variable so that the user knows what to set. The rethrow
                // lets EXPECT_THROW see the error.
                EXPECT_NE(std::string(e.what()).find(app::kRegMapEndpointVar), std::string::npos) << e.what();
                throw;
            }
        },
        std::runtime_error);
    ::setenv(app::kRegMapEndpointVar, "https://example.invalid/x", 1);
    // An https endpoint is refused, in line with ParseHttpUrl accepting only http below.
    EXPECT_THROW(app::SendRegMapInfo(map, folders), std::runtime_error);
    {
        TLoopbackHttp server("HTTP/1.1 500 Internal Server Error\r\n\r\n");
        ::setenv(app::kRegMapEndpointVar, server.Url().c_str(), 1);
        EXPECT_THROW(app::SendRegMapInfo((dir / "missing.xml").string(), folders), std::runtime_error) << "missing file";
        // A 500 status counts as a refusal and is thrown as an error.
        EXPECT_THROW(app::SendRegMapInfo(map, folders), std::runtime_error) << "refused by the endpoint";
    }
    // A map that is no XML cannot be cleaned, so it is not sent.
    std::ofstream((dir / "bad.xml").string()) << "<Device password=\"x\"";
    // Text that is not XML makes StripMapSecrets throw instead of passing the text through
    // uncleaned.
    EXPECT_THROW(app::StripMapSecrets("<Device password=\"x\""), std::runtime_error);
}

// Only a map file lying in a map folder is uploaded: any other file the command names is refused before
// anything is read or sent.
TEST_F(RegMapUpload, OnlyMapsOfTheMapFoldersLeave) {
    // Only the last, valid call in this test reaches the server.
    TLoopbackHttp server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ::setenv(app::kRegMapEndpointVar, server.Url().c_str(), 1);
    // A folder beside the map folder, holding a file the command must never send.
    const std::filesystem::path outside = dir.parent_path() / ("dlms_regmap_outside_" + std::to_string(::getpid()));
    std::filesystem::create_directories(outside);
    std::ofstream((outside / "secret.xml").string()) << "<Device name=\"elsewhere\"/>";
    std::ofstream((dir / "notes.txt").string()) << "<Device name=\"text\"/>";
    // The link lies inside the map folder but points outside it, so the path has to be resolved
    // before the folder check.
    std::filesystem::create_symlink(outside / "secret.xml", dir / "link.xml");
    std::filesystem::create_directories(dir / "sub");
    std::ofstream((dir / "sub" / "deeper.xml").string()) << "<Device name=\"deeper\"/>";
    // Every case must be refused with the same message before anything is read or sent.
    const std::string cases[] = {
        (outside / "secret.xml").string(),
        (dir / "link.xml").string(),                                  // a link out of the folder
        (dir / ".." / outside.filename() / "secret.xml").string(),     // ".." out of the folder
        (dir / "notes.txt").string(),                                 // not a map file
        (dir / "sub" / "deeper.xml").string(),                        // not directly in the folder
        (dir / "sub").string(),
        "",
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        // try and catch are used instead of EXPECT_THROW so the message can be checked and a call
        // that succeeds is recorded as sent.
        try {
            app::SendRegMapInfo(path, folders);
            ADD_FAILURE() << "sent";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("no register map of a map folder"), std::string::npos) << e.what();
        }
    }
    // A real map is refused when the folder list does not contain its folder.
    EXPECT_THROW(app::SendRegMapInfo(map, {outside.string()}), std::runtime_error) << "a map of another folder";
    // A path with ".." that stays in the folder is the map itself.
    ASSERT_NO_THROW(app::SendRegMapInfo((dir / "sub" / ".." / "ABB AB [01].xml").string(), folders));
    // Request joins the server thread, so the whole upload has been read by then.
    EXPECT_NE(server.Request().find("filename=\"ABB AB [01].xml\""), std::string::npos);
    std::filesystem::remove_all(outside);
}

TEST(HttpPost, SilentEndpointTimesOutAndUrlsAreChecked) {
    TLoopbackHttp server("", true);
    const auto start = std::chrono::steady_clock::now();
    // The client timeout is 200 ms while the server stays silent for 1 s. Ending before 900 ms
    // shows that the client's timeout fired and not the server's close.
    EXPECT_THROW(app::HttpPostMultipart(server.Url(), {{"tpl", "", "", "eureka"}}, 200), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

    struct UrlCase {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* path;
    };
    // Accepted URLs: the scheme is matched without regard to case, the port defaults to 80 and the
    // path to "/", a bracketed IPv6 host is returned without brackets, a query is kept and a
    // fragment is dropped. Refused: an empty port, an unclosed bracket, https, an empty host, a
    // port above 65535, user info and a space in the path.
    const UrlCase cases[] = {
        {"http://support.example/upload", true, "support.example", "80", "/upload"},
        {"HTTP://127.0.0.1:8080", true, "127.0.0.1", "8080", "/"},
        {"http://[::1]:81/a?b=c", true, "::1", "81", "/a?b=c"},
        {"http://support.example", true, "support.example", "80", "/"},
        {"http://[::1]", true, "::1", "80", "/"},
        {"http://support.example?x=1", true, "support.example", "80", "/?x=1"},
        {"http://support.example:8080#top", true, "support.example", "8080", "/"},
        {"http://support.example/a/b#top", true, "support.example", "80", "/a/b"},
        {"http://support.example:/", false, "", "", ""},
        {"http://[::1/", false, "", "", ""},
        {"https://support.example/", false, "", "", ""},
        {"http://:80/", false, "", "", ""},
        {"http://host:99999/", false, "", "", ""},
        {"http://user@host/", false, "", "", ""},
        {"http://host/a b", false, "", "", ""},
    };
    for (const UrlCase& c : cases) {
        app::THttpUrl u;
        EXPECT_EQ(app::ParseHttpUrl(c.url, u), c.ok) << c.url;
        // After a refused parse, the host, port and path are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(u.Host, c.host);
        EXPECT_EQ(u.Port, c.port);
        EXPECT_EQ(u.Path, c.path);
    }
}

}  // namespace
