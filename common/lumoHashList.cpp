/*
 * Implements hash lists as a trie of 256-slot nodes indexed by successive bytes of a 32-bit XXH32
 * hash, with linked chains of elements in the slots. Insert, Remove and FindItem walk from FRoot:
 * each takes the low byte of the hash as the slot and rotates the hash right by 8 bits per level.
 * A chain that reaches eight elements is split into a child node, down to level 3, where all four
 * bytes are used. Every key item and value the list gives up goes to FreeEntry, and each chain
 * element counts itself in FSize.
 */
#include "common/lumoHashList.h"

#include <xxhash.h>

#include <cstring>

#include "platform/CodePage.h"

namespace common {

namespace {

// A node has 2^kSlotBits = 256 slots; kChainLimit is the chain length at which Insert splits a
// chain.
constexpr int kSlotBits = 8;
constexpr int kChainLimit = 8;
// A node of this level has used every byte of the hash on its path; its chains are not split further.
constexpr int kLastSplitLevel = 3;

// n == 0 is handled on its own because shifting a 32-bit value by 32 is undefined. Example:
// Rotr(0x11223344, 8) is 0x44112233, which brings the next byte into the low 8 bits.
std::uint32_t Rotr(std::uint32_t v, unsigned n) {
    n &= 31;
    return n == 0 ? v : (v >> n) | (v << (32 - n));
}

// A UTF-16 unit lower-cased by the plug-in's case-folding rule (surrogates are no letters and stay).
char16_t LowerUnit(char16_t c) { return static_cast<char16_t>(plat::LowerCodePoint(c)); }

}  // namespace

std::int32_t lumoHashUInt32(std::uint32_t key) {
    // Fixed little-endian byte order keeps the hash independent of the host's byte order.
    unsigned char bytes[4] = {static_cast<unsigned char>(key), static_cast<unsigned char>(key >> 8),
                              static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 24)};
    return static_cast<std::int32_t>(XXH32(bytes, sizeof bytes, 0));
}

