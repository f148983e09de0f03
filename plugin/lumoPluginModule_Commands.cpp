// The command dispatcher of TlumoPlugin and its built-in commands.
#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/CodePage.h"
#include "platform/Module.h"
#include "plugin/lumoPluginModule.h"
#include "plugin/lumoPluginText.h"

namespace {

// Host commands are run one at a time per instance and nested ones are refused. Each command name
// goes to a built-in handler or, when none matches, to OnCommand. Event handlers run through
// RunHandler, so their errors are logged with the command name and answered with prError. "LOAD"
// and "UNLOAD" keep a load count: only the first load looks up the host functions, and only the
// unload that brings the count back to zero clears them. The settings commands switch the INI file
// while their handler runs and then put the saved one back.
constexpr const char* kNestedCommandText =
    "Nested plugin commands are not allowed (Private\\Plugins\\lumoPluginModule, line 3418)";

// Errors raised by an event handler, told apart from the dispatcher's own errors.
struct THandlerError {
    std::string Message;
};

// THandlerError passes through unchanged, a std::exception is wrapped with its what() text, and
// anything else becomes "Unknown error". ExecuteCommand's inner catch can then log handler errors,
// while errors from the dispatcher's own code reach the outer catches.
template <class Fn>
void RunHandler(Fn&& fn) {
    try {
        fn();
    } catch (const THandlerError&) {
        throw;
    } catch (const std::exception& e) {
        throw THandlerError{e.what()};
    } catch (...) {
        throw THandlerError{"Unknown error"};
    }
}

// True when h is the handle of a module loaded into this process (the loader's handles are the entries of
// its module chain). A handle the host made up is never handed to the symbol lookup, which would follow it.
bool IsLoadedModuleHandle(uintptr_t h) {
    if (h == 0) return false;
    // dlopen(nullptr) names the main program, whose link map is one entry of the loader's chain.
    // Walking l_prev to the head and then l_next visits every loaded module. The reference taken
    // here is released by dlclose before returning.
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (!self) return false;
    bool found = false;
    link_map* map = nullptr;
    if (dlinfo(self, RTLD_DI_LINKMAP, &map) == 0) {
        while (map && map->l_prev) map = map->l_prev;
        for (; map && !found; map = map->l_next) found = reinterpret_cast<uintptr_t>(map) == h;
    }
    dlclose(self);
    return found;
}

// This is the kernel thread id from gettid, not a pthread_t.
uint32_t CurrentThreadID() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Bytes at or below space are stripped from both ends; the unsigned compare keeps UTF-8 bytes
// above 127. Example: " 12\t" becomes "12".
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

}  // namespace

int32_t TlumoPlugin::ExecuteCommand(const std::string& command, lumo::TPluginCallRec* rec) {
    int32_t result = lumo::prNotHandled;
    try {
        // The mutex is recursive, so a handler that calls ExecuteCommand again on the same thread
        // gets the lock and is then refused by the depth check. Calls from other threads wait for
        // the running command.
        std::lock_guard<std::recursive_mutex> lock(FCommandLock);
        struct TDepth {
            std::atomic<int32_t>& D;
            int32_t Now;
            // The counter goes up on entry and down on every scope exit, the early return
            // included. A refused nested call therefore leaves the depth as it found it: the outer
            // call sees 1 and the nested one sees 2.
            explicit TDepth(std::atomic<int32_t>& d) : D(d), Now(++d) {}
            ~TDepth() { --D; }
        } depth(FCommandDepth);
        if (depth.Now != 1) {
            LogError(command, kNestedCommandText);
            return lumo::prError;
        }
        TlumoPluginParams params = TlumoPluginParams::FromRecord(rec);
        try {
            result = DispatchCommand(command, rec, params);
        } catch (const THandlerError& e) {
            LogError(command, e.Message);
            result = lumo::prError;
        }
    } catch (const std::exception& e) {
        // Errors during "UNLOAD" still answer prError, but they are not logged.
        if (command != "UNLOAD") LogError(command, e.what());
        result = lumo::prError;
    } catch (...) {
        if (command != "UNLOAD") LogError(command, "Unknown error");
        result = lumo::prError;
    }
    return result;
}

