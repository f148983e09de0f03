// Device client and data source: host data calls in, requests out through the host's send function, and
// named, scaled rows with client and server addresses, delivered once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/PluginDM_Client.h"
#include "platform/HostMemory.h"
#include "tests/app/app_test_support.h"
#include "tests/parser/parser_test_support.h"
#include "tests/parser/data_call_support.h"
#include "tests/plugin/test_module_host.h"

using apptest::Aare;
using apptest::Hex;
using apptest::TScriptedMeter;
using lumo::RecGet;
using lumo::RecSet;
namespace rec = lumo::rec;

namespace {

// Holds the hex text of every buffer the module hands to the host send function, in send order;
// SetUp clears it for each test.
std::vector<std::string> gHostSent;
// A nonzero value is returned from every send instead of the count, which lets a test make sends
// report -12.
std::int32_t gHostResult = 0;  // 0: the byte count

std::int32_t PLAT_STDCALL HostSendFn(std::uint32_t, std::uint32_t, std::uint32_t count, std::uint32_t, std::uint32_t,
                                     const void* bytes, std::uint32_t) {
    // A null buffer is recorded as an empty entry rather than read.
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    gHostSent.push_back(Hex(dlms::TBytes(p, p + (p ? count : 0))));
    return gHostResult ? gHostResult : static_cast<std::int32_t>(count);
}

using parser_test::TDataCall;

// The reply to the object-list request used by the first test; the second test sends the same
// start with its second element cut short.
const std::string kObjectList = "C401C100" "0102"
                                "0204" "120003" "1100" "09060100010800FF" "0202" "0100" "0100"
                                "0204" "120001" "1100" "09060000600100FF" "0202" "0100" "0100";

class ClientTest : public testhost::ModuleTest {
protected:
    std::unique_ptr<parser_test::TFakeClock> clock;
    parser::TDataSourceScheduled* ds = nullptr;
    app::TSerialPortDM* sp = nullptr;
    std::string dataDir;

    void SetUp() override {
        // The directory is named after the process id so that separate test processes do not share
        // it. It is emptied before use so that a cache file from an earlier run cannot satisfy the
        // checks.
        dataDir = (std::filesystem::temp_directory_path() / ("dlms_client_" + std::to_string(::getpid()))).string();
        std::filesystem::remove_all(dataDir);
        ::setenv("DLMS_COMMON_APPDATA", dataDir.c_str(), 1);
        // The environment variable set just above is already in place when the module host starts
        // here.
        testhost::ModuleTest::SetUp();
        clock = std::make_unique<parser_test::TFakeClock>();
        // Every request the module sends ends up in gHostSent through HostSendFn.
        Plugin->Vantor_SendDataEx = &HostSendFn;
        gHostSent.clear();
        gHostResult = 0;
        // The data source id 3 and name COM1 reappear in the row as DATA_SOURCE_ID and
        // DATA_SOURCE_NAME, and in the cache file name.
        sp = new app::TSerialPortDM(Plugin);
        sp->FDataSourceID = 3;
        sp->FDataSourceName = "COM1";
        ds = sp;
        // One master request, polled every 60000 ms, addresses server 17/1 from client 16 with two
        // address bytes; its two response items name the values the row carries.
        auto* r = new app::TRequestItem();
        r->FReqEnabled = true;
        r->FType = parser::rtEvery;
        r->aExportMode.Mode = parser::rtEvery;
        r->FPollInterval = 60000;
        r->Params.nClientAddress = 16;
        r->Params.nServerLogicalAddress = 1;
        r->Params.nServerPhysicalAddress = 17;
        r->Params.nAddrSize = 2;
        r->Params.bLogicalRef = true;
        r->Params.dwResponseTimeout = 2000;
        app::TResponseItem* e = r->AddResponse();
        e->Name = "ENERGY";
        e->ObisCode = "1.0.1.8.0.255";
        app::TResponseItem* s = r->AddResponse();
        s->Name = "SERIAL";
        s->ObisCode = "0.0.96.1.0.255";
        s->DataType = dlms::dtVisibleString;
        sp->Queue().RequestList().Add(r);
    }
    void TearDown() override {
        // The directory is removed only after the module host has been torn down.
        parser::TDataSourceScheduled::FreeDataSource(ds);
        clock.reset();
        testhost::ModuleTest::TearDown();
        ::unsetenv("DLMS_COMMON_APPDATA");
        std::filesystem::remove_all(dataDir);
    }
    // Finds the per-connection client by id under the read lock. It returns null when there is no
    // client with that id or when the client is not a TDlmsClient. The pointer is still used after
    // the lock is released.
    app::TDlmsClient* Client(std::uint32_t id) {
        auto* l = sp->ParserClients().LockRead();
        auto* c = dynamic_cast<app::TDlmsClient*>(static_cast<parser::TCustomParserClient*>(l->GetValue(id)));
        sp->ParserClients().UnlockRead();
        return c;
    }
};

}  // namespace

