// Load profiles read entry by entry: the device client against the simulated meter in process. The first poll
// reads the profile's columns, entries in use and profile entries, then one entry per request; every entry is
// its own row stamped with its capture time, and the profile-info file says where the next poll goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/PluginDM_Client.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSProfileGeneric.h"
#include "dlms/objects/QxObjectFactory.h"
#include "tests/app/app_test_support.h"
#include "tests/parser/parser_test_support.h"
#include "tests/plugin/test_module_host.h"
#include "tools/meter-sim/SimLink.h"
#include "tools/meter-sim/SimModel.h"

using lumo::RecSet;
namespace rec = lumo::rec;

namespace {

// 2026-01-01 00:00:00 UTC: a whole number of 15-minute periods.
constexpr std::int64_t kStartMs = 1767225600000LL;
constexpr const char* kObis = "1.0.99.1.0.255";
constexpr const char* kColumnText = "8~0.0.1.0.0.255~2~0|3~1.0.1.8.0.255~2~0";

std::string MeterXml(int history) {
    return "<meter name=\"SIM0000000017\" utc-offset=\"0\" max-pdu=\"64\"><device logical=\"1\">"
           "<data ln=\"0.0.42.0.0.255\" type=\"octet-string\" value=\"text:SIM0000000017\"/>"
           "<clock ln=\"0.0.1.0.0.255\"/>"
           "<register ln=\"1.0.1.8.0.255\" type=\"double-long-unsigned\" value=\"1000\" rate=\"400\" unit=\"30\"/>"
           "<profile ln=\"1.0.99.1.0.255\" period=\"900\" entries=\"960\" history=\"" +
           std::to_string(history) +
           "\"><column class=\"8\" ln=\"0.0.1.0.0.255\" attribute=\"2\"/>"
           "<column class=\"3\" ln=\"1.0.1.8.0.255\" attribute=\"2\"/></profile></device></meter>";
}

// The meter the host's send function talks to.
metersim::TSimConnection* gSim = nullptr;
std::deque<dlms::TBytes> gAnswers;

std::int32_t PLAT_STDCALL HostSendFn(std::uint32_t, std::uint32_t, std::uint32_t count, std::uint32_t, std::uint32_t,
                                     const void* bytes, std::uint32_t) {
    std::vector<metersim::TSimOutput> out;
    if (gSim && count > 0) gSim->Feed(static_cast<const std::uint8_t*>(bytes), count, out);
    for (auto& o : out)
        if (!o.FBytes.empty()) gAnswers.push_back(std::move(o.FBytes));
    return static_cast<std::int32_t>(count);
}

using TRow = std::map<std::string, plat::Variant>;

class ProfileTest : public testhost::ModuleTest {
protected:
    std::unique_ptr<parser_test::TFakeClock> clock;
    metersim::TManualClock simClock{kStartMs};
    std::unique_ptr<metersim::TSimMeter> meter;
    const std::vector<metersim::TFaultRule> faults;  // none; the connection keeps a reference
    std::unique_ptr<metersim::TSimConnection> sim;
    app::TSerialPortDM* sp = nullptr;
    app::TDlmsClient* client = nullptr;
    std::string dataDir;
    std::vector<TRow> rows;

    void SetUp() override {
        dataDir = (std::filesystem::temp_directory_path() / ("dlms_profile_" + std::to_string(::getpid()))).string();
        std::filesystem::remove_all(dataDir);
        ::setenv("DLMS_COMMON_APPDATA", dataDir.c_str(), 1);
        testhost::ModuleTest::SetUp();
        clock = std::make_unique<parser_test::TFakeClock>();
        Plugin->Vantor_SendDataEx = &HostSendFn;
        sp = new app::TSerialPortDM(Plugin);
        sp->FDataSourceID = 3;
        sp->FDataSourceName = "m1";
        auto* r = new app::TRequestItem();
        r->FReqEnabled = true;
        r->FType = parser::rtEvery;
        r->aExportMode.Mode = parser::rtEvery;
        r->FPollInterval = 60000;
        r->Params.nClientAddress = 16;
        r->Params.nServerLogicalAddress = 1;
        r->Params.nServerPhysicalAddress = 17;
        r->Params.bLogicalRef = true;
        r->Params.aInterfaceType = dlms::TInterfaceType::WRAPPER;
        r->Params.dwResponseTimeout = 2000;
        app::TResponseItem* lp = r->AddResponse();
        lp->Name = "LP";
        lp->ObisCode = kObis;
        lp->ObjectType = 7;
        sp->Queue().RequestList().Add(r);
    }
    void TearDown() override {
        parser::TDataSourceScheduled* ds = sp;
        parser::TDataSourceScheduled::FreeDataSource(ds);
        sp = nullptr;
        client = nullptr;
        gSim = nullptr;
        gAnswers.clear();
        sim.reset();
        clock.reset();
        testhost::ModuleTest::TearDown();
        ::unsetenv("DLMS_COMMON_APPDATA");
        std::filesystem::remove_all(dataDir);
    }

