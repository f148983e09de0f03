// TlumoPlugin: construction, declared output items, states, log, host services, settings and paths.
#include "plugin/lumoPluginModule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/TWregistry.h"
#include "platform/CodePage.h"
#include "platform/Messages.h"
#include "platform/Debug.h"
#include "platform/Module.h"
#include "plugin/lumoPluginModule_Internal.h"
#include "plugin/lumoPluginText.h"

namespace {

// File version reported as "DisplayFullVersion" (shared objects carry no version resource).
constexpr const char* kPluginFileVersion = "1.0.0.0";

// Returns the text after the last '/', or the whole path when there is no '/'. Example:
// "/usr/lib/x.so" gives "x.so".
std::string FileNameOf(const std::string& path) {
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// Replaces the extension only when the last '.' comes after the last '/'. So "dir.d/mod" gains ext
// rather than being cut at "dir". With an empty ext it strips the extension: "mod.so" becomes
// "mod".
std::string ChangeExt(const std::string& file, const std::string& ext) {
    size_t slash = file.find_last_of('/');
    size_t dot = file.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return file.substr(0, dot) + ext;
    return file + ext;
}

// True only for an existing regular file; an empty path or a directory gives false.
bool FileExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The module's published texts and owned components, as the translator walks them.
class TlumoPluginRoot : public lumo::TComponent {
public:
    explicit TlumoPluginRoot(TlumoPlugin& p) : FPlugin(p) {}
    std::string ClassName() const override { return "TlumoPlugin"; }
    // Reports the three message texts under the same names that the constructor adds to the
    // translator's ComponentProperties, so the translator finds them through this root.
    void GetProperties(std::vector<lumo::TPropInfo>& out) override {
        out.push_back(lumo::TPropInfo::OfText("MsgNoData", FPlugin.MsgNoData));
        out.push_back(lumo::TPropInfo::OfText("MsgWriteComplete", FPlugin.MsgWriteComplete));
        out.push_back(lumo::TPropInfo::OfText("MsgWriteCompleteError", FPlugin.MsgWriteCompleteError));
    }

private:
    TlumoPlugin& FPlugin;
};

}  // namespace

// Indexed by the DataType stored in a parser item. The 0, 8 and 11 used by AddStandardParserItems
// name String, Integer and DateTime.
const char* const kParserItemTypeNames[17] = {"String", "Memo",     "Bytes",    "Blob",  "Boolean", "Float",
                                              "Smallint", "Word",   "Integer",  "Date",  "Time",    "DateTime",
                                              "DWord",  "Byte",     "Shortint", "Int64", "Currency"};

// Case-sensitive linear match against the 17 names. Any other text, including a name in different
// letter case, gives kParserItemTypeUnknown.
uint8_t ParserItemTypeIndex(const std::string& name) {
    for (uint8_t i = 0; i < 17; ++i)
        if (name == kParserItemTypeNames[i]) return i;
    return kParserItemTypeUnknown;
}

// Appends under the write lock without checking for duplicates. NameOf then returns the name of
// the first entry with the given ID.
void TModuleConfigList::Add(const std::string& name, uint32_t configID) {
    common::TWriteLock lock(*this);
    FEntries.push_back({name, configID});
}

// Returns an empty name when no entry has the ID.
std::string TModuleConfigList::NameOf(uint32_t configID) {
    common::TReadLock lock(*this);
    for (const auto& e : FEntries)
        if (e.ConfigID == configID) return e.Name;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Construction and destruction

TlumoPlugin::TlumoPlugin(lumo::TPluginCallRec* rec, uintptr_t moduleHandle) : FModuleHandle(moduleHandle) {
    if (rec) {
        // A call without Params is a temporary load; an explicit "TEMPORARY-LOAD" overrides that.
        FTemporaryLoad = lumo::RecGet<uint32_t>(rec, lumo::rec::Params) == 0 ? 1 : 0;
        // If reading the parameters fails, the value derived from Params is kept. Only the low
        // byte of a given value is stored, so 256 becomes 0.
        try {
            plat::Variant v = TlumoPluginParams::FromRecord(rec).GetValue("TEMPORARY-LOAD");
            if (!v.IsEmptyOrNull()) FTemporaryLoad = static_cast<uint8_t>(v.AsInt64() & 0xFF);
        } catch (...) {
        }
    }
    FTranslator = std::make_unique<lumo::TWtransl>();
    FRoot = std::make_unique<TlumoPluginRoot>(*this);
    FLog = std::make_unique<lumo::TlumoLog>();
    FLog->Lines.MaxLines = lumo::kLogMaxLines;
    // The notification reads the message window and the host ID at the moment it fires, not their
    // values at construction.
    FLog->OnNotify = [this] { lumo::NotifyLogChanged(FMessageWindow.load(), FHostID.load()); };

    // Without a module handle, the file is located from the address of a function inside this
    // module.
    std::string path = FModuleHandle ? plat::GetModuleFileName(reinterpret_cast<plat::ModuleHandle>(FModuleHandle))
                                     : plat::GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&ParserItemTypeIndex));
    FVersionText = kPluginFileVersion;
    FModuleFile = FileNameOf(path);
    FModuleDir = plat::ExtractFileDir(path);
    // Until the application names the module, it goes by its file name.
    FModuleName = ChangeExt(FModuleFile, "");

