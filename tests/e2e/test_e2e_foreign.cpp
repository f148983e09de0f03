// A host with its own implementation of the list interfaces (no code shared with the plug-in's list
// unit) passes its lists as interface variables. The plug-in must get by with the interface slots
// alone: this catches any reliance on the list being one of the plug-in's own objects.
#include <cstring>
#include <string>
#include <vector>

#include "e2e_Fixture.h"
#include "platform/CodePage.h"

namespace {

using lumo::IlumoParamsList_;
using lumo::IlumoParamsListA;
using lumo::IlumoParamsListItemA;
using plat::HRESULT;
using plat::VARIANT;

#define STD __attribute__((stdcall))

// Lowercases only the ASCII letters A to Z and leaves every other byte as it is, so Find and
// ItemGetKey match names without regard to case: "Result" and "RESULT" both become "result".
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One named value of the list. Kind is 0 for a plain value and lumo::kRowSeparatorKind for a row
// boundary. State is 2 once a value has been written, by Set, ListAdd, ListSetValue or
// ItemSetValue, and 0 for separators made by ListNewRow.
struct Entry {
  std::string Name;  // ANSI
  plat::Variant Value;
  int32_t Kind = 0;
  uint8_t State = 0;
};

// The list object: its first word is the A table; it lives on the test's stack.
struct ForeignList {
  // Must stay the first member: Intf and Of reinterpret the object's address as the interface
  // pointer, so the plug-in reads this table pointer from the object's first word.
  const lumo::IlumoParamsListAVtbl* Vtbl;
  std::vector<Entry> Items;
  int32_t Tag = 0;
  // ForeignLists::Run sets this just before ExecutePluginCommand and clears it right after, so
  // Sample counts only reads made during that call and never touches the record once it has gone
  // out of scope.
  const host::CallRec* Watched = nullptr;  // record whose Flags are sampled while the plug-in reads
  // FlagSamples counts the ListFindItem and ListGetValue calls made while Watched is set.
  // FlagsWithInterfaceBit counts those among them that saw host::kFlagInterfaceParams in the
  // record's flags.
  int FlagSamples = 0;
  int FlagsWithInterfaceBit = 0;

