// The module object behind one plug-in instance, the process-wide instance registry and the call scope
// opened around every entry-point call.
//
// An instance is created by CreatePluginInstance from the plug-in class (TlumoPlugin until an application
// installs its subclass with SetPluginClass), lives in the instance registry, and is found again through
// the record's Instance handle. The handle is a number from a counter that is never reused while the
// library is loaded, so a stale handle cannot name a later instance even when that instance occupies the
// freed memory of the old one; it is only ever looked up in the registry: an unknown, stale or garbage
// handle simply finds nothing.
//
// Every entry point that found its instance holds a call reference on it (TlumoPluginCallRef). Freeing an
// instance removes it from the registry at once, so no new call can find it, and destroys it when the last
// call in flight has left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CfgOptionsProxy.h"
#include "common/Thread_Common.h"
#include "plugin/lumoPluginCallRec.h"
#include "plugin/lumoPluginCustomCmd.h"
#include "plugin/lumoLogger.h"
#include "plugin/lumoParamLstAnsi_Thread.h"
#include "plugin/lumoPluginParams.h"
#include "plugin/TWtranslator.h"

using lumo::TlumoPluginParams;

// One declared output item of the parser.
struct TParserItem {
    std::string Name;
    std::string Caption;
    uint8_t DataType = 0;  // index into ParserItemTypeNames; 17 = unknown type name
    std::string Extra;
};
using TParserItemList = std::vector<TParserItem>;

// The type names a declared item's DataType indexes.
extern const char* const kParserItemTypeNames[17];
constexpr uint8_t kParserItemTypeUnknown = 17;
// Index of a type name (exact match), kParserItemTypeUnknown when not listed.
uint8_t ParserItemTypeIndex(const std::string& name);

// One host data source, as "SET-STATE" received it in "DATA-SOURCES-IN-CFG".
struct TConfigDataSource {
    std::string ConfigLine;
    uint32_t DataSourceID = 0;
    std::string DataSourceName;
    std::string DataSourceFullName;
};

// Configuration names paired with configuration identifiers; names the module's data directory.
class TModuleConfigList : public common::TThreadObject {
public:
    struct TEntry {
        std::string Name;
        uint32_t ConfigID;
    };
    void Add(const std::string& name, uint32_t configID);
    // The name paired with configID, empty when none.
    std::string NameOf(uint32_t configID);

private:
    std::vector<TEntry> FEntries;
};

class TlumoPlugin;
using TlumoPluginNotifyEvent = std::function<void(TlumoPlugin& sender)>;
using TlumoPluginRecEvent = std::function<void(TlumoPlugin& sender, lumo::TPluginCallRec* rec, int32_t& result)>;
using TlumoPluginTextEvent =
    std::function<void(TlumoPlugin& sender, const std::string& text, int32_t& result, lumo::TPluginCallRec* rec)>;

class TlumoPlugin : public common::TObject {
public:
    // rec may be null (an instance made outside a host call).
    explicit TlumoPlugin(lumo::TPluginCallRec* rec, uintptr_t moduleHandle = 0);
    ~TlumoPlugin() override;
    TlumoPlugin(const TlumoPlugin&) = delete;
    TlumoPlugin& operator=(const TlumoPlugin&) = delete;

    // Second construction phase, run by the plug-in class factory once the most derived constructor is
    // done: the module's own creation hook (DoCreate, OnCreate), then the translation.
    void AfterConstruction();
    // First destruction phase, run before delete: OnDestroy. May raise; the caller reports it.
    void BeforeDestruction();

    // ---- events (each optional) ----
    std::function<void(TlumoPlugin&, lumo::TPluginCallRec*, bool& changed)> OnShowOptionsDialog;
    std::function<void(TlumoPlugin&, lumo::TPluginCallRec*, std::string& formName, std::string& extra)>
        OnGetOptionsDialog;
    TlumoPluginTextEvent OnCommand;
    TlumoPluginRecEvent OnLoad;
    TlumoPluginRecEvent OnUnload;
    TlumoPluginNotifyEvent OnSaveSettingsNow;
    TlumoPluginNotifyEvent OnLoadSettingsNow;
    TlumoPluginNotifyEvent OnBeforeGetParserItems;
    TlumoPluginNotifyEvent OnItemsChanged;
    std::function<void(TlumoPlugin&, uint8_t changed)> OnChangeState;
    TlumoPluginRecEvent OnProcessData;
    TlumoPluginTextEvent OnEvent;
    TlumoPluginNotifyEvent OnLanguageChanged;
    TlumoPluginNotifyEvent OnCreate;
    TlumoPluginNotifyEvent OnDestroy;

    // ---- published texts ----
    std::string MsgNoData = "No data for processing";
    std::string MsgWriteComplete = "Data have been processed successfully";
    std::string MsgWriteCompleteError = "Data have been processed with errors";

