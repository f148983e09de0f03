// Native named-value lists: rows, row-confined lookups, keys, copying, and the consistency checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/lumoParamLstAnsi.h"
#include "plugin/lumoParamLstAnsi_Thread.h"

using namespace lumo;
using plat::Variant;

namespace {

// Builds a list from names; "|" stands for a row separator.
void Fill(TlumoParamsList& l, const std::vector<std::string>& names) {
    // n counts only named entries, so separators take no number. For example {"A","|","A","B"}
    // gives the values 1, 2 and 3, and the second "A" gets 2.
    int n = 0;
    for (const auto& name : names) {
        if (name == "|")
            l.NewRow();
        else
            l.Add(name, Variant(int32_t(++n)));
    }
}

std::vector<std::string> Names(const TlumoParamsList& l) {
    std::vector<std::string> out;
    // Separators are shown as "|" so that expected vectors can be written in the same notation
    // Fill accepts.
    for (int32_t i = 0; i < l.GetCount(); ++i) out.push_back(l.GetItem(i)->IsRowSeparator() ? "|" : l.GetItem(i)->Name);
    return out;
}

}  // namespace

// After a separator, a further NewRow adds nothing. After a named item, NewRow adds a new
// separator. On an empty list, the first call adds one.
TEST(ParamsList, NewRowAddsOneSeparatorOnly) {
    TlumoParamsList l;
    l.NewRow();
    ASSERT_EQ(l.GetCount(), 1);
    const TlumoParamsListItem* sep = l.GetItem(0);
    EXPECT_EQ(sep->Name, "$NEW_ROW$");
    EXPECT_EQ(sep->Kind, 0xFF01);
    EXPECT_TRUE(sep->Value.IsNull());
    EXPECT_EQ(sep->State, 0);
    // The last entry is already a separator, so the count stays at 1.
    l.NewRow();
    EXPECT_EQ(l.GetCount(), 1);
    l.Add("A", Variant(1));
    l.NewRow();
    EXPECT_EQ(Names(l), (std::vector<std::string>{"|", "A", "|"}));
}

TEST(ParamsList, IndexOfConfinedToRows) {
    TlumoParamsList l;
    // Resulting indices: 0 METER, 1 ENERGY, 2 separator, 3 METER, 4 ENERGY, 5 VOLT.
    Fill(l, {"METER", "ENERGY", "|", "METER", "ENERGY", "VOLT"});
    struct Case {
        const char* name;
        const char* key;
        int32_t start, end, expected;
    } cases[] = {
        {"first row only", "energy", 0, -2, 1},
        {"second-row name, confined", "VOLT", 0, -2, -1},
        {"second-row name, whole list", "volt", 0, -1, 5},
        {"second row from its start", "volt", 3, -2, 5},
        {"start on the separator stops there", "energy", 2, -2, -1},
        {"the separator itself matches", "$new_row$", 0, -2, 2},
        {"negative start counts as 0", "meter", -5, 0, 0},
        {"end bounds the scan", "energy", 0, 0, -1},
        {"end beyond count means last", "volt", 4, 99, 5},
        {"start beyond count", "meter", 9, -1, -1},
        {"absent", "current", 0, -1, -1},
    };
    // The cases show what end means. With -2 the scan stops after the separator that closes the
    // row containing start, and that separator can itself match by name. With -1 the scan covers
    // the whole list. Values above the count are clamped to the last index. Lookups fold case, so
    // "volt" finds "VOLT" at 5.
    for (const auto& c : cases) EXPECT_EQ(l.IndexOf(c.key, c.start, c.end), c.expected) << c.name;
}