  ForeignList();
  IlumoParamsListA* Intf() { return reinterpret_cast<IlumoParamsListA*>(this); }
  static ForeignList* Of(void* self) { return static_cast<ForeignList*>(self); }
  // A null name gives -1 before Lower could build a string from it. A negative start becomes 0.
  // Any negative end, or one past the last item, means "to the last item". End -2 also stops at
  // the first separator after comparing its name. Example: with items [A, sep, B], Find("b", 0,
  // -2) checks A, then sep, breaks and returns -1, while Find("b", 0, -1) returns 2.
  int32_t Find(const char* name, int32_t start, int32_t end) const {
    if (!name) return -1;
    const std::string key = Lower(name);
    const int32_t n = static_cast<int32_t>(Items.size());
    if (start < 0) start = 0;
    const bool rowOnly = end == -2;
    if (end < 0 || end >= n) end = n - 1;
    for (int32_t i = start; i <= end; ++i) {
      if (Lower(Items[i].Name) == key) return i;
      if (rowOnly && Items[i].Kind == lumo::kRowSeparatorKind) break;
    }
    return -1;
  }
  // Only ListFindItem and ListGetValue call this, so reads through the other slots are not
  // counted.
  void Sample() {
    if (!Watched) return;
    ++FlagSamples;
    if (Watched->Flags() & host::kFlagInterfaceParams) ++FlagsWithInterfaceBit;
  }
  // Overwrites the first entry that matches regardless of case. Otherwise it appends a plain entry
  // with State 2, keeping the name in the case it was given.
  void Set(const std::string& name, const plat::Variant& v) {
    const int32_t i = Find(name.c_str(), 0, -1);
    if (i >= 0) Items[i].Value = v;
    else Items.push_back({name, v, 0, 2});
  }
  // A missing name gives an empty Variant, which is what the case table's "not checked" results
  // also hold.
  plat::Variant Get(const std::string& name) const {
    const int32_t i = Find(name.c_str(), 0, -1);
    return i < 0 ? plat::Variant() : Items[i].Value;
  }
};

// One item, handed out with one reference and freed at zero.
struct ForeignItem {
  // Must stay first, for the same layout reason as ForeignList::Vtbl: NewItem hands out this
  // object's address as the item interface.
  const lumo::IlumoParamsListItemAVtbl* Vtbl;
  ForeignList* Owner;
  // The entry is found by position in Owner->Items on each access, so E() is valid only while
  // Index is still inside the list. ListDelete and ListClear shift or drop entries under an item
  // that is still alive.
  int32_t Index;
  // Starts at 1 for the reference NewItem hands out. ItemRelease deletes the item when the count
  // falls to zero.
  int Refs = 1;
  // Buffer behind the pointer ItemGetKey returns. That pointer stays valid until the next
  // ItemGetKey on the same item or until the item is deleted.
  std::string Key;
  static ForeignItem* Of(void* self) { return static_cast<ForeignItem*>(self); }
  Entry& E() { return Owner->Items[Index]; }
};

// A null VARIANT pointer reads as an empty Variant, and Out ignores a null output pointer, so the
// value slots accept missing arguments.
plat::Variant In(const VARIANT* v) { return v ? plat::Variant::FromVARIANT(*v) : plat::Variant(); }
void Out(const plat::Variant& v, VARIANT* out) {
  if (out) *out = v.ToVARIANT();
}

// ---- item slots
HRESULT STD ItemQI(IlumoParamsListItemA* self, const plat::GUID* iid, void** out) {
  // Handing out the same pointer again counts as a new reference, unlike ListQI, because items
  // live on the heap and are freed by reference count.
  if (*iid == lumo::IID_IlumoParamsListItemA || *iid == plat::IID_IUnknown) {
    ++ForeignItem::Of(self)->Refs;
    *out = self;
    return plat::S_OK;
  }
  *out = nullptr;
  return plat::E_NOINTERFACE;
}
uint32_t STD ItemAddRef(IlumoParamsListItemA* self) { return static_cast<uint32_t>(++ForeignItem::Of(self)->Refs); }
uint32_t STD ItemRelease(IlumoParamsListItemA* self) {
  ForeignItem* it = ForeignItem::Of(self);
  const int left = --it->Refs;
  // Returns the count left after the decrement; the object is gone when that count is 0.
  if (left == 0) delete it;
  return static_cast<uint32_t>(left);
}
// Ignored: the key is always derived from Name when ItemGetKey is called.
void STD ItemSetKey(IlumoParamsListItemA*, const char*) {}
void STD ItemSetKind(IlumoParamsListItemA* self, int32_t k) { ForeignItem::Of(self)->E().Kind = k; }
void STD ItemSetState(IlumoParamsListItemA* self, uint8_t s) { ForeignItem::Of(self)->E().State = s; }
const char* STD ItemGetKey(IlumoParamsListItemA* self) {
  ForeignItem* it = ForeignItem::Of(self);
  it->Key = Lower(it->E().Name);
  return it->Key.c_str();
}
int32_t STD ItemGetKind(IlumoParamsListItemA* self) { return ForeignItem::Of(self)->E().Kind; }
uint8_t STD ItemGetState(IlumoParamsListItemA* self) { return ForeignItem::Of(self)->E().State; }
// The try keeps an exception from the conversion or the assignment from crossing into the
// plug-in's stdcall caller; it is reported as E_UNEXPECTED instead.
HRESULT STD ItemSetValue(IlumoParamsListItemA* self, const VARIANT* v) {
  try {
    ForeignItem::Of(self)->E().Value = In(v);
    ForeignItem::Of(self)->E().State = 2;
    return plat::S_OK;
  } catch (...) {
    return plat::E_UNEXPECTED;
  }
}
HRESULT STD ItemGetValue(IlumoParamsListItemA* self, VARIANT* v) {
  Out(ForeignItem::Of(self)->E().Value, v);
  return plat::S_OK;
}
void STD ItemSetName(IlumoParamsListItemA* self, const char* n) { ForeignItem::Of(self)->E().Name = n ? n : ""; }
// An empty name is reported as a null pointer, not as "".
const char* STD ItemGetName(IlumoParamsListItemA* self) {
  const std::string& n = ForeignItem::Of(self)->E().Name;
  return n.empty() ? nullptr : n.c_str();
}
uint8_t STD ItemIsSep(IlumoParamsListItemA* self) { return ForeignItem::Of(self)->E().Kind == lumo::kRowSeparatorKind; }

// The initialisers must follow the slot order of IlumoParamsListItemAVtbl. Two slots with the same
// signature swapped would still compile and be called for each other.
const lumo::IlumoParamsListItemAVtbl kItemTable = {ItemQI,       ItemAddRef,   ItemRelease,  ItemSetKey,
                                                   ItemSetKind,  ItemSetState, ItemGetKey,   ItemGetKind,
                                                   ItemGetState, ItemSetValue, ItemGetValue, ItemSetName,
                                                   ItemGetName,  ItemIsSep};

// An index outside the list, including the -1 Find returns for no match, yields a null item.
// ListGetItem, ListFindItem and ListSetValue then still return S_OK with *item null.
IlumoParamsListItemA* NewItem(ForeignList* l, int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(l->Items.size())) return nullptr;
  return reinterpret_cast<IlumoParamsListItemA*>(new ForeignItem{&kItemTable, l, index, 1, {}});
}

