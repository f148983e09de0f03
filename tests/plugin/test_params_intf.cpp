// The list and item interfaces called the way a foreign host calls them: through the raw table of stdcall
// function pointers, slot by slot, with the interface pointer first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Variant.h"
#include "plugin/lumoParamLstAnsi.h"

using namespace lumo;
using plat::Variant;

namespace {

// Calls slot `slot` of the interface at p.
template <class R, class... A>
R Call(void* p, int slot, A... args) {
    using Fn = R(__attribute__((stdcall))*)(void*, A...);
    // The first pointer-sized word of an interface object is the address of its function table.
    // Reading it with memcpy lets any struct whose first member is that pointer serve as an
    // interface, as Foreign and OtherCopy do.
    void** table;
    std::memcpy(&table, p, sizeof table);
    // The interface pointer goes first, then the arguments with their deduced types, so callers
    // cast literals such as int32_t(0) or uint8_t(1) to give each slot exactly the width it takes.
    return reinterpret_cast<Fn>(table[slot])(p, args...);
}

// Slot indices of a list interface's function table, the three IUnknown slots first; the tests use
// the same indices on the A and W tables, which differ only in their string argument types.
enum ListSlot {
    QI = 0, ADDREF, RELEASE, GET_COUNT, GET_SIGNATURE, GET_TAG, SET_TAG, CLEAR, DELETE, FIND_ROW_END, NEW_ROW,
    APPEND_ROWS, GET_ITEM, ADD_LIST, ADD_LIST_RANGE, FIND_ITEM, INDEX_OF, GET_VALUE, GET_VALUE_DEF, ADD, INSERT,
    SET_VALUE, ADD_ITEM,
};
// Item slots start at 3 because 0 to 2 are the IUnknown slots, which the tests reach with the
// ListSlot names QI, ADDREF and RELEASE.
enum ItemSlot {
    I_SET_KEY = 3, I_SET_KIND, I_SET_STATE, I_GET_KEY, I_GET_KIND, I_GET_STATE, I_SET_VALUE, I_GET_VALUE, I_SET_NAME,
    I_GET_NAME, I_IS_SEP, I_SET_NAME_W, I_GET_NAME_W, I_SET_VALUE_W, I_GET_VALUE_W,
};

// Used as an id that no wrapper answers, as the "unknown" case of the QueryInterface test expects.
constexpr TGUID kUnknownIID = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr HRESULT kOk = 0;
// kFailed is what the HRESULT slots return when an error is raised inside them; kNoInterface is
// the standard COM E_NOINTERFACE that QueryInterface gives for an id it does not support.
constexpr HRESULT kFailed = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002);

// VariantInit leaves the raw variant empty before ToVARIANT fills it; the caller owns the result
// and clears it with VariantClear once it holds allocated data such as text.
plat::VARIANT V(const Variant& v) {
    plat::VARIANT out;
    VariantInit(&out);
    v.ToVARIANT(&out);
    return out;
}

// Converts a slot's output back to a Variant, then clears the raw one so its string or interface
// is freed and it can be passed as an output again.
Variant Take(plat::VARIANT& v) {
    Variant r = Variant::FromVARIANT(v);
    VariantClear(&v);
    return r;
}

// A list wrapper around a list owned by the test, released at the end of each test.
struct Wrapped {
    // Declared first, so the list is built before the wrapper and outlives the destructor's
    // releases.
    TlumoParamsList list;
    IlumoParamsListA* a;
    IlumoParamsListW* w;
    Wrapped() {
        // false means the wrapper does not own the list, so its last release leaves this member
        // alone. With both interfaces taken the shared count stands at 2, which the QueryInterface
        // test sees as the 2 returned when it drops its extra reference, and which the two
        // releases in the destructor bring to 0.
        auto* wrap = new TlumoParamsListWrap(&list, false);
        a = wrap->IntfA();
        w = wrap->IntfW();
    }
    ~Wrapped() {
        Call<uint32_t>(a, RELEASE);
        Call<uint32_t>(w, RELEASE);
    }
};

// An interface of someone else: answers no interface at all.
struct Foreign {
    // Clears the output and refuses every id, including the native-list query, so code under test
    // must treat this object as not one of its lists.
    static HRESULT __attribute__((stdcall)) QueryInterface(void*, const TGUID*, void** out) {
        *out = nullptr;
        return kNoInterface;
    }
    // Fills both the AddRef and the Release slot and always returns 1, so nothing ever counts down
    // to a free.
    static uint32_t __attribute__((stdcall)) Count(void*) { return 1; }
    void* table[3] = {reinterpret_cast<void*>(&QueryInterface), reinterpret_cast<void*>(&Count),
                      reinterpret_cast<void*>(&Count)};
    // Tests pass &foreign.vtbl as the interface pointer, so the object's first word, read through
    // it, is the table address.
    void** vtbl = table;
};

