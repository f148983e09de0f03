// Values as the device client delivers them, read from simulated meters in process: the real TDlmsClient of
// a data source sends through the host's send function into the simulator, and the meter's answers come
// back as host data calls. Logical and short names give the same row; the items' types, scales and
// defaults apply; several meters answering at the same addresses on one data source keep files of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/PluginDM_Client.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "tests/app/app_test_support.h"
#include "tests/parser/data_call_support.h"
#include "tests/parser/parser_test_support.h"
#include "tests/plugin/test_module_host.h"
#include "tools/meter-sim/SimLink.h"
#include "tools/meter-sim/SimModel.h"

namespace {

// Meter A: registers with scalers, a demand register, texts and a date-time kept in octet strings.
const char* const kMeterA =
    "<meter name=\"SIMA\" manufacturer=\"SIM\" physical=\"17\" system-title=\"53494D0000000011\">"
    "<client address=\"16\" auth=\"none\"/>"
    "<client address=\"48\" auth=\"gmac\" security=\"auth-enc\"/>"
    "<device logical=\"1\">"
    "<data ln=\"0.0.42.0.0.255\" type=\"octet-string\" value=\"text:SIM0000000017\"/>"
    "<data ln=\"0.0.96.1.0.255\" type=\"octet-string\" value=\"text:ABC\"/>"
    "<data ln=\"0.0.96.1.2.255\" type=\"octet-string\" value=\"07EA010F040C2238FF800000\"/>"
    "<register ln=\"1.0.1.8.0.255\" type=\"double-long-unsigned\" value=\"1234567\" scaler=\"0\" unit=\"30\"/>"
    "<register ln=\"1.0.32.7.0.255\" type=\"long-unsigned\" value=\"2301\" scaler=\"-1\" unit=\"35\"/>"
    "<demand-register ln=\"1.0.1.4.0.255\" type=\"double-long-unsigned\" value=\"1480\" last=\"1510\" scaler=\"-1\""
    " unit=\"27\" period=\"900\" periods=\"1\"/>"
    "</device></meter>";

// Meter B answers at the same addresses; its 1.0.32.7.0.255 is a data object.
const char* const kMeterB =
    "<meter name=\"SIMB\" manufacturer=\"SIM\" physical=\"17\">"
    "<client address=\"16\" auth=\"none\"/>"
    "<device logical=\"1\">"
    "<data ln=\"0.0.42.0.0.255\" type=\"octet-string\" value=\"text:SIM0000000099\"/>"
    "<data ln=\"1.0.32.7.0.255\" type=\"long-unsigned\" value=\"42\"/>"
    "</device></meter>";

// One peer of the data source: the simulated meter's connection and the answers it has not yet delivered.
struct TPeer {
    // Handed to each simulated connection when the meter dials in; no test here adds a rule, so
    // the link runs without faults.
    std::vector<metersim::TFaultRule> Faults;
    std::unique_ptr<metersim::TSimConnection> Sim;
    // Answers that Feed produced but that have not yet reached the client; Tick delivers them
    // oldest first.
    std::deque<dlms::TBytes> Pending;
    // Counts only sends that carried bytes; tests compare it before and after a poll to count the
    // round trips the client made.
    int Requests = 0;
};
// Global because SimSend is a plain function with no context but the client id; the pointers
// belong to the fixture's peers map, and TearDown clears this map before destroying them.
std::map<std::uint32_t, TPeer*> gPeers;  // by client id

// Stands in for the host's send function: the bytes go straight into the peer's simulated
// connection, and any answer is queued rather than delivered here, so the client only sees it when
// Tick sends it back. An unknown client id returns -1.
std::int32_t PLAT_STDCALL SimSend(std::uint32_t, std::uint32_t, std::uint32_t count, std::uint32_t, std::uint32_t,
                                  const void* bytes, std::uint32_t clientId) {
    const auto it = gPeers.find(clientId);
    if (it == gPeers.end()) return -1;
    TPeer& p = *it->second;
    std::vector<metersim::TSimOutput> out;
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    // An empty send neither counts as a request nor reaches the simulator, and returns 0.
    if (count > 0) {
        ++p.Requests;
        p.Sim->Feed(b, count, out);
    }
    // Outputs without bytes produce no answer, so they are not queued.
    for (auto& o : out)
        if (!o.FBytes.empty()) p.Pending.push_back(std::move(o.FBytes));
    // Every byte is reported as sent, whatever the simulator made of it.
    return static_cast<std::int32_t>(count);
}

// One response item of the request. A type of dtNullData declares no type, scale 1 leaves the
// value unchanged, and a null def means no default. For example, scale 0.001 turns the meter's
// 1234567 into 1234.567.
struct TItem {
    const char* name;
    const char* obis;
    std::uint8_t attr;
    std::uint16_t cls;
    dlms::TDataType type = dlms::dtNullData;
    long double scale = 1;
    const char* def = nullptr;
};

class MeterValues : public testhost::ModuleTest {
protected:
    std::unique_ptr<parser_test::TFakeClock> clock;
    // The simulated meters' clock; it is never advanced here, unlike the fake clock that drives
    // polling.
    metersim::TManualClock simClock{1767225600000LL};
    app::TSerialPortDM* sp = nullptr;
    std::string dataDir;
    std::map<std::uint32_t, std::unique_ptr<metersim::TSimMeter>> meters;
    std::map<std::uint32_t, std::unique_ptr<TPeer>> peers;
    std::map<std::uint32_t, std::unique_ptr<parser_test::TDataCall>> calls;

