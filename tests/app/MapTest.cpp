// Register maps: the map menu, register lists and selections, requests made from maps, export names, packed
// maps, hostile map files and archives, and the three map commands through the module against the built-in
// maps.
#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/MapArchivePassword.h"
#include "app/PluginDM.h"
#include "app/PluginDM_Config.h"
#include "app/RegistersMapImport.h"
#include "maps/MapPack.h"
#include "plugin/lumoPluginText.h"
#include "tests/plugin/test_module_host.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    // The name joins the process id and a counter for this process, so no two folders collide.
    // Path ends in '/', so file names are appended directly.
    TempDir() {
        static std::atomic<int> n{0};
        Path = (fs::temp_directory_path() / ("dlms_maps_" + std::to_string(::getpid()) + "_" + std::to_string(n++))).string() + "/";
        fs::create_directories(Path);
    }
    // The error_code overload keeps removal failures from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    std::string Write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(Path + name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return Path + name;
    }
    std::string Path;
};

// Collects what the map functions report.
struct LogSink {
    std::vector<std::string> Lines;
    // The function captures this, so the sink must outlive every call made through it.
    app::TMapLog Fn() {
        return [this](const std::string& m) { Lines.push_back(m); };
    }
    std::string All() const {
        std::string s;
        for (const auto& l : Lines) s += l + "\n";
        return s;
    }
};

// Packs with the password the module uses to open archives, then wipes the local copy of that
// password.
std::string Packed(const std::string& xml, const std::string& entry = "map.xml", zip_uint16_t method = ZIP_EM_AES_256) {
    std::string password = app::MapArchivePassword();
    std::string out = maps::PackMapArchive(xml, entry, password.c_str(), method);
    app::WipeText(password);
    return out;
}

void PutLE32(std::string& b, std::size_t at, std::uint32_t v) {
    // Little-endian, as ZIP headers store their fields. b must already hold at least at+4 bytes.
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// Rewrites the announced (uncompressed) size of the only entry in its local and central headers.
std::string WithAnnouncedSize(std::string b, std::uint32_t size) {
    // Offset 22 of the local file header, taken to start at byte 0, holds the uncompressed size.
    // Offset 24 of the central directory entry holds it again, so both are rewritten.
    PutLE32(b, 22, size);
    const std::size_t central = b.find(std::string("PK\x01\x02", 4));
    if (central != std::string::npos) PutLE32(b, central + 24, size);
    return b;
}

const char* const kSmallMap =
    "<Device name=\"Small\" physicaladdr=\"17\" logicaladdr=\"1\" clientaddr=\"16\" logicalref=\"1\">"
    "<Function num=\"1\" name=\"F\"><Register type=\"Register\" obis=\"1.0.1.8.0.255\" datatype=\"dword\" name=\"Energy\" unit=\"Wh\" />"
    "</Function></Device>";

// Requests of a configuration text, loaded by the configuration loader.
std::vector<app::TRequestItem*> LoadConfig(const std::string& config, parser::TBasicRequestList& list) {
    // The configuration text goes in through the caption field that BuildRequestList reads. The
    // pointers returned belong to list and stay valid only while it lives.
    app::TDataSourceCfg cfg;
    cfg.lblParams_Caption = config;
    app::BuildRequestList(nullptr, &cfg, list, nullptr);
    std::vector<app::TRequestItem*> out;
    // The list is read under its read lock, which is released once the pointers are copied.
    common::TlumoIsolatedObjectList* l = list.LockListRead();
    for (int i = 0; i < l->Count(); ++i) out.push_back(static_cast<app::TRequestItem*>(l->Get(i)));
    list.UnlockListRead();
    return out;
}

}  // namespace

// ---- the map menu ----

