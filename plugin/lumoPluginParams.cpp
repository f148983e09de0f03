/*
 * Reads and writes the named values of a host call through the IlumoParamsListA interface, and
 * classifies a raw Params address before anything is read through it. FromRecord follows the
 * record's Params field to the interface pointer stored there; the accessors wrap each interface
 * call, turn a non-zero result into runtime_error and convert the returned VARIANT through
 * VariantFromInterface. ClassifyParams probes memory with SafeRead, checks for the native list
 * signature first, then the interface shape through IsListInterfaceVar, and only then calls
 * QueryInterface. Tables that pass the shape check are kept in a small process-wide list, so up to
 * 16 of them are checked only once.
 */
#include "plugin/lumoPluginParams.h"
#include "platform/CodePage.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>
#include <cstring>

namespace lumo {

namespace {

// Frees what a VARIANT returned by a list interface owns.
struct TVarHolder {
    // Cleared on destruction, so a string or interface the list put into V is released even when
    // the conversion or a later step throws.
    VARIANT V;
    TVarHolder() { VariantInit(&V); }
    ~TVarHolder() { VariantClear(&V); }
};

// Tables already checked, so that the slot check runs once per interface implementation rather than on
// every call. Tables live in loaded code, which the host does not unload while it calls us.
std::mutex gTablesLock;
// Never grows past kMaxTables; tables beyond that are checked on every call instead of being
// cached.
std::vector<uint32_t> gTables;
constexpr size_t kMaxTables = 16;

bool KnownTable(uint32_t table) {
    std::lock_guard<std::mutex> lk(gTablesLock);
    return std::find(gTables.begin(), gTables.end(), table) != gTables.end();
}

void RememberTable(uint32_t table) {
    std::lock_guard<std::mutex> lk(gTablesLock);
    if (gTables.size() < kMaxTables) gTables.push_back(table);
}

}  // namespace

TlumoPluginParams TlumoPluginParams::FromRecord(const TPluginCallRec* rec) {
    if (!rec) return TlumoPluginParams(nullptr);
    // Params is a 32-bit value used as an address; 0 means the call passed no list.
    uint32_t var = RecGet<uint32_t>(rec, rec::Params);
    if (var == 0) return TlumoPluginParams(nullptr);
    IlumoParamsListA* intf = nullptr;
    // The address is read here without a check, so it must already designate a variable holding
    // the interface pointer, as inside a call scope.
    std::memcpy(&intf, reinterpret_cast<const void*>(static_cast<uintptr_t>(var)), sizeof(intf));
    return TlumoPluginParams(intf);
}

plat::Variant TlumoPluginParams::GetValue(const char* name) const {
    if (!FIntf) return {};
    TVarHolder v;
    if (FIntf->GetValue(name, 0, -1, &v.V) != 0) throw std::runtime_error(std::string("Cannot read ") + name);
    return VariantFromInterface(&v.V, false);
}

// With first at position 3 and count 3, positions 3, 4 and 5 are read; if position 5 is named
// RESULT, or the list has only five items, out[2] stays empty. A count of 0 or less gives an empty
// vector once first is found.
std::vector<plat::Variant> TlumoPluginParams::Inputs(const char* first, int count) const {
    int32_t index = -1;
    if (!FIntf || FIntf->IndexOf(first, 0, -1, &index) != 0 || index < 0)
        throw std::runtime_error(std::string("Parameter \"") + first + "\" is missing.");
    std::vector<plat::Variant> out(static_cast<size_t>(count > 0 ? count : 0));
    for (int k = 0; k < count && index + k < FIntf->GetCount(); ++k) {
        TIntfRef<IlumoParamsListItemA> item;
        // An item the list cannot deliver leaves its slot empty, and the loop goes on with the
        // next position.
        if (FIntf->GetItem(index + k, item.out()) != 0 || !item) continue;
        // The answer's item follows the inputs: fewer inputs than expected end there.
        const char* name = item->GetName();
        if (k > 0 && name && plat::SameText(name, "RESULT")) break;
        TVarHolder v;
        if (item->GetValue(&v.V) != 0) throw std::runtime_error(std::string("Cannot read ") + first);
        out[static_cast<size_t>(k)] = VariantFromInterface(&v.V, false);
    }
    return out;
}

bool TlumoPluginParams::ItemExists(const char* name) const {
    if (!FIntf) return false;
    TIntfRef<IlumoParamsListItemA> item;
    // A zero result with a null item means the name is absent; only a non-zero result raises.
    if (FIntf->FindItem(name, 0, -1, item.out()) != 0) throw std::runtime_error(std::string("Cannot find ") + name);
    return static_cast<bool>(item);
}

bool TlumoPluginParams::SetExisting(const char* name, const plat::Variant& value) const {
    if (!FIntf) return false;
    TIntfRef<IlumoParamsListItemA> item;
    if (FIntf->FindItem(name, 0, -1, item.out()) != 0) throw std::runtime_error(std::string("Cannot find ") + name);
    if (!item) return false;
    TVarHolder v;
    value.ToVARIANT(&v.V);
    if (item->SetValue(&v.V) != 0) throw std::runtime_error(std::string("Cannot write ") + name);
    return true;
}

// A zero length succeeds without reading, even at address 0; address 0 with a non-zero length
// fails. A range whose end wraps past the top of the address space is refused before any read.
bool SafeRead(uintptr_t addr, void* out, size_t n) {
    if (addr == 0 || n == 0) return n == 0;
    if (addr + n < addr) return false;
    // The kernel copies the range for us and reports an unreadable page as EFAULT instead of a fault; the
    // raw system call keeps memory-checking interceptors out of it.
    struct iovec local {
        out, n
    };
    struct iovec remote {
        reinterpret_cast<void*>(addr), n
    };
    // The process reads its own memory; a short count means part of the range was unreadable.
    long got = syscall(SYS_process_vm_readv, static_cast<long>(getpid()), &local, 1L, &remote, 1L, 0L);
    if (got == static_cast<long>(n)) return true;
    // A short read and EFAULT both fail; any other error (such as a missing or refused system
    // call) falls through to the pipe.
    if (got >= 0 || errno == EFAULT) return false;
    // process_vm_readv unavailable: fall back to a pipe, which the kernel also fills without faulting.
    int fds[2];
    if (pipe(fds) != 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < n) {
        // Each round writes at most 4096 bytes and reads them straight back, so the pipe never
        // holds more than one chunk; writing from an unreadable source fails with an error and
        // ends the loop.
        size_t chunk = n - done < 4096 ? n - done : 4096;
        long w = syscall(SYS_write, fds[1], reinterpret_cast<const void*>(addr + done), chunk);
        if (w <= 0) {
            ok = false;
            break;
        }
        long r = read(fds[0], static_cast<uint8_t*>(out) + done, static_cast<size_t>(w));
        if (r != w) ok = false;
        done += static_cast<size_t>(w);
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

bool IsListInterfaceVar(uint32_t var) {
    // An interface variable: var -> interface pointer -> table of 23 slots.
    uint32_t p = 0;
    // Pointers are read as 4-byte values, so var, the object and its table are all taken as 32-bit
    // addresses.
    if (!SafeRead(var, &p, sizeof(p)) || p == 0) return false;
    uint32_t table = 0;
    if (!SafeRead(p, &table, sizeof(table)) || table == 0) return false;
    if (!KnownTable(table)) {
        uint32_t slots[23];
        // All 23 entries, 92 bytes, are read at once; each must be non-zero and lie inside an
        // object dladdr knows as loaded.
        if (!SafeRead(table, slots, sizeof(slots))) return false;
        for (uint32_t s : slots) {
            Dl_info info;
            if (s == 0 || dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(s)), &info) == 0) return false;
        }
        RememberTable(table);
    }
    return true;
}

TParamsKind ClassifyParams(uint32_t params, IlumoParamsListA** intf) {
    *intf = nullptr;
    if (params == 0) return TParamsKind::None;
    int32_t sig = 0;
    // An unreadable first word makes the value Invalid rather than None.
    if (!SafeRead(params, &sig, sizeof(sig))) return TParamsKind::Invalid;
    // The signature test comes first, so a value whose first word equals the signature is never
    // treated as an interface variable.
    if (sig == kParamsListSignature) return TParamsKind::NativeList;
    uint32_t p = 0;
    if (!IsListInterfaceVar(params) || !SafeRead(params, &p, sizeof(p))) return TParamsKind::Invalid;
    auto* candidate = reinterpret_cast<IlumoParamsListA*>(static_cast<uintptr_t>(p));
    void* answer = nullptr;
    // QueryInterface is only called after the shape check has passed, so the call goes through a
    // table whose slots all point into loaded code.
    if (candidate->QueryInterface(IID_IlumoParamsListA, &answer) != 0 || !answer) return TParamsKind::Invalid;
    *intf = static_cast<IlumoParamsListA*>(answer);
    return TParamsKind::Interface;
}

}  // namespace lumo
