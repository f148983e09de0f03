// Reading a meter's object list into a register map ("ReadDlmsObjectList" and its progress command), and
// reporting a map to the support endpoint ("SendRegMapInfo").
//
// The command lends a client of the running data source a one-off read-list request. The client's sequencer
// opens a fresh association, reads the association view and builds the first form of the result text:
//
//    <Function num="1" name="OBIS">
//     <Register type="Clock" obis="0.0.1.0.0.255" datatype="datetime" name="Clock" />
//     <Register type="Register" sn="$01A0" obis="1.0.1.8.0.255" datatype="dword" name="Sum Li Active power+" />
//    </Function>
//
// then reads the meter's logical device name and the value, scaler and unit of every data and register
// object, and completes the text: each register gains "unit" (and "scale" unless its scaler is 0) after its
// "obis", each "datatype" becomes the type that arrived, and "<Name>ABB0123456789</Name>" goes in front.
// The command names the map after the manufacturer ("ABB AB [0123456789]", or the name as read when the
// code is not in the manufacturer table, "Unknown" without a name) and writes it, CR LF lines in the
// system code page, into the instance's data folder:
//
//   <Device name="ABB AB [0123456789]" logicaladdr="1" physicaladdr="17" clientaddr="16" logicalref="1" security="0" password="" addrsize="2">
//    <Function num="1" name="OBIS">
//     ...
//    </Function>
//   </Device>
//
// Every text that came from the meter (device name, descriptions, units) is escaped before it goes into XML,
// and the address size is recorded, so that a request made from the map addresses the meter as it was read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/PluginDM_Client.h"
#include "app/PluginDM_Config.h"
#include "app/PluginDM_Conn.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "parser/parser_QueueController.h"
#include "plugin/lumoPluginModule.h"
#include "plugin/lumoPluginParams.h"
#include "platform/Variant.h"

namespace app {

// Silence after the last frame sent that ends the wait for a read-list request.
constexpr std::uint32_t kSpecialRequestTimeoutMs = 5000;
// Reply deadline of the read-list request.
constexpr std::uint32_t kReadListResponseTimeoutMs = 5000;

// "a.b.c.d.e.f" as a number whose last group is the least significant (each group in base 256; a group that
// is no decimal number counts 0).
std::uint64_t ObisToNumber(const std::string& text);
// Pairs of hexadecimal digits as characters (a pair that is not hexadecimal gives a blank; an odd last
// digit is dropped). Characters above 0x7F are written as UTF-8.
std::string DecodeHexText(const std::string& text);
// Decimal multiplier of a scaler: -2 gives "0.01", 3 gives "1000", 0 gives "".
std::string ScaleText(std::int32_t scaler);

// The first form of the read-list result text from the objects (sorted by logical name; objects without a
// class of their own are left out). With a request, its response items are replaced by the values the map
// needs: the meter's identification, then "Value<n>" (and "Unit<n>", attribute 3, for registers) of every
// data and register object.
std::string ObjectsToXmlText(const dlms::TQxDLMSObjectCollection& objects, TRequestItem* request);
// Completes the result text R from the read entries: units and scales, the types that arrived, the name.
void CompleteReadListText(std::string& R, const std::vector<TReqObisCode>& entries);

// The inputs of "ReadDlmsObjectList".
struct TReadListInputs {
    std::int32_t PhysicalAddress = 0;
    std::int32_t LogicalAddress = 0;
    std::int32_t AddressSize = 1;
    std::int32_t ClientAddress = 16;
    std::int32_t RefTypeIndex = 0;   // 0 logical names, 1 short names
    std::int32_t SecurityIndex = 0;  // 0 none, 1 low
    std::string Password;
    // The address size a request can use: 1, 2 or 4 (anything else gives 1).
    std::uint8_t EffectiveAddressSize() const;
};

std::unique_ptr<TRequestItem> CreateReadListRequest(const TReadListInputs& in);

struct TSpecialRequestResult {
    bool Success = false;
    std::string Text;     // the request's result text as it stands at the end
    std::string Message;  // "!MsgNoComm" or "!MsgReqTimeout" on failure
};

// Runs request on the sequencer of a client whose queue is paused meanwhile: the request goes into the
// queue's list, is sent, and the calling thread dispatches its messages until the result is complete or
// kSpecialRequestTimeoutMs passed without a frame sent. Whatever happens, the request is released from the
// sequencer under its locks and freed.
TSpecialRequestResult RunSpecialRequest(TDlmsConn& conn, parser::TQueueControllerTimer& queue,
                                        std::unique_ptr<TRequestItem> request);
TSpecialRequestResult RunSpecialRequest(TDlmsClient& client, std::unique_ptr<TRequestItem> request);

// The map file of a result text: its name and its text (UTF-8; written in the system code page). False
// when the result has no group or cannot be parsed ("!MsgNotCompat").
struct TMapFile {
    std::string Name;
    std::string Text;
};
bool BuildMapFile(const std::string& result, const TReadListInputs& in, TMapFile& out);

// The work of "ReadDlmsObjectList" on module (the dialog's instance, which finds the running one): the path
// of the map written, or "!" + message key. Errors writing the file raise.
std::string ReadObjectList(TlumoPlugin& module, const TReadListInputs& in);
// "ReadDlmsObjectListProgress": "done|total" while values are read, "<frame id>|255" before; "!" when no read
// runs.
std::string ReadObjectListProgress(TlumoPlugin& module);

// ---- "SendRegMapInfo" ----

// Environment variable naming the support endpoint (an http:// URL).
constexpr const char* kRegMapEndpointVar = "DLMS_REGMAP_ENDPOINT";
// The map text without passwords, keys and secrets (attributes and elements whose name holds "pass",
// "key" or "secret", any case). Raises when the text is not XML (it could not be cleaned).
std::string StripMapSecrets(const std::string& text);
// Loads the map file and uploads it with the form fields "tpl" = "eureka" and "product" = "MODBUS". Raises
// with a clear message when the file is no map of one of mapFolders (ResolveMapFile), no endpoint is
// configured, the file cannot be read, or the upload fails.
void SendRegMapInfo(const std::string& path, const std::vector<std::string>& mapFolders);

}  // namespace app
