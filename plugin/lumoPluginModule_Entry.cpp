// The eight exported entry points and the call scope around each call.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/CodePage.h"
#include "platform/Debug.h"
#include "platform/Messages.h"
#include "platform/Tick.h"
#include "plugin/lumoPluginModule.h"
#include "plugin/lumoPluginModule_Internal.h"

using lumo::RecGet;
using lumo::RecSet;
using lumo::TPluginCallRec;
namespace rec = lumo::rec;

// Implements the exported functions through which a host creates, queries, drives and frees plugin
// instances. Each export calls one static member of TlumoPluginEntry and catches every exception.
// Instances are found by the 32-bit handle in the record's Instance field, and TlumoPluginCallRef
// holds the instance for the length of the call. TPluginCallRecIntf is a call scope: Enter
// rewrites the record's Params, Data and Result fields so instance code sees list interfaces, and
// Leave (also run by the destructor) restores the host's values from a byte copy taken at Enter.
// Process counts running calls in FBusy, and ProcessCallData applies the Data flags around the
// instance's OnProcessData handler.
#define LUMO_EXPORT LUMO_ENTRY

namespace {

// Longest time, in milliseconds, that Process waits for an unloaded instance's running calls.
constexpr uint32_t kUnloadWaitMs = 30000;
// Sleep interval between checks of FBusy during that wait.
constexpr uint32_t kUnloadCheckMs = 50;
// Wait limit handed to FreeInstance when an instance is freed.
constexpr uint32_t kFreeWaitMs = 30000;
// Message number sent through NotifyHost to instances loaded on another thread after their options
// changed.
constexpr uint32_t kMsgOptionsChanged = 1812;

// Execute and Process accept a record only when it is non-null, its Size field equals kCallRecSize
// exactly and Params is non-zero. A record of any other size is refused.
bool ValidCall(const TPluginCallRec* r) {
    return r && RecGet<uint32_t>(r, rec::Size) == lumo::kCallRecSize && RecGet<uint32_t>(r, rec::Params) != 0;
}

// Rethrows the captured exception to read its text: std::exception gives what(), anything else the
// fixed "Unknown error". Every caller passes std::current_exception() from inside a catch block,
// so the pointer is never null.
std::string ExceptionText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "Unknown error";
    }
}

