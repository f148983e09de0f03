// The application module through the host's commands: identity, choice lists, data sources and request
// lists by state, declared items, host events and unload.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/PluginDM.h"
#include "plugin/lumoPluginText.h"
#include "tests/app/app_test_support.h"
#include "tests/parser/parser_test_support.h"
#include "tests/plugin/test_module_host.h"

using lumo::RecSet;
namespace rec = lumo::rec;

namespace {

// A plugin subclass whose only addition is recording the latest created instance in Last after the
// base creation step. This lets the fixture reach the object the host made through
// CreatePluginInstance.
class TTestAppPlugin : public app::TaPlugin {
public:
    using app::TaPlugin::TaPlugin;
    // Set by DoCreate and read right after creation in SetUp. It is never reset, so it points to
    // the latest instance created by any test.
    static TTestAppPlugin* Last;

protected:
    void DoCreate() override {
        // The base creation runs first, so Last is published only once the base part is created.
        app::TaPlugin::DoCreate();
        Last = this;
    }
};
TTestAppPlugin* TTestAppPlugin::Last = nullptr;

// Two enabled polling requests: the first names two server addresses and two response items, the
// second names no address and one item. The request and item counts in the tests follow from this.
const char* const kConfig =
    "<CONFIG>"
    "<Request><Enabled>1</Enabled><ServerAddr1>17;18</ServerAddr1><MethodPoll>1</MethodPoll>"
    "<Response><Item><Name>ENERGY</Name><OBIS>1.0.1.8.0.255</OBIS><DataType>D06</DataType></Item>"
    "<Item><Name>REAL</Name><OBIS>1.0.2.8.0.255</OBIS><DataType>D18</DataType></Item></Response></Request>"
    "<Request><Enabled>1</Enabled><MethodPoll>1</MethodPoll>"
    "<Response><Item><Name>ENERGY</Name><OBIS>1.0.1.8.0.255</OBIS></Item></Response></Request>"
    "</CONFIG>";

// Creates one plugin instance per test through the host's entry points, with its own data folder,
// and frees it afterwards.
class AppModule : public ::testing::Test {
protected:
    // A per-process folder under the temp directory, exported through DLMS_COMMON_APPDATA and
    // removed on tear-down. Files the module stores, such as invocation counters, therefore start
    // empty for each test.
    std::string dataDir;
    std::unique_ptr<parser_test::TFakeClock> clock;
    // The instance handle from the host call; every command built by Call targets it.
    uint32_t Handle = 0;
    TTestAppPlugin* Plugin = nullptr;

