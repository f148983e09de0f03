// A named-value list guarded by a many-readers/one-writer lock, for lists that several threads share.
#pragma once

#include "common/Thread_Common.h"
#include "plugin/lumoParamLstAnsi.h"

namespace lumo {

// Creates and owns one TlumoParamsList; LockRead/LockWrite return it (as void*, see List helpers below).
class TlumoThreadParamsList : public common::TThreadObject {
public:
    TlumoThreadParamsList();
    ~TlumoThreadParamsList() override;

    TlumoParamsList* LockListRead() { return static_cast<TlumoParamsList*>(LockRead()); }
    void UnlockListRead() { UnlockRead(); }
    TlumoParamsList* LockList() { return static_cast<TlumoParamsList*>(LockWrite()); }
    void UnlockList() { UnlockWrite(); }

private:
    TlumoParamsList* FList;
};

}  // namespace lumo
