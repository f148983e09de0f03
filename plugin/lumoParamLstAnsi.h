// Named-value lists: the structure in which the parameters of every host call and the parsed values of the
// plug-in travel, and the COM-style interfaces through which lists cross the library boundary.
//
// A list is an ordered run of items (name, lower-cased key, kind, state, value). Several rows travel in one
// list, each ended by a row-separator item (name "$NEW_ROW$", kind 0xFF01, value Null); the last row may lack
// its separator. Names repeat from row to row, so lookups can be confined to one row (IndexOf with end -2).
//
//   index  name        kind    value
//     0    "METER"     0       "A1"
//     1    "ENERGY"    0       12.5
//     2    "$NEW_ROW$" 0xFF01  Null      <- end of row 1
//     3    "METER"     0       "B7"
//     4    "ENERGY"    0       3.0       <- row 2, no separator yet
//
//   IndexOf("energy", 3, -2) = 4;  IndexOf("ENERGY", 0, -2) = 1;  IndexOf("energy", 2, -2) = -1 (stops at 2)
//
// Native list object layout (TlumoParamsList), shared by every program built from this unit. A host hands a
// native list to the plug-in by address; the plug-in recognises it by the signature word at offset 0:
//
//   offset  width  field
//        0  i32    Signature   0x0FDE2E4B while the list lives, 0 once destroyed   (bytes 4B 2E DE 0F)
//        4  i32    Tag         free for the owner, 0 at creation
//        8  ...    private     items, list id, item factory: same source => same layout on both sides
//
// IsNativeParamsList(p) reads exactly the 4 bytes at p+0 (with memcpy, any alignment) and compares them with
// the signature. It cannot make an arbitrary address safe: callers pass only addresses they were given as a
// list or interface variable.
//
// Interfaces (32-bit, stdcall, interface pointer first; vtable = array of function pointers in slot order):
//
//   IlumoParamsList_     slots 0..2 IUnknown, 3..11 plain results (no HRESULT)
//   IlumoParamsListA     slots 12..22 HRESULT, ANSI names, items as IlumoParamsListItemA
//   IlumoParamsListW     slots 12..22 HRESULT, UTF-16 names, items as IlumoParamsListItemW
//   IlumoParamsListItemA slots 0..2 IUnknown, 3..13
//   IlumoParamsListItemW slots 14..17 added to IlumoParamsListItemA
//
// HRESULT slots return 0 on success and 0x8000FFFF when an error was raised inside (outputs cleared first:
// null item, empty variant); QueryInterface answers 0x80004002 for an interface it does not implement.
// Variant arguments are passed by address (const VARIANT*), outputs by address of the caller's variable;
// out pointers may be null when the caller does not want that output. An item interface refers to an item
// that stays in its list: it must not be used after the item was deleted or its list cleared or destroyed.
// The IID_lumoNativeParamsList query (below) lets any copy of this unit find the native list behind a
// wrapper, which is how AddList/AddListRange/AppendRows accept a source list.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Variant.h"

static_assert(sizeof(void*) == 4, "the list interfaces are the host's 32-bit binary interface: build for i386");

#define LUMO_STDCALL __attribute__((stdcall))