    void SetUp() override {
        // The process id in the folder name keeps runs in parallel processes from sharing files.
        dataDir = (std::filesystem::temp_directory_path() / ("dlms_module_" + std::to_string(::getpid()))).string();
        ::setenv("DLMS_COMMON_APPDATA", dataDir.c_str(), 1);
        clock = std::make_unique<parser_test::TFakeClock>();
        // Makes the host create the test subclass; TearDown clears this registration again.
        SetPluginClass(&NewPluginOf<TTestAppPlugin>);
        testhost::TCall c;
        ASSERT_EQ(CreatePluginInstance(&c.Rec), 0);
        Handle = c.Instance();
        // Valid only because creation ran the subclass's DoCreate; the assertion stops the test if
        // it did not.
        Plugin = TTestAppPlugin::Last;
        ASSERT_NE(Plugin, nullptr);
    }
    // The instance is freed before the plugin class is cleared and before its data folder is
    // removed.
    void TearDown() override {
        testhost::TCall c;
        c.SetInstance(Handle);
        FreePluginInstance(&c.Rec);
        SetPluginClass(nullptr);
        clock.reset();
        ::unsetenv("DLMS_COMMON_APPDATA");
        std::filesystem::remove_all(dataDir);
    }
    // A fresh call record bound to the instance for each command, so parameters set for one
    // command never carry over to the next.
    std::unique_ptr<testhost::TCall> Call() {
        auto c = std::make_unique<testhost::TCall>();
        c->SetInstance(Handle);
        return c;
    }
    // An application command or host event; its "RESULT".
    std::string Event(const std::string& type, std::vector<std::pair<std::string, std::string>> params = {}) {
        auto c = Call();
        c->Set("EVENT-TYPE", plat::Variant(type));
        for (auto& [n, v] : params) c->Set(n, plat::Variant(v));
        // The command's return is checked without stopping the test, so the returned RESULT can
        // still be compared; a missing RESULT yields an empty string.
        EXPECT_EQ(c->Command("EVENT"), 0);
        return c->Get("RESULT").AsStringOrEmpty();
    }
    void LoadWithConfig(const std::string& config) {
        auto c = Call();
        // LOAD with "$CUSTOM$" must create the configuration object. The XML is then written
        // straight into it and takes effect on the next SET-STATE or settings reload.
        c->Set("INI-FILE", plat::Variant("$CUSTOM$"));
        ASSERT_EQ(c->Command("LOAD"), 0);
        ASSERT_NE(Plugin->Config(), nullptr);
        Plugin->Config()->lblParams_Caption = config;
    }
    // Sets (on) or clears the states of flags.
    void SetState(uint8_t flags, bool on = true) {
        auto c = Call();
        // Two data sources, ids 3 and 4, named COM1 and TCP; the tests expect two serial port data
        // sources in this order.
        c->Set("DATA-SOURCES-IN-CFG", plat::Variant("3;COM1;Serial port\r\n4;TCP;Listener"));
        c->Set("RESULT", plat::Variant(on ? 1 : 0));
        // The flags travel in the DataFlags field, while RESULT carries whether they are set (1)
        // or cleared (0).
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, flags);
        ASSERT_EQ(c->Command("SET-STATE"), 0);
    }
    static int Count(parser::TBasicRequestList& l) { return l.Count(); }
    // Keeps only the parser clients that are DLMS clients; other client types are skipped.
    std::vector<app::TDlmsClient*> Clients(app::TSerialPortDM& ds) {
        std::vector<app::TDlmsClient*> out;
        ds.ParserClients().ForEach([&](parser::TCustomParserClient& c) {
            if (auto* d = dynamic_cast<app::TDlmsClient*>(&c)) out.push_back(d);
        });
        return out;
    }
};

}  // namespace

// Choice lists come back as "caption==code" pairs joined by "||".
TEST_F(AppModule, IdentityAndChoiceLists) {
    EXPECT_EQ(Plugin->FModuleName, "DLMS COSEM");
    EXPECT_EQ(Plugin->FEventsSupported, "PORT-OPEN;PORT-CLOSE");
    EXPECT_EQ(Plugin->FCapabilities, 3);
    const std::string types = Event("GetDataTypeList");
    // rfind at position 0 tests that the list starts with these entries.
    EXPECT_EQ(types.rfind("Auto==D00||Signed Decimal (64 Bit)==D14||Signed Decimal (32 Bit)==D05", 0), 0u) << types;
    EXPECT_EQ(types.substr(types.size() - 20), "Date==D1A||Time==D1B") << types;
    EXPECT_EQ(Event("GetDlmsStandardList"), "DLMS==0||India==1||Italy==2||Saudi Arabia==3||Idis==4||Spain==5");
    EXPECT_EQ(Event("GetDlmsDataAreaList"),
              "Auto==0||Clock==8||Data==1||Register==3||DemandRegister==5||ExtendedRegister==4||RegisterActivation==6||"
              "RegisterMonitor==21||ParameterMonitor==65||RemoteAnalogueControl==102||RegisterTable==61||Limiter==71||"
              "Event==100");
    EXPECT_EQ(Event("getdlmsstandardlist"), "") << "compared exactly: a host event, ignored without state 0";
    // With no object list read started in this test, the progress query answers "!".
    EXPECT_EQ(Event("ReadDlmsObjectListProgress"), "!");
    // A code with no caption gets a generic caption carrying the number.
    EXPECT_EQ(app::DataTypeCaption(9), "Data type 9");
    EXPECT_EQ(app::DeclaredItemType(24), kParserItemTypeUnknown);
}