// ---- list slots
ForeignList* L(void* self) { return ForeignList::Of(self); }
// No reference is counted, since ListAddRef and ListRelease do no counting for the stack-owned
// list.
HRESULT STD ListQI(IlumoParamsList_* self, const plat::GUID* iid, void** out) {
  if (*iid == lumo::IID_IlumoParamsListA || *iid == plat::IID_IUnknown) {
    *out = self;
    return plat::S_OK;
  }
  *out = nullptr;
  return plat::E_NOINTERFACE;
}
// The list belongs to the test's stack, so AddRef and Release return fixed counts and never free
// it, whatever the plug-in releases.
uint32_t STD ListAddRef(IlumoParamsList_*) { return 2; }
uint32_t STD ListRelease(IlumoParamsList_*) { return 1; }
int32_t STD ListCount(IlumoParamsList_* self) { return static_cast<int32_t>(L(self)->Items.size()); }
int32_t STD ListSignature(IlumoParamsList_*) { return 0; }
int32_t STD ListGetTag(IlumoParamsList_* self) { return L(self)->Tag; }
void STD ListSetTag(IlumoParamsList_* self, int32_t t) { L(self)->Tag = t; }
void STD ListClear(IlumoParamsList_* self) { L(self)->Items.clear(); }
void STD ListDelete(IlumoParamsList_* self, int32_t i) {
  auto& v = L(self)->Items;
  if (i >= 0 && i < static_cast<int32_t>(v.size())) v.erase(v.begin() + i);
}
// Returns 0 only when start is past the last item, which includes an empty list. Otherwise it
// reports the first separator at or after start with *sep 1, or the last index with *sep 0.
// Example: with [A, B, sep, C], start 0 gives index 2 and sep 1, and start 3 gives index 3 and sep
// 0.
uint8_t STD ListFindRowEnd(IlumoParamsList_* self, int32_t start, int32_t* index, uint8_t* sep) {
  const auto& v = L(self)->Items;
  if (start < 0) start = 0;
  if (start >= static_cast<int32_t>(v.size())) return 0;
  for (int32_t i = start; i < static_cast<int32_t>(v.size()); ++i)
    if (v[i].Kind == lumo::kRowSeparatorKind) {
      *index = i;
      *sep = 1;
      return 1;
    }
  *index = static_cast<int32_t>(v.size()) - 1;
  *sep = 0;
  return 1;
}
// A separator is appended only if the list is empty or does not already end in one, so repeated
// calls add at most one.
void STD ListNewRow(IlumoParamsList_* self) {
  auto& v = L(self)->Items;
  if (v.empty() || v.back().Kind != lumo::kRowSeparatorKind)
    v.push_back({lumo::kNewRowName, plat::Variant::Null(), lumo::kRowSeparatorKind, 0});
}
// AppendRows does nothing, and AddList, AddListRange, Insert and AddItem below report E_UNEXPECTED
// with zeroed or null outputs.
void STD ListAppendRows(IlumoParamsList_*, IlumoParamsList_*) {}
HRESULT STD ListGetItem(IlumoParamsListA* self, int32_t i, IlumoParamsListItemA** item) {
  *item = NewItem(L(self), i);
  return plat::S_OK;
}
HRESULT STD ListAddList(IlumoParamsListA*, IlumoParamsList_*, uint8_t* ok) {
  *ok = 0;
  return plat::E_UNEXPECTED;
}
HRESULT STD ListAddListRange(IlumoParamsListA*, IlumoParamsList_*, int32_t, int32_t, uint8_t* ok) {
  *ok = 0;
  return plat::E_UNEXPECTED;
}
// One of the two reads sampled for the interface flag, together with ListGetValue.
HRESULT STD ListFindItem(IlumoParamsListA* self, const char* n, int32_t s, int32_t e, IlumoParamsListItemA** item) {
  L(self)->Sample();
  *item = NewItem(L(self), L(self)->Find(n, s, e));
  return plat::S_OK;
}
HRESULT STD ListIndexOf(IlumoParamsListA* self, const char* n, int32_t s, int32_t e, int32_t* index) {
  *index = L(self)->Find(n, s, e);
  return plat::S_OK;
}
HRESULT STD ListGetValue(IlumoParamsListA* self, const char* n, int32_t s, int32_t e, VARIANT* v) {
  L(self)->Sample();
  const int32_t i = L(self)->Find(n, s, e);
  Out(i < 0 ? plat::Variant() : L(self)->Items[i].Value, v);
  return plat::S_OK;
}
HRESULT STD ListGetValueDef(IlumoParamsListA* self, const char* n, const VARIANT* d, int32_t s, int32_t e, VARIANT* v) {
  const int32_t i = L(self)->Find(n, s, e);
  Out(i < 0 ? In(d) : L(self)->Items[i].Value, v);
  return plat::S_OK;
}
// Always appends, even when the name already exists. Find then returns the earlier entry for that
// name.
HRESULT STD ListAdd(IlumoParamsListA* self, const char* n, const VARIANT* v, IlumoParamsListItemA** item) {
  L(self)->Items.push_back({n ? n : "", In(v), 0, 2});
  *item = NewItem(L(self), static_cast<int32_t>(L(self)->Items.size()) - 1);
  return plat::S_OK;
}
HRESULT STD ListInsert(IlumoParamsListA*, int32_t, const char*, const VARIANT*, IlumoParamsListItemA** item) {
  *item = nullptr;
  return plat::E_UNEXPECTED;
}
// Searches the whole list whatever the caller's range. With add set, a missing name is first
// appended as a Null entry and then receives the value. Without add and with no match, nothing
// changes and *item is null, yet the result is S_OK.
HRESULT STD ListSetValue(IlumoParamsListA* self, const char* n, const VARIANT* v, uint8_t add,
                         IlumoParamsListItemA** item) {
  int32_t i = L(self)->Find(n, 0, -1);
  if (i < 0 && add) {
    L(self)->Items.push_back({n ? n : "", plat::Variant::Null(), 0, 0});
    i = static_cast<int32_t>(L(self)->Items.size()) - 1;
  }
  if (i >= 0) {
    L(self)->Items[i].Value = In(v);
    L(self)->Items[i].State = 2;
  }
  *item = NewItem(L(self), i);
  return plat::S_OK;
}
HRESULT STD ListAddItem(IlumoParamsListA*, IlumoParamsListItemA*, IlumoParamsListItemA** item) {
  *item = nullptr;
  return plat::E_UNEXPECTED;
}

