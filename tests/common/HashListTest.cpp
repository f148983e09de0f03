// The hash trie: key hashing, splitting of full chains, removal, replacement, visiting, and keys whose
// hashes collide (a real xxHash32 collision and injected hashes).
#include <gtest/gtest.h>

#include <xxhash.h>

#include <set>
#include <string>
#include <vector>

#include "common/Thread_HashList.h"
#include "common/lumoHashList.h"

using namespace common;

namespace {

struct TTracked : TObject {
    explicit TTracked(int* freed) : Freed(freed) {}
    ~TTracked() override { ++*Freed; }
    int* Freed;
};

std::uint32_t RootSlot(std::uint32_t key) { return static_cast<std::uint32_t>(lumoHashUInt32(key)) & 0xFF; }

// The first n keys from 0 upwards whose hash falls into the given root slot.
std::vector<std::uint32_t> KeysInRootSlot(std::uint32_t slot, int n) {
    std::vector<std::uint32_t> keys;
    for (std::uint32_t k = 0; static_cast<int>(keys.size()) < n; ++k)
        if (RootSlot(k) == slot) keys.push_back(k);
    return keys;
}

// A string list whose hashes are forced to one value, as if every key collided.
struct TCollidingList : TlumoStringWideStringHashList {
    std::int32_t HashOf(const TlumoCustomHashListKeyItemBase*) const override { return 0x5A5A5A5A; }
};

}  // namespace

TEST(HashListHashing, KeysAreHashedAsTheyAreLaidOut) {
    const unsigned char le[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(static_cast<std::uint32_t>(lumoHashUInt32(0x12345678)), XXH32(le, 4, 0));

    const unsigned char utf16[] = {'A', 0, 0xE4, 0};  // "Aä" as UTF-16 code units, little-endian
    EXPECT_EQ(static_cast<std::uint32_t>(lumoHashString("A\xC3\xA4", true)), XXH32(utf16, 4, 0));
    const unsigned char lower[] = {'a', 0, 0xE4, 0};
    EXPECT_EQ(static_cast<std::uint32_t>(lumoHashString("A\xC3\x84", false)), XXH32(lower, 4, 0));

    EXPECT_EQ(lumoHashString("", true), 0);  // not the xxHash32 of no bytes
    EXPECT_NE(XXH32("", 0, 0), 0u);
}

TEST(HashListTrie, NinthKeyInARootSlotMakesAChildHoldingAllNine) {
    int freed = 0;
    TlumoPtrUIntObjectHashList list;
    const std::vector<std::uint32_t> keys = KeysInRootSlot(0x3C, 9);
    for (int i = 0; i < 8; ++i) list.PutValue(keys[i], new TTracked(&freed));
    EXPECT_EQ(list.Depth(), 1);
    list.PutValue(keys[8], new TTracked(&freed));
    EXPECT_EQ(list.Depth(), 2);
    EXPECT_EQ(list.Size(), 9);
    for (std::uint32_t k : keys) EXPECT_NE(list.GetValue(k), nullptr) << k;

    // Removing all of them frees the child and leaves the root slot empty again.
    for (std::uint32_t k : keys) EXPECT_TRUE(list.Remove(k));
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(list.Depth(), 1);
    EXPECT_EQ(freed, 9);
    EXPECT_FALSE(list.Remove(keys[0]));
}

TEST(HashListTrie, ManyKeysStayFindableAndCounted) {
    int freed = 0;
    TlumoPtrUIntObjectHashList list;
    for (std::uint32_t k = 0; k < 20000; ++k) list.PutValue(k * 2654435761u, new TTracked(&freed));
    EXPECT_EQ(list.Size(), 20000);
    EXPECT_LE(list.Depth(), 4);
    for (std::uint32_t k = 0; k < 20000; k += 7) EXPECT_NE(list.GetValue(k * 2654435761u), nullptr);
    EXPECT_EQ(list.GetValue(1), nullptr);
    for (std::uint32_t k = 0; k < 20000; k += 2) list.Remove(k * 2654435761u);
    EXPECT_EQ(list.Size(), 10000);
    list.Clear();
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(freed, 20000);
}

TEST(HashListTrie, PutExistingKeyReplacesAndFreesTheOldValue) {
    int freed = 0;
    TlumoPtrUIntObjectHashList list;
    auto* second = new TTracked(&freed);
    list.PutValue(7, new TTracked(&freed));
    list.PutValue(7, second);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list.Size(), 1);
    EXPECT_EQ(list.GetValue(7), second);

    // The value already stored under the key, put again: still stored, still alive, counted once.
    list.PutValue(7, second);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list.Size(), 1);
    EXPECT_EQ(list.GetValue(7), second);

    TObject* taken = list.Extract(7);  // the caller gets the value; nothing is freed
    EXPECT_EQ(taken, second);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list.Size(), 0);
    delete taken;

    TlumoPtrUIntObjectHashList borrowing(false);
    TTracked kept(&freed);
    borrowing.PutValue(1, &kept);
    borrowing.Remove(1);
    EXPECT_EQ(freed, 2);  // only the delete above
}