int32_t TlumoPlugin::DispatchCommand(const std::string& command, lumo::TPluginCallRec* rec, TlumoPluginParams& params) {
    // The language is applied before CmdLoad, so translated texts are in place when OnLoad runs.
    if (command == "LOAD") LanguageCheck(params);

    // MSG-PROC-HANDLE and OWNER-FORM are taken from any command, before it is dispatched.
    if (plat::Variant v = params.GetValue("MSG-PROC-HANDLE"); !v.IsEmptyOrNull())
        FMessageWindow.store(static_cast<uint32_t>(v.AsInt64()));
    if (plat::Variant v = params.GetValue("OWNER-FORM"); !v.IsEmptyOrNull())
        FOwnerForm = static_cast<uint32_t>(v.AsInt64());

    if (command == "EVENT") {
        plat::Variant type = params.GetValue("EVENT-TYPE");
        if (type.IsEmptyOrNull()) return lumo::prInvalid;
        // With no OnEvent handler, an event that has a type answers 0.
        int32_t result = 0;
        if (OnEvent) RunHandler([&] { OnEvent(*this, type.AsString(), result, rec); });
        return result;
    }
    if (command == "LOAD") return CmdLoad(rec, params);
    if (command == "UNLOAD") return CmdUnload(rec, params);
    if (command == "SET-ITEMS") {
        plat::Variant items = params.GetValue("ITEMS");
        if (!items.IsString()) return lumo::prInvalid;
        ParserItemsFromText(items.AsString(), true);
        if (OnItemsChanged) RunHandler([&] { OnItemsChanged(*this); });
        return lumo::prOk;
    }
    if (command == "SET-STATE") return CmdSetState(rec, params);
    if (command == "ITEMS") {
        if (!params.ItemExists("RESULT")) return lumo::prInvalid;
        if (OnBeforeGetParserItems) RunHandler([&] { OnBeforeGetParserItems(*this); });
        FItemsText = ParserItemsToText();
        params.SetExisting("RESULT", plat::Variant(FItemsText));
        return lumo::prOk;
    }
    if (command == "EVENTS-SUPPORT") {
        params.SetExisting("RESULT", plat::Variant(FEventsSupported));
        return lumo::prOk;
    }
    if (command == "GET-MODULE-PARAMETER") {
        plat::Variant name = params.GetValue("PARAM");
        // A missing PARAM answers prNotHandled rather than prInvalid.
        if (name.IsEmptyOrNull()) return lumo::prNotHandled;
        params.SetExisting("RESULT", GetModuleParameter(name.AsString()));
        return lumo::prOk;
    }
    if (command == "SET-MODULE-PARAMETER") {
        plat::Variant name = params.GetValue("PARAM");
        if (name.IsEmptyOrNull()) return lumo::prNotHandled;
        plat::Variant value = params.GetValue("VALUE");
        // An empty VALUE reaches the setter as Null. RESULT carries the setter's success, while
        // the command itself answers prOk.
        if (value.IsEmpty()) value = plat::Variant::Null();
        bool ok = SetModuleParameter(name.AsString(), value);
        params.SetExisting("RESULT", plat::Variant(ok));
        return lumo::prOk;
    }
    if (command == "SAVE-SETTINGS-NOW") return CmdSettingsNow(false, params);
    if (command == "LOAD-SETTINGS-NOW") return CmdSettingsNow(true, params);

    // The handler gets prNotHandled (-2) preset and overwrites it only when it handles the
    // command.
    int32_t result = lumo::prNotHandled;
    if (OnCommand) RunHandler([&] { OnCommand(*this, command, result, rec); });
    return result;
}

void TlumoPlugin::LanguageCheck(TlumoPluginParams& params) {
    plat::Variant v = params.GetValue("LANGUAGE");
    if (v.IsEmptyOrNull()) return;
    std::string lang = v.AsString();
    // A new language is applied; asking for the current one again changes nothing.
    if (lang.empty() || FLanguage.empty() || plat::SameText(lang, FLanguage)) return;
    // Clearing the flag makes ApplyTranslation translate again for the new language.
    FTranslated = false;
    FLanguage = lang;
    ApplyTranslation();
    if (OnLanguageChanged) {
        // Handler errors are logged under "TRANSL" and swallowed, so the command goes on.
        try {
            OnLanguageChanged(*this);
        } catch (const std::exception& e) {
            LogError("TRANSL", e.what());
        } catch (...) {
            LogError("TRANSL", "Unknown error");
        }
    }
    // This is set again after the handler, so a handler that changes FLanguage does not keep its
    // value.
    FLanguage = lang;
}

