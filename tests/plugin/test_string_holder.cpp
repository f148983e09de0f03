// The string holder's three stored encodings and its streaming, and the binary form format under it:
// the worked example, round trips, and malformed resources cut at every length.
#include <gtest/gtest.h>

#include "plugin/lumoFormStream.h"
#include "plugin/lumoFormText.h"
#include "plugin/lumoResources.h"
#include "plugin/lumoStringHolder.h"

namespace {

using lumo::EFormReadError;
using lumo::TFormValue;
using lumo::TlumoStrHolder;

// Turns a hex string into bytes two digits at a time; a trailing odd digit is dropped because the
// loop needs i + 1 below the size, and std::stoi throws on a pair that is not hex.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The bytes go both into the string value and into Raw, with the type forced to vaString; the
// version 0 row of the table below decodes from a value of this shape.
TFormValue Ansi(const std::string& bytes) {  // a stored short string, bytes as they are
    TFormValue v = TFormValue::String(bytes);
    v.Type = lumo::vaString;
    v.Raw = bytes;
    return v;
}

// Each row gives a holder version, key, stored value and the line it must decode to; the same
// stored hex with key "K" gives "Left" under version 2 and under version 1, and upper-case digits
// give the same line as lower-case ones.
TEST(StringHolder, StoredLinesOfEveryVersion) {
    struct Case {
        const char* Name;
        int Version;
        std::string Key;
        TFormValue Stored;
        std::string Line;
    };
    // The UTF-8 row builds its stored value with EncodeLine itself, so it checks that encoding and
    // decoding agree for multibyte text and key rather than comparing with fixed hex.
    const Case kCases[] = {
        {"v2 worked example", 2, "K", TFormValue::String("072e2d3f"), "Left"},
        {"v2 upper-case digits", 2, "K", TFormValue::String("072E2D3F"), "Left"},
        {"v2 empty key", 2, "", TFormValue::String("4c656674"), "Left"},
        {"v2 UTF-8 line and key", 2, "Schlüssel", TFormValue::String(TlumoStrHolder::EncodeLine("Zähler", "Schlüssel")),
         "Zähler"},
        {"v2 empty line", 2, "K", TFormValue::String(""), ""},
        {"v1 low bytes of the key characters", 1, "K", TFormValue::String("072e2d3f"), "Left"},
        {"v1 Latin-1 character", 1, "", TFormValue::String("e4"), "ä"},
        {"v0 XOR-ed short string", 0, "K", Ansi("\x07\x2e\x2d\x3f"), "Left"},
    };
    // SCOPED_TRACE adds the row name to any failure inside the loop, so a failing row can be told
    // apart from the others.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TlumoStrHolder::DecodeLine(c.Stored, c.Key, c.Version), c.Line);
    }
    // Encoding is checked only for the version 2 output, which must be the lower-case hex that the
    // first row decodes.
    EXPECT_EQ(TlumoStrHolder::EncodeLine("Left", "K"), "072e2d3f");
}