// The list interface held by the variable a kind-9 slot designates.
lumo::IlumoParamsListW* SlotInterface(const TPluginCallRec* r, size_t slot) {
    // Only an interface-kind slot holds a variable address; any other kind gives nullptr.
    if (RecGet<uint8_t>(r, slot + rec::SlotKind) != lumo::kindInterface) return nullptr;
    uint32_t var = RecGet<uint32_t>(r, slot + rec::SlotValue);
    if (!var) return nullptr;
    lumo::IlumoParamsListW* intf = nullptr;
    // The slot value is the 32-bit address of a variable holding the interface pointer, and memcpy
    // reads it without assuming alignment. No reference is added, so the caller must not Release
    // the result.
    std::memcpy(&intf, reinterpret_cast<const void*>(static_cast<uintptr_t>(var)), sizeof(intf));
    return intf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Call scope

TPluginCallRecIntf::~TPluginCallRecIntf() { Leave(); }

bool TPluginCallRecIntf::Enter(TPluginCallRec* r) {
    // Leave runs first, so a reused scope restores the previous record before it takes a new one.
    // A null record leaves FActive false, which makes the later Leave do nothing.
    Leave();
    FRec = r;
    if (!r) return true;
    FActive = true;
    // The byte copy is taken before any rewrite. Leave restores Flags, Params and the slot fields
    // from it.
    std::memcpy(FCopy, r, lumo::kCallRecSize);

    bool ok = true;
    uint32_t params = RecGet<uint32_t>(r, rec::Params);
    lumo::IlumoParamsListA* intf = nullptr;
    switch (lumo::ClassifyParams(params, &intf)) {
        case lumo::TParamsKind::None:
            break;
        case lumo::TParamsKind::NativeList: {
            // A native list is wrapped. The scope holds the ANSI interface reference, and Leave
            // releases it.
            auto* wrap = new lumo::TlumoParamsListWrap(reinterpret_cast<lumo::TlumoParamsList*>(params));
            FParams = wrap->IntfA();
            FWrapped = true;
            break;
        }
        case lumo::TParamsKind::Interface:
            // The host's interface, as answered for the ANSI list identifier, with our reference.
            FParams = intf;
            // The flag marks the Params as an interface for the call. Leave restores the whole
            // Flags byte from the copy, which clears it again.
            RecSet<uint8_t>(r, rec::Flags, RecGet<uint8_t>(r, rec::Flags) | lumo::kFlagInterfaceParams);
            break;
        case lumo::TParamsKind::Invalid:
            // Params keeps the host's value and Enter reports failure, but the Data and Result
            // slots are still processed below.
            ok = false;
            break;
    }
    if (FParams) {
        // Params designates our own variable for the duration of the call, so instance code always finds an
        // IlumoParamsListA there; the host's value is put back when the call ends.
        FParamsVar = FParams;
        // The address of FParamsVar is stored in 32 bits, so the scope must outlive every use of
        // the record during the call.
        RecSet<uint32_t>(r, rec::Params, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&FParamsVar)));
    }

    // Index 0 is Data and index 1 is Result; BlankSlot and Leave use the same mapping.
    const size_t slots[2] = {rec::Data, rec::Result};
    for (int i = 0; i < 2; ++i) {
        uint8_t kind = RecGet<uint8_t>(r, slots[i] + rec::SlotKind);
        uint32_t value = RecGet<uint32_t>(r, slots[i] + rec::SlotValue);
        // An empty slot is left untouched whatever its kind.
        if (value == 0) continue;
        if (kind == lumo::kindInterface) {
            // A list interface variable of the host's own: checked before anything reads through it.
            if (!lumo::IsListInterfaceVar(value)) BlankSlot(i);
            continue;
        }
        // Any other kind passes through unchanged.
        if (kind != lumo::kindNativeList && kind != lumo::kindNativeListNoSig) continue;
        // Both kinds must hold a live list. Anything else is hidden for the call, so that no reader of the
        // slot follows the address.
        int32_t sig = 0;
        // The first four bytes are read through SafeRead. A read failure or a mismatched signature
        // hides the slot.
        if (!lumo::SafeRead(value, &sig, sizeof(sig)) || sig != lumo::kParamsListSignature) {
            BlankSlot(i);
            continue;
        }
        auto* wrap = new lumo::TlumoParamsListWrap(reinterpret_cast<lumo::TlumoParamsList*>(value));
        FSlot[i] = wrap->IntfW();
        FSlotVar[i] = FSlot[i];
        RecSet<uint8_t>(r, slots[i] + rec::SlotKind, lumo::kindInterface);
        // For example, a Data slot holding a native list leaves with kind kindInterface and value
        // &FSlotVar[0]. Leave recognises that address and puts the host's kind and value back.
        RecSet<uint32_t>(r, slots[i] + rec::SlotValue, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&FSlotVar[i])));
    }
    // Only invalid Params makes Enter fail; hidden slots do not.
    return ok;
}

// Zeroes the slot's kind and value. FBlanked lets Leave restore the host's value if the call
// leaves the slot empty.
void TPluginCallRecIntf::BlankSlot(int i) {
    const size_t slot = i == 0 ? rec::Data : rec::Result;
    RecSet<uint8_t>(FRec, slot + rec::SlotKind, 0);
    RecSet<uint32_t>(FRec, slot + rec::SlotValue, 0);
    FBlanked[i] = true;
}

