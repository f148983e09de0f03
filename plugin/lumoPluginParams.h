// Named values of a host call, read and written through the call's list interface.
//
// Inside an open call scope the Params field of the record designates a variable holding an
// IlumoParamsListA pointer, whatever the host passed. TlumoPluginParams reads and writes named values
// through it; a null interface (a call without Params) reads as "nothing given" and ignores writes.
//
// A value counts as given when it is neither empty nor Null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Variant.h"
#include "plugin/lumoParamLstAnsi.h"
#include "plugin/lumoPluginCallRec.h"

namespace lumo {

class TlumoPluginParams {
public:
    explicit TlumoPluginParams(IlumoParamsListA* intf) : FIntf(intf) {}
    // The interface held by the variable that the record's Params designates (inside a call scope).
    static TlumoPluginParams FromRecord(const TPluginCallRec* rec);

    IlumoParamsListA* Intf() const { return FIntf; }

    // The value (empty when absent or without a list). Raises when the list reports an error.
    plat::Variant GetValue(const char* name) const;
    bool Given(const char* name) const { return !GetValue(name).IsEmptyOrNull(); }
    // True when an item of that name exists (whatever its value).
    bool ItemExists(const char* name) const;
    // Stores the value into an existing item; false (nothing written) when there is none.
    bool SetExisting(const char* name, const plat::Variant& value) const;
    // Inputs of an application command: the value named first, then the count - 1 values that follow it
    // by position (empty where the list ends or where the answer's item "RESULT" comes first). Raises
    // "Parameter "P0" is missing." when first is missing.
    std::vector<plat::Variant> Inputs(const char* first, int count) const;

private:
    IlumoParamsListA* FIntf;
};

// Decides what a record's Params value designates, without touching memory that is not readable.
//
//   - a native list: the 4 bytes at the address are readable and hold the list signature;
//   - an interface variable: the address holds a pointer p, p holds a table pointer, the 23 slots of the
//     table are readable and point into loaded code, and p's QueryInterface answers the IlumoParamsListA
//     identifier; the answer (one reference) is returned in intf.
//   - anything else: neither (the call is refused).
enum class TParamsKind { None, NativeList, Interface, Invalid };
TParamsKind ClassifyParams(uint32_t params, IlumoParamsListA** intf);

// True when var holds a pointer to an object whose first word points at a readable table of 23 entries,
// each pointing into loaded code: the shape of a list interface, checked without touching memory that is
// not readable. Says nothing about which list interface the object answers for.
bool IsListInterfaceVar(uint32_t var);

// Copies n bytes from addr into out when the whole range is readable; false otherwise. Never faults.
bool SafeRead(uintptr_t addr, void* out, size_t n);

}  // namespace lumo
