// Pointer lists, owned object lists, string lists and their lock-guarded forms.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/Thread_ObjectList.h"
#include "common/Thread_StringList.h"
#include "common/lumoHashList.h"
#include "common/lumoIsolatedLists.h"

using namespace common;

namespace {

// Counts its own destruction.
struct TTracked : TObject {
    // Freed is incremented once per destruction, so tests can count frees; Id is the ordering key
    // of the stress test.
    explicit TTracked(int* freed, int id = 0) : Freed(freed), Id(id) {}
    ~TTracked() override { ++*Freed; }
    int* Freed;
    int Id;
};

// Records every notification as (item, action).
struct TRecordingList : TlumoIsolatedList {
    // Log holds every Notify call in the order the list made it.
    std::vector<std::pair<void*, TListNotification>> Log;

protected:
    void Notify(void* item, TListNotification action) override { Log.emplace_back(item, action); }
    // WantsNotifications answers true so the base list delivers its notifications to Notify.
    bool WantsNotifications() const override { return true; }
};

// Makes distinct non-null pointer values from small integers; they are only stored and compared,
// never dereferenced.
void* P(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

}  // namespace

// The growth rule read from the numbers: a capacity up to 8 grows by 4, one up to 64 by 16, and a
// larger one by a quarter with integer division, e.g. 95 / 4 = 23 gives 118.
TEST(IsolatedList, CapacityGrowsByFourThenSixteenThenAQuarter) {
    TlumoIsolatedList list;
    std::vector<int> seen;
    for (int i = 0; i < 200; ++i) {
        list.Add(P(i + 1));
        if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
    }
    // 4 (+4) 8 (+4) 12 (+16) 28 (+16) 44 (+16) 60 (+16) 76 (+19) 95 (+23) 118 (+29) 147 (+36) 183 (+45) 228
    EXPECT_EQ(seen, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147, 183, 228}));
    EXPECT_EQ(list.Count(), 200);
    EXPECT_EQ(list.Get(199), P(200));
}

// Every case runs on a fresh two-item list, and each message carries the rejected index, count or
// capacity; capacity 1 fails because it is below the count of 2.
TEST(IsolatedList, OutOfBoundsArgumentsFailWithTheNumber) {
    struct Case {
        const char* name;
        void (*op)(TlumoIsolatedList&);
        const char* message;
    };
    const Case cases[] = {
        {"get past end", [](TlumoIsolatedList& l) { l.Get(2); }, "List index out of bounds (2)"},
        {"get negative", [](TlumoIsolatedList& l) { l.Get(-1); }, "List index out of bounds (-1)"},
        {"delete past end", [](TlumoIsolatedList& l) { l.Delete(2); }, "List index out of bounds (2)"},
        {"insert past end", [](TlumoIsolatedList& l) { l.Insert(3, nullptr); }, "List index out of bounds (3)"},
        {"negative count", [](TlumoIsolatedList& l) { l.SetCount(-5); }, "List count out of bounds (-5)"},
        {"capacity below count", [](TlumoIsolatedList& l) { l.SetCapacity(1); }, "List capacity out of bounds (1)"},
        {"absurd capacity", [](TlumoIsolatedList& l) { l.SetCapacity(0x7FFFFFFF); },
         "List capacity out of bounds (2147483647)"},
    };
    for (const Case& c : cases) {
        TlumoIsolatedList list;
        list.Add(P(1));
        list.Add(P(2));
        try {
            c.op(list);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EListError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        EXPECT_EQ(list.Count(), 2) << c.name;  // a failed call changes nothing
    }
}

// IndexOf searches from the front and IndexOfFromEnd from the back; Remove returns the index it
// removed or -1, and Extract the item or nullptr.
TEST(IsolatedList, SearchRemoveExtractAndCount) {
    TRecordingList list;
    list.Add(P(1));
    list.Add(P(2));
    list.Add(P(1));
    EXPECT_EQ(list.IndexOf(P(1)), 0);
    EXPECT_EQ(list.IndexOfFromEnd(P(1)), 2);
    EXPECT_EQ(list.Remove(P(9)), -1);
    EXPECT_EQ(list.Extract(P(9)), nullptr);
    EXPECT_EQ(list.Remove(P(1)), 0);       // first occurrence only
    EXPECT_EQ(list.Extract(P(2)), P(2));
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Get(0), P(1));

    // In the expected log, Remove reports lnDeleted and Extract lnExtracted; Put into a null slot
    // reports only lnAdded for the new item, and SetCount(0) removes from the end, so 7 is deleted
    // before 1.
    list.SetCount(3);  // grows with null slots, which are never notified
    EXPECT_EQ(list.Get(1), nullptr);
    list.Put(2, P(7));
    list.SetCount(0);  // shrinking notifies every non-null item, last one first
    const std::vector<std::pair<void*, TListNotification>> expected = {
        {P(1), lnAdded}, {P(2), lnAdded},   {P(1), lnAdded},  {P(1), lnDeleted},
        {P(2), lnExtracted}, {P(7), lnAdded}, {P(7), lnDeleted}, {P(1), lnDeleted},
    };
    EXPECT_EQ(list.Log, expected);
    list.Clear();
    // Clear releases the storage as well as the items, bringing capacity back to 0.
    EXPECT_EQ(list.Capacity(), 0);
}