TEST_F(AppModule, DataPathBeforeLoad) {
    std::int32_t result = 0;
    // Processing data before LOAD reports -1 through result, even with a null data pointer.
    Plugin->lumoPluginProcessData(nullptr, result);
    EXPECT_EQ(result, -1);
}

TEST_F(AppModule, StateBuildsDataSourcesRequestsAndItemsUnloadEmptiesThem) {
    LoadWithConfig(kConfig);
    // Both flags set: State(0) then holds and one data source is built per configured line.
    SetState(0x03);
    ASSERT_TRUE(Plugin->State(0));
    ASSERT_EQ(Plugin->SerialPorts().size(), 2u);
    for (app::TSerialPortDM* ds : Plugin->SerialPorts()) {
        // The first request expands per server address (17 and 18, each with logical address 1),
        // plus the second request, which gives 3.
        EXPECT_EQ(Count(ds->Queue().RequestList()), 3) << "17/1, 18/1 and the second request";
        const auto clients = Clients(*ds);
        ASSERT_EQ(clients.size(), 1u) << "a polling client created beforehand";
        EXPECT_EQ(Count(clients[0]->FQueue->RequestList()), 3);
    }
    EXPECT_EQ(Plugin->SerialPorts()[0]->DataSourceName(), "COM1");

    // Declared items: standard fields, the addresses, then every named value per request (not de-duplicated).
    auto c = Call();
    ASSERT_EQ(c->Command("ITEMS"), 0);
    std::vector<std::string> names;
    for (const auto& item : Plugin->ParserItems()) names.push_back(item.Name);
    // Eight standard fields, then the first request's items once per address (ENERGY, REAL twice),
    // then the second request's ENERGY.
    const std::vector<std::string> expected = {"FULL_DATA_PACKET", "DATA_PACKET", "DATE_TIME_STAMP", "DATA_SOURCE_ID",
                                               "DATA_SOURCE_NAME", "DATA_SOURCE_FULL_NAME", "CLIENT_ADDRESS",
                                               "SERVER_ADDRESS", "ENERGY", "REAL", "ENERGY", "REAL", "ENERGY"};
    EXPECT_EQ(names, expected);
    // D06 maps to the DWord item type.
    EXPECT_EQ(Plugin->ParserItems()[8].DataType, ParserItemTypeIndex("DWord"));
    EXPECT_EQ(Plugin->ParserItems()[9].DataType, kParserItemTypeUnknown) << "64-bit float has no declared type";

    // The state cleared: the data sources go.
    SetState(0x03, false);
    EXPECT_TRUE(Plugin->SerialPorts().empty());
    SetState(0x03);
    ASSERT_EQ(Plugin->SerialPorts().size(), 2u);

    auto u = Call();
    // After unload the configuration is gone, any data source left has empty queues, and data
    // processing again reports -1.
    ASSERT_EQ(u->Command("UNLOAD"), 0);
    EXPECT_EQ(Plugin->Config(), nullptr);
    for (app::TSerialPortDM* ds : Plugin->SerialPorts()) {
        EXPECT_EQ(Count(ds->Queue().RequestList()), 0);
        for (app::TDlmsClient* cl : Clients(*ds)) EXPECT_EQ(Count(cl->FQueue->RequestList()), 0) << "client queues stop too";
    }
    std::int32_t result = 0;
    Plugin->lumoPluginProcessData(nullptr, result);
    EXPECT_EQ(result, -1);
}

TEST_F(AppModule, BadConfigurationIsLoggedAndTheNextApplyWorks) {
    LoadWithConfig("<CONFIG><Request>");
    // The malformed XML fails when the state builds the items, and the failure is logged rather
    // than thrown.
    SetState(0x03);
    EXPECT_NE(Plugin->LogList().Lines.RenderLog().find("Error on items formation (Configuration XML"), std::string::npos);
    Plugin->Config()->lblParams_Caption = kConfig;
    // Reloading settings with corrected XML rebuilds the requests without another SET-STATE.
    Plugin->lumoPluginLoadSettingsNow();
    EXPECT_EQ(Count(Plugin->SerialPorts()[0]->Queue().RequestList()), 3);
}