void TPluginCallRecIntf::Leave() {
    // The guard lets Leave run twice: ProcessCallData calls it explicitly, and the destructor
    // calls it again.
    if (!FActive) return;
    FActive = false;
    TPluginCallRec* r = FRec;
    RecSet<uint8_t>(r, rec::Flags, FCopy[rec::Flags]);
    if (FParams) {
        // Params is restored only when the scope replaced it. Release then drops the reference the
        // scope held, whether a wrapper or the host's interface.
        std::memcpy(reinterpret_cast<uint8_t*>(r) + rec::Params, FCopy + rec::Params, 4);
        FParams->Release();
        FParams = nullptr;
        FParamsVar = nullptr;
    }
    FWrapped = false;

    // A slot that still designates one of this scope's variables (or was emptied) gets the host's list
    // back: the variables die with the scope. A slot the call filled with an output block stays.
    const size_t slots[2] = {rec::Data, rec::Result};
    for (int i = 0; i < 2; ++i) {
        // Only slots still of the interface kind are checked; a slot the call changed to another
        // kind keeps what the call wrote.
        if (RecGet<uint8_t>(r, slots[i] + rec::SlotKind) != lumo::kindInterface) continue;
        uint32_t value = RecGet<uint32_t>(r, slots[i] + rec::SlotValue);
        int from = -1;
        for (int j = 0; j < 2; ++j)
            if (FSlot[j] && value == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&FSlotVar[j]))) from = j;
        // A value of zero in a slot the scope had wrapped means the call emptied it, and the
        // host's own list goes back.
        if (from < 0 && value == 0 && FSlot[i]) from = i;
        if (from < 0) continue;
        std::memcpy(reinterpret_cast<uint8_t*>(r) + slots[i] + rec::SlotKind, FCopy + slots[from] + rec::SlotKind, 1);
        // Only the kind byte and the 4-byte value are restored from the copy; SlotSize is left as
        // the call set it.
        std::memcpy(reinterpret_cast<uint8_t*>(r) + slots[i] + rec::SlotValue, FCopy + slots[from] + rec::SlotValue, 4);
    }
    for (int i = 0; i < 2; ++i) {
        // The wrappers are released only after every slot that pointed at them has been restored.
        if (FSlot[i]) FSlot[i]->Release();
        FSlot[i] = nullptr;
        FSlotVar[i] = nullptr;
        // A slot hidden for the call and left empty by it gets the host's value back.
        if (FBlanked[i] && RecGet<uint8_t>(r, slots[i] + rec::SlotKind) == 0 &&
            RecGet<uint32_t>(r, slots[i] + rec::SlotValue) == 0) {
            std::memcpy(reinterpret_cast<uint8_t*>(r) + slots[i] + rec::SlotKind, FCopy + slots[i] + rec::SlotKind, 1);
            std::memcpy(reinterpret_cast<uint8_t*>(r) + slots[i] + rec::SlotValue, FCopy + slots[i] + rec::SlotValue, 4);
        }
        FBlanked[i] = false;
    }
    FRec = nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Instance side of the entry points

class TlumoPluginEntry {
public:
    // Each member backs one export below; the export adds only the catch-all.
    static int32_t Create(TPluginCallRec* r);
    static int32_t Free(TPluginCallRec* r);
    static uint8_t ModuleInfo(TPluginCallRec* r, uint8_t* info, uint32_t* required);
    static void GetOptionsDialog(TPluginCallRec* r);
    static void ShowOptionsDialog(TPluginCallRec* r);
    static int32_t Execute(TPluginCallRec* r);
    static int32_t Process(TPluginCallRec* r);
    static int32_t GetLog(TPluginCallRec* r);
};

int32_t TlumoPluginEntry::Create(TPluginCallRec* r) {
    // A record whose Instance is already non-zero is refused, so a live handle is never
    // overwritten.
    if (!r || RecGet<uint32_t>(r, rec::Instance) != 0) return lumo::prInvalid;
    // The scope lasts through construction and restores the record when Create returns.
    TPluginCallRecIntf scope;
    // A Params value that is neither a list nor a list interface is refused: nothing would read it safely.
    if (!scope.Enter(r)) return lumo::prInvalid;
    if (!lumo::RegistryExists()) return lumo::prInvalid;
    TlumoPlugin* p = nullptr;
    try {
        // The factory from GetPluginClass is called with the record. If it throws, p is still
        // null; if AfterConstruction throws, the half-built instance is destroyed.
        p = GetPluginClass()(r);
        p->AfterConstruction();
    } catch (...) {
        if (p) lumo::DestroyInstance(p);
        return lumo::prInvalid;
    }
    // Handle 0 counts as failure, because 0 in Instance means no instance.
    p->FHandle = lumo::NewInstanceHandle();
    if (p->FHandle == 0 || !lumo::AddInstance(p)) {
        lumo::DestroyInstance(p);
        return lumo::prInvalid;
    }
    // The handle is written back only after registration succeeded.
    RecSet<uint32_t>(r, rec::Instance, static_cast<uint32_t>(p->FHandle));
    return lumo::prOk;
}

