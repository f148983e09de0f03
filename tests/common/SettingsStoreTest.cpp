// The settings store: text encoding, property list lines, INI sections, both stores, bad stored data,
// atomic replacement and a second process reading what the first wrote.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/CfgOptionsProxy.h"
#include "common/TWregistry.h"
#include "platform/Files.h"
#include "platform/Registry.h"

using namespace common;

namespace {

// Reads the file in binary mode, so the CRLF line ends of INI files and the LF line ends of
// registry files are compared exactly as written.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Truncates and writes the bytes unchanged, so tests can plant exact stored data, damaged or cut
// data included.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// The dialog's own property list, with a line that names no property of TProxyCodeObject.
const std::vector<std::string> kList = {
    "; dialog",
    "Left,Left",
    "Top,Top",
    "Height,Pos\\Height",
    "Width,Pos\\Width ; comment",
    "lblParams.Caption,Parser config",
    "OpenDialog.FileName,Files\\Open",
    "SaveDialog.FileName,Files\\\\Save\\Name",
    "spMinInt.Value,Min interval",
    "chkReadDevProp.Checked,Read properties",
    "spCPURack.Value,CPU rack",
};

// Each field gets a value off its default that probes an edge: a negative number, the largest
// 32-bit int, zero, leading and doubled spaces, '%' with CR LF, a two-byte UTF-8 letter, a
// fraction and false.
void FillNonDefault(TProxyCodeObject& o) {
    o.Left = -5;
    o.Top = 2147483647;
    o.Height = 0;
    o.Width = 1024;
    o.lblParams_Caption = "  two  words";
    o.OpenDialog_FileName = "a%\r\nb";
    o.SaveDialog_FileName = "C:\\Meters\\Z\xC3\xA4hler.xml";
    o.spMinInt_Value = 0.1;
    o.chkReadDevProp_Checked = false;
}

// Compares the nine fields FillNonDefault sets; spCPURack_Value is left out because kList's CPU
// rack line is skipped on save.
void ExpectSame(const TProxyCodeObject& a, const TProxyCodeObject& b) {
    EXPECT_EQ(a.Left, b.Left);
    EXPECT_EQ(a.Top, b.Top);
    EXPECT_EQ(a.Height, b.Height);
    EXPECT_EQ(a.Width, b.Width);
    EXPECT_EQ(a.lblParams_Caption, b.lblParams_Caption);
    EXPECT_EQ(a.OpenDialog_FileName, b.OpenDialog_FileName);
    EXPECT_EQ(a.SaveDialog_FileName, b.SaveDialog_FileName);
    EXPECT_EQ(a.spMinInt_Value, b.spMinInt_Value);
    EXPECT_EQ(a.chkReadDevProp_Checked, b.chkReadDevProp_Checked);
}

// A private registry folder and lock folder per test.
class SettingsStore : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place. The two environment variables point the registry files
    // and the lock files into that fresh folder, so no test sees another's data.
    void SetUp() override {
        char tmpl[] = "/tmp/settings-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        setenv("DLMS_REGISTRY_DIR", (Dir + "/reg").c_str(), 1);
        setenv("DLMS_LOCK_DIR", Dir.c_str(), 1);
    }
    // Owner permissions are restored first so remove_all can descend into reg. Errors are
    // collected in ec and ignored, so cleanup never fails a test.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(Dir + "/reg", std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(Dir, ec);
        unsetenv("DLMS_REGISTRY_DIR");
        unsetenv("DLMS_LOCK_DIR");
    }
    // An empty ini selects the registry store. Every store gets the same base path and the kList
    // property list.
    TWreg Store(const std::string& ini = {}, const std::string& prefix = "{abc}") {
        TWreg s;
        s.RegistryPath = "\\Software\\Maker\\Host\\Meters\\";
        s.INIFile = ini;
        s.INIFileSectionPrefix = prefix;
        s.Components = kList;
        return s;
    }
    std::string RootFile(plat::RegRoot r) { return plat::RegistryRootFile(r); }

    std::string Dir;
};

}  // namespace

