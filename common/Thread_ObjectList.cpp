/*
 * Wraps each list operation in a scoped hold of the inherited lock. Add, Remove and Clear take the
 * write side and Count the read side, while LockList and LockListRead hand out the list itself for
 * callers that bracket several steps.
 */
#include "common/Thread_ObjectList.h"

namespace common {

TThreadObjectList::TThreadObjectList(bool ownsObjects) : FList(new TlumoIsolatedObjectList(ownsObjects)) {
    SetPayload(FList);
}

TThreadObjectList::~TThreadObjectList() {
    {
        TWriteLock hold(*this);  // let a thread still inside finish before the items go
        FList->Clear();
    }
    delete FList;
}

// The constructor made FList the payload, so this cast yields that list.
TlumoIsolatedObjectList* TThreadObjectList::LockList() { return static_cast<TlumoIsolatedObjectList*>(LockWrite()); }

TlumoIsolatedObjectList* TThreadObjectList::LockListRead() {
    return static_cast<TlumoIsolatedObjectList*>(LockRead());
}

int TThreadObjectList::Add(TObject* item) {
    TWriteLock hold(*this);
    return FList->Add(item);
}

int TThreadObjectList::Remove(TObject* item) {
    TWriteLock hold(*this);
    return FList->Remove(item);
}

void TThreadObjectList::Clear() {
    TWriteLock hold(*this);
    FList->Clear();
}

int TThreadObjectList::Count() {
    TReadLock hold(*this);
    return FList->Count();
}

}  // namespace common
