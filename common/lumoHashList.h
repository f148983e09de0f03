// Hash lists: a 256-way hash trie with short chains.
//
// Every key is reduced to a 32-bit hash (xxHash32, seed 0). A node of level L picks one of its 256 slots
// with byte L of the hash: slot = rotr(Hash, 8*L) & 0xFF (the root is level 0). A slot is empty, holds a
// chain of entries, or holds a child node of level L+1. Inserting into a slot that already chains 8 entries
// turns the slot into a child node and spreads the 9 entries over the child's slots by the next hash byte.
// A lookup is therefore one or two array steps plus a chain of at most 8 entries, and the table never
// rehashes as a whole.
//
// Below level 3 every byte of the hash has been used: a chain at a level-3 node holds keys whose full hashes
// are equal, which no further split can separate. Such chains simply grow past 8 (only string keys can get
// there, and only with colliding hashes), so the depth of the trie never exceeds 4 nodes.
//
// Example: the 32-bit key 0x00000001 hashes over its little-endian bytes 01 00 00 00. Its slot at the root
// is the low byte of that hash, at level 1 the next byte, and so on.
//
// Ownership: the list owns its key items; values are freed by FreeEntry (for object lists, when
// AutoFreeObjects). Entries count themselves in Size when created and destroyed, atomically, so Size may be
// read while another reader holds the list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/Thread_Common.h"

namespace common {

class ElumoHashListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class ElumoNoSuchElementError : public ElumoHashListError {
public:
    ElumoNoSuchElementError() : ElumoHashListError("Value not found") {}
};
class ElumoBadKeyError : public ElumoHashListError {
public:
    ElumoBadKeyError() : ElumoHashListError("Bad key value") {}
};

// xxHash32 (seed 0) of a 32-bit value over its four little-endian bytes.
std::int32_t lumoHashUInt32(std::uint32_t key);
// xxHash32 (seed 0) of a text over its UTF-16 code units (two little-endian bytes each), each unit
// lower-cased by plat::LowerCodePoint when not case-sensitive. The empty text hashes to 0.
std::int32_t lumoHashString(const std::string& utf8, bool caseSensitive);

class TlumoCustomHashListKeyItemBase : public TObject {
public:
    std::int32_t Hash = 0;
    bool Valid = true;
};

class TlumoPtrUIntKeyItem : public TlumoCustomHashListKeyItemBase {
public:
    explicit TlumoPtrUIntKeyItem(std::uint32_t key) : Key(key) { Hash = lumoHashUInt32(key); }
    std::uint32_t Key;
};

class TlumoStringKeyItem : public TlumoCustomHashListKeyItemBase {
public:
    TlumoStringKeyItem(const std::string& key, bool caseSensitive) : Key(key) {
        Hash = lumoHashString(key, caseSensitive);
    }
    std::string Key;
};

class TlumoCustomHashListBase;

// One entry of a chain.
struct TLinkedItem {
    TLinkedItem(TlumoCustomHashListBase* list, TlumoCustomHashListKeyItemBase* key, TObject* data);
    ~TLinkedItem();
    TLinkedItem(const TLinkedItem&) = delete;
    TLinkedItem& operator=(const TLinkedItem&) = delete;

    TlumoCustomHashListBase* List;
    TlumoCustomHashListKeyItemBase* Key;
    TObject* Data;
    TLinkedItem* Next = nullptr;
};

// One trie node. Each slot is null, a chain (TLinkedItem) or a child node; IsNode tells which.
struct TTreeItem {
    TTreeItem(TlumoCustomHashListBase* owner, int level) : Owner(owner), Level(level) {}
    TTreeItem(const TTreeItem&) = delete;
    TTreeItem& operator=(const TTreeItem&) = delete;

    TlumoCustomHashListBase* Owner;
    std::int32_t Level;
    std::int32_t Filled = 0;
    void* Items[256] = {};
    bool IsNode[256] = {};
};

// Visiting callback: context, key item, value, stop flag (set it to end the visit).
using TlumoHashEnumProc = void (*)(void* context, TlumoCustomHashListKeyItemBase* key, TObject* value, bool& stop);

class TlumoCustomHashListBase {
public:
    TlumoCustomHashListBase() = default;
    virtual ~TlumoCustomHashListBase();  // descendants that free entries call Clear in their own destructor
    TlumoCustomHashListBase(const TlumoCustomHashListBase&) = delete;
    TlumoCustomHashListBase& operator=(const TlumoCustomHashListBase&) = delete;

    std::int32_t Size() const { return FSize.load(std::memory_order_relaxed); }
    bool ReturnDefaultElements = true;

    // Visits every entry: slots 0..255 in order, children depth first, chains from the head.
    // Returns true when the callback stopped the visit.
    bool EnumItems(TlumoHashEnumProc callback, void* context) const;
    bool EnumItems(const std::function<void(TlumoCustomHashListKeyItemBase*, TObject*, bool&)>& callback) const;
    void Clear();