// A wrapper made by another copy of the list code (the host's): a table that is not ours, answering the
// native-list query with its list.
struct OtherCopy {
    void** vtbl;  // first: the interface pointer is the object's address
    // Handed out for the native-list query, letting the code under test reach a list through a
    // table it did not build.
    TlumoParamsList* list;
    explicit OtherCopy(TlumoParamsList* l) : vtbl(table), list(l) {}

    // Answers only IID_lumoNativeParamsList, giving the raw list pointer without taking a
    // reference; every other id, IUnknown included, gets kNoInterface.
    static HRESULT __attribute__((stdcall)) QueryInterface(OtherCopy* self, const TGUID* iid, void** out) {
        *out = nullptr;
        if (!(*iid == IID_lumoNativeParamsList)) return kNoInterface;
        *out = self->list;
        return kOk;
    }
    static uint32_t __attribute__((stdcall)) Count(void*) { return 1; }
    // One static table shared by every instance, whose address the constructor stores as vtbl.
    static inline void* table[3] = {reinterpret_cast<void*>(&QueryInterface), reinterpret_cast<void*>(&Count),
                                    reinterpret_cast<void*>(&Count)};
};

}  // namespace

// Each id is asked of the A list, the W list and an item interface: a failure must clear the
// output, and a success must hand out a new reference.
TEST(ParamsInterfaces, QueryInterfaceAnswersEachGuid) {
    Wrapped l;
    l.list.Add("x", Variant(1));
    IlumoParamsListItemA* item = nullptr;
    // This item reference belongs to the test and is dropped at the end, where its count must
    // reach 0.
    ASSERT_EQ(Call<HRESULT>(l.a, GET_ITEM, int32_t(0), &item), kOk);
    ASSERT_NE(item, nullptr);
    struct Case {
        const char* name;
        TGUID iid;
        HRESULT list, item;
    } cases[] = {
        {"IUnknown", plat::IID_IUnknown, kOk, kOk},
        {"list A", IID_IlumoParamsListA, kOk, kNoInterface},
        {"list W", IID_IlumoParamsListW, kOk, kNoInterface},
        {"item A", IID_IlumoParamsListItemA, kNoInterface, kOk},
        {"item W", IID_IlumoParamsListItemW, kNoInterface, kOk},
        {"unknown", kUnknownIID, kNoInterface, kNoInterface},
    };
    for (const auto& c : cases) {
        for (void* intf : {static_cast<void*>(l.a), static_cast<void*>(l.w), static_cast<void*>(item)}) {
            // The A and W list interfaces expect the same answer; only the item has a column of
            // its own.
            const HRESULT want = intf == item ? c.item : c.list;
            // Seeded non-null so that a failing call which leaves the output untouched is caught.
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(Call<HRESULT>(intf, QI, &c.iid, &out), want) << c.name;
            if (want == kOk) {
                ASSERT_NE(out, nullptr) << c.name;
                // Release returns the count left: 2 for the list, since A and W share one count
                // holding Wrapped's two references, and 1 for the item, whose only other reference
                // came from GET_ITEM.
                EXPECT_EQ(Call<uint32_t>(out, RELEASE), intf == item ? 1u : 2u) << c.name;
            } else {
                EXPECT_EQ(out, nullptr) << c.name;
            }
        }
    }
    // The W interface answers the A interface of the same wrapper and vice versa.
    void* a = nullptr;
    // Asking W for A yields the very pointer l.a, so both interfaces belong to one wrapper.
    ASSERT_EQ(Call<HRESULT>(l.w, QI, &IID_IlumoParamsListA, &a), kOk);
    EXPECT_EQ(a, l.a);
    Call<uint32_t>(a, RELEASE);
    // The item's count is separate from the list's: dropping the test's reference brings it to 0.
    EXPECT_EQ(Call<uint32_t>(item, RELEASE), 0u);
}

// Whether the wrapper's last release also frees the list, and with it the values the list holds,
// depends on whether the wrapper owns it.
TEST(ParamsInterfaces, ReferenceCountingToZero) {
    // A value that tells when the list holding it lets it go.
    struct Probe : plat::IUnknown {
        // Counts the references the list takes; Release never deletes because the probe lives on
        // the stack.
        int refs = 0;
        HRESULT __attribute__((stdcall)) QueryInterface(const plat::GUID&, void** out) override {
            *out = nullptr;
            return kNoInterface;
        }
        uint32_t __attribute__((stdcall)) AddRef() override { return ++refs; }
        uint32_t __attribute__((stdcall)) Release() override { return --refs; }
    };
    struct Case {
        const char* name;
        bool owned;
        int refs_after;
    } cases[] = {{"around an existing list", false, 1}, {"owning its list", true, 0}};
    for (const auto& c : cases) {
        Probe probe;
        auto* list = new TlumoParamsList();
        // Storing an interface in a Variant takes one reference, as the next assert checks.
        list->Add("probe", Variant(&probe));
        ASSERT_EQ(probe.refs, 1);
        // The list is heap-allocated, so either an owning wrapper or the test below must delete
        // it.
        auto* wrap = new TlumoParamsListWrap(list, c.owned);
        IlumoParamsListA* a = wrap->IntfA();
        // Worked count: IntfA leaves 1, AddRef gives 2, QueryInterface for W gives 3, releasing W
        // gives 2, then two releases of A give 1 and 0, freeing the wrapper.
        EXPECT_EQ(Call<uint32_t>(a, ADDREF), 2u) << c.name;
        IlumoParamsListW* w = nullptr;
        ASSERT_EQ(Call<HRESULT>(a, QI, &IID_IlumoParamsListW, &w), kOk);
        EXPECT_EQ(Call<uint32_t>(w, RELEASE), 2u) << c.name;
        EXPECT_EQ(Call<uint32_t>(a, RELEASE), 1u) << c.name;
        EXPECT_EQ(Call<uint32_t>(a, RELEASE), 0u) << c.name;
        // An owning wrapper deleted the list, whose item released the probe (0); a non-owning one
        // left the probe held by the list (1).
        EXPECT_EQ(probe.refs, c.refs_after) << c.name;
        if (!c.owned) {
            EXPECT_TRUE(IsNativeParamsList(list)) << "the list outlives a wrapper that does not own it";
            EXPECT_NE(list->Add("still", Variant(1)), nullptr);
            // Deleting the list here releases the probe's last reference.
            delete list;
            EXPECT_EQ(probe.refs, 0);
        }
    }
}

