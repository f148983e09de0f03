/*
 * Converts values decoded from a meter into host variants, and implements the DLMS polling client
 * and its serial data source. TDlmsClient routes its queue's send, timeout and exception events to
 * its connection object (FConn) and feeds the raw reply bytes from the input buffer to it. Each
 * decoded value is stored in the connection's read entries, with register scaling and the item
 * multiplier applied. Result rows are then built under FResultLock and handed to the host once
 * through GetParsedData. Meter data and invocation counter files live under the module's data
 * path, with names filtered by SafeFileName; TSerialPortDM makes TDlmsClient its client class.
 */
#include "app/PluginDM_Client.h"
#include "app/InvocationCounterStore.h"
#include "platform/CodePage.h"

#include "app/PluginDM.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "dlms/QxDLMSClient.h"
#include "dlms/QxDateTime.h"
#include "dlms/objects/QxDLMSDemandRegister.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "platform/Files.h"

namespace app {

namespace {

// Two uppercase hex digits per byte, high nibble first: the bytes {0x0A, 0xFF} give "0AFF", and an
// empty input gives an empty string.
std::string HexUpper(const dlms::TBytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Only the integer and floating-point variant types listed count as numeric. Strings, dates,
// arrays and null do not, so the scaling and multiplier steps leave them unchanged.
bool IsNumeric(const plat::Variant& v) {
    switch (v.Type()) {
    case plat::VT_I1: case plat::VT_UI1: case plat::VT_I2: case plat::VT_UI2: case plat::VT_I4: case plat::VT_UI4:
    case plat::VT_I8: case plat::VT_UI8: case plat::VT_R4: case plat::VT_R8: case plat::VT_INT: case plat::VT_UINT:
        return true;
    default:
        return false;
    }
}

// Raw bytes into the given type by the engine; date-time objects become date variants.
plat::Variant ConvertBytes(const dlms::TBytes& bytes, std::uint8_t type) {
    // A five-byte value requested as a date-time is decoded as a date instead. ValueToVariantTyped
    // uses the same five-byte length for dates.
    if (type == dlms::dtDateTime && bytes.size() == 5) type = dlms::dtDate;
    const dlms::TDlmsValue v = dlms::TQxDLMSClient::ChangeType(bytes, static_cast<dlms::TDataType>(type));
    // An empty result from the engine becomes a null variant rather than a conversion error.
    if (v.IsEmpty()) return plat::Variant::Null();
    return ValueToVariant(v);
}

}  // namespace

// Maps the kind of a decoded value back to a DLMS type tag; StoreReadValue records it as the
// entry's ValueType. A QxDateTime picks date, time or date-time by what it holds, and any kind not
// listed gives null data.
dlms::TDataType DataTypeOfValue(const dlms::TDlmsValue& v) {
    using K = dlms::TValueKind;
    switch (v.Kind()) {
    case K::Bytes: return dlms::dtOctetString;
    case K::UInt8: return dlms::dtUnsigned;
    case K::Int8: return dlms::dtInteger;
    case K::Int16: return dlms::dtLong;
    case K::UInt16: return dlms::dtLongUnsigned;
    case K::Int32: return dlms::dtDoubleLong;
    case K::UInt32: return dlms::dtDoubleLongUnsigned;
    case K::Int64: return dlms::dtLong64;
    case K::UInt64: return dlms::dtLong64Unsigned;
    case K::Float32: return dlms::dtFloat32;
    case K::Float64: return dlms::dtFloat64;
    case K::String: case K::Char: return dlms::dtVisibleString;
    case K::Boolean: return dlms::dtBoolean;
    case K::Array: case K::PlainArray: return dlms::dtArray;
    case K::DateTime: return dlms::dtDateTime;
    case K::Date: return dlms::dtDate;
    case K::Time: return dlms::dtTime;
    case K::QxDateTime: return v.IsQxDate() ? dlms::dtDate : v.IsQxTime() ? dlms::dtTime : dlms::dtDateTime;
    case K::BitString: return dlms::dtBitString;
    default: return dlms::dtNullData;
    }
}

// Converts recursively, and any exception from the accessors gives Null. A one-element array
// collapses to its only element, so [42] yields 42 and not an array. Every date kind becomes a
// date variant, and byte strings become hex text.
plat::Variant ValueToVariant(const dlms::TDlmsValue& v) {
    using K = dlms::TValueKind;
    try {
        switch (v.Kind()) {
        case K::Empty: return plat::Variant::Null();
        case K::Array: case K::PlainArray: {
            const auto& a = v.AsArray();
            if (a.size() == 1) return ValueToVariant(a[0]);
            std::vector<plat::Variant> out;
            out.reserve(a.size());
            for (const auto& e : a) out.push_back(ValueToVariant(e));
            return plat::Variant::Array(std::move(out));
        }
        case K::DateTime: case K::Date: case K::Time: case K::QxDateTime: return plat::Variant::Date(v.AsDateTime());
        case K::UInt8: return plat::Variant(static_cast<std::uint8_t>(v.AsUInt64()));
        case K::Int8: return plat::Variant(static_cast<std::int8_t>(v.AsInt64()));
        case K::Int16: return plat::Variant(static_cast<std::int16_t>(v.AsInt64()));
        case K::UInt16: return plat::Variant(static_cast<std::uint16_t>(v.AsUInt64()));
        case K::Int32: return plat::Variant(static_cast<std::int32_t>(v.AsInt64()));
        case K::UInt32: return plat::Variant(static_cast<std::uint32_t>(v.AsUInt64()));
        case K::Int64: return plat::Variant(static_cast<long long>(v.AsInt64()));
        case K::UInt64: return plat::Variant(static_cast<unsigned long long>(v.AsUInt64()));
        case K::Float32: return plat::Variant(static_cast<float>(v.AsDouble()));
        case K::Float64: return plat::Variant(v.AsDouble());
        case K::Boolean: return plat::Variant(v.AsBool());
        case K::String: return plat::Variant(v.AsString());
        case K::Bytes: return plat::Variant(HexUpper(v.AsBytes()));
        default: return plat::Variant(v.ToString());
        }
    } catch (const std::exception&) {
        return plat::Variant::Null();
    }
}

// Like ValueToVariant, but it honours the item's configured type. An array whose length fits the
// requested type is repacked into bytes and decoded: 12 elements for a date-time, 5 for a date, 4
// for a time. For example, five elements with dtDate become one date; when that decode gives Null,
// the plain array conversion stays.
plat::Variant ValueToVariantTyped(const dlms::TDlmsValue& value, std::uint8_t requestedType) {
    try {
        if (value.IsEmpty()) return plat::Variant::Null();
        if (value.IsArray()) {
            plat::Variant r = ValueToVariant(value);
            const std::size_t n = value.AsArray().size();
            if ((requestedType == dlms::dtDateTime && n == 12) || (requestedType == dlms::dtDate && n == 5) ||
                (requestedType == dlms::dtTime && n == 4)) {
                dlms::TBytes bytes;
                // Each element keeps only its low eight bits through the cast.
                for (const auto& e : value.AsArray()) bytes.push_back(static_cast<std::uint8_t>(e.AsUInt64()));
                plat::Variant d = ConvertBytes(bytes, requestedType);
                if (!d.IsNull()) r = d;
            }
            return r;
        }
        if (value.Kind() == dlms::TValueKind::Bytes) {
            // A byte string is converted by the engine into the requested type; with type 0 (Auto)
            // it is shown as hex text instead.
            if (requestedType != 0) return ConvertBytes(value.AsBytes(), requestedType);
            return plat::Variant(HexUpper(value.AsBytes()));
        }
        return ValueToVariant(value);
    } catch (const std::exception&) {
        return plat::Variant::Null();
    }
}

std::string SafeFileName(const std::string& name) {
    std::string out;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 32 && c != 0x7F && std::string("\"*/:<>?\\|").find(c) == std::string::npos)
            out += c;
    const std::string lower = plat::LowerCase(out);
    if (lower.rfind("com", 0) == 0 || lower.rfind("lpt", 0) == 0 || lower == "con" || lower == "aux" || lower == "prn" ||
        lower == "nul")
        out = "_" + out;
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// TDlmsClient

TDlmsClient::TDlmsClient(parser::TDataSourceScheduledWithClients* AOwner, const lumo::TPluginCallRec* pCallRec)
    : parser::TCustomParserScheduledClient(AOwner, pCallRec),
      FConn(std::make_unique<TDlmsConn>(this)),
      FResult(std::make_unique<lumo::TParsedDataList>()) {
    // The queue's send, timeout and exception events call this client's handlers, which pass the
    // work on to the connection.
    FQueue->OnSendRequest = [this](parser::TQueueController* s, parser::TBasicRequestItem* r, std::uint32_t& w,
                                   std::uint32_t& t) { return SendRequestEvent(s, r, w, t); };
    FQueue->OnRequestTimeout = [this](parser::TQueueController* s, parser::TBasicRequestItem* r, bool& next) {
        RequestTimeoutEvent(s, r, next);
    };
    FQueue->OnLogException = [this](parser::TQueueController* s, const std::string& p, const std::exception& e,
                                    const std::string& d) { LogExceptionEvent(s, p, e, d); };
}

// Errors from the shutdown are swallowed, so destroying a client never throws.
TDlmsClient::~TDlmsClient() {
    try {
        FConn->Shutdown();
    } catch (...) {
    }
}

// Null when the owning data source is not a TSerialPortDM.
TSerialPortDM* TDlmsClient::DataSource() const { return dynamic_cast<TSerialPortDM*>(FDataSource); }

TlumoPlugin* TDlmsClient::OwnerPlugin() const { return FDataSource ? FDataSource->OwnerPlugin() : nullptr; }

void TDlmsClient::LoadRequestList() {
    // The connection's outstanding request is cancelled before the base class reloads the request
    // list.
    if (FConn) FConn->CancelRequest();
    parser::TCustomParserScheduledClient::LoadRequestList();
}

bool TDlmsClient::GetActive() {
    const bool active = parser::TCustomParserScheduledClient::GetActive();
    // While active, each query of the state also lets the connection run its idle check.
    if (active) FConn->CheckIdle();
    return active;
}

void TDlmsClient::SetActive(bool AValue) {
    parser::TCustomParserScheduledClient::SetActive(AValue);
    // Deactivation tells the connection that the channel is closed.
    if (!AValue) FConn->ChannelClosed();
}

// Copies and empties the whole input buffer under its write lock, then hands the bytes to the
// connection after the lock is released. It returns -1 when the buffer is empty and 0 otherwise,
// and leaves the more flag untouched.
std::int32_t TDlmsClient::ParseInput(bool& /*more*/) {
    std::vector<std::uint8_t> bytes;
    {
        common::TWriteLock input(*FInput);
        const std::int32_t n = FInput->Count();
        if (n <= 0) return -1;
        const std::uint8_t* p = FInput->LockRead();
        bytes.assign(p, p + n);
        FInput->UnlockRead();
        FInput->Clear();
    }
    FConn->HandleReply(bytes.data(), bytes.size());
    return 0;
}

// Returns the number of items handed over, or 0 when no new result is pending. The items and raw
// text are copied into the host's list and the stored result is cleared.
std::int32_t TDlmsClient::GetParsedData(lumo::TParsedDataList& list) {
    std::lock_guard<std::mutex> hold(FResultLock);
    if (!FResultReady) return 0;
    // Handed over once: later blocks of this peer (the answer to a disconnect, say) carry no row.
    FResultReady = false;
    for (std::int32_t i = 0; i < FResult->GetCount(); ++i) list.AddCopy(*FResult->GetItem(i));
    list.RawText = FResult->RawText;
    const std::int32_t n = FResult->GetCount();
    FResult->Clear();
    return n;
}

// Returns false when the item is not a TRequestItem, or when the connection reports -12 for an
// unavailable channel. In that case the next attempt waits 1000 ms while retries remain, or 10000
// ms once they are used up. The data source is also marked with DataSourceCloseSleep.
bool TDlmsClient::SendRequestEvent(parser::TQueueController* /*Sender*/, parser::TBasicRequestItem* AReq,
                                   std::uint32_t& AWaitResponseMs, std::uint32_t& ATransId) {
    auto* r = dynamic_cast<TRequestItem*>(AReq);
    if (!r) return false;
    const std::int32_t res = FConn->SendRequestItem(r);
    TSerialPortDM* ds = DataSource();
    if (res == -12) {
        // Without attempts left the queue drops this poll: say so, as for any other ending.
        if (r->FSendRetry >= r->FMaxRetries)
            ConnLog(1, FConn->FormatLogPrefix(&r->Params) + ": Request ended (channel not available)");
        FQueue->BetweenReqTimeout.StartTimeout(r->FSendRetry < r->FMaxRetries ? 1000 : 10000);
        if (ds) ds->DataSourceCloseSleep = true;
        return false;
    }
    // Any send that does not fail with -12 clears the close-sleep mark. The wait for the reply is
    // the request's own response timeout.
    if (ds) ds->DataSourceCloseSleep = false;
    AWaitResponseMs = r->Params.dwResponseTimeout;
    ATransId = 0;
    return true;
}

void TDlmsClient::RequestTimeoutEvent(parser::TQueueController* /*Sender*/, parser::TBasicRequestItem* AReq,
                                      bool& ASendNextRetry) {
    // The connection decides whether another retry of the timed-out request is sent.
    FConn->RequestTimeout(dynamic_cast<TRequestItem*>(AReq), ASendNextRetry);
}

void TDlmsClient::LogExceptionEvent(parser::TQueueController* /*Sender*/, const std::string& /*APlace*/,
                                    const std::exception& E, const std::string& AData) {
    // The place argument is not used; the message carries the exception text and the data.
    ConnLog(1, "Unable to parse expression \"" + std::string(E.what()) + ", " + AData + "\". Error at: 1");
}

// Sends through the host under this client's data source and client id, and returns -1 without an
// owner plugin. An empty buffer goes out as a null pointer with length 0.
std::int32_t TDlmsClient::HostSend(const dlms::TBytes& bytes) {
    TlumoPlugin* p = OwnerPlugin();
    if (!p) return -1;
    return p->SendData(p->HostID(), FDataSourceId, static_cast<std::uint32_t>(bytes.size()),
                       bytes.empty() ? nullptr : bytes.data(), FClientId);
}

// Log text is dropped when there is no owner plugin.
void TDlmsClient::ConnLog(int level, const std::string& text) {
    if (TlumoPlugin* p = OwnerPlugin()) p->Log(level, text);
}

void TDlmsClient::RequestCompleted(parser::TRequestCompleteStatus status) { FQueue->LastRequestComplete(status); }

// Ignores an index outside the connection's read entries. Otherwise it marks the entry received
// and converts the value with the entry's configured type.
void TDlmsClient::StoreReadValue(int index, const dlms::TDlmsValue& value) {
    std::vector<TReqObisCode>& entries = FConn->ReadReqObis();
    if (index < 0 || index >= static_cast<int>(entries.size())) return;
    TReqObisCode& e = entries[static_cast<std::size_t>(index)];
    e.Received = true;
    plat::Variant v = ValueToVariantTyped(value, e.DataType);
    try {
        // The entry's code is a logical name, or with short names the short name in decimal.
        dlms::TQxDLMSObject* o = FConn->FindObjectByCode(e.Code);
        std::int32_t scaler = 0;
        auto learn = [&](std::int32_t& exponent, std::uint8_t& unit) {
            dlms::TQxDLMSRegister::ParseScalerUnit(value, exponent, unit);
            FConn->FObjectsChanged = true;
        };
        if (auto* reg = dynamic_cast<dlms::TQxDLMSRegister*>(o)) {
            if (e.AttrId == 3) {
                std::int32_t exponent = 0;
                std::uint8_t unit = 0;
                learn(exponent, unit);
                reg->FScaler = exponent;
                reg->SetUnit(unit);
            } else if (e.AttrId == 2) {
                scaler = reg->FScaler;
            }
        } else if (auto* dem = dynamic_cast<dlms::TQxDLMSDemandRegister*>(o)) {
            if (e.AttrId == 4) {
                learn(dem->FScaler, dem->FUnit);
            } else if (e.AttrId == 2 || e.AttrId == 3) {
                // The current and the last average value.
                scaler = dem->FScaler;
            }
        }
        // The scaler only applies when it is nonzero and the value is numeric; the value and the
        // scaler go to TQxDLMSRegister::Scale.
        if (scaler != 0 && IsNumeric(v)) v = plat::Variant(dlms::TQxDLMSRegister::Scale(v.AsDouble(), scaler));
    } catch (const std::exception&) {
        // Scaling errors leave the unscaled value.
    }
    // The item's own multiplier (1, and 0 for an item made without one, leave the value as it is).
    if (e.Scale != 1 && e.Scale != 0 && IsNumeric(v))
        v = plat::Variant(static_cast<double>(static_cast<long double>(v.AsDouble()) * e.Scale));
    // ValueType comes from the raw decoded value, not from the converted variant.
    e.Value = v;
    e.ValueType = DataTypeOfValue(value);
}

// Rebuilds the pending result under the lock. It is marked ready only when it holds items, so an
// empty build never overwrites what GetParsedData hands over.
int TDlmsClient::BuildParsedData(TRequestItem& request) {
    std::lock_guard<std::mutex> hold(FResultLock);
    FResult->Clear();
    const int n = BuildParsedData(request, *FResult);
    FResultReady = FResult->GetCount() > 0;
    return n;
}

// Gives 0 when the request is no longer in the queue's list, for example after a reload. The Data
// bytes of every received entry are joined into the raw text. The count adds up what
// AddStandardFields returns, plus the two address fields and the entry values, for every row.
int TDlmsClient::BuildParsedData(TRequestItem& request, lumo::TParsedDataList& list) {
    {
        // The membership check holds the request list's read lock only for the lookup.
        common::TlumoIsolatedObjectList* l = FQueue->RequestList().LockListRead();
        const bool inList = l->IndexOf(&request) >= 0;
        FQueue->RequestList().UnlockListRead();
        if (!inList) return 0;
    }
    const std::vector<TReqObisCode>& entries = FConn->ReadReqObis();
    std::string raw;
    bool named = false, received = false;
    for (const TReqObisCode& e : entries) {
        if (!e.Received) continue;
        received = true;
        raw.append(e.Data.begin(), e.Data.end());
        // An entry read whose reply held no row has nothing to deliver.
        named = named || (!e.name.empty() && !e.IgnoreExport && (e.Entry <= 0 || !e.Rows.empty()));
    }
    // Values stand for the read even without reply bytes when they are the items' defaults.
    if (!received) return 0;
    // The queue's completion decides about FIsSent (a once-request stays sent) and LastSent keeps counting
    // from the send, so a poll stays on its grid.
    list.AddRawText(raw);
    // No rows are added unless a received entry has a name, is not IgnoreExport, and is either not
    // a profile entry or read at least one row.
    if (!named) return 0;
    TSerialPortDM* ds = DataSource();
    const std::int32_t dsId = ds ? static_cast<std::int32_t>(ds->DataSourceID()) : 0;
    const std::string dsName = ds ? ds->DataSourceName() : "", dsFullName = ds ? ds->DataSourceFullName() : "";
    // One row per profile entry read (one row when there is none); a profile row is stamped with its entry's
    // capture time.
    int count = 0;
    const std::size_t rows = ProfileRowCount(entries);
    for (std::size_t row = 0; row < rows; ++row) {
        const plat::Variant* stamp = ProfileCaptureTime(entries, row);
        // A row without a capture time uses the overload that takes no time stamp.
        count += stamp ? lumo::AddStandardFields(list, raw, raw, dsId, 0, dsName, dsFullName, "", stamp->AsDate())
                       : lumo::AddStandardFields(list, raw, raw, dsId, 0, dsName, dsFullName, "");
        // The client and server addresses are added as signed 32-bit values on every row.
        list.Add("CLIENT_ADDRESS", plat::Variant(static_cast<std::int32_t>(FConn->GetClientAddress())));
        list.Add("SERVER_ADDRESS", plat::Variant(static_cast<std::int32_t>(FConn->GetServerAddress())));
        count += 2 + AddEntryValues(list, entries, row);
        list.NewRow();
    }
    return count;
}

// Builds a path in the module's data folder from the prefix, the data source name, and the
// physical and logical server addresses. Colons in the name become underscores before filtering,
// and the whole name is filtered again. It is empty without an owner plugin.
std::string TDlmsClient::DeviceFileName(const TRequestParameters& params, const std::string& prefix,
                                        const std::string& suffix) {
    TlumoPlugin* p = OwnerPlugin();
    if (!p) return {};
    std::string ds = DataSource() ? DataSource()->DataSourceName() : "";
    for (char& c : ds)
        if (c == ':') c = '_';
    return p->ModuleDataPath("", false) +
           SafeFileName(prefix + SafeFileName(ds) + "-" + std::to_string(params.nServerPhysicalAddress) + "-" +
                        std::to_string(params.nServerLogicalAddress) + suffix);
}

// Same layout as DeviceFileName, but the part after the data source name is the connection's meter
// key for these parameters.
std::string TDlmsClient::MeterFileName(const TRequestParameters& params, const std::string& prefix,
                                       const std::string& suffix) {
    TlumoPlugin* p = OwnerPlugin();
    if (!p) return {};
    std::string ds = DataSource() ? DataSource()->DataSourceName() : "";
    for (char& c : ds)
        if (c == ':') c = '_';
    return p->ModuleDataPath("", false) + SafeFileName(prefix + SafeFileName(ds) + "-" + FConn->MeterFileKey(params) + suffix);
}

// Empty until the connection has a last request; the name is "dev_" plus the meter part plus
// ".xml".
std::string TDlmsClient::ObjectListFileName() {
    TRequestItem* r = FConn->LastRequest;
    if (!r) return {};
    return MeterFileName(r->Params, "dev_", ".xml");
}

// Gives 0 when the owner plugin is not a TaPlugin.
std::uint16_t TDlmsClient::GuessObjectType(const std::string& obis) {
    if (auto* m = dynamic_cast<TaPlugin*>(OwnerPlugin())) return m->GuessObjectType(obis);
    return 0;
}

std::string TDlmsClient::InvocationCounterFolder() const {
    // Empty when there is no owner plugin, which makes ReserveInvocationCounters throw.
    TlumoPlugin* p = OwnerPlugin();
    // Shared by every configuration and instance of the module: the counter belongs to the key.
    return p ? p->ModuleDataPath("*", false) + "counters/" : std::string();
}

// Example: data source "COM1", physical address 1, logical address 16 and client 16 give
// "ic__COM1-1-16-16.txt". The inner SafeFileName turns "COM1" into "_COM1".
std::string TDlmsClient::LegacyInvocationCounterFileName(const TRequestParameters& params) {
    return DeviceFileName(params, "ic_", "-" + std::to_string(params.nClientAddress) + ".txt");
}

std::uint32_t TDlmsClient::ReserveInvocationCounters(const TRequestParameters& params, const dlms::TBytes& key,
                                                     const dlms::TBytes& systemTitle, std::uint32_t from,
                                                     std::uint32_t count) {
    const std::string folder = InvocationCounterFolder();
    // Reserves count counters starting at from in the file named after the key and system title.
    // The legacy file is passed along, and the result of ReserveCounters is returned as it is.
    if (folder.empty()) throw std::runtime_error("No folder for the invocation counter.");
    // A counter stored by an earlier version of the reader under the meter's data source name counts too.
    return app::ReserveCounters(folder + app::InvocationCounterFileName(key, systemTitle), from, count,
                                {LegacyInvocationCounterFileName(params)});
}

// ---------------------------------------------------------------------------------------------------------
// TSerialPortDM

TSerialPortDM::TSerialPortDM(TlumoPlugin* AOwner) : parser::TDataSourceScheduledWithClients(AOwner) {
    // Every client this data source creates is a TDlmsClient.
    ActiveParserClientClass = &parser::NewParserClientOf<TDlmsClient>;
    // The transaction id starts at 0, the same id SendRequestEvent hands back for each send.
    FQueue->SetLastTransactionID(0);
}

// The data source detaches itself before it is destroyed.
TSerialPortDM::~TSerialPortDM() { Detach(); }

// Resets the connection of each client that is a TDlmsClient and skips any other client.
void TSerialPortDM::ResetClientConnections() {
    FParserClients->ForEach([](parser::TCustomParserClient& c) {
        if (auto* d = dynamic_cast<TDlmsClient*>(&c)) d->Conn().ResetConnection();
    });
}

}  // namespace app