int32_t TlumoPluginEntry::Free(TPluginCallRec* r) {
    if (!r) return lumo::prInvalid;
    // An unload notice in the Data slot runs the shutdown list instead of freeing an instance.
    // RunShutdownList runs only when TakeShutdownList hands over a list.
    if (RecGet<uint8_t>(r, rec::Data + rec::SlotKind) == lumo::kindUnload &&
        RecGet<uint32_t>(r, rec::Data + rec::SlotValue) == lumo::kUnloadNotice) {
        void* owner = nullptr;
        if (lumo::TakeShutdownList(&owner)) {
            // With no instance left the crash-reporting watchdog would be stopped here; this platform has none.
            lumo::RunShutdownList(owner);
        }
        return lumo::prOk;
    }
    uint32_t handle = RecGet<uint32_t>(r, rec::Instance);
    if (handle == 0 || !lumo::RegistryExists()) return lumo::prInvalid;
    // The instance leaves the registry before it is freed, so new lookups by this handle fail.
    // FreeInstance's result, bounded by kFreeWaitMs, is returned.
    TlumoPlugin* p = lumo::RemoveInstance(handle);
    if (!p) return lumo::prInvalid;
    return lumo::FreeInstance(p, kFreeWaitMs);
}

uint8_t TlumoPluginEntry::ModuleInfo(TPluginCallRec* r, uint8_t* info, uint32_t* required) {
    // The required size is zeroed first, so every early return reports 0.
    if (required) RecSet<uint32_t>(required, 0, 0);
    if (!r) return 0;
    TlumoPluginCallRef ref(RecGet<uint32_t>(r, rec::Instance));
    if (!ref) return 0;
    TlumoPlugin* p = ref.get();
    std::string name, cmds;
    p->ModuleInfoTexts(name, cmds);
    // A name that is not valid UTF-8 is converted from the ANSI code page; the command text is
    // copied as it stands.
    if (!plat::IsValidUtf8(name)) name = plat::AnsiToUtf8(name);
    // For example, a three-byte name and ten bytes of commands need kModuleInfoHeaderSize + 13
    // bytes.
    uint32_t need = lumo::kModuleInfoHeaderSize + static_cast<uint32_t>(name.size() + cmds.size());
    if (required) RecSet<uint32_t>(required, 0, need);
    if (!info) return 0;
    // The first four bytes of info hold the caller's capacity; the memset below clears the rest of
    // the header and keeps them.
    uint32_t avail = RecGet<uint32_t>(info, 0);
    if (avail < lumo::kModuleInfoHeaderSize) return 0;
    std::memset(info + 4, 0, lumo::kModuleInfoHeaderSize - 4);
    // The low three bits of FOptions go into bits 16 to 18. For example, FOptions 5 adds 0x50000
    // to FCapabilities.
    RecSet<uint32_t>(info, offsetof(lumo::TPluginModuleInfo, Capabilities),
                     p->FCapabilities | (static_cast<uint32_t>(p->FOptions & 0x07) << 16));
    RecSet<uint32_t>(info, offsetof(lumo::TPluginModuleInfo, InterfaceVersion), 4);
    RecSet<float>(info, offsetof(lumo::TPluginModuleInfo, ModuleVersion), p->FModuleVersion);
    RecSet<uint8_t>(info, offsetof(lumo::TPluginModuleInfo, InfoFlag), p->FInfoFlag);
    // The header is filled even when the texts do not fit. The return of 0 and the required size
    // let the caller retry with a larger buffer.
    if (avail < need) return 0;
    // Name and commands follow the header back to back with no terminator. NameText and
    // CommandsText hold 32-bit addresses into the caller's buffer.
    uint8_t* text = info + lumo::kModuleInfoHeaderSize;
    if (!name.empty()) {
        std::memcpy(text, name.data(), name.size());
        RecSet<uint32_t>(info, offsetof(lumo::TPluginModuleInfo, NameLength), static_cast<uint32_t>(name.size()));
        RecSet<uint32_t>(info, offsetof(lumo::TPluginModuleInfo, NameText),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)));
    }
    if (!cmds.empty()) {
        uint8_t* c = text + name.size();
        std::memcpy(c, cmds.data(), cmds.size());
        RecSet<uint32_t>(info, offsetof(lumo::TPluginModuleInfo, CommandsLength), static_cast<uint32_t>(cmds.size()));
        RecSet<uint32_t>(info, offsetof(lumo::TPluginModuleInfo, CommandsText),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)));
    }
    return 1;
}