TEST(ParamsInterfaces, PlainSlots) {
    Wrapped l;
    // The signature slot reports the list's Signature field; the error test sees it report 0 once
    // that field is zeroed.
    EXPECT_EQ(Call<int32_t>(l.a, GET_SIGNATURE), 0x0FDE2E4B);
    Call<void>(l.a, SET_TAG, int32_t(77));
    // A tag set through A is read back through W and is the list's own Tag field, so both
    // interfaces act on one list.
    EXPECT_EQ(Call<int32_t>(l.w, GET_TAG), 77);
    EXPECT_EQ(l.list.Tag, 77);
    Call<void>(l.a, NEW_ROW);
    // Two calls on an empty list leave one item: the second separator, directly after the first,
    // is not added.
    Call<void>(l.a, NEW_ROW);
    EXPECT_EQ(Call<int32_t>(l.a, GET_COUNT), 1);
    l.list.Add("a", Variant(1));
    int32_t index = -7;
    uint8_t sep = 9;
    // The list is now the separator followed by "a"; both outputs are seeded so their writes show.
    EXPECT_EQ(Call<uint8_t>(l.a, FIND_ROW_END, int32_t(1), &index, &sep), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(sep, 0);
    // Start 5 lies past the end of the two-item list, and the slot reports 0.
    EXPECT_EQ(Call<uint8_t>(l.a, FIND_ROW_END, int32_t(5), &index, &sep), 0);
    Call<void>(l.a, DELETE, int32_t(5));   // beyond the end: ignored
    // Index -1 raises inside the slot; a void slot has no HRESULT, so the error is caught there
    // and the count stays 2.
    Call<void>(l.a, DELETE, int32_t(-1));  // error inside a plain slot: swallowed
    EXPECT_EQ(Call<int32_t>(l.a, GET_COUNT), 2);
    Call<void>(l.a, DELETE, int32_t(0));
    EXPECT_EQ(Call<int32_t>(l.a, GET_COUNT), 1);

    Wrapped src;
    src.list.Add("b", Variant(2));
    // Appending the one-item source to the one-item list gives three items and a row separator at
    // the end.
    Call<void>(l.a, APPEND_ROWS, src.a);
    EXPECT_EQ(l.list.GetCount(), 3);
    EXPECT_TRUE(l.list.EndsWithRowSeparator());
    Foreign foreign;
    // A foreign table gives no native list, so the void slot leaves the list as it was.
    Call<void>(l.a, APPEND_ROWS, &foreign.vtbl);  // not a list of ours: ignored
    EXPECT_EQ(l.list.GetCount(), 3);
    // Clearing through W empties the same list that A works on.
    Call<void>(l.w, CLEAR);
    EXPECT_EQ(l.list.GetCount(), 0);
}

TEST(ParamsInterfaces, NamesAreAnsiOnAAndWideOnW) {
    Wrapped l;
    plat::VARIANT v = V(Variant(5));
    IlumoParamsListItemA* ia = nullptr;
    // The test's comment names this ANSI byte as ä; the native Name holds its two-byte UTF-8 form.
    ASSERT_EQ(Call<HRESULT>(l.a, ADD, "Z\xE4hler", &v, &ia), kOk);  // ANSI ä
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(l.list.GetItem(0)->Name, "Z\xC3\xA4hler");
    EXPECT_STREQ(Call<const char*>(ia, I_GET_NAME), "Z\xE4hler");
    // The key is the lower-cased name and comes back as UTF-8, while GET_NAME converts to ANSI.
    EXPECT_STREQ(Call<const char*>(ia, I_GET_KEY), "z\xC3\xA4hler");  // key as UTF-8
    Call<uint32_t>(ia, RELEASE);

    int32_t index = 0;
    // Case-insensitive lookup: "ZÄHLER" through W finds "Zähler". Bounds 0 and -1 search the whole
    // list, -1 as last meaning up to the end.
    EXPECT_EQ(Call<HRESULT>(l.w, INDEX_OF, u"Z\u00C4HLER", int32_t(0), int32_t(-1), &index), kOk);
    EXPECT_EQ(index, 0);
    plat::VARIANT out;
    // The ANSI name with \xC4, the ANSI form of Ä as the ItemSlots test shows, also matches, so
    // A-side text is converted before comparing.
    EXPECT_EQ(Call<HRESULT>(l.a, GET_VALUE, "z\xC4hler", int32_t(0), int32_t(-1), &out), kOk);
    EXPECT_EQ(Take(out).AsInt32(), 5);
    VariantClear(&v);
}

TEST(ParamsInterfaces, ListSlotsOnBothSides) {
    Wrapped l;
    plat::VARIANT one = V(Variant(1)), text = V(Variant("t")), def = V(Variant(-1));
    IlumoParamsListItemW* iw = nullptr;
    ASSERT_EQ(Call<HRESULT>(l.w, ADD, u"A", &one, &iw), kOk);
    ASSERT_NE(iw, nullptr);
    EXPECT_EQ(Call<int32_t>(iw, I_GET_STATE), 2);
    Call<uint32_t>(iw, RELEASE);
    // A null output pointer is accepted; the item is inserted at 0 and none is returned.
    ASSERT_EQ(Call<HRESULT>(l.a, INSERT, int32_t(0), "B", &text, static_cast<void*>(nullptr)), kOk);
    EXPECT_EQ(l.list.GetItem(0)->Name, "B");

    // GetItem: null outside the list, without failing.
    void* item = reinterpret_cast<void*>(1);
    // Index 2 is past the two items and -1 before the first; both succeed with a null item, unlike
    // INSERT at 99, which fails.
    EXPECT_EQ(Call<HRESULT>(l.w, GET_ITEM, int32_t(2), &item), kOk);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(Call<HRESULT>(l.w, GET_ITEM, int32_t(-1), &item), kOk);
    EXPECT_EQ(item, nullptr);
    // FindItem / IndexOf / GetValueDef with bounds.
    EXPECT_EQ(Call<HRESULT>(l.a, FIND_ITEM, "a", int32_t(0), int32_t(-1), &item), kOk);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(Call<int32_t>(item, I_GET_KIND), 0);
    Call<uint32_t>(item, RELEASE);
    EXPECT_EQ(Call<HRESULT>(l.a, FIND_ITEM, "a", int32_t(0), int32_t(0), &item), kOk);
    EXPECT_EQ(item, nullptr);
    plat::VARIANT out;
    // A missing name returns the given default -1; a found text item comes out as an OLE string
    // (VT_BSTR).
    EXPECT_EQ(Call<HRESULT>(l.w, GET_VALUE_DEF, u"none", &def, int32_t(0), int32_t(-1), &out), kOk);
    EXPECT_EQ(Take(out).AsInt32(), -1);
    EXPECT_EQ(Call<HRESULT>(l.w, GET_VALUE_DEF, u"b", &def, int32_t(0), int32_t(-1), &out), kOk);
    Variant got = Take(out);
    EXPECT_EQ(got.Type(), plat::VT_BSTR);
    EXPECT_EQ(got.AsString(), "t");
    // Without a default, a missing name still succeeds and leaves the output VT_EMPTY.
    EXPECT_EQ(Call<HRESULT>(l.a, GET_VALUE, "none", int32_t(0), int32_t(-1), &out), kOk);
    EXPECT_EQ(out.vt, plat::VT_EMPTY);
    // SetValue: add-if-missing 0 gives a null item and adds nothing; 1 adds.
    EXPECT_EQ(Call<HRESULT>(l.a, SET_VALUE, "C", &one, uint8_t(0), &item), kOk);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(l.list.GetCount(), 2);
    EXPECT_EQ(Call<HRESULT>(l.w, SET_VALUE, u"C", &one, uint8_t(1), &item), kOk);
    ASSERT_NE(item, nullptr);
    Call<uint32_t>(item, RELEASE);
    EXPECT_EQ(l.list.IndexOf("c"), 2);
    // Blank names succeed with a null item.
    item = reinterpret_cast<void*>(1);
    // A name of only spaces, or a null wide pointer, succeeds with a null item and adds nothing,
    // so the count stays 3.
    EXPECT_EQ(Call<HRESULT>(l.a, ADD, "  ", &one, &item), kOk);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(Call<HRESULT>(l.w, ADD, static_cast<const char16_t*>(nullptr), &one, &item), kOk);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(l.list.GetCount(), 3);
    VariantClear(&text);
}

// Each source must resolve to one of our native lists before anything is copied.
TEST(ParamsInterfaces, AddListNeedsAListOfOurs) {
    Wrapped dst, src;
    src.list.Add("a", Variant(1));
    src.list.Add("b", Variant(2));
    Wrapped empty;
    Foreign foreign;
    TlumoParamsList deadList;
    // A zero Signature marks the list as invalid, so a wrapper whose query returns it is refused.
    deadList.Signature = 0;
    OtherCopy other(&src.list), dead(&deadList);
    // The cases run in order on one destination, so counts build up: 0 to 2 to 4 through our
    // wrappers, unchanged for the empty and refused sources, then 6 through the other copy's
    // wrapper.
    struct Case {
        const char* name;
        void* source;
        bool wide;
        HRESULT hr;
        uint8_t appended;
        int32_t count_after;
    } cases[] = {
        {"A, our wrapper", src.a, false, kOk, 1, 2},
        {"W, our wrapper (W side)", src.w, true, kOk, 1, 4},
        {"empty source", empty.a, false, kOk, 0, 4},
        {"foreign interface", &foreign.vtbl, false, kFailed, 0, 4},
        {"foreign interface on W", &foreign.vtbl, true, kFailed, 0, 4},
        {"null", nullptr, true, kFailed, 0, 4},
        {"another copy's wrapper", &other.vtbl, false, kOk, 1, 6},
        {"another copy's wrapper around a dead list", &dead.vtbl, false, kFailed, 0, 6},
    };
    for (const auto& c : cases) {
        // Seeded with 9, so the 0 expected from failing sources shows the output is written even
        // on failure.
        uint8_t appended = 9;
        EXPECT_EQ(Call<HRESULT>(c.wide ? static_cast<void*>(dst.w) : dst.a, ADD_LIST, c.source, &appended), c.hr)
            << c.name;
        EXPECT_EQ(appended, c.appended) << c.name;
        EXPECT_EQ(dst.list.GetCount(), c.count_after) << c.name;
    }
    uint8_t appended = 0;
    // First and last both 1 copy only "b", which lands at index 6.
    EXPECT_EQ(Call<HRESULT>(dst.a, ADD_LIST_RANGE, src.a, int32_t(1), int32_t(1), &appended), kOk);
    EXPECT_EQ(appended, 1);
    EXPECT_EQ(dst.list.GetItem(6)->Name, "b");
    EXPECT_EQ(Call<HRESULT>(dst.a, ADD_LIST_RANGE, &foreign.vtbl, int32_t(0), int32_t(-1), &appended), kFailed);
}

TEST(ParamsInterfaces, ErrorsInsideClearOutputs) {
    Wrapped l;
    l.list.Add("a", Variant(1));
    plat::VARIANT one = V(Variant(1));
    void* item = reinterpret_cast<void*>(1);
    // Index 99 lies past the end of a one-item list: INSERT fails and still clears the item
    // output.
    EXPECT_EQ(Call<HRESULT>(l.a, INSERT, int32_t(99), "x", &one, &item), kFailed);
    EXPECT_EQ(item, nullptr);

    // A list whose signature is gone: lookups raise inside the slot.
    l.list.Signature = 0;
    plat::VARIANT out;
    // Prefilled with an integer so the failing slot is seen to empty the output rather than leave
    // the old value.
    out.vt = plat::VT_I4;
    out.lVal = 5;
    EXPECT_EQ(Call<HRESULT>(l.a, GET_VALUE, "a", int32_t(0), int32_t(-1), &out), kFailed);
    EXPECT_EQ(out.vt, plat::VT_EMPTY);
    int32_t index = 3;
    EXPECT_EQ(Call<HRESULT>(l.w, INDEX_OF, u"a", int32_t(0), int32_t(-1), &index), kFailed);
    // A failed IndexOf writes -1, and a failed FIND_ITEM writes null.
    EXPECT_EQ(index, -1);
    item = reinterpret_cast<void*>(1);
    EXPECT_EQ(Call<HRESULT>(l.w, FIND_ITEM, u"a", int32_t(0), int32_t(-1), &item), kFailed);
    EXPECT_EQ(item, nullptr);
    // Reading the signature only reports the field, 0 here, without failing.
    EXPECT_EQ(Call<int32_t>(l.a, GET_SIGNATURE), 0);
    // Restored so the rest of the test runs against a valid list.
    l.list.Signature = kParamsListSignature;

    // A variant type that cannot be read.
    plat::VARIANT bad;
    std::memset(&bad, 0, sizeof bad);
    bad.vt = 0x0FFF;
    EXPECT_EQ(Call<HRESULT>(l.a, ADD, "y", &bad, &item), kFailed);
    // The failed add leaves the count at 1.
    EXPECT_EQ(l.list.GetCount(), 1);
}

// Types 256 and 258 carry a raw text pointer in byref; per the cases, 256 is read as ANSI through
// A but as wide through W, and 258 as wide on both, all stored as UTF-8 text.
TEST(ParamsInterfaces, RawStringVariantsEntering) {
    static const char ansi[] = "Z\xE4hler";
    static const char16_t wide[] = u"Z\u00E4hler";
    struct Case {
        const char* name;
        uint16_t vt;
        const void* data;
        bool via_w;
        const char* expected;
    } cases[] = {
        {"ANSI text through A", 256, ansi, false, "Z\xC3\xA4hler"},
        {"wide text through A", 258, wide, false, "Z\xC3\xA4hler"},
        {"type 256 through W is wide", 256, wide, true, "Z\xC3\xA4hler"},
        {"wide text through W", 258, wide, true, "Z\xC3\xA4hler"},
    };
    for (const auto& c : cases) {
        Wrapped l;
        plat::VARIANT v;
        std::memset(&v, 0, sizeof v);
        v.vt = c.vt;
        // byref shares the union with the other pointer members, so it holds the raw text pointer.
        v.byref = const_cast<void*>(c.data);
        HRESULT hr = c.via_w ? Call<HRESULT>(l.w, ADD, u"v", &v, static_cast<void*>(nullptr))
                             : Call<HRESULT>(l.a, ADD, "v", &v, static_cast<void*>(nullptr));
        ASSERT_EQ(hr, kOk) << c.name;
        EXPECT_EQ(l.list.GetValue("v").Type(), plat::VT_BSTR) << c.name;
        EXPECT_EQ(l.list.GetValue("v").AsString(), c.expected) << c.name;
        // And out again as an OLE string.
        plat::VARIANT out;
        // Read back through A, the value is an OLE string whatever raw type it entered as.
        ASSERT_EQ(Call<HRESULT>(l.a, GET_VALUE, "v", int32_t(0), int32_t(-1), &out), kOk);
        EXPECT_EQ(out.vt, plat::VT_BSTR) << c.name;
        VariantClear(&out);
    }
}

TEST(ParamsInterfaces, ItemSlots) {
    Wrapped l;
    l.list.Add("Name", Variant(1));
    l.list.NewRow();
    IlumoParamsListItemW* item = nullptr;
    ASSERT_EQ(Call<HRESULT>(l.w, GET_ITEM, int32_t(0), &item), kOk);
    // The native item shows which slot calls reach the list item itself.
    TlumoParamsListItem& native = *l.list.GetItem(0);

    // Key: the wrapper's cached text only.
    EXPECT_STREQ(Call<const char*>(item, I_GET_KEY), "name");
    // SET_KEY changes only the text cached in the item wrapper: the native Key stays "name", and
    // lookup still finds index 0.
    Call<void>(item, I_SET_KEY, "other");
    EXPECT_STREQ(Call<const char*>(item, I_GET_KEY), "other");
    EXPECT_EQ(native.Key, "name");
    EXPECT_EQ(l.list.IndexOf("NAME"), 0);

    Call<void>(item, I_SET_KIND, int32_t(5));
    EXPECT_EQ(Call<int32_t>(item, I_GET_KIND), 5);
    Call<void>(item, I_SET_STATE, uint8_t(9));
    EXPECT_EQ(Call<uint8_t>(item, I_GET_STATE), 9);
    EXPECT_EQ(Call<uint8_t>(item, I_IS_SEP), 0);

    // Names: returned pointers stay valid while nothing changes the name.
    const char* n1 = Call<const char*>(item, I_GET_NAME);
    const char* n2 = Call<const char*>(item, I_GET_NAME);
    EXPECT_EQ(n1, n2);
    EXPECT_STREQ(n1, "Name");
    // A wide name updates the native Name (UTF-8) and its lower-cased Key, and both getters
    // convert back: to UTF-16 on W and to ANSI \xC4 on A.
    Call<void>(item, I_SET_NAME_W, u"\u00C4rger");
    EXPECT_EQ(native.Name, "\xC3\x84rger");
    EXPECT_EQ(native.Key, "\xC3\xA4rger");
    EXPECT_EQ(std::u16string(Call<const char16_t*>(item, I_GET_NAME_W)), u"\u00C4rger");
    EXPECT_STREQ(Call<const char*>(item, I_GET_NAME), "\xC4rger");
    // A null name empties the native Name, and GET_NAME then returns null, not an empty string.
    Call<void>(item, I_SET_NAME, static_cast<const char*>(nullptr));
    EXPECT_EQ(Call<const char*>(item, I_GET_NAME), nullptr);
    EXPECT_EQ(native.Name, "");

    // Values on both sides.
    plat::VARIANT v = V(Variant(2.5));
    EXPECT_EQ(Call<HRESULT>(item, I_SET_VALUE, &v), kOk);
    plat::VARIANT out;
    EXPECT_EQ(Call<HRESULT>(item, I_GET_VALUE_W, &out), kOk);
    EXPECT_DOUBLE_EQ(Take(out).AsDouble(), 2.5);
    plat::VARIANT raw;
    std::memset(&raw, 0, sizeof raw);
    // Type 258 is raw wide text, as in the raw string test; it is stored and comes back through A
    // as the OLE string "w".
    raw.vt = 258;
    raw.pwszVal = u"w";
    EXPECT_EQ(Call<HRESULT>(item, I_SET_VALUE_W, &raw), kOk);
    EXPECT_EQ(Call<HRESULT>(item, I_GET_VALUE, &out), kOk);
    EXPECT_EQ(out.vt, plat::VT_BSTR);
    EXPECT_EQ(Take(out).AsString(), "w");
    // Null VARIANT pointers make both the set and the get fail.
    EXPECT_EQ(Call<HRESULT>(item, I_SET_VALUE, static_cast<plat::VARIANT*>(nullptr)), kFailed);
    EXPECT_EQ(Call<HRESULT>(item, I_GET_VALUE, static_cast<plat::VARIANT*>(nullptr)), kFailed);
    Call<uint32_t>(item, RELEASE);

    // Item 1 is the row separator that NewRow added.
    ASSERT_EQ(Call<HRESULT>(l.a, GET_ITEM, int32_t(1), &item), kOk);
    EXPECT_EQ(Call<uint8_t>(item, I_IS_SEP), 1);
    Call<uint32_t>(item, RELEASE);
}

// Text pointers a host hands to the interface slots are read up to the bound the variant paths use.
TEST(ParamsInterfaces, HostTextsAreReadUpToTheForeignTextBound) {
    Wrapped l;
    l.list.Add("Name", Variant(1));
    IlumoParamsListItemA* item = nullptr;
    ASSERT_EQ(Call<HRESULT>(l.a, GET_ITEM, int32_t(0), &item), kOk);
    // kMaxForeignText + 1 'k's with no terminator: SET_KEY reads at most the bound, so the cached
    // key is exactly kMaxForeignText long and reading stops inside the buffer.
    std::vector<char> unterminated(plat::kMaxForeignText + 1, 'k');
    Call<void>(item, I_SET_KEY, static_cast<const char*>(unterminated.data()));
    const char* key = Call<const char*>(item, I_GET_KEY);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::strlen(key), plat::kMaxForeignText);
    Call<uint32_t>(item, RELEASE);
}

