/*
 * Implements the DLMS COSEM plug-in on the host's plugin interface. It publishes pick lists of
 * data types, standards and object classes, keeps one TSerialPortDM per data source, and passes
 * host events and data calls on to them. DoCreate wires every host callback to a member. Load
 * creates the configuration and builds each source's request list, unload rebuilds those lists
 * without it, and a state change adds or frees sources to match the host's list. FConverterLock
 * guards the OBIS converter, which GuessObjectType builds on first use and unload releases.
 */
#include "app/PluginDM.h"
#include "app/PluginDM_ObjectList.h"
#include "platform/CodePage.h"
#include "plugin/lumoPluginText.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/RegistersMapImport.h"
#include "dlms/objects/ObjectType.h"
#include "plugin/lumoPluginCallRec.h"
#include "plugin/lumoPluginParams.h"

namespace app {

namespace {

// Separates the entries with "||": {"a==1", "b==2"} gives "a==1||b==2".
std::string Join(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) out += (out.empty() ? "" : "||") + e;
    return out;
}

}  // namespace

// Display caption of a DLMS data type code. Codes 23 and 24 share "Float", and a code with no case
// falls back to its number, so 9 gives "Data type 9".
std::string DataTypeCaption(std::uint8_t code) {
    // Builds integer captions from sign and width: (false, 16) gives "Unsigned Decimal (16 Bit)".
    auto integer = [](bool sign, int bits) {
        return std::string(sign ? "Signed" : "Unsigned") + " Decimal (" + std::to_string(bits) + " Bit)";
    };
    switch (code) {
    case 0: return "Auto";
    case 3: return "Boolean";
    case 5: return integer(true, 32);
    case 6: return integer(false, 32);
    case 10: return "String";
    case 15: return integer(true, 8);
    case 16: return integer(true, 16);
    case 17: return integer(false, 8);
    case 18: return integer(false, 16);
    case 20: return integer(true, 64);
    case 23: case 24: return "Float";
    case 25: return "DateTime";
    case 26: return "Date";
    case 27: return "Time";
    default: return "Data type " + std::to_string(code);
    }
}

namespace {

struct TTypeNameRow {
    std::uint8_t code;
    const char* name;
};

// Data type names of register maps; where two codes share a name the first row gives its code.
constexpr TTypeNameRow kTypeNames[] = {
    {5, "integer"}, {6, "dword"},   {16, "smallint"}, {18, "word"},    {15, "shortint"}, {17, "byte"},
    {20, "int64"},  {21, "int64"},  {23, "float"},    {24, "float"},   {10, "string"},   {9, "string"},
    {12, "utf8"},   {3, "boolean"}, {25, "datetime"}, {26, "date"},    {27, "time"},
};

}  // namespace

// Returns the name of the first row with the code, so 21 still gives "int64" and 24 gives "float";
// a code with no row gives empty text.
std::string DataTypeName(std::uint8_t code) {
    for (const TTypeNameRow& r : kTypeNames)
        if (r.code == code) return r.name;
    return {};
}

// Matching goes through LowerCase and takes the first row with the name, so "INT64" gives 20
// rather than 21 and "String" gives 10 rather than 9. An unknown name gives 0, the code captioned
// "Auto".
std::uint8_t DataTypeFromName(const std::string& name) {
    const std::string lower = plat::LowerCase(name);
    for (const TTypeNameRow& r : kTypeNames)
        if (lower == r.name) return r.code;
    return 0;
}

// Turns a DLMS type code into the index of the host's parser item type with the matching name.
// Codes with no case, such as 9, 12, 21 or 24, give kParserItemTypeUnknown.
std::uint8_t DeclaredItemType(std::uint8_t code) {
    const char* name = nullptr;
    switch (code) {
    case 3: name = "Boolean"; break;
    case 5: name = "Integer"; break;
    case 6: name = "DWord"; break;
    case 10: name = "String"; break;
    case 15: name = "Shortint"; break;
    case 16: name = "Smallint"; break;
    case 17: name = "Byte"; break;
    case 18: name = "Word"; break;
    case 20: name = "Int64"; break;
    case 23: name = "Float"; break;
    case 25: name = "DateTime"; break;
    case 26: name = "Date"; break;
    case 27: name = "Time"; break;
    default: return kParserItemTypeUnknown;
    }
    return ParserItemTypeIndex(name);
}

