// The process-wide instance registry, call references and the shutdown procedure list.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/Thread_ObjectList.h"
#include "platform/Messages.h"
#include "platform/Tick.h"
#include "plugin/lumoPluginModule.h"
#include "plugin/lumoPluginModule_Internal.h"

namespace {

// The registry does not own its instances: FreePluginInstance and finalisation destroy them once every
// call in flight has left.
std::atomic<common::TThreadObjectList*> gRegistry{nullptr};
std::atomic<TlumoPluginClass> gPluginClass{nullptr};

struct TShutdownList {
    common::TThreadObject Lock;
    std::vector<void (*)()> Procs;
};
std::atomic<TShutdownList*> gShutdown{nullptr};

// Instances the calling thread holds call references on, so that FreePluginInstance issued from inside
// a call of the same instance does not wait for itself.
thread_local std::vector<const TlumoPlugin*> tHeld;

struct TLibraryLifetime {
    TLibraryLifetime() {
        gRegistry.store(new common::TThreadObjectList(false));
        // An application may have installed its class already (static initialisation order across files
        // is not fixed): only an empty slot gets the default.
        TlumoPluginClass none = nullptr;
        gPluginClass.compare_exchange_strong(none, &NewPluginOf<TlumoPlugin>);
    }
    ~TLibraryLifetime() {
        // Take the registry out of its global first so that late calls find nothing.
        common::TThreadObjectList* reg = gRegistry.exchange(nullptr);
        if (reg) {
            std::vector<TlumoPlugin*> left;
            auto* list = reg->LockList();
            for (int i = 0; i < list->Count(); ++i) left.push_back(static_cast<TlumoPlugin*>(list->Get(i)));
            list->Clear();
            reg->UnlockList();
            for (TlumoPlugin* p : left) lumo::DestroyInstance(p);
            delete reg;
        }
        // Procedures still registered are not run at finalisation.
        delete gShutdown.exchange(nullptr);
    }
};
TLibraryLifetime gLifetime;

}  // namespace

void SetPluginClass(TlumoPluginClass cls) { gPluginClass.store(cls ? cls : &NewPluginOf<TlumoPlugin>); }
TlumoPluginClass GetPluginClass() { return gPluginClass.load(); }

void RegisterShutdownProc(void (*proc)()) {
    if (!proc) return;
    TShutdownList* list = gShutdown.load();
    if (!list) {
        auto* fresh = new TShutdownList;
        if (gShutdown.compare_exchange_strong(list, fresh)) {
            list = fresh;
        } else {
            delete fresh;  // another thread created it first; list holds that one
        }
    }
    common::TWriteLock lock(list->Lock);
    list->Procs.push_back(proc);
}