TEST_F(ClientTest, ScheduledReadBecomesOneNamedScaledRowDeliveredOnce) {
    // The second argument is the client id that Client(7) looks up below.
    TDataCall call(3, 7, "10.0.0.9:4059");
    call.Event(*sp, 0x101);  // the peer connected: a client with copies of the master items
    app::TDlmsClient* c = Client(7);
    ASSERT_NE(c, nullptr);
    // A queue tick opens the connection, so the first recorded send is the link setup.
    c->FQueue->QueueTimer(nullptr);
    ASSERT_EQ(gHostSent.size(), 1u);
    EXPECT_EQ(gHostSent[0].substr(0, 14), "7EA00802232193") << "SNRM to server 17/1 in two address bytes";
    TScriptedMeter meter(false, 145);
    call.Send(*sp, meter.UA());
    // After the meter's UA, the client moves on to association.
    ASSERT_EQ(c->Conn().Stage, app::STAGE_CONN_AARQ_REQ);
    call.Send(*sp, meter.Pdu(Aare()));
    // The meter tells its logical device name ("ABCDEF"), then its object list is read.
    EXPECT_NE(gHostSent.back().find("000100002A0000FF02"), std::string::npos) << "get 0.0.42.0.0.255 attribute 2";
    call.Send(*sp, meter.Pdu("C401C100" "0906414243444546"));
    call.Send(*sp, meter.Pdu(kObjectList));
    ASSERT_EQ(c->Conn().Stage, app::STAGE_READ_DATA_REQ) << LogText();
    // Neither the association nor the object list produces a row.
    EXPECT_EQ(call.Out.GetCount(), 0);
    // The reply in two blocks of bytes: the row comes with the second.
    const dlms::TBytes reply = meter.Pdu("C403C103" "00" "02020FFF161E" "00" "06000008FD" "00" "0A03414243");
    // The first seven bytes alone yield no row; the row appears only once the rest of the reply
    // arrives.
    call.Send(*sp, dlms::TBytes(reply.begin(), reply.begin() + 7));
    EXPECT_EQ(call.Out.GetCount(), 0);
    call.Send(*sp, dlms::TBytes(reply.begin() + 7, reply.end()));
    // Exactly one result slot is filled.
    EXPECT_EQ(RecGet<std::int32_t>(&call.Rec, rec::Result + rec::SlotCount), 1) << "one row";
    EXPECT_EQ(call.Value("ENERGY"), "230.1");
    // 2301 with scaler -1 is divided by ten: multiplying by 0.1 would give 230.10000000000002.
    EXPECT_EQ(call.Out.FindItem("ENERGY")->Value.AsDouble(), 230.1);
    EXPECT_EQ(call.Value("SERIAL"), "ABC");
    EXPECT_EQ(call.Value("CLIENT_ADDRESS"), "16");
    EXPECT_EQ(call.Value("SERVER_ADDRESS"), "145");
    EXPECT_EQ(call.Value("DATA_SOURCE_ID"), "3");
    EXPECT_EQ(call.Value("DATA_SOURCE_NAME"), "COM1");
    std::vector<std::string> names;
    for (int i = 0; i < call.Out.GetCount(); ++i) names.push_back(call.Out.GetItem(i)->Name);
    EXPECT_EQ(names.size(), 11u) << "six standard fields, two addresses, two values, the end of the row";

    // Idle for 3000 ms: the queue's tick disconnects; the answer to the DISC carries no row again.
    clock->Advance(3000);
    c->FQueue->QueueTimer(nullptr);
    EXPECT_EQ(gHostSent.back().substr(0, 14), "7EA00802232153");
    call.Send(*sp, meter.DiscUA());
    EXPECT_EQ(call.Out.GetCount(), 0);
    EXPECT_EQ(c->Conn().State, app::csDisconnected);
    // The object list was cached for this meter under the data source's name, the meter's name and the client.
    EXPECT_TRUE(std::filesystem::exists(Plugin->ModuleDataPath("", false) + "dev__COM1-ABCDEF@16.xml"));
}