// Each pair is checked in both directions, so encoding and decoding must invert each other
// exactly. For "  two  words", both leading spaces and the first of the two inner spaces become
// '+'. That is why a literal '+' in "a+b=c" must be stored as %2B.
TEST(SettingsText, EncodingAndDecoding) {
    const struct {
        const char* text;
        const char* stored;
    } cases[] = {
        {"a%\r\nb", "a%%%0D%0Ab"},
        {"  two  words", "++two+ words"},
        {"word ", "word "},
        {"a+b=c", "a%2Bb=c"},
        {"Z\xC3\xA4hler", "Z%C3%A4hler"},
        {"\x7F~!", "\x7F~!"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TWreg::EncodeText(c.text), c.stored) << c.text;
        EXPECT_EQ(TWreg::DecodeText(c.stored), c.text) << c.stored;
    }
    // Stored forms another writer may have left.
    const struct {
        const char* stored;
        const char* text;
    } foreign[] = {
        {"100%", "100%"},                            // a lone "%" stays
        {"%zz%4", "%zz%4"},                          // no hexadecimal digits: stays
        {"%E4", "\xC3\xA4"},                         // not UTF-8: the code page's byte
        {"Z\xC3\xA4hler+x", "Z\xC3\xA4hler x"},      // raw text of code 128 and above taken as it is
    };
    // Only decoding is checked here, because encoding these texts would not give back the stored
    // form.
    for (const auto& c : foreign) EXPECT_EQ(TWreg::DecodeText(c.stored), c.text) << c.stored;
}

TEST(SettingsList, LinesAndSections) {
    const struct {
        const char* line;
        bool valid;
        const char* path;
        const char* subKey;
        const char* name;
    } cases[] = {
        {"  Left , Left  ", true, "Left", "", "Left"},
        {"lblParams.Caption,Parser config", true, "lblParams.Caption", "", "Parser config"},
        {"a,Sub\\\\Key\\Name ; comment", true, "a", "Sub\\Key", "Name"},
        {"a,\\Name", true, "a", "", "Name"},
        {"a;Name", true, "a", "", "Name"},
        {"a,b;c,d", true, "a", "", "b"},
        {"; a,b", false, "", "", ""},
        {"", false, "", "", ""},
        {",Name", false, "", "", ""},
        {"a,", false, "", "", ""},
        {"a, ;comment", false, "", "", ""},
        {"no separator", false, "", "", ""},
    };
    // ASSERT_EQ stops the test at the first line whose validity differs, before its fields are
    // read through an empty optional.
    for (const auto& c : cases) {
        // Per the cases, surrounding spaces are trimmed and text after ';' is dropped. A doubled
        // backslash stands for one backslash inside the sub-key, and the last single backslash
        // splits the sub-key from the value name.
        auto l = TWreg::ParseListLine(c.line);
        ASSERT_EQ(l.has_value(), c.valid) << c.line;
        if (!l) continue;
        EXPECT_EQ(l->PropertyPath, c.path) << c.line;
        EXPECT_EQ(l->SubKey, c.subKey) << c.line;
        EXPECT_EQ(l->ValueName, c.name) << c.line;
    }

    const struct {
        const char* prefix;
        const char* subKey;
        const char* section;
    } sections[] = {
        {"{abc}", "", "{abc}.Common"}, {"x/", "", "x"},        {"x\\", "A\\B", "x.A.B"},
        {"", "", "Common"},           {"", "A\\B", "A.B"},     {"{abc}", "Pos", "{abc}.Pos"},
        {"p\\q", "", "p.q.Common"},
    };
    // Backslashes in the prefix and the sub-key become dots. With no sub-key, ".Common" is
    // appended unless the prefix ends in '/', which is dropped. For example "p\q" with no sub-key
    // gives "p.q.Common".
    for (const auto& s : sections) {
        TWreg w;
        w.INIFileSectionPrefix = s.prefix;
        EXPECT_EQ(w.SectionOf({"x", s.subKey, "v"}), s.section) << s.prefix << " " << s.subKey;
    }
    // Letters are lowercased and every other character becomes '_'. ":\" gives "__", while the
    // two-byte ä gives a single '_'.
    EXPECT_EQ(TWreg::LockNameOf("C:\\Data\\Site 1.INI"), "c__data_site_1_ini");
    EXPECT_EQ(TWreg::LockNameOf("/d/Z\xC3\xA4hler.ini"), "_d_z_hler_ini");
}