TEST(MapMenu, ThirteenMapsAreGroupedByLetterAndByKeyWhenALetterHasMoreThanTen) {
    // Thirteen maps in two folders: 2 under A and 11 under E. A letter with more than ten maps is
    // split by the text before " [", so E gets sub-headings while A stays flat.
    TempDir builtin, data;
    for (const char* n : {"Alpha one.xml", "alpha two.XML", "Easy [Q3A].xml", "Easy [Q3D].xml", "Elster [A1100].xml",
                          "Elster [A1140].xml", "Elster [AS220].xml", "EMH [ED300].xml", "EMH [LZQJ].xml",
                          "Enermet [E120].xml", "Enermet [E700].xml", "Enermet [E710].xml"})
        builtin.Write(n, kSmallMap);
    data.Write("Eurometers.xmlz", Packed(kSmallMap));
    data.Write("notes.txt", "not a map");
    fs::create_directories(data.Path + "Folder.xml");  // a folder is never a map

    auto line = [](const std::string& indent, const TempDir& d, const std::string& file) {
        // Each map line is its indent, the file name without its extension, "||" and the full
        // path, ended by CRLF.
        return indent + file.substr(0, file.rfind('.')) + "||" + d.Path + file + "\r\n";
    };
    // Letters and keys are compared without case: "Alpha one" and "alpha two" share A, and EMH
    // sorts between Elster and Enermet. The text file and the folder are left out.
    const std::string expected = "A\r\n" + line(" ", builtin, "Alpha one.xml") + line(" ", builtin, "alpha two.XML") +
                                 "E\r\n" " Easy\r\n" + line("  ", builtin, "Easy [Q3A].xml") + line("  ", builtin, "Easy [Q3D].xml") +
                                 " Elster\r\n" + line("  ", builtin, "Elster [A1100].xml") +
                                 line("  ", builtin, "Elster [A1140].xml") + line("  ", builtin, "Elster [AS220].xml") +
                                 " EMH\r\n" + line("  ", builtin, "EMH [ED300].xml") + line("  ", builtin, "EMH [LZQJ].xml") +
                                 " Enermet\r\n" + line("  ", builtin, "Enermet [E120].xml") +
                                 line("  ", builtin, "Enermet [E700].xml") + line("  ", builtin, "Enermet [E710].xml") +
                                 " Eurometers\r\n" + line("  ", data, "Eurometers.xmlz");
    EXPECT_EQ(app::BuildMapMenu(builtin.Path, data.Path), expected);
}

TEST(MapMenu, TenMapsOrFewerGiveAFlatSortedMenuAndMissingFoldersNothing) {
    TempDir d;
    std::string expected;
    // Written in reverse, so the expected order proves the menu sorts rather than keeping the
    // folder's order.
    for (int i = 9; i >= 0; --i) d.Write("Meter " + std::to_string(i) + ".xml", kSmallMap);
    for (int i = 0; i <= 9; ++i) expected += "Meter " + std::to_string(i) + "||" + d.Path + "Meter " + std::to_string(i) + ".xml\r\n";
    EXPECT_EQ(app::BuildMapMenu(d.Path, d.Path), expected) << "the same folder twice is listed once";
    // Missing folders give an empty menu, not an error.
    EXPECT_EQ(app::BuildMapMenu(d.Path + "missing/", d.Path + "gone/"), "");
}

// ---- register lists and selections ----

TEST(MapParse, CountsNumberTheEntriesAndASelectionPicksTheFirstOfAnIndex) {
    TempDir d;
    LogSink log;
    const std::string path = d.Write("m.xml",
        "<?xml version=\"1.0\"?><root><Device name=\"Counted\">"
        "<Function><Register type=\"Data\" obis=\"0.0.96.1.0.255\" datatype=\"string\" name=\"Serial\" /><!-- c -->"
        "<Register type=\"Register\" obis=\"1.0.32.7.0.255\" datatype=\"word\" name=\"Phase\" unit=\"V\" count=\"3\" />"
        "<Register type=\"Register\" obis=\"1.0.1.8.0.255\" name=\"None\" count=\"0\" />"
        "<Register type=\"Register\" obis=\"1.0.2.8.0.255\" name=\"Huge\" count=\"2000000000\" /></Function>"
        "<Function><Register type=\"Clock\" obis=\"0.0.1.0.0.255\" datatype=\"datetime\" name=\"Clock&#13;&#10;x\" /></Function>"
        "</Device></root>");
    // An entry id is the function's number times 10000 plus the register's index within it: Serial
    // 10000, Phase 10001, the second function's clock 20000. count=3 repeats Phase under one id
    // with numbered names, count=0 drops None, and Huge's count drops it with a log line. The CR
    // LF in the clock's name become spaces.
    EXPECT_EQ(app::MapListText(path, log.Fn()),
              "Counted"
              "\r\n10000||Data/0.0.96.1.0.255||Serial||||string"
              "\r\n10001||Register/1.0.32.7.0.255||Phase 1||V||word"
              "\r\n10001||Register/1.0.32.7.0.255||Phase 2||V||word"
              "\r\n10001||Register/1.0.32.7.0.255||Phase 3||V||word"
              "\r\n20000||Clock/0.0.1.0.0.255||Clock  x||||datetime");
    EXPECT_NE(log.All().find("\"Huge\" has a count of 2000000000"), std::string::npos) << log.All();

    app::TListRecArray entries;
    std::string name;
    auto doc = app::ParseMapFile(path, true, true, entries, name);
    ASSERT_EQ(entries.size(), 5u);
    // Lines are trimmed and bad ones skipped. 10001 checks only the first Phase entry and " 20000
    // " checks the clock, while abc, -5 and the absent 10003 check nothing.
    app::SelectMapEntries("10001\r\nabc\n-5\n 20000 \n10003\n", entries);
    std::vector<bool> checked;
    for (const auto& e : entries) checked.push_back(e.Checked);
    EXPECT_EQ(checked, (std::vector<bool>{false, true, false, false, true}));
    // An empty selection clears every earlier check.
    app::SelectMapEntries("", entries);
    for (const auto& e : entries) EXPECT_FALSE(e.Checked);

    // A map written in the system code page (as the object-list command writes them) reads back unchanged.
    EXPECT_EQ(app::MapListText(d.Write("ansi.xml", "<Device name=\"Z\xE4hler\" />")), "Z\xC3\xA4hler");

    // Text without a "Device": no entries, the name stays.
    name = "kept";
    app::ParseMapFile("<Other />", false, false, entries, name);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(name, "kept");
}

