// Lock-guarded object list: a TThreadObject whose payload is a TlumoIsolatedObjectList it creates.
//
// Callers bracket every access with LockList / LockListRead and the matching unlock; Add, Remove, Clear
// and Count take the lock themselves. The lock is re-entrant, and a thread holding the read side may take
// the write side.
#pragma once

#include "common/Thread_Common.h"
#include "common/lumoIsolatedLists.h"

namespace common {

class TThreadObjectList : public TThreadObject {
public:
    explicit TThreadObjectList(bool ownsObjects = true);
    ~TThreadObjectList() override;

    TlumoIsolatedObjectList* LockList();      // write side
    TlumoIsolatedObjectList* LockListRead();  // read side
    void UnlockList() { UnlockWrite(); }
    void UnlockListRead() { UnlockRead(); }

    int Add(TObject* item);
    int Remove(TObject* item);
    void Clear();
    int Count();

private:
    TlumoIsolatedObjectList* FList;
};

}  // namespace common