// Traced: Delete(0) frees one (1), Extract hands kept back unfreed (1), SetCount(1) frees the one
// cut off (2), and the destructor frees the last (3); the non-owning list frees nothing, so the
// test deletes kept itself.
TEST(IsolatedObjectList, FreesOnDeleteNeverOnExtract) {
    int freed = 0;
    auto* kept = new TTracked(&freed);
    {
        TlumoIsolatedObjectList owning;
        owning.Add(new TTracked(&freed));
        owning.Add(kept);
        owning.Add(new TTracked(&freed));
        owning.Add(new TTracked(&freed));
        owning.Delete(0);
        EXPECT_EQ(freed, 1);
        EXPECT_EQ(owning.Extract(kept), kept);
        EXPECT_EQ(freed, 1);
        owning.SetCount(1);  // shrinking frees the dropped one
        EXPECT_EQ(freed, 2);
    }  // the last one goes with the list
    EXPECT_EQ(freed, 3);

    {
        TlumoIsolatedObjectList borrowing(false);
        borrowing.Add(kept);
        borrowing.Delete(0);
        borrowing.Add(kept);
    }
    EXPECT_EQ(freed, 3);
    delete kept;
}

// The guarded list owns its items by default, so Remove(a) frees a, and the remaining two are
// freed when the list is destroyed.
TEST(ThreadObjectList, OwnsItsItemsAndCountsUnderTheLock) {
    int freed = 0;
    {
        TThreadObjectList list;
        auto* a = new TTracked(&freed);
        list.Add(a);
        list.Add(new TTracked(&freed));
        EXPECT_EQ(list.Count(), 2);
        EXPECT_EQ(list.Remove(a), 0);
        EXPECT_EQ(freed, 1);
        TlumoIsolatedObjectList* items = list.LockListRead();
        EXPECT_EQ(items->Count(), 1);
        // A reader may take the write side and change the list.
        list.LockList()->Add(new TTracked(&freed));
        list.UnlockList();
        EXPECT_EQ(items->Count(), 2);
        list.UnlockListRead();
    }
    EXPECT_EQ(freed, 3);
}