// ---- requests made from maps ----

TEST(MapRequest, AMapWithoutRegistersGivesTheClockAsAClockOnlyForAnEmptySelection) {
    TempDir d;
    const std::string path = d.Write("empty.xml", "<Device name=\"Empty\" physicaladdr=\"18\" logicaladdr=\"1\" clientaddr=\"16\" />");
    // Units code 2 writes minutes, where 1 writes seconds and 0 milliseconds in the tests below.
    // With no registers and no selection, the request holds the clock as object type 8.
    const std::string config = app::CreateMapRequest(path, "", 15, 2);
    EXPECT_EQ(config,
              "<CONFIG><Request><Enabled check=\"2\" /><ClientAddr>16</ClientAddr><ServerAddr1>18</ServerAddr1>"
              "<ServerAddr2>1</ServerAddr2><DlmsAddressSize>1</DlmsAddressSize><DlmsRefType>1</DlmsRefType>"
              "<DlmsSecurity><DlmsSecurityNone check=\"2\" /></DlmsSecurity><Timeout>5000</Timeout>"
              "<RequestMethod><MethodPoll check=\"2\"><PollInterval>15</PollInterval><PollUnits>M</PollUnits>"
              "</MethodPoll></RequestMethod><Response><Item caption=\"Clock\"><Name>CLOCK</Name>"
              "<OBIS>0.0.1.0.0.255</OBIS><ObjType>8</ObjType><DataType /></Item></Response></Request></CONFIG>");
    parser::TBasicRequestList list;
    const auto requests = LoadConfig(config, list);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0]->ResponseCount(), 1);
    EXPECT_EQ(requests[0]->Response(0)->ObjectType, 8) << "requested as a clock, not a register";
    EXPECT_EQ(requests[0]->Response(0)->Name, "CLOCK");
    EXPECT_EQ(requests[0]->FPollInterval, 15u * 60 * 1000);

    // A map without registers has nothing a selection could match, so no request is made at all.
    EXPECT_EQ(app::CreateMapRequest(path, "10000", 15, 2), "") << "a selection in a map without registers";
}