    // Depth of the trie in nodes (0 when empty): for diagnostics and tests of the structure.
    int Depth() const;

protected:
    virtual std::int32_t HashOf(const TlumoCustomHashListKeyItemBase* key) const = 0;
    virtual void FreeEntry(TlumoCustomHashListKeyItemBase* key, TObject* value) = 0;
    virtual bool KeysEqual(const TlumoCustomHashListKeyItemBase* a, const TlumoCustomHashListKeyItemBase* b) const;

    // Takes ownership of key and value.
    void InsertItem(TlumoCustomHashListKeyItemBase* key, TObject* value);
    // Removes the entry of key (a lookup item the caller keeps). With extracted non-null the value goes to
    // the caller and only the stored key item is freed; otherwise FreeEntry frees both. False when absent.
    bool RemoveItem(const TlumoCustomHashListKeyItemBase* key, TObject** extracted);
    bool FindItem(const TlumoCustomHashListKeyItemBase* key, TObject*& value) const;
    // Removes any entry of the key, then inserts (so an old value is freed). Putting the value already
    // stored under the key changes nothing (the value is neither freed nor stored twice).
    void PutItem(TlumoCustomHashListKeyItemBase* key, TObject* value);

private:
    friend struct TLinkedItem;
    void CheckKey(const TlumoCustomHashListKeyItemBase* key) const;
    void Insert(TTreeItem* node, TlumoCustomHashListKeyItemBase* key, TObject* value, std::uint32_t h);
    void Split(TTreeItem* node, int slot);
    bool Remove(TTreeItem* node, const TlumoCustomHashListKeyItemBase* key, std::uint32_t h, TObject** extracted);
    static void FreeChain(TLinkedItem* item);
    void FreeNode(TTreeItem* node, bool freeEntries);
    static bool EnumNode(const TTreeItem* node,
                         const std::function<void(TlumoCustomHashListKeyItemBase*, TObject*, bool&)>& callback);

    std::atomic<std::int32_t> FSize{0};
    TTreeItem* FRoot = nullptr;
};

class TlumoCustomHashListBaseObjects : public TlumoCustomHashListBase {
public:
    explicit TlumoCustomHashListBaseObjects(bool autoFreeObjects = true) : AutoFreeObjects(autoFreeObjects) {}
    ~TlumoCustomHashListBaseObjects() override;
    bool AutoFreeObjects;

protected:
    std::int32_t HashOf(const TlumoCustomHashListKeyItemBase* key) const override { return key->Hash; }
    void FreeEntry(TlumoCustomHashListKeyItemBase* key, TObject* value) override;
    bool KeysEqual(const TlumoCustomHashListKeyItemBase* a, const TlumoCustomHashListKeyItemBase* b) const override {
        return a->Hash == b->Hash;
    }
};

// Maps 32-bit values (client identifiers, handles) to objects.
class TlumoPtrUIntObjectHashList : public TlumoCustomHashListBaseObjects {
public:
    using TEnumProc = void (*)(void* context, std::uint32_t key, TObject* value, bool& stop);
    using TlumoCustomHashListBaseObjects::TlumoCustomHashListBaseObjects;

    void PutValue(std::uint32_t key, TObject* value);
    bool Remove(std::uint32_t key);
    TObject* Extract(std::uint32_t key);  // removes without freeing the value; null when absent
    bool Find(std::uint32_t key, TObject*& value) const;
    TObject* GetValue(std::uint32_t key) const;  // null when absent
    bool EnumItems(TEnumProc callback, void* context) const;
    bool EnumItems(const std::function<void(std::uint32_t, TObject*, bool&)>& callback) const;
    using TlumoCustomHashListBase::EnumItems;

protected:
    bool KeysEqual(const TlumoCustomHashListKeyItemBase* a, const TlumoCustomHashListKeyItemBase* b) const override;
};

class TlumoStringHashListBase : public TlumoCustomHashListBaseObjects {
public:
    explicit TlumoStringHashListBase(bool caseSensitive = true) : CaseSensitive(caseSensitive) {}
    // Fixed while the list holds entries: the stored hashes depend on it.
    bool CaseSensitive;

protected:
    TlumoStringKeyItem MakeKey(const std::string& key) const { return TlumoStringKeyItem(key, CaseSensitive); }
    bool KeysEqual(const TlumoCustomHashListKeyItemBase* a, const TlumoCustomHashListKeyItemBase* b) const override;
};

class TlumoWideStringValueItem : public TObject {
public:
    explicit TlumoWideStringValueItem(std::string value) : Value(std::move(value)) {}
    std::string Value;  // UTF-8, as all text inside the plug-in
};

// Maps texts to texts.
class TlumoStringWideStringHashList : public TlumoStringHashListBase {
public:
    using TlumoStringHashListBase::TlumoStringHashListBase;

    void PutValue(const std::string& key, const std::string& value);
    bool Remove(const std::string& key);
    bool Find(const std::string& key, std::string& value) const;
    // The value; when absent the empty text if ReturnDefaultElements, else ElumoNoSuchElementError.
    std::string GetValue(const std::string& key) const;
};

}  // namespace common