    // Translator set-up: the host's shared language file, then the module's own one.
    std::string hostDir = plat::ExtractFileDir(plat::GetModuleFileName(nullptr));
    // The translator gets two files separated by '|': the host's shared file and the module's own
    // .lng file. If the module's file does not exist, the list is cleared and FLanguage stays
    // "EN". AfterConstruction then skips ApplyTranslation.
    FTranslator->LanguageFile = hostDir + "plugins.lng|" + ChangeExt(FModuleDir + FModuleFile, ".lng");
    FTranslator->SetCurrentLanguage("EN");
    FLanguage = "EN";
    if (FileExists(ChangeExt(FModuleDir + FModuleFile, ".lng"))) {
        FLanguage = FTranslator->CurrentLanguage();
    } else {
        FTranslator->LanguageFile.clear();
    }
    // These are the same three property names that the root reports.
    FTranslator->ComponentProperties.push_back("MsgNoData");
    FTranslator->ComponentProperties.push_back("MsgWriteComplete");
    FTranslator->ComponentProperties.push_back("MsgWriteCompleteError");
}

// FDestroying is set first, so Log and LogCallStack stop using the log before the containers are
// emptied.
TlumoPlugin::~TlumoPlugin() {
    FDestroying.store(true);
    FItemsText.clear();
    FParserItems.clear();
    FDataSources.clear();
    FDataSourceLoad.clear();
}

// Must run after the constructor has finished, so DoCreate and OnCreate see a complete object.
// Translation comes last, after OnCreate has run.
void TlumoPlugin::AfterConstruction() {
    DoCreate();
    if (OnCreate) OnCreate(*this);
    if (FTranslator && !FTranslator->LanguageFile.empty()) ApplyTranslation();
}

// FDestroying is set before OnDestroy, so Log calls from the handler are ignored. LogError calls
// fall back to lumo::LogError without this instance's log.
void TlumoPlugin::BeforeDestruction() {
    FDestroying.store(true);
    if (OnDestroy) OnDestroy(*this);
}

// Runs at most once. FTranslated is set even when Translate throws, so a failed translation is not
// retried, and the exception still propagates to the caller.
void TlumoPlugin::ApplyTranslation() {
    if (FTranslated || FLanguage.empty()) return;
    try {
        if (FTranslator) FTranslator->Translate(FLanguage.empty() ? "NONE" : FLanguage, FRoot.get(), nullptr, "EN");
    } catch (...) {
        FTranslated = true;
        throw;
    }
    FTranslated = true;
}

// ---------------------------------------------------------------------------------------------------------
// Declared output items

int TlumoPlugin::AddParserItem(const std::string& name, const std::string& caption, uint8_t dataType,
                               const std::string& extra) {
    // Returns the new item's position in FParserItems; duplicate names are not checked.
    FParserItems.push_back({name, caption, dataType, extra});
    return static_cast<int>(FParserItems.size()) - 1;
}

// Adds six items, or seven when withClientID is set. Type index 0 is String, 11 is DateTime and 8
// is Integer.
void TlumoPlugin::AddStandardParserItems(bool withClientID) {
    AddParserItem("FULL_DATA_PACKET", "Full data packet", 0, "");
    AddParserItem("DATA_PACKET", "Data packet", 0, "");
    AddParserItem("DATE_TIME_STAMP", "Datetime stamp", 11, "");
    AddParserItem("DATA_SOURCE_ID", "Data source ID", 8, "");
    AddParserItem("DATA_SOURCE_NAME", "Data source name", 0, "");
    AddParserItem("DATA_SOURCE_FULL_NAME", "Data source long name", 0, "");
    if (withClientID) AddParserItem("CLIENTID", "Client ID", 8, "");
}