TEST(MapRequest, SelectedRegistersTheirRequiredOnesScalesClassesAndEscapedDeviceTexts) {
    TempDir d;
    LogSink log;
    const std::string path = d.Write("m.xml",
        "<Device name=\"A &amp; B\" physicaladdr=\"17&lt;x\" logicaladdr=\"1\" clientaddr=\"16\" addrsize=\"2\""
        " logicalref=\"Y\" security=\"1\" password=\"p&amp;w&lt;&quot;'&gt;\">"
        "<Function>"
        "<Register type=\"Data\" obis=\"0.0.96.1.0.255\" datatype=\"string\" name=\"Serial\" const=\"true\" />"
        "<Register type=\"Clock\" obis=\"0.0.1.0.0.255\" datatype=\"datetime\" name=\"Clock\" exportname=\"clock\" />"
        "<Register type=\"ProfileGeneric\" obis=\"1.0.99.1.0.255\" name=\"Load &lt;profile&gt;\" required=\"CLOCK\" />"
        "<Register type=\"Data\" obis=\"0.0.96.14.0.255\" datatype=\"dword (4 bytes)\" name=\"Factor\" scale=\"0,5\" />"
        "<Register type=\"Register\" obis=\"1.0.1.8.0.255\" datatype=\"DOUBLE\" name=\"Energy\" unit=\"Wh\" scale=\"2\" />"
        "<Register type=\"Gadget\" obis=\"0.0.99.99.0.255\" datatype=\"byte\" name=\"Odd\" />"
        "</Function></Device>");

    // Nothing selected: the constant registers.
    const std::string constOnly = app::CreateMapRequest(path, "", 5, 1);
    EXPECT_NE(constOnly.find("<Response><Item caption=\"Serial\"><Name>SERIAL</Name><OBIS>0.0.96.1.0.255</OBIS>"
                             "<ObjType>1</ObjType><DataType>D0A</DataType></Item></Response>"),
              std::string::npos) << constOnly;

    // The profile (it requires the clock, which comes first), the scaled Data object, the register (its own
    // scaler: no Scale) and a register of an unknown class; the constant register is not among them.
    const std::string config = app::CreateMapRequest(path, "10002\n10003\n10004\n10005", 5, 1, log.Fn());
    // CLOCK comes ahead of the profile that requires it, though it was not selected. Factor's
    // scale "0,5" becomes 0.5. Energy's caption takes its unit and no Scale is written for it. The
    // unknown class Gadget gets object type 0 and a log line. Markup characters from the map are
    // escaped.
    EXPECT_EQ(config,
              "<CONFIG><Request><Enabled check=\"2\" /><ClientAddr>16</ClientAddr><ServerAddr1>17&lt;x</ServerAddr1>"
              "<ServerAddr2>1</ServerAddr2><DlmsAddressSize>2</DlmsAddressSize><DlmsRefType>0</DlmsRefType>"
              "<DlmsSecurity><DlmsSecurityLow check=\"2\"><DlmsSecurityPass>p&amp;w&lt;&quot;&apos;&gt;</DlmsSecurityPass>"
              "</DlmsSecurityLow></DlmsSecurity><Timeout>5000</Timeout><RequestMethod><MethodPoll check=\"2\">"
              "<PollInterval>5</PollInterval><PollUnits>S</PollUnits></MethodPoll></RequestMethod><Response>"
              "<Item caption=\"Clock\"><Name>CLOCK</Name><OBIS>0.0.1.0.0.255</OBIS><ObjType>8</ObjType><DataType>D19</DataType></Item>"
              "<Item caption=\"Load &lt;profile&gt;\"><Name>LOAD</Name><OBIS>1.0.99.1.0.255</OBIS><ObjType>7</ObjType><DataType>D00</DataType></Item>"
              "<Item caption=\"Factor\"><Name>FACTOR</Name><OBIS>0.0.96.14.0.255</OBIS><ObjType>1</ObjType><DataType>D06</DataType><Scale>0.5</Scale></Item>"
              "<Item caption=\"Energy (Wh)\"><Name>ENERGY</Name><OBIS>1.0.1.8.0.255</OBIS><ObjType>3</ObjType><DataType>D00</DataType></Item>"
              "<Item caption=\"Odd\"><Name>ODD</Name><OBIS>0.0.99.99.0.255</OBIS><ObjType>0</ObjType><DataType>D11</DataType></Item>"
              "</Response></Request></CONFIG>");
    EXPECT_NE(log.All().find("unknown interface class \"Gadget\""), std::string::npos) << log.All();

    // The loader reads back what the map said, the markup characters included.
    parser::TBasicRequestList list;
    const auto again = LoadConfig(config, list);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->Params.nServerPhysicalAddress, 1) << "\"17<x\" is no address: the default";
    const std::string pw = "p&w<\"'>";
    EXPECT_EQ(again[0]->Params.aPassword, dlms::TBytes(pw.begin(), pw.end()));
    EXPECT_EQ(again[0]->Params.nAddrSize, 2);
    EXPECT_TRUE(again[0]->Params.bLogicalRef);
    ASSERT_EQ(again[0]->ResponseCount(), 5);
    // Response 2 is Factor, after Clock and the profile.
    EXPECT_EQ(static_cast<double>(again[0]->Response(2)->Scale), 0.5);

    // The required register selected as well: not added twice.
    const std::string both = app::CreateMapRequest(path, "10001\n10002", 0, 0);
    // find equals rfind, so CLOCK appears once although it was both selected and required.
    EXPECT_EQ(both.find("<Name>CLOCK</Name>"), both.rfind("<Name>CLOCK</Name>"));
    // Units code 0 writes milliseconds.
    EXPECT_NE(both.find("<PollUnits>MS</PollUnits>"), std::string::npos);
}