int32_t TlumoPlugin::CmdLoad(lumo::TPluginCallRec* rec, TlumoPluginParams& params) {
    // Only the first load sets up host values. Example: a second "LOAD" raises the count to 2,
    // answers prOk at once, and two "UNLOAD" commands are then needed to unload.
    if (++FLoadCount != 1) return lumo::prOk;
    FLoadThreadID = CurrentThreadID();
    FDialogActive = false;
    // A null record gives host id 0.
    FHostID.store(rec ? lumo::RecGet<uint32_t>(rec, lumo::rec::HostID) : 0);

    std::string registryPath = params.GetValue("REGISTRY-PATH").AsStringOrEmpty();
    std::string sectionPrefix = params.GetValue("INI-SECTION-PREFIX").AsStringOrEmpty();
    FLock.BeginWrite();
    FRegistryPath = std::move(registryPath);
    FIniSectionPrefix = std::move(sectionPrefix);
    FLock.EndWrite();
    if (plat::Variant h = params.GetValue("HANDLE"); !h.IsEmptyOrNull())
        FHostModule = static_cast<uintptr_t>(static_cast<uint32_t>(h.AsInt64()));
    // A handle that names no loaded module counts as none (the module name may still find the host).
    if (!IsLoadedModuleHandle(FHostModule)) FHostModule = 0;
    FApplicationName = params.GetValue("APPLICATION-NAME").AsStringOrEmpty();
    if (FHostModule == 0 && !FApplicationName.empty())
        FHostModule = reinterpret_cast<uintptr_t>(plat::GetModuleHandleByName(FApplicationName));

    FConfigID = 0;
    // CONFIG-ID is read only when option bit 0x04 is set; otherwise the id stays 0.
    if (FOptions & 0x04) {
        if (plat::Variant c = params.GetValue("CONFIG-ID"); !c.IsEmptyOrNull())
            FConfigID = static_cast<uint32_t>(static_cast<uint64_t>(c.AsInt64()));
    }
    SetIniFile(params.GetValue("INI-FILE").AsStringOrEmpty());

    // Functions of an earlier load are dropped: their module may be gone.
    void* fns[5] = {};
    // The lookups run outside the lock. A name the host module does not export leaves its slot
    // null.
    if (FHostModule) {
        auto mod = reinterpret_cast<plat::ModuleHandle>(FHostModule);
        const char* names[5] = {"Vantor_SendNotify", "Vantor_SendDataEx", "Vantor_DataSourceData",
                                "Vantor_DataSourceState", "Vantor_ManageDynForm"};
        for (int i = 0; i < 5; ++i) fns[i] = plat::GetProcAddress(mod, names[i]);
    }
    // All five functions are replaced in one write section, so SendData and HasHostSend never see
    // a mix of two loads.
    FLock.BeginWrite();
    Vantor_SendNotify = fns[0];
    Vantor_SendDataEx = reinterpret_cast<TSendDataEx>(fns[1]);
    Vantor_DataSourceData = fns[2];
    Vantor_DataSourceState = fns[3];
    Vantor_ManageDynForm = fns[4];
    FLock.EndWrite();
    FUnloaded.store(false);
    // Log lines written before this load are announced to the host now that a message window may
    // be known.
    if (FLog && FLog->Lines.Count() > 0) NotifyHost(lumo::kMsgLogChanged);

    int32_t result = lumo::prOk;
    // OnLoad's result becomes the answer to "LOAD".
    if (OnLoad) RunHandler([&] { OnLoad(*this, rec, result); });
    return result;
}

int32_t TlumoPlugin::CmdUnload(lumo::TPluginCallRec* rec, TlumoPluginParams& params) {
    // Decrement, never below zero: an unbalanced "UNLOAD" leaves the count at 0 and fires nothing.
    int32_t cur = FLoadCount.load();
    // On failure compare_exchange_weak reloads cur, so concurrent unloads each take exactly one
    // step. Example: from 2, one call leaves 1 and returns; the next leaves 0 and goes on to
    // unload.
    do {
        if (cur <= 0) {
            FLoadCount.store(0);
            return lumo::prOk;
        }
    } while (!FLoadCount.compare_exchange_weak(cur, cur - 1));
    if (cur - 1 > 0) return lumo::prOk;

    // Unloaded is set and every state is switched off before any handler runs.
    FUnloaded.store(true);
    for (auto& s : FStates) s.store(false);

    std::string ini = params.GetValue("INI-FILE").AsStringOrEmpty();
    // Settings are saved only when "UNLOAD" names a different INI file, and that file is kept
    // afterwards. Errors of this handler and of OnUnload are swallowed, so the host functions
    // below are always cleared.
    if (ini != StoreLocation().IniFile) {
        SetIniFile(ini);
        if (OnSaveSettingsNow) {
            try {
                OnSaveSettingsNow(*this);
            } catch (...) {
            }
        }
    }
    if (OnUnload) {
        try {
            int32_t r = lumo::prOk;
            OnUnload(*this, rec, r);
        } catch (...) {
        }
    }
    FDialogActive = false;
    // The host may unload the module behind these functions after "UNLOAD": nothing calls them from now on
    // (a send on the timer or data thread answers -1, as without a host).
    FLock.BeginWrite();
    Vantor_SendNotify = nullptr;
    Vantor_SendDataEx = nullptr;
    Vantor_DataSourceData = nullptr;
    Vantor_DataSourceState = nullptr;
    Vantor_ManageDynForm = nullptr;
    FLock.EndWrite();
    FHostModule = 0;
    FMessageWindow.store(0);
    return lumo::prOk;
}