// The options dialog package is not part of this module yet: an instance that is found reports
// "nothing to deliver".
void TlumoPluginEntry::GetOptionsDialog(TPluginCallRec* r) {
    if (!r) return;
    // Result reads status 1 when the instance is not found and 2 when it is.
    RecSet<uint8_t>(r, rec::Result + rec::SlotKind, lumo::kindStatus);
    RecSet<int32_t>(r, rec::Result + rec::SlotSize, 0);
    RecSet<uint32_t>(r, rec::Result + rec::SlotValue, 1);
    TlumoPluginCallRef ref(RecGet<uint32_t>(r, rec::Instance));
    if (!ref) return;
    RecSet<uint32_t>(r, rec::Result + rec::SlotValue, 2);
}

void TlumoPluginEntry::ShowOptionsDialog(TPluginCallRec* r) {
    if (!r) return;
    RecSet<uint8_t>(r, rec::Result + rec::SlotKind, lumo::kindStatus);
    // Result status goes from 2 (instance not found) to 3 (no handler) to 4 (dialog running). It
    // ends as 1 or 0 for changed or unchanged. An exception before that last write leaves 4.
    RecSet<int32_t>(r, rec::Result + rec::SlotSize, 4);
    RecSet<uint32_t>(r, rec::Result + rec::SlotValue, 2);
    TlumoPluginCallRef ref(RecGet<uint32_t>(r, rec::Instance));
    if (!ref) return;
    TlumoPlugin* p = ref.get();
    if (!p->OnShowOptionsDialog) {
        RecSet<uint32_t>(r, rec::Result + rec::SlotValue, 3);
        return;
    }
    TPluginCallRecIntf scope;
    // A failed Enter does not stop the dialog; only the parameter reading below is skipped.
    bool paramsOk = scope.Enter(r);
    RecSet<uint32_t>(r, rec::Result + rec::SlotValue, 4);
    // The guard clears the dialog fields on every exit. It is declared after the scope, so it runs
    // before the scope's Leave.
    struct TDialogGuard {
        TlumoPlugin* P;
        ~TDialogGuard() {
            P->FDialogActive = false;
            P->FDialogParams = nullptr;
            P->FDialogFlags = 0;
        }
    } guard{p};
    try {
        if (paramsOk && scope.Params()) {
            TlumoPluginParams params(scope.Params());
            p->SetIniFile(params.GetValue("INI-FILE").AsStringOrEmpty());
            p->LanguageCheck(params);
            // OWNER-FORM is taken only when present and is truncated to 32 bits.
            if (plat::Variant v = params.GetValue("OWNER-FORM"); !v.IsEmptyOrNull())
                p->FOwnerForm = static_cast<uint32_t>(v.AsInt64());
        }
        p->FDialogActive = true;
        p->FDialogFlags = RecGet<uint8_t>(r, rec::DataFlags);
        // FDialogParams borrows the Data interface without a reference, and the guard clears it.
        p->FDialogParams = SlotInterface(r, rec::Data);
        bool changed = false;
        try {
            // A throwing handler is logged, and changed keeps whatever value it had been given
            // before the throw.
            p->OnShowOptionsDialog(*p, r, changed);
        } catch (...) {
            p->Log(0, ExceptionText(std::current_exception()) + " {SHOWOPTIONS}");
        }
        RecSet<uint32_t>(r, rec::Result + rec::SlotValue, changed ? 1 : 0);
        if (changed) {
            // Every instance sharing the settings store reloads: directly when it was loaded on this thread,
            // otherwise through its message window.
            uint32_t self = static_cast<uint32_t>(syscall(SYS_gettid));
            const std::string path = p->RegistryPath();
            // The callback returns false for every instance, so only its side effects matter. The
            // calling instance reloads too when its path matches. A failing reload is swallowed so
            // the other instances still get theirs.
            lumo::FindInstanceIf([&](TlumoPlugin& other) {
                if (other.RegistryPath() != path || !other.OnLoadSettingsNow) return false;
                try {
                    if (other.FLoadThreadID == self)
                        other.OnLoadSettingsNow(other);
                    else
                        other.NotifyHost(kMsgOptionsChanged);
                } catch (...) {
                }
                return false;
            });
        }
    } catch (...) {
        p->LogError("SHOWOPTIONS", ExceptionText(std::current_exception()));
    }
}