    // ---- command dispatcher ----
    // Runs one host command inside an open call scope. Never raises.
    int32_t ExecuteCommand(const std::string& command, lumo::TPluginCallRec* rec);
    // Module parameters by name, as "GET-MODULE-PARAMETER" and "SET-MODULE-PARAMETER" see them.
    plat::Variant GetModuleParameter(const std::string& name);
    bool SetModuleParameter(const std::string& name, const plat::Variant& value);

    // ---- data path ----
    // The instance side of ProcessData (the record's call scope is opened and closed inside).
    int32_t ProcessCallData(lumo::TPluginCallRec* rec);

    // ---- declared output items ----
    int AddParserItem(const std::string& name, const std::string& caption, uint8_t dataType,
                      const std::string& extra);
    void ClearParserItems() { FParserItems.clear(); }
    int ParserItemCount() const { return static_cast<int>(FParserItems.size()); }
    const TParserItemList& ParserItems() const { return FParserItems; }
    void AddStandardParserItems(bool withClientID);
    std::string ParserItemsToText() const;
    void ParserItemsFromText(const std::string& text, bool replace);

    // ---- states ----
    uint8_t GetEnabledStates() const;
    uint8_t StatesFromMask(int64_t value, bool onlyEnabled) const;
    bool State(int index) const { return index >= 0 && index < 8 && FStates[index]; }

    // ---- host services ----
    int32_t SendData(uint32_t hostID, uint32_t dataSourceID, uint32_t count, const void* bytes, uint32_t clientID);
    // The host's send function is known (read under the instance lock, like SendData).
    bool HasHostSend();
    void Log(int level, const std::string& text);
    // "{context} message" at level 0, plus the debugger output with the call stack.
    void LogError(const std::string& context, const std::string& message);
    void LogCallStack();
    // Asks the host window to collect the log (message 1809) when one is known.
    void NotifyHost(uint32_t msg);

    // ---- settings and paths ----
    // Where the settings are stored, as the host gave it. The fields are written by this instance's
    // commands under the instance lock and read under it (other instances and threads read them).
    struct TStoreLocation {
        std::string RegistryPath;
        std::string IniSectionPrefix;
        std::string IniFile;
        uint8_t RegistryRoot1 = 2;
        uint8_t RegistryRoot2 = 1;
    };
    TStoreLocation StoreLocation() const;
    std::string RegistryPath() const;
    void SetIniFile(const std::string& iniFile);
    // The lock that guards the host's values of this instance (store location, host functions, caption).
    common::TMultiReadExclusiveWriteSync& InstanceLock() const { return FLock; }

    TlumoPlugin* FindInstanceWithSameStore();
    // Run the settings store on this instance: the properties named by the property list are saved from,
    // or loaded into, the settings object. The INI file is the argument, or the host's "INI-FILE" when
    // empty. True when at least one value was handled.
    bool SaveSettings(const std::vector<std::string>& propertyList, common::TPersistent& settings,
                      const std::string& iniFile = {});
    bool LoadSettings(const std::vector<std::string>& propertyList, common::TPersistent& settings,
                      const std::string& iniFile = {});
    bool SettingsBusy() const { return FSettingsBusy.load(); }
    std::string AppDataPath() const;
    std::string ModuleDataPath(const std::string& sub, bool create) const;
    std::string ModuleConfigId() const;
    // Folder of the plug-in file, with a trailing delimiter.
    const std::string& ModuleDir() const { return FModuleDir; }

    // ---- read access for the entry points, the application and tests ----
    lumo::TlumoLog& LogList() { return *FLog; }
    TlumoPluginCustomCmdList& CustomCommands() { return FCustomCommands; }
    const std::vector<TConfigDataSource>& DataSources() const { return FDataSources; }
    uintptr_t Handle() const { return FHandle; }
    bool Unloaded() const { return FUnloaded.load(); }
    int32_t LoadCount() const { return FLoadCount.load(); }
    bool TemporaryLoad() const { return FTemporaryLoad != 0; }
    int BusyCount() const { return FBusy.load(); }
    const std::string& Language() const { return FLanguage; }
    uint32_t HostID() const { return FHostID.load(); }
    // The log caption, read under the instance lock (data threads log while commands may change it).
    std::string Caption();
    void SetCaption(const std::string& caption);
    // What GetModuleInfo reports (module name and command description text), read under the instance
    // lock: the host may ask for it on one thread while a command changes it on another.
    void ModuleInfoTexts(std::string& name, std::string& commands);

    // ---- translation ----
    lumo::TWtransl* Translator() const { return FTranslator.get(); }
    // Owner of the module's components (text resources, property list); translated with the module.
    lumo::TComponent& Components() { return *FRoot; }

