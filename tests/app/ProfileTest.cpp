// Load profiles read entry by entry: the device client against the simulated meter in process. The first poll
// reads the profile's columns, entries in use and profile entries, then one entry per request; every entry is
// its own row stamped with its capture time, and the profile-info file says where the next poll goes on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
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

std::string MeterXml(int history, int entries = 960, const std::string& extra = "") {
    return "<meter name=\"SIM0000000017\" utc-offset=\"0\" max-pdu=\"64\"><device logical=\"1\">"
           "<data ln=\"0.0.42.0.0.255\" type=\"octet-string\" value=\"text:SIM0000000017\"/>"
           "<clock ln=\"0.0.1.0.0.255\"/>"
           "<register ln=\"1.0.1.8.0.255\" type=\"double-long-unsigned\" value=\"1000\" rate=\"400\" unit=\"30\"/>"
           "<profile ln=\"1.0.99.1.0.255\" period=\"900\" entries=\"" +
           std::to_string(entries) + "\" history=\"" + std::to_string(history) + "\" " + extra +
           "><column class=\"8\" ln=\"0.0.1.0.0.255\" attribute=\"2\"/>"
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
    void Connect(int history) { ConnectXml(MeterXml(history)); }
    void ConnectXml(const std::string& xml) {
        meter = metersim::LoadMeter(xml, simClock);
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
    const app::TRequestItem& RequestItem() {
        auto* l = sp->Queue().RequestList().LockListRead();
        auto* r = dynamic_cast<app::TRequestItem*>(l->Get(0));
        sp->Queue().RequestList().UnlockListRead();
        return *r;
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

// A new meter: columns, capture period, entries in use and profile entries are read first, then every entry in
// turn, each delivered as its own row with its own capture time; the position keeps the last capture.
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
        EXPECT_NEAR(r.at("CAPTURE_TIME_UTC").AsDate(), t, 1e-6) << "the meter's deviation is 0";
    }
    const std::vector<std::string> lines = InfoLines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"8", kColumnText, "7", "960"}));
    EXPECT_EQ(lines[4], "07EA01010400000000000000") << "2026-01-01 00:00, Thursday, deviation 0";
    EXPECT_EQ(lines[5].size(), 16u);
    EXPECT_TRUE(Logged("Entries in use = 7"));
    EXPECT_TRUE(Logged("Reading entries 6 to 7 from 7"));

    // Two captures later (and a new association): only the two new captures, read by range.
    simClock.Advance(2 * 900000);
    rows.clear();
    NextPoll();
    EXPECT_EQ(Entries(), (std::vector<int>{8, 9})) << LogText();
    EXPECT_TRUE(Logged("by range"));
    EXPECT_EQ(InfoLines().at(6), "1") << "reads by range work";
    rows.clear();
    NextPoll();
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(Logged("There is no new data to read."));
}

// Where a poll starts from a position without capture time (written by an earlier version: line 1 only), by
// the meter's entries in use.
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
        {"entry 8 with 7 in use: the newest is the position", "8", 6, {}, "8", true},
        {"entry 10 with 3 in use: the profile was cleared", "10", 2, {1, 2, 3}, "4", false},
        {"not a number: damaged, nothing delivered again", "x", 1, {}, "3", true},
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

// A full buffer that shifted since the last poll (captures made meanwhile, a buffer smaller than the
// downtime): by entry and by range, exactly the captures not yet delivered, or one gap line and the oldest
// capture held onwards.
TEST_F(ProfileTest, ShiftedBufferGivesEveryCaptureOnce) {
    struct Case {
        const char* name;
        bool range;
        int captures;  // made between the polls (the buffer holds 8)
        bool gap;
    };
    const Case cases[] = {
        {"by entry, none", false, 0, false},   {"by entry, one", false, 1, false},
        {"by entry, five", false, 5, false},   {"by entry, eight", false, 8, false},
        {"by entry, twelve: gap", false, 12, true}, {"by range, five", true, 5, false},
        {"by range, twelve: gap", true, 12, true},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        rows.clear();
        ConnectXml(MeterXml(20, 8, c.range ? "" : "range=\"false\""));
        Poll();
        ASSERT_EQ(rows.size(), 8u) << c.name << LogText();
        const double last = rows.back().at("LP_0_0_1_0_0_255").AsDate();
        simClock.Advance(c.captures * 900000);
        rows.clear();
        const std::size_t logAt = LogText().size();
        NextPoll();
        const std::size_t expected = static_cast<std::size_t>(c.gap ? 8 : c.captures);
        ASSERT_EQ(rows.size(), expected) << c.name << LogText().substr(logAt);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const double t = rows[i].at("LP_0_0_1_0_0_255").AsDate();
            const double want = last + (static_cast<double>(i) + 1 + (c.gap ? c.captures - 8 : 0)) * 900.0 / 86400.0;
            EXPECT_NEAR(t, want, 1e-6) << c.name << " row " << i;
        }
        EXPECT_EQ(LogText().find("Gap in the profile", logAt) != std::string::npos, c.gap) << c.name;
        EXPECT_EQ(LogText().find("Reading entries", logAt) != std::string::npos && c.range, false)
            << c.name << ": a read by range needs no entry reads";
    }
}

