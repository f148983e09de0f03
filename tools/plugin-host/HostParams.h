// The Params list of one host call, passed to the plug-in in either of the two ways the call record
// allows:
//
//   Native     Params = address of a TlumoParamsList object (recognised by its signature word)
//   Interface  Params = address of a variable that holds an IlumoParamsListA pointer; the variable
//              points at a list wrapper around the same native list, so what the plug-in writes
//              through the interface lands in that list
//
// The host owns the list, the wrapper and the variable; all stay alive until the HostParams object
// is destroyed, so values the plug-in wrote can be read after the call returns.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plugin/lumoParamLstAnsi.h"
#include "platform/Variant.h"

namespace host {

enum class ParamsMode { Native, Interface };
const char* ModeName(ParamsMode m);

class HostParams {
 public:
  explicit HostParams(ParamsMode mode);
  ~HostParams();
  HostParams(const HostParams&) = delete;
  HostParams& operator=(const HostParams&) = delete;

  ParamsMode Mode() const { return Mode_; }
  // The value for the record's Params field.
  uint32_t RecordValue() const;

  // Sets (adding when missing) a named value; in interface mode through the interface, as a
  // foreign host would.
  void Set(const std::string& name, const plat::Variant& value);
  // The value of a name (empty when absent); in interface mode read through the interface.
  plat::Variant Get(const std::string& name) const;
  bool Has(const std::string& name) const;
  int32_t Count() const { return List_.GetCount(); }
  lumo::TlumoParamsList& List() { return List_; }

 private:
  ParamsMode Mode_;
  lumo::TlumoParamsList List_;
  lumo::IlumoParamsListA* Intf_ = nullptr;  // the variable the record points at in interface mode
};

using NamedValues = std::vector<std::pair<std::string, plat::Variant>>;

}  // namespace host