TEST(ParamsList, KeysUseAnsiLowerCasing) {
    struct Case {
        const char* stored;
        const char* looked_up;
        bool found;
    } cases[] = {
        {"Energy", "ENERGY", true},
        {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC", true},              // ÄÖÜ / äöü
        {"\xC5\xA0\xC5\x92\xC5\xBD\xC5\xB8", "\xC5\xA1\xC5\x93\xC5\xBE\xC3\xBF", true},  // ŠŒŽŸ / šœžÿ
        {"\xC3\x97", "\xC3\xB7", false},                                               // × is no letter: not ÷
        {"\xD0\x90\xD0\x81", "\xD0\xB0\xD1\x91", true},                                // АЁ / аё
        {"a_1", "A_1", true},
        {"\xFF\x41", "\xFF\x61", true},  // invalid UTF-8 byte kept, ASCII still folded
    };
    // Each case uses a fresh list, so a hit can only be at index 0, and a miss returns something
    // else.
    for (const auto& c : cases) {
        TlumoParamsList l;
        l.Add(c.stored, Variant(1));
        EXPECT_EQ(l.IndexOf(c.looked_up) == 0, c.found) << c.stored;
        EXPECT_EQ(l.GetItem(0)->Name, c.stored) << "name kept as passed";
    }
}

TEST(ParamsList, BlankNamesAddNothing) {
    // Names made up only of whitespace or control bytes count as blank. All three adding calls
    // return nullptr for them and leave the list empty.
    for (const char* name : {"", "   ", "\t\r\n", "\x01\x20\x1F"}) {
        TlumoParamsList l;
        EXPECT_EQ(l.Add(name, Variant(1)), nullptr);
        EXPECT_EQ(l.Insert(0, name, Variant(1)), nullptr);
        EXPECT_EQ(l.SetValue(name, Variant(1), true), nullptr);
        EXPECT_EQ(l.GetCount(), 0);
    }
    TlumoParamsList l;
    // One visible character makes a name acceptable, and the surrounding spaces are kept rather
    // than trimmed.
    TlumoParamsListItem* item = l.Add(" a ", Variant());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Name, " a ");
    EXPECT_EQ(item->State, 2);  // assigned through the list even with an empty value
}

TEST(ParamsList, ValuesSetAndRead) {
    TlumoParamsList l;
    Fill(l, {"A", "|", "A", "B"});
    // SetValue looks at the whole list and takes the first match.
    ASSERT_NE(l.SetValue("a", Variant("x"), false), nullptr);
    EXPECT_EQ(l.GetValue("A").AsString(), "x");
    // The second argument is a start index. Searching from 2 skips the first "A" and finds the one
    // with value 2.
    EXPECT_EQ(l.GetValue("A", 2).AsInt32(), 2);
    // Missing: nothing without addIfMissing, appended with it.
    EXPECT_EQ(l.SetValue("C", Variant(7), false), nullptr);
    // Without addIfMissing the list is untouched: still the three names plus one separator.
    EXPECT_EQ(l.GetCount(), 4);
    TlumoParamsListItem* c = l.SetValue("C", Variant(7), true);
    ASSERT_NE(c, nullptr);
    // The new item is appended after the existing four entries, at index 4.
    EXPECT_EQ(l.IndexOf("c"), 4);
    EXPECT_EQ(c->State, 2);
    // A missing name yields an empty variant. GetValueDef returns the default only in that case,
    // so "B" still reads 3.
    EXPECT_TRUE(l.GetValue("missing").IsEmpty());
    EXPECT_EQ(l.GetValueDef("missing", Variant(5)).AsInt32(), 5);
    EXPECT_EQ(l.GetValueDef("B", Variant(5)).AsInt32(), 3);
    // Insert keeps order, rejects positions outside the list.
    l.Insert(0, "Z", Variant(0));
    EXPECT_EQ(l.GetItem(0)->Name, "Z");
    // After inserting Z the count is 5, so 99 lies outside the list and raises std::out_of_range.
    EXPECT_THROW(l.Insert(99, "Y", Variant(0)), std::out_of_range);
}

TEST(ParamsList, DeleteAndClear) {
    TlumoParamsList l;
    Fill(l, {"A", "B", "C"});
    // Indices 3 and 99 are at or past the count of 3, and they are ignored silently. A negative
    // index (below) raises an assertion failure instead.
    l.Delete(3);
    l.Delete(99);
    EXPECT_EQ(l.GetCount(), 3);
    l.Delete(1);
    EXPECT_EQ(Names(l), (std::vector<std::string>{"A", "C"}));
    EXPECT_THROW(l.Delete(-1), EAssertionFailed);
    l.Clear();
    EXPECT_EQ(l.GetCount(), 0);
}

