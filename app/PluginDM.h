// TaPlugin: the meter reader's plug-in module. It names itself "DLMS COSEM" (events "PORT-OPEN;PORT-CLOSE"),
// owns the settings object with the configuration text, keeps one TSerialPortDM per host data source, declares
// the output items, routes data calls to the data sources and host events to their queues, and answers the
// choice-list commands of the options dialog:
//
//   "GetDataTypeList"      Auto==D00||Signed Decimal (64 Bit)==D14||...||Date==D1A||Time==D1B
//   "GetDlmsStandardList"  DLMS==0||India==1||Italy==2||Saudi Arabia==3||Idis==4||Spain==5
//   "GetDlmsDataAreaList"  Auto==0||Clock==8||Data==1||Register==3||...||Event==100
//
// Lifetime: "LOAD" creates the settings object and applies the configuration; every "SET-STATE" brings the
// data sources in line with the host's list, rebuilds the request lists and creates a polling client per
// data source; "UNLOAD" empties the request lists. A data source is freed only through the data sources'
// lookup registry, which waits for data calls that are inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/PluginDM_Client.h"
#include "app/PluginDM_Config.h"
#include "dlms/objects/QxDLMSConverter.h"
#include "plugin/lumoPluginModule.h"

namespace app {

class TaPlugin : public TlumoPlugin {
public:
    explicit TaPlugin(lumo::TPluginCallRec* rec, uintptr_t moduleHandle = 0);
    ~TaPlugin() override;

    // The lines of the settings' property list (settings name per property).
    static const std::vector<std::string>& Properties();

    // Loads the settings and rebuilds the request list of every data source; with reload the client queues
    // take the new lists and start again. Errors go to the log as "Error on items formation (...)".
    void ApplyConfiguration(TDataSourceCfg* cfg, bool reload);
    void RestartAllQueues();

    // Handlers of the module events.
    void lumoPluginLoad(lumo::TPluginCallRec* rec, std::int32_t& result);
    void lumoPluginUnload(lumo::TPluginCallRec* rec, std::int32_t& result);
    void lumoPluginChangeState(std::uint8_t changed);
    void lumoPluginProcessData(lumo::TPluginCallRec* rec, std::int32_t& result);
    void lumoPluginEvent(const std::string& type, std::int32_t& result, lumo::TPluginCallRec* rec);
    void lumoPluginBeforeGetParserItems();
    void lumoPluginSaveSettingsNow();
    void lumoPluginLoadSettingsNow();

    // The data sources, newest last (command thread only).
    const std::vector<TSerialPortDM*>& SerialPorts() const { return FSources; }
    TDataSourceCfg* Config() const { return FConfig.get(); }
    bool AppUnloaded() const { return FAppUnloaded.load(); }

    // Class id for an object the meter's list does not name, from the standard OBIS table (the converter is
    // made on the first call, from any thread); 0 when unknown. A malformed code raises the converter's error.
    std::uint16_t GuessObjectType(const std::string& obis);

protected:
    void DoCreate() override;

private:
    void FreeSources(const std::vector<TSerialPortDM*>& which);

    std::unique_ptr<TDataSourceCfg> FConfig;
    std::atomic<bool> FHasConfig{false};
    std::atomic<bool> FAppUnloaded{true};
    std::vector<TSerialPortDM*> FSources;
    std::unique_ptr<dlms::TQxDLMSConverter> FConverter;  // made on the first class guess, freed at unload
    bool FConverterReady = false;
    std::mutex FConverterLock;  // sequencers of several data sources guess at once
};

// Caption of a data type in the options dialog ("Signed Decimal (32 Bit)" for 5; "Data type 9" for 9).
std::string DataTypeCaption(std::uint8_t code);
// Declared item type (index of the host's type names) of a configured DLMS data type.
std::uint8_t DeclaredItemType(std::uint8_t code);
std::string DataTypeList();
// Name of a DLMS data type in register maps ("integer" for 5, "string" for 9 and 10); empty for other codes.
std::string DataTypeName(std::uint8_t code);
// Code of a data type name of register maps, any letter case ("int64" gives 20, "DWORD" 6); 0 when unknown.
std::uint8_t DataTypeFromName(const std::string& name);
std::string DlmsStandardList();
std::string DlmsDataAreaList();

}  // namespace app