// Lines are joined by CR LF, with none after the last line. Each line is Caption|Name|Type|Extra,
// and a DataType of 17 or more leaves the type field empty. Example: "Data source
// ID|DATA_SOURCE_ID|Integer|".
std::string TlumoPlugin::ParserItemsToText() const {
    std::string out;
    for (size_t i = 0; i < FParserItems.size(); ++i) {
        const TParserItem& it = FParserItems[i];
        if (i) out += "\r\n";
        out += it.Caption;
        out += '|';
        out += it.Name;
        out += '|';
        if (it.DataType < 17) out += kParserItemTypeNames[it.DataType];
        out += '|';
        out += it.Extra;
    }
    return out;
}

void TlumoPlugin::ParserItemsFromText(const std::string& text, bool replace) {
    TParserItemList parsed;
    for (const std::string& line : lumo::SplitLines(text)) {
        if (line.empty()) continue;
        std::vector<std::string> f = lumo::SplitFields(line, '|');
        if (f.size() < 2) break;  // the items parsed so far remain
        TParserItem item;
        item.Caption = f[0];
        item.Name = f[1];
        // A missing or unrecognised type name stores kParserItemTypeUnknown, which
        // ParserItemsToText later writes as an empty type field.
        item.DataType = f.size() > 2 ? ParserItemTypeIndex(f[2]) : kParserItemTypeUnknown;
        if (f.size() > 3) item.Extra = f[3];
        parsed.push_back(std::move(item));
    }
    // Existing items are cleared only after parsing has finished, and only when replace is set;
    // otherwise the parsed items follow the existing ones.
    if (replace) FParserItems.clear();
    FParserItems.insert(FParserItems.end(), parsed.begin(), parsed.end());
}

// ---------------------------------------------------------------------------------------------------------
// States

uint8_t TlumoPlugin::GetEnabledStates() const {
    // Bit i of the result is set when FStates[i] is true, for the first eight states.
    uint8_t set = 0;
    for (int i = 0; i < 8; ++i)
        if (FStates[i]) set |= static_cast<uint8_t>(1u << i);
    return set;
}

// Only the low byte of value counts, so 0x1FF gives 0xFF. With onlyEnabled it is then masked: 0x0F
// with only states 0 and 2 enabled gives 0x05.
uint8_t TlumoPlugin::StatesFromMask(int64_t value, bool onlyEnabled) const {
    uint8_t set = static_cast<uint8_t>(value & 0xFF);
    if (onlyEnabled) set &= GetEnabledStates();
    return set;
}

// ---------------------------------------------------------------------------------------------------------
// Log and host services

std::string TlumoPlugin::Caption() {
    // Copies under the read lock, so the caller gets a snapshot that later SetCaption calls do not
    // change.
    FLock.BeginRead();
    std::string c = FCaption;
    FLock.EndRead();
    return c;
}

void TlumoPlugin::SetCaption(const std::string& caption) {
    FLock.BeginWrite();
    FCaption = caption;
    FLock.EndWrite();
}

// The read lock is released on both paths, including when copying the name or building the
// description text throws.
void TlumoPlugin::ModuleInfoTexts(std::string& name, std::string& commands) {
    FLock.BeginRead();
    try {
        name = FModuleName;
        commands = FCustomCommands.DescriptionText();
    } catch (...) {
        FLock.EndRead();
        throw;
    }
    FLock.EndRead();
}

// Each entry carries the caption that is current at the time of the call.
void TlumoPlugin::Log(int level, const std::string& text) {
    if (!FLog || FDestroying.load()) return;
    FLog->Log(level, Caption(), text);
}

// With no log, or once destruction has begun, the message goes to lumo::LogError without this
// instance's log instead of being dropped.
void TlumoPlugin::LogError(const std::string& context, const std::string& message) {
    if (!FLog || FDestroying.load()) {
        lumo::LogError(nullptr, Caption(), context, message);
        return;
    }
    FLog->LogError(Caption(), context, message);
}

void TlumoPlugin::LogCallStack() {
    if (FLog && !FDestroying.load()) FLog->LogCallStack(Caption());
}