// The inner braces fill the IlumoParamsList_ part of the table, whose slots take the base
// interface pointer. The A slots follow in declaration order.
const lumo::IlumoParamsListAVtbl kListTable = {
    {ListQI, ListAddRef, ListRelease, ListCount, ListSignature, ListGetTag, ListSetTag, ListClear, ListDelete,
     ListFindRowEnd, ListNewRow, ListAppendRows},
    ListGetItem, ListAddList, ListAddListRange, ListFindItem, ListIndexOf, ListGetValue, ListGetValueDef,
    ListAdd, ListInsert, ListSetValue, ListAddItem};

// Defined here rather than in the struct because kListTable needs the slot functions that come
// after ForeignList.
ForeignList::ForeignList() : Vtbl(&kListTable) {}

class ForeignLists : public testing::Test {
 protected:
  // Each test gets a new host and plug-in instance, but all the cases of one test share that
  // instance.
  void SetUp() override {
    Host = std::make_unique<host::PluginHost>(PLUGIN_FILE);
    ASSERT_EQ(Host->CreateInstance(), 0);
  }
  // Runs a command with a foreign list; returns the code, the list keeps the outputs.
  int32_t Run(ForeignList& list, const std::string& command, uint8_t flags = 0) {
    // COMMAND is written on every run. RESULT is added as Null only when missing, so an input
    // RESULT such as SET-STATE's survives.
    list.Set("COMMAND", plat::Variant(command));
    if (list.Find("RESULT", 0, -1) < 0) list.Set("RESULT", plat::Variant::Null());
    IlumoParamsListA* variable = list.Intf();
    host::CallRec r = Host->NewRecord();
    r.SetDataFlags(flags);
    r.SetParams(&variable);
    list.Watched = &r;
    const int32_t code = Host->Entry().ExecutePluginCommand(r.Raw());
    list.Watched = nullptr;
    EXPECT_EQ(r.Params(), host::AddrOf(&variable)) << "Params is the host's again";
    EXPECT_EQ(r.Flags(), 0) << "Flags are restored";
    return code;
  }
  std::unique_ptr<host::PluginHost> Host;
};