int32_t TlumoPluginEntry::Execute(TPluginCallRec* r) {
    if (!ValidCall(r)) return lumo::prInvalid;
    TlumoPluginCallRef ref(RecGet<uint32_t>(r, rec::Instance));
    if (!ref) return lumo::prInvalid;
    TlumoPlugin* p = ref.get();
    std::string command;
    int32_t result = lumo::prInvalid;
    TPluginCallRecIntf scope;
    try {
        // Enter runs inside the try, so an exception while wrapping is logged under CMD?.
        if (!scope.Enter(r)) {
            p->Log(1, "{CMD?} The call's parameters are neither a parameter list nor a list interface");
            return lumo::prInvalid;
        }
        // Params is read only once the call scope made it an interface.
        TlumoPluginParams params(scope.Params());
        // Only the low byte of TEMPORARY-LOAD is kept.
        if (plat::Variant t = params.GetValue("TEMPORARY-LOAD"); !t.IsEmptyOrNull())
            p->FTemporaryLoad = static_cast<uint8_t>(t.AsInt64() & 0xFF);
        plat::Variant cmd = params.GetValue("COMMAND");
        command = cmd.AsStringOrEmpty();
        // A missing or empty COMMAND is refused without a log entry.
        if (command.empty()) return lumo::prInvalid;
        try {
            // A throwing command also logs the call stack. The scope restores the record when
            // Execute returns, after the result is set.
            result = p->ExecuteCommand(command, r);
        } catch (...) {
            p->LogError(command, ExceptionText(std::current_exception()));
            p->LogCallStack();
            result = lumo::prError;
        }
    } catch (...) {
        p->LogError(command.empty() ? "CMD?" : command, ExceptionText(std::current_exception()));
        result = lumo::prError;
    }
    return result;
}

int32_t TlumoPluginEntry::Process(TPluginCallRec* r) {
    if (!ValidCall(r)) return lumo::prInvalid;
    TlumoPluginCallRef ref(RecGet<uint32_t>(r, rec::Instance));
    if (!ref) return lumo::prInvalid;
    TlumoPlugin* p = ref.get();
    // The wait happens only for an unloaded instance with calls still running. Messages are pumped
    // so those calls can finish.
    if (p->Unloaded() && p->FBusy.load() > 0) {
        // An unloaded instance lets the calls still running finish first, dispatching this thread's
        // messages meanwhile. A quit request waiting for the host's own loop does not end the wait, so
        // the loop sleeps instead of spinning.
        uint64_t deadline = plat::GetTickCount64() + kUnloadWaitMs;
        while (p->FBusy.load() > 0) {
            // After kUnloadWaitMs, which is 30000 ms, the call gives up with prInvalid.
            if (plat::GetTickCount64() >= deadline) return lumo::prInvalid;
            plat::WaitMessageIgnoringQuit(kUnloadCheckMs);
            plat::PumpMessages();
        }
    }
    // Whether or not there was a wait, an unloaded instance is refused here.
    if (p->Unloaded() || !lumo::RegistryExists()) return lumo::prInvalid;
    // TBusy counts this call in FBusy for other callers' waits and decrements it on every exit,
    // exceptions included.
    struct TBusy {
        std::atomic<int>& B;
        explicit TBusy(std::atomic<int>& b) : B(b) { ++B; }
        ~TBusy() { --B; }
    } busy(p->FBusy);
    try {
        return p->ProcessCallData(r);
    } catch (...) {
        p->LogError("PROCESS", ExceptionText(std::current_exception()));
        return lumo::prError;
    }
}