std::int32_t lumoHashString(const std::string& utf8, bool caseSensitive) {
    // The empty string hashes to 0 without calling XXH32.
    if (utf8.empty()) return 0;
    const std::u16string units = plat::Utf8ToUtf16(utf8);
    // Each UTF-16 unit becomes two bytes, low byte first. When caseSensitive is false, each unit
    // is lower-cased first, so both cases of a letter give the same bytes.
    std::string bytes(units.size() * 2, '\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t c = caseSensitive ? units[i] : LowerUnit(units[i]);
        bytes[2 * i] = static_cast<char>(c & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(c >> 8);
    }
    return static_cast<std::int32_t>(XXH32(bytes.data(), bytes.size(), 0));
}

// ---- chain elements

TLinkedItem::TLinkedItem(TlumoCustomHashListBase* list, TlumoCustomHashListKeyItemBase* key, TObject* data)
    : List(list), Key(key), Data(data) {
    // Every element adjusts its list's count in its constructor and destructor, so FSize equals
    // the number of live elements.
    List->FSize.fetch_add(1, std::memory_order_relaxed);
}

TLinkedItem::~TLinkedItem() { List->FSize.fetch_sub(1, std::memory_order_relaxed); }

// ---- base list

TlumoCustomHashListBase::~TlumoCustomHashListBase() {
    // Only nodes and elements are left here: keys and values were handed to FreeEntry by a descendant's Clear.
    if (FRoot) FreeNode(FRoot, false);
}

bool TlumoCustomHashListBase::KeysEqual(const TlumoCustomHashListKeyItemBase* a,
                                        const TlumoCustomHashListKeyItemBase* b) const {
    // The base rule is identity of key items; descendants compare key contents.
    return a == b;
}

void TlumoCustomHashListBase::CheckKey(const TlumoCustomHashListKeyItemBase* key) const {
    if (!key || !key->Valid) throw ElumoBadKeyError();
}

void TlumoCustomHashListBase::InsertItem(TlumoCustomHashListKeyItemBase* key, TObject* value) {
    try {
        // From here the list owns key and value. If the key is rejected or the root cannot be
        // made, both go to FreeEntry before the exception is rethrown.
        CheckKey(key);
        if (!FRoot) FRoot = new TTreeItem(this, 0);
    } catch (...) {
        FreeEntry(key, value);
        throw;
    }
    // Taken as unsigned so that masking and rotation work on the raw bits.
    Insert(FRoot, key, value, static_cast<std::uint32_t>(HashOf(key)));
}

void TlumoCustomHashListBase::PutItem(TlumoCustomHashListKeyItemBase* key, TObject* value) {
    try {
        CheckKey(key);
        // Putting the object already stored under the key: removing the entry would free that very object
        // and leave the list holding a dangling pointer. Keep the entry; only the new key item is surplus.
        TObject* stored = nullptr;
        if (value && FindItem(key, stored) && stored == value) {
            FreeEntry(key, nullptr);
            return;
        }
        // Removes any old entry, freeing its stored key and value; the new pair is then inserted.
        RemoveItem(key, nullptr);
    } catch (...) {
        FreeEntry(key, value);
        throw;
    }
    InsertItem(key, value);
}

void TlumoCustomHashListBase::Insert(TTreeItem* node, TlumoCustomHashListKeyItemBase* key, TObject* value,
                                     std::uint32_t h) {
    for (;;) {
        // The slot is the low byte of h, which has been rotated once per level descended.
        const int slot = static_cast<int>(h & 0xFF);
        void*& entry = node->Items[slot];
        if (!entry) {
            entry = new TLinkedItem(this, key, value);
            node->IsNode[slot] = false;
            ++node->Filled;
            return;
        }
        if (node->IsNode[slot]) {
            node = static_cast<TTreeItem*>(entry);
            h = Rotr(h, kSlotBits);
            continue;
        }
        int length = 0;
        for (TLinkedItem* e = static_cast<TLinkedItem*>(entry); e; e = e->Next, ++length) {
            if (KeysEqual(e->Key, key)) {
                // Same key already stored: keep its key item, take the new value, free what is now unused.
                TObject* old = e->Data;
                e->Data = value;
                // Storing the same value again must not free it.
                if (old == value) old = nullptr;
                FreeEntry(key, old);
                return;
            }
        }
        // A chain grows at its head up to kChainLimit elements. At kLastSplitLevel no hash byte is
        // left, so chains there grow without limit. For example, a ninth key on a full level-0
        // chain splits it, and the loop retries in the child.
        if (length < kChainLimit || node->Level >= kLastSplitLevel) {
            TLinkedItem* e = new TLinkedItem(this, key, value);
            e->Next = static_cast<TLinkedItem*>(entry);
            entry = e;
            return;
        }
        Split(node, slot);
        // If the child put every element in one slot, the next pass splits again, one level
        // deeper.
        node = static_cast<TTreeItem*>(node->Items[slot]);
        h = Rotr(h, kSlotBits);
    }
}

// Turns a full chain into a child node one level down. The elements move from the head of the old chain
// onwards, each put in front of its new chain, exactly as re-inserting them one by one would place them.
void TlumoCustomHashListBase::Split(TTreeItem* node, int slot) {
    TTreeItem* child = new TTreeItem(this, node->Level + 1);
    // A child at level L uses byte L of the hash: rotating by 8*L matches the rotation Insert
    // applies once per level.
    const unsigned shift = static_cast<unsigned>(kSlotBits * child->Level);
    TLinkedItem* e = static_cast<TLinkedItem*>(node->Items[slot]);
    while (e) {
        TLinkedItem* next = e->Next;
        const int s = static_cast<int>(Rotr(static_cast<std::uint32_t>(HashOf(e->Key)), shift) & 0xFF);
        void*& target = child->Items[s];
        // Filled counts non-empty slots, not elements.
        if (!target) ++child->Filled;
        e->Next = static_cast<TLinkedItem*>(target);
        target = e;
        e = next;
    }
    node->Items[slot] = child;
    node->IsNode[slot] = true;
}

bool TlumoCustomHashListBase::RemoveItem(const TlumoCustomHashListKeyItemBase* key, TObject** extracted) {
    // An invalid key throws even when the list is empty.
    CheckKey(key);
    if (!FRoot) return false;
    return Remove(FRoot, key, static_cast<std::uint32_t>(HashOf(key)), extracted);
}

bool TlumoCustomHashListBase::Remove(TTreeItem* node, const TlumoCustomHashListKeyItemBase* key, std::uint32_t h,
                                     TObject** extracted) {
    const int slot = static_cast<int>(h & 0xFF);
    void*& entry = node->Items[slot];
    if (!entry) return false;
    if (node->IsNode[slot]) {
        TTreeItem* child = static_cast<TTreeItem*>(entry);
        if (!Remove(child, key, Rotr(h, kSlotBits), extracted)) return false;
        // A child is freed only when no slot in it is filled; a node with a few elements left
        // stays a node.
        if (child->Filled == 0) {
            delete child;
            entry = nullptr;
            node->IsNode[slot] = false;
            --node->Filled;
        }
        return true;
    }
    TLinkedItem* prev = nullptr;
    for (TLinkedItem* e = static_cast<TLinkedItem*>(entry); e; prev = e, e = e->Next) {
        if (!KeysEqual(e->Key, key)) continue;
        if (prev)
            prev->Next = e->Next;
        else
            entry = e->Next;
        // This slot's chain has become empty.
        if (!entry) --node->Filled;
        TlumoCustomHashListKeyItemBase* storedKey = e->Key;
        TObject* value = e->Data;
        delete e;
        // Extraction hands the value to the caller and frees only the stored key item. The probe
        // key passed in is never freed, so callers can probe with a key on the stack.
        if (extracted) {
            *extracted = value;
            FreeEntry(storedKey, nullptr);
        } else {
            FreeEntry(storedKey, value);
        }
        return true;
    }
    return false;
}

bool TlumoCustomHashListBase::FindItem(const TlumoCustomHashListKeyItemBase* key, TObject*& value) const {
    CheckKey(key);
    const TTreeItem* node = FRoot;
    std::uint32_t h = static_cast<std::uint32_t>(HashOf(key));
    while (node) {
        const int slot = static_cast<int>(h & 0xFF);
        void* entry = node->Items[slot];
        if (!entry) return false;
        if (node->IsNode[slot]) {
            node = static_cast<const TTreeItem*>(entry);
            h = Rotr(h, kSlotBits);
            continue;
        }
        for (const TLinkedItem* e = static_cast<const TLinkedItem*>(entry); e; e = e->Next) {
            if (KeysEqual(e->Key, key)) {
                value = e->Data;
                return true;
            }
        }
        return false;
    }
    return false;
}

void TlumoCustomHashListBase::FreeChain(TLinkedItem* item) {
    while (item) {
        TLinkedItem* next = item->Next;
        delete item;
        item = next;
    }
}

void TlumoCustomHashListBase::FreeNode(TTreeItem* node, bool freeEntries) {
    for (int i = 0; i < 256; ++i) {
        void* entry = node->Items[i];
        if (!entry) continue;
        if (node->IsNode[i]) {
            FreeNode(static_cast<TTreeItem*>(entry), freeEntries);
            continue;
        }
        for (TLinkedItem* e = static_cast<TLinkedItem*>(entry); e;) {
            TLinkedItem* next = e->Next;
            TlumoCustomHashListKeyItemBase* key = e->Key;
            TObject* value = e->Data;
            delete e;
            if (freeEntries) FreeEntry(key, value);
            e = next;
        }
    }
    delete node;
}

void TlumoCustomHashListBase::Clear() {
    TTreeItem* root = FRoot;
    // FRoot is cleared first, so the list already reads as empty while FreeEntry runs.
    FRoot = nullptr;
    if (root) FreeNode(root, true);
}

bool TlumoCustomHashListBase::EnumNode(
    const TTreeItem* node, const std::function<void(TlumoCustomHashListKeyItemBase*, TObject*, bool&)>& callback) {
    // Visits slots 0..255 depth-first, each child node before the slots after it. It returns true
    // as soon as the callback sets stop, which ends every level above.
    for (int i = 0; i < 256; ++i) {
        const void* entry = node->Items[i];
        if (!entry) continue;
        if (node->IsNode[i]) {
            if (EnumNode(static_cast<const TTreeItem*>(entry), callback)) return true;
            continue;
        }
        for (const TLinkedItem* e = static_cast<const TLinkedItem*>(entry); e; e = e->Next) {
            bool stop = false;
            callback(e->Key, e->Data, stop);
            if (stop) return true;
        }
    }
    return false;
}

bool TlumoCustomHashListBase::EnumItems(
    const std::function<void(TlumoCustomHashListKeyItemBase*, TObject*, bool&)>& callback) const {
    // An empty list returns false without calling the callback.
    return FRoot && EnumNode(FRoot, callback);
}

// Adapter for a plain function pointer plus a context argument.
bool TlumoCustomHashListBase::EnumItems(TlumoHashEnumProc callback, void* context) const {
    return EnumItems([&](TlumoCustomHashListKeyItemBase* key, TObject* value, bool& stop) {
        callback(context, key, value, stop);
    });
}

// Counts node levels on the deepest path: 0 for an empty list, 1 for the root alone, and at most
// 4, since no child is made below level 3.
int TlumoCustomHashListBase::Depth() const {
    std::function<int(const TTreeItem*)> depth = [&](const TTreeItem* node) {
        int deepest = 0;
        for (int i = 0; i < 256; ++i)
            if (node->Items[i] && node->IsNode[i]) {
                const int d = depth(static_cast<const TTreeItem*>(node->Items[i]));
                if (d > deepest) deepest = d;
            }
        return deepest + 1;
    };
    return FRoot ? depth(FRoot) : 0;
}

// ---- object lists

TlumoCustomHashListBaseObjects::~TlumoCustomHashListBaseObjects() { Clear(); }

void TlumoCustomHashListBaseObjects::FreeEntry(TlumoCustomHashListKeyItemBase* key, TObject* value) {
    delete key;
    // The key item is freed every time; the value only when AutoFreeObjects is set.
    if (AutoFreeObjects) delete value;
}

bool TlumoPtrUIntObjectHashList::KeysEqual(const TlumoCustomHashListKeyItemBase* a,
                                           const TlumoCustomHashListKeyItemBase* b) const {
    return static_cast<const TlumoPtrUIntKeyItem*>(a)->Key == static_cast<const TlumoPtrUIntKeyItem*>(b)->Key;
}

void TlumoPtrUIntObjectHashList::PutValue(std::uint32_t key, TObject* value) {
    PutItem(new TlumoPtrUIntKeyItem(key), value);
}

bool TlumoPtrUIntObjectHashList::Remove(std::uint32_t key) {
    // A stack key works as the probe because RemoveItem frees only the stored key item.
    const TlumoPtrUIntKeyItem k(key);
    return RemoveItem(&k, nullptr);
}

TObject* TlumoPtrUIntObjectHashList::Extract(std::uint32_t key) {
    const TlumoPtrUIntKeyItem k(key);
    TObject* value = nullptr;
    // Null both when the key is missing and when the stored value was null.
    return RemoveItem(&k, &value) ? value : nullptr;
}

bool TlumoPtrUIntObjectHashList::Find(std::uint32_t key, TObject*& value) const {
    const TlumoPtrUIntKeyItem k(key);
    return FindItem(&k, value);
}

TObject* TlumoPtrUIntObjectHashList::GetValue(std::uint32_t key) const {
    TObject* value = nullptr;
    return Find(key, value) ? value : nullptr;
}

bool TlumoPtrUIntObjectHashList::EnumItems(const std::function<void(std::uint32_t, TObject*, bool&)>& callback) const {
    return TlumoCustomHashListBase::EnumItems([&](TlumoCustomHashListKeyItemBase* key, TObject* value, bool& stop) {
        callback(static_cast<TlumoPtrUIntKeyItem*>(key)->Key, value, stop);
    });
}

bool TlumoPtrUIntObjectHashList::EnumItems(TEnumProc callback, void* context) const {
    return EnumItems([&](std::uint32_t key, TObject* value, bool& stop) { callback(context, key, value, stop); });
}

// ---- string lists


bool TlumoStringHashListBase::KeysEqual(const TlumoCustomHashListKeyItemBase* a,
                                        const TlumoCustomHashListKeyItemBase* b) const {
    const std::string& x = static_cast<const TlumoStringKeyItem*>(a)->Key;
    const std::string& y = static_cast<const TlumoStringKeyItem*>(b)->Key;
    // With CaseSensitive false, keys are equal under plat::SameText.
    return CaseSensitive ? x == y : plat::SameText(x, y);
}

void TlumoStringWideStringHashList::PutValue(const std::string& key, const std::string& value) {
    // Key and value are wrapped in newly allocated items that the list then owns; any entry under
    // an equal key is replaced.
    PutItem(new TlumoStringKeyItem(key, CaseSensitive), new TlumoWideStringValueItem(value));
}

bool TlumoStringWideStringHashList::Remove(const std::string& key) {
    const TlumoStringKeyItem k = MakeKey(key);
    return RemoveItem(&k, nullptr);
}

bool TlumoStringWideStringHashList::Find(const std::string& key, std::string& value) const {
    const TlumoStringKeyItem k = MakeKey(key);
    TObject* found = nullptr;
    if (!FindItem(&k, found)) return false;
    // A null stored value reads as an empty string.
    value = found ? static_cast<TlumoWideStringValueItem*>(found)->Value : std::string();
    return true;
}

std::string TlumoStringWideStringHashList::GetValue(const std::string& key) const {
    std::string value;
    if (Find(key, value)) return value;
    // For a missing key, the result is an empty string when ReturnDefaultElements is set;
    // otherwise ElumoNoSuchElementError is thrown.
    if (ReturnDefaultElements) return std::string();
    throw ElumoNoSuchElementError();
}

}  // namespace common