namespace lumo {

using HRESULT = plat::HRESULT;  // plat::S_OK 0, plat::E_UNEXPECTED 0x8000FFFF, plat::E_NOINTERFACE 0x80004002

constexpr int32_t kParamsListSignature = 0x0FDE2E4B;
constexpr int32_t kRowSeparatorKind = 0xFF01;
constexpr char kNewRowName[] = "$NEW_ROW$";
constexpr uint8_t kStateAssigned = 2;
constexpr uint16_t kVarAnsiString = 256;     // raw ANSI text pointer in the data word
constexpr uint16_t kVarUnicodeString = 258;  // raw UTF-16 text pointer in the data word

// Raised by native list operations on an object that is not (or no longer) a list, or for an index outside
// the list when replacing an item. what() is "Assertion failure"; the location says where.
class EAssertionFailed : public std::logic_error {
public:
    EAssertionFailed(const char* unit, int line) : std::logic_error("Assertion failure"), FUnit(unit), FLine(line) {}
    const char* Unit() const { return FUnit; }
    int Line() const { return FLine; }

private:
    const char* FUnit;
    int FLine;
};

// Interface identifiers use the platform's 16-byte GUID.
using TGUID = plat::GUID;

// {33316D29-0F86-41C4-8DB4-3FE9756158B1}
constexpr TGUID IID_IlumoParamsListA = {0x33316D29, 0x0F86, 0x41C4, {0x8D, 0xB4, 0x3F, 0xE9, 0x75, 0x61, 0x58, 0xB1}};
// {33316D29-0F86-41C4-8DB4-3FE9756158B2}
constexpr TGUID IID_IlumoParamsListW = {0x33316D29, 0x0F86, 0x41C4, {0x8D, 0xB4, 0x3F, 0xE9, 0x75, 0x61, 0x58, 0xB2}};
// {33316D29-0F86-41C4-8DB4-3FE9756158B4}
constexpr TGUID IID_IlumoParamsListItemA = {0x33316D29, 0x0F86, 0x41C4, {0x8D, 0xB4, 0x3F, 0xE9, 0x75, 0x61, 0x58, 0xB4}};
// {33316D29-0F86-41C4-8DB4-3FE9756158B6}
constexpr TGUID IID_IlumoParamsListItemW = {0x33316D29, 0x0F86, 0x41C4, {0x8D, 0xB4, 0x3F, 0xE9, 0x75, 0x61, 0x58, 0xB6}};
// Private to the wrappers of this unit: QueryInterface with it writes the address of the native
// TlumoParamsList behind the wrapper and adds no reference. Lets a list interface be resolved to the native
// list even when the wrapper was made by another copy of this unit (the host's).
// {33316D29-0F86-41C4-8DB4-3FE9756158BF}
constexpr TGUID IID_lumoNativeParamsList = {0x33316D29, 0x0F86, 0x41C4, {0x8D, 0xB4, 0x3F, 0xE9, 0x75, 0x61, 0x58, 0xBF}};

// ---------------------------------------------------------------------------------------------------------
// Binary interfaces: plain structs whose first word points at a table of stdcall function pointers.

struct IlumoParamsList_;
struct IlumoParamsListA;
struct IlumoParamsListW;
struct IlumoParamsListItemA;
struct IlumoParamsListItemW;

using VARIANT = plat::VARIANT;

struct IlumoParamsList_Vtbl {
    /* 0 */ HRESULT(LUMO_STDCALL* QueryInterface)(IlumoParamsList_* self, const TGUID* iid, void** out);
    /* 1 */ uint32_t(LUMO_STDCALL* AddRef)(IlumoParamsList_* self);
    /* 2 */ uint32_t(LUMO_STDCALL* Release)(IlumoParamsList_* self);
    /* 3 */ int32_t(LUMO_STDCALL* GetCount)(IlumoParamsList_* self);
    /* 4 */ int32_t(LUMO_STDCALL* GetSignature)(IlumoParamsList_* self);
    /* 5 */ int32_t(LUMO_STDCALL* GetTag)(IlumoParamsList_* self);
    /* 6 */ void(LUMO_STDCALL* SetTag)(IlumoParamsList_* self, int32_t tag);
    /* 7 */ void(LUMO_STDCALL* Clear)(IlumoParamsList_* self);
    /* 8 */ void(LUMO_STDCALL* Delete)(IlumoParamsList_* self, int32_t index);
    /* 9 */ uint8_t(LUMO_STDCALL* FindRowEnd)(IlumoParamsList_* self, int32_t start, int32_t* index, uint8_t* isSeparator);
    /* 10 */ void(LUMO_STDCALL* NewRow)(IlumoParamsList_* self);
    /* 11 */ void(LUMO_STDCALL* AppendRows)(IlumoParamsList_* self, IlumoParamsList_* source);
};

// Slots 12..22. TName is const char* (A) or const char16_t* (W); TItem the matching item interface.
template <class TSelf, class TName, class TItem>
struct IlumoParamsListNVtbl {
    IlumoParamsList_Vtbl Base;
    /* 12 */ HRESULT(LUMO_STDCALL* GetItem)(TSelf* self, int32_t index, TItem** item);
    /* 13 */ HRESULT(LUMO_STDCALL* AddList)(TSelf* self, IlumoParamsList_* source, uint8_t* appended);
    /* 14 */ HRESULT(LUMO_STDCALL* AddListRange)(TSelf* self, IlumoParamsList_* source, int32_t first, int32_t last, uint8_t* appended);
    /* 15 */ HRESULT(LUMO_STDCALL* FindItem)(TSelf* self, TName name, int32_t start, int32_t end, TItem** item);
    /* 16 */ HRESULT(LUMO_STDCALL* IndexOf)(TSelf* self, TName name, int32_t start, int32_t end, int32_t* index);
    /* 17 */ HRESULT(LUMO_STDCALL* GetValue)(TSelf* self, TName name, int32_t start, int32_t end, VARIANT* value);
    /* 18 */ HRESULT(LUMO_STDCALL* GetValueDef)(TSelf* self, TName name, const VARIANT* def, int32_t start, int32_t end, VARIANT* value);
    /* 19 */ HRESULT(LUMO_STDCALL* Add)(TSelf* self, TName name, const VARIANT* value, TItem** item);
    /* 20 */ HRESULT(LUMO_STDCALL* Insert)(TSelf* self, int32_t index, TName name, const VARIANT* value, TItem** item);
    /* 21 */ HRESULT(LUMO_STDCALL* SetValue)(TSelf* self, TName name, const VARIANT* value, uint8_t addIfMissing, TItem** item);
    /* 22 */ HRESULT(LUMO_STDCALL* AddItem)(TSelf* self, TItem* source, TItem** item);
};

using IlumoParamsListAVtbl = IlumoParamsListNVtbl<IlumoParamsListA, const char*, IlumoParamsListItemA>;
using IlumoParamsListWVtbl = IlumoParamsListNVtbl<IlumoParamsListW, const char16_t*, IlumoParamsListItemW>;
static_assert(sizeof(IlumoParamsList_Vtbl) == 12 * 4);
static_assert(sizeof(IlumoParamsListAVtbl) == 23 * 4);
static_assert(sizeof(IlumoParamsListWVtbl) == 23 * 4);

struct IlumoParamsListItemAVtbl {
    /* 0 */ HRESULT(LUMO_STDCALL* QueryInterface)(IlumoParamsListItemA* self, const TGUID* iid, void** out);
    /* 1 */ uint32_t(LUMO_STDCALL* AddRef)(IlumoParamsListItemA* self);
    /* 2 */ uint32_t(LUMO_STDCALL* Release)(IlumoParamsListItemA* self);
    /* 3 */ void(LUMO_STDCALL* SetKeyUTF8)(IlumoParamsListItemA* self, const char* key);
    /* 4 */ void(LUMO_STDCALL* SetKind)(IlumoParamsListItemA* self, int32_t kind);
    /* 5 */ void(LUMO_STDCALL* SetState)(IlumoParamsListItemA* self, uint8_t state);
    /* 6 */ const char*(LUMO_STDCALL* GetKeyUTF8)(IlumoParamsListItemA* self);
    /* 7 */ int32_t(LUMO_STDCALL* GetKind)(IlumoParamsListItemA* self);
    /* 8 */ uint8_t(LUMO_STDCALL* GetState)(IlumoParamsListItemA* self);
    /* 9 */ HRESULT(LUMO_STDCALL* SetValue)(IlumoParamsListItemA* self, const VARIANT* value);
    /* 10 */ HRESULT(LUMO_STDCALL* GetValue)(IlumoParamsListItemA* self, VARIANT* value);
    /* 11 */ void(LUMO_STDCALL* SetName)(IlumoParamsListItemA* self, const char* name);
    /* 12 */ const char*(LUMO_STDCALL* GetName)(IlumoParamsListItemA* self);
    /* 13 */ uint8_t(LUMO_STDCALL* IsRowSeparator)(IlumoParamsListItemA* self);
};

struct IlumoParamsListItemWVtbl {
    IlumoParamsListItemAVtbl Base;  // called with the W pointer cast to IlumoParamsListItemA*
    /* 14 */ void(LUMO_STDCALL* SetNameW)(IlumoParamsListItemW* self, const char16_t* name);
    /* 15 */ const char16_t*(LUMO_STDCALL* GetNameW)(IlumoParamsListItemW* self);
    /* 16 */ HRESULT(LUMO_STDCALL* SetValueW)(IlumoParamsListItemW* self, const VARIANT* value);
    /* 17 */ HRESULT(LUMO_STDCALL* GetValueW)(IlumoParamsListItemW* self, VARIANT* value);
};
static_assert(sizeof(IlumoParamsListItemAVtbl) == 14 * 4);
static_assert(sizeof(IlumoParamsListItemWVtbl) == 18 * 4);

// Interface pointers. The helpers only forward to the slots; they add nothing to the binary layout.
struct IlumoParamsList_ {
    const IlumoParamsList_Vtbl* Vtbl;