namespace lumo {

bool RegistryExists() { return gRegistry.load() != nullptr; }

uint32_t NewInstanceHandle() {
    // Handles start far from small numbers and from the addresses a host might hold by mistake; they only
    // ever count up.
    static std::atomic<uint32_t> next{0x10000001u};
    uint32_t h = next.load();
    do {
        if (h == 0) return 0;  // used up: the library must be reloaded
    } while (!next.compare_exchange_weak(h, h + 1));
    return h;
}

int InstanceCount() {
    common::TThreadObjectList* reg = gRegistry.load();
    return reg ? reg->Count() : 0;
}

TlumoPlugin* FindInstanceIf(const std::function<bool(TlumoPlugin&)>& fn) {
    common::TThreadObjectList* reg = gRegistry.load();
    if (!reg) return nullptr;
    TlumoPlugin* found = nullptr;
    auto* list = reg->LockListRead();
    try {
        for (int i = 0; i < list->Count() && !found; ++i) {
            auto* p = static_cast<TlumoPlugin*>(list->Get(i));
            if (fn(*p)) found = p;
        }
    } catch (...) {
        reg->UnlockListRead();
        throw;
    }
    reg->UnlockListRead();
    return found;
}

bool AddInstance(TlumoPlugin* p) {
    common::TThreadObjectList* reg = gRegistry.load();
    if (!reg) return false;
    reg->Add(p);
    return true;
}

TlumoPlugin* RemoveInstance(uint32_t handle) {
    common::TThreadObjectList* reg = gRegistry.load();
    if (!reg || handle == 0) return nullptr;
    TlumoPlugin* found = nullptr;
    auto* list = reg->LockList();
    for (int i = 0; i < list->Count(); ++i) {
        auto* p = static_cast<TlumoPlugin*>(list->Get(i));
        if (p->FHandle == handle) {
            found = p;
            list->Extract(p);
            break;
        }
    }
    reg->UnlockList();
    return found;
}

void DestroyInstance(TlumoPlugin* p) {
    // Errors of the destruction hook are reported by FreePluginInstance; here they are swallowed.
    try {
        p->BeforeDestruction();
    } catch (...) {
    }
    delete p;
}

int32_t FreeInstance(TlumoPlugin* p, uint32_t waitMs) {
    bool selfHeld = std::find(tHeld.begin(), tHeld.end(), p) != tHeld.end();
    {
        std::unique_lock<std::mutex> lk(p->FCallMutex);
        // A thread that frees an instance from inside one of its own calls cannot wait for itself; the
        // destruction then runs when its last call leaves.
        if (!selfHeld && p->FCallRefs > 0) {
            uint64_t deadline = plat::GetTickCount64() + waitMs;
            while (p->FCallRefs > 0) {
                lk.unlock();
                plat::PumpMessages();
                lk.lock();
                if (p->FCallRefs == 0) break;
                uint64_t now = plat::GetTickCount64();
                if (now >= deadline) break;
                p->FCallDone.wait_for(lk, std::chrono::milliseconds(std::min<uint64_t>(deadline - now, 10)));
            }
        }
        if (p->FCallRefs > 0) {
            p->FFreePending = true;
            return 0;
        }
    }
    int32_t result = 0;
    try {
        p->BeforeDestruction();
    } catch (...) {
        result = -3;
    }
    delete p;
    return result;
}

std::vector<void (*)()>* TakeShutdownList(void** owner) {
    TShutdownList* list = gShutdown.exchange(nullptr);
    *owner = list;
    return list ? &list->Procs : nullptr;
}

void RunShutdownList(void* owner) {
    auto* list = static_cast<TShutdownList*>(owner);
    if (!list) return;
    {
        common::TReadLock lock(list->Lock);
        for (auto proc : list->Procs) {
            try {
                proc();
            } catch (...) {
            }
        }
    }
    delete list;
}

}  // namespace lumo

TlumoPluginCallRef::TlumoPluginCallRef(uint32_t handle) {
    common::TThreadObjectList* reg = gRegistry.load();
    if (!reg || handle == 0) return;
    auto* list = reg->LockListRead();
    for (int i = 0; i < list->Count(); ++i) {
        auto* p = static_cast<TlumoPlugin*>(list->Get(i));
        if (p->FHandle == handle) {
            std::lock_guard<std::mutex> lk(p->FCallMutex);
            ++p->FCallRefs;
            FPlugin = p;
            break;
        }
    }
    reg->UnlockListRead();
    if (FPlugin) tHeld.push_back(FPlugin);
}

TlumoPluginCallRef::~TlumoPluginCallRef() {
    if (!FPlugin) return;
    auto it = std::find(tHeld.rbegin(), tHeld.rend(), FPlugin);
    if (it != tHeld.rend()) tHeld.erase(std::next(it).base());
    bool destroy = false;
    {
        std::lock_guard<std::mutex> lk(FPlugin->FCallMutex);
        --FPlugin->FCallRefs;
        if (FPlugin->FCallRefs == 0) {
            destroy = FPlugin->FFreePending;
            FPlugin->FCallDone.notify_all();
        }
    }
    if (destroy) lumo::DestroyInstance(FPlugin);
}