// Layout: 0 a, 1 separator, 2 b, 3 c. A start at or before the separator finds it at 1 with sep
// true. Starting at 2, no separator follows, so the last index 3 is reported with sep false. A
// start at the count fails with -1.
TEST(ParamsList, FindRowEnd) {
    TlumoParamsList l;
    Fill(l, {"a", "|", "b", "c"});
    struct Case {
        int32_t start;
        bool found;
        int32_t index;
        bool sep;
    } cases[] = {{0, true, 1, true}, {-3, true, 1, true}, {1, true, 1, true}, {2, true, 3, false}, {4, false, -1, false}};
    for (const auto& c : cases) {
        // The outputs are preset to values the code never reports, so each case shows they are
        // written even when the search fails.
        int32_t index = 42;
        bool sep = true;
        EXPECT_EQ(l.FindRowEnd(c.start, index, sep), c.found) << c.start;
        EXPECT_EQ(index, c.index) << c.start;
        EXPECT_EQ(sep, c.sep) << c.start;
    }
    TlumoParamsList empty;
    int32_t index;
    bool sep;
    EXPECT_FALSE(empty.FindRowEnd(0, index, sep));
}

// A first of -1 starts at 0, and a last of -1 or beyond the end stops at the last item. An empty
// or reversed range still returns true when the source has items. Only an empty source returns
// false.
TEST(ParamsList, AddListRangeBounds) {
    TlumoParamsList src;
    Fill(src, {"a", "b", "c"});
    struct Case {
        const char* name;
        int32_t first, last;
        bool result;
        std::vector<std::string> copied;
    } cases[] = {
        {"everything", -1, -1, true, {"a", "b", "c"}},
        {"one", 1, 1, true, {"b"}},
        {"last beyond end", 1, 99, true, {"b", "c"}},
        {"last before first", 2, 1, true, {}},
        {"first beyond end", 7, -1, true, {}},
    };
    for (const auto& c : cases) {
        TlumoParamsList dst;
        EXPECT_EQ(dst.AddListRange(src, c.first, c.last), c.result) << c.name;
        EXPECT_EQ(Names(dst), c.copied) << c.name;
    }
    TlumoParamsList empty, dst;
    EXPECT_FALSE(dst.AddListRange(empty, 0, -1));
    EXPECT_FALSE(dst.AddList(empty));
}

// Copied items are new objects. They carry Key and State even when Key was set apart from Name.
TEST(ParamsList, CopiesKeepEveryField) {
    TlumoParamsList src;
    TlumoParamsListItem* a = src.Add("Name", Variant("v"));
    a->Key = "custom";
    a->State = 7;
    src.NewRow();
    TlumoParamsList dst;
    ASSERT_TRUE(dst.AddList(src));
    ASSERT_EQ(dst.GetCount(), 2);
    EXPECT_EQ(dst.GetItem(0)->Key, "custom");
    EXPECT_EQ(dst.GetItem(0)->State, 7);
    EXPECT_EQ(dst.GetItem(0)->Value.AsString(), "v");
    EXPECT_TRUE(dst.GetItem(1)->IsRowSeparator());
    EXPECT_NE(dst.GetItem(0), src.GetItem(0));
    // Appending a list to itself copies what was there once.
    ASSERT_TRUE(dst.AddList(dst));
    EXPECT_EQ(dst.GetCount(), 4);
}

// AppendRows always leaves exactly one separator at the end. It adds one when neither list ends
// with one, and never doubles an existing one.
TEST(ParamsList, AppendRowsEndsWithOneSeparator) {
    struct Case {
        const char* name;
        std::vector<std::string> dst, src, expected;
    } cases[] = {
        {"empty source still closes the row", {"a"}, {}, {"a", "|"}},
        {"empty source, closed destination", {"a", "|"}, {}, {"a", "|"}},
        {"source without separator", {}, {"b"}, {"b", "|"}},
        {"source with separator", {"a", "|"}, {"b", "|"}, {"a", "|", "b", "|"}},
    };
    for (const auto& c : cases) {
        TlumoParamsList dst, src;
        Fill(dst, c.dst);
        Fill(src, c.src);
        dst.AppendRows(src);
        EXPECT_EQ(Names(dst), c.expected) << c.name;
    }
}