// The parser reports an error, the connection keeps no objects, and no dev_ cache file is written.
TEST_F(ClientTest, AnObjectListThatFailsToParseIsNoListOfTheMeter) {
    TDataCall call(3, 7, "10.0.0.9:4059");
    call.Event(*sp, 0x101);
    app::TDlmsClient* c = Client(7);
    ASSERT_NE(c, nullptr);
    c->FQueue->QueueTimer(nullptr);
    TScriptedMeter meter(false, 145);
    call.Send(*sp, meter.UA());
    call.Send(*sp, meter.Pdu(Aare()));
    call.Send(*sp, meter.Pdu("C401C100" "0906414243444546"));
    // One good element, then one of three items: the list breaks off after the first object.
    call.Send(*sp, meter.Pdu("C401C100" "0102"
                             "0204" "120003" "1100" "09060100010800FF" "0202" "0100" "0100"
                             "0203" "120001" "1100" "09060000600100FF"));
    EXPECT_NE(LogText().find("Invalid structure format."), std::string::npos) << LogText();
    EXPECT_TRUE(c->Conn().GetObjects().Empty()) << "the objects parsed before the fault are dropped";
    std::error_code ec;
    // rfind(..., 0) tests for the prefix, so no file in the module data path may begin with dev_,
    // the prefix of cached object lists.
    for (const auto& f : std::filesystem::directory_iterator(Plugin->ModuleDataPath("", false), ec))
        EXPECT_NE(f.path().filename().string().rfind("dev_", 0), 0u) << f.path();
}

TEST_F(ClientTest, ClosedChannelIsRetriedLater) {
    TDataCall call(3, 7, "10.0.0.9:4059");
    call.Event(*sp, 0x101);
    app::TDlmsClient* c = Client(7);
    ASSERT_NE(c, nullptr);
    // With sends returning -12, the tick puts the data source to sleep, arms the between-request
    // timeout and leaves the client disconnected.
    gHostResult = -12;
    c->FQueue->QueueTimer(nullptr);
    EXPECT_TRUE(sp->DataSourceCloseSleep);
    EXPECT_FALSE(c->FQueue->BetweenReqTimeout.IsClear());
    EXPECT_EQ(c->Conn().State, app::csDisconnected);
    gHostResult = 0;
    // After 1000 ms, with sends succeeding again, the next tick clears the sleep and starts
    // connecting.
    clock->Advance(1000);
    c->FQueue->QueueTimer(nullptr);
    EXPECT_FALSE(sp->DataSourceCloseSleep);
    EXPECT_EQ(c->Conn().State, app::csConnecting);
    // The channel closes: the request in flight is cancelled and nothing is sent.
    const std::size_t sent = gHostSent.size();
    call.Event(*sp, 0x102);
    EXPECT_EQ(c->Conn().State, app::csDisconnected);
    EXPECT_EQ(gHostSent.size(), sent);
}

TEST_F(ClientTest, ReloadingTheItemsCancelsTheRequestInFlight) {
    TDataCall call(3, 7, "10.0.0.9:4059");
    call.Event(*sp, 0x101);
    app::TDlmsClient* c = Client(7);
    ASSERT_NE(c, nullptr);
    c->FQueue->QueueTimer(nullptr);
    ASSERT_EQ(c->Conn().LastRequest != nullptr, true);
    // A new configuration: the client's copies are freed and made again.
    sp->RestartQueueTimer(true, true);
    EXPECT_EQ(c->Conn().LastRequest, nullptr);
    const std::size_t sent = gHostSent.size();
    TScriptedMeter meter(false, 145);
    call.Send(*sp, meter.UA());  // the late answer meets no freed item and drives nothing
    EXPECT_EQ(gHostSent.size(), sent);
    EXPECT_EQ(call.Out.GetCount(), 0);
}

// Hint 0 keeps the value's own kind. An octet string is shown as hex unless hint 10 asks for text.
// A one-element array becomes its element, and an empty value gives null.
TEST(ClientValues, ValueConversion) {
    struct Case {
        const char* name;
        dlms::TDlmsValue value;
        std::uint8_t type;
        const char* text;
    };
    const Case cases[] = {
        {"octet string as hex", dlms::TDlmsValue(dlms::TBytes{0x41, 0x42}), 0, "4142"},
        {"octet string as visible string", dlms::TDlmsValue(dlms::TBytes{0x41, 0x42}), 10, "AB"},
        {"single-element array", dlms::TDlmsValue(dlms::TDlmsValue::TArray{dlms::TDlmsValue(std::uint32_t{5})}), 0, "5"},
        {"unsigned 32", dlms::TDlmsValue(std::uint32_t{4000000000u}), 0, "4000000000"},
        {"signed 16", dlms::TDlmsValue(std::int16_t{-2}), 0, "-2"},
        {"string", dlms::TDlmsValue("abc"), 0, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::ValueToVariantTyped(c.value, c.type).AsString(), c.text);
    }
    EXPECT_TRUE(app::ValueToVariantTyped(dlms::TDlmsValue(), 0).IsNull());
    EXPECT_EQ(app::DataTypeOfValue(dlms::TDlmsValue(std::uint16_t{1})), dlms::dtLongUnsigned);
}

// Reserved device names get a leading underscore whatever their case, characters such as : / * ?
// are dropped, and other names pass unchanged; the data source name ends up in the cache file
// name.
TEST(ClientValues, SafeFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "_COM1"}, {"lpt2", "_lpt2"}, {"nul", "_nul"}, {"a:b/c*d?", "abcd"}, {"Console", "Console"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(app::SafeFileName(in), out) << in;
}