// A host BSTR is length-prefixed: one whose length passes the bound of every other host text is refused
// before a unit of it is read (here the prefix lies: only eight bytes follow it), in a plain value, by
// reference and in an array; a BSTR within the bound is read whole, embedded zeros included.
TEST(ParamsInterfaces, HostBstrTextsAreBoundedLikeTheOtherHostTexts) {
    // A 4-byte length prefix, 8 bytes of "ABCD" and 2 zero bytes; the BSTR points just past the
    // prefix.
    alignas(4) static uint8_t block[4 + 8 + 2];
    // The prefix counts bytes: (kMaxForeignText + 1) * 2 is one wide unit over the bound.
    const uint32_t prefix = static_cast<uint32_t>(plat::kMaxForeignText + 1) * 2;
    std::memcpy(block, &prefix, 4);
    std::memcpy(block + 4, u"ABCD", 8);
    plat::BSTR lying = reinterpret_cast<plat::BSTR>(block + 4);
    // A one-element BSTR array holding the same string serves the array case.
    plat::SAFEARRAY* array = ::SafeArrayCreateVector(plat::VT_BSTR, 0, 1);
    ASSERT_NE(array, nullptr);
    plat::BSTR* slots = nullptr;
    ASSERT_EQ(::SafeArrayAccessData(array, reinterpret_cast<void**>(&slots)), kOk);
    slots[0] = lying;  // taken out again before the array is destroyed
    ::SafeArrayUnaccessData(array);

    struct Case {
        const char* name;
        uint16_t vt;
        void* value;
    } cases[] = {
        {"plain", plat::VT_BSTR, lying},
        {"by reference", static_cast<uint16_t>(plat::VT_BSTR | plat::VT_BYREF), &lying},
        {"in an array", static_cast<uint16_t>(plat::VT_BSTR | plat::VT_ARRAY), array},
    };
    // Each form must fail through both A and W and add nothing; the refusal rests on the prefix
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool viaW : {false, true}) {
            Wrapped l;
            plat::VARIANT v;
            std::memset(&v, 0, sizeof v);
            v.vt = c.vt;
            // byref overlaps bstrVal and parray in the union, so one field carries all three
            // forms.
            v.byref = c.value;
            const HRESULT hr = viaW ? Call<HRESULT>(l.w, ADD, u"v", &v, static_cast<void*>(nullptr))
                                    : Call<HRESULT>(l.a, ADD, "v", &v, static_cast<void*>(nullptr));
            EXPECT_EQ(hr, kFailed);
            EXPECT_EQ(l.list.GetCount(), 0);
        }
    }
    ASSERT_EQ(::SafeArrayAccessData(array, reinterpret_cast<void**>(&slots)), kOk);
    // Clearing the slot before destroying the array keeps SafeArrayDestroy from calling
    // SysFreeString on the static block.
    slots[0] = nullptr;
    ::SafeArrayUnaccessData(array);
    ::SafeArrayDestroy(array);

    Wrapped l;
    plat::VARIANT v;
    VariantInit(&v);
    v.vt = plat::VT_BSTR;
    // Length 3 with an embedded zero: the text is read by its prefix, not up to a terminator, and
    // kept whole.
    v.bstrVal = ::SysAllocStringLen(u"A\0B", 3);
    ASSERT_EQ(Call<HRESULT>(l.a, ADD, "v", &v, static_cast<void*>(nullptr)), kOk);
    VariantClear(&v);
    EXPECT_EQ(l.list.GetValue("v").AsString(), std::string("A\0B", 3));
}