    void SetUp() override {
        // The process id keeps concurrent runs apart, and removing the directory first means no
        // meter list cached by an earlier run can be found.
        dataDir = (std::filesystem::temp_directory_path() / ("dlms_values_" + std::to_string(::getpid()))).string();
        std::filesystem::remove_all(dataDir);
        ::setenv("DLMS_COMMON_APPDATA", dataDir.c_str(), 1);
        testhost::ModuleTest::SetUp();
        clock = std::make_unique<parser_test::TFakeClock>();
        // Routes every client send of the plugin into SimSend.
        Plugin->Vantor_SendDataEx = &SimSend;
        sp = new app::TSerialPortDM(Plugin);
        // Id 3 matches the data source id that Dial gives each TDataCall.
        sp->FDataSourceID = 3;
        sp->FDataSourceName = "COM1";
    }
    void TearDown() override {
        // The calls and the data source go first, so no client is left to send into SimSend while
        // peers are destroyed. Peers are destroyed before the meters their connections were built
        // from.
        calls.clear();
        parser::TDataSourceScheduled* ds = sp;
        parser::TDataSourceScheduled::FreeDataSource(ds);
        gPeers.clear();
        peers.clear();
        meters.clear();
        clock.reset();
        testhost::ModuleTest::TearDown();
        ::unsetenv("DLMS_COMMON_APPDATA");
        std::filesystem::remove_all(dataDir);
    }