// Two profiles in one request: each its own position, each capture its own row.
TEST_F(ProfileTest, TwoProfilesKeepTheirOwnPositionsAndRows) {
    std::string xml = MeterXml(3, 960, "");
    const std::string second =
        "<profile ln=\"1.0.99.2.0.255\" period=\"1800\" entries=\"960\" history=\"1\">"
        "<column class=\"8\" ln=\"0.0.1.0.0.255\" attribute=\"2\"/>"
        "<column class=\"3\" ln=\"1.0.1.8.0.255\" attribute=\"2\"/></profile>";
    xml.insert(xml.find("</device>"), second);
    auto* r = const_cast<app::TRequestItem*>(&RequestItem());
    app::TResponseItem* day = r->AddResponse();
    day->Name = "DAY";
    day->ObisCode = "1.0.99.2.0.255";
    day->ObjectType = 7;
    ConnectXml(xml);
    Poll();
    auto count = [&](const char* prefix) {
        std::size_t n = 0;
        for (const TRow& row : rows) {
            bool has = false;
            for (const auto& [k, v] : row) has = has || k.rfind(prefix, 0) == 0;
            n += has;
        }
        return n;
    };
    EXPECT_EQ(count("LP_"), 4u) << LogText();
    EXPECT_EQ(count("DAY_"), 2u) << LogText();
    EXPECT_EQ(rows.size(), 6u) << "no row holds both profiles";
    simClock.Advance(1800000);
    rows.clear();
    NextPoll();
    EXPECT_EQ(count("LP_"), 2u) << LogText();
    EXPECT_EQ(count("DAY_"), 1u) << LogText();
}

// The repeated autumn hour: the capture times stay the meter's local ones, the UTC field tells them apart.
TEST_F(ProfileTest, SummerTimeEndKeepsCapturesApartInUtc) {
    // 2026-10-25 00:00 UTC: summer time ends at 01:00 UTC (03:00 local becomes 02:00).
    simClock.Set(1792886400000LL);
    ConnectXml("<meter name=\"SIM0000000017\" utc-offset=\"60\" summer-time=\"eu\"><device logical=\"1\">"
               "<clock ln=\"0.0.1.0.0.255\"/>"
               "<register ln=\"1.0.1.8.0.255\" type=\"double-long-unsigned\" value=\"1000\" rate=\"400\" "
               "scaler=\"-1\" unit=\"30\"/>"
               "<profile ln=\"1.0.99.1.0.255\" period=\"1800\" entries=\"960\" history=\"0\">"
               "<column class=\"8\" ln=\"0.0.1.0.0.255\" attribute=\"2\"/>"
               "<column class=\"3\" ln=\"1.0.1.8.0.255\" attribute=\"2\"/></profile></device></meter>");
    simClock.Advance(4 * 1800000);  // captures at 00:00, 00:30, ... 02:00 UTC
    Poll();
    ASSERT_EQ(rows.size(), 5u) << LogText();
    std::set<double> local, utc;
    for (const TRow& row : rows) {
        local.insert(std::round(row.at("LP_0_0_1_0_0_255").AsDate() * 86400));
        utc.insert(std::round(row.at("CAPTURE_TIME_UTC").AsDate() * 86400));
        // Scaled as the register read as an item is: 0.1 Wh.
        EXPECT_EQ(row.at("LP_1_0_1_8_0_255").Type(), plat::VT_R8);
    }
    EXPECT_EQ(utc.size(), 5u);
    EXPECT_EQ(local.size(), 3u) << "02:00 and 02:30 local come twice";
}

// A profile without a time column: the position is the row itself.
TEST_F(ProfileTest, ProfileWithoutTimeColumnGoesOnByItsRows) {
    ConnectXml("<meter name=\"SIM0000000017\"><device logical=\"1\"><clock ln=\"0.0.1.0.0.255\"/>"
               "<register ln=\"1.0.1.8.0.255\" type=\"double-long-unsigned\" value=\"1000\" rate=\"400\" unit=\"30\"/>"
               "<profile ln=\"1.0.99.1.0.255\" period=\"900\" entries=\"960\" history=\"2\">"
               "<column class=\"3\" ln=\"1.0.1.8.0.255\" attribute=\"2\"/></profile></device></meter>");
    Poll();
    ASSERT_EQ(Entries(), (std::vector<int>{1, 2, 3})) << LogText();
    EXPECT_TRUE(InfoLines().at(4).empty());
    simClock.Advance(2 * 900000);
    rows.clear();
    NextPoll();
    EXPECT_EQ(Entries(), (std::vector<int>{4, 5})) << LogText();
    EXPECT_FALSE(Logged("cannot be read"));
}

// A date-time whose fields are not all given is an empty value, not 1900-01-01.
TEST_F(ProfileTest, UnspecifiedCaptureTimeIsEmpty) {
    Connect(0);
    dlms::TQxDLMSProfileGeneric pg(kObis, 0);
    client->Conn().ProfileColumnsFromString(&pg, kColumnText);
    app::TReqObisCode e;
    const dlms::TBytes unspecified = {0xFF, 0xFF, 12, 31, 0xFF, 10, 0, 0, 0, 0x80, 0, 0};
    client->DecodeProfileRows(pg, e,
                              dlms::TDlmsValue(dlms::TDlmsValue::TArray{dlms::TDlmsValue(dlms::TDlmsValue::TArray{
                                  dlms::TDlmsValue(unspecified), dlms::TDlmsValue(std::uint32_t{5})})}));
    ASSERT_EQ(e.Rows.size(), 1u);
    ASSERT_EQ(e.Rows[0].size(), 2u);
    EXPECT_TRUE(e.Rows[0][0].Value.IsNull());
    EXPECT_TRUE(e.RowUtc[0].IsNull()) << "no deviation given";
}

// A position that cannot be stored stops the read before anything is delivered.
TEST_F(ProfileTest, PositionThatCannotBeStoredStopsTheRead) {
    Connect(3);
    const std::filesystem::path folder = std::filesystem::path(InfoFile()).parent_path();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder.parent_path());
    std::ofstream(folder.string()) << "a file where the folder should be";
    Poll();
    EXPECT_TRUE(rows.empty()) << LogText();
    EXPECT_TRUE(Logged("The profile position cannot be stored in"));
    std::filesystem::remove(folder);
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
