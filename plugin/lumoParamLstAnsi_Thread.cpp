// Lock-guarded named-value list.
#include "plugin/lumoParamLstAnsi_Thread.h"

namespace lumo {

// SetPayload gives the base this owned list, so LockRead and LockWrite return it; the destructor
// deletes it.
TlumoThreadParamsList::TlumoThreadParamsList() : common::TThreadObject(nullptr), FList(new TlumoParamsList()) {
    SetPayload(FList);
}

TlumoThreadParamsList::~TlumoThreadParamsList() { delete FList; }

}  // namespace lumo