    HRESULT QueryInterface(const TGUID& iid, void** out) { return Vtbl->QueryInterface(this, &iid, out); }
    uint32_t AddRef() { return Vtbl->AddRef(this); }
    uint32_t Release() { return Vtbl->Release(this); }
    int32_t GetCount() { return Vtbl->GetCount(this); }
    int32_t GetSignature() { return Vtbl->GetSignature(this); }
    int32_t GetTag() { return Vtbl->GetTag(this); }
    void SetTag(int32_t t) { Vtbl->SetTag(this, t); }
    void Clear() { Vtbl->Clear(this); }
    void Delete(int32_t i) { Vtbl->Delete(this, i); }
    bool FindRowEnd(int32_t start, int32_t* index, uint8_t* isSeparator) { return Vtbl->FindRowEnd(this, start, index, isSeparator) != 0; }
    void NewRow() { Vtbl->NewRow(this); }
    void AppendRows(IlumoParamsList_* source) { Vtbl->AppendRows(this, source); }
};

template <class TSelf, class TName, class TItem>
struct IlumoParamsListN {
    const IlumoParamsListNVtbl<TSelf, TName, TItem>* Vtbl;

    IlumoParamsList_* AsBase() { return reinterpret_cast<IlumoParamsList_*>(this); }
    TSelf* Self() { return static_cast<TSelf*>(this); }
    HRESULT QueryInterface(const TGUID& iid, void** out) { return Vtbl->Base.QueryInterface(AsBase(), &iid, out); }
    uint32_t AddRef() { return Vtbl->Base.AddRef(AsBase()); }
    uint32_t Release() { return Vtbl->Base.Release(AsBase()); }
    int32_t GetCount() { return Vtbl->Base.GetCount(AsBase()); }
    int32_t GetSignature() { return Vtbl->Base.GetSignature(AsBase()); }
    int32_t GetTag() { return Vtbl->Base.GetTag(AsBase()); }
    void SetTag(int32_t t) { Vtbl->Base.SetTag(AsBase(), t); }
    void Clear() { Vtbl->Base.Clear(AsBase()); }
    void Delete(int32_t i) { Vtbl->Base.Delete(AsBase(), i); }
    bool FindRowEnd(int32_t start, int32_t* index, uint8_t* isSeparator) { return Vtbl->Base.FindRowEnd(AsBase(), start, index, isSeparator) != 0; }
    void NewRow() { Vtbl->Base.NewRow(AsBase()); }
    void AppendRows(IlumoParamsList_* source) { Vtbl->Base.AppendRows(AsBase(), source); }
    HRESULT GetItem(int32_t i, TItem** item) { return Vtbl->GetItem(Self(), i, item); }
    HRESULT AddList(IlumoParamsList_* s, uint8_t* ok) { return Vtbl->AddList(Self(), s, ok); }
    HRESULT AddListRange(IlumoParamsList_* s, int32_t f, int32_t l, uint8_t* ok) { return Vtbl->AddListRange(Self(), s, f, l, ok); }
    HRESULT FindItem(TName n, int32_t s, int32_t e, TItem** item) { return Vtbl->FindItem(Self(), n, s, e, item); }
    HRESULT IndexOf(TName n, int32_t s, int32_t e, int32_t* i) { return Vtbl->IndexOf(Self(), n, s, e, i); }
    HRESULT GetValue(TName n, int32_t s, int32_t e, VARIANT* v) { return Vtbl->GetValue(Self(), n, s, e, v); }
    HRESULT GetValueDef(TName n, const VARIANT* d, int32_t s, int32_t e, VARIANT* v) { return Vtbl->GetValueDef(Self(), n, d, s, e, v); }
    HRESULT Add(TName n, const VARIANT* v, TItem** item) { return Vtbl->Add(Self(), n, v, item); }
    HRESULT Insert(int32_t i, TName n, const VARIANT* v, TItem** item) { return Vtbl->Insert(Self(), i, n, v, item); }
    HRESULT SetValue(TName n, const VARIANT* v, uint8_t add, TItem** item) { return Vtbl->SetValue(Self(), n, v, add, item); }
    HRESULT AddItem(TItem* s, TItem** item) { return Vtbl->AddItem(Self(), s, item); }
};

struct IlumoParamsListA : IlumoParamsListN<IlumoParamsListA, const char*, IlumoParamsListItemA> {};
struct IlumoParamsListW : IlumoParamsListN<IlumoParamsListW, const char16_t*, IlumoParamsListItemW> {};
static_assert(sizeof(IlumoParamsListA) == 4 && sizeof(IlumoParamsListW) == 4);

struct IlumoParamsListItemA {
    const IlumoParamsListItemAVtbl* Vtbl;