// Each entry is the caption, "==D" and the code as two uppercase hex digits: code 23 gives
// "Float==D17" and code 0 gives "Auto==D00". The order of kCodes is the order of the list.
std::string DataTypeList() {
    static const std::uint8_t kCodes[] = {0, 20, 5, 6, 16, 18, 15, 17, 23, 10, 3, 25, 26, 27};
    static const char* d = "0123456789ABCDEF";
    std::vector<std::string> entries;
    for (std::uint8_t c : kCodes) entries.push_back(DataTypeCaption(c) + "==D" + d[c >> 4] + d[c & 15]);
    return Join(entries);
}

// A fixed list in the same "caption==value" form as the other pick lists.
std::string DlmsStandardList() {
    return "DLMS==0||India==1||Italy==2||Saudi Arabia==3||Idis==4||Spain==5";
}

// Lists object classes by id, keeping only names that start with "QxDLMS" and showing them without
// that prefix; an id whose name lacks it is left out. "Auto==0" always comes first.
std::string DlmsDataAreaList() {
    static const std::uint16_t kIds[] = {8, 1, 3, 5, 4, 6, 21, 65, 102, 61, 62, 71, 100};
    std::vector<std::string> entries = {"Auto==0"};
    for (std::uint16_t id : kIds) {
        const std::string text = dlms::ObjectTypeToString(id);
        if (text.rfind("QxDLMS", 0) == 0) entries.push_back(text.substr(6) + "==" + std::to_string(id));
    }
    return Join(entries);
}

// ---------------------------------------------------------------------------------------------------------

TaPlugin::TaPlugin(lumo::TPluginCallRec* rec, uintptr_t moduleHandle) : TlumoPlugin(rec, moduleHandle) {}

// Frees every data source still held, each after its running data calls have finished.
TaPlugin::~TaPlugin() {
    FreeSources(FSources);
}

// The same pairs are passed to LoadSettings and SaveSettings, so both work on one list.
const std::vector<std::string>& TaPlugin::Properties() {
    static const std::vector<std::string> kLines = {
        "lblParams.Caption,Parser config", "spMinInt.Value,Min interval", "OpenDialog.FileName,Open files dir",
        "SaveDialog.FileName,Save files dir", "Left,Left", "Top,Top", "Height,Height", "Width,Width",
    };
    return kLines;
}

// FAppUnloaded starts out true, and only lumoPluginLoad clears it.
void TaPlugin::DoCreate() {
    FModuleVersion = 5.0f;
    FModuleName = "DLMS COSEM";
    FCaption = "DLMS COSEM";
    FCapabilities = 3;
    FEventsSupported = "PORT-OPEN;PORT-CLOSE";
    // The options dialog only reports a change.
    OnShowOptionsDialog = [](TlumoPlugin&, lumo::TPluginCallRec*, bool& changed) { changed = true; };
    OnEvent = [this](TlumoPlugin&, const std::string& type, std::int32_t& result, lumo::TPluginCallRec* rec) {
        lumoPluginEvent(type, result, rec);
    };
    OnLoad = [this](TlumoPlugin&, lumo::TPluginCallRec* rec, std::int32_t& result) { lumoPluginLoad(rec, result); };
    OnUnload = [this](TlumoPlugin&, lumo::TPluginCallRec* rec, std::int32_t& result) { lumoPluginUnload(rec, result); };
    OnSaveSettingsNow = [this](TlumoPlugin&) { lumoPluginSaveSettingsNow(); };
    OnLoadSettingsNow = [this](TlumoPlugin&) { lumoPluginLoadSettingsNow(); };
    OnChangeState = [this](TlumoPlugin&, std::uint8_t changed) { lumoPluginChangeState(changed); };
    OnProcessData = [this](TlumoPlugin&, lumo::TPluginCallRec* rec, std::int32_t& result) {
        lumoPluginProcessData(rec, result);
    };
    OnBeforeGetParserItems = [this](TlumoPlugin&) { lumoPluginBeforeGetParserItems(); };
    FAppUnloaded = true;
}

// FreeDataSource waits for the data calls inside a source to end before it is released. Its
// pointer is then removed from FSources, so no later event or data call reaches it.
void TaPlugin::FreeSources(const std::vector<TSerialPortDM*>& which) {
    for (TSerialPortDM* ds : which) {
        parser::TDataSourceScheduled* d = ds;
        parser::TDataSourceScheduled::FreeDataSource(d);  // waits for data calls inside it
        FSources.erase(std::remove(FSources.begin(), FSources.end(), ds), FSources.end());
    }
}