TEST(ParamsInterfaces, AddItemCopiesThroughTheItemInterface) {
    Wrapped src, dst;
    TlumoParamsListItem* s = src.list.Add("Src", Variant("v"));
    s->Kind = 3;
    s->State = 4;
    struct Case {
        const char* name;
        bool wide;
    } cases[] = {{"A", false}, {"W", true}};
    for (const auto& c : cases) {
        void* from = nullptr;
        ASSERT_EQ(Call<HRESULT>(c.wide ? static_cast<void*>(src.w) : src.a, GET_ITEM, int32_t(0), &from), kOk);
        // This key is cached only in the source item wrapper, yet the copy gets it, so ADD_ITEM
        // reads through the item interface rather than the native item.
        Call<void>(from, I_SET_KEY, "cached-key");
        void* made = nullptr;
        ASSERT_EQ(Call<HRESULT>(c.wide ? static_cast<void*>(dst.w) : dst.a, ADD_ITEM, from, &made), kOk) << c.name;
        ASSERT_NE(made, nullptr);
        // Each pass appends one item, so the copy is always the last one.
        const TlumoParamsListItem& copy = *dst.list.GetItem(dst.list.GetCount() - 1);
        EXPECT_EQ(copy.Name, "Src") << c.name;
        EXPECT_EQ(copy.Key, "cached-key") << c.name;
        EXPECT_EQ(copy.Kind, 3) << c.name;
        EXPECT_EQ(copy.State, 4) << c.name;
        EXPECT_EQ(copy.Value.AsString(), "v") << c.name;
        Call<uint32_t>(made, RELEASE);
        Call<uint32_t>(from, RELEASE);
    }
    void* made = reinterpret_cast<void*>(1);
    // A null source fails and still clears the output.
    EXPECT_EQ(Call<HRESULT>(dst.a, ADD_ITEM, static_cast<void*>(nullptr), &made), kFailed);
    EXPECT_EQ(made, nullptr);
}

