/*
 * Keeps raw pointers in a malloc-grown array with bounds-checked access that throws EListError,
 * and calls the virtual Notify for each non-null item that is added, replaced, deleted or
 * extracted. Null items are stored like any other but are never notified. Removal closes the gap
 * and lowers FCount before Notify runs, so an item is already out of the list when it is notified.
 * The object list deletes items on lnDeleted when it owns them.
 */
#include "common/lumoIsolatedLists.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace common {

namespace {
// Largest number of slots a list may have; keeps the byte size of the array far from overflowing.
constexpr int kMaxListSize = 0x7FFFFFFF / 16;
}  // namespace

TlumoIsolatedList::~TlumoIsolatedList() {
    // Descendants that free items clear themselves in their own destructor, while Notify still reaches them.
    std::free(FItems);
}

void TlumoIsolatedList::Error(const char* format, int value) {
    char text[64];
    // The text is cut to 63 characters; format takes one %d.
    std::snprintf(text, sizeof text, format, value);
    throw EListError(text);
}

void TlumoIsolatedList::Notify(void*, TListNotification) {}

// Capacity 100 grows to 125, 10 to 26, 0 to 4.
void TlumoIsolatedList::Grow() {
    int delta;
    if (FCapacity > 64)
        delta = FCapacity / 4;
    else if (FCapacity > 8)
        delta = 16;
    else
        delta = 4;
    SetCapacity(FCapacity + delta > kMaxListSize ? kMaxListSize : FCapacity + delta);
}

int TlumoIsolatedList::Add(void* item) {
    const int index = FCount;
    // Growing happens before anything is stored, so a throwing Grow leaves the list unchanged.
    if (index == FCapacity) Grow();
    FItems[index] = item;
    ++FCount;
    if (item) Notify(item, lnAdded);
    return index;
}

void TlumoIsolatedList::Insert(int index, void* item) {
    if (index < 0 || index > FCount) Error("List index out of bounds (%d)", index);
    if (FCount == FCapacity) Grow();
    // Inserting at FCount appends; otherwise the tail moves up one slot over overlapping memory.
    if (index < FCount)
        std::memmove(FItems + index + 1, FItems + index, sizeof(void*) * static_cast<std::size_t>(FCount - index));
    FItems[index] = item;
    ++FCount;
    if (item) Notify(item, lnAdded);
}

void* TlumoIsolatedList::Get(int index) const {
    if (index < 0 || index >= FCount) Error("List index out of bounds (%d)", index);
    return FItems[index];
}

void TlumoIsolatedList::Put(int index, void* item) {
    if (index < 0 || index >= FCount) Error("List index out of bounds (%d)", index);
    void* old = FItems[index];
    // Putting the stored pointer again sends nothing, so an owning list doesn't delete an object
    // it keeps.
    if (old == item) return;
    FItems[index] = item;
    // The slot already holds the new item when the old one is deleted.
    if (old) Notify(old, lnDeleted);
    if (item) Notify(item, lnAdded);
}

void TlumoIsolatedList::Delete(int index) {
    if (index < 0 || index >= FCount) Error("List index out of bounds (%d)", index);
    void* item = FItems[index];
    --FCount;
    if (index < FCount)
        std::memmove(FItems + index, FItems + index + 1, sizeof(void*) * static_cast<std::size_t>(FCount - index));
    if (item) Notify(item, lnDeleted);
}

int TlumoIsolatedList::IndexOf(void* item) const {
    for (int i = 0; i < FCount; ++i)
        if (FItems[i] == item) return i;
    return -1;
}

int TlumoIsolatedList::IndexOfFromEnd(void* item) const {
    for (int i = FCount - 1; i >= 0; --i)
        if (FItems[i] == item) return i;
    return -1;
}

int TlumoIsolatedList::Remove(void* item) {
    const int index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
}

// Uses lnExtracted so an owning list doesn't free the item; Extract(nullptr) removes the first
// null slot and returns null, which looks like absence.
void* TlumoIsolatedList::Extract(void* item) {
    const int index = IndexOf(item);
    if (index < 0) return nullptr;
    void* found = FItems[index];
    --FCount;
    if (index < FCount)
        std::memmove(FItems + index, FItems + index + 1, sizeof(void*) * static_cast<std::size_t>(FCount - index));
    if (found) Notify(found, lnExtracted);
    return found;
}

void TlumoIsolatedList::SetCapacity(int n) {
    // n below FCount is refused, which is why Clear lowers the count first.
    if (n < FCount || n > kMaxListSize) Error("List capacity out of bounds (%d)", n);
    if (n == FCapacity) return;
    if (n == 0) {
        std::free(FItems);
        FItems = nullptr;
    } else {
        void* grown = std::realloc(FItems, sizeof(void*) * static_cast<std::size_t>(n));
        // On failure realloc leaves FItems valid and unchanged.
        if (!grown) throw std::bad_alloc();
        FItems = static_cast<void**>(grown);
    }
    FCapacity = n;
}

void TlumoIsolatedList::SetCount(int n) {
    if (n < 0 || n > kMaxListSize) Error("List count out of bounds (%d)", n);
    if (n > FCapacity) SetCapacity(n);
    if (n > FCount) {
        // Slots added by growing are null and so send no notification.
        std::memset(FItems + FCount, 0, sizeof(void*) * static_cast<std::size_t>(n - FCount));
        FCount = n;
    } else if (WantsNotifications()) {
        // Shrink one by one from the end so that each removed item is out of the list when it is notified.
        while (FCount > n) {
            void* item = FItems[--FCount];
            if (item) Notify(item, lnDeleted);
        }
    } else {
        FCount = n;
    }
}

void TlumoIsolatedList::Clear() {
    // SetCapacity(0) would throw while items remain, so the count must drop first.
    SetCount(0);
    SetCapacity(0);
}

TlumoIsolatedObjectList::~TlumoIsolatedObjectList() { Clear(); }

void TlumoIsolatedObjectList::Notify(void* item, TListNotification action) {
    // Extracted items are never freed here, even when the list owns its objects.
    if (action == lnDeleted && FOwnsObjects) delete static_cast<TObject*>(item);
}

}  // namespace common
