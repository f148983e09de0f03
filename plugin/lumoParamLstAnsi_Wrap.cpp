// COM-style wrappers that expose native lists and items through the binary list interfaces.
//
// Every slot is a stdcall thunk that recovers the wrapper from the interface pointer and forwards to the
// native list. Nothing thrown inside a slot leaves it: HRESULT slots answer 0x8000FFFF (outputs cleared
// first), the plain slots answer a neutral value.
#include <cstddef>
#include <stdexcept>

#include "platform/CodePage.h"
#include "plugin/lumoParamLstAnsi.h"

namespace lumo {

namespace {

// Texts from the other side are read up to plat::kMaxForeignText units, as the variant paths read them.
std::string FromAnsi(const char* s) { return plat::ForeignAnsi(s); }

// Wide counterpart of FromAnsi: the UTF-16 text from the other side is read through
// plat::ForeignWide into the std::string form that the native list uses.
std::string FromWide(const char16_t* s) { return plat::ForeignWide(s); }

// Runs f and turns the outcome into an HRESULT for the binary slots: S_OK when f returns,
// E_UNEXPECTED when anything is thrown, so no exception crosses the stdcall boundary. Callers
// reset their outputs before calling, because a throw part-way leaves them as f left them.
template <class F>
HRESULT Guarded(F&& f) noexcept {
    try {
        f();
        return plat::S_OK;
    } catch (...) {
        return plat::E_UNEXPECTED;
    }
}

// The list behind a list interface given as an argument; raises when it is not one of ours.
TlumoParamsList& SourceList(IlumoParamsList_* source) {
    // NativeListOf asks for the native-list IID and checks the signature, so another
    // implementation of the same interface gives null here, and the invalid_argument makes the
    // calling slot fail.
    TlumoParamsList* list = NativeListOf(source);
    if (!list) throw std::invalid_argument("Not a list of this library");
    return *list;
}

// A null VARIANT pointer reads as an empty Variant instead of failing; wide selects how strings
// inside the variant are read.
plat::Variant ValueOf(const VARIANT* v, bool wide) {
    if (!v) return plat::Variant();
    return VariantFromInterface(v, wide);
}

// Reads one item interface (A or W) into a native item.
struct TItemReader {
    // The overloads are chosen by item type, so AddItem reads the name and value from either
    // interface side with one template body.
    static std::string Name(IlumoParamsListItemA* i) { return FromAnsi(i->GetName()); }
    static std::string Name(IlumoParamsListItemW* i) { return FromWide(i->GetNameW()); }
    static HRESULT Value(IlumoParamsListItemA* i, VARIANT* v) { return i->GetValue(v); }
    static HRESULT Value(IlumoParamsListItemW* i, VARIANT* v) { return i->GetValueW(v); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// List wrapper.

template <bool Wide>
struct TListSide;

// Narrow side: names arrive as ANSI char strings, and returned items go out through their A
// interface.
template <>
struct TListSide<false> {
    using Self = IlumoParamsListA;
    using Name = const char*;
    using Item = IlumoParamsListItemA;
    static std::string NameOf(Name n) { return FromAnsi(n); }
    static Item* NewItem(TlumoParamsListItem* it) { return TlumoParamsListItemWrap::NewA(it); }
    static TlumoParamsListWrap* Wrap(void* p) { return TlumoParamsListWrap::FromA(static_cast<IlumoParamsListA*>(p)); }
};

// Wide side: names arrive as UTF-16, items go out through their W interface, and Wrap finds the
// wrapper from the FIntfW member.
template <>
struct TListSide<true> {
    using Self = IlumoParamsListW;
    using Name = const char16_t*;
    using Item = IlumoParamsListItemW;
    static std::string NameOf(Name n) { return FromWide(n); }
    static Item* NewItem(TlumoParamsListItem* it) { return TlumoParamsListItemWrap::NewW(it); }
    static TlumoParamsListWrap* Wrap(void* p) { return TlumoParamsListWrap::FromW(static_cast<IlumoParamsListW*>(p)); }
};

// One stdcall function per vtable slot, instantiated once per side. Both sides forward to the same
// wrapper and native list, so a change made through A is seen through W.
template <bool Wide>
struct TListThunks {
    using S = TListSide<Wide>;
    using Self = typename S::Self;
    using Name = typename S::Name;
    using Item = typename S::Item;

    // W maps the interface pointer back to its wrapper by member offset. L is the native list it
    // forwards to, which must outlive the wrapper when the wrapper does not own it.
    static TlumoParamsListWrap* W(void* p) { return S::Wrap(p); }
    static TlumoParamsList& L(void* p) { return *W(p)->List(); }

    // Slots 0..11 (self typed as the common base).
    static HRESULT LUMO_STDCALL QueryInterface(IlumoParamsList_* self, const TGUID* iid, void** out) {
        // A null IID cannot be compared, so the slot clears the output and fails with
        // E_UNEXPECTED.
        if (!iid) {
            if (out) *out = nullptr;
            return plat::E_UNEXPECTED;
        }
        return W(self)->QueryInterface(*iid, out);
    }
    static uint32_t LUMO_STDCALL AddRef(IlumoParamsList_* self) { return W(self)->AddRef(); }
    static uint32_t LUMO_STDCALL Release(IlumoParamsList_* self) { return W(self)->Release(); }
    static int32_t LUMO_STDCALL GetCount(IlumoParamsList_* self) { return L(self).GetCount(); }
    static int32_t LUMO_STDCALL GetSignature(IlumoParamsList_* self) { return L(self).Signature; }
    static int32_t LUMO_STDCALL GetTag(IlumoParamsList_* self) { return L(self).Tag; }
    static void LUMO_STDCALL SetTag(IlumoParamsList_* self, int32_t tag) { L(self).Tag = tag; }
    // Slots without an HRESULT cannot report failure, so an exception is caught and dropped, and
    // the list stays as the native call left it.
    static void LUMO_STDCALL Clear(IlumoParamsList_* self) {
        try {
            L(self).Clear();
        } catch (...) {
        }
    }
    static void LUMO_STDCALL Delete(IlumoParamsList_* self, int32_t index) {
        try {
            L(self).Delete(index);
        } catch (...) {
        }
    }
    // The outputs default to index -1 and not-a-separator and are written on every path, including
    // a throw, so callers can always read them. The result is 1 only when the native FindRowEnd
    // reported success.
    static uint8_t LUMO_STDCALL FindRowEnd(IlumoParamsList_* self, int32_t start, int32_t* index, uint8_t* isSep) {
        int32_t i = -1;
        bool sep = false;
        bool found = false;
        try {
            found = L(self).FindRowEnd(start, i, sep);
        } catch (...) {
            found = false;
        }
        if (index) *index = i;
        if (isSep) *isSep = sep ? 1 : 0;
        return found ? 1 : 0;
    }
    static void LUMO_STDCALL NewRow(IlumoParamsList_* self) {
        try {
            L(self).NewRow();
        } catch (...) {
        }
    }
    // The source must be a list of this library. Another implementation makes SourceList throw,
    // and the call then does nothing.
    static void LUMO_STDCALL AppendRows(IlumoParamsList_* self, IlumoParamsList_* source) {
        try {
            L(self).AppendRows(SourceList(source));
        } catch (...) {
        }
    }

    // Slots 12..22.
    static HRESULT LUMO_STDCALL GetItem(Self* self, int32_t index, Item** item) {
        // The output is nulled before the work, so on any failure the caller sees no item. On
        // success each call makes a new item wrapper holding one reference, which the caller
        // releases. When the native GetItem yields null, the call succeeds with a null item.
        if (item) *item = nullptr;
        return Guarded([&] {
            TlumoParamsListItem* it = L(self).GetItem(index);
            if (item) *item = S::NewItem(it);
        });
    }
    // appended stays 0 unless the native AddList completes and reports success; a foreign source
    // list fails the call with E_UNEXPECTED.
    static HRESULT LUMO_STDCALL AddList(Self* self, IlumoParamsList_* source, uint8_t* appended) {
        if (appended) *appended = 0;
        return Guarded([&] {
            bool ok = L(self).AddList(SourceList(source));
            if (appended) *appended = ok ? 1 : 0;
        });
    }
    // Same contract as AddList, limited to the source items from first to last as the native
    // AddListRange reads that range.
    static HRESULT LUMO_STDCALL AddListRange(Self* self, IlumoParamsList_* source, int32_t first, int32_t last,
                                             uint8_t* appended) {
        if (appended) *appended = 0;
        return Guarded([&] {
            bool ok = L(self).AddListRange(SourceList(source), first, last);
            if (appended) *appended = ok ? 1 : 0;
        });
    }
    // The name is converted to the native form first, so a lookup through W finds items added
    // through A. When Find yields null, the call succeeds with a null item.
    static HRESULT LUMO_STDCALL FindItem(Self* self, Name name, int32_t start, int32_t end, Item** item) {
        if (item) *item = nullptr;
        return Guarded([&] {
            TlumoParamsListItem* it = L(self).Find(S::NameOf(name), start, end);
            if (item) *item = S::NewItem(it);
        });
    }
    // index starts at -1 and keeps that value if the lookup throws; otherwise it holds the native
    // IndexOf result.
    static HRESULT LUMO_STDCALL IndexOf(Self* self, Name name, int32_t start, int32_t end, int32_t* index) {
        if (index) *index = -1;
        return Guarded([&] {
            int32_t i = L(self).IndexOf(S::NameOf(name), start, end);
            if (index) *index = i;
        });
    }
    // VariantInit comes first, so the caller's VARIANT can be cleared even when the call fails.
    static HRESULT LUMO_STDCALL GetValue(Self* self, Name name, int32_t start, int32_t end, VARIANT* value) {
        if (value) ::VariantInit(value);
        return Guarded([&] {
            plat::Variant v = L(self).GetValue(S::NameOf(name), start, end);
            if (value) VariantToInterface(v, value);
        });
    }
    // def is converted with this side's string rules, and a null def becomes an empty Variant
    // before the native default lookup.
    static HRESULT LUMO_STDCALL GetValueDef(Self* self, Name name, const VARIANT* def, int32_t start, int32_t end,
                                            VARIANT* value) {
        if (value) ::VariantInit(value);
        return Guarded([&] {
            plat::Variant v = L(self).GetValueDef(S::NameOf(name), ValueOf(def, Wide), start, end);
            if (value) VariantToInterface(v, value);
        });
    }
    // Add, Insert and SetValue share one pattern: null the output, convert the name and value,
    // call the native method, and wrap the item it returns.
    static HRESULT LUMO_STDCALL Add(Self* self, Name name, const VARIANT* value, Item** item) {
        if (item) *item = nullptr;
        return Guarded([&] {
            TlumoParamsListItem* it = L(self).Add(S::NameOf(name), ValueOf(value, Wide));
            if (item) *item = S::NewItem(it);
        });
    }
    static HRESULT LUMO_STDCALL Insert(Self* self, int32_t index, Name name, const VARIANT* value, Item** item) {
        if (item) *item = nullptr;
        return Guarded([&] {
            TlumoParamsListItem* it = L(self).Insert(index, S::NameOf(name), ValueOf(value, Wide));
            if (item) *item = S::NewItem(it);
        });
    }
    // addIfMissing crosses the boundary as a byte, and any non-zero value counts as true.
    static HRESULT LUMO_STDCALL SetValue(Self* self, Name name, const VARIANT* value, uint8_t addIfMissing,
                                         Item** item) {
        if (item) *item = nullptr;
        return Guarded([&] {
            TlumoParamsListItem* it = L(self).SetValue(S::NameOf(name), ValueOf(value, Wide), addIfMissing != 0);
            if (item) *item = S::NewItem(it);
        });
    }
    // Builds a native copy field by field through the interface instead of reaching into the
    // source, so the source may be any implementation of the item interface.
    static HRESULT LUMO_STDCALL AddItem(Self* self, Item* source, Item** item) {
        if (item) *item = nullptr;
        return Guarded([&] {
            if (!source) throw std::invalid_argument("No item");
            TlumoParamsListItem copy;
            copy.SetName(TItemReader::Name(source));
            // Once the raw VARIANT has been filled, it is cleared on every path: the inner catch
            // clears it before rethrowing, and the normal path clears it after conversion.
            VARIANT raw;
            ::VariantInit(&raw);
            if (TItemReader::Value(source, &raw) != plat::S_OK) throw std::runtime_error("Could not read item value");
            try {
                copy.Value = VariantFromInterface(&raw, Wide);
            } catch (...) {
                ::VariantClear(&raw);
                throw;
            }
            ::VariantClear(&raw);
            // A null key leaves the copy's key empty.
            if (const char* key = source->GetKeyUTF8()) copy.Key = plat::ForeignBytes(key);
            copy.Kind = source->GetKind();
            copy.State = source->GetState();
            // AddCopy stores the assembled copy in the list, and the returned wrapper points at
            // the list's own item.
            TlumoParamsListItem* it = L(self).AddCopy(copy);
            if (item) *item = S::NewItem(it);
        });
    }

    // Slot order is the binary layout that the host calls by index. The first 12 entries come from
    // the common base and the next 11 are side-specific, so reordering them breaks every caller.
    static constexpr IlumoParamsListNVtbl<Self, Name, Item> Table = {
        {&QueryInterface, &AddRef, &Release, &GetCount, &GetSignature, &GetTag, &SetTag, &Clear, &Delete,
         &FindRowEnd, &NewRow, &AppendRows},
        &GetItem, &AddList, &AddListRange, &FindItem, &IndexOf, &GetValue, &GetValueDef, &Add, &Insert,
        &SetValue, &AddItem,
    };
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// The default wrapper creates its own list and owns it.
TlumoParamsListWrap::TlumoParamsListWrap() : TlumoParamsListWrap(new TlumoParamsList(), true) {}

// Each interface member points at its side's table, and FromA and FromW rely on these members'
// offsets. ownsList decides whether the destructor deletes the list.
TlumoParamsListWrap::TlumoParamsListWrap(TlumoParamsList* list, bool ownsList)
    : FIntfA{{&TListThunks<false>::Table}}, FIntfW{{&TListThunks<true>::Table}}, FList(list), FOwnsList(ownsList) {
    if (!list) throw std::invalid_argument("No list to wrap");
}

// A borrowed list, such as the ones SlotList and DeliverParsedData wrap with false, is left to its
// owner.
TlumoParamsListWrap::~TlumoParamsListWrap() {
    if (FOwnsList) delete FList;
}

// Each call adds a reference, so every pointer returned here needs exactly one Release.
IlumoParamsListA* TlumoParamsListWrap::IntfA() {
    AddRef();
    return &FIntfA;
}

IlumoParamsListW* TlumoParamsListWrap::IntfW() {
    AddRef();
    return &FIntfW;
}

// Both interfaces share FRefCount, so the wrapper deletes itself when the last reference from
// either side is released.
uint32_t TlumoParamsListWrap::AddRef() { return static_cast<uint32_t>(++FRefCount); }

uint32_t TlumoParamsListWrap::Release() {
    int32_t n = --FRefCount;
    if (n == 0) delete this;
    return static_cast<uint32_t>(n < 0 ? 0 : n);
}

// The native-list IID gets the raw list pointer with no reference taken. IUnknown and the A IID
// get the A interface, and the W IID gets the W interface, each with a reference added. Any other
// IID gives E_NOINTERFACE with out nulled.
HRESULT TlumoParamsListWrap::QueryInterface(const TGUID& iid, void** out) {
    if (!out) return plat::E_UNEXPECTED;
    *out = nullptr;
    if (iid == IID_lumoNativeParamsList) {
        *out = FList;  // no reference: the native list is not reference-counted
        return plat::S_OK;
    }
    if (iid == plat::IID_IUnknown || iid == IID_IlumoParamsListA) {
        *out = IntfA();
        return plat::S_OK;
    }
    if (iid == IID_IlumoParamsListW) {
        *out = IntfW();
        return plat::S_OK;
    }
    return plat::E_NOINTERFACE;
}

// Reverses &FIntfA by subtracting its offset within the wrapper; this holds only for pointers
// obtained from IntfA or the A table.
TlumoParamsListWrap* TlumoParamsListWrap::FromA(IlumoParamsListA* p) {
    return reinterpret_cast<TlumoParamsListWrap*>(reinterpret_cast<char*>(p) - offsetof(TlumoParamsListWrap, FIntfA));
}

TlumoParamsListWrap* TlumoParamsListWrap::FromW(IlumoParamsListW* p) {
    return reinterpret_cast<TlumoParamsListWrap*>(reinterpret_cast<char*>(p) - offsetof(TlumoParamsListWrap, FIntfW));
}

// Tells our list interfaces from others by the vtable pointer: the first pointer-sized word must
// be one of the two thunk tables.
bool TlumoParamsListWrap::IsOurs(const void* intf) {
    if (!intf) return false;
    const void* table;
    std::memcpy(&table, intf, sizeof table);
    return table == &TListThunks<false>::Table || table == &TListThunks<true>::Table;
}

#pragma GCC diagnostic pop

// Works for any implementation that answers the native-list IID, then checks the signature with
// IsNativeParamsList before trusting the pointer's type.
TlumoParamsList* NativeListOf(IlumoParamsList_* intf) {
    if (!intf) return nullptr;
    void* out = nullptr;
    if (intf->QueryInterface(IID_lumoNativeParamsList, &out) != plat::S_OK || !out) return nullptr;
    auto* list = static_cast<TlumoParamsList*>(out);
    return IsNativeParamsList(list) ? list : nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Item wrapper.

struct TlumoParamsListItemWrap::Impl {
    static TlumoParamsListItemWrap* W(const void* p) { return TlumoParamsListItemWrap::From(p); }
    static TlumoParamsListItem& I(const void* p) { return *W(p)->FItem; }

    // Refreshes the cached names when the item's name changed since they were made.
    static void SyncNames(TlumoParamsListItemWrap* w) {
        // The cached strings are rebuilt only when the native name differs from the last one
        // converted or none were made yet. A pointer returned from them stays valid until the next
        // rebuild.
        if (w->FNameSrc == w->FItem->Name && w->FNamesMade) return;
        w->FNameSrc = w->FItem->Name;
        w->FNameA = plat::Utf8ToAnsi(w->FNameSrc);
        w->FNameW = plat::Utf8ToUtf16(w->FNameSrc);
        w->FNamesMade = true;
    }

    // All three IIDs answer with the same pointer because the W table starts with the A slots, so
    // one object serves both layouts.
    static HRESULT LUMO_STDCALL QueryInterface(IlumoParamsListItemA* self, const TGUID* iid, void** out) {
        if (!out) return plat::E_UNEXPECTED;
        *out = nullptr;
        if (!iid) return plat::E_UNEXPECTED;
        if (*iid == plat::IID_IUnknown || *iid == IID_IlumoParamsListItemA || *iid == IID_IlumoParamsListItemW) {
            W(self)->AddRef();
            *out = self;
            return plat::S_OK;
        }
        return plat::E_NOINTERFACE;
    }
    static uint32_t LUMO_STDCALL AddRef(IlumoParamsListItemA* self) { return W(self)->AddRef(); }
    static uint32_t LUMO_STDCALL Release(IlumoParamsListItemA* self) { return W(self)->Release(); }
    // The key is held in the wrapper, not written to the native item. FKeySet then makes
    // GetKeyUTF8 return this key instead of the item's.
    static void LUMO_STDCALL SetKeyUTF8(IlumoParamsListItemA* self, const char* key) {
        try {
            W(self)->FKeyUTF8 = plat::ForeignBytes(key);
            W(self)->FKeySet = true;
        } catch (...) {
        }
    }
    static void LUMO_STDCALL SetKind(IlumoParamsListItemA* self, int32_t kind) { I(self).Kind = kind; }
    static void LUMO_STDCALL SetState(IlumoParamsListItemA* self, uint8_t state) { I(self).State = state; }
    // Until a key is set through the interface, the wrapper mirrors the item's key. An empty key
    // reads as null, and the returned pointer lives in the wrapper.
    static const char* LUMO_STDCALL GetKeyUTF8(IlumoParamsListItemA* self) {
        try {
            TlumoParamsListItemWrap* w = W(self);
            if (!w->FKeySet && w->FKeyUTF8 != w->FItem->Key) w->FKeyUTF8 = w->FItem->Key;
            return w->FKeyUTF8.empty() ? nullptr : w->FKeyUTF8.c_str();
        } catch (...) {
            return nullptr;
        }
    }
    static int32_t LUMO_STDCALL GetKind(IlumoParamsListItemA* self) { return I(self).Kind; }
    static uint8_t LUMO_STDCALL GetState(IlumoParamsListItemA* self) { return I(self).State; }
    // A null VARIANT is refused with E_UNEXPECTED and leaves the value unchanged; wide picks the
    // string reading for the A or W side.
    static HRESULT SetValueSide(const void* self, const VARIANT* value, bool wide) {
        return Guarded([&] {
            if (!value) throw std::invalid_argument("No value");
            I(self).Value = VariantFromInterface(value, wide);
        });
    }
    // Both sides write the value the same way, and the VARIANT is initialised first so the caller
    // can clear it after a failure.
    static HRESULT GetValueSide(const void* self, VARIANT* value) {
        if (!value) return plat::E_UNEXPECTED;
        ::VariantInit(value);
        return Guarded([&] { VariantToInterface(I(self).Value, value); });
    }
    static HRESULT LUMO_STDCALL SetValue(IlumoParamsListItemA* self, const VARIANT* value) {
        return SetValueSide(self, value, false);
    }
    static HRESULT LUMO_STDCALL GetValue(IlumoParamsListItemA* self, VARIANT* value) { return GetValueSide(self, value); }
    static void LUMO_STDCALL SetName(IlumoParamsListItemA* self, const char* name) {
        try {
            I(self).SetName(FromAnsi(name));
        } catch (...) {
        }
    }
    // On the A side an empty name reads as null; otherwise the result is the ANSI copy cached in
    // the wrapper and refreshed by SyncNames.
    static const char* LUMO_STDCALL GetName(IlumoParamsListItemA* self) {
        try {
            TlumoParamsListItemWrap* w = W(self);
            if (w->FItem->Name.empty()) return nullptr;
            SyncNames(w);
            return w->FNameA.c_str();
        } catch (...) {
            return nullptr;
        }
    }
    static uint8_t LUMO_STDCALL IsRowSeparator(IlumoParamsListItemA* self) { return I(self).IsRowSeparator() ? 1 : 0; }
    static void LUMO_STDCALL SetNameW(IlumoParamsListItemW* self, const char16_t* name) {
        try {
            I(self).SetName(FromWide(name));
        } catch (...) {
        }
    }
    // Unlike GetName, an empty name gives an empty UTF-16 string here, not null.
    static const char16_t* LUMO_STDCALL GetNameW(IlumoParamsListItemW* self) {
        try {
            TlumoParamsListItemWrap* w = W(self);
            SyncNames(w);
            return w->FNameW.c_str();
        } catch (...) {
            return nullptr;
        }
    }
    static HRESULT LUMO_STDCALL SetValueW(IlumoParamsListItemW* self, const VARIANT* value) {
        return SetValueSide(self, value, true);
    }
    static HRESULT LUMO_STDCALL GetValueW(IlumoParamsListItemW* self, VARIANT* value) { return GetValueSide(self, value); }

    // 14 slots shared with the A interface come first, then 4 W-only slots; this single table
    // serves both sides of every item wrapper.
    static constexpr IlumoParamsListItemWVtbl Table = {
        {&QueryInterface, &AddRef, &Release, &SetKeyUTF8, &SetKind, &SetState, &GetKeyUTF8, &GetKind, &GetState,
         &SetValue, &GetValue, &SetName, &GetName, &IsRowSeparator},
        &SetNameW, &GetNameW, &SetValueW, &GetValueW,
    };
};

// A null item is refused with invalid_argument, and no names are cached until they are first read.
TlumoParamsListItemWrap::TlumoParamsListItemWrap(TlumoParamsListItem* item) : FIntf{&Impl::Table}, FItem(item) {
    if (!item) throw std::invalid_argument("No item to wrap");
}

// A null item gives null; otherwise a new wrapper carrying one reference, which the caller
// releases.
IlumoParamsListItemA* TlumoParamsListItemWrap::NewA(TlumoParamsListItem* item) {
    if (!item) return nullptr;
    auto* w = new TlumoParamsListItemWrap(item);
    w->AddRef();
    return w->FIntf.AsA();
}

// Same as NewA but typed as the W interface; both return the wrapper's single FIntf member.
IlumoParamsListItemW* TlumoParamsListItemWrap::NewW(TlumoParamsListItem* item) {
    if (!item) return nullptr;
    auto* w = new TlumoParamsListItemWrap(item);
    w->AddRef();
    return &w->FIntf;
}

TlumoParamsListItemWrap* TlumoParamsListItemWrap::From(const void* intf) {
    // The interface is the wrapper's first member.
    return reinterpret_cast<TlumoParamsListItemWrap*>(const_cast<void*>(intf));
}

// One table serves both the A and W item interfaces, so a single comparison covers both.
bool TlumoParamsListItemWrap::IsOurs(const void* intf) {
    if (!intf) return false;
    const void* table;
    std::memcpy(&table, intf, sizeof table);
    return table == &Impl::Table;
}

// When Release brings the count to zero the wrapper deletes itself, and any later call through its
// interface is invalid.
uint32_t TlumoParamsListItemWrap::AddRef() { return static_cast<uint32_t>(++FRefCount); }

uint32_t TlumoParamsListItemWrap::Release() {
    int32_t n = --FRefCount;
    if (n == 0) delete this;
    return static_cast<uint32_t>(n < 0 ? 0 : n);
}

}  // namespace lumo
