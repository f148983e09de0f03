// The device client and the data source of the meter reader.
//
// TDlmsClient is the parser client of one peer (a serial line or one TCP connection) behind which one or
// more meters answer. Its queue decides when a request goes out; its sequencer (TDlmsConn) connects and
// reads; every block of bytes the host delivers for the peer goes to the sequencer; when a read completes
// the values are converted, scaled and collected into one row:
//
//   FULL_DATA_PACKET, DATA_PACKET (the reply's bytes), DATE_TIME_STAMP, DATA_SOURCE_ID, DATA_SOURCE_FULL_NAME,
//   DATA_SOURCE_NAME, CLIENT_ADDRESS 16, SERVER_ADDRESS 145, ENERGY 123.45, SERIAL "ABC", <end of row>
//
// (register 1.0.1.8.0.255 with raw value 12345 and scaler -2). The row is handed to the host once, with the
// data call whose bytes completed the read; later blocks of the same peer carry no row.
//
// TSerialPortDM is the application's data source: it creates TDlmsClient clients.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/PluginDM_Config.h"
#include "app/PluginDM_Conn.h"
#include "parser/parser_DataSourceDM.h"
#include "parser/parser_DataSourceDM_Clients.h"
#include "plugin/lumoParamLstAnsi_Parsed.h"

namespace app {

class TSerialPortDM;

class TDlmsClient : public parser::TCustomParserScheduledClient, public IDlmsConnOwner {
public:
    TDlmsClient(parser::TDataSourceScheduledWithClients* AOwner, const lumo::TPluginCallRec* pCallRec);
    ~TDlmsClient() override;

    // ---- parser client ----
    bool GetActive() override;
    void SetActive(bool AValue) override;
    parser::TBasicRequestItem* CreateRequestItem() override { return new TRequestItem(); }
    // The items are replaced by new copies: the request in flight is cancelled first, so that nothing still
    // points at a freed item.
    void LoadRequestList() override;
    std::int32_t ParseInput(bool& more) override;
    std::int32_t GetParsedData(lumo::TParsedDataList& list) override;

    // ---- queue callbacks ----
    bool SendRequestEvent(parser::TQueueController* Sender, parser::TBasicRequestItem* AReq,
                          std::uint32_t& AWaitResponseMs, std::uint32_t& ATransId);
    void RequestTimeoutEvent(parser::TQueueController* Sender, parser::TBasicRequestItem* AReq, bool& ASendNextRetry);
    void LogExceptionEvent(parser::TQueueController* Sender, const std::string& APlace, const std::exception& E,
                           const std::string& AData);

    std::int32_t SendRequestItem(TRequestItem* request) { return FConn->SendRequestItem(request); }
    // Fills list with the row of the completed read of request; the number of values added.
    int BuildParsedData(TRequestItem& request, lumo::TParsedDataList& list);

    // ---- sequencer owner ----
    std::int32_t HostSend(const dlms::TBytes& bytes) override;
    parser::TQueueController& ClientQueue() override { return *FQueue; }
    void ConnLog(int level, const std::string& text) override;
    void RequestCompleted(parser::TRequestCompleteStatus status) override;
    void StoreReadValue(int index, const dlms::TDlmsValue& value) override;
    int BuildParsedData(TRequestItem& request) override;
    std::string ObjectListFileName() override;
    bool KeysFilesByMeter() override { return OwnerPlugin() != nullptr; }
    std::uint16_t GuessObjectType(const std::string& obis) override;
    // Read-list requests (PluginDM_ObjectList.cpp): the object list's result text, and its completion.
    void ObjectsToXml(TRequestItem& request, std::string& text) override;
    void CompleteReadListResult() override;
    std::uint32_t ReserveInvocationCounters(const TRequestParameters& params, const dlms::TBytes& key,
                                            const dlms::TBytes& systemTitle, std::uint32_t from,
                                            std::uint32_t count) override;
    // The folder of the invocation counters ("counters/" in the module's data folder shared by every
    // configuration; InvocationCounterStore.h), and the file an earlier version of the reader kept a
    // meter's counter in: "ic_<data source>-<physical>-<logical>-<client>.txt", still read as a floor.
    std::string InvocationCounterFolder() const;
    std::string LegacyInvocationCounterFileName(const TRequestParameters& params);