// Without a message window nothing is sent. The log-changed message goes through NotifyLogChanged.
// Any other message is posted with the host ID as first parameter; if posting fails, it is sent
// with a one-second timeout that gives up on a hung window. Exceptions are swallowed.
void TlumoPlugin::NotifyHost(uint32_t msg) {
    uint32_t wnd = FMessageWindow.load();
    if (!wnd) return;
    if (msg == lumo::kMsgLogChanged) {
        lumo::NotifyLogChanged(wnd, FHostID.load());
        return;
    }
    try {
        if (!plat::PostMessage(wnd, msg, FHostID.load(), 0))
            plat::SendMessageTimeout(wnd, msg, FHostID.load(), 0, plat::SMTO_ABORTIFHUNG, 1000, nullptr);
    } catch (...) {
    }
}

bool TlumoPlugin::HasHostSend() {
    FLock.BeginRead();
    const bool known = Vantor_SendDataEx != nullptr;
    FLock.EndRead();
    return known;
}

// The host's send function is copied under the read lock and called after the lock is released, so
// the lock is never held during the host call. Returns -1 when the host has provided no function,
// otherwise the host's result.
int32_t TlumoPlugin::SendData(uint32_t hostID, uint32_t dataSourceID, uint32_t count, const void* bytes,
                              uint32_t clientID) {
    FLock.BeginRead();
    TSendDataEx send = Vantor_SendDataEx;
    FLock.EndRead();
    if (!send) return -1;
    return send(hostID, dataSourceID, count, 0, 0x81, bytes, clientID);
}

// ---------------------------------------------------------------------------------------------------------
// Settings and paths

TlumoPlugin* TlumoPlugin::FindInstanceWithSameStore() {
    // Another instance sharing the store is preferred: the caller may be a temporary instance without
    // clients. The calling instance is the answer only when no other one matches.
    bool selfMatches = false;
    const std::string path = RegistryPath();
    // The predicate never accepts this instance; it only records that this instance matches, so
    // the search can return only another instance with the same registry path.
    TlumoPlugin* other = lumo::FindInstanceIf([&](TlumoPlugin& p) {
        if (p.RegistryPath() != path) return false;
        if (&p == this) {
            selfMatches = true;
            return false;
        }
        return true;
    });
    if (other) return other;
    return selfMatches ? this : nullptr;
}

// All five location fields are copied under one read lock, so they are consistent with each other.
TlumoPlugin::TStoreLocation TlumoPlugin::StoreLocation() const {
    TStoreLocation where;
    FLock.BeginRead();
    try {
        where.RegistryPath = FRegistryPath;
        where.IniSectionPrefix = FIniSectionPrefix;
        where.IniFile = FIniFile;
        where.RegistryRoot1 = FRegistryRoot1;
        where.RegistryRoot2 = FRegistryRoot2;
    } catch (...) {
        FLock.EndRead();
        throw;
    }
    FLock.EndRead();
    return where;
}

std::string TlumoPlugin::RegistryPath() const {
    FLock.BeginRead();
    std::string path;
    try {
        path = FRegistryPath;
    } catch (...) {
        FLock.EndRead();
        throw;
    }
    FLock.EndRead();
    return path;
}

// The copy is made before the write lock is taken, which reduces the locked section to a move.
void TlumoPlugin::SetIniFile(const std::string& iniFile) {
    std::string copy = iniFile;  // allocated outside the lock
    FLock.BeginWrite();
    FIniFile = std::move(copy);
    FLock.EndWrite();
}

namespace {

// A store object for one operation on an instance's settings.
common::TWreg MakeStore(const TlumoPlugin::TStoreLocation& where, const std::vector<std::string>& propertyList,
                        const std::string& iniFile) {
    common::TWreg store;
    store.RegistryRoot = common::RegistryRootOf(where.RegistryRoot1);
    store.SecondRegistryRoot = common::RegistryRootOf(where.RegistryRoot2);
    store.RegistryPath = where.RegistryPath;
    store.INIFileSectionPrefix = where.IniSectionPrefix;
    // A non-empty iniFile argument overrides the instance's INI file for this one operation.
    store.INIFile = iniFile.empty() ? where.IniFile : iniFile;
    store.Components = propertyList;
    return store;
}

// Sets the flag for the object's lifetime and clears it on scope exit, also when the save or load
// throws.
struct TBusyFlag {
    std::atomic<bool>& Flag;
    explicit TBusyFlag(std::atomic<bool>& f) : Flag(f) { Flag.store(true); }
    ~TBusyFlag() { Flag.store(false); }
};

}  // namespace