// NativeListOf maps the A and W interfaces to the wrapped list and gives null for a foreign table
// or null; IsOurs tells our tables from others.
TEST(ParamsInterfaces, NativeListResolution) {
    Wrapped l;
    EXPECT_EQ(NativeListOf(reinterpret_cast<IlumoParamsList_*>(l.a)), &l.list);
    EXPECT_EQ(NativeListOf(reinterpret_cast<IlumoParamsList_*>(l.w)), &l.list);
    Foreign foreign;
    EXPECT_EQ(NativeListOf(reinterpret_cast<IlumoParamsList_*>(&foreign.vtbl)), nullptr);
    EXPECT_EQ(NativeListOf(nullptr), nullptr);
    EXPECT_TRUE(TlumoParamsListWrap::IsOurs(l.a));
    EXPECT_TRUE(TlumoParamsListWrap::IsOurs(l.w));
    EXPECT_FALSE(TlumoParamsListWrap::IsOurs(&foreign.vtbl));
}

// Bounds are clamped to the list, -1 as last means to the end, first past last copies nothing, and
// the separator's name is "$NEW_ROW$".
TEST(ParamsInterfaces, AddFromInterfaceCopiesARange) {
    Wrapped src;
    src.list.Add("a", Variant(1));
    TlumoParamsListItem* b = src.list.Add("B\xC3\xA4", Variant("two"));
    b->Kind = 6;
    b->State = 1;
    src.list.NewRow();
    struct Case {
        const char* name;
        int32_t first, last;
        std::vector<std::string> names;
    } cases[] = {
        {"all", 0, -1, {"a", "B\xC3\xA4", "$NEW_ROW$"}},
        {"middle", 1, 1, {"B\xC3\xA4"}},
        {"clamped", -4, 99, {"a", "B\xC3\xA4", "$NEW_ROW$"}},
        {"reversed", 2, 1, {}},
    };
    for (const auto& c : cases) {
        TlumoParamsList dst;
        dst.AddFromInterface(src.a, c.first, c.last);
        std::vector<std::string> names;
        for (int32_t i = 0; i < dst.GetCount(); ++i) names.push_back(dst.GetItem(i)->Name);
        EXPECT_EQ(names, c.names) << c.name;
    }
    TlumoParamsList dst;
    // Range 1 to 2 copies "Bä" with its key, kind, state and value, then the separator.
    dst.AddFromInterface(src.a, 1, 2);
    EXPECT_EQ(dst.GetItem(0)->Key, "b\xC3\xA4");
    EXPECT_EQ(dst.GetItem(0)->Kind, 6);
    EXPECT_EQ(dst.GetItem(0)->State, 1);
    EXPECT_EQ(dst.GetItem(0)->Value.AsString(), "two");
    EXPECT_TRUE(dst.GetItem(1)->IsRowSeparator());
    // A null interface adds nothing, so the count stays 2.
    dst.AddFromInterface(nullptr);
    EXPECT_EQ(dst.GetCount(), 2);
}