TEST(HashListTrie, StoppedVisitReturnsTrueAndVisitsNothingAfterTheStop) {
    int freed = 0;
    TlumoPtrUIntObjectHashList list;
    const std::vector<std::uint32_t> sameSlot = KeysInRootSlot(0x10, 12);  // forces a child node
    for (std::uint32_t k : sameSlot) list.PutValue(k, new TTracked(&freed));
    for (std::uint32_t k = 0; k < 50; ++k) list.PutValue(0x10000 + k, new TTracked(&freed));

    std::vector<std::uint32_t> all;
    EXPECT_FALSE(list.EnumItems([&](std::uint32_t key, TObject*, bool&) { all.push_back(key); }));
    ASSERT_EQ(all.size(), list.Size() * 1u);
    EXPECT_EQ(std::set<std::uint32_t>(all.begin(), all.end()).size(), all.size());
    // Slots in ascending order: the root slot of consecutive visited keys never decreases.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(RootSlot(all[i - 1]), RootSlot(all[i]));

    std::vector<std::uint32_t> some;
    const bool stopped = list.EnumItems([&](std::uint32_t key, TObject*, bool& stop) {
        some.push_back(key);
        stop = some.size() == 20;
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(some, std::vector<std::uint32_t>(all.begin(), all.begin() + 20));

    struct Ctx {
        int seen = 0;
    } ctx;
    list.EnumItems(
        [](void* c, std::uint32_t, TObject*, bool& stop) {
            stop = ++static_cast<Ctx*>(c)->seen == 3;
        },
        &ctx);
    EXPECT_EQ(ctx.seen, 3);
}

TEST(HashListStrings, ValuesDefaultsAndCaseRules) {
    TlumoStringWideStringHashList sensitive;
    sensitive.PutValue("Port", "COM1");
    sensitive.PutValue("port", "COM2");
    EXPECT_EQ(sensitive.Size(), 2);
    EXPECT_EQ(sensitive.GetValue("Port"), "COM1");
    EXPECT_EQ(sensitive.GetValue("PORT"), "");  // absent: the empty default
    sensitive.ReturnDefaultElements = false;
    try {
        sensitive.GetValue("PORT");
        ADD_FAILURE() << "no error";
    } catch (const ElumoNoSuchElementError& e) {
        EXPECT_STREQ(e.what(), "Value not found");
    }

    TlumoStringWideStringHashList insensitive(false);
    insensitive.PutValue("Port", "COM1");
    insensitive.PutValue("PORT", "COM3");  // the same key
    EXPECT_EQ(insensitive.Size(), 1);
    EXPECT_EQ(insensitive.GetValue("port"), "COM3");
    EXPECT_TRUE(insensitive.Remove("pOrT"));
    EXPECT_EQ(insensitive.Size(), 0);

    TlumoStringWideStringHashList empty;
    empty.PutValue("", "nothing");
    EXPECT_EQ(empty.GetValue(""), "nothing");
}

TEST(HashListStrings, RealHashCollisionKeepsBothKeysApart) {
    // Two client names whose UTF-16 forms share the xxHash32 0xDD86B8C5.
    const std::string a = "client-69410", b = "client-101683";
    ASSERT_EQ(lumoHashString(a, true), lumoHashString(b, true));
    TlumoStringWideStringHashList list;
    list.PutValue(a, "first");
    list.PutValue(b, "second");
    EXPECT_EQ(list.Size(), 2);
    EXPECT_EQ(list.GetValue(a), "first");
    EXPECT_EQ(list.GetValue(b), "second");
    EXPECT_TRUE(list.Remove(a));
    EXPECT_EQ(list.GetValue(b), "second");
}

// Many keys with one full hash cannot be told apart by any slot: the chain at the deepest level grows
// instead of splitting for ever.
TEST(HashListStrings, EqualHashesBeyondEightStayBounded) {
    TCollidingList list;
    constexpr int kKeys = 40;
    for (int i = 0; i < kKeys; ++i) list.PutValue("k" + std::to_string(i), std::to_string(i));
    EXPECT_EQ(list.Size(), kKeys);
    EXPECT_EQ(list.Depth(), 4);
    for (int i = 0; i < kKeys; ++i) EXPECT_EQ(list.GetValue("k" + std::to_string(i)), std::to_string(i));
    list.PutValue("k5", "five");
    EXPECT_EQ(list.Size(), kKeys);
    EXPECT_EQ(list.GetValue("k5"), "five");
    for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(list.Remove("k" + std::to_string(i)));
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(list.Depth(), 1);
}

TEST(ThreadHashList, CountsUnderTheReadLockAndFreesValues) {
    int freed = 0;
    {
        TThreadPtrUIntObjectHashList clients;
        TlumoPtrUIntObjectHashList* list = clients.LockWrite();
        list->PutValue(1, new TTracked(&freed));
        list->PutValue(2, new TTracked(&freed));
        clients.UnlockWrite();
        clients.LockRead();
        EXPECT_EQ(clients.Count(), 2);  // re-entrant read
        clients.UnlockRead();
        clients.LockWrite()->Remove(1);
        clients.UnlockWrite();
        EXPECT_EQ(freed, 1);
    }
    EXPECT_EQ(freed, 2);
}