int32_t TlumoPluginEntry::GetLog(TPluginCallRec* r) {
    if (!r) return 0;
    // Result is preset to status 0 with value 0, so an unknown instance reports an empty log.
    RecSet<uint32_t>(r, rec::Result + rec::SlotValue, 0);
    RecSet<uint8_t>(r, rec::Result + rec::SlotKind, lumo::kindStatus);
    TlumoPluginCallRef ref(RecGet<uint32_t>(r, rec::Instance));
    if (!ref) return 0;
    try {
        uint32_t length = 0;
        void* buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(RecGet<uint32_t>(r, rec::Data + rec::SlotValue)));
        int32_t capacity = RecGet<int32_t>(r, rec::Data + rec::SlotSize);
        // The Data slot's value is the caller's buffer address, and its SlotSize is the capacity.
        // GetLogEx returns the copied count and sets the full length, which goes into Result.
        int32_t copied = ref->LogList().Lines.GetLogEx(buffer, capacity, length);
        RecSet<uint32_t>(r, rec::Result + rec::SlotValue, length);
        return copied;
    } catch (...) {
        return 0;
    }
}

int32_t TlumoPlugin::ProcessCallData(TPluginCallRec* r) {
    TPluginCallRecIntf scope;
    if (!scope.Enter(r)) {
        Log(1, "{PROCESS} The call's parameters are neither a parameter list nor a list interface");
        return lumo::prInvalid;
    }
    const size_t dValue = rec::Data + rec::SlotValue;
    const size_t dKind = rec::Data + rec::SlotKind;
    // The Data value after Enter is kept, so the end of the call can tell whether the handler
    // replaced it.
    const uint32_t input = RecGet<uint32_t>(r, dValue);
    const uint8_t flags = RecGet<uint8_t>(r, rec::DataFlags);
    int32_t result = 0;
    bool escaped = false;
    // With no Data flags the handler is never called and the result is 0.
    if (flags != 0) {
        try {
            // do/while(false) lets each break skip straight to the clean-up after the block.
            do {
                uint8_t kind = RecGet<uint8_t>(r, dKind);
                if (!(flags & lumo::dfKeepEmptyList) && kind == lumo::kindInterface) {
                    lumo::IlumoParamsListW* list = SlotInterface(r, rec::Data);
                    // Unless dfKeepEmptyList is set, an interface list with no items counts as no
                    // data. For a list the scope wrapped, Leave later puts the host's list back;
                    // for a host interface the zero stays.
                    if (list && list->GetCount() == 0) RecSet<uint32_t>(r, dValue, 0);
                }
                if (flags & lumo::dfReportNoData) {
                    if (RecGet<uint32_t>(r, dValue) == 0) {
                        // Empty Data with dfReportNoData logs MsgNoData and skips the handler,
                        // giving 0.
                        if (!MsgNoData.empty()) Log(1, MsgNoData);
                        break;
                    }
                    // A native input list (wrapped by the call scope) is ended with a row separator.
                    uint8_t hostKind = RecGet<uint8_t>(r, dKind) == lumo::kindInterface ? scope.OriginalDataKind() : 0;
                    if (hostKind == lumo::kindNativeList || hostKind == lumo::kindNativeListNoSig) {
                        lumo::IlumoParamsListW* list = SlotInterface(r, rec::Data);
                        if (list && list->GetCount() > 0) {
                            lumo::TIntfRef<lumo::IlumoParamsListItemW> last;
                            if (list->GetItem(list->GetCount() - 1, last.out()) == 0 && last && !last->IsRowSeparator())
                                list->NewRow();
                        }
                    }
                }
                if (OnProcessData) {
                    int32_t out = 0;
                    try {
                        OnProcessData(*this, r, out);
                    } catch (...) {
                        escaped = true;
                        result = lumo::prError;
                        if (!MsgWriteCompleteError.empty())
                            Log(1, MsgWriteCompleteError + ": " + ExceptionText(std::current_exception()));
                        break;
                    }
                    // A positive result is cut to 0 when the handler emptied Data.
                    if (out > 0 && RecGet<uint32_t>(r, dValue) == 0) out = 0;
                    result = out;
                    if (flags & (lumo::dfReportNoData | lumo::dfReportResult)) {
                        if (result < 0) {
                            if (!MsgWriteCompleteError.empty()) Log(1, MsgWriteCompleteError);
                        } else if (!MsgWriteComplete.empty()) {
                            Log(2, MsgWriteComplete);
                        }
                    }
                } else if (flags & lumo::dfPassThrough) {
                    // Without a handler, dfPassThrough copies the whole Data record into Result
                    // byte for byte. Leave maps a copied scope variable back to the host's Data
                    // list.
                    std::memcpy(reinterpret_cast<uint8_t*>(r) + rec::Result, reinterpret_cast<uint8_t*>(r) + rec::Data,
                                sizeof(lumo::TPluginCallData));
                }
            } while (false);
        } catch (...) {
            escaped = true;
            result = lumo::prError;
            LogError("PROCESS", ExceptionText(std::current_exception()));
        }
    }
    // Unless an exception escaped, Data still equal to its input value is zeroed. For a wrapped
    // list, Leave then restores the host's value, so Data ends up unchanged.
    if (!escaped && RecGet<uint32_t>(r, dValue) == input) RecSet<uint32_t>(r, dValue, 0);
    // Leave restores the record before the result goes back; the destructor then finds nothing to
    // do.
    scope.Leave();
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Exports. Nothing leaves them as an exception.

LUMO_EXPORT int32_t CreatePluginInstance(TPluginCallRec* r) {
    try {
        // Failures map to prInvalid here. Free, Execute and Process map them to prError,
        // GetModuleInfo and GetLogEx to 0, and the two dialog exports swallow them.
        return TlumoPluginEntry::Create(r);
    } catch (...) {
        return lumo::prInvalid;
    }
}

LUMO_EXPORT int32_t FreePluginInstance(TPluginCallRec* r) {
    try {
        return TlumoPluginEntry::Free(r);
    } catch (...) {
        return lumo::prError;
    }
}

LUMO_EXPORT uint8_t GetModuleInfo(TPluginCallRec* r, uint8_t* info, uint32_t* required) {
    try {
        return TlumoPluginEntry::ModuleInfo(r, info, required);
    } catch (...) {
        return 0;
    }
}

LUMO_EXPORT void GetOptionsDialog(TPluginCallRec* r) {
    try {
        TlumoPluginEntry::GetOptionsDialog(r);
    } catch (...) {
    }
}

LUMO_EXPORT void ShowOptionsDialog(TPluginCallRec* r) {
    try {
        TlumoPluginEntry::ShowOptionsDialog(r);
    } catch (...) {
    }
}

LUMO_EXPORT int32_t ExecutePluginCommand(TPluginCallRec* r) {
    try {
        return TlumoPluginEntry::Execute(r);
    } catch (...) {
        return lumo::prError;
    }
}

LUMO_EXPORT int32_t ProcessData(TPluginCallRec* r) {
    try {
        return TlumoPluginEntry::Process(r);
    } catch (...) {
        return lumo::prError;
    }
}

LUMO_EXPORT int32_t GetLogEx(TPluginCallRec* r) {
    try {
        return TlumoPluginEntry::GetLog(r);
    } catch (...) {
        return 0;
    }
}