    HRESULT QueryInterface(const TGUID& iid, void** out) { return Vtbl->QueryInterface(this, &iid, out); }
    uint32_t AddRef() { return Vtbl->AddRef(this); }
    uint32_t Release() { return Vtbl->Release(this); }
    void SetKeyUTF8(const char* k) { Vtbl->SetKeyUTF8(this, k); }
    void SetKind(int32_t k) { Vtbl->SetKind(this, k); }
    void SetState(uint8_t s) { Vtbl->SetState(this, s); }
    const char* GetKeyUTF8() { return Vtbl->GetKeyUTF8(this); }
    int32_t GetKind() { return Vtbl->GetKind(this); }
    uint8_t GetState() { return Vtbl->GetState(this); }
    HRESULT SetValue(const VARIANT* v) { return Vtbl->SetValue(this, v); }
    HRESULT GetValue(VARIANT* v) { return Vtbl->GetValue(this, v); }
    void SetName(const char* n) { Vtbl->SetName(this, n); }
    const char* GetName() { return Vtbl->GetName(this); }
    bool IsRowSeparator() { return Vtbl->IsRowSeparator(this) != 0; }
};

struct IlumoParamsListItemW {
    const IlumoParamsListItemWVtbl* Vtbl;

    IlumoParamsListItemA* AsA() { return reinterpret_cast<IlumoParamsListItemA*>(this); }
    HRESULT QueryInterface(const TGUID& iid, void** out) { return Vtbl->Base.QueryInterface(AsA(), &iid, out); }
    uint32_t AddRef() { return Vtbl->Base.AddRef(AsA()); }
    uint32_t Release() { return Vtbl->Base.Release(AsA()); }
    void SetKeyUTF8(const char* k) { Vtbl->Base.SetKeyUTF8(AsA(), k); }
    void SetKind(int32_t k) { Vtbl->Base.SetKind(AsA(), k); }
    void SetState(uint8_t s) { Vtbl->Base.SetState(AsA(), s); }
    const char* GetKeyUTF8() { return Vtbl->Base.GetKeyUTF8(AsA()); }
    int32_t GetKind() { return Vtbl->Base.GetKind(AsA()); }
    uint8_t GetState() { return Vtbl->Base.GetState(AsA()); }
    HRESULT SetValue(const VARIANT* v) { return Vtbl->Base.SetValue(AsA(), v); }
    HRESULT GetValue(VARIANT* v) { return Vtbl->Base.GetValue(AsA(), v); }
    void SetName(const char* n) { Vtbl->Base.SetName(AsA(), n); }
    const char* GetName() { return Vtbl->Base.GetName(AsA()); }
    bool IsRowSeparator() { return Vtbl->Base.IsRowSeparator(AsA()) != 0; }
    void SetNameW(const char16_t* n) { Vtbl->SetNameW(this, n); }
    const char16_t* GetNameW() { return Vtbl->GetNameW(this); }
    HRESULT SetValueW(const VARIANT* v) { return Vtbl->SetValueW(this, v); }
    HRESULT GetValueW(VARIANT* v) { return Vtbl->GetValueW(this, v); }
};

// ---------------------------------------------------------------------------------------------------------
// Native list.

// One named value. Name and Key are UTF-8 inside the plug-in; interfaces convert at the boundary.
class TlumoParamsListItem {
public:
    TlumoParamsListItem() = default;
    // State becomes 2 when the initial value is neither empty nor null, else 0.
    TlumoParamsListItem(const std::string& name, const plat::Variant& value, int32_t kind = 0);