// Loads the settings into cfg, then rebuilds every source's request list from it. Each failure is
// logged and the next step still runs, so one bad source does not keep the others from their
// lists. With reload set, every queue is restarted afterwards.
void TaPlugin::ApplyConfiguration(TDataSourceCfg* cfg, bool reload) {
    if (!cfg) return;
    try {
        LoadSettings(Properties(), *cfg);
    } catch (const std::exception& e) {
        Log(0, std::string("Error on items formation (") + e.what() + ")");
    }
    for (TSerialPortDM* ds : FSources) {
        try {
            BuildRequestList(this, cfg, ds->Queue().RequestList(), &ds->Queue());
        } catch (const std::exception& e) {
            Log(0, std::string("Error on items formation (") + e.what() + ")");
        }
    }
    if (reload) RestartAllQueues();
}

void TaPlugin::RestartAllQueues() {
    for (TSerialPortDM* ds : FSources) ds->RestartQueueTimer(true, true);
}

// A new configuration replaces any earlier one. FHasConfig makes ProcessData return 0 instead of
// -1 from now on.
void TaPlugin::lumoPluginLoad(lumo::TPluginCallRec*, std::int32_t&) {
    FConfig = std::make_unique<TDataSourceCfg>();
    FHasConfig = true;
    FAppUnloaded = false;
    ApplyConfiguration(FConfig.get(), false);
}

// Each source's request list is rebuilt with no configuration before FConfig is released. The
// converter is dropped under its lock, so GuessObjectType cannot use it while it is being freed.
void TaPlugin::lumoPluginUnload(lumo::TPluginCallRec*, std::int32_t&) {
    FAppUnloaded = true;
    for (TSerialPortDM* ds : FSources) {
        BuildRequestList(this, nullptr, ds->Queue().RequestList(), &ds->Queue());
        // The clients' queues stop too: their copies of the items go with the master list.
        ds->RestartQueueTimer(true, true);
    }
    FHasConfig = false;
    FConfig.reset();
    std::lock_guard<std::mutex> hold(FConverterLock);
    FConverter.reset();
    FConverterReady = false;
}

// Brings FSources in line with the host's data sources. Every current source starts out as a
// removal candidate; a source still listed is taken off the candidates, a listed one not yet held
// is created, and whatever remains is freed. When none of state bits 0 to 7 is set, nothing is
// listed, so every source is freed.
void TaPlugin::lumoPluginChangeState(std::uint8_t) {
    std::vector<TSerialPortDM*> candidates = FSources;
    bool anyState = false;
    for (int i = 0; i < 8; ++i) anyState = anyState || State(i);
    if (anyState) {
        // A non-empty DataSourceLoadFor limits the plug-in to the source whose config line matches
        // it, compared without regard to case.
        const std::string load = GetModuleParameter("DataSourceLoadFor").AsStringOrEmpty();
        for (const TConfigDataSource& e : DataSources()) {
            if (!load.empty() && !plat::SameText(load, e.ConfigLine)) continue;
            auto it = std::find_if(candidates.begin(), candidates.end(),
                                   [&](TSerialPortDM* d) { return d->DataSourceID() == e.DataSourceID; });
            if (it != candidates.end()) {
                candidates.erase(it);
                continue;
            }
            // Created with new and owned through FSources until FreeSources releases it.
            auto* ds = new TSerialPortDM(this);
            ds->FDataSourceID = e.DataSourceID;
            ds->FDataSourceName = e.DataSourceName;
            ds->FDataSourceFullName = e.DataSourceFullName;
            FSources.push_back(ds);
        }
    }
    FreeSources(candidates);
    // Applying the configuration again gives new sources their request lists and restarts every
    // queue.
    if (FConfig) ApplyConfiguration(FConfig.get(), true);
    if (!TemporaryLoad())
        parser::TDataSourceScheduledWithClients::CreateBeforehandClientsForDataSources(
            this, &parser::NewParserClientOf<TDlmsClient>, std::nullopt, true);
}

