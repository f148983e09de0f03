#include "common/Thread_HashList.h"

namespace common {

TThreadPtrUIntObjectHashList::TThreadPtrUIntObjectHashList() : FList(new TlumoPtrUIntObjectHashList(true)) {
    SetPayload(FList);
}

TThreadPtrUIntObjectHashList::~TThreadPtrUIntObjectHashList() {
    {
        TWriteLock hold(*this);  // let a thread still inside finish before the values go
        FList->Clear();
    }
    delete FList;
}

int TThreadPtrUIntObjectHashList::Count() {
    TReadLock hold(*this);
    return FList->Size();
}

}  // namespace common