TEST_F(SettingsStore, RegistryRoundTripUnderTheFirstRoot) {
    TProxyCodeObject saved;
    FillNonDefault(saved);
    TWreg w = Store();
    ASSERT_TRUE(w.SaveFrom(saved));
    // With write access to the first root, the save stays there.
    EXPECT_EQ(w.UsedRoot(), rrHKEY_LOCAL_MACHINE);
    const std::string text = ReadFile(RootFile(plat::RegRoot::LocalMachine));
    // The registry file escapes '%' and spaces once more on top of the text encoding. "a%\r\nb" is
    // encoded to "a%%%0D%0Ab" and stored as "a%25%25%250D%250Ab". Left = -5 is written as the
    // dword 4294967291, which is 2^32 - 5.
    for (const char* line : {"[Software\\Maker\\Host\\Meters]\n", "dword Left 4294967291\n", "[Software\\Maker\\Host\\Meters\\Pos]\n",
                             "sz Parser%20config ++two+%20words\n", "binary Min%20interval 9A9999999999B93F\n",
                             "sz Read%20properties False\n", "[Software\\Maker\\Host\\Meters\\Files\\Save]\n",
                             "sz Open a%25%25%250D%250Ab\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The CPU rack line names no property of TProxyCodeObject, so no value may be written for it.
    EXPECT_EQ(text.find("CPU"), std::string::npos) << "a line naming no property is skipped";

    TProxyCodeObject loaded;
    TWreg r = Store();
    ASSERT_TRUE(r.LoadInto(loaded));
    ExpectSame(loaded, saved);

    // Nothing stored under that path: nothing read, defaults stay.
    TProxyCodeObject fresh;
    // Under a path where nothing was saved, LoadInto returns false and Left keeps its default of
    // 326.
    TWreg other = Store();
    other.RegistryPath = "\\Software\\Maker\\Other";
    EXPECT_FALSE(other.LoadInto(fresh));
    EXPECT_EQ(fresh.Left, 326);
}

// A user without write access to the first root has its settings read and written under the second.
TEST_F(SettingsStore, SecondRootWhenTheFirstCannotBeOpenedWithFullAccess) {
    // A directory now occupies the first root's file name, so that root cannot be opened for
    // writing and the store moves to the current-user root.
    ASSERT_TRUE(plat::ForceDirectories(RootFile(plat::RegRoot::LocalMachine)));  // no file can be written there
    TProxyCodeObject saved;
    FillNonDefault(saved);
    TWreg w = Store();
    ASSERT_TRUE(w.SaveFrom(saved));
    EXPECT_EQ(w.UsedRoot(), rrHKEY_CURRENT_USER);
    EXPECT_TRUE(plat::FileExists(RootFile(plat::RegRoot::CurrentUser)));
    TProxyCodeObject loaded;
    TWreg r = Store();
    ASSERT_TRUE(r.LoadInto(loaded));
    // A fresh store must find the current-user data on its own when it loads.
    EXPECT_EQ(r.UsedRoot(), rrHKEY_CURRENT_USER);
    ExpectSame(loaded, saved);

    TWreg none = Store();
    // With no second root to fall back to, the save fails and UsedRoot reports that no root was
    // used.
    none.SecondRegistryRoot = rrNone;
    EXPECT_FALSE(none.SaveFrom(saved)) << "no root can be opened: false, nothing touched";
    EXPECT_EQ(none.UsedRoot(), rrNone);
}

TEST_F(SettingsStore, IniFileRoundTripSectionsAndFallbacks) {
    const std::string ini = Dir + "/site.ini";
    TProxyCodeObject saved;
    FillNonDefault(saved);
    TWreg w = Store(ini);
    ASSERT_TRUE(w.SaveFrom(saved));
    // An INI store never touches the registry roots.
    EXPECT_EQ(w.UsedRoot(), rrNone) << "no registry root opened";
    const std::string text = ReadFile(ini);
    // INI lines keep the plain text encoding with no extra escaping: spaces stay spaces and
    // backslashes stay literal. Numbers are written in decimal, and the boolean is written as
    // False.
    for (const char* line : {"[{abc}.Common]\r\n", "Parser config=++two+ words\r\n", "Left=-5\r\n", "[{abc}.Pos]\r\n",
                             "Min interval=0.1\r\n", "Read properties=False\r\n", "[{abc}.Files.Save]\r\nName=C:\\Meters\\Z%C3%A4hler.xml\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    TProxyCodeObject loaded;
    TWreg r = Store(ini);
    ASSERT_TRUE(r.LoadInto(loaded));
    ExpectSame(loaded, saved);

    // With "x/" the lines without sub-key go to section "x".
    TWreg slash = Store(ini, "x/");
    // This save rewrites only the sections for the "x/" prefix and leaves the "{abc}" sections in
    // the same file untouched.
    ASSERT_TRUE(slash.SaveFrom(saved));
    EXPECT_NE(ReadFile(ini).find("[x]\r\nLeft=-5\r\n"), std::string::npos);
    EXPECT_NE(ReadFile(ini).find("[{abc}.Common]"), std::string::npos) << "other sections stay";

    // An INI file that does not exist: loading reads the registry instead.
    TProxyCodeObject inRegistry;
    inRegistry.Left = 77;
    // Left = 77 is put into the registry first, so the fallback below has something to find.
    ASSERT_TRUE(Store().SaveFrom(inRegistry));
    TProxyCodeObject viaMissing;
    TWreg missing = Store(Dir + "/missing.ini");
    // A missing INI file makes the store read from the registry instead, and no INI file is
    // created.
    ASSERT_TRUE(missing.LoadInto(viaMissing));
    EXPECT_EQ(viaMissing.Left, 77);
    EXPECT_FALSE(plat::FileExists(Dir + "/missing.ini"));

    // "$CUSTOM$": nothing read or written.
    TWreg custom = Store("$CUSTOM$");
    EXPECT_FALSE(custom.SaveFrom(saved));
    EXPECT_FALSE(custom.LoadInto(viaMissing));
    EXPECT_FALSE(plat::FileExists("$CUSTOM$"));
}

// Objects that are not settings objects: the first part of a path names an owned component.
TEST_F(SettingsStore, ComponentPathsLeadThroughObjects) {
    // Named "OpenDialog" and owned by the form, so it is reachable only as Form's component, not
    // as the owner's.
    struct TDialog : TPersistent {
        std::string FileName;
        TDialog() {
            Name = "OpenDialog";
            PublishText("FileName", FileName);
        }
    };
    // Publishes Dialog again under the name "Dlg" as an object reference, and publishes Lines as a
    // string list.
    struct TForm : TPersistent {
        TDialog Dialog;
        TPersistent* Ref = &Dialog;
        std::vector<std::string> Lines;
        TForm() {
            AddComponent(&Dialog);
            PublishObject("Dlg", Ref);
            PublishStrings("Lines", Lines);
        }
    } form;
    // Owns the form under the name "Form", so every path in this test must begin with "Form".
    struct TOwner : TPersistent {
        TForm* F;
        explicit TOwner(TForm* f) : F(f) {
            f->Name = "Form";
            AddComponent(f);
        }
    } owner(&form);
    form.Dialog.FileName = "m.xml";
    form.Lines = {"one", " two", ""};
    TWreg w = Store();
    // Only the first two lines reach values. "Missing" names nothing, and "Form" alone names an
    // object rather than a value. "OpenDialog" is not a component of the owner, so its line is
    // skipped too.
    w.Components = {"Form.Dlg.FileName,File", "Form.Lines,Lines", "Form.Missing.X,Nothing", "Form,Bare",
                    "OpenDialog.FileName,Direct"};
    ASSERT_TRUE(w.SaveFrom(owner));
    const std::string text = ReadFile(RootFile(plat::RegRoot::LocalMachine));
    EXPECT_NE(text.find("sz File m.xml\n"), std::string::npos) << text;
    // The lines are joined with a CR LF after each one, giving "one\r\n two\r\n\r\n". After text
    // encoding and file escaping this becomes the stored form shown, and the leading space of "
    // two" survives the round trip.
    EXPECT_NE(text.find("sz Lines one%250D%250A%20two%250D%250A%250D%250A\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Direct"), std::string::npos) << "not a component of the owner";
    form.Dialog.FileName.clear();
    form.Lines.clear();
    ASSERT_TRUE(w.LoadInto(owner));
    EXPECT_EQ(form.Dialog.FileName, "m.xml");
    EXPECT_EQ(form.Lines, (std::vector<std::string>{"one", " two", ""}));
}

// Stored data that does not fit the property leaves the property as it was and the stored value in place.
TEST_F(SettingsStore, BadStoredValuesKeepDefaultsAndAreNotDeleted) {
    const std::string ini = Dir + "/bad.ini";
    const struct {
        const char* name;
        const char* iniLine;   // under [{abc}.Common]
        const char* regLine;   // under the base key
    } cases[] = {
        {"integer as text", "Left=abc", "sz Left 12"},
        {"integer too large", "Left=4294967296", "qword Left 0100000000000000"},
        {"float of the wrong size", "Min interval=1.5.2", "binary Min%20interval 0000C03F"},
        {"unknown identifier", "Read properties=Maybe", "sz Read%20properties Maybe"},
        {"empty identifier", "Read properties=", "sz Read%20properties "},
        {"binary where an integer belongs", "Left=", "binary Left 0102"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(ini, std::string("[{abc}.Common]\r\n") + c.iniLine + "\r\n");
        ASSERT_TRUE(plat::ForceDirectories(Dir + "/reg"));
        const std::string reg = std::string("[Software\\Maker\\Host\\Meters]\n") + c.regLine + "\n";
        WriteFile(RootFile(plat::RegRoot::LocalMachine), reg);
        // The empty name selects the registry store, so both stores are checked against the same
        // bad data.
        for (const std::string& file : {ini, std::string()}) {
            TProxyCodeObject o;
            TWreg r = Store(file);
            // Because no value could be read, LoadInto returns false, and every checked property
            // keeps its default.
            EXPECT_FALSE(r.LoadInto(o)) << "nothing could be read from " << (file.empty() ? "the registry" : file);
            EXPECT_EQ(o.Left, 326);
            EXPECT_EQ(o.spMinInt_Value, 0.0);
            EXPECT_TRUE(o.chkReadDevProp_Checked);
        }
        // A failed load must leave the registry file exactly as it was, byte for byte, with no
        // rewrite and no delete.
        EXPECT_EQ(ReadFile(RootFile(plat::RegRoot::LocalMachine)), reg) << "the stored value stays";
    }
    // A number stored where a text is read gives its decimal text.
    WriteFile(RootFile(plat::RegRoot::LocalMachine),
              "[Software\\Maker\\Host\\Meters]\ndword Parser%20config 7\nbinary Files 0000000000000000\n");
    TProxyCodeObject o;
    TWreg r = Store();
    // LoadInto returns true here because at least the caption was read.
    ASSERT_TRUE(r.LoadInto(o));
    EXPECT_EQ(o.lblParams_Caption, "7");
}

// A file cut short (or damaged) yields every complete entry; the rest keep their defaults.
TEST_F(SettingsStore, CutFilesYieldWhatTheyHold) {
    const std::string ini = Dir + "/cut.ini";
    TProxyCodeObject saved;
    FillNonDefault(saved);
    ASSERT_TRUE(Store(ini).SaveFrom(saved));
    ASSERT_TRUE(Store().SaveFrom(saved));
    const std::string iniText = ReadFile(ini);
    const std::string regText = ReadFile(RootFile(plat::RegRoot::LocalMachine));
    const std::string regFile = RootFile(plat::RegRoot::LocalMachine);
    for (const auto& [file, full] : {std::pair{ini, iniText}, std::pair{regFile, regText}}) {
        const std::string leftLine = file == ini ? "Left=-5\r\n" : "dword Left 4294967291\n";
        const std::string widthLine = file == ini ? "Width=1024\r\n" : "dword Width 1024\n";
        // Byte offsets just past the Left and Width lines of the complete file; a cut at or beyond
        // them keeps those whole lines.
        const size_t leftEnd = full.find(leftLine) + leftLine.size();
        const size_t widthEnd = full.find(widthLine) + widthLine.size();
        // The Left line must not be the last, so some cuts fall after it but before the end of the
        // file.
        ASSERT_LT(leftEnd, full.size());
        ASSERT_LE(widthEnd, full.size());
        // The cut moves in steps of 13 and then steps of 1 near the end. With 200 bytes the cuts
        // are 0, 13, …, 182, 195, then 196 through 200. Every short tail is therefore tried, and
        // so is the full file.
        for (size_t cut = 0; cut <= full.size(); cut += (cut + 13 < full.size() ? 13 : 1)) {
            WriteFile(file, full.substr(0, cut));
            TProxyCodeObject o;
            TWreg r = Store(file == ini ? ini : std::string());
            // The result is ignored, since small cuts hold no complete entry and the load may
            // return false.
            r.LoadInto(o);
            // Every entry wholly inside what is left is read; the others keep their defaults or a cut value.
            if (cut >= leftEnd) {
                EXPECT_EQ(o.Left, -5) << cut;
            }
            if (cut >= widthEnd) {
                EXPECT_EQ(o.Width, 1024) << cut;
            } else if (cut < full.find(widthLine)) {
                EXPECT_EQ(o.Width, 481) << cut;
            }
            if (cut == full.size()) ExpectSame(o, saved);
        }
    }
    // Garbage around valid entries.
    WriteFile(ini, "\x01\x02garbage\r\n[{abc}.Common\r\nLeft=1\r\n[{abc}.Common]\r\nno equals sign\r\n=x\r\nLeft = 9\r\n[");
    TProxyCodeObject o;
    TWreg r = Store(ini);
    ASSERT_TRUE(r.LoadInto(o));
    EXPECT_EQ(o.Left, 9) << "keys after a broken header belong to no section";
}

// Files are replaced whole: a reader holding the old file still sees all of it, and the lines of other
// sections survive a save.
TEST_F(SettingsStore, SavesReplaceTheFileAndKeepForeignLines) {
    const std::string ini = Dir + "/keep.ini";
    WriteFile(ini, "; written by hand\r\n[Other]\r\nKey=Value\r\n");
    // A hard link shares the old contents. Only a save that writes a new file and renames it over
    // the name leaves old.ini unchanged.
    ASSERT_EQ(link(ini.c_str(), (Dir + "/old.ini").c_str()), 0);
    TProxyCodeObject saved;
    ASSERT_TRUE(Store(ini).SaveFrom(saved));
    EXPECT_EQ(ReadFile(Dir + "/old.ini"), "; written by hand\r\n[Other]\r\nKey=Value\r\n")
        << "the old file was not rewritten in place";
    const std::string now = ReadFile(ini);
    // rfind from position 0 tests for a prefix: the hand-written lines must stay first, followed
    // by the new sections.
    EXPECT_EQ(now.rfind("; written by hand\r\n[Other]\r\nKey=Value\r\n", 0), 0u) << now;
    EXPECT_NE(now.find("[{abc}.Common]"), std::string::npos);
    // The save writes to a temporary file first, and that file must be gone afterwards.
    for (const auto& entry : std::filesystem::directory_iterator(Dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "no temporary file left";

    // A file that cannot be read is not overwritten.
    const std::string dirAsIni = Dir + "/folder.ini";
    // A directory stands in the INI file's place. It cannot be read, so the save must fail and
    // leave it where it is.
    ASSERT_TRUE(plat::ForceDirectories(dirAsIni));
    EXPECT_FALSE(Store(dirAsIni).SaveFrom(saved));
    EXPECT_TRUE(plat::DirectoryExists(dirAsIni));
}

// Settings written by one process are read back by another; two processes saving at once lose nothing.
TEST_F(SettingsStore, AnotherProcessReadsWhatOneWrote) {
    const std::string ini = Dir + "/shared.ini";
    // Each round saves the same object to the INI file and to the registry. The prefix gives each
    // process its own INI section, while both processes write the same registry path.
    auto saveLoop = [&](const std::string& prefix, int rounds) {
        for (int i = 1; i <= rounds; ++i) {
            TProxyCodeObject o;
            o.Left = i;
            o.lblParams_Caption = prefix + " " + std::to_string(i);
            if (!Store(ini, prefix).SaveFrom(o) || !Store({}, prefix).SaveFrom(o)) return false;
        }
        return true;
    };
    constexpr int kRounds = 6;
    // The child runs inside a copy of the test process. It reports only through its exit status
    // and leaves with _exit, so the copied gtest state is never finalized twice.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = false;
        try {
            // The child's final save goes to its own registry path, so the last registry write of
            // the two loops cannot overwrite it.
            TWreg w = Store({}, "{child}");
            w.RegistryPath = "\\Software\\Maker\\Host\\Child";
            ok = saveLoop("{child}", kRounds);
            TProxyCodeObject o;
            o.Width = 999;
            ok = ok && w.SaveFrom(o);
        } catch (...) {
        }
        _exit(ok ? 0 : 1);
    }
    bool mine = saveLoop("{parent}", kRounds);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(mine);
    // Both sections must hold the last round. A save that dropped the other process's section
    // would fail here.
    for (const char* prefix : {"{child}", "{parent}"}) {
        TProxyCodeObject o;
        ASSERT_TRUE(Store(ini, prefix).LoadInto(o)) << prefix;
        EXPECT_EQ(o.Left, kRounds) << prefix;
        EXPECT_EQ(o.lblParams_Caption, std::string(prefix) + " " + std::to_string(kRounds));
    }
    TProxyCodeObject fromChild;
    TWreg r = Store();
    r.RegistryPath = "\\Software\\Maker\\Host\\Child";
    ASSERT_TRUE(r.LoadInto(fromChild));
    EXPECT_EQ(fromChild.Width, 999);
}

TEST_F(SettingsStore, RegistryFileKeepsNamesAndKindsItDoesNotKnow) {
    ASSERT_TRUE(plat::ForceDirectories(Dir + "/reg"));
    const std::string file = RootFile(plat::RegRoot::CurrentUser);
    // The file mixes a comment, a value placed before any key and escaped key names. It also holds
    // an unknown kind, the '@' and %40 names, a dword that is too large, bad hex, and the same
    // name in two cases.
    WriteFile(file,
              "# comment\n"
              "sz Orphan value-before-any-key\n"
              "[A%20C]\n"
              "[A\\%20B%25]\n"
              "k9 Odd 0A0B\n"
              "sz @ default\n"
              "sz %40 at\n"
              "dword Big 99999999999\n"
              "binary Bad 0G\n"
              "sz NAME first\n"
              "sz name second\n");
    auto root = plat::RegistryRootStore::Open(plat::RegRoot::CurrentUser, false);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->KeyExists("\\a\\ b%\\"));
    EXPECT_TRUE(root->KeyExists("A"));
    EXPECT_TRUE(root->KeyExists("a c"));
    EXPECT_FALSE(root->KeyExists("A C\\D"));
    EXPECT_FALSE(root->KeyExists("A%20"));
    EXPECT_FALSE(root->KeyExists("A\\ B"));
    ASSERT_NE(root->Find("a\\ B%", "odd"), nullptr);
    // The unknown kind k9 is kept as kind 9, with its hex data decoded to the bytes 0x0A 0x0B.
    EXPECT_EQ(root->Find("a\\ B%", "odd")->Kind, 9u);
    // A stored name of '@' means the default value with the empty name, while %40 decodes to a
    // value literally named "@".
    EXPECT_EQ(root->Find("a\\ B%", "")->Data, "default");
    EXPECT_EQ(root->Find("a\\ B%", "@")->Data, "at");
    // Entries whose data cannot be parsed, here a dword above 32 bits and hex with a 'G', are
    // dropped when the file is read.
    EXPECT_EQ(root->Find("a\\ B%", "Big"), nullptr);
    EXPECT_EQ(root->Find("a\\ B%", "Bad"), nullptr);
    // Value names ignore case, and of the two lines for the same name the later one wins.
    EXPECT_EQ(root->Find("a\\ B%", "Name")->Data, "second");
    // The name and the data contain characters that must be escaped, such as a newline, CR LF and
    // '%'.
    root->Set("A\\ B%", "new\nline", {plat::REG_SZ, "x y\r\n%"});
    ASSERT_TRUE(root->Flush());
    // The first store is closed before the file is opened again, so the second read must come from
    // the flushed file.
    root.reset();
    auto again = plat::RegistryRootStore::Open(plat::RegRoot::CurrentUser, false);
    ASSERT_TRUE(again);
    ASSERT_NE(again->Find("A\\ B%", "NEW\nLINE"), nullptr);
    EXPECT_EQ(again->Find("A\\ B%", "new\nline")->Data, "x y\r\n%");
    // The unknown kind is written back with its bytes unchanged.
    EXPECT_EQ(again->Find("A\\ B%", "Odd")->Data, "\x0A\x0B");
}