    std::string Name;   // exactly as passed
    std::string Key;    // Name lower-cased with the ANSI lower-casing; every lookup compares keys
    int32_t Kind = 0;   // 0 value, kRowSeparatorKind separator
    uint8_t State = 0;  // kStateAssigned once a value was assigned through the list
    plat::Variant Value;

    void SetName(const std::string& name);  // also refreshes Key
    bool IsRowSeparator() const { return Kind == kRowSeparatorKind; }
};

// The key of a name: the name lower-cased by the plug-in's one case-folding rule (plat::LowerCase, which
// lists the letters it covers); bytes that are not valid UTF-8 are kept as they stand.
std::string AnsiLowerCase(const std::string& utf8);

// True when the name is empty after trimming characters up to code 32 at both ends.
bool IsBlankName(const std::string& name);

class TlumoParamsList {
public:
    // Layout: Signature must stay the first member (offset 0), see the table at the top.
    int32_t Signature = kParamsListSignature;
    int32_t Tag = 0;

    TlumoParamsList();
    ~TlumoParamsList();  // Signature := 0; frees every item
    TlumoParamsList(const TlumoParamsList&) = delete;
    TlumoParamsList& operator=(const TlumoParamsList&) = delete;

    const std::string& ListID() const { return FListID; }  // GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    // Class of the items this list creates; replaceable by a descendant list.
    using TItemFactory = TlumoParamsListItem* (*)();
    TItemFactory ItemClass;

