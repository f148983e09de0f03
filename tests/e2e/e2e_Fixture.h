// Shared set-up of the end-to-end tests: the real plug-in file loaded by the host library, one
// instance created and loaded, and helpers for the parts of the record the tests vary.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/plugin-host/HostCallRec.h"
#include "tools/plugin-host/HostParams.h"
#include "tools/plugin-host/PluginHost.h"

namespace e2e {

inline std::string ModeLabel(const testing::TestParamInfo<host::ParamsMode>& info) {
  return info.param == host::ParamsMode::Native ? "NativeList" : "InterfaceVariable";
}

// One loaded instance; parameterised by how Params travels.
class LoadedPlugin : public testing::TestWithParam<host::ParamsMode> {
 protected:
  void SetUp() override {
    Host = std::make_unique<host::PluginHost>(PLUGIN_FILE);
    ASSERT_EQ(Host->CreateInstance(), 0);
    ASSERT_EQ(Host->Load(Mode()).Code, 0);
    Host->CollectLog();  // start every test with an empty log
  }
  void TearDown() override { Host.reset(); }

  host::ParamsMode Mode() const { return GetParam(); }
  host::CommandOutcome Cmd(const std::string& name, const host::NamedValues& in = {}, uint8_t flags = 0) {
    return Host->Command(name, in, Mode(), flags);
  }
  plat::Variant ModuleParam(const std::string& name) {
    return Cmd("GET-MODULE-PARAMETER", {{"PARAM", plat::Variant(name)}}).Result;
  }
  int32_t SetModuleParam(const std::string& name, const plat::Variant& value) {
    return Cmd("SET-MODULE-PARAMETER", {{"PARAM", plat::Variant(name)}, {"VALUE", value}}).Code;
  }
  // The instance still answers a command round trip.
  void ExpectUsable() {
    const host::CommandOutcome r = Cmd("GET-MODULE-PARAMETER", {{"PARAM", plat::Variant("ModuleLoadCount")}});
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Result.AsInt64(), 1);
  }
  // A ProcessData record for this instance with the given flags and Params list.
  host::CallRec DataRecord(uint8_t flags, const host::HostParams& params) {
    host::CallRec r = Host->NewRecord();
    r.SetDataFlags(flags);
    r.SetParams(params.RecordValue());
    return r;
  }

  std::unique_ptr<host::PluginHost> Host;
};

}  // namespace e2e