    // ---- fields set by the application ----
    std::string FModuleName;   // reported by GetModuleInfo (ANSI or UTF-8 text)
    std::string FCaption;      // log line prefix (set in DoCreate; later through SetCaption)
    uint8_t FCapabilities = 0;
    uint8_t FOptions = 0;
    uint8_t FInfoFlag = 1;
    float FModuleVersion = 4.0f;
    std::string FEventsSupported;

protected:
    // Module creation hook of subclasses (the place to assign events, name, caption, capabilities).
    virtual void DoCreate() {}

private:
    friend class TlumoPluginEntry;

    // Commands.
    int32_t DispatchCommand(const std::string& command, lumo::TPluginCallRec* rec, TlumoPluginParams& params);
    int32_t CmdLoad(lumo::TPluginCallRec* rec, TlumoPluginParams& params);
    int32_t CmdUnload(lumo::TPluginCallRec* rec, TlumoPluginParams& params);
    int32_t CmdSetState(lumo::TPluginCallRec* rec, TlumoPluginParams& params);
    int32_t CmdSettingsNow(bool load, TlumoPluginParams& params);
    void LanguageCheck(TlumoPluginParams& params);
    void ApplyTranslation();
    plat::Variant GetCustomParameter(const std::string& rest);
    bool SetCustomParameter(const std::string& rest, const plat::Variant& value);
    lumo::TlumoThreadParamsList& ParamsHolder();

    std::unique_ptr<lumo::TWtransl> FTranslator;
    // The module as the translator sees it: the published texts above and the components it owns.
    std::unique_ptr<lumo::TComponent> FRoot;
    mutable common::TMultiReadExclusiveWriteSync FLock;
    std::recursive_mutex FCommandLock;
    std::atomic<int32_t> FCommandDepth{0};

public:
    // Set by CreatePluginInstance: the handle the host keeps in the record (never reused, see above).
    uintptr_t FHandle = 0;

private:
    uintptr_t FModuleHandle = 0;
    std::atomic<int32_t> FLoadCount{0};
    std::atomic<uint32_t> FHostID{0};
    std::string FItemsText;
    std::string FModuleDir;
    std::string FModuleFile;
    uint32_t FConfigID = 0;
    std::string FApplicationName;
    std::string FVersionText;
    TParserItemList FParserItems;
    TlumoPluginCustomCmdList FCustomCommands;
    std::unique_ptr<lumo::TlumoThreadParamsList> FParamsHolder;
    std::unique_ptr<lumo::TlumoLog> FLog;
    std::atomic<bool> FUnloaded{false};
    std::vector<TConfigDataSource> FDataSources;
    std::string FDataSourceLoad;
    std::string FIniFile;
    uint8_t FRegistryRoot1 = 2;
    uint8_t FRegistryRoot2 = 1;
    std::string FRegistryPath;
    std::string FIniSectionPrefix;
    std::atomic<bool> FStates[8] = {};  // read by data threads while "SET-STATE" changes them
    uint8_t FTemporaryLoad = 0;
    std::atomic<bool> FSettingsBusy{false};
    uint32_t FOwnerForm = 0;
    std::atomic<uint32_t> FMessageWindow{0};
    uintptr_t FHostModule = 0;
    uint8_t FSubscribeForData = 0;
    std::unique_ptr<TModuleConfigList> FModuleConfig;
    // Number of ProcessData calls running on this instance (a count, so that the first of two parallel
    // calls to finish does not clear it for the other).
    std::atomic<int> FBusy{0};
    bool FTranslated = false;
    bool FDialogActive = false;
    uint8_t FDialogFlags = 0;
    lumo::IlumoParamsListW* FDialogParams = nullptr;  // borrowed from the call scope while the dialog runs
    std::atomic<uint32_t> FLoadThreadID{0};
    std::string FLanguage = "EN";
    std::atomic<bool> FDestroying{false};

public:
    // Host functions looked up at "LOAD"; only the send function is called. Written by "LOAD" and cleared by
    // "UNLOAD" under the instance lock; SendData and HasHostSend read them under it (data and timer threads
    // send while a command loads or unloads). Other code reads them through those two only.
    using TSendDataEx = int32_t(PLAT_STDCALL*)(uint32_t hostID, uint32_t dataSourceID, uint32_t count, uint32_t zero,
                                               uint32_t flags, const void* bytes, uint32_t clientID);
    void* Vantor_SendNotify = nullptr;
    TSendDataEx Vantor_SendDataEx = nullptr;
    void* Vantor_DataSourceData = nullptr;
    void* Vantor_DataSourceState = nullptr;
    void* Vantor_ManageDynForm = nullptr;