// With Signature cleared, each operation below raises EAssertionFailed with a fixed message and
// unit, and a Line() value specific to the check that fired. Operations sharing a value share that
// check.
TEST(ParamsList, ListWithoutSignatureFailsAssertion) {
    TlumoParamsList good;
    good.Add("a", Variant(1));
    struct Case {
        const char* name;
        std::function<void(TlumoParamsList&)> op;
        int line;
    } cases[] = {
        {"IndexOf", [](TlumoParamsList& l) { l.IndexOf("a"); }, 764},
        {"GetValue", [](TlumoParamsList& l) { l.GetValue("a"); }, 764},
        {"SetValue", [](TlumoParamsList& l) { l.SetValue("a", Variant(2)); }, 764},
        {"AddList", [&](TlumoParamsList& l) { l.AddList(good); }, 1008},
        {"AddListRange", [&](TlumoParamsList& l) { l.AddListRange(good, 0, -1); }, 1031},
        {"Delete", [](TlumoParamsList& l) { l.Delete(0); }, 702},
        {"Clear", [](TlumoParamsList& l) { l.Clear(); }, 702},
        {"as the source of AddList", [&](TlumoParamsList& l) { good.AddList(l); }, 1008},
    };
    for (const auto& c : cases) {
        TlumoParamsList l;
        l.Add("a", Variant(1));
        // This corrupts only the list under test. The lambdas capture good by reference, and the
        // last case uses it as the destination.
        l.Signature = 0;
        try {
            c.op(l);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EAssertionFailed& e) {
            EXPECT_STREQ(e.what(), "Assertion failure") << c.name;
            EXPECT_STREQ(e.Unit(), "Public\\Common\\lumoParamLst") << c.name;
            EXPECT_EQ(e.Line(), c.line) << c.name;
        }
        l.Signature = kParamsListSignature;  // let the destructor run normally
    }
    // The failed AddList into good added nothing, because the source check happens before any
    // copying.
    EXPECT_EQ(good.GetCount(), 1);
}

TEST(ParamsList, SignatureRecognition) {
    auto* l = new TlumoParamsList();
    EXPECT_TRUE(IsNativeParamsList(l));
    // bytes + 1 must be recognised while bytes is not. This shows the check reads the four bytes
    // exactly at the address given, without needing alignment.
    alignas(4) unsigned char bytes[8] = {0, 0x4B, 0x2E, 0xDE, 0x0F, 0, 0, 0};
    EXPECT_TRUE(IsNativeParamsList(bytes + 1)) << "read at any alignment";
    EXPECT_FALSE(IsNativeParamsList(bytes));
    EXPECT_FALSE(IsNativeParamsList(nullptr));
    l->Signature = 0;
    EXPECT_FALSE(IsNativeParamsList(l));
    // The signature is restored so the destructor's own check passes.
    l->Signature = kParamsListSignature;
    delete l;
    // Every list has its own id in GUID text form.
    TlumoParamsList a, b;
    // 38 characters is the standard GUID text: 32 hex digits, 4 hyphens and the two braces.
    EXPECT_EQ(a.ListID().size(), 38u);
    EXPECT_EQ(a.ListID().front(), '{');
    EXPECT_NE(a.ListID(), b.ListID());
    EXPECT_EQ(a.Tag, 0);
}

TEST(ParamsList, ThreadListOwnsItsList) {
    TlumoThreadParamsList t;
    // LockList gives write access and must be paired with UnlockList. LockListRead pairs with
    // UnlockListRead.
    TlumoParamsList* l = t.LockList();
    l->Add("a", Variant(1));
    t.UnlockList();
    EXPECT_EQ(t.LockListRead()->GetCount(), 1);
    t.UnlockListRead();
}