// The location is read once at the start, so a SetIniFile call during the save does not change
// where it writes. FSettingsBusy is true throughout.
bool TlumoPlugin::SaveSettings(const std::vector<std::string>& propertyList, common::TPersistent& settings,
                               const std::string& iniFile) {
    TBusyFlag busy(FSettingsBusy);
    common::TWreg store = MakeStore(StoreLocation(), propertyList, iniFile);
    return store.SaveFrom(settings);
}

bool TlumoPlugin::LoadSettings(const std::vector<std::string>& propertyList, common::TPersistent& settings,
                               const std::string& iniFile) {
    TBusyFlag busy(FSettingsBusy);
    common::TWreg store = MakeStore(StoreLocation(), propertyList, iniFile);
    return store.LoadInto(settings);
}

namespace {

// The machine's common application-data folder: DLMS_COMMON_APPDATA, else the user's data directory.
std::string CommonAppDataFolder() {
    // The variables are tried in order and the first non-empty one wins. HOME gives
    // HOME/.local/share, and with none set the result is /tmp.
    if (const char* v = std::getenv("DLMS_COMMON_APPDATA"); v && *v) return v;
    if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v) return v;
    if (const char* v = std::getenv("HOME"); v && *v) return std::string(v) + "/.local/share";
    if (const char* v = std::getenv("CommonProgramFiles"); v && *v) return v;
    return "/tmp";
}

// Appends '/' only when it is missing, so "/tmp" and "/tmp/" both give "/tmp/".
std::string WithDelimiter(std::string s) {
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

}  // namespace

std::string TlumoPlugin::AppDataPath() const {
    // The registry path is split on backslashes. Its fourth field, when present and non-empty, is
    // passed through SafeFileName with '-' and added as one more folder. Example: "Software\A\B\C"
    // adds a folder made from "C".
    std::vector<std::string> f = lumo::SplitFields(RegistryPath(), '\\');
    std::string path = WithDelimiter(CommonAppDataFolder());
    if (f.size() >= 4 && !f[3].empty()) path += lumo::SafeFileName(f[3], '-') + "/";
    return path;
}

std::string TlumoPlugin::ModuleConfigId() const {
    // Takes the text between the first '{' and the next '}' of the INI section prefix and drops
    // everything up to and including its first ':'. "{x:abc}" and "{abc}" both give "abc". A
    // prefix without both braces gives an empty ID.
    const std::string prefix = StoreLocation().IniSectionPrefix;
    size_t open = prefix.find('{');
    if (open == std::string::npos) return {};
    size_t close = prefix.find('}', open + 1);
    if (close == std::string::npos) return {};
    std::string part = prefix.substr(open + 1, close - open - 1);
    size_t colon = part.find(':');
    if (colon != std::string::npos) part = part.substr(colon + 1);
    return part;
}

// The path is built from the application-data path, then (unless sub is "*") the config-ID folder
// and the sub folder. A final folder is named after the module: the configured name for FConfigID,
// else the first line of FModuleName, else the file name without extension. In that last case only
// ASCII A-Z is lowered.
std::string TlumoPlugin::ModuleDataPath(const std::string& sub, bool create) const {
    std::string path = AppDataPath();
    if (sub != "*") {
        std::string prefix = ModuleConfigId();
        if (!prefix.empty()) path += lumo::SafeFileName(prefix, '-') + "/";
        if (!sub.empty()) path += lumo::SafeFileName(sub, '-') + "/";
    }
    std::string name;
    if (FModuleConfig) name = FModuleConfig->NameOf(FConfigID);
    if (name.empty()) {
        name = FModuleName.substr(0, FModuleName.find_first_of("\r\n"));
    }
    if (name.empty()) {
        name = ChangeExt(FModuleFile, "");
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!name.empty()) path += lumo::SafeFileName(name, '-') + "/";
    // Errors from creating the directories are ignored; the path is returned whether or not it
    // exists.
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
    }
    return path;
}

// The holder is created on first use under FCommandLock, so concurrent first calls create only
// one. The returned reference refers to the instance's own holder.
lumo::TlumoThreadParamsList& TlumoPlugin::ParamsHolder() {
    std::lock_guard<std::recursive_mutex> lk(FCommandLock);
    if (!FParamsHolder) FParamsHolder = std::make_unique<lumo::TlumoThreadParamsList>();
    return *FParamsHolder;
}
