// In-process stand-in for the host: builds call records, owns Params lists and calls the exports.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/lumoParamLstAnsi.h"
#include "plugin/lumoPluginModule.h"

namespace testhost {

using lumo::RecGet;
using lumo::RecSet;
using lumo::TPluginCallRec;
namespace rec = lumo::rec;

inline uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Instance subclass that records what the module tells it.
class TTestPlugin : public TlumoPlugin {
public:
    using TlumoPlugin::TlumoPlugin;
    static TTestPlugin* Last;
    std::vector<std::string> Events;
    bool* DestroyedFlag = nullptr;

protected:
    void DoCreate() override {
        Last = this;
        FModuleName = "Test module";
        FCaption = "";
    }
};
inline TTestPlugin* TTestPlugin::Last = nullptr;

// A call record with its own Params list; passes the list natively or as an interface variable.
class TCall {
public:
    explicit TCall(bool asInterface = false) : FAsInterface(asInterface) {
        std::memset(&Rec, 0, sizeof(Rec));
        RecSet<uint32_t>(&Rec, rec::Size, lumo::kCallRecSize);
        if (asInterface) {
            FWrap = new lumo::TlumoParamsListWrap(&List);
            FIntf = FWrap->IntfA();
        }
        AttachParams();
    }
    ~TCall() {
        if (FIntf) FIntf->Release();
    }
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;

    void AttachParams() { RecSet<uint32_t>(&Rec, rec::Params, FAsInterface ? Addr(&FIntf) : Addr(&List)); }
    void DetachParams() { RecSet<uint32_t>(&Rec, rec::Params, 0); }
    void SetInstance(uint32_t h) { RecSet<uint32_t>(&Rec, rec::Instance, h); }
    uint32_t Instance() const { return RecGet<uint32_t>(&Rec, rec::Instance); }
    void Set(const std::string& name, const plat::Variant& v) { List.SetValue(name, v, true); }
    plat::Variant Get(const std::string& name) const { return List.GetValue(name); }
    // Runs a command with the given values; a "RESULT" item is placed when withResult.
    int32_t Command(const std::string& cmd, bool withResult = true) {
        Set("COMMAND", plat::Variant(cmd));
        if (withResult && List.IndexOf("RESULT") < 0) List.Add("RESULT", plat::Variant::Null());
        return ExecutePluginCommand(&Rec);
    }

    TPluginCallRec Rec;
    lumo::TlumoParamsList List;

private:
    bool FAsInterface;
    lumo::TlumoParamsListWrap* FWrap = nullptr;
    lumo::IlumoParamsListA* FIntf = nullptr;
};

// Installs TTestPlugin as the plug-in class and creates one instance; frees it at the end.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetPluginClass(&NewPluginOf<TTestPlugin>);
        TCall c;
        ASSERT_EQ(CreatePluginInstance(&c.Rec), 0);
        Handle = c.Instance();
        Plugin = TTestPlugin::Last;
        ASSERT_NE(Plugin, nullptr);
    }
    void TearDown() override {
        if (Handle) {
            TCall c;
            c.SetInstance(Handle);
            FreePluginInstance(&c.Rec);
        }
        SetPluginClass(nullptr);
    }
    // A call record for this instance.
    std::unique_ptr<TCall> Call(bool asInterface = false) {
        auto c = std::make_unique<TCall>(asInterface);
        c->SetInstance(Handle);
        return c;
    }
    std::string LogText() { return Plugin->LogList().Lines.RenderLog(); }

    uint32_t Handle = 0;
    TTestPlugin* Plugin = nullptr;
};

}  // namespace testhost