// An odd digit count, a non-hex digit and a "0x" prefix must each throw EFormReadError under both
// hex versions, as must a stored value that is an integer rather than a string.
TEST(StringHolder, MalformedLinesAreRefused) {
    for (const char* bad : {"072e2d3", "07zz", "0x07"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(TlumoStrHolder::DecodeLine(TFormValue::String(bad), "K", 2), EFormReadError);
        EXPECT_THROW(TlumoStrHolder::DecodeLine(TFormValue::String(bad), "K", 1), EFormReadError);
    }
    EXPECT_THROW(TlumoStrHolder::DecodeLine(TFormValue::Integer(7), "K", 2), EFormReadError);

    // A form whose holder carries such a line fails to load, and leaves no half-read component behind.
    lumo::TFormObject root = lumo::ParseFormText(
        "object m: TaPlugin\n object Properties: TlumoStrHolder\n InternalVer = 2\n StrData = (\n '' 'abc')\n end\nend");
    // The StrData list holds an empty key and the odd-length line 'abc', so loading must throw;
    // owner having no components afterwards shows the holder made for it is not left behind.
    lumo::TComponent owner;
    EXPECT_THROW(lumo::ReadComponentsFromForm(owner, root), EFormReadError);
    EXPECT_TRUE(owner.Components().empty());
}

// A holder written to a form, streamed to bytes and read back must keep its lines, key and Tag;
// the lookup uses "properties" in lower case while the name was set as "Properties", so
// FindComponent must match names regardless of case.
TEST(StringHolder, RoundTripThroughTheFormAndAncestors) {
    lumo::TComponent owner;
    auto* h = new TlumoStrHolder(&owner);
    h->Name = "Properties";
    h->Tag = 9999;
    h->SetKeyString("Schlüssel");
    // The lines include an empty one and ";---" so both must survive the round trip unchanged.
    h->SetStrings({"Left,Left", "", "Zähler,Meter", ";---"});
    lumo::TFormObject root;
    root.ClassName = "TaPlugin";
    root.Name = "m";
    root.Children.push_back(h->WriteToForm());
    const std::string bytes = lumo::WriteForm(root);

    lumo::TComponent loaded;
    ASSERT_EQ(lumo::ReadComponentsFromForm(loaded, lumo::ReadForm(bytes)), 1);
    auto* back = dynamic_cast<TlumoStrHolder*>(loaded.FindComponent("properties"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Strings(), h->Strings());
    EXPECT_EQ(back->KeyString(), "Schlüssel");
    EXPECT_EQ(back->Tag, 9999);

    // With an ancestor whose lines match, StrData is left out; after one line is added to the
    // loaded copy it is written again, and without an ancestor InternalVer 2 is always written.
    EXPECT_EQ(h->WriteToForm(back).Find("StrData"), nullptr) << "same as the ancestor: no StrData";
    back->Add("Width,Width");
    EXPECT_NE(h->WriteToForm(back).Find("StrData"), nullptr);
    ASSERT_NE(h->WriteToForm().Find("InternalVer"), nullptr);
    EXPECT_EQ(h->WriteToForm().Find("InternalVer")->Int, 2);
}

TEST(StringHolder, OldResourcesWithoutVersionAndChangeEvents) {
    // No InternalVer: version 0, the lines are XOR-ed short strings.
    lumo::TFormObject root;
    root.ClassName = "TaPlugin";
    lumo::TFormObject holder;
    holder.ClassName = "TlumoStrHolder";
    holder.Name = "Old";
    // StrData is a list of the key followed by the stored lines, here one line in the version 0
    // form.
    holder.Props.push_back({"StrData", TFormValue::List({TFormValue::String("K"), Ansi("\x07\x2e\x2d\x3f")})});
    root.Children.push_back(holder);
    lumo::TComponent owner;
    int changes = 0;
    // The form passes through WriteForm and ReadForm, so the old layout is read from bytes, not
    // from the in-memory object.
    ASSERT_EQ(lumo::ReadComponentsFromForm(owner, lumo::ReadForm(lumo::WriteForm(root))), 1);
    auto* h = dynamic_cast<TlumoStrHolder*>(owner.FindComponent("Old"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Strings(), std::vector<std::string>{"Left"});
    // The handler is set only after loading, so the count covers SetSorted and the first Add; with
    // changes at 2, the refused duplicate Add raises no change.
    h->OnChange = [&](TlumoStrHolder&) { ++changes; };
    h->SetSorted(true);
    h->Add("Aa");
    EXPECT_EQ(h->Add("Aa"), -1) << "duplicates are ignored in a sorted list";
    EXPECT_EQ(h->Strings(), (std::vector<std::string>{"Aa", "Left"}));
    EXPECT_EQ(changes, 2);
}

// Reading the fixed bytes must give the class, name and two properties checked below, and writing
// the result must give the input back exactly, so the writer chooses the same value types the
// bytes use.
TEST(FormStream, WorkedExampleOfTheFormat) {
    const std::string bytes = FromHex(
        "54504630" "055466726D58" "0466726D58" "0743617074696F6E06024869" "03546167030F27" "00" "00");
    const lumo::TFormObject o = lumo::ReadForm(bytes);
    EXPECT_EQ(o.ClassName, "TfrmX");
    EXPECT_EQ(o.Name, "frmX");
    ASSERT_EQ(o.Props.size(), 2u);
    EXPECT_EQ(o.Find("Caption")->Text, "Hi");
    EXPECT_EQ(o.Find("Tag")->Int, 9999);
    EXPECT_EQ(lumo::WriteForm(o), bytes);
}

// The text covers each value kind the parser accepts; the binary round trip must give an equal
// object and identical bytes on a second write, the "inherited" header gives Flags 1,
// 'it''s'#13#10'x' joins into one string, and 'Zähler' is kept as vaUTF8String.
TEST(FormStream, EveryValueTypeRoundTrips) {
    const lumo::TFormObject o = lumo::ParseFormText(
        "inherited f: TF\n"
        "  I8 = -5\n  I16 = 300\n  I32 = -70000\n  I64 = 5000000000\n  X = 1.5\n  S = 'it''s'#13#10'x'\n"
        "  U = 'Zähler'\n  L = 'a' + 'b'\n  B = True\n  N = nil\n  E = alClient\n  Set = [akLeft, akTop]\n"
        "  Bin = {00FF10}\n  Lst = ('a' 1 ('nested'))\n"
        "  Col = <\n    item\n      Caption = 'c'\n      Width = 10\n    end\n    item\n    end>\n"
        "  object child: TButton\n    Tag = 1\n  end\nend\n");
    const std::string bytes = lumo::WriteForm(o);
    const lumo::TFormObject back = lumo::ReadForm(bytes);
    EXPECT_EQ(back, o);
    EXPECT_EQ(lumo::WriteForm(back), bytes);
    EXPECT_EQ(back.Flags, 1);
    EXPECT_EQ(back.Find("S")->Text, "it's\r\nx");
    EXPECT_EQ(back.Find("U")->Type, lumo::vaUTF8String);
    EXPECT_EQ(back.Find("I64")->Int, 5000000000LL);
    EXPECT_DOUBLE_EQ(back.Find("X")->Real, 1.5);
    EXPECT_EQ(back.Find("Col")->Collection.size(), 2u);
}

// The two compiled resources must read back byte for byte; then every strict prefix of a third
// resource, from zero bytes up to one byte short, must throw EFormReadError rather than return a
// partial object.
TEST(FormStream, MalformedResourcesAreRefusedAtEveryCut) {
    for (const char* name : {"TFRMOPTION", "TAPLUGIN"}) {
        const std::string f(lumo::FindResource(name));
        EXPECT_EQ(lumo::WriteForm(lumo::ReadForm(f)), f) << name << ": the compiled form reads back byte for byte";
    }
    const std::string form(lumo::FindResource("TFRMREGMAP"));
    ASSERT_GT(form.size(), 100u);
    for (size_t n = 0; n < form.size(); ++n) {
        bool refused = false;
        try {
            lumo::ReadForm(std::string_view(form).substr(0, n));
        } catch (const EFormReadError&) {
            refused = true;
        }
        ASSERT_TRUE(refused) << "cut at " << n;
    }
    // Writing 0x7F into the middle may or may not give a read error; the empty catch accepts both
    // outcomes, so this only checks that the reader returns or throws EFormReadError.
    std::string badType = form;
    badType[badType.size() / 2] = '\x7F';
    try {
        lumo::ReadForm(badType);
    } catch (const EFormReadError&) {
    }
    // The 200 repeated bytes nest lists far deeper than the real resources do, and the reader must
    // refuse this with EFormReadError.
    const std::string deep = "TPF0\x01T\x01t\x01p" + std::string(200, '\x01');  // p = list of list of ...
    EXPECT_THROW(lumo::ReadForm(deep), EFormReadError);
    // The text parser throws EFormTextError for a quoted string left open at the line end and for
    // binary data with an odd number of hex digits.
    EXPECT_THROW(lumo::ParseFormText("object a: T\n  C = 'open\nend"), lumo::EFormTextError);
    EXPECT_THROW(lumo::ParseFormText("object a: T\n  C = {0}\nend"), lumo::EFormTextError);
}

}  // namespace