// Returns -1 when no configuration is loaded and 0 otherwise, unless a source handles the call.
// Only calls with flag bit 0x02 set while state 1 is on reach the TSerialPortDM with the record's
// data source id.
void TaPlugin::lumoPluginProcessData(lumo::TPluginCallRec* rec, std::int32_t& result) {
    if (!FHasConfig) {
        result = -1;
        return;
    }
    result = 0;
    if (FAppUnloaded || !rec) return;
    const auto id = lumo::RecGet<std::uint32_t>(rec, lumo::rec::DataSourceID);
    const auto flags = lumo::RecGet<std::uint8_t>(rec, lumo::rec::DataFlags);
    if ((flags & 0x02) == 0 || !State(1)) return;
    parser::TDataSourceScheduled::WithDataSource(this, id, [&](parser::TDataSourceScheduled& d) {
        if (auto* ds = dynamic_cast<TSerialPortDM*>(&d)) result = ds->ProcessCallData(rec);
    });
}

// Text queries are answered by writing RESULT and setting result to 0. The first three names are
// compared exactly, the others without regard to case.
void TaPlugin::lumoPluginEvent(const std::string& type, std::int32_t& result, lumo::TPluginCallRec* rec) {
    lumo::TlumoPluginParams params = lumo::TlumoPluginParams::FromRecord(rec);
    auto answer = [&](const std::string& text) {
        params.SetExisting("RESULT", plat::Variant(text));
        result = 0;
    };
    if (type == "GetDataTypeList") return answer(DataTypeList());
    if (type == "GetDlmsStandardList") return answer(DlmsStandardList());
    if (type == "GetDlmsDataAreaList") return answer(DlmsDataAreaList());
    if (plat::SameText(type, "ReadDlmsObjectList")) {
        const std::vector<plat::Variant> in = params.Inputs("P0", 7);
        // An empty or null input counts as 0, so unset addresses and indexes fall back to zero.
        auto number = [&](std::size_t i) { return in[i].IsEmptyOrNull() ? 0 : in[i].AsInt32(); };
        TReadListInputs r;
        r.PhysicalAddress = number(0);
        r.LogicalAddress = number(1);
        r.AddressSize = number(2);
        r.ClientAddress = number(3);
        r.RefTypeIndex = number(4);
        r.SecurityIndex = number(5);
        r.Password = in[6].AsStringOrEmpty();
        const std::string text = ReadObjectList(*this, r);
        // A text starting with '!' is passed on unchanged, and any other text gets a leading
        // space, so the first character tells the two apart.
        return answer(text.rfind('!', 0) == 0 ? text : " " + text);
    }
    if (plat::SameText(type, "ReadDlmsObjectListProgress")) return answer(ReadObjectListProgress(*this));
    if (plat::SameText(type, "SendRegMapInfo")) {
        // No RESULT is written for this event, so result is set here directly.
        SendRegMapInfo(params.Inputs("P0", 1)[0].AsStringOrEmpty(), {ModuleDir() + "maps/", ModuleDataPath("*", false)});
        result = 0;
        return;
    }
    // Register maps: the menu, a map's register list, and a request made from a selection.
    const TMapLog mapLog = [this](const std::string& m) { Log(1, m); };
    if (plat::SameText(type, "FillMapList")) return answer(BuildMapMenu(ModuleDir() + "maps/", ModuleDataPath("*", true)));
    if (plat::SameText(type, "MapListFile")) return answer(MapListText(params.Inputs("P0", 1)[0].AsStringOrEmpty(), mapLog));
    if (plat::SameText(type, "MapListCreate")) {
        const std::vector<plat::Variant> in = params.Inputs("P0", 4);
        return answer(CreateMapRequest(in[0].AsStringOrEmpty(), in[1].AsStringOrEmpty(), static_cast<std::int32_t>(in[2].AsInt64()),
                                       static_cast<std::int32_t>(in[3].AsInt64()), mapLog));
    }

    // A host event.
    if (!State(0)) return;
    // Any event past the queries is handled, and reports 0, only while state 0 is on.
    result = 0;
    const bool open = type == "PORT-OPEN";
    const bool close = type == "PORT-CLOSE";
    // A port event concerns the data source its "PORTSTR" names (all of them when it names none): the close
    // of one port neither drops the links of another data source nor triggers its event requests.
    const std::string filter = open || close ? params.GetValue("PORTSTR").AsStringOrEmpty() : std::string();
    lumo::TlumoParamsList copy;
    if (params.Intf()) copy.AddFromInterface(params.Intf());
    // Sources are visited from the last one added to the first.
    for (auto it = FSources.rbegin(); it != FSources.rend(); ++it) {
        TSerialPortDM* ds = *it;
        try {
            if (!filter.empty() && !plat::SameText(filter, ds->DataSourceName())) continue;
            // Opening or closing a port resets the source's client connections before the event is
            // handled.
            if (open || close) ds->ResetClientConnections();
            // A source left asleep by a port close is woken, and its queue restarted, when a port
            // opens.
            if (open && ds->DataSourceCloseSleep) {
                ds->DataSourceCloseSleep = false;
                ds->RestartQueueTimer(true, false);
            }
            ds->HandleEvent(type, open, &copy);
            if (open) ds->RestartQueueTimer(true, false);
        } catch (const std::exception&) {
            // One data source's error does not keep the event from the others.
        }
    }
    // After an open, every source, filtered or not, is marked for reinitialisation and its timer
    // restarted.
    if (open)
        for (TSerialPortDM* ds : FSources) {
            ds->Queue().SetReinitRequred(2);
            ds->RestartQueueTimer(false, false);
        }
}

