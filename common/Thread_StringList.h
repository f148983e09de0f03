// String list with an object slot per string, and its lock-guarded form.
//
// TlumoStringList keeps strings (UTF-8) in insertion order or, when Sorted, in ascending order by an
// case-insensitive comparison (plat::CompareText, the plug-in's one case-folding rule; exact when CaseSensitive). Duplicates decides what adding an existing
// string to a sorted list does: ignore it (the existing index is returned), accept it, or fail. The object
// slot is not owned: the list never frees what it holds there.
//
// TThreadStringList guards one TlumoStringList with the re-entrant many-readers/one-writer lock.
// Storage is a deque, so removing lines at the front (as a bounded log does) costs no shifting.
#pragma once

#include <deque>
#include <string>

#include "common/Thread_Common.h"
#include "common/lumoIsolatedLists.h"

namespace common {

enum TDuplicates : int { dupIgnore = 0, dupAccept = 1, dupError = 2 };

class TlumoStringList {
public:
    TlumoStringList() = default;
    virtual ~TlumoStringList() = default;

    int Add(const std::string& s) { return AddObject(s, nullptr); }
    int AddObject(const std::string& s, void* object);
    void Insert(int index, const std::string& s, void* object = nullptr);  // fails on a sorted list
    void Delete(int index);
    void Clear() { FItems.clear(); }

    const std::string& Strings(int index) const;
    void PutString(int index, const std::string& s);  // fails on a sorted list
    void* Objects(int index) const;
    void PutObject(int index, void* object);

    int IndexOf(const std::string& s) const;
    int IndexOfObject(const void* object) const;
    // Sorted lists: binary search; index is the match or the insertion point.
    bool Find(const std::string& s, int& index) const;

    int Count() const { return static_cast<int>(FItems.size()); }
    bool Sorted() const { return FSorted; }
    void SetSorted(bool v);
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool v);
    TDuplicates Duplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates v) { FDuplicates = v; }

    // Every string followed by CR LF.
    std::string Text() const;

    int Compare(const std::string& a, const std::string& b) const;

private:
    struct TItem {
        std::string Text;
        void* Object;
    };
    void CheckIndex(int index) const;
    void Sort();

    std::deque<TItem> FItems;
    bool FSorted = false;
    bool FCaseSensitive = false;
    TDuplicates FDuplicates = dupIgnore;
};

class TThreadStringList : public TThreadObject {
public:
    TThreadStringList();
    ~TThreadStringList() override;

    TlumoStringList* LockList();      // write side
    TlumoStringList* LockListRead();  // read side
    void UnlockList() { UnlockWrite(); }
    void UnlockListRead() { UnlockRead(); }

    void Clear();
    void SetDuplicates(TDuplicates v);
    int Count();

private:
    TlumoStringList* FList;
};

}  // namespace common
