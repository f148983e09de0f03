// Lock-guarded hash list of objects keyed by 32-bit values (the parser clients keyed by client id).
//
// A TThreadObject whose payload is a TlumoPtrUIntObjectHashList it creates; the list frees a value when its
// entry is removed or replaced. Callers bracket every access with LockRead/LockWrite and the unlocks.
#pragma once

#include "common/Thread_Common.h"
#include "common/lumoHashList.h"

namespace common {

class TThreadPtrUIntObjectHashList : public TThreadObject {
public:
    TThreadPtrUIntObjectHashList();
    ~TThreadPtrUIntObjectHashList() override;

    TlumoPtrUIntObjectHashList* LockRead() { return static_cast<TlumoPtrUIntObjectHashList*>(TThreadObject::LockRead()); }
    TlumoPtrUIntObjectHashList* LockWrite() {
        return static_cast<TlumoPtrUIntObjectHashList*>(TThreadObject::LockWrite());
    }
    int Count();  // number of entries, under the read lock

private:
    TlumoPtrUIntObjectHashList* FList;
};

}  // namespace common