    // A meter whose profile holds history + 1 entries, and the client of its connection.
    void Connect(int history) {
        meter = metersim::LoadMeter(MeterXml(history), simClock);
        sim = std::make_unique<metersim::TSimConnection>(*meter, metersim::TSimLinkKind::Wrapper, faults, 1, 1,
                                                         false, 9600, nullptr);
        gSim = sim.get();
        lumo::TPluginCallRec call{};
        lumo::TlumoParamsList out;
        RecSet<std::uint32_t>(&call, rec::Size, lumo::kCallRecSize);
        RecSet<std::uint32_t>(&call, rec::DataSourceID, 3);
        RecSet<std::uint32_t>(&call, rec::ClientID, 7);
        parser::SetRecClientName(&call, "127.0.0.1:4059");
        RecSet<std::uint8_t>(&call, rec::Result + rec::SlotKind, lumo::kindNativeList);
        RecSet<std::uint32_t>(&call, rec::Result + rec::SlotValue, testhost::Addr(&out));
        RecSet<std::uint8_t>(&call, rec::Data + rec::SlotKind, lumo::kindEvent);
        RecSet<std::uint32_t>(&call, rec::Data + rec::SlotValue, 0x101);  // the peer connected
        ASSERT_EQ(sp->ProcessCallData(&call), 0);
        auto* l = sp->ParserClients().LockRead();
        client = dynamic_cast<app::TDlmsClient*>(static_cast<parser::TCustomParserClient*>(l->GetValue(7)));
        sp->ParserClients().UnlockRead();
        ASSERT_NE(client, nullptr);
    }
    // One queue tick, then the meter's answers until it is quiet; the rows delivered are collected.
    void Poll() {
        client->FQueue->QueueTimer(nullptr);
        Pump();
    }
    void Pump() {
        for (int guard = 0; guard < 10000 && !gAnswers.empty(); ++guard) {
            dlms::TBytes b = std::move(gAnswers.front());
            gAnswers.pop_front();
            client->Conn().HandleReply(b.data(), b.size());
            lumo::TParsedDataList list;
            client->GetParsedData(list);
            TRow row;
            for (std::int32_t i = 0; i < list.GetCount(); ++i) {
                const auto* item = list.GetItem(i);
                if (item->Name == lumo::kNewRowName) {
                    rows.push_back(std::move(row));
                    row.clear();
                } else {
                    row[item->Name] = item->Value;
                }
            }
        }
    }
    // Idle long enough for the link to close, then the next poll is due.
    void NextPoll() {
        clock->Advance(3000);
        client->FQueue->QueueTimer(nullptr);
        Poll();
        clock->Advance(60000);
        Poll();
    }
    const app::TRequestItem& Request() {
        auto* l = client->FQueue->RequestList().LockListRead();
        auto* r = dynamic_cast<app::TRequestItem*>(l->Get(0));
        client->FQueue->RequestList().UnlockListRead();
        return *r;
    }
    std::string InfoFile() { return client->ProfileInfoFileName(Request(), kObis); }
    // The meter's file before it has told its name: the one its logical device name and the client address key.
    std::string MeterInfoFile() { return Plugin->ModuleDataPath("", false) + "dev_m1-SIM0000000017@16_" + kObis + ".xml"; }
    void WriteInfo(const std::string& text, std::string path = {}) {
        if (path.empty()) path = InfoFile();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }
    std::vector<std::string> InfoLines() {
        std::ifstream in(InfoFile());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::vector<int> Entries() const {
        std::vector<int> entries;
        for (const TRow& r : rows) entries.push_back(r.count("ENTRY") ? r.at("ENTRY").AsInt32() : -1);
        return entries;
    }
    bool Logged(const std::string& text) { return LogText().find(text) != std::string::npos; }
};

// A new meter: columns, entries in use and profile entries are read first, then every entry in turn, each
// delivered as its own row with its own capture time; past the last one the next entry is stored.
TEST_F(ProfileTest, FirstPollReadsTheBookkeepingThenEveryEntryAsItsOwnRow) {
    Connect(6);
    Poll();
    ASSERT_EQ(Entries(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << LogText();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TRow& r = rows[i];
        ASSERT_TRUE(r.count("LP_0_0_1_0_0_255") && r.count("LP_1_0_1_8_0_255")) << i;
        const double t = r.at("LP_0_0_1_0_0_255").AsDate();
        // Capture k lies k periods after the first: 6 periods before the start.
        EXPECT_NEAR(t, dlms::UnixMsToDateTime(kStartMs - (6 - static_cast<std::int64_t>(i)) * 900000), 1e-6) << i;
        EXPECT_EQ(r.at("DATE_TIME_STAMP").AsDate(), t) << "the row carries its entry's capture time";
    }
    EXPECT_EQ(InfoLines(), (std::vector<std::string>{"8", kColumnText, "7", "960"}));
    EXPECT_TRUE(Logged("Entries in use = 7"));
    EXPECT_TRUE(Logged("Reading entry 7 from 7"));
    auto* pg = dynamic_cast<dlms::TQxDLMSProfileGeneric*>(client->Conn().GetObjects().FindByLN(7, kObis));
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->FEntriesInUse, 0u) << "past the last entry: read again at the next poll";

    // Entries the meter no longer has (its answer holds no row) give no row; the read still ends.
    pg->FEntriesInUse = 9;
    WriteInfo(std::string("8\n") + kColumnText + "\n");
    ASSERT_GE(client->Conn().SendRequestItem(const_cast<app::TRequestItem*>(&Request())), 0);
    rows.clear();
    Pump();
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(Logged("Reading entry 9 from 9"));
    EXPECT_EQ(InfoLines().at(0), "10");
    WriteInfo(std::string("8\n") + kColumnText + "\n");

    // Two captures later (and a new association): only the two new entries.
    simClock.Advance(2 * 900000);
    rows.clear();
    NextPoll();
    EXPECT_EQ(Entries(), (std::vector<int>{8, 9})) << LogText();
    EXPECT_EQ(InfoLines().at(0), "10");
}

// Where a poll starts, by the stored next entry and the meter's entries in use.
TEST_F(ProfileTest, StoredEntryTable) {
    struct Case {
        const char* name;
        const char* stored;  // line 1 of the profile-info file
        int history;         // entries in use: history + 1
        std::vector<int> entries;
        const char* nextLine;
        bool noNewData;
    };
    const Case cases[] = {
        {"entry 5 of 7", "5", 6, {5, 6, 7}, "8", false},
        {"entry 8 with 7 in use", "8", 6, {}, "8", true},
        {"entry 10 with 3 in use: the profile was cleared", "10", 2, {1, 2, 3}, "4", false},
        {"not a number: entry 1", "x", 1, {1, 2}, "3", false},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        rows.clear();
        Connect(c.history);
        WriteInfo(std::string(c.stored) + "\n" + kColumnText + "\n", MeterInfoFile());
        Poll();
        EXPECT_EQ(Entries(), c.entries) << c.name << "\n" << LogText();
        EXPECT_EQ(InfoLines().at(0), c.nextLine) << c.name;
        EXPECT_EQ(Logged("There is no new data to read."), c.noNewData) << c.name;
    }
}

TEST_F(ProfileTest, StoredEntryNeedsTheColumnLine) {
    Connect(6);
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        bool stored;
        int entry;
    };
    const Case cases[] = {
        {"no file", nullptr, false, 0},
        {"only line 1", "5\n", false, 0},
        {"line 1 and the columns", "5\ncolumns\n", true, 5},
        {"empty line 1", "\ncolumns\n", true, 1},
        {"below 1", "-3\ncolumns\n", true, 1},
        {"beyond 32 bits", "99999999999\ncolumns\n", true, 1},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(InfoFile());
        if (c.text) WriteInfo(c.text);
        std::int32_t entry = 0;
        EXPECT_EQ(client->Conn().GetProfileReadEntry(Request(), kObis, entry), c.stored) << c.name;
        if (c.stored) {
            EXPECT_EQ(entry, c.entry) << c.name;
        }
    }
    // Storing a line keeps the others and fills the missing ones with empty lines.
    std::filesystem::remove(InfoFile());
    client->Conn().SetProfileInfo(Request(), kObis, "42", app::dpiEntriesInUse);
    EXPECT_EQ(InfoLines(), (std::vector<std::string>{"", "", "42"}));
}

TEST_F(ProfileTest, ColumnTextTable) {
    Connect(6);
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> columns;  // class~name~attribute~data index of each capture object
    };
    const Case cases[] = {
        {"empty: no columns", "", {}},
        {"clock and register", kColumnText, {"8~0.0.1.0.0.255~2~0", "3~1.0.1.8.0.255~2~0"}},
        {"an item of three fields is skipped", "8~0.0.1.0.0.255~2|3~1.0.1.8.0.255~2~0", {"3~1.0.1.8.0.255~2~0"}},
        {"numbers that are none read as 0", "x~1.0.1.8.0.255~y~z", {"0~1.0.1.8.0.255~0~0"}},
        {"a malformed logical name is skipped", "3~1.0.1.8~2~0|3~../..~2~0", {}},
    };
    dlms::TQxDLMSProfileGeneric pg(kObis, 0);
    for (const Case& c : cases) {
        client->Conn().ProfileColumnsFromString(&pg, c.text);
        std::vector<std::string> got;
        for (const dlms::TQxProfileColumn& col : pg.GetColumns())
            got.push_back(std::to_string(col.FClassId) + "~" + col.FLogicalName + "~" +
                          std::to_string(col.FAttributeIndex) + "~" + std::to_string(col.FDataIndex));
        EXPECT_EQ(got, c.columns) << c.name;
    }
}

