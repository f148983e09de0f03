// Types shared by the configuration, the connection sequencer and the device client of the meter reader.
//
// A conversation with one meter walks through these stages (the text opens every log line of the step):
//
//   [STAGE_IEC_LOGIN_REQ "Login"]  /?!<CR><LF>  ->  /ABC5<ident><CR><LF>
//   [STAGE_IEC_CHANGE_BAUD_REQ "Change baud"]  "<<PORT=9600>>" to the host, ACK 06 32 35 32 0D 0A
//   STAGE_CONN_SNRM_REQ "Set Normal Response Mode"      SNRM -> UA        (HDLC only)
//   STAGE_CONN_AARQ_REQ "Application Association"       AARQ -> AARE
//   [STAGE_CONN_AUTH_REQ "Application association Authentication"]  HLS answer -> meter's answer
//   [STAGE_CONN_GET_ASSOC_VIEW_REQ "Get Association View"]  object list, once per sequencer
//   STAGE_READ_DATA_REQ "Data"                          get / get-with-list -> values
//   STAGE_CONN_DISC_REQ "Disconnect"                    DISC -> UA, after 3000 ms without requests
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlms/AesGcmParameter.h"
#include "dlms/DataType.h"
#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMSSettings.h"
#include "platform/Variant.h"

namespace app {

// Link state of a sequencer.
enum TDlmsConnState : std::uint8_t {
    csDisconnected = 0,  // nothing open
    csDisconnecting = 1, // a DISC (or release) was sent, its answer is awaited
    csConnecting = 2,    // SNRM, AARQ, authentication or association view in progress
    csConnected = 3,     // association up: data requests may be sent
    csIEC = 4,           // IEC 62056-21 opening in progress
};

// The step whose reply is awaited.
enum TDlmsReadStage : std::uint8_t {
    STAGE_CONN_SNRM_REQ = 0,
    STAGE_CONN_AARQ_REQ = 1,
    STAGE_CONN_AUTH_REQ = 2,
    STAGE_CONN_GET_ASSOC_VIEW_REQ = 3,
    STAGE_READ_DATA_REQ = 4,
    STAGE_CONN_DISC_REQ = 5,
    STAGE_IEC_LOGIN_REQ = 6,
    STAGE_IEC_CHANGE_BAUD_REQ = 7,
};

// The text that opens the log lines of a stage ("" for a value outside the enumeration).
const char* StageText(std::uint8_t stage);

enum TRequestSubType : std::uint8_t {
    rstNormal = 0,
    rstReadList = 1,  // reads the meter's object list and builds its result text
};

// Which profile bookkeeping value a read entry stands for; dpiNone for ordinary reads and entry reads. The
// value is also the line of the profile-info file that keeps it (see PluginDM_Profile.cpp).
enum TDlmsProfileDataType : std::uint8_t {
    dpiNone = 0,
    dpiReadEntry = 1,     // line 1: the next entry to read
    dpiColumns = 2,       // line 2: the column text, 8~0.0.1.0.0.255~2~0|3~1.0.1.8.0.255~2~0
    dpiEntriesInUse = 3,  // line 3: entries in use (attribute 7)
    dpiTotalEntries = 4,  // line 4: profile entries (attribute 8)
    // Lines 5 to 7 keep where the read stands (see PluginDM_Profile.cpp); these kinds keep no line:
    dpiCapturePeriod = 10,  // attribute 4, read with the columns
    dpiColumnScaler = 11,   // scaler and unit of a register column (Column), read once per association
};

// Log text of a bookkeeping kind ("Read entry", "Columns", "Entries in use", "Total entries"; "" for dpiNone).
const char* ProfileDataTypeText(TDlmsProfileDataType type);

// One value of a decoded profile row: the column's logical name and the converted value.
struct TProfileCell {
    std::string Name;
    plat::Variant Value;
};
using TProfileRow = std::vector<TProfileCell>;

// Where the read of one profile stands within a request (PluginDM_Profile.cpp).
struct TProfileCursor;

// Link and association parameters of one request.
struct TRequestParameters {
    std::string sEp;                        // configured EP text; carried, not used
    std::int32_t nClientAddress = 0;
    std::int32_t nServerPhysicalAddress = 0;  // lower address
    std::int32_t nServerLogicalAddress = 0;   // upper address
    std::uint8_t nAddrSize = 0;             // server address size in bytes (below 2: one byte)
    std::uint8_t nStandard = 0;             // protocol variant; carried, not used
    dlms::TBytes aPassword;                 // low-level password or the secret of high-level authentication
    dlms::TAuthentication aAuthentication = dlms::atNone;
    bool bLogicalRef = false;               // logical-name referencing (false: short names)
    dlms::TInterfaceType aInterfaceType = dlms::TInterfaceType::HDLC;
    bool bStartIec = false;                 // IEC 62056-21 sign-on before HDLC
    std::uint32_t dwResponseTimeout = 0;    // reply deadline, ms

    // Ciphering; all empty or None when not configured (the engine's defaults then apply).
    dlms::TSecurity aSecurity = dlms::TSecurity::None;
    dlms::TBytes aBlockCipherKey;     // 16 bytes
    dlms::TBytes aAuthenticationKey;  // 16 bytes
    dlms::TBytes aSystemTitle;        // 8 bytes: the client's system title
};

// One attribute to read within the current request.
struct TReqObisCode {
    std::string Code;                    // "a.b.c.d.e.f" (short names: the short name in decimal)
    std::uint8_t AttrId = 0;
    std::string name;                    // name of the response item that asked for it
    dlms::TDataType DataType = dlms::dtNullData;  // display type of the attribute, or the fixed type
    dlms::TBytes Data;                   // raw reply bytes kept for the row
    bool Received = false;
    std::int32_t Entry = 0;              // profile entry to read next; 0 when not an entry read
    std::int32_t MaxEntry = 0;
    std::string Columns;
    TDlmsProfileDataType ProfileInfo = dpiNone;
    bool IgnoreExport = false;           // needed by the reading only, never delivered
    plat::Variant Value;                 // converted value
    dlms::TDataType ValueType = dlms::dtNullData;  // DLMS type of the received value
    long double Scale = 1;               // the item's multiplier of a numeric value (0 and 1: none)
    plat::Variant Default;               // the item's value when none could be read (empty: none)
    std::vector<TProfileRow> Rows;       // entry reads: the rows of the reply, one per profile entry
    std::vector<std::int32_t> RowEntry;  // entry number of each row (0: not known)
    std::vector<plat::Variant> RowUtc;   // capture time of each row in UTC (null: the meter gave no deviation)
    std::shared_ptr<TProfileCursor> Cursor;  // entry reads: the position of the profile's read
    std::int32_t Column = -1;            // dpiColumnScaler: the column whose register it reads
    std::string ProfileCode;             // dpiColumnScaler: the profile of that column
};

// Symbol of a COSEM unit code for register maps ("Wh" for 30); empty text for a code without a row.
// Symbols are UTF-8 ("g/cm\u00b2", "db\u00b5V").
std::string UnitSymbol(std::uint16_t code);

// Name of the manufacturer with this exact three-letter code (case-sensitive, whole text); empty when the
// table has no row for it.
std::string ManufacturerName(const std::string& code);

}  // namespace app
