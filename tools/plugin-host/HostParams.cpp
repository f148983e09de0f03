/*
 * Keeps the named-value list of one host call and, in interface mode, also a wrapper interface
 * over that same list, holding one reference that the destructor releases. Set and Get go through
 * the interface when it exists, converting the name from UTF-8 to ANSI and the value to and from a
 * VARIANT. Otherwise they call the native list directly. RecordValue gives either the list's
 * address or the address of the interface variable.
 */
#include "tools/plugin-host/HostParams.h"

#include "platform/CodePage.h"
#include "tools/plugin-host/HostCallRec.h"

namespace host {

const char* ModeName(ParamsMode m) { return m == ParamsMode::Native ? "native list" : "interface variable"; }

HostParams::HostParams(ParamsMode mode) : Mode_(mode) {
  if (mode == ParamsMode::Interface) {
    auto* wrap = new lumo::TlumoParamsListWrap(&List_, false);
    Intf_ = wrap->IntfA();  // one reference, released in the destructor
  }
}

HostParams::~HostParams() {
  if (Intf_) Intf_->Release();
}

uint32_t HostParams::RecordValue() const {
  // In interface mode this is the address of Intf_ itself, so the plug-in dereferences it once to
  // reach the interface pointer.
  return Mode_ == ParamsMode::Native ? AddrOf(&List_) : AddrOf(&Intf_);
}

void HostParams::Set(const std::string& name, const plat::Variant& value) {
  if (!Intf_) {
    List_.SetValue(name, value, true);
    return;
  }
  const std::string ansi = plat::Utf8ToAnsi(name);
  plat::VARIANT v = value.ToVARIANT();
  lumo::IlumoParamsListItemA* item = nullptr;
  const lumo::HRESULT hr = Intf_->SetValue(ansi.c_str(), &v, 1, &item);
  // The returned item is released at once; only the status code matters here.
  if (item) item->Release();
  // Frees what ToVARIANT allocated, and does so before the status check can throw.
  VariantClear(&v);
  if (hr != plat::S_OK) throw std::runtime_error("cannot set list value " + name);
}

plat::Variant HostParams::Get(const std::string& name) const {
  if (!Intf_) return List_.GetValue(name);
  const std::string ansi = plat::Utf8ToAnsi(name);
  plat::VARIANT v;
  VariantInit(&v);
  if (Intf_->GetValue(ansi.c_str(), 0, -1, &v) != plat::S_OK) {
    VariantClear(&v);
    // A failed lookup yields an empty Variant, the same answer the native path gives for an absent
    // name.
    return {};
  }
  plat::Variant r = plat::Variant::FromVARIANT(v);
  VariantClear(&v);
  return r;
}

// Always asks the native list, which in interface mode is the list the wrapper writes into.
bool HostParams::Has(const std::string& name) const { return List_.IndexOf(name) >= 0; }

}  // namespace host