// Several threads read, upgrade and write one guarded list; run under the sanitizers this catches races and
// leaks as well as broken invariants. Each item's Id equals its position at the time it was added, and
// every writer keeps the list in ascending Id order.
TEST(ThreadObjectList, StressReadersWritersAndUpgraders) {
    // Every item created is freed exactly once, either by an upgrader's Delete or by the list's
    // destructor, so freed must equal created.
    int freed = 0;
    std::atomic<int> created{0};
    {
        TThreadObjectList list;
        constexpr int kThreads = 4, kRounds = 1500;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    // The formula spreads the work: kinds 0 and 1 read, 2 upgrades to delete, 3
                    // and 4 append; e.g. thread 0 reads in round 0 and upgrades in round 1, since
                    // 7 % 5 = 2.
                    const int kind = (i * 7 + t) % 5;
                    if (kind < 2) {  // read and check the order
                        TlumoIsolatedObjectList* items = list.LockListRead();
                        for (int k = 1; k < items->Count(); ++k) {
                            EXPECT_LT(static_cast<TTracked*>(items->Get(k - 1))->Id,
                                      static_cast<TTracked*>(items->Get(k))->Id);
                        }
                        list.UnlockListRead();
                    } else if (kind == 2) {  // read, then upgrade to drop the first item
                        TlumoIsolatedObjectList* items = list.LockListRead();
                        if (items->Count() > 0) {
                            list.LockList();
                            // Count is tested again under the write side so Delete(0) never runs
                            // on an empty list, whatever changed since the check under the read
                            // side.
                            if (items->Count() > 0) items->Delete(0);
                            list.UnlockList();
                        }
                        list.UnlockListRead();
                    } else {  // append an item larger than the last
                        TlumoIsolatedObjectList* items = list.LockList();
                        // The new Id is the last one plus 1, or 1 when the list is empty, which
                        // keeps Ids strictly ascending for the readers' check.
                        const int last = items->Count() ? static_cast<TTracked*>(items->Get(items->Count() - 1))->Id : 0;
                        items->Add(new TTracked(&freed, last + 1));
                        ++created;
                        list.UnlockList();
                    }
                    // Count() is called here without holding either lock.
                    if (i % 100 == 0) {
                        EXPECT_GE(list.Count(), 0);
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(freed, created.load());
}

// Traced: in the first case "a" and "B" match "A" and "b" when case is ignored and are dropped,
// keeping the first spelling; in the last, "B" sorts before "a" and only the second "b" is
// dropped; Text ends every line with CRLF, the last one included.
TEST(StringList, SortedListsKeepOrderAndHandleDuplicates) {
    struct Case {
        const char* name;
        TDuplicates duplicates;
        bool caseSensitive;
        std::vector<std::string> adds;
        std::string text;
    };
    const Case cases[] = {
        {"ignore, case-insensitive", dupIgnore, false, {"b", "A", "a", "B", "c"}, "A\r\nb\r\nc\r\n"},
        {"accept", dupAccept, false, {"b", "a", "b"}, "a\r\nb\r\nb\r\n"},
        {"ignore, case-sensitive", dupIgnore, true, {"b", "B", "a", "b"}, "B\r\na\r\nb\r\n"},
    };
    for (const Case& c : cases) {
        TlumoStringList list;
        list.SetSorted(true);
        list.SetCaseSensitive(c.caseSensitive);
        list.SetDuplicates(c.duplicates);
        for (const auto& s : c.adds) list.Add(s);
        EXPECT_EQ(list.Text(), c.text) << c.name;
    }

    // "X" counts as a duplicate of "x" here, so this list compares without case; under dupError
    // the duplicate throws, Insert on a sorted list throws too, and neither adds anything.
    TlumoStringList strict;
    strict.SetSorted(true);
    strict.SetDuplicates(dupError);
    strict.Add("x");
    EXPECT_THROW(strict.Add("X"), EListError);
    EXPECT_THROW(strict.Insert(0, "y"), EListError);  // position is the list's business when sorted
    EXPECT_EQ(strict.Count(), 1);
}

TEST(StringList, ObjectSlotsIndexesAndFrontDeletion) {
    TlumoStringList list;
    for (int i = 0; i < 5; ++i) list.AddObject("line " + std::to_string(i), P(i + 1));
    list.Delete(0);
    EXPECT_EQ(list.Strings(0), "line 1");
    EXPECT_EQ(list.Objects(0), P(2));
    list.PutObject(3, P(42));
    EXPECT_EQ(list.IndexOfObject(P(42)), 3);
    EXPECT_EQ(list.IndexOf("LINE 2"), 1);
    EXPECT_EQ(list.IndexOf("line 9"), -1);
    list.PutString(3, "last");
    EXPECT_EQ(list.Text(), "line 1\r\nline 2\r\nline 3\r\nlast\r\n");
    EXPECT_THROW(list.Strings(4), EListError);
    EXPECT_THROW(list.Delete(-1), EListError);
}

// The sorted list drops the second "one", so ignoring duplicates is the default here; after
// SetDuplicates(dupAccept) the same string is kept twice.
TEST(ThreadStringList, IgnoresDuplicatesWhenSortedAndGuardsTheList) {
    TThreadStringList list;
    TlumoStringList* items = list.LockList();
    items->SetSorted(true);
    items->Add("one");
    items->Add("one");
    list.UnlockList();
    EXPECT_EQ(list.Count(), 1);
    list.SetDuplicates(dupAccept);
    list.LockList()->Add("one");
    list.UnlockList();
    EXPECT_EQ(list.Count(), 2);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

// Case-insensitive sorted lists and hash lists fold case by the one rule of plat::LowerCase: the
// letters of the ANSI code pages, not ASCII alone.
TEST(CaseFolding, SortedStringListsAndHashListsAgree) {
    const struct {
        const char* stored;
        const char* lookedUp;
        bool found;
    } cases[] = {
        {"Energy", "ENERGY", true},
        {"\xC3\x84rger", "\xC3\xA4RGER", true},                  // Ärger / äRGER
        {"\xD0\xA1\xD1\x87\xD1\x91\xD1\x82", "\xD1\x81\xD0\xA7\xD0\x81\xD0\xA2", true},  // Счёт / сЧЁТ
        {"\xC3\x97", "\xC3\xB7", false},                            // × is no letter
    };
    // Each stored value sits in a sorted list between "m" and a non-letter three-byte string, so
    // Find must work through the list's own ordering; the hash list must give the same answer as
    // the sorted list, and the last pair is expected not to match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        TlumoStringList sorted;
        sorted.SetSorted(true);
        sorted.Add("m");
        sorted.Add(c.stored);
        sorted.Add("\xE2\x82\xAC");
        int index = -1;
        EXPECT_EQ(sorted.Find(c.lookedUp, index), c.found);
        TlumoStringWideStringHashList hashed(false);
        hashed.PutValue(c.stored, "v");
        std::string value;
        EXPECT_EQ(hashed.Find(c.lookedUp, value), c.found);
    }
}