    int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
    int32_t Count() const { return GetCount(); }
    // Null outside 0..count-1.
    TlumoParamsListItem* GetItem(int32_t index) const;
    TlumoParamsListItem* Items(int32_t index) const { return GetItem(index); }

    // Null (and nothing added) when the name is blank. Values that are ANSI strings are stored as strings.
    TlumoParamsListItem* Add(const std::string& name, const plat::Variant& value);
    // As Add, at index; an index outside 0..count raises a list error ("List index out of bounds (n)").
    TlumoParamsListItem* Insert(int32_t index, const std::string& name, const plat::Variant& value);
    // Appends a copy of every field of item (name, key, kind, state, value).
    TlumoParamsListItem* AddCopy(const TlumoParamsListItem& item);

    // Index of the first item whose key equals the lower-cased name, or -1. start < 0 counts as 0; end < 0
    // or >= count means the last item; end == -2 also stops after the first row separator examined.
    int32_t IndexOf(const std::string& name, int32_t start = 0, int32_t end = -1) const;
    TlumoParamsListItem* Find(const std::string& name, int32_t start = 0, int32_t end = -1) const;
    TlumoParamsListItem* FindItem(const std::string& name, int32_t start = 0, int32_t end = -1) const {
        return Find(name, start, end);
    }
    // Empty variant when not found.
    plat::Variant GetValue(const std::string& name, int32_t start = 0, int32_t end = -1) const;
    plat::Variant GetValueDef(const std::string& name, const plat::Variant& def, int32_t start = 0, int32_t end = -1) const;
    // Looks the name up in the whole list; when missing and addIfMissing, adds it (Null) first. Null when
    // missing and not added.
    TlumoParamsListItem* SetValue(const std::string& name, const plat::Variant& value, bool addIfMissing = true);