    // Call references (see TlumoPluginCallRef); guarded by FCallMutex.
    std::mutex FCallMutex;
    std::condition_variable FCallDone;
    int FCallRefs = 0;
    bool FFreePending = false;
};

// The class CreatePluginInstance instantiates: a factory that constructs the object (AfterConstruction is
// run by the caller).
using TlumoPluginClass = TlumoPlugin* (*)(lumo::TPluginCallRec* rec);
void SetPluginClass(TlumoPluginClass cls);
TlumoPluginClass GetPluginClass();

template <class T>
TlumoPlugin* NewPluginOf(lumo::TPluginCallRec* rec) {
    return new T(rec);
}

// Parameterless procedures run by the library unload notice, in registration order.
void RegisterShutdownProc(void (*proc)());

// A call's hold on a live instance: found under the registry's read lock; while held, the instance is not
// destroyed (FreePluginInstance defers destruction until the last hold is released).
class TlumoPluginCallRef {
public:
    TlumoPluginCallRef() = default;
    explicit TlumoPluginCallRef(uint32_t handle);  // looks the handle up in the registry
    ~TlumoPluginCallRef();
    TlumoPluginCallRef(const TlumoPluginCallRef&) = delete;
    TlumoPluginCallRef& operator=(const TlumoPluginCallRef&) = delete;
    TlumoPlugin* get() const { return FPlugin; }
    explicit operator bool() const { return FPlugin != nullptr; }
    TlumoPlugin* operator->() const { return FPlugin; }

private:
    TlumoPlugin* FPlugin = nullptr;
};

// Registry access for the module and for tests.
namespace lumo {
// Number of live instances (0 when the registry is gone).
int InstanceCount();
// Calls fn for every live instance in registry order under the registry's read lock; stops when fn
// returns true, and returns that instance.
TlumoPlugin* FindInstanceIf(const std::function<bool(TlumoPlugin&)>& fn);
}  // namespace lumo

// The call scope opened around each entry-point call: replaces native lists in Params, Data and Result by
// list interfaces for the duration of the call, and puts the record back as it was when the call ends.
class TPluginCallRecIntf {
public:
    TPluginCallRecIntf() = default;
    ~TPluginCallRecIntf();
    TPluginCallRecIntf(const TPluginCallRecIntf&) = delete;
    TPluginCallRecIntf& operator=(const TPluginCallRecIntf&) = delete;

    // A Data or Result slot of kind 1, 8 or 9 whose address does not hold a list (or a list interface
    // variable) reads as empty during the call.
    // Returns false when Params is set but designates neither a native list nor a list interface; the
    // scope is then open with no Params interface (Params is left untouched).
    bool Enter(lumo::TPluginCallRec* rec);
    void Leave();
    bool Active() const { return FActive; }
    // The Params interface of the open scope, null when the call has none.
    lumo::IlumoParamsListA* Params() const { return FParams; }
    // Kind of the Data slot as the host passed it.
    uint8_t OriginalDataKind() const { return FCopy[lumo::rec::Data + lumo::rec::SlotKind]; }

private:
    lumo::TPluginCallRec* FRec = nullptr;
    uint8_t FCopy[lumo::kCallRecSize] = {};
    bool FActive = false;
    bool FWrapped = false;
    lumo::IlumoParamsListA* FParams = nullptr;     // referenced
    lumo::IlumoParamsListA* FParamsVar = nullptr;  // the variable Params designates while wrapped
    lumo::IlumoParamsListW* FSlot[2] = {nullptr, nullptr};  // referenced; Data, Result
    lumo::IlumoParamsListW* FSlotVar[2] = {nullptr, nullptr};  // the variables the slots designate
    // Slots whose list address did not check out: emptied for the call, given back when it ends.
    bool FBlanked[2] = {false, false};

    void BlankSlot(int i);
};

// The exported entry points (stdcall, exported by these exact names).
#define LUMO_ENTRY extern "C" __attribute__((visibility("default"))) __attribute__((stdcall))
LUMO_ENTRY int32_t CreatePluginInstance(lumo::TPluginCallRec* rec);
LUMO_ENTRY int32_t FreePluginInstance(lumo::TPluginCallRec* rec);
LUMO_ENTRY uint8_t GetModuleInfo(lumo::TPluginCallRec* rec, uint8_t* info, uint32_t* requiredSize);
LUMO_ENTRY void GetOptionsDialog(lumo::TPluginCallRec* rec);
LUMO_ENTRY void ShowOptionsDialog(lumo::TPluginCallRec* rec);
LUMO_ENTRY int32_t ExecutePluginCommand(lumo::TPluginCallRec* rec);
LUMO_ENTRY int32_t ProcessData(lumo::TPluginCallRec* rec);
LUMO_ENTRY int32_t GetLogEx(lumo::TPluginCallRec* rec);
