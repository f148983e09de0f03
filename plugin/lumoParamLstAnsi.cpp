// Native named-value list: items, lookups, rows, copying between lists.
#include "plugin/lumoParamLstAnsi.h"

#include <cstddef>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "platform/CodePage.h"

namespace lumo {

namespace {

// Where the list's consistency checks are reported from.
constexpr char kAssertUnit[] = "Public\\Common\\lumoParamLst";
// These line numbers are not used for any lookup; each is passed to EAssertionFailed as the
// location reported when a signature or index check fails.
constexpr int kLineSetItem = 702;
constexpr int kLineIndexOf = 764;
constexpr int kLineAddList = 1008;
constexpr int kLineAddListRange = 1031;

std::string NewGuidText() {
    // The generator is seeded once per thread from std::random_device, so threads never share
    // state and each list id costs only two draws.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    uint64_t hi = gen(), lo = gen();
    // Forces the top nibble of the third group to 4 and the top two bits of the fourth group to
    // binary 10, the RFC 4122 random-GUID markers.
    hi = (hi & ~0xF000ull) | 0x4000ull;                     // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 10xx
    // The text is 1 + 8 + 1 + 4 + 1 + 4 + 1 + 4 + 1 + 12 + 1 = 38 characters plus the terminator,
    // so 40 bytes always fit.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return buf;
}

// This is the default ItemClass factory; a descendant list can install another factory that
// returns a subclass item.
TlumoParamsListItem* DefaultItemClass() { return new TlumoParamsListItem(); }

}  // namespace

std::string AnsiLowerCase(const std::string& s) { return plat::LowerCase(s); }

// The name counts as blank when every byte is a space or control code (value 32 or less), which
// trimming would leave empty. For example, " \t" is blank and " a" is not.
bool IsBlankName(const std::string& name) {
    for (unsigned char c : name)
        if (c > 32) return false;
    return true;
}

// ---- Items ----

TlumoParamsListItem::TlumoParamsListItem(const std::string& name, const plat::Variant& value, int32_t kind)
    : Name(name), Key(AnsiLowerCase(name)), Kind(kind), State(value.IsEmptyOrNull() ? 0 : kStateAssigned),
      Value(value) {}

void TlumoParamsListItem::SetName(const std::string& name) {
    Name = name;
    Key = AnsiLowerCase(name);
}

// ---- List ----

TlumoParamsList::TlumoParamsList() : ItemClass(&DefaultItemClass), FListID(NewGuidText()) {}

TlumoParamsList::~TlumoParamsList() {
    // The signature is zeroed before the items are freed, so the object carries 0 at offset 0 once
    // it is destroyed, as the layout table requires.
    Signature = 0;
    for (TlumoParamsListItem* item : FItems) delete item;
    FItems.clear();
}

void TlumoParamsList::CheckSignature(int line) const {
    if (Signature != kParamsListSignature) throw EAssertionFailed(kAssertUnit, line);
}

TlumoParamsListItem* TlumoParamsList::GetItem(int32_t index) const {
    // Out-of-range indexes, including the -1 that IndexOf returns, give null. This is how Find
    // turns "not found" into a null item.
    if (index < 0 || index >= GetCount()) return nullptr;
    return FItems[static_cast<size_t>(index)];
}

TlumoParamsListItem* TlumoParamsList::NewItem(const std::string& name, const plat::Variant& value) {
    // Unlike the item constructor, this always sets Kind 0 and State kStateAssigned, even for an
    // empty or Null value.
    TlumoParamsListItem* item = ItemClass ? ItemClass() : new TlumoParamsListItem();
    item->SetName(name);
    item->Kind = 0;
    item->Value = value;
    item->State = kStateAssigned;
    return item;
}

TlumoParamsListItem* TlumoParamsList::Add(const std::string& name, const plat::Variant& value) {
    return Insert(GetCount(), name, value);
}

TlumoParamsListItem* TlumoParamsList::Insert(int32_t index, const std::string& name, const plat::Variant& value) {
    // The bounds check runs before the blank-name check, so a blank name with a bad index still
    // throws. An index equal to the count appends.
    if (index < 0 || index > GetCount())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    if (IsBlankName(name)) return nullptr;
    TlumoParamsListItem* item = NewItem(name, value);
    // If the vector cannot grow, the new item is freed and the exception passes on, so no orphan
    // item is left.
    try {
        FItems.insert(FItems.begin() + index, item);
    } catch (...) {
        delete item;
        throw;
    }
    return item;
}

TlumoParamsListItem* TlumoParamsList::AddCopy(const TlumoParamsListItem& src) {
    // The key is copied as stored rather than recomputed from the name, so a key set through an
    // interface survives the copy.
    auto* item = ItemClass ? ItemClass() : new TlumoParamsListItem();
    item->Name = src.Name;
    item->Key = src.Key;
    item->Kind = src.Kind;
    item->State = src.State;
    item->Value = src.Value;
    try {
        FItems.push_back(item);
    } catch (...) {
        delete item;
        throw;
    }
    return item;
}

int32_t TlumoParamsList::IndexOf(const std::string& name, int32_t start, int32_t end) const {
    CheckSignature(kLineIndexOf);
    const std::string key = AnsiLowerCase(name);
    const int32_t n = GetCount();
    if (start < 0) start = 0;
    // For count 5, end -1 or 7 scans up to index 4, and end 2 scans up to index 2. A start past
    // last makes the loop run zero times, giving -1.
    const int32_t last = (end < 0 || end >= n) ? n - 1 : end;
    for (int32_t i = start; i <= last; ++i) {
        const TlumoParamsListItem* item = FItems[static_cast<size_t>(i)];
        // The key test comes before the separator test, so under end -2 the separator itself can
        // only match the name "$NEW_ROW$" before the search stops.
        if (item->Key == key) return i;
        if (end == -2 && item->IsRowSeparator()) return -1;
    }
    return -1;
}

TlumoParamsListItem* TlumoParamsList::Find(const std::string& name, int32_t start, int32_t end) const {
    return GetItem(IndexOf(name, start, end));
}

plat::Variant TlumoParamsList::GetValue(const std::string& name, int32_t start, int32_t end) const {
    const TlumoParamsListItem* item = Find(name, start, end);
    return item ? item->Value : plat::Variant();
}

plat::Variant TlumoParamsList::GetValueDef(const std::string& name, const plat::Variant& def, int32_t start,
                                           int32_t end) const {
    const TlumoParamsListItem* item = Find(name, start, end);
    return item ? item->Value : def;
}

TlumoParamsListItem* TlumoParamsList::SetValue(const std::string& name, const plat::Variant& value, bool addIfMissing) {
    TlumoParamsListItem* item = Find(name, 0, -1);
    if (!item) {
        if (!addIfMissing) return nullptr;
        // Add returns null for a blank name, so a blank name yields null even when addIfMissing is
        // true.
        item = Add(name, plat::Variant::Null());
        if (!item) return nullptr;
    }
    // The value is assigned after the add, so the lookup in the whole list, not the Null
    // placeholder, decides which item changes.
    item->Value = value;
    item->State = kStateAssigned;
    return item;
}

void TlumoParamsList::SetItem(int32_t index, TlumoParamsListItem* item) {
    CheckSignature(kLineSetItem);
    if (index < 0 || index >= GetCount()) {
        // The incoming item is freed before throwing, so ownership passes to the list even on
        // failure.
        delete item;
        throw EAssertionFailed(kAssertUnit, kLineSetItem);
    }
    TlumoParamsListItem*& slot = FItems[static_cast<size_t>(index)];
    TlumoParamsListItem* old = slot;
    slot = item;
    delete old;
}

void TlumoParamsList::Delete(int32_t index) {
    if (index >= GetCount()) return;
    // Nulling the slot frees the item through SetItem, which also applies the signature check,
    // before the erase removes the empty slot.
    SetItem(index, nullptr);
    FItems.erase(FItems.begin() + index);
}

void TlumoParamsList::Clear() {
    for (int32_t i = GetCount() - 1; i >= 0; --i) SetItem(i, nullptr);
    FItems.clear();
}

bool TlumoParamsList::EndsWithRowSeparator() const {
    return !FItems.empty() && FItems.back()->IsRowSeparator();
}

void TlumoParamsList::NewRow() {
    // For an empty list EndsWithRowSeparator is false, so a separator is appended.
    if (EndsWithRowSeparator()) return;
    auto* item = new TlumoParamsListItem(kNewRowName, plat::Variant::Null(), kRowSeparatorKind);
    try {
        FItems.push_back(item);
    } catch (...) {
        delete item;
        throw;
    }
}

bool TlumoParamsList::FindRowEnd(int32_t start, int32_t& index, bool& isSeparator) const {
    index = -1;
    isSeparator = false;
    if (start < 0) start = 0;
    const int32_t n = GetCount();
    // With the example rows, start 0 gives index 2 and isSeparator true, start 3 gives index 4 and
    // false, and start 5 returns false.
    if (start >= n) return false;
    for (int32_t i = start; i < n; ++i) {
        if (FItems[static_cast<size_t>(i)]->IsRowSeparator()) {
            index = i;
            isSeparator = true;
            return true;
        }
    }
    index = n - 1;
    return true;
}

bool TlumoParamsList::AddList(const TlumoParamsList& source) {
    CheckSignature(kLineAddList);
    source.CheckSignature(kLineAddList);
    // The count is read before any append, so passing the list itself as the source copies each
    // original item once instead of looping on the new ones.
    const int32_t n = source.GetCount();
    if (n == 0) return false;
    FItems.reserve(FItems.size() + static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) AddCopy(*source.FItems[static_cast<size_t>(i)]);
    return true;
}

bool TlumoParamsList::AddListRange(const TlumoParamsList& source, int32_t first, int32_t last) {
    CheckSignature(kLineAddListRange);
    source.CheckSignature(kLineAddListRange);
    const int32_t n = source.GetCount();
    if (n == 0) return false;
    if (first < 0) first = 0;
    // For a source of 5 with first -3 and last 9, the range becomes items 0..4. With first 4 and
    // last 2 nothing is copied, yet the result is still true.
    if (last < 0 || last >= n) last = n - 1;
    if (last < first) return true;
    FItems.reserve(FItems.size() + static_cast<size_t>(last - first + 1));
    for (int32_t i = first; i <= last; ++i) AddCopy(*source.FItems[static_cast<size_t>(i)]);
    return true;
}

void TlumoParamsList::AppendRows(const TlumoParamsList& source) {
    AddList(source);
    // The separator is appended only when the copied rows lack one, so after this call the list
    // always ends with a separator. An empty source still adds one unless this list already ends
    // with it.
    if (!source.EndsWithRowSeparator()) NewRow();
}

void TlumoParamsList::AddFromInterface(IlumoParamsListA* source, int32_t first, int32_t last) {
    if (!source) return;
    const int32_t n = source->GetCount();
    if (n <= 0) return;
    if (first < 0) first = 0;
    if (last < 0 || last >= n) last = n - 1;
    for (int32_t i = first; i <= last; ++i) {
        // out() releases any earlier item before GetItem writes the new pointer, so each pass
        // drops the previous item's reference.
        TIntfRef<IlumoParamsListItemA> src;
        if (source->GetItem(i, src.out()) != plat::S_OK) throw std::runtime_error("Could not read list item");
        if (!src) continue;
        const char* name = src->GetName();
        plat::VARIANT raw;
        ::VariantInit(&raw);
        // raw is cleared on both the success and the failure path of the conversion, releasing
        // whatever the source wrote into it.
        if (src->GetValue(&raw) != plat::S_OK) throw std::runtime_error("Could not read list item value");
        plat::Variant value;
        try {
            value = VariantFromInterface(&raw, false);
        } catch (...) {
            ::VariantClear(&raw);
            throw;
        }
        ::VariantClear(&raw);
        // Add skips blank names by returning null. Key, kind and state are then overwritten from
        // the source, so a foreign key differing from the lower-cased name is kept.
        TlumoParamsListItem* item = Add(plat::ForeignAnsi(name), value);
        if (!item) continue;
        if (const char* key = src->GetKeyUTF8()) item->Key = plat::ForeignBytes(key);
        item->Kind = src->GetKind();
        item->State = src->GetState();
    }
}

bool IsNativeParamsList(const void* p) {
    if (!p) return false;
    int32_t sig;
    // The memcpy reads the 4 bytes without assuming alignment, matching the layout contract that
    // the signature is the first int32.
    std::memcpy(&sig, p, sizeof sig);
    return sig == kParamsListSignature;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Both offsets are fixed by the shared layout that hosts and plug-ins rely on; moving either
// member breaks recognition across the library boundary.
static_assert(offsetof(TlumoParamsList, Signature) == 0, "the signature must stay at offset 0");
static_assert(offsetof(TlumoParamsList, Tag) == 4, "the tag must stay at offset 4");
#pragma GCC diagnostic pop

// ---- Variants at the boundary ----


plat::Variant VariantFromInterface(const VARIANT* v, bool wide) {
    if (!v) throw std::invalid_argument("Invalid variant pointer");
    // Type 256 carries a raw text pointer in the data word. Through a W interface the same pointer
    // is read as UTF-16 text.
    if (v->vt == kVarAnsiString && v->pszVal) {
        if (wide) {
            const auto* w = reinterpret_cast<const char16_t*>(v->pszVal);
            return plat::Variant(plat::ForeignWide(w));
        }
        return plat::Variant(plat::ForeignAnsi(v->pszVal));
    }
    if (v->vt == kVarUnicodeString && v->pwszVal)
        return plat::Variant(plat::ForeignWide(v->pwszVal));
    // A 256 or 258 variant with a null data word falls through to the generic conversion.
    return plat::Variant::FromVARIANT(*v);
}

void VariantToInterface(const plat::Variant& value, VARIANT* out) {
    ::VariantInit(out);
    value.ToVARIANT(out);
}

}  // namespace lumo