    void Delete(int32_t index);  // ignored when index is not within 0..count-1
    void Clear();

    void NewRow();  // appends a separator when empty or not already ending with one
    bool EndsWithRowSeparator() const;
    // First row separator at or after start (start < 0 counts as 0), else the last item. False when start is
    // beyond the last item.
    bool FindRowEnd(int32_t start, int32_t& index, bool& isSeparator) const;

    // False for an empty source; otherwise appends a copy of every item.
    bool AddList(const TlumoParamsList& source);
    // False for an empty source; first < 0 counts as 0; last < 0 or beyond the end means the last item;
    // true without copying when last < first.
    bool AddListRange(const TlumoParamsList& source, int32_t first, int32_t last);
    // AddList, then NewRow unless the source ends with a row separator.
    void AppendRows(const TlumoParamsList& source);
    // Appends items first..last (clamped as in AddListRange) of a list interface: name (ANSI), value, key,
    // kind and state. Nothing when the interface is null.
    void AddFromInterface(IlumoParamsListA* source, int32_t first = 0, int32_t last = -1);

    // Replaces the item at index with item (taking ownership; the old one is freed). Index outside the list
    // raises EAssertionFailed.
    void SetItem(int32_t index, TlumoParamsListItem* item);

protected:
    void CheckSignature(int line) const;

private:
    std::vector<TlumoParamsListItem*> FItems;
    std::string FListID;

    TlumoParamsListItem* NewItem(const std::string& name, const plat::Variant& value);
};

// Reads 4 bytes at p (any alignment) and tells whether they are the list signature. Null gives false.
bool IsNativeParamsList(const void* p);

// Resolves a list interface to the native list behind it when it is a wrapper of this unit (made by any
// copy of it: asks the interface itself), else null. Adds no reference to anything.
TlumoParamsList* NativeListOf(IlumoParamsList_* intf);

// ---------------------------------------------------------------------------------------------------------
// Wrappers.

// Implements IlumoParamsListA and IlumoParamsListW over one native list; frees itself when its reference
// count drops to zero. It owns (and then frees) the list only when it created it.
class TlumoParamsListWrap {
public:
    // A new, owned list. Starts with reference count 0: take an interface with AddRef (or IntfA()/IntfW()
    // below, which add a reference).
    TlumoParamsListWrap();
    // Around an existing list, not owned.
    explicit TlumoParamsListWrap(TlumoParamsList* list, bool ownsList = false);
    TlumoParamsListWrap(const TlumoParamsListWrap&) = delete;
    TlumoParamsListWrap& operator=(const TlumoParamsListWrap&) = delete;

    // Each returns the interface with one reference added for the caller.
    IlumoParamsListA* IntfA();
    IlumoParamsListW* IntfW();

    TlumoParamsList* List() const { return FList; }
    bool OwnsList() const { return FOwnsList; }