TEST_F(AppModule, PortEventsResetTheLinksOfTheirDataSources) {
    LoadWithConfig(kConfig);
    SetState(0x03);
    ASSERT_EQ(Plugin->SerialPorts().size(), 2u);
    // Forces every client to connected so that a reset shows up as csDisconnected.
    auto mark = [&] {
        for (app::TSerialPortDM* ds : Plugin->SerialPorts())
            for (app::TDlmsClient* cl : Clients(*ds)) cl->Conn().State = app::csConnected;
    };
    auto states = [&] {
        std::vector<int> out;
        for (app::TSerialPortDM* ds : Plugin->SerialPorts())
            for (app::TDlmsClient* cl : Clients(*ds)) out.push_back(cl->Conn().State);
        return out;
    };
    mark();
    // PORT-CLOSE without PORTSTR resets the clients of all data sources.
    Event("PORT-CLOSE");
    EXPECT_EQ(states(), (std::vector<int>{app::csDisconnected, app::csDisconnected}));
    mark();
    // "tcp" matches the data source named TCP, so only its client is reset and COM1's link stays
    // connected.
    Event("PORT-OPEN", {{"PORTSTR", "tcp"}});
    EXPECT_EQ(states(), (std::vector<int>{app::csConnected, app::csDisconnected})) << "only the named data source";
    // Both queues report 2 from ReinitRequred after the two port events.
    for (app::TSerialPortDM* ds : Plugin->SerialPorts()) EXPECT_EQ(ds->Queue().ReinitRequred(), 2);
    mark();
    Event("PORT-CLOSE", {{"PORTSTR", "tcp"}});
    EXPECT_EQ(states(), (std::vector<int>{app::csConnected, app::csDisconnected})) << "a named port closes alone";
}

// The counter belongs to the key and the client's system title: the same meter behind a renamed data
// source or another port (here the second data source) goes on from the counters stored before, and a
// counter stored by an earlier version under the data source's name still counts.
TEST_F(AppModule, InvocationCounterFollowsTheKeyAndSystemTitleNotTheDataSource) {
    LoadWithConfig(kConfig);
    SetState(0x03);
    app::TDlmsClient* com1 = Clients(*Plugin->SerialPorts()[0])[0];
    app::TDlmsClient* tcp = Clients(*Plugin->SerialPorts()[1])[0];
    app::TRequestParameters p;
    p.nServerPhysicalAddress = 17;
    p.nServerLogicalAddress = 1;
    p.nClientAddress = 16;
    // A 16-byte key and an 8-byte system title; the other key and title each differ only in the
    // first byte.
    const dlms::TBytes key(16, 0x5A), title = {1, 2, 3, 4, 5, 6, 7, 8};
    dlms::TBytes otherKey = key, otherTitle = title;
    otherKey[0] = 0;
    otherTitle[0] = 0;

    const std::string legacy = com1->LegacyInvocationCounterFileName(p);
    EXPECT_NE(legacy.find("ic__COM1-17-1-16.txt"), std::string::npos) << legacy;
    std::filesystem::create_directories(std::filesystem::path(legacy).parent_path());
    // The legacy file is named after the data source and the addresses 17-1-16; seeding it with
    // 4321 makes the first reservation start there.
    std::ofstream(legacy) << "4321\n";
    // Each reservation returns the block's start: 4321 plus 1000 gives 5321 for TCP, and plus 1000
    // again gives 6321. The 6000 passed next does not replace the stored 6321.
    EXPECT_EQ(com1->ReserveInvocationCounters(p, key, title, 0, 1000), 4321u);
    EXPECT_EQ(tcp->ReserveInvocationCounters(p, key, title, 0, 1000), 5321u) << "another data source, the same counter";
    EXPECT_EQ(com1->ReserveInvocationCounters(p, key, title, 6000, 10), 6321u);
    // A key or system title not seen before starts its own counter at 0.
    EXPECT_EQ(tcp->ReserveInvocationCounters(p, otherKey, title, 0, 10), 0u) << "another key: its own counter";
    EXPECT_EQ(tcp->ReserveInvocationCounters(p, key, otherTitle, 0, 10), 0u) << "another system title";

    // No file of the module's folders names the key.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dataDir))
        EXPECT_EQ(e.path().filename().string().find("5A5A5A5A"), std::string::npos) << e.path();
    EXPECT_EQ(com1->InvocationCounterFolder(), tcp->InvocationCounterFolder());
}