TEST_F(ForeignLists, CommandsReadAndAnswerThroughTheSlotsAlone) {
  // A case's Result that IsEmpty means the RESULT value is not checked.
  struct Case {
    const char* Command;
    host::NamedValues Inputs;
    int32_t Code;
    plat::Variant Result;  // expected "RESULT" (empty: not checked)
  };
  // The cases run in order against one instance, so later ones depend on earlier ones. LOAD comes
  // first, and moduleloadcount is 1 after it. Description is set, then read back. SET-STATE
  // precedes the ModuleEnabled query. The lower-case "items" is expected to return -2, unlike
  // "ITEMS".
  const Case kCases[] = {
      {"LOAD", {{"LANGUAGE", plat::Variant("EN")}, {"REGISTRY-PATH", plat::Variant("Software\\Host\\Plugins\\DLMS")}}, 0, {}},
      {"GET-MODULE-PARAMETER", {{"PARAM", plat::Variant("moduleloadcount")}}, 0, plat::Variant(int32_t{1})},
      {"GET-MODULE-PARAMETER", {{"PARAM", plat::Variant("ModuleRegistryPath")}}, 0,
       plat::Variant("Software\\Host\\Plugins\\DLMS")},
      {"SET-MODULE-PARAMETER", {{"PARAM", plat::Variant("Description")}, {"VALUE", plat::Variant("Foreign")}}, 0,
       plat::Variant(true)},
      {"GET-MODULE-PARAMETER", {{"PARAM", plat::Variant("Description")}}, 0, plat::Variant("Foreign")},
      {"SET-STATE", {{"RESULT", plat::Variant(int32_t{1})}}, 0, {}},
      {"GET-MODULE-PARAMETER", {{"PARAM", plat::Variant("ModuleEnabled")}}, 0, plat::Variant(int32_t{2})},
      {"ITEMS", {}, 0, plat::Variant("")},
      {"items", {}, -2, {}},
      {"UNLOAD", {}, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Command);
    // A new list per case, so outputs never carry over; only the instance's state persists between
    // cases.
    ForeignList list;
    for (const auto& [n, v] : c.Inputs) list.Set(n, v);
    // SET-STATE is the only command run with data flags 0x02; all the others use 0.
    EXPECT_EQ(Run(list, c.Command, std::string(c.Command) == "SET-STATE" ? 0x02 : 0), c.Code);
    if (!c.Result.IsEmpty()) {
      // Compared as strings, so an integer 1 and a result of "1" count as equal.
      EXPECT_EQ(list.Get("RESULT").AsString(), c.Result.AsString());
    }
    // At least one sampled read, and every sampled read saw the interface bit.
    EXPECT_GT(list.FlagSamples, 0);
    EXPECT_EQ(list.FlagsWithInterfaceBit, list.FlagSamples) << "bit 0x40 is set while the call runs";
  }
}

TEST_F(ForeignLists, DataCallWithAForeignList) {
  ForeignList load;
  // LOAD goes through its own list first. CollectLog then drains the log, so only ProcessData's
  // lines are compared.
  ASSERT_EQ(Run(load, "LOAD"), 0);
  Host->CollectLog();
  ForeignList list;
  IlumoParamsListA* variable = list.Intf();
  host::CallRec r = Host->NewRecord();
  r.SetDataFlags(host::kDfReportNoData);
  r.SetParams(&variable);
  // An empty foreign list with kDfReportNoData must return 0 and log exactly this one line.
  EXPECT_EQ(Host->ProcessData(r), 0);
  EXPECT_EQ(Host->CollectLog(), (std::vector<host::LogLine>{{1, "No data for processing"}}));
}

}  // namespace