// Rebuilds the host's item list: the standard items, the two address items, then one item for each
// named response, typed through DeclaredItemType. The scratch list is built from the current
// configuration with no queue, read under its read lock and then discarded.
void TaPlugin::lumoPluginBeforeGetParserItems() {
    ClearParserItems();
    AddStandardParserItems(false);
    const std::uint8_t integer = ParserItemTypeIndex("Integer");
    AddParserItem("CLIENT_ADDRESS", "Client address", integer, "");
    AddParserItem("SERVER_ADDRESS", "Server address", integer, "");
    parser::TBasicRequestList scratch;
    BuildRequestList(this, FConfig.get(), scratch, nullptr);
    common::TlumoIsolatedObjectList* l = scratch.LockListRead();
    for (int i = 0; i < l->Count(); ++i) {
        auto* r = static_cast<TRequestItem*>(l->Get(i));
        for (int k = 0; k < r->ResponseCount(); ++k) {
            const TResponseItem* item = r->Response(k);
            if (!item->Name.empty()) AddParserItem(item->Name, item->Name, DeclaredItemType(item->DataType), "0");
        }
    }
    scratch.UnlockListRead();
}

void TaPlugin::lumoPluginSaveSettingsNow() {
    if (FConfig) SaveSettings(Properties(), *FConfig);
}

void TaPlugin::lumoPluginLoadSettingsNow() {
    if (FConfig) ApplyConfiguration(FConfig.get(), true);
}

// The converter and its standard OBIS table are built on first use under FConverterLock; if the
// table cannot be read, the converter stays empty and every code gives 0. Only the first match's
// interface list is used.
std::uint16_t TaPlugin::GuessObjectType(const std::string& obis) {
    std::vector<dlms::TQxStandardObisCode> found;
    {
        std::lock_guard<std::mutex> hold(FConverterLock);
        if (!FConverter) {
            FConverter = std::make_unique<dlms::TQxDLMSConverter>();
            try {
                dlms::TQxDLMSConverter::ReadStandardObisInfo(FConverter->codes);
            } catch (const std::exception&) {
                // Without the table every code is unknown.
            }
            FConverterReady = true;
        }
        found = FConverter->codes.Find(obis, 0);
    }
    if (found.empty() || found.front().FInterfaces.empty()) return 0;
    // "1, 3": the second class; a single one as it is; "*" (any class) gives none.
    const std::string& classes = found.front().FInterfaces;
    // From "1, 3, 4" the text after the first comma is trimmed and cut at the next comma, giving
    // "3". With no comma, the whole trimmed text is used.
    const std::size_t comma = classes.find(',');
    std::string part = comma == std::string::npos ? "" : lumo::TrimBlanks(classes.substr(comma + 1));
    if (comma != std::string::npos) part = part.substr(0, part.find(','));
    if (part.empty()) part = lumo::TrimBlanks(classes.substr(0, comma));
    // Five digits at most keep stoul in range, and values above 65535 still give 0 below.
    if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos) return 0;
    const unsigned long id = std::stoul(part);
    return id > 0xFFFF ? 0 : static_cast<std::uint16_t>(id);
}

}  // namespace app
