/*
 * Implements the string list on a deque of text/object pairs, plus its lock-guarded wrapper.
 * Sorted lists keep their order through Find, which AddObject and IndexOf share, and through Sort,
 * which runs when sorting is turned on or the comparison changes. Unsorted lists are searched
 * linearly. Index errors, forbidden operations on a sorted list and rejected duplicates raise
 * EListError.
 */
#include "common/Thread_StringList.h"

#include <algorithm>
#include <cstdio>

#include "platform/CodePage.h"

namespace common {

int TlumoStringList::Compare(const std::string& a, const std::string& b) const {
    // Byte-wise order, mapped to -1, 0 or 1.
    if (FCaseSensitive) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    return plat::CompareText(a, b);
}

void TlumoStringList::CheckIndex(int index) const {
    if (index < 0 || index >= Count()) {
        char text[64];
        std::snprintf(text, sizeof text, "List index out of bounds (%d)", index);
        throw EListError(text);
    }
}

bool TlumoStringList::Find(const std::string& s, int& index) const {
    int lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int c = Compare(FItems[static_cast<std::size_t>(mid)].Text, s);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            // Unless duplicates are accepted, a match ends the search: lo = mid with hi = mid - 1
            // exits the loop. With dupAccept the search keeps narrowing left, so index ends at the
            // first equal string. When nothing matches, lo is the insertion point; in ["a","c"],
            // searching "b" ends with lo 1.
            if (c == 0) {
                found = true;
                if (FDuplicates != dupAccept) lo = mid;  // any match will do
            }
        }
    }
    index = lo;
    return found;
}

int TlumoStringList::AddObject(const std::string& s, void* object) {
    // Unsorted lists append. Sorted lists insert at Find's index, so with dupAccept a duplicate
    // goes before the equal strings already present.
    int index = Count();
    if (FSorted) {
        if (Find(s, index)) {
            if (FDuplicates == dupIgnore) return index;
            if (FDuplicates == dupError) throw EListError("String list does not allow duplicates");
        }
    }
    FItems.insert(FItems.begin() + index, TItem{s, object});
    return index;
}

void TlumoStringList::Insert(int index, const std::string& s, void* object) {
    if (FSorted) throw EListError("Operation not allowed on sorted list");
    // index == Count is allowed and appends; outside 0..Count, CheckIndex is called only to raise
    // the error.
    if (index < 0 || index > Count()) CheckIndex(index);
    FItems.insert(FItems.begin() + index, TItem{s, object});
}

void TlumoStringList::Delete(int index) {
    CheckIndex(index);
    if (index == 0)
        FItems.pop_front();
    else
        FItems.erase(FItems.begin() + index);
}

const std::string& TlumoStringList::Strings(int index) const {
    CheckIndex(index);
    return FItems[static_cast<std::size_t>(index)].Text;
}

void TlumoStringList::PutString(int index, const std::string& s) {
    if (FSorted) throw EListError("Operation not allowed on sorted list");
    CheckIndex(index);
    FItems[static_cast<std::size_t>(index)].Text = s;
}

void* TlumoStringList::Objects(int index) const {
    CheckIndex(index);
    return FItems[static_cast<std::size_t>(index)].Object;
}

void TlumoStringList::PutObject(int index, void* object) {
    CheckIndex(index);
    FItems[static_cast<std::size_t>(index)].Object = object;
}

int TlumoStringList::IndexOf(const std::string& s) const {
    if (FSorted) {
        int index;
        return Find(s, index) ? index : -1;
    }
    for (int i = 0; i < Count(); ++i)
        if (Compare(FItems[static_cast<std::size_t>(i)].Text, s) == 0) return i;
    return -1;
}

int TlumoStringList::IndexOfObject(const void* object) const {
    for (int i = 0; i < Count(); ++i)
        if (FItems[static_cast<std::size_t>(i)].Object == object) return i;
    return -1;
}

void TlumoStringList::Sort() {
    std::stable_sort(FItems.begin(), FItems.end(),
                     [this](const TItem& a, const TItem& b) { return Compare(a.Text, b.Text) < 0; });
}

void TlumoStringList::SetSorted(bool v) {
    // Sorting happens only on the change to sorted; turning it off keeps the current order.
    if (v && !FSorted) Sort();
    FSorted = v;
}

void TlumoStringList::SetCaseSensitive(bool v) {
    if (v == FCaseSensitive) return;
    FCaseSensitive = v;
    // A new comparison can change the order, so a sorted list is sorted again. The sort is stable,
    // so equal strings keep their relative order.
    if (FSorted) Sort();
}

std::string TlumoStringList::Text() const {
    std::size_t size = 0;
    // Exact length: each string plus two bytes for CR LF.
    for (const TItem& item : FItems) size += item.Text.size() + 2;
    std::string out;
    out.reserve(size);
    for (const TItem& item : FItems) {
        out += item.Text;
        out += "\r\n";
    }
    return out;
}

TThreadStringList::TThreadStringList() : FList(new TlumoStringList()) {
    FList->SetDuplicates(dupIgnore);
    SetPayload(FList);
}

TThreadStringList::~TThreadStringList() {
    {
        // Taking the write side lets a thread still holding the list finish before it is emptied
        // and deleted.
        TWriteLock hold(*this);
        FList->Clear();
    }
    delete FList;
}

TlumoStringList* TThreadStringList::LockList() { return static_cast<TlumoStringList*>(LockWrite()); }

TlumoStringList* TThreadStringList::LockListRead() { return static_cast<TlumoStringList*>(LockRead()); }

void TThreadStringList::Clear() {
    TWriteLock hold(*this);
    FList->Clear();
}

void TThreadStringList::SetDuplicates(TDuplicates v) {
    TWriteLock hold(*this);
    FList->SetDuplicates(v);
}

int TThreadStringList::Count() {
    TReadLock hold(*this);
    return FList->Count();
}

}  // namespace common