    // The master request: items by OBIS code, polled every pollMs, over the wrapper to logical device 1.
    app::TRequestItem& Configure(const std::vector<TItem>& items, bool logicalNames, int client = 16,
                                 std::uint32_t pollMs = 60000) {
        // Both the request type and the export mode are rtEvery, so the item is due again each
        // pollMs. The response timeout is 2000 ms.
        auto* r = new app::TRequestItem();
        r->FReqEnabled = true;
        r->FType = parser::rtEvery;
        r->aExportMode.Mode = parser::rtEvery;
        r->FPollInterval = pollMs;
        r->Params.nClientAddress = client;
        r->Params.nServerLogicalAddress = 1;
        r->Params.nServerPhysicalAddress = 17;
        r->Params.nAddrSize = 1;
        r->Params.bLogicalRef = logicalNames;
        r->Params.aInterfaceType = dlms::TInterfaceType::WRAPPER;
        r->Params.dwResponseTimeout = 2000;
        // Client 48 is the address that meter A declares with gmac authentication and auth-enc
        // security.
        if (client == 48) {
            r->Params.aAuthentication = dlms::atHighGMAC;
            r->Params.aSecurity = dlms::TSecurity::AuthenticationEncryption;
            // The simulated meters' keys.
            r->Params.aBlockCipherKey = dlms::TQxByteBuffer::HexToBytes("000102030405060708090A0B0C0D0E0F");
            r->Params.aAuthenticationKey = dlms::TQxByteBuffer::HexToBytes("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF");
        }
        // One response per item, in the order given; a default is set only when def is given, and
        // then as a string.
        for (const TItem& i : items) {
            app::TResponseItem* e = r->AddResponse();
            e->Name = i.name;
            e->ObisCode = i.obis;
            e->AttrId = i.attr;
            e->ObjectType = i.cls;
            e->DataType = i.type;
            e->Scale = i.scale;
            if (i.def) e->Default = plat::Variant(std::string(i.def));
        }
        // Returned so that tests can hand its Params to MeterFileKey.
        sp->Queue().RequestList().Add(r);
        return *r;
    }
    // A meter dials in: peer id with the meter of that description.
    app::TDlmsClient* Dial(std::uint32_t id, const char* meterXml) {
        // Each id gets its own meter, connection and data call, so two meters can answer at the
        // same DLMS addresses on one data source.
        meters[id] = metersim::LoadMeter(meterXml, simClock);
        auto peer = std::make_unique<TPeer>();
        peer->Sim = std::make_unique<metersim::TSimConnection>(*meters[id], metersim::TSimLinkKind::Wrapper, peer->Faults,
                                                               1, id, false, 9600, nullptr);
        // Registered before the call event, so any send that the event causes already finds its
        // peer.
        gPeers[id] = peer.get();
        peers[id] = std::move(peer);
        // The peer's address text differs for each id.
        calls[id] = std::make_unique<parser_test::TDataCall>(3, id, "10.0.0." + std::to_string(id) + ":4059");
        // Dial returns whatever client this event left under the id, which is null if none was
        // made.
        calls[id]->Event(*sp, 0x101);
        return Client(id);
    }
    app::TDlmsClient* Client(std::uint32_t id) {
        // The read lock is held only for the lookup; the cast gives null when there is no client
        // or it is not a TDlmsClient.
        auto* l = sp->ParserClients().LockRead();
        auto* c = dynamic_cast<app::TDlmsClient*>(static_cast<parser::TCustomParserClient*>(l->GetValue(id)));
        sp->ParserClients().UnlockRead();
        return c;
    }
    // One queue tick of peer id, then the meter's answers until none is left; the rows delivered (name=value).
    std::vector<std::map<std::string, plat::Variant>> Tick(std::uint32_t id) {
        // One timer tick starts the poll. Each answer sent back may make the client send again,
        // which refills Pending through SimSend, so the loop runs the whole exchange. The 200-step
        // guard bounds a conversation that never ends.
        Client(id)->FQueue->QueueTimer(nullptr);
        std::vector<std::map<std::string, plat::Variant>> rows;
        TPeer& p = *peers[id];
        for (int guard = 0; guard < 200 && !p.Pending.empty(); ++guard) {
            dlms::TBytes b = std::move(p.Pending.front());
            p.Pending.pop_front();
            calls[id]->Send(*sp, b);
            const lumo::TlumoParamsList& out = calls[id]->Out;
            // A delivery that leaves no output values adds no row, so rows counts the deliveries
            // that produced values.
            if (out.GetCount() == 0) continue;
            rows.emplace_back();
            for (int i = 0; i < out.GetCount(); ++i) rows.back()[out.GetItem(i)->Name] = out.GetItem(i)->Value;
        }
        return rows;
    }
    std::string Log() { return LogText(); }
    std::vector<std::string> CacheFiles() {
        std::vector<std::string> names;
        std::error_code ec;
        // The error code yields an empty list instead of an exception when the directory does not
        // exist yet.
        for (const auto& f : std::filesystem::directory_iterator(Plugin->ModuleDataPath("", false), ec)) {
            const std::string n = f.path().filename().string();
            if (n.rfind("dev_", 0) == 0) names.push_back(n);
        }
        // Sorted so that tests can compare with a fixed expected order.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Tells an empty value from a null one, so an expectation can show which of the two came back.
std::string Text(const plat::Variant& v) { return v.IsEmpty() ? "<none>" : v.IsNull() ? "<null>" : v.AsString(); }

}  // namespace

// The parameter chooses logical-name referencing when true and short-name referencing when false.
class ReferencingValues : public MeterValues, public ::testing::WithParamInterface<bool> {};

TEST_P(ReferencingValues, ItemsByObisCodeGiveTheTypedScaledRowOfLogicalNames) {
    const std::vector<TItem> items = {
        {"VOLTAGE", "1.0.32.7.0.255", 2, 3},
        {"ENERGY_KWH", "1.0.1.8.0.255", 2, 3, dlms::dtNullData, 0.001L},
        {"DEMAND", "1.0.1.4.0.255", 2, 5},
        {"DEMAND_LAST", "1.0.1.4.0.255", 3, 5},
        {"SERIAL", "0.0.96.1.0.255", 2, 1, dlms::dtVisibleString},
        {"SERIAL_RAW", "0.0.96.1.0.255", 2, 1},
        {"STAMP", "0.0.96.1.2.255", 2, 1, dlms::dtDateTime},
        {"NO_SUCH_ATTRIBUTE", "1.0.32.7.0.255", 9, 3, dlms::dtNullData, 1, "n/a"},
        {"NO_DEFAULT", "1.0.32.7.0.255", 9, 3},
    };
    // With a poll of 1000 ms, advancing the clock by 1000 later makes the second Tick poll again.
    Configure(items, GetParam(), 16, 1000);
    app::TDlmsClient* c = Dial(7, kMeterA);
    ASSERT_NE(c, nullptr);
    auto rows = Tick(7);
    ASSERT_EQ(rows.size(), 1u) << Log();
    auto& row = rows[0];
    // The worked values: 2301 times 10^-1 is 230.1, 1480 and 1510 with scaler -1 are 148 and 151,
    // and 1234567 with scaler 0 times the item scale 0.001 is 1234.567.
    EXPECT_EQ(row["VOLTAGE"].AsDouble(), 230.1) << "2301 with scaler -1";
    EXPECT_EQ(row["ENERGY_KWH"].AsDouble(), 1234.567) << "the item's scale 0.001";
    EXPECT_EQ(row["DEMAND"].AsDouble(), 148.0);
    EXPECT_EQ(row["DEMAND_LAST"].AsDouble(), 151.0) << "the last average value is scaled too";
    EXPECT_EQ(Text(row["SERIAL"]), "ABC") << "an octet string declared as text";
    EXPECT_EQ(Text(row["SERIAL_RAW"]), "414243") << "an octet string without a declared type";
    EXPECT_EQ(row["STAMP"].Type(), plat::VT_DATE) << "an octet string declared as a date-time: " << Text(row["STAMP"]);
    EXPECT_EQ(Text(row["NO_SUCH_ATTRIBUTE"]), "n/a") << "a value that could not be read gives the default";
    EXPECT_EQ(row.count("NO_DEFAULT"), 0u) << "without a default it is left out";
    EXPECT_EQ(Log().find("Cancelled, empty request"), std::string::npos) << Log();

    // The scaler and unit were learnt: the next poll on the same association reads the values alone.
    const auto* reg = dynamic_cast<const dlms::TQxDLMSRegister*>(c->Conn().GetObjects().FindByLN(0, "1.0.32.7.0.255"));
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->GetUnit(), 35);
    const int before = peers[7]->Requests;
    clock->Advance(1000);
    rows = Tick(7);
    ASSERT_EQ(rows.size(), 1u) << Log();
    // One request per poll means that neither a new association nor a scaler read came before the
    // values.
    EXPECT_EQ(peers[7]->Requests - before, 1) << "the same association";
    EXPECT_EQ(rows[0]["VOLTAGE"].AsDouble(), 230.1);
    EXPECT_EQ(rows[0]["DEMAND_LAST"].AsDouble(), 151.0);
}

// The parameter values become the suffixes Logical and Short in the test names.
INSTANTIATE_TEST_SUITE_P(Names, ReferencingValues, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Logical" : "Short"; });

TEST_F(MeterValues, MetersAtTheSameAddressesKeepTheirOwnListsAndFiles) {
    // 1.0.99.98.0.255 is declared by neither simulated meter.
    app::TRequestItem& r = Configure({{"VOLTAGE", "1.0.32.7.0.255", 2, 0}, {"NOT_IN_VIEW", "1.0.99.98.0.255", 2, 3}}, true);
    app::TDlmsClient* a = Dial(7, kMeterA);
    ASSERT_NE(a, nullptr);
    auto rows = Tick(7);
    ASSERT_EQ(rows.size(), 1u) << Log();
    EXPECT_EQ(rows[0]["VOLTAGE"].AsDouble(), 230.1);
    // The key is the text of the meter's 0.0.42.0.0.255 value followed by @ and the client
    // address.
    const std::string keyA = a->Conn().MeterFileKey(r.Params);
    EXPECT_EQ(keyA, "SIM0000000017@16");

    // Meter B dials in on the same data source with the same addresses: A's list is not B's.
    app::TDlmsClient* b = Dial(8, kMeterB);
    ASSERT_NE(b, nullptr);
    rows = Tick(8);
    ASSERT_EQ(rows.size(), 1u) << Log();
    EXPECT_EQ(Text(rows[0]["VOLTAGE"]), "42") << "read as B's data object, not as A's register";
    EXPECT_EQ(b->Conn().MeterFileKey(r.Params), "SIM0000000099@16");
    // Profile information is kept per meter too, even for the same OBIS code.
    EXPECT_NE(a->ProfileInfoFileName(r, "1.0.99.1.0.255"), b->ProfileInfoFileName(r, "1.0.99.1.0.255"));

    // Each list is kept under its meter, as the view gave it: the object made up for the item the view
    // lacks is in neither file.
    const std::vector<std::string> expected = {"dev__COM1-SIM0000000017@16.xml", "dev__COM1-SIM0000000099@16.xml"};
    ASSERT_EQ(CacheFiles(), expected);
    for (const std::string& f : expected) {
        std::ifstream in(Plugin->ModuleDataPath("", false) + f);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("0.0.42.0.0.255"), std::string::npos) << f;
        EXPECT_EQ(text.find("1.0.99.98.0.255"), std::string::npos) << f << "\n" << text;
    }

    // A's next association finds its own list: no view is read, the name is asked once.
    clock->Advance(3000);
    Tick(7);  // the idle link closes
    EXPECT_EQ(a->Conn().State, app::csDisconnected);
    const int before = peers[7]->Requests;
    // 60000 ms is the default poll interval, so the next tick is due.
    clock->Advance(60000);
    rows = Tick(7);
    ASSERT_EQ(rows.size(), 1u) << Log();
    EXPECT_EQ(rows[0]["VOLTAGE"].AsDouble(), 230.1);
    EXPECT_EQ(peers[7]->Requests - before, 3) << "association, logical device name, values";
}

TEST_F(MeterValues, CipheredAssociationNamesTheMeterByItsSystemTitle) {
    // Client 48 takes the GMAC branch of Configure, with authenticated and encrypted security.
    app::TRequestItem& r = Configure({{"VOLTAGE", "1.0.32.7.0.255", 2, 3}}, true, 48);
    app::TDlmsClient* c = Dial(7, kMeterA);
    ASSERT_NE(c, nullptr);
    auto rows = Tick(7);
    ASSERT_EQ(rows.size(), 1u) << Log();
    EXPECT_EQ(rows[0]["VOLTAGE"].AsDouble(), 230.1);
    // Under this association the key is the meter's system title followed by its logical device,
    // not the name text that client 16 gets.
    EXPECT_EQ(c->Conn().MeterFileKey(r.Params), "53494D0000000011.1@48") << "system title and logical device";
    const std::vector<std::string> expected = {"dev__COM1-53494D0000000011.1@48.xml"};
    EXPECT_EQ(CacheFiles(), expected);
}

TEST(MeterIdentity, IdentityTexts) {
    struct Case {
        const char* name;
        dlms::TBytes bytes;
        const char* text;
    };
    const Case cases[] = {
        {"printable name", dlms::TBytes{'A', 'B', 'C', '1', '-', '_', '.'}, "ABC1-_."},
        {"binary", dlms::TBytes{0x53, 0x00, 0xFF}, "5300FF"},
        {"separator of the key", dlms::TBytes{'A', '@', 'B'}, "414042"},
        {"path characters", dlms::TBytes{'.', '.', '/', 'x'}, "2E2E2F78"},
    };
    // Printable names are kept as they are, while binary bytes, the key separator @ and path
    // characters are all written in hexadecimal.
    for (const Case& c : cases) EXPECT_EQ(app::TDlmsConn::IdentityText(c.bytes), c.text) << c.name;
    // A long name: the first 16 bytes in hexadecimal and a hash of all of it, bounded.
    const dlms::TBytes longName(300, 'x');
    dlms::TBytes other = longName;
    other.back() = 'y';
    const std::string a = app::TDlmsConn::IdentityText(longName), b = app::TDlmsConn::IdentityText(other);
    // 300 bytes give 32 hex characters for the first 16 bytes, one separator and an 8-character
    // hash, 41 in all. Since the hash covers every byte, changing only the last byte still gives a
    // different text.
    EXPECT_EQ(a.size(), 32u + 1 + 8);
    EXPECT_NE(a, b);
}