TEST(MapRequest, ExportNames) {
    struct {
        const char* exportName;
        const char* name;
        const char* expected;
    } cases[] = {
        {"l1 voltage", "", "L1_VOLTAGE"},
        {"ENERGY/1", "", "ENERGY"},
        {"", "A__B", "A_B"},
        {"", "1000 A", "1000_A"},
        {"", "Voltage L1 (V)", "VOLTAGE_L1"},
        {"", "Active power+ (QI+QIV)", "ACTIVE_POS_POWER_QI_QIV"},
        {"", "Reactive power- (QIII+QIV) (var)", "REACTIVE_NEG_POWER_QIII_QIV"},
        {"", "Active energy import, tariff 1 (Wh)", "ACTIVE_ENERGY_IMPORT"},
        {"", "Ch. 1 Volume", "CH1_VOLUME"},
        {"", "Temp\xC3\xA9rature", "TEMP"},
        {"", "", ""},
    };
    // A given export name is used instead of the name. The cases show: names are upper-cased with
    // blanks as underscores, and a "/1" suffix or a trailing unit in parentheses is dropped. '+'
    // and '-' become POS and NEG after the first word, and a comma or a non-ASCII character ends
    // the name.
    for (const auto& c : cases) {
        app::TModbusDataItem item;
        item.ExportName = c.exportName;
        item.Name = c.name;
        EXPECT_EQ(app::NormalizeExportName(item), c.expected) << c.exportName << c.name;
    }
}

TEST(MapRequest, ManufacturerNamesNameMapsReadFromMeters) {
    // Lookup takes exactly three upper-case letters: lower case or two letters give an empty name.
    EXPECT_EQ(app::ManufacturerName("KAM"), "Kamstrup A/S");
    EXPECT_EQ(app::ManufacturerName("DZG"), "Deutsche Z\xC3\xA4hlergesellschaft");
    EXPECT_EQ(app::ManufacturerName("ZRI"), "Zenner International GmbH & Co. KG") << "the last row";
    EXPECT_EQ(app::ManufacturerName("kam"), "");
    EXPECT_EQ(app::ManufacturerName("KA"), "");
}

// ---- packed maps and hostile input ----

TEST(MapFiles, PackedMapsOpenWithTheArchivePassword) {
    TempDir d;
    // Both AES strengths open with the same password.
    for (zip_uint16_t method : {ZIP_EM_AES_128, ZIP_EM_AES_256}) {
        const std::string path = d.Write("p.xmlz", Packed(kSmallMap, "Small.xml", method));
        EXPECT_EQ(app::MapListText(path), "Small\r\n10000||Register/1.0.1.8.0.255||Energy||Wh||dword") << method;
    }
    // The extension in any case; a packed map named ".xml" is not unpacked.
    EXPECT_EQ(app::MapListText(d.Write("P.XMLZ", Packed(kSmallMap))).substr(0, 5), "Small");
    // The extension decides: packed bytes named .xml are not unpacked, and the list is empty.
    EXPECT_EQ(app::MapListText(d.Write("p.xml", Packed(kSmallMap))), "");
}