// The file name is made of the data source name, the addresses and the code, made safe for a file name.
TEST_F(ProfileTest, InfoFileNameIsSafe) {
    sp->FDataSourceName = "tcp:10.0.0.1:4059";
    Connect(6);
    const std::string name = client->ProfileInfoFileName(Request(), "../1:2|3");
    const std::string file = std::filesystem::path(name).filename().string();
    EXPECT_EQ(file, "dev_tcp_10.0.0.1_4059-17-1-16_..123.xml") << "a meter that has not yet told its name";
    EXPECT_EQ(std::filesystem::path(name).parent_path(), std::filesystem::path(InfoFile()).parent_path());
}

}  // namespace

namespace {

// The answer for the columns: a malformed structure changes nothing; an empty array leaves no columns.
TEST_F(ProfileTest, ColumnAnswerTable) {
    Connect(6);
    struct Case {
        const char* name;
        dlms::TDlmsValue value;
        std::size_t columns;  // capture objects afterwards (one before)
        bool lineWritten;
        bool logged;
    };
    const dlms::TBytes clockName = {0, 0, 1, 0, 0, 255};
    auto column = [&](dlms::TDlmsValue name) {
        return dlms::TDlmsValue(dlms::TDlmsValue::TArray{dlms::TDlmsValue(std::uint16_t{8}), std::move(name),
                                                         dlms::TDlmsValue(std::int8_t{2}),
                                                         dlms::TDlmsValue(std::uint16_t{0})});
    };
    const Case cases[] = {
        {"empty array", dlms::TDlmsValue(dlms::TDlmsValue::TArray{}), 0, true, false},
        {"one column", dlms::TDlmsValue(dlms::TDlmsValue::TArray{column(dlms::TDlmsValue(clockName))}), 1, true, false},
        {"a name of three bytes", dlms::TDlmsValue(dlms::TDlmsValue::TArray{column(dlms::TDlmsValue(dlms::TBytes{1, 2, 3}))}),
         1, false, true},
        {"three items", dlms::TDlmsValue(dlms::TDlmsValue::TArray{dlms::TDlmsValue(dlms::TDlmsValue::TArray{
                            dlms::TDlmsValue(std::uint16_t{8}), dlms::TDlmsValue(clockName), dlms::TDlmsValue(std::int8_t{2})})}),
         1, false, true},
    };
    auto* r = const_cast<app::TRequestItem*>(&Request());
    for (const Case& c : cases) {
        std::filesystem::remove(InfoFile());
        app::TDlmsConn& conn = client->Conn();
        conn.GetObjects().Clear();
        auto* pg = static_cast<dlms::TQxDLMSProfileGeneric*>(conn.GetObjects().Add(dlms::CreateObject(7)));
        pg->SetLogicalName(kObis);
        conn.ProfileColumnsFromString(pg, "3~1.0.1.8.0.255~2~0");
        conn.LastRequest = r;
        app::TReqObisCode e;
        e.Code = kObis;
        e.AttrId = 3;
        e.ProfileInfo = app::dpiColumns;
        e.IgnoreExport = true;
        conn.ReadReqObis().assign(1, e);
        client->ConnLog(2, c.name);  // a line of its own before each case (a repeated line is folded)
        const std::size_t logLines = LogText().size();
        EXPECT_TRUE(client->HandleProfileInfo(0, c.value)) << c.name;
        conn.LastRequest = nullptr;
        conn.ReadReqObis().clear();
        EXPECT_EQ(pg->GetCaptureObjects().size(), c.columns) << c.name;
        EXPECT_EQ(std::filesystem::exists(InfoFile()), c.lineWritten) << c.name;
        EXPECT_EQ(LogText().find("ProfileInfo.Columns: Invalid structure format.", logLines) != std::string::npos,
                  c.logged)
            << c.name;
    }
}

}  // namespace
