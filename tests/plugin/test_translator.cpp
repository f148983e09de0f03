// The translator: language files with every escape and lookup path, several files, bad files, the
// component walk with its tags and name prefixes, text resources, the release timer and the collection
// of untranslated texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/Messages.h"
#include "platform/Tick.h"
#include "plugin/PluginDM_TextResources.h"
#include "plugin/TWtranslator.h"
#include "plugin/TWtranslatorCustoms.h"

namespace {

using lumo::TComponent;
using lumo::TPropInfo;
using lumo::TWtransl;

// Fixture language file shared by the escape, event and release-timer tests below.
const std::string kEscapes = std::string(FIXTURES_DIR) + "/lang/escapes.lng";

// A scratch folder for language files written by a test; removed with its files at the end.
class TempDir {
public:
    // mkdtemp fills in the XXXXXX of the buffer and creates the folder, so each instance gets a
    // new empty folder whose path is kept in Path.
    TempDir() {
        char tmpl[] = "/tmp/translXXXXXX";
        Path = mkdtemp(tmpl);
    }
    // The path is wrapped in single quotes for the shell, and the whole folder with every file a
    // test wrote is removed when the object goes out of scope.
    ~TempDir() { std::system(("rm -rf '" + Path + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& bytes) const {
        std::string p = Path + "/" + name;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the returned path is handed to a translator.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Returns the whole file as raw bytes; a missing file gives an empty string because the stream
    // simply yields nothing.
    std::string Read(const std::string& name) const {
        std::ifstream in(Path + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // access with F_OK checks only that the file exists, not whether it can be read.
    bool Exists(const std::string& name) const { return access((Path + "/" + name).c_str(), F_OK) == 0; }
    std::string Path;
};

// A control with the usual translatable properties.
class TTestControl : public TComponent {
public:
    using TComponent::TComponent;
    // The caption is copied into Hint as well, which lets the tag 10002 case show that only
    // Caption is skipped while Hint is still translated.
    TTestControl(TComponent* owner, const std::string& name, const std::string& caption, int32_t tag = 0)
        : TComponent(owner) {
        Name = name;
        Caption = caption;
        Hint = caption;
        Tag = tag;
    }
    std::string Caption, Hint, Text;
    std::vector<std::string> Items;
    lumo::TFont Font;
    int32_t BiDiMode = 0;
    std::string ClassName() const override { return "TTestControl"; }
    // The walk sees exactly these properties: three texts, a string list translated only when
    // named in ComponentProperties, the font object whose Charset directives change, and the
    // BiDiMode integer.
    void GetProperties(std::vector<TPropInfo>& out) override {
        out.push_back(TPropInfo::OfText("Caption", Caption));
        out.push_back(TPropInfo::OfText("Hint", Hint));
        out.push_back(TPropInfo::OfText("Text", Text));
        out.push_back(TPropInfo::OfStrings("Items", Items));
        out.push_back(TPropInfo::OfObject("Font", &Font));
        out.push_back(TPropInfo::OfInteger("BiDiMode", BiDiMode));
    }
};

// Translates one text in place from EN to DE with no component and returns the text as it ends up,
// unchanged when no pair matches.
std::string Tr(TWtransl& t, const std::string& text) {
    std::string s = text;
    t.Translate("DE", nullptr, &s, "EN");
    return s;
}

// The rows show the lookup also tries the text with accelerators stripped, so "&Open" finds the
// "Open" entry, while plain "Save" finds no entry; escapes such as %0D%0A and %09 stand for
// control characters in the file.
TEST(Translator, EveryEscapeAndLookupPath) {
    TWtransl t;
    t.LanguageFile = kEscapes;
    struct Case {
        const char* Name;
        std::string In, Out;
    };
    const Case kCases[] = {
        {"plain text loses the translation's accelerator", "Open", "Öffnen"},
        {"accelerator found through the stripped key keeps the translation's own", "&Open", "Ö&ffnen"},
        {"folded lookup", "OPEN", "Öffnen"},
        {"accelerator in both", "&Save", "&Speichern"},
        {"no entry without the mark", "Save", "Save"},
        {"CR LF escaped as %0D%0A", "Line one\r\nLine two", "Zeile eins\r\nZeile zwei"},
        {"tab escaped as %09", "Tab\tStop", "Tab\tHalt"},
        {"&& stays", "Cancel && Close", "Abbrechen && Schließen"},
        {"trimmed, the last target line wins", "  Exit  ", "Verlassen"},
        {"comment lines inside a block", "Value", "Wert"},
        {"a percent sign that escapes nothing", "100%", "100 %"},
        {"empty target gives no pair", "Untranslated", "Untranslated"},
        {"block without a closing empty line", "Last block", "Last block"},
        {"empty text", "", ""},
        {"unknown text", "Nothing like it", "Nothing like it"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Tr(t, c.In), c.Out);
    }
    // The count is of pairs loaded from the file, not of rows above; empty targets and the block
    // left unclosed add none, and Encoding 1 is the value the UTF-8 file case below also reports.
    EXPECT_EQ(t.PairCount(), 8);
    EXPECT_EQ(t.Encoding, 1);
}

// Each control character becomes % and two upper-case hex digits; StripAccelerators removes single
// & marks only up to the first "&&", which stays together with everything after it.
TEST(Translator, EscapeHelpers) {
    EXPECT_EQ(lumo::EscapeControlChars("a\r\nb\x1F"), "a%0D%0Ab%1F");
    EXPECT_EQ(lumo::StripAccelerators("&File &Open"), "File Open");
    EXPECT_EQ(lumo::StripAccelerators("&A && &B"), "A && &B") << "a && and everything after it stay";
}

// Files are joined with "|"; a pair in a later file replaces the same source from an earlier one,
// yet the count adds both files, 2 + 2 = 4, though only three sources differ.
TEST(Translator, PairCountIsTheTotalOverAllFiles) {
    TempDir d;
    const std::string a = d.Write("a.lng", "EN:>One\nDE:>Eins\n\nEN:>Two\nDE:>Zwei\n\n");
    const std::string b = d.Write("b.lng", "EN:>Three\nDE:>Drei\n\nEN:>One\nDE:>Uno\n\n");
    struct Case {
        const char* Name;
        std::string Files;
        int Pairs;
        const char* One;
    };
    const Case kCases[] = {
        {"two files, a later pair replaces an earlier one", a + "|" + b, 4, "Uno"},
        {"a missing file is skipped", d.Path + "/none.lng|" + a, 2, "Eins"},
        {"no file at all", d.Path + "/none.lng", -1, "One"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        TWtransl t;
        t.LanguageFile = c.Files;
        std::string s = "One";
        // Translate returns true only when some file loaded, which the rows express as Pairs above
        // zero; with no file the count is -1 and the text stays "One".
        EXPECT_EQ(t.Translate("DE", nullptr, &s, "EN"), c.Pairs > 0);
        EXPECT_EQ(t.PairCount(), c.Pairs);
        EXPECT_EQ(s, c.One);
    }
}

// Each broken file must still load without crashing and fall back to defaults; where a file is
// taken as UTF-8 but holds invalid bytes, or its directive is ignored, each byte becomes the
// character with the same value, as "ÿþ" and "Ã¤" show.
TEST(Translator, BrokenFilesGiveDefaultsNotCrashes) {
    TempDir d;
    struct Case {
        const char* Name;
        std::string Bytes;
        std::string In, Out;
        int Encoding, CodePage;
    };
    const Case kCases[] = {
        {"unknown encoding falls back to the code page", "Encoding=klingon\nEN:>e\nDE:>\xE9\n\n", "e", "é", 0, 0},
        {"code page named by the character set", "//Charset=windows-1251\nEN:>Open\nDE:>\xCE\xF2\xEA\xF0\xFB\xF2\xFC\n\n",
         "Open", "Открыть", 0, 1251},
        {"invalid UTF-8 in a UTF-8 file", "//Encoding=UTF-8\nEN:>x\nDE:>\xFF\xFE\n\n", "x", "ÿþ", 1, 0},
        {"lines without a language prefix", "garbage\n:>\nEN:\nDE:>only a target\n\nEN:>a\nDE:>b\n\n", "a", "b", 0, 0},
        {"directive beyond line 19 is ignored",
         std::string(19, '\n') + "//Encoding=utf-8\nEN:>a\nDE:>\xC3\xA4\n\n", "a", "Ã¤", 0, 0},
        {"binary junk", std::string("\0\x01\x02\xFF\n\n\n\0EN:>\n", 13), "a", "a", 0, 0},
        {"prefix is case-sensitive", "en:>a\nde:>b\n\n", "a", "a", 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        TWtransl t;
        // Every row rewrites the same f.lng and uses a new translator, so no dictionary or
        // encoding carries over between rows.
        t.LanguageFile = d.Write("f.lng", c.Bytes);
        EXPECT_EQ(Tr(t, c.In), c.Out);
        EXPECT_EQ(t.Encoding, c.Encoding);
        EXPECT_EQ(t.CodePage, c.CodePage);
    }
}

// The first file sets BiDiMode, Locale, the character set and a language list; the second also
// lists languages, but DefaultLanguage stops after the first and its list holds code and name
// pairs.
TEST(Translator, DirectivesAndDefaultLanguage) {
    TempDir d;
    const std::string f = d.Write("d.lng",
                                  "//BiDiMode=RightToLeft\n//Locale=0x0401\n//Charset=windows-1256\n"
                                  "[Languages]\nDefault=AR\n$AR=Arabic\n$EN=English\n\nEN:>Hello\nAR:>Marhaba\n\n");
    const std::string g = d.Write("e.lng", "[Languages]\nDefault=FR\n$FR=French\n\n");
    TWtransl t;
    t.LanguageFile = f + "|" + g;
    std::vector<std::string> list;
    EXPECT_EQ(t.DefaultLanguage(&list), "AR") << "stops after the first file with language entries";
    EXPECT_EQ(list, (std::vector<std::string>{"AR,Arabic", "EN,English"}));

    TComponent root;
    TTestControl* c = new TTestControl(&root, "lbl", "Hello");
    c->Font.Charset = 1;
    // With an empty target the default AR is used; the directives set the control's BiDiMode to 1,
    // its font Charset from 1 to 178 and the translator's Locale to 0x401.
    EXPECT_TRUE(t.Translate("", &root, nullptr, "EN")) << "an empty target is the default language";
    EXPECT_EQ(c->Caption, "Marhaba");
    EXPECT_EQ(c->BiDiMode, 1);
    EXPECT_EQ(c->Font.Charset, 178);
    EXPECT_EQ(t.Locale, 0x401);
    EXPECT_EQ(t.TargetLanguage(), "AR");

    // With neither component nor text, Translate only makes the target current and still returns
    // true.
    EXPECT_TRUE(t.Translate("AR", nullptr, nullptr, "EN"));
    EXPECT_EQ(t.CurrentLanguage(), "AR") << "neither component nor text: the target becomes current";
}

// Builds one control per rule: Tag 10002 skips the caption, 9999 skips the component, 9998 skips
// its own properties but walks what it owns, "__" skips a component and its children, "_" skips
// only its children, and a font with Charset 2 keeps it.
TEST(Translator, ComponentWalkHonoursTagsAndNamePrefixes) {
    TempDir d;
    TWtransl t;
    t.ComponentProperties.push_back("Items");  // string lists are translated only when named
    t.LanguageFile = d.Write("w.lng", "EN:>Hi\nDE:>Hallo\n\nEN:>One\nDE:>Eins\n\nEN:>Auto\nDE:>Automatisch\n\n");
    TComponent root;
    auto* plain = new TTestControl(&root, "plain", "Hi");
    plain->Items = {"One", "Hi", "Two"};
    auto* noCaption = new TTestControl(&root, "noCaption", "Hi", 10002);
    auto* hidden = new TTestControl(&root, "__hidden", "Hi");
    auto* hiddenChild = new TTestControl(hidden, "child", "Hi");
    auto* shallow = new TTestControl(&root, "_shallow", "Hi");
    auto* shallowChild = new TTestControl(shallow, "child", "Hi");
    auto* skipped = new TTestControl(&root, "skipped", "Hi", 9999);
    auto* noProps = new TTestControl(&root, "noProps", "Hi", 9998);
    auto* noPropsChild = new TTestControl(noProps, "child", "Hi");
    auto* symbolFont = new TTestControl(&root, "symbols", "Hi");
    symbolFont->Font.Charset = 2;
    auto* texts = new lumo::TTextResources(&root);
    int customRuns = 0;
    // Adds one only when the event receives the text resources object, since the bool comparison
    // converts to 0 or 1 and other objects add nothing.
    t.OnCustomTranslate = [&](TWtransl&, lumo::TPersistent* o) { customRuns += o == texts; };

    ASSERT_TRUE(t.Translate("DE", &root, nullptr, "EN"));
    EXPECT_EQ(plain->Caption, "Hallo");
    EXPECT_EQ(plain->Items, (std::vector<std::string>{"Eins", "Hallo", "Two"}));
    EXPECT_EQ(noCaption->Caption, "Hi") << "Tag 10002 skips the caption";
    EXPECT_EQ(noCaption->Hint, "Hallo") << "and only the caption";
    EXPECT_EQ(hidden->Caption, "Hi");
    EXPECT_EQ(hiddenChild->Caption, "Hi");
    EXPECT_EQ(shallow->Caption, "Hallo");
    EXPECT_EQ(shallowChild->Caption, "Hi") << "a name with one leading _ keeps its owned components out";
    EXPECT_EQ(skipped->Caption, "Hi");
    EXPECT_EQ(noProps->Caption, "Hi");
    EXPECT_EQ(noPropsChild->Caption, "Hallo") << "Tag 9998 still walks what it owns";
    EXPECT_EQ(symbolFont->Font.Charset, 2) << "a symbol font keeps its set";
    // This file has no character set directive, so a normal font keeps Charset 1 as well.
    EXPECT_EQ(plain->Font.Charset, 1);
    EXPECT_EQ(texts->sAuto, "Auto") << "Tag 9997: only OnCustomTranslate runs in the walk";
    EXPECT_EQ(customRuns, 1);

    // Translated directly, the text resources go through their custom translator, once.
    ASSERT_TRUE(t.Translate("DE", texts, nullptr, "EN"));
    EXPECT_EQ(texts->sAuto, "Automatisch");
    EXPECT_EQ(texts->sBit, "Bit");
    EXPECT_TRUE(texts->Translated());
    // Resetting sAuto and translating again leaves it untranslated, because the resources report
    // Translated() after the first run.
    texts->sAuto = "Auto";
    t.Translate("DE", texts, nullptr, "EN");
    EXPECT_EQ(texts->sAuto, "Auto") << "text resources are translated the first time only";
    // Seventeen texts are exposed, and the first and last are checked so a change in their order
    // shows.
    EXPECT_EQ(texts->Texts().size(), 17u);
    EXPECT_EQ(*texts->Texts().front(), "Invalid CRC (%.2x,%.2x)");
    EXPECT_EQ(*texts->Texts().back(), "Request timeout (ms)");
}

// The event sees the source text and may clear accept to keep the original; only "Value" is
// refused here, so "Open" is still translated.
TEST(Translator, PropertyTranslateEventMayRejectAResult) {
    TWtransl t;
    t.LanguageFile = kEscapes;
    t.OnPropertyTranslate = [](TWtransl&, lumo::TPersistent*, const std::string&, const std::string& from,
                               std::string&, bool& accept) { accept = from != "Value"; };
    EXPECT_EQ(Tr(t, "Value"), "Value");
    EXPECT_EQ(Tr(t, "Open"), "Öffnen");
}

// ManualTickSource supplies the time and PumpMessages lets the timer fire; 19999 ms after a
// translation the dictionary stays, a new translation restarts the 20000 ms, and one more
// millisecond past 19999 frees it.
TEST(Translator, ReleaseTimerFreesTheDictionaryAfterTwentySeconds) {
    plat::ManualTickSource tick;
    TWtransl t;
    t.LanguageFile = kEscapes;
    EXPECT_EQ(Tr(t, "Open"), "Öffnen");
    EXPECT_TRUE(t.DictionaryLoaded());
    EXPECT_TRUE(t.ReleaseTimerActive());
    tick.Advance(19999);
    plat::PumpMessages();
    EXPECT_TRUE(t.DictionaryLoaded());
    EXPECT_EQ(Tr(t, "Open"), "Öffnen") << "a translation restarts the 20 s";
    tick.Advance(19999);
    plat::PumpMessages();
    EXPECT_TRUE(t.DictionaryLoaded());
    tick.Advance(1);
    plat::PumpMessages();
    EXPECT_FALSE(t.DictionaryLoaded());
    EXPECT_EQ(Tr(t, "Open"), "Öffnen") << "the next translation loads the files again";
}

// "//saveuntr" collects texts without a pair, trimmed of the trailing CR LF and kept once though
// met twice; "Hi" was translated and "12:30" has no letter, so neither is collected.
TEST(Translator, UntranslatedTextsAreCollectedAndWritten) {
    TempDir d;
    const std::string file = d.Write("c.lng", "//saveuntr\n//filenew\nEN:>Hi\nDE:>Hallo\n\n");
    d.Write("c.lng.new", "already there\n");
    {
        // The inner block ends the translator's life, and its destruction writes the collected
        // texts before the files are read below.
        TWtransl t;
        t.LanguageFile = file;
        Tr(t, "Hi");
        Tr(t, "Not here\r\n");
        Tr(t, "12:30");  // no letter: never collected
        Tr(t, "Not here\r\n");
        EXPECT_EQ(t.CollectedStrings(), (std::vector<std::string>{"Not here"}));
    }
    // Because c.lng.new already exists it is left as it was, and the output goes to c.lng.1.new
    // with a language header and an empty DE target per text.
    EXPECT_EQ(d.Read("c.lng.new"), "already there\n");
    EXPECT_EQ(d.Read("c.lng.1.new"),
              "[Languages]\r\n$EN = #1\r\n$DE = #2 (Default)\r\nDefault = DE\r\n\r\n"
              "EN:>Not here\r\nDE:>\r\n\r\n\r\n");

    // "//saveuntrobj" records each text with its path: owner class and name, an arrow, the
    // component class and name, the property, and the text with the tab escaped as %09.
    const std::string withPath = d.Write("p.lng", "//saveuntrobj\nEN:>Hi\nDE:>Hallo\n\n");
    TWtransl t;
    t.LanguageFile = withPath;
    TComponent root;
    root.Name = "frm";
    new TTestControl(&root, "lbl", "Bye\t!");
    t.Translate("DE", &root, nullptr, "EN");
    const std::vector<std::string> got = t.CollectedStrings();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "[TComponent]frm -> [TTestControl]lbl.Caption=Bye%09!");

    // Pairs never met: every source loaded, minus those a translation used, written to ".unused".
    const std::string unused = d.Write("u.lng", "//saveunused\n//filerewrite\nEN:>Hi\nDE:>Hallo\n\nEN:>Bye\nDE:>Tschüss\n\n");
    // With "//filerewrite" the existing .unused file is replaced rather than a numbered name being
    // chosen, and only "Bye" is listed because "Hi" was used.
    d.Write("u.lng.unused", "old");
    {
        TWtransl u;
        u.LanguageFile = unused;
        EXPECT_EQ(Tr(u, "Hi"), "Hallo");
        EXPECT_EQ(u.CollectedStrings(), std::vector<std::string>{"Bye"});
    }
    EXPECT_EQ(d.Read("u.lng.unused"),
              "[Languages]\r\n$EN = #1\r\n$DE = #2 (Default)\r\nDefault = DE\r\n\r\nEN:>Bye\r\nDE:>\r\n\r\n\r\n");
}

// Every line has an empty language prefix, so with an empty target and an empty source there is
// neither a default nor a current language and Translate returns false.
TEST(Translator, EmptyTargetNamesNoLanguage) {
    TempDir d;
    TWtransl t;
    t.LanguageFile = d.Write("n.lng", ":>a\n:>b\n\n");
    std::string s = "a";
    EXPECT_FALSE(t.Translate("", nullptr, &s, "")) << "no default language and no current one";
    EXPECT_EQ(s, "a");
}

}  // namespace

namespace {

// A list view: columns are a collection, its header an object-valued property.
class TTestColumn : public lumo::TPersistent {
public:
    explicit TTestColumn(std::string c) : Caption(std::move(c)) {}
    std::string Caption;
    void GetProperties(std::vector<TPropInfo>& out) override { out.push_back(TPropInfo::OfText("Caption", Caption)); }
};
// InheritsFrom answers true for "TTestHeader", which is the class name the custom translator below
// is registered for.
class TTestHeader : public lumo::TPersistent {
public:
    std::string Title = "Hi";
    std::string ClassName() const override { return "TTestHeader"; }
    bool InheritsFrom(const std::string& cls) const override {
        return cls == "TTestHeader" || lumo::TPersistent::InheritsFrom(cls);
    }
};
class TTestListView : public TComponent {
public:
    using TComponent::TComponent;
    TTestColumn A{"Hi"}, B{"One"};
    TTestHeader Header, Footer;
    // Columns is handed over as a collection whose items A and B are walked one by one; Header and
    // Footer are object-valued properties of the same class.
    void GetProperties(std::vector<TPropInfo>& out) override {
        TPropInfo cols;
        cols.Name = "Columns";
        cols.Kind = TPropInfo::kCollection;
        cols.Items = {&A, &B};
        out.push_back(cols);
        out.push_back(TPropInfo::OfObject("Header", &Header));
        out.push_back(TPropInfo::OfObject("Footer", &Footer));
    }
};

// Serves object-valued properties of class TTestHeader.
class THeaderTranslator : public lumo::TWtranslatorCustom {
public:
    // The static_cast relies on being registered for TTestHeader only; returning false for any
    // property but Header sends it on to OnCustomObjectPropertyTranslate.
    bool Translate(TWtransl& t, lumo::TPersistent* obj, lumo::TWtranslLanguagesList&, const std::string& prop,
                   lumo::TPersistent*) override {
        auto* h = static_cast<TTestHeader*>(obj);
        if (prop != "Header") return false;  // not handled: the event gets it
        h->Title = t.TranslateText(h->Title);
        return true;
    }
};

TEST(Translator, CollectionsAndObjectPropertiesGoToItemsAndCustomTranslators) {
    // The static flag keeps the registration to one per process even when the test body runs more
    // than once.
    static bool registered = false;
    if (!registered) lumo::RegisterTranslatorCustom(std::make_unique<THeaderTranslator>(), "", "TTestHeader");
    registered = true;
    TempDir d;
    TWtransl t;
    t.ComponentProperties = {"Caption", "Columns", "Header", "Footer"};
    t.LanguageFile = d.Write("c.lng", "EN:>Hi\nDE:>Hallo\n\nEN:>One\nDE:>Eins\n\n");
    std::vector<std::string> viaEvent;
    t.OnCustomObjectPropertyTranslate = [&](TWtransl&, lumo::TPersistent*, const std::string& prop,
                                            lumo::TPersistent*) { viaEvent.push_back(prop); };
    TComponent root;
    auto* lv = new TTestListView(&root);
    ASSERT_TRUE(t.Translate("DE", &root, nullptr, "EN"));
    // Collection items have their own Caption translated, Header goes through the custom
    // translator, and Footer, refused there, reaches only the event and keeps "Hi".
    EXPECT_EQ(lv->A.Caption, "Hallo");
    EXPECT_EQ(lv->B.Caption, "Eins");
    EXPECT_EQ(lv->Header.Title, "Hallo");
    EXPECT_EQ(lv->Footer.Title, "Hi");
    EXPECT_EQ(viaEvent, std::vector<std::string>{"Footer"});
}

}  // namespace