TEST(MapFiles, HostileFilesAndArchivesGiveAnEmptyMapAndALogLine) {
    TempDir d;
    const std::string big(200000, 'x');
    const std::string bigMap = std::string("<Device name=\"Big\"><!--") + big + "--></Device>";
    // A good archive under another password, which the module cannot open.
    std::string otherPassword = maps::PackMapArchive(kSmallMap, "map.xml", "not the password at all!");
    // bigMap is over 200000 bytes, so an announced size of 100 is overrun while inflating.
    // 0x7FFFFFFF is above the 16777216-byte cap before anything is inflated.
    struct {
        const char* name;
        const char* file;
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"wrong password", "a.xmlz", otherPassword, "cannot be opened"},
        {"entry name with ..", "b.xmlz", Packed(kSmallMap, "../escaped.xml"), "leads out of its folder"},
        {"absolute entry name", "c.xmlz", Packed(kSmallMap, "/tmp/escaped.xml"), "leads out of its folder"},
        {"announced size above the cap", "d.xmlz",
         WithAnnouncedSize(maps::PackMapArchive(bigMap, "map.xml", nullptr), 0x7FFFFFFF), "larger than 16777216 bytes"},
        {"inflates beyond the announced size", "e.xmlz",
         WithAnnouncedSize(maps::PackMapArchive(bigMap, "map.xml", nullptr), 100), "larger than announced"},
        {"not an archive", "f.xmlz", std::string(300, '\x5A'), "cannot be opened"},
        {"four bytes", "g.xmlz", "LMAP", "cannot be opened"},
        {"two bytes", "h.xmlz", "PK", "not a packed map"},
        {"XML that does not parse", "i.xml", "<Device name=\"x\"><Function>", "not a readable XML document"},
        {"XML inside an archive that does not parse", "j.xmlz", Packed("<Device <<"), "not a readable XML document"},
    };
    // Each bad input goes through all three readers (list text, request and raw tree), and each
    // must give nothing.
    for (const auto& c : cases) {
        LogSink log;
        const std::string path = d.Write(c.file, c.bytes);
        EXPECT_EQ(app::MapListText(path, log.Fn()), "") << c.name;
        EXPECT_NE(log.All().find(c.logged), std::string::npos) << c.name << ": " << log.All();
        EXPECT_EQ(app::CreateMapRequest(path, "", 1, 1), "") << c.name;
        EXPECT_EQ(app::LoadMapTree(path)->first_child(), pugi::xml_node()) << c.name;
    }
    // No entry path escaped: nothing named escaped.xml appears above the test folder.
    EXPECT_FALSE(fs::exists(fs::path(d.Path).parent_path().parent_path() / "escaped.xml"));

    // A file above the size cap is not read at all (a sparse file: no disk space used).
    LogSink log;
    const std::string huge = d.Write("huge.xml", "");
    // resize_file grows the empty file to one byte over kMaxMapFileSize without writing any data.
    fs::resize_file(huge, app::kMaxMapFileSize + 1);
    EXPECT_EQ(app::MapListText(huge, log.Fn()), "");
    EXPECT_NE(log.All().find("larger than"), std::string::npos) << log.All();
    // Neither a missing file nor a folder (or anything that is not a regular file) is opened.
    fs::create_directories(d.Path + "dir.xmlz");
    // /dev/zero is not a regular file, so it is refused instead of read without end.
    for (const std::string& p : {d.Path + "missing.xml", d.Path + "dir.xmlz", std::string("/dev/zero")})
        EXPECT_EQ(app::MapListText(p), "") << p;
}

// ---- the commands through the module ----

namespace {

class TMapPlugin : public app::TaPlugin {
public:
    using app::TaPlugin::TaPlugin;
    // DoCreate sets this, so the test can reach the instance the module created and read its log.
    static TMapPlugin* Last;

protected:
    void DoCreate() override {
        app::TaPlugin::DoCreate();
        Last = this;
    }
};
TMapPlugin* TMapPlugin::Last = nullptr;

class MapModule : public ::testing::Test {
protected:
    TempDir data;
    uint32_t Handle = 0;

    void SetUp() override {
        ::setenv("DLMS_COMMON_APPDATA", data.Path.c_str(), 1);
        // Installs the TMapPlugin factory, so CreatePluginInstance builds one and Last is set.
        SetPluginClass(&NewPluginOf<TMapPlugin>);
        testhost::TCall c;
        ASSERT_EQ(CreatePluginInstance(&c.Rec), 0);
        Handle = c.Instance();
    }
    void TearDown() override {
        testhost::TCall c;
        c.SetInstance(Handle);
        FreePluginInstance(&c.Rec);
        SetPluginClass(nullptr);
        ::unsetenv("DLMS_COMMON_APPDATA");
    }
    // Runs one EVENT command on the instance, with the type as EVENT-TYPE and the inputs as P0, P1
    // and so on. It returns RESULT as text, and the command itself must return 0.
    std::string Event(const std::string& type, const std::vector<plat::Variant>& inputs = {}) {
        testhost::TCall c;
        c.SetInstance(Handle);
        c.Set("EVENT-TYPE", plat::Variant(type));
        for (std::size_t i = 0; i < inputs.size(); ++i) c.Set("P" + std::to_string(i), inputs[i]);
        EXPECT_EQ(c.Command("EVENT"), 0);
        return c.Get("RESULT").AsStringOrEmpty();
    }
};

}  // namespace

