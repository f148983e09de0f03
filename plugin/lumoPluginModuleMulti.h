// Base of the objects an instance keeps per peer connection (the parser clients). It carries the owner it
// was made for and a command hook whose default answers "not handled" (-2); the clients add the rest.
#pragma once

#include <cstdint>
#include <string>

#include "common/Thread_Common.h"
#include "plugin/lumoPluginCallRec.h"

// A common::TObject, so that the lock-guarded lists of the framework can own and free the clients.
class TlumoPluginMulti : public common::TObject {
public:
    explicit TlumoPluginMulti(intptr_t owner) : FOwner(owner) {}
    ~TlumoPluginMulti() override = default;
    TlumoPluginMulti(const TlumoPluginMulti&) = delete;
    TlumoPluginMulti& operator=(const TlumoPluginMulti&) = delete;

    // A command addressed to this object; result stays -2 when it does not handle it.
    virtual void Command(const std::string& /*command*/, int32_t& result, lumo::TPluginCallRec* /*rec*/) {
        result = lumo::prNotHandled;
    }

    intptr_t Owner() const { return FOwner; }

protected:
    intptr_t FOwner;
};