int32_t TlumoPlugin::CmdSetState(lumo::TPluginCallRec* rec, TlumoPluginParams& params) {
    int32_t result = lumo::prInvalid;
    bool lineFailed = false;
    if (plat::Variant cfg = params.GetValue("DATA-SOURCES-IN-CFG"); !cfg.IsEmptyOrNull()) {
        // The list is replaced whenever DATA-SOURCES-IN-CFG is given. Fields are split on ';': id,
        // name, full name.
        FDataSources.clear();
        for (const std::string& line : lumo::SplitLines(cfg.AsString())) {
            try {
                std::vector<std::string> f = lumo::SplitFields(line, ';');
                int32_t id = lumo::ParseInt32(Trim(f[0])).value_or(-1);
                // A line whose first field is not an integer, or is -1, is skipped without error.
                if (id == -1) continue;
                TConfigDataSource ds;
                ds.ConfigLine = line;
                ds.DataSourceID = static_cast<uint32_t>(id);
                if (f.size() > 1) ds.DataSourceName = f[1];
                if (f.size() > 2) ds.DataSourceFullName = f[2];
                FDataSources.push_back(std::move(ds));
            } catch (const std::exception& e) {
                // One bad line does not stop the others; the command then reports the failure.
                lineFailed = true;
                result = lumo::prError;
                LogError("SETSTATE", e.what());
            }
        }
    }
    if (plat::Variant load = params.GetValue("DATA-SOURCE-LOAD"); !load.IsEmptyOrNull())
        FDataSourceLoad = load.AsString();
    if (plat::Variant v = params.GetValue("RESULT"); !v.IsEmptyOrNull()) {
        int64_t value = v.AsInt64();
        // The record's DataFlags bits choose which of the 8 states change, and each chosen state
        // becomes value == 1. Example: flags 0x05 with value 1 turns states 0 and 2 on; with value
        // 0 or 2 it turns them off.
        uint8_t flags = rec ? lumo::RecGet<uint8_t>(rec, lumo::rec::DataFlags) : 0;
        for (int i = 0; i < 8; ++i)
            if (flags & (1u << i)) FStates[i] = value == 1;
        if (OnChangeState) RunHandler([&] { OnChangeState(*this, flags); });
        // Without RESULT the command answers prInvalid, or prError when a line failed.
        result = lineFailed ? lumo::prError : lumo::prOk;
    }
    return result;
}

int32_t TlumoPlugin::CmdSettingsNow(bool load, TlumoPluginParams& params) {
    // The saved INI file is restored on every path, including the rethrow.
    std::string saved = StoreLocation().IniFile;
    try {
        SetIniFile(params.GetValue("INI-FILE").AsStringOrEmpty());
        // On "LOAD-SETTINGS-NOW" the load handler reads from the host's INI file, but the file is
        // switched back before OnSaveSettingsNow runs. On "SAVE-SETTINGS-NOW" the save uses the
        // host's file.
        if (load) {
            if (OnLoadSettingsNow) RunHandler([&] { OnLoadSettingsNow(*this); });
            SetIniFile(saved);
        }
        if (OnSaveSettingsNow) {
            plat::Variant noSave = params.GetValue("NO-SAVE");
            bool skip = false;
            if (!noSave.IsEmptyOrNull()) {
                try {
                    skip = noSave.AsInt64() != 0;
                } catch (...) {
                    // A NO-SAVE that does not convert to an integer also skips the save.
                    skip = true;  // a value that is not the integer 0
                }
            }
            if (!skip) RunHandler([&] { OnSaveSettingsNow(*this); });
        }
    } catch (...) {
        SetIniFile(saved);
        throw;
    }
    SetIniFile(saved);
    // The command answers prNotHandled even when the handlers ran.
    return lumo::prNotHandled;
}