TEST_F(MapModule, FillMapListMapListFileAndMapListCreateOnTheBuiltInMaps) {
    // A menu line "name||path" splits on '|' into three fields with an empty middle one.
    const std::vector<std::string> menu = lumo::SplitLines(Event("FillMapList"));
    std::string threePhase, water;
    for (const std::string& l : menu) {
        const auto f = lumo::SplitFields(l, '|');
        if (f.size() == 3 && f[0] == "Three-phase electricity meter") threePhase = f[2];
        if (f.size() == 3 && f[0] == "Water meter") water = f[2];
    }
    ASSERT_FALSE(threePhase.empty()) << Event("FillMapList");
    ASSERT_NE(water.find(".xmlz"), std::string::npos) << "the packed built-in map";
    ASSERT_GE(menu.size(), 4u);
    for (const std::string& l : menu) {
        const auto f = lumo::SplitFields(l, '|');
        ASSERT_EQ(f.size(), 3u) << l;
        LogSink log;
        // Every listed map must give its device line and more than two entries, without a log
        // line.
        EXPECT_GT(lumo::SplitLines(app::MapListText(f[2], log.Fn())).size(), 3u) << f[2];
        EXPECT_EQ(log.All(), "") << "every built-in map reads cleanly";
    }

    const std::vector<std::string> list = lumo::SplitLines(Event("MapListFile", {plat::Variant(threePhase)}));
    ASSERT_GT(list.size(), 30u);
    EXPECT_EQ(list[0], "Three-phase electricity meter");
    // Pick the import energy, voltage L1 and the load profile by their lines.
    std::string selection;
    // A list line "id||Class/OBIS||name||unit||type" splits into nine fields, with the id in f[0]
    // and Class/OBIS in f[2].
    for (const std::string& l : list) {
        const auto f = lumo::SplitFields(l, '|');
        if (f.size() == 9 && (f[2] == "Register/1.0.1.8.0.255" || f[2] == "Register/1.0.32.7.0.255" ||
                              f[2] == "ProfileGeneric/1.0.99.1.0.255"))
            selection += f[0] + "\r\n";
    }
    // Units code 1 with interval 10 means 10 s, read back as 10000 ms.
    const std::string config =
        Event("MapListCreate", {plat::Variant(threePhase), plat::Variant(selection), plat::Variant(10), plat::Variant(1)});
    parser::TBasicRequestList requests;
    const auto loaded = LoadConfig(config, requests);
    ASSERT_EQ(loaded.size(), 1u) << config;
    EXPECT_EQ(loaded[0]->Params.nServerPhysicalAddress, 17);
    EXPECT_EQ(loaded[0]->Params.nClientAddress, 16);
    EXPECT_EQ(loaded[0]->FPollInterval, 10000u);
    std::vector<std::string> names;
    for (int i = 0; i < loaded[0]->ResponseCount(); ++i) names.push_back(loaded[0]->Response(i)->Name);
    // The profile brings CLOCK, which is placed just before it.
    EXPECT_EQ(names, (std::vector<std::string>{"ENERGY_A_IMPORT", "VOLTAGE_L1", "CLOCK", "LOAD_PROFILE"}));

    // The packed map works through the commands too; a map that cannot be read answers empty text.
    const std::vector<std::string> waterList = lumo::SplitLines(Event("MapListFile", {plat::Variant(water)}));
    ASSERT_FALSE(waterList.empty());
    EXPECT_EQ(waterList[0], "Water meter");
    // Six lines: the device name and five entries.
    EXPECT_EQ(waterList.size(), 6u);
    // A missing map gives empty text, and the plugin's log names the file.
    EXPECT_EQ(Event("MapListCreate", {plat::Variant(data.Path + "missing.xmlz"), plat::Variant(""), plat::Variant(1),
                                      plat::Variant(0)}),
              "");
    EXPECT_NE(TMapPlugin::Last->LogList().Lines.RenderLog().find("missing.xmlz\": no such file"), std::string::npos)
        << TMapPlugin::Last->LogList().Lines.RenderLog();
}
