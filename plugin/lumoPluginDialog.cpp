/*
 * Builds the options-dialog package, either from named resources or from the instance's
 * OnGetOptionsDialog handler, and writes it into the host buffer named by the Data slot. Every
 * outcome is reported through the Result slot. DeliverOptionsDialog reads the requested name,
 * chooses the sections and checks the package size against Data.Size. Only after that check does
 * it serialize the header and the sections.
 */
#include "plugin/lumoPluginDialog.h"

#include <cstring>

#include "plugin/lumoPluginModule.h"
#include "plugin/lumoPluginText.h"
#include "plugin/lumoResources.h"

namespace lumo {
namespace {

// Writes the low 32 bits of v, little-endian, at off. out must already be at least off + 4 bytes
// long, which Serialize ensures by creating the full header before the first write.
void PutU32(std::string& out, size_t off, uint64_t v) {
    const uint32_t x = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out[off + i] = static_cast<char>((x >> (8 * i)) & 0xFF);
}

// The named form and its script "<NAME>_CODE".
void NamedForm(TDialogPackage& pkg, const std::string& name) {
    pkg.Form = std::string(FindResource(name));
    pkg.Script = std::string(FindResource(name + "_CODE"));
}

// The requested name: zero-terminated ANSI text at Data.Value, at most Data.Size bytes read.
std::string RequestedName(const TPluginCallRec* r) {
    const uint32_t addr = RecGet<uint32_t>(r, rec::Data + rec::SlotValue);
    const int32_t size = RecGet<int32_t>(r, rec::Data + rec::SlotSize);
    // A null address or a non-positive size means no name was requested, which selects the default
    // form or the handler.
    if (addr == 0 || size <= 0) return {};
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(addr));
    const void* end = std::memchr(text, 0, static_cast<size_t>(size));
    // When no terminator lies within Size bytes, all Size bytes are taken as the name.
    const size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - text) : static_cast<size_t>(size);
    return std::string(text, n);
}

}  // namespace

std::string TDialogPackage::Serialize() const {
    std::string out(kDialogHeaderSize, '\0');
    PutU32(out, 0, kDialogHeaderSize);
    PutU32(out, 4, Form.size());
    // Example: a 4-byte form gives 28 as the extra-text offset, and with no extra text the script
    // offset is also 28.
    PutU32(out, 8, kDialogHeaderSize + Form.size());
    PutU32(out, 12, Extra.size());
    PutU32(out, 16, kDialogHeaderSize + Form.size() + Extra.size());
    PutU32(out, 20, Script.size());
    out.reserve(static_cast<size_t>(TotalSize()));
    out += Form;
    out += Extra;
    out += Script;
    return out;
}

TDialogPackage DialogPackageFor(const std::string& requestedName) {
    TDialogPackage pkg;
    if (!requestedName.empty()) {
        NamedForm(pkg, requestedName);
        return pkg;
    }
    pkg.Script = std::string(FindResource("FORM_DATA"));
    const std::string name(FindResource("FORM_NAME"));
    if (!name.empty()) pkg.Form = std::string(FindResource(name));
    return pkg;
}

void DeliverOptionsDialog(TlumoPlugin& plugin, TPluginCallRec* r) {
    const size_t result = rec::Result;
    const std::string requested = RequestedName(r);
    TDialogPackage pkg;
    // A named request always goes to the resources; the handler is consulted only when no name was
    // requested and a handler is set.
    if (!plugin.OnGetOptionsDialog || !requested.empty()) {
        pkg = DialogPackageFor(requested);
    } else {
        std::string name, extra;
        plugin.OnGetOptionsDialog(plugin, r, name, extra);
        if (name.empty() && extra.empty()) {
            // Value 2 means nothing to deliver; Result.Kind is left as the caller set it.
            RecSet<uint32_t>(r, result + rec::SlotValue, 2);
            return;
        }
        if (!name.empty()) NamedForm(pkg, name);
        pkg.Extra = extra;
    }
    if (pkg.Empty()) {
        RecSet<uint32_t>(r, result + rec::SlotValue, 2);
        return;
    }
    const uint64_t total = pkg.TotalSize();
    const uint32_t addr = RecGet<uint32_t>(r, rec::Data + rec::SlotValue);
    const int32_t capacity = addr ? RecGet<int32_t>(r, rec::Data + rec::SlotSize) : 0;
    if (total > UINT32_MAX / 2) {  // no host buffer can take it; nothing sensible to report
        RecSet<uint32_t>(r, result + rec::SlotValue, 2);
        return;
    }
    // Example: a 30-byte package and a Data.Size of 20 report Value 3 and Size 30, so the host can
    // retry with a larger buffer. A null buffer counts as capacity 0.
    if (capacity < 0 || static_cast<uint64_t>(capacity) < total) {
        RecSet<uint32_t>(r, result + rec::SlotValue, 3);
        RecSet<int32_t>(r, result + rec::SlotSize, static_cast<int32_t>(total));
        return;
    }
    // Serialization happens only after the size check, so exactly total bytes are written and
    // never more than Data.Size.
    const std::string bytes = pkg.Serialize();
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), bytes.data(), bytes.size());
    RecSet<uint8_t>(r, result + rec::SlotKind, kindBytesWritten);
    RecSet<int32_t>(r, result + rec::SlotSize, 0);
    RecSet<uint32_t>(r, result + rec::SlotValue, static_cast<uint32_t>(total));
}

}  // namespace lumo