    uint32_t AddRef();
    uint32_t Release();  // frees the wrapper at zero
    HRESULT QueryInterface(const TGUID& iid, void** out);

    static TlumoParamsListWrap* FromA(IlumoParamsListA* p);
    static TlumoParamsListWrap* FromW(IlumoParamsListW* p);
    // True when p's table is one of this copy's list tables.
    static bool IsOurs(const void* intf);

private:
    ~TlumoParamsListWrap();

    IlumoParamsListA FIntfA;  // must stay first: see FromA
    IlumoParamsListW FIntfW;
    std::atomic<int32_t> FRefCount{0};
    TlumoParamsList* FList;
    bool FOwnsList;
};

// Implements IlumoParamsListItemA and IlumoParamsListItemW (one table) over one item, which it never owns.
// Caches the ANSI name, the UTF-16 name and the UTF-8 key so the text pointers it returns stay valid while
// the interface is held.
class TlumoParamsListItemWrap {
public:
    explicit TlumoParamsListItemWrap(TlumoParamsListItem* item);
    TlumoParamsListItemWrap(const TlumoParamsListItemWrap&) = delete;
    TlumoParamsListItemWrap& operator=(const TlumoParamsListItemWrap&) = delete;

    // A new wrapper around item, returned with one reference; null for a null item.
    static IlumoParamsListItemA* NewA(TlumoParamsListItem* item);
    static IlumoParamsListItemW* NewW(TlumoParamsListItem* item);
    static TlumoParamsListItemWrap* From(const void* intf);
    static bool IsOurs(const void* intf);

    TlumoParamsListItem* Item() const { return FItem; }
    uint32_t AddRef();
    uint32_t Release();

    // Slot bodies (public so the stdcall thunks can reach them).
    struct Impl;

private:
    ~TlumoParamsListItemWrap() = default;

    IlumoParamsListItemW FIntf;  // must stay first
    std::atomic<int32_t> FRefCount{0};
    TlumoParamsListItem* FItem;
    std::string FNameSrc;     // the item's name when FNameA/FNameW were made
    bool FNamesMade = false;
    std::string FNameA;       // ANSI bytes
    std::u16string FNameW;
    std::string FKeyUTF8;
    bool FKeySet = false;     // FKeyUTF8 was replaced through SetKeyUTF8
};

// Scoped reference to any interface with AddRef/Release helpers.
template <class T>
class TIntfRef {
public:
    TIntfRef() = default;
    // Takes over a reference the caller already owns.
    explicit TIntfRef(T* p) : FPtr(p) {}
    TIntfRef(const TIntfRef& o) : FPtr(o.FPtr) { if (FPtr) FPtr->AddRef(); }
    TIntfRef(TIntfRef&& o) noexcept : FPtr(o.FPtr) { o.FPtr = nullptr; }
    TIntfRef& operator=(TIntfRef o) noexcept { std::swap(FPtr, o.FPtr); return *this; }
    ~TIntfRef() { if (FPtr) FPtr->Release(); }
    T* get() const { return FPtr; }
    T* operator->() const { return FPtr; }
    explicit operator bool() const { return FPtr != nullptr; }
    T** out() { reset(); return &FPtr; }
    void reset() { if (FPtr) { T* p = FPtr; FPtr = nullptr; p->Release(); } }
    T* detach() { T* p = FPtr; FPtr = nullptr; return p; }

private:
    T* FPtr = nullptr;
};

// Conversions used at the interface boundary, exposed for callers that talk to foreign list interfaces.
// A variant entering through an A interface (wide == false) or a W interface (wide == true): types 256/258
// with a non-null data word are raw text pointers and are copied as text; other variants as they are.
plat::Variant VariantFromInterface(const VARIANT* v, bool wide);
// Writes value into *out (not cleared first: treated as uninitialised) as an OLE variant.
void VariantToInterface(const plat::Variant& value, VARIANT* out);

}  // namespace lumo