    // ---- profiles read by entry (PluginDM_Profile.cpp) ----
    // "dev_<data source>-<meter key>_<key>.xml" in the module's data folder (MeterFileName).
    std::string ProfileInfoFileName(const TRequestItem& request, const std::string& key) override;
    bool HandleProfileInfo(int index, const dlms::TDlmsValue& value) override;
    // The rows of an entry read of profile pg into entry e: Rows (one per entry), Value (the pairs flattened).
    void DecodeProfileRows(dlms::TQxDLMSProfileGeneric& pg, TReqObisCode& e, const dlms::TDlmsValue& value);

    TDlmsConn& Conn() { return *FConn; }
    // A file kept per meter: "<module data folder><prefix><data source>-<meter key><suffix>", the name made
    // safe; the meter key is the sequencer's MeterFileKey (the meter's identity and the client address).
    std::string MeterFileName(const TRequestParameters& params, const std::string& prefix, const std::string& suffix);

    TSerialPortDM* DataSource() const;
    TlumoPlugin* OwnerPlugin() const;

private:
    // "<module data folder><prefix><data source>-<physical>-<logical><suffix>", the file name made safe.
    std::string DeviceFileName(const TRequestParameters& params, const std::string& prefix, const std::string& suffix);
    // The answer to a profile read that keeps a position (e.Cursor): which rows are new, the position stored,
    // the new rows decoded into e.
    void HandleProfileAnswer(TReqObisCode& e, dlms::TQxDLMSProfileGeneric* pg, const dlms::TDlmsValue& value);
    // Adds the values of the read entries to list: the request's other values, and ENTRY, CAPTURE_TIME_UTC and
    // the profile values of row `row` (the rows of each profile read in turn).
    int AddEntryValues(lumo::TParsedDataList& list, const std::vector<TReqObisCode>& entries, std::size_t row);

    std::unique_ptr<TDlmsConn> FConn;
    std::unique_ptr<lumo::TParsedDataList> FResult;  // the row of the last completed read, until handed over
    bool FResultReady = false;
    std::mutex FResultLock;  // FResult is built on the data thread and handed over by the framework
};

class TSerialPortDM : public parser::TDataSourceScheduledWithClients {
public:
    explicit TSerialPortDM(TlumoPlugin* AOwner);
    ~TSerialPortDM() override;

    bool QueuePaused() override { return QueueSuspended || DataSourceClosed; }
    // Every client's link counts as down; nothing is sent.
    void ResetClientConnections();

    TDlmsClient* ReadObjectListClient = nullptr;
    bool DataSourceCloseSleep = false;
    bool QueueSuspended = false;
};

// The value of a reply as a variant of the requested DLMS type (0: as the meter sends it). Null for an empty
// value or one that cannot be converted.
plat::Variant ValueToVariantTyped(const dlms::TDlmsValue& value, std::uint8_t requestedType);
plat::Variant ValueToVariant(const dlms::TDlmsValue& value);
// The DLMS type of a decoded value.
dlms::TDataType DataTypeOfValue(const dlms::TDlmsValue& value);
// Rows a completed read gives: the most rows of a received entry read, at least 1.
std::size_t ProfileRowCount(const std::vector<TReqObisCode>& entries);
// The capture time of row `row` of the first entry read that has one (its first date-time value); none: null.
const plat::Variant* ProfileCaptureTime(const std::vector<TReqObisCode>& entries, std::size_t row);
// A file name without the characters " * / : < > ? \ |, with "_" in front of a device name.
std::string SafeFileName(const std::string& name);

}  // namespace app
