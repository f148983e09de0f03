// Pointer lists with their own growth rule, independent of any library list class.
//
// TlumoIsolatedList holds untyped pointers. Descendants learn of every added, extracted and deleted item
// through Notify; the base class ignores the notifications. TlumoIsolatedObjectList frees an item when it is
// deleted (when it owns its objects), never when it is extracted.
//
// Growth when adding to a full list: capacity + capacity/4 above 64, + 16 above 8, else + 4.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/Thread_Common.h"

namespace common {

// List errors carry the offending number in the message.
class EListError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

enum TListNotification : int { lnAdded = 0, lnExtracted = 1, lnDeleted = 2 };

class TlumoIsolatedList {
public:
    TlumoIsolatedList() = default;
    virtual ~TlumoIsolatedList();
    TlumoIsolatedList(const TlumoIsolatedList&) = delete;
    TlumoIsolatedList& operator=(const TlumoIsolatedList&) = delete;

    int Add(void* item);
    void Insert(int index, void* item);
    void* Get(int index) const;
    void Put(int index, void* item);
    void Delete(int index);
    int IndexOf(void* item) const;
    int IndexOfFromEnd(void* item) const;
    int Remove(void* item);      // deletes the first occurrence; its index or -1
    void* Extract(void* item);   // removes the first occurrence without freeing it; the item or null
    void SetCapacity(int n);
    void SetCount(int n);
    void Clear();

    int Count() const { return FCount; }
    int Capacity() const { return FCapacity; }
    void* operator[](int index) const { return Get(index); }

protected:
    virtual void Notify(void* item, TListNotification action);
    // Whether Notify does anything: lets the base skip the per-item calls of SetCount and Clear.
    virtual bool WantsNotifications() const { return false; }
    void Grow();
    [[noreturn]] static void Error(const char* format, int value);

private:
    void** FItems = nullptr;
    int FCount = 0;
    int FCapacity = 0;
};

class TlumoIsolatedObjectList : public TlumoIsolatedList {
public:
    explicit TlumoIsolatedObjectList(bool ownsObjects = true) : FOwnsObjects(ownsObjects) {}
    ~TlumoIsolatedObjectList() override;

    int Add(TObject* item) { return TlumoIsolatedList::Add(item); }
    void Insert(int index, TObject* item) { TlumoIsolatedList::Insert(index, item); }
    TObject* Get(int index) const { return static_cast<TObject*>(TlumoIsolatedList::Get(index)); }
    TObject* operator[](int index) const { return Get(index); }
    int IndexOf(TObject* item) const { return TlumoIsolatedList::IndexOf(item); }
    int Remove(TObject* item) { return TlumoIsolatedList::Remove(item); }
    TObject* Extract(TObject* item) { return static_cast<TObject*>(TlumoIsolatedList::Extract(item)); }

    bool OwnsObjects() const { return FOwnsObjects; }
    void SetOwnsObjects(bool v) { FOwnsObjects = v; }

protected:
    void Notify(void* item, TListNotification action) override;
    bool WantsNotifications() const override { return true; }

private:
    bool FOwnsObjects;
};

}  // namespace common