TEST(AppTables, UnitSymbolsDataTypeNamesAndManufacturers) {
    struct {
        std::uint16_t code;
        const char* symbol;
    } units[] = {{30, "Wh"}, {58, ""}, {0, ""}, {255, ""}, {66, "g/cm\xC2\xB2"}, {71, "db\xC2\xB5V"},
                 {13, "m3"}, {14, "m3"}, {1, "a"}, {72, "dB"}, {73, ""}};
    // Unknown codes and codes with no symbol give empty strings; codes 13 and 14 share "m3", and
    // some symbols carry UTF-8 characters.
    for (const auto& u : units) EXPECT_EQ(app::UnitSymbol(u.code), u.symbol) << u.code;

    struct {
        const char* name;
        std::uint8_t code;
    } names[] = {{"int64", 20}, {"float", 23}, {"string", 10}, {"DWORD", 6}, {"double", 0}, {"", 0}};
    // Name lookups: "DWORD" resolves, while "double" and the empty name give 0.
    for (const auto& n : names) EXPECT_EQ(app::DataTypeFromName(n.name), n.code) << n.name;
    EXPECT_EQ(app::DataTypeName(9), "string");
    // DataTypeName(21) is "int64" while DataTypeFromName("int64") is 20, so the two lookups are
    // not inverses.
    EXPECT_EQ(app::DataTypeName(21), "int64");
    EXPECT_EQ(app::DataTypeName(1), "");

    // Neither the lowercase form nor the name with a trailing space finds a manufacturer.
    EXPECT_EQ(app::ManufacturerName("abb"), "");
    EXPECT_EQ(app::ManufacturerName("ABB "), "");

    // Texts from meters and maps go into XML only through this.
    EXPECT_EQ(lumo::XmlEscape("a<b>&\"c'\x01\td"), "a&lt;b&gt;&amp;&quot;c&apos;\td");
}

// The class of an object the meter's list does not name, from the standard OBIS table: the second class of a
// line's list, a single class as it is, none for "any class" or an unknown code. Sequencers of several data
// sources ask at once: the converter is made once, under its lock; unload frees it and the next guess makes
// it again.
TEST_F(AppModule, GuessObjectTypeFromTheStandardObisTable) {
    const struct {
        const char* obis;
        std::uint16_t cls;
    } kCases[] = {
        {"0.0.21.0.0.255", 7},   // "7": standard readout profile
        {"1.0.1.8.0.255", 4},    // "3,4": the second
        {"0.0.0.1.2.255", 3},    // "1,3,4": the second
        {"0.0.18.0.1.255", 0},   // "*": any class
        {"200.1.2.3.4.5", 0},    // no line
    };
    // The second round checks that the converter is made again after unload frees it.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        // Four threads race on the first use of the converter.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Mismatches are summed in an atomic so the threads can count them without a data
                // race.
                for (const auto& c : kCases) wrong += Plugin->GuessObjectType(c.obis) != c.cls;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
        for (const auto& c : kCases) EXPECT_EQ(Plugin->GuessObjectType(c.obis), c.cls) << c.obis;
        // An OBIS code with only three parts throws.
        EXPECT_THROW(Plugin->GuessObjectType("1.2.3"), std::exception);
        // A LOAD precedes each UNLOAD so the unload has a loaded configuration to drop.
        LoadWithConfig(kConfig);
        auto u = Call();
        ASSERT_EQ(u->Command("UNLOAD"), 0);  // frees the converter
    }
}
