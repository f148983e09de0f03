#include "app/PluginDM_Conn.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "dlms/QxCiphering.h"
#include "dlms/QxCommand.h"
#include "dlms/QxExceptions.h"
#include "dlms/objects/QxDLMSDemandRegister.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectFactory.h"
#include "platform/Files.h"

namespace app {

const char* StageText(std::uint8_t stage) {
    static const char* const kTexts[] = {
        "Set Normal Response Mode", "Application Association", "Application association Authentication",
        "Get Association View",     "Data",                    "Disconnect",
        "Login",                    "Change baud",
    };
    return stage < 8 ? kTexts[stage] : "";
}

// The client queue's request-list lock, then the sequencer's own: the order the queue step uses too.
class TDlmsConn::TGuard {
public:
    explicit TGuard(TDlmsConn& c) : FList(c.FOwner->ClientQueue().RequestList()), FLock(c.FLock) {
        FList.LockList();
        FLock.lock();
    }
    ~TGuard() {
        FLock.unlock();
        FList.UnlockList();
    }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

private:
    parser::TBasicRequestList& FList;
    std::recursive_mutex& FLock;
};

namespace {

const char* CompleteStatusText(parser::TRequestCompleteStatus s) {
    switch (s) {
    case parser::rcsSuccess: return "success";
    case parser::rcsTimeout: return "timeout";
    case parser::rcsCancel: return "cancelled";
    case parser::rcsCommError: return "communication error";
    case parser::rcsBadRequest: return "bad request";
    case parser::rcsBadCRC: return "bad check sequence";
    case parser::rcsBadReply: return "bad reply";
    case parser::rcsBadData: return "no data";
    default: return "other";
    }
}

const char* const kLogicalDeviceName = "0.0.42.0.0.255";
const dlms::TBytes kIecSignOn = {0x2F, 0x3F, 0x21, 0x0D, 0x0A};
constexpr std::uint8_t kReleaseResponse = 0x63;

bool IsRegisterLike(const dlms::TQxDLMSObject* o) { return dynamic_cast<const dlms::TQxDLMSRegister*>(o) != nullptr; }

}  // namespace

TDlmsConn::TDlmsConn(IDlmsConnOwner* AOwner) : FOwner(AOwner) {
    SetUseLogicalNameReferencing(true);
    // Every answer must carry the invoke id of the request sent; see RetireInvokeId.
    Settings().FVerifyInvokeID = true;
}

TDlmsConn::~TDlmsConn() = default;

std::uint32_t TDlmsConn::IecBaudRate(char c) {
    switch (c) {
    case '0': return 300;
    case '1': case 'A': return 600;
    case '2': case 'B': return 1200;
    case '3': case 'C': return 2400;
    case '4': case 'D': return 4800;
    case '5': case 'E': return 9600;
    case '6': case 'F': return 19200;
    case '7': case 'G': return 38400;
    case '8': case 'H': return 57600;
    case '9': case 'I': return 115200;
    default: return 4800;
    }
}

std::string TDlmsConn::FormatLogPrefix(const TRequestParameters* params) const {
    std::string p = std::string(StageText(Stage)) + " ";
    if (!params) params = LastRequest ? &LastRequest->Params : FHaveLastParams ? &LastParams : nullptr;
    if (params)
        p += "[" + std::to_string(params->nServerPhysicalAddress) + "/" + std::to_string(params->nServerLogicalAddress) + "] ";
    return p;
}

// ---------------------------------------------------------------------------------------------------------
// Sending

bool TDlmsConn::UsesCounter() const {
    const dlms::TQxCiphering* c = GetCiphering();
    return c && (c->Security() != dlms::TSecurity::None || GetAuthentication() == dlms::atHighGMAC);
}

void TDlmsConn::ReserveInvocationCounter() {
    dlms::TQxCiphering* c = GetCiphering();
    if (!c || !UsesCounter()) return;
    const std::uint32_t ic = c->InvocationCounter();
    // A message uses one counter (two with the GMAC answer): keep a margin below the stored value.
    if (FCounterReserved != 0 && ic < 0xFFFFFFFFu - kCounterBlock && ic + 16 < FCounterReserved) return;
    // Messages built since the last look may carry counters beyond the reservation: the new block must
    // start where the old one ended.
    const bool overrun = FCounterReserved != 0 && ic > FCounterReserved;
    const std::uint32_t from = overrun ? FCounterReserved : ic;
    const std::uint64_t want = std::uint64_t{ic - from} + kCounterBlock;
    const std::uint32_t first = FOwner->ReserveInvocationCounters(
        LastParams, c->BlockCipherKey(), c->SystemTitle(), from,
        want > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(want));
    const std::uint64_t end = std::uint64_t{first} + want;
    FCounterReserved = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(end);
    if (first > ic) c->SetInvocationCounter(first);
    if (overrun && first != from) {
        // Another reader took the counters those messages carry: they are never sent (their nonces may be
        // the other reader's); what is built from now on starts in the new block.
        ClearSendQueue();
        throw std::runtime_error("The invocation counters in use were taken by another reader; the message is not sent.");
    }
}

std::int32_t TDlmsConn::SendRequest(const dlms::TBytes& AReqData, bool AWaitReply) {
    if (AWaitReply) FRespBuff.Clear();
    ReserveInvocationCounter();
    const std::int32_t r = FOwner->HostSend(AReqData);
    if (r == -12) return r;
    if (r < 0) FOwner->ConnLog(0, FormatLogPrefix(nullptr) + ": The host refused the message (" + std::to_string(r) + ")");
    FWaitingReply = AWaitReply;
    SetDisconnectPending(false);
    parser::TQueueController& q = FOwner->ClientQueue();
    if (AWaitReply) {
        q.LastRequestWaitMore();
        q.LastRequestSent.Start();
    } else {
        q.LastRequestSent.Clear();
    }
    return r;
}

std::int32_t TDlmsConn::SendFirstPart(const std::vector<dlms::TBytes>& AReq, bool /*AWaitReply*/) {
    FReqQueue = AReq;
    FReqQueueIdx = 0;
    if (FReqQueue.empty()) return -1;
    return SendRequest(FReqQueue[0], true);
}

bool TDlmsConn::SendNextPart(bool /*AWaitReply*/, std::int32_t* result) {
    ++FReqQueueIdx;
    if (FReqQueueIdx >= static_cast<std::int32_t>(FReqQueue.size())) {
        ClearSendQueue();
        return false;
    }
    const std::int32_t r = SendRequest(FReqQueue[static_cast<std::size_t>(FReqQueueIdx)], true);
    if (result) *result = r;
    return true;
}

void TDlmsConn::ClearSendQueue() {
    FReqQueueIdx = 0;
    FReqQueue.clear();
}

void TDlmsConn::SetDisconnectPending(bool value) {
    FDisconnectPending = value;
    if (value)
        FDisconnectDelay.StartTimeout(kLinkHoldMs);
    else
        FDisconnectDelay.Clear();
}

// ---------------------------------------------------------------------------------------------------------
// Link and association

bool TDlmsConn::SameLink(const TRequestParameters& p, std::int32_t serverAddress) const {
    const dlms::TQxCiphering* c = GetCiphering();
    return GetClientAddress() == p.nClientAddress && GetServerAddress() == serverAddress &&
           GetAuthentication() == p.aAuthentication && GetPassword() == p.aPassword &&
           GetUseLogicalNameReferencing() == p.bLogicalRef && GetInterfaceType() == p.aInterfaceType &&
           LastParams.bStartIec == p.bStartIec && (!c || c->Security() == p.aSecurity) &&
           LastParams.aBlockCipherKey == p.aBlockCipherKey && LastParams.aAuthenticationKey == p.aAuthenticationKey &&
           LastParams.aSystemTitle == p.aSystemTitle;
}

void TDlmsConn::ApplyParams(const TRequestParameters& p, std::int32_t serverAddress) {
    SetClientAddress(p.nClientAddress);
    SetServerAddress(serverAddress);
    Settings().FServerAddressSize = p.nAddrSize == 2 || p.nAddrSize == 4 ? p.nAddrSize : 0;
    SetAuthentication(p.aAuthentication);
    SetPassword(p.aPassword);
    SetUseLogicalNameReferencing(p.bLogicalRef);
    SetInterfaceType(p.aInterfaceType);
    if (dlms::TQxCiphering* c = GetCiphering()) {
        // No default keys: a conversation that ciphers or answers with GMAC without its keys is refused.
        c->SetBlockCipherKey(p.aBlockCipherKey);
        c->SetAuthenticationKey(p.aAuthenticationKey);
        c->SetSystemTitle(p.aSystemTitle.empty() ? DefaultSystemTitle() : p.aSystemTitle);
        c->SetSecurity(p.aSecurity);
        c->ResetReceivedCounter();
    }
}

void TDlmsConn::StartLink() {
    State = csConnecting;
    if (GetInterfaceType() == dlms::TInterfaceType::WRAPPER) {
        // The wrapper has no link layer: the association is the first step.
        Stage = STAGE_CONN_AARQ_REQ;
        return;
    }
    Stage = STAGE_CONN_SNRM_REQ;
}

std::int32_t TDlmsConn::Connect(const TRequestParameters& AParams, bool AForceNewConnection) {
    const std::int32_t address =
        AParams.nAddrSize < 2
            ? AParams.nServerLogicalAddress
            : GetServerAddress(AParams.nServerLogicalAddress, AParams.nServerPhysicalAddress, AParams.nAddrSize);
    // An HDLC link whose frame numbers may no longer agree with the meter's is closed and opened afresh.
    const bool same = !AForceNewConnection && !FLinkSuspect && SameLink(AParams, address);
    if (same && State == csConnected) return 0;
    // A disconnection under way is answered first (its answer would otherwise meet the new opening); the
    // request waits for it and connects when it comes.
    if (State == csDisconnecting) return 0;
    if ((State != csDisconnected || AForceNewConnection) && !same) {
        const std::int32_t r = Disconnect(false);
        if (State == csDisconnecting) return r;
    }
    GetObjects().Clear();
    FLinkSuspect = false;
    // A reservation of invocation counters belongs to the key and system title it was made for.
    if (!FHaveLastParams || LastParams.aBlockCipherKey != AParams.aBlockCipherKey ||
        LastParams.aSystemTitle != AParams.aSystemTitle)
        FCounterReserved = 0;
    // A new association: the meter behind it tells who it is again.
    FMeterIdentity.clear();
    FIdentityAsked = false;
    FIdentityPending = false;
    FViewToAdopt = false;
    LastParams = AParams;
    FHaveLastParams = true;
    ApplyParams(AParams, address);
    if (UsesCounter()) {
        const dlms::TQxCiphering* c = GetCiphering();
        if (c->BlockCipherKey().empty() || c->AuthenticationKey().empty())
            throw std::runtime_error("Ciphering and GMAC need the block cipher key and the authentication key.");
        // Reserved before the opening is built: its counter is never below one that is stored.
        ReserveInvocationCounter();
    }
    CompleteRequest(parser::rcsInit);

    std::int32_t r;
    if (AParams.bStartIec) {
        State = csIEC;
        Stage = STAGE_IEC_LOGIN_REQ;
        r = SendRequest(kIecSignOn, true);
    } else {
        StartLink();
        r = SendFirstPart(Stage == STAGE_CONN_AARQ_REQ ? AARQRequest() : SNRMRequest(), true);
    }
    if (r == -12) State = csDisconnected;
    return r;
}

std::int32_t TDlmsConn::Disconnect(bool AForce) {
    FReadObjects.clear();
    GetObjects().Clear();
    SetDisconnectPending(false);
    if (State <= csDisconnecting) return 0;
    Stage = STAGE_CONN_DISC_REQ;
    FOwner->ConnLog(2, FormatLogPrefix(FHaveLastParams ? &LastParams : nullptr) + ": Sending request");
    dlms::TBytes message;
    try {
        message = DisconnectRequest();
    } catch (const std::exception&) {
        message.clear();
    }
    // Nothing to close at the protocol level (an opening that never got its UA): the link is down.
    if (message.empty()) {
        State = csDisconnected;
        return 0;
    }
    const std::int32_t r = SendRequest(message, !AForce);
    State = AForce || r < 0 ? csDisconnected : csDisconnecting;
    return r;
}

void TDlmsConn::CompleteRequest(parser::TRequestCompleteStatus status) {
    // Every request in flight ends in one line, so the log tells what became of each poll. A send that fails
    // while the queue starts the request is no ending: the queue's deadline (or its retry after -12) ends it.
    if (FStarting && status == parser::rcsCommError) {
        FStartFailed = true;
    } else if (LastRequest && status != parser::rcsInit) {
        FOwner->ConnLog(status == parser::rcsSuccess ? 2 : 1,
                        FormatLogPrefix(nullptr) + ": Request ended (" + CompleteStatusText(status) + ")");
    }
    if (status != parser::rcsSuccess && status != parser::rcsInit) RetireInvokeId();
    FIdentityPending = false;  // an answer to the name read still to come is no answer of a later step
    Stage = STAGE_CONN_SNRM_REQ;
    LastRequest = nullptr;
    ClearSendQueue();
    FReply.Clear();
    FRespBuff.Clear();
    FReadReqObis.clear();
    FReadObjects.clear();
    FReadReqObisIdx = 0;
    FOwner->RequestCompleted(status);
    if (State == csConnected) SetDisconnectPending(true);
}

void TDlmsConn::RetireInvokeId() {
    // The request went unanswered (timed out, failed, cancelled): its answer may still come, late. The
    // following requests carry the next invoke id, so that answer is told apart and dropped instead of being
    // taken for theirs. A block transfer it left half done starts again from its first block.
    SetInvokeID((GetInvokeID() + 1u) % 16u);
    Settings().ResetBlockIndex();
}

void TDlmsConn::SuspectLink() {
    // A lost or garbled answer on HDLC: the meter has counted a frame the client has not, and every later
    // answer would be dropped for its sequence number.
    if (State != csDisconnected && GetInterfaceType() == dlms::TInterfaceType::HDLC) FLinkSuspect = true;
}

void TDlmsConn::Fail(const std::string& message, parser::TRequestCompleteStatus status) {
    FReply.Clear();
    FOwner->ConnLog(0, FormatLogPrefix(nullptr) + message);
    CompleteRequest(status);
    // A late answer to the failed step must not drive the conversation on.
    FWaitingReply = false;
}

void TDlmsConn::LoadObjectList() {
    const std::string path = FOwner->ObjectListFileName();
    if (path.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    try {
        GetObjects().Load(path);
    } catch (const std::exception&) {
        GetObjects().Clear();  // a damaged cache counts as none
    }
}

std::string TDlmsConn::MeterKey() const {
    return std::to_string(LastParams.nServerPhysicalAddress) + "/" + std::to_string(LastParams.nServerLogicalAddress) +
           "/" + std::to_string(LastParams.nClientAddress);
}

std::string TDlmsConn::IdentityText(const dlms::TBytes& name) {
    // A logical device name is up to 16 characters, a system title 8 bytes; a meter may send anything.
    constexpr std::size_t kMaxText = 32, kMaxHexBytes = 16;
    bool printable = !name.empty() && name.size() <= kMaxText;
    for (std::uint8_t c : name)
        printable = printable && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  c == '-' || c == '_' || c == '.');
    if (printable) return std::string(name.begin(), name.end());
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < name.size() && i < kMaxHexBytes; ++i) {
        s += d[name[i] >> 4];
        s += d[name[i] & 15];
    }
    if (name.size() > kMaxHexBytes) {
        // A longer name is told apart by a hash of all of it (FNV-1a).
        std::uint32_t h = 2166136261u;
        for (std::uint8_t c : name) h = (h ^ c) * 16777619u;
        s += "~";
        for (int shift = 28; shift >= 0; shift -= 4) s += d[(h >> shift) & 15];
    }
    return s;
}

std::string TDlmsConn::MeterFileKey(const TRequestParameters& p) const {
    const bool thisMeter = !FMeterIdentity.empty() && FHaveLastParams &&
                           p.nServerPhysicalAddress == LastParams.nServerPhysicalAddress &&
                           p.nServerLogicalAddress == LastParams.nServerLogicalAddress &&
                           p.nClientAddress == LastParams.nClientAddress;
    if (thisMeter) return FMeterIdentity + "@" + std::to_string(p.nClientAddress);
    return std::to_string(p.nServerPhysicalAddress) + "-" + std::to_string(p.nServerLogicalAddress) + "-" +
           std::to_string(p.nClientAddress);
}

bool TDlmsConn::AskIdentity() {
    if (FIdentityAsked || IsReadListRequest() || !FOwner->KeysFilesByMeter()) return false;
    const dlms::TBytes& title = GetSourceSystemTitle();
    if (UsesCounter() && title.size() == 8) {
        // A ciphered association names the meter in its answer: the system title, which all logical
        // devices of the meter share.
        FIdentityAsked = true;
        FMeterIdentity = IdentityText(title) + "." + std::to_string(LastParams.nServerLogicalAddress);
        return false;
    }
    std::vector<dlms::TBytes> message;
    try {
        if (GetUseLogicalNameReferencing()) {
            FIdentityAsked = true;
            message = Read(dlms::TDlmsValue(std::string(kLogicalDeviceName)), dlms::otData, 2);
        } else {
            // With short names the object list tells where the name lives: asked once a list is there.
            if (GetObjects().Empty()) return false;
            FIdentityAsked = true;
            const dlms::TQxDLMSObject* o = GetObjects().FindByLN(0, kLogicalDeviceName);
            if (!o || o->GetShortName() == 0) return false;
            message = Read(*o, 2);
        }
    } catch (const std::exception&) {
        return false;
    }
    Stage = STAGE_CONN_GET_ASSOC_VIEW_REQ;
    FIdentityPending = true;
    FOwner->ConnLog(2, FormatLogPrefix(nullptr) + ": Reading the logical device name");
    if (SendFirstPart(message, true) < 0) {
        FIdentityPending = false;
        CompleteRequest(parser::rcsCommError);
    }
    return true;
}

void TDlmsConn::IdentityAnswered(const std::string& P) {
    FIdentityPending = false;
    dlms::TBytes name;
    if (FReply.FError == 0) {
        if (FReply.FValue.Kind() == dlms::TValueKind::Bytes) {
            name = FReply.FValue.AsBytes();
        } else if (FReply.FValue.Kind() == dlms::TValueKind::String) {
            const std::string text = FReply.FValue.AsString();
            name.assign(text.begin(), text.end());
        }
    }
    if (!name.empty()) FMeterIdentity = IdentityText(name);
    if (FMeterIdentity.empty())
        FOwner->ConnLog(1, P + ": The meter gave no logical device name; its files are kept by its addresses");
    FReply.Clear();
    FOwner->ClientQueue().LastRequestSent.Start();
    if (FViewToAdopt) {
        AdoptObjectList(P);
        StartDataRead();
    } else {
        AfterAssociation();
    }
}

void TDlmsConn::KeepObjectList() {
    try {
        FObjectLists[MeterKey()] = GetObjects().SaveToString();
    } catch (const std::exception&) {
    }
}

void TDlmsConn::SaveObjectList() {
    const std::string path = FOwner->ObjectListFileName();
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Written whole or not at all: a reader that stops half way never leaves a truncated list behind.
    if (!plat::WriteFileAtomic(path, GetObjects().SaveToString()))
        throw std::runtime_error("Cannot write object list file " + path + ".");
}

void TDlmsConn::AdoptObjectList(const std::string& P) {
    FViewToAdopt = false;
    KeepObjectList();
    try {
        SaveObjectList();
    } catch (const std::exception& e) {
        // The meter answered well; only the cache file could not be written.
        FOwner->ConnLog(1, P + ": " + e.what());
    }
}

void TDlmsConn::AfterAssociation() {
    // Who the meter is decides which cached list is its own (logical names, or a ciphered association).
    if (AskIdentity()) return;
    const std::string key = MeterKey();
    if (!IsReadListRequest()) {
        // The cache file is looked up only under a key the meter has confirmed (with short names and no
        // ciphering the name is read after the object list; until then only this reader's own copy counts).
        if (FIdentityAsked || !FOwner->KeysFilesByMeter()) LoadObjectList();
        if (GetObjects().Empty())
            if (auto it = FObjectLists.find(key); it != FObjectLists.end()) {
                try {
                    GetObjects().LoadFromString(it->second);
                } catch (const std::exception&) {
                    GetObjects().Clear();
                }
            }
    }
    if (IsReadListRequest() || (GetObjects().Empty() && FReadListRequestSent.count(key) == 0)) {
        Stage = STAGE_CONN_GET_ASSOC_VIEW_REQ;
        FOwner->ConnLog(2, "Start reading Association View (object list).");
        if (SendFirstPart({GetObjectsRequest()}, true) < 0)
            CompleteRequest(parser::rcsCommError);
        else
            FReadListRequestSent.insert(key);
        return;
    }
    FReadListRequestSent.insert(key);
    // Short names: the list kept from an earlier association tells where the meter's name is.
    if (AskIdentity()) return;
    StartDataRead();
}

void TDlmsConn::StartDataRead() {
    State = csConnected;
    Stage = STAGE_CONN_SNRM_REQ;
    FReply.Clear();
    if (LastRequest)
        SendDataRequest(LastRequest, false);
    else
        CompleteRequest(parser::rcsInit);
}

// ---------------------------------------------------------------------------------------------------------
// Reads

std::int32_t TDlmsConn::SendDataRequest(TRequestItem* r, bool AForceSingleRead) {
    FReadSingleMode = AForceSingleRead || r->FSubType == rstReadList;
    FReadReqObisIdx = 0;
    FReadReqObis.clear();
    FReadReqObis.reserve(static_cast<std::size_t>(r->ResponseCount()) * 3);
    std::vector<std::pair<const dlms::TQxDLMSObject*, std::int32_t>> pairs;
    const bool ln = r->Params.bLogicalRef;
    // The value entry of an item takes the item's type (else the attribute's display type), scale and
    // default; an entry the reading itself needs (a scaler and unit) takes none of them.
    auto add = [&](const dlms::TQxDLMSObject* o, const TResponseItem& item, const std::string& code,
                   std::uint8_t attr, bool ignore) {
        TReqObisCode e;
        e.Code = code;
        e.name = item.Name;
        e.AttrId = attr;
        e.IgnoreExport = ignore;
        if (!ignore) {
            e.Scale = item.Scale;
            e.Default = item.Default;
        }
        try {
            e.DataType = !ignore && item.DataType != dlms::dtNullData ? item.DataType : o->GetUIDataType(attr);
        } catch (const std::exception&) {
            e.DataType = dlms::dtNullData;
        }
        FReadReqObis.push_back(std::move(e));
        pairs.emplace_back(o, attr);
    };
    for (int i = 0; i < r->ResponseCount(); ++i) {
        const TResponseItem& item = *r->Response(i);
        dlms::TQxDLMSObject* o = nullptr;
        std::int32_t sn = -1;
        // Short names: an item names its object by short name (decimal) or by logical name, which the
        // meter's list turns into the short name; entries carry the short name from here on.
        std::string code = item.ObisCode;
        if (!ln) {
            try {
                const long v = std::stol(item.ObisCode);
                if (v >= 0 && v <= 0xFFFF && std::to_string(v) == item.ObisCode) sn = static_cast<std::int32_t>(v);
            } catch (const std::exception&) {
                sn = -1;
            }
            if (sn >= 0) {
                o = GetObjects().FindBySN(static_cast<std::uint16_t>(sn));
            } else if (dlms::TQxDLMSObject* byName = GetObjects().FindByLN(0, item.ObisCode);
                       byName && byName->GetShortName() != 0) {
                o = byName;
                sn = byName->GetShortName();
                code = std::to_string(sn);
            }
        } else {
            o = GetObjects().FindByLN(0, item.ObisCode);
        }
        if (!o) {
            FOwner->ConnLog(1, FormatLogPrefix(&r->Params) +
                                   ": Object definition not found in association view for OBIS " + item.ObisCode);
            std::uint16_t cls = item.ObjectType;
            if (cls == 0 && !item.ObisCode.empty()) cls = FOwner->GuessObjectType(item.ObisCode);
            std::unique_ptr<dlms::TQxDLMSObject> created = dlms::CreateObject(cls);
            if (ln) {
                created->SetLogicalName(item.ObisCode);
            } else {
                if (sn < 0) continue;
                created->SetShortName(static_cast<std::uint16_t>(sn));
            }
            o = GetObjects().Add(std::move(created));
        }
        if (o->GetObjectType() == dlms::otProfileGeneric) FReadSingleMode = true;
        if (auto* pg = dynamic_cast<dlms::TQxDLMSProfileGeneric*>(o)) {
            TResponseItem resolved;
            resolved.Assign(item);
            resolved.ObisCode = code;
            for (auto& [e, target] : ProfileReadEntries(*r, *pg, resolved)) {
                pairs.emplace_back(target, e.AttrId);
                FReadReqObis.push_back(std::move(e));
            }
            continue;
        }
        if (IsRegisterLike(o) && static_cast<const dlms::TQxDLMSRegister*>(o)->GetUnit() == 0)
            add(o, item, code, 3, true);
        else if (auto* d = dynamic_cast<const dlms::TQxDLMSDemandRegister*>(o); d && d->FUnit == 0)
            add(o, item, code, 4, true);
        add(o, item, code, item.AttrId == 0 ? 2 : item.AttrId, false);
    }
    FReadObjects.clear();
    for (const auto& p : pairs) FReadObjects.push_back(p.first);
    if (FReadReqObis.empty()) {
        FOwner->ConnLog(1, FormatLogPrefix(&r->Params) + ": Cancelled, empty request");
        CompleteRequest(parser::rcsBadRequest);
        return -1;
    }
    Stage = STAGE_READ_DATA_REQ;
    if (FReadSingleMode || (GetNegotiatedConformance() & dlms::TConformance::MultipleReferences) == 0) {
        FReadSingleMode = true;
        return SendDataRequest2();
    }
    const std::int32_t res = SendFirstPart(ReadList(pairs), true);
    if (res < 0) CompleteRequest(parser::rcsCommError);
    return res;
}

std::int32_t TDlmsConn::SendDataRequest2() {
    const auto idx = static_cast<std::size_t>(FReadReqObisIdx);
    if (FReadReqObisIdx < 0 || idx >= FReadReqObis.size() || idx >= FReadObjects.size()) {
        CompleteRequest(parser::rcsCommError);
        return -1;
    }
    std::int32_t r = -1;
    try {
        const auto* pg = dynamic_cast<const dlms::TQxDLMSProfileGeneric*>(FReadObjects[idx]);
        if (pg && FReadReqObis[idx].AttrId == 2 && FReadReqObis[idx].Entry > 0)
            r = SendProfileEntryRead(FReadReqObis[idx], *pg);
        else
            r = SendFirstPart(Read(*FReadObjects[idx], FReadReqObis[idx].AttrId), true);
    } catch (const std::exception& e) {
        FOwner->ConnLog(0, FormatLogPrefix(nullptr) + ": " + e.what());
        r = -1;
    }
    if (r < 0) CompleteRequest(parser::rcsCommError);
    return r;
}

void TDlmsConn::StoreValue(int index, const dlms::TDlmsValue& value, bool withRaw) {
    if (index < 0 || index >= ReadReqObisLen()) return;
    if (withRaw) FReadReqObis[static_cast<std::size_t>(index)].Data = FReply.FData.ToArray();
    if (FOwner->HandleProfileInfo(index, value)) return;
    FOwner->StoreReadValue(index, value);
}

int TDlmsConn::HandleDataReply() {
    FOwner->ConnLog(2, FormatLogPrefix(nullptr) + ": Parsing reply #" + std::to_string(FReqQueueIdx + 1) + "/" +
                           std::to_string(FReadReqObisIdx + 1));
    const int n = ReadReqObisLen();
    if (FReadReqObisIdx < n) {
        if (!FReadSingleMode && !FReply.FListResults.empty()) {
            // One result per requested item, in order; only the items with a value carry one in FValue.
            const dlms::TDlmsValue::TArray empty;
            const dlms::TDlmsValue::TArray& values = FReply.FValue.IsArray() ? FReply.FValue.AsArray() : empty;
            const int m = std::min(static_cast<int>(FReply.FListResults.size()), n - FReadReqObisIdx);
            std::size_t v = 0;
            bool first = true;
            for (int k = 0; k < m; ++k) {
                if (FReply.FListResults[static_cast<std::size_t>(k)] != 0) continue;
                if (v >= values.size()) break;
                const dlms::TDlmsValue& value = values[v++];
                if (value.IsEmpty()) continue;
                StoreValue(FReadReqObisIdx + k, value, first);
                first = false;
            }
            FReadReqObisIdx += m;
        } else if (FReply.FError == 0 && !FReply.FValue.IsEmpty()) {
            StoreValue(FReadReqObisIdx, FReply.FValue, true);
            if (!FReadSingleMode) ++FReadReqObisIdx;  // a batch of one item in a list read
        } else if (!FReadSingleMode) {
            ++FReadReqObisIdx;
        }
    }
    FRespBuff.Clear();
    FReply.Clear();

    std::int32_t sent = 0;
    if (SendNextPart(true, &sent)) {
        if (sent < 0) CompleteRequest(parser::rcsCommError);
        return 0;
    }
    // Scalers and units live in the objects of this association; the cache file holds the meter's list as
    // its association view gave it, so objects made up for items the view lacks never enter it.
    FObjectsChanged = false;
    if (FReadSingleMode) {
        ++FReadReqObisIdx;
        if (FReadReqObisIdx < n) {
            // A failed send has completed the request already: nothing is delivered for it.
            SendDataRequest2();
            return 0;
        }
    }
    // An item whose value could not be read (an error, or no value) gives its configured default.
    for (TReqObisCode& e : FReadReqObis)
        if (!e.Received && !e.IgnoreExport && e.Entry <= 0 && !e.Default.IsEmpty()) {
            e.Received = true;
            e.Value = e.Default;
        }
    int count = 0;
    bool any = false;
    for (const TReqObisCode& e : FReadReqObis) any = any || (e.Received && !e.IgnoreExport);
    if (IsReadListRequest()) {
        if (n > 0) FOwner->CompleteReadListResult();
    } else if (LastRequest && any) {
        count = FOwner->BuildParsedData(*LastRequest);
    }
    FOwner->ConnLog(2, FormatLogPrefix(nullptr) + ": Reply valid");
    if (ContinueProfileRead()) return count;
    // No value at all (every item answered with an error) is no success.
    CompleteRequest(any || IsReadListRequest() ? parser::rcsSuccess : parser::rcsBadData);
    return count;
}

// ---------------------------------------------------------------------------------------------------------
// Replies

void TDlmsConn::HandleIecLogin() {
    if (FRespBuff.Size() > 100) {
        const std::int32_t drop = FRespBuff.Size() - 100;
        FRespBuff.Move(drop, 0, 100);
    }
    const std::uint8_t* d = FRespBuff.Data();
    const std::int32_t n = FRespBuff.Size();
    std::string text;
    bool seen = false;
    std::int32_t consumed = 0;
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        if (!seen) {
            if (d[i] == '/') {
                seen = true;
                text = "/";
            }
            continue;
        }
        if (d[i] == '\r' && d[i + 1] == '\n') {
            if (text.size() >= 5) {
                const char z = text[4];
                Stage = STAGE_IEC_CHANGE_BAUD_REQ;
                FOwner->ClientQueue().LastRequestSent.Start();
                const std::string port = "<<PORT=" + std::to_string(IecBaudRate(z)) + ">>";
                FOwner->HostSend(dlms::TBytes(port.begin(), port.end()));
                SendRequest({0x06, 0x32, static_cast<std::uint8_t>(z), 0x32, 0x0D, 0x0A}, false);
                State = csConnecting;
                Stage = STAGE_CONN_SNRM_REQ;
                const std::int32_t r = SendFirstPart(SNRMRequest(), true);
                if (r == -12)
                    State = csDisconnected;
                else if (r < 0)
                    CompleteRequest(parser::rcsCommError);
                return;
            }
            // Too short for an identification: look for the next line in what follows.
            seen = false;
            text.clear();
            consumed = i + 2;
            ++i;
            continue;
        }
        text += static_cast<char>(d[i]);
    }
    if (!seen) consumed = std::max(consumed, n > 0 && d[n - 1] == '/' ? n - 1 : n);
    if (consumed > 0) FRespBuff.Move(consumed, 0, n - consumed);
}

int TDlmsConn::HandleReply(const std::uint8_t* bytes, std::size_t count) {
    TGuard guard(*this);
    if (!FWaitingReply) return 0;
    try {
        FRespBuff.SetArray(bytes, count);
        if (Stage == STAGE_IEC_LOGIN_REQ) {
            HandleIecLogin();
            return 0;
        }
        return Dispatch();
    } catch (const std::exception& e) {
        Fail(std::string(": ") + e.what(), parser::rcsBadReply);
        return 0;
    }
}

int TDlmsConn::Dispatch() {
    dlms::TQxReplyData notify;
    bool complete = false;
    for (;;) {
        FRespBuff.SetPosition(0);
        try {
            complete = GetData(FRespBuff, FReply, &notify);
            break;
        } catch (const dlms::TQxDLMSStaleReply& e) {
            // The late answer to an earlier request: dropped; what follows it may be the awaited answer.
            FOwner->ConnLog(1, FormatLogPrefix(nullptr) + ": Late reply dropped. " + e.what());
            FRespBuff.Trim();
            if (FRespBuff.Size() == 0) return 0;
        } catch (const dlms::TQxDLMSExceptionResponse& e) {
            FRespBuff.Clear();
            Fail(e.what(), parser::rcsBadReply);
            Disconnect(false);
            return 0;
        } catch (const std::exception& e) {
            // A frame that cannot be decoded (a wrong check sequence, say) was counted by the meter, not by us.
            SuspectLink();
            FRespBuff.Clear();
            Fail(e.what(), parser::rcsBadReply);
            return 0;
        }
    }
    FRespBuff.Trim();
    if (!complete || !FReply.FComplete) {
        if (FRespBuff.Size() > kMaxReplyBytes) {
            FRespBuff.Clear();
            Fail(": No valid frame in the received data.", parser::rcsBadReply);
        }
        return 0;
    }
    const std::string P = FormatLogPrefix(nullptr);
    if (FReply.IsMoreData()) {
        FOwner->ConnLog(2, P + ": Request more data. Frame #" + std::to_string(FReply.FFrameId));
        const std::vector<dlms::TBytes> rr = ReceiverReady(FReply.FMoreData);
        if (!rr.empty() && !rr[0].empty()) {
            const std::int32_t r = SendRequest(rr[0], true);
            if (r < 0 && r != -12) CompleteRequest(parser::rcsCommError);
        }
        return 0;
    }
    if (FIdentityPending && State == csConnecting && Stage == STAGE_CONN_GET_ASSOC_VIEW_REQ && FReply.FError >= 0 &&
        FReply.FCommand != dlms::TCommand::kAare && FReply.FCommand != kReleaseResponse) {
        // The meter's name, or its refusal to give it: either way the conversation goes on.
        IdentityAnswered(P);
        return 0;
    }
    if (FReply.FError != 0) {
        FOwner->ConnLog(0, P + ". Device reported error: " + FReply.ErrorMessage());
        if (FReply.FError < 0 && State != csDisconnecting) {
            // The link itself was refused (DM, FRMR, REJ, RNR): it is opened afresh for the next request.
            FReply.Clear();
            State = csDisconnected;
            CompleteRequest(parser::rcsBadReply);
            FWaitingReply = false;
            return 0;
        }
        if (!(State == csConnected && Stage == STAGE_READ_DATA_REQ)) {
            FReply.Clear();
            CompleteRequest(parser::rcsBadReply);
            FWaitingReply = false;
            return 0;
        }
    }
    parser::TQueueController& q = FOwner->ClientQueue();
    if ((State == csConnecting || State == csConnected) &&
        ((FReply.FCommand == dlms::TCommand::kAare && Stage != STAGE_CONN_AARQ_REQ) ||
         (FReply.FCommand == kReleaseResponse && Stage != STAGE_CONN_DISC_REQ))) {
        // An association answer to no association step: the late answer to an opening that was repeated
        // (or to a release). It carries no invoke id to tell it by, and it answers no step awaited now.
        FOwner->ConnLog(1, P + ": Late reply dropped. Unexpected association answer");
        FReply.Clear();
        return 0;
    }
    if (State == csConnecting && Stage == STAGE_CONN_SNRM_REQ) {
        FOwner->ConnLog(2, P + ": Parsing reply");
        try {
            ParseUAResponse(FReply.FData);
        } catch (const std::exception& e) {
            Fail(std::string(": ") + e.what(), parser::rcsBadReply);
            return 0;
        }
        FReply.Clear();
        q.LastRequestSent.Start();
        FOwner->ConnLog(2, P + ": Reply valid");
        Stage = STAGE_CONN_AARQ_REQ;
        if (SendFirstPart(AARQRequest(), true) < 0) CompleteRequest(parser::rcsCommError);
    } else if (State == csConnecting && Stage == STAGE_CONN_AARQ_REQ) {
        FOwner->ConnLog(2, P + ": Parsing reply #" + std::to_string(FReqQueueIdx + 1));
        try {
            ParseAAREResponse(FReply.FData);
            FAAREResponseException = 0;
        } catch (const std::exception& e) {
            Fail(std::string(": ") + e.what(), parser::rcsBadReply);
            if (++FAAREResponseException > 4) {
                FAAREResponseException = 0;
                Disconnect(true);
            }
            return 0;
        }
        FReply.Clear();
        q.LastRequestSent.Start();
        FOwner->ConnLog(2, P + ": Reply valid");
        std::int32_t sent = 0;
        if (SendNextPart(true, &sent)) {
            if (sent < 0) CompleteRequest(parser::rcsCommError);
            return 0;
        }
        if (GetAuthentication() < dlms::atHigh) {
            AfterAssociation();
        } else {
            Stage = STAGE_CONN_AUTH_REQ;
            if (SendFirstPart(GetApplicationAssociationRequest(), true) < 0) CompleteRequest(parser::rcsCommError);
        }
    } else if (State == csConnecting && Stage == STAGE_CONN_AUTH_REQ) {
        FOwner->ConnLog(2, P + ": Parsing reply #" + std::to_string(FReqQueueIdx + 1));
        try {
            ParseApplicationAssociationResponse(FReply.FData);
        } catch (const std::exception& e) {
            Fail(std::string(": ") + e.what(), parser::rcsBadReply);
            return 0;
        }
        FReply.Clear();
        q.LastRequestSent.Start();
        FOwner->ConnLog(2, P + ": Reply valid");
        AfterAssociation();
    } else if (State == csConnecting && Stage == STAGE_CONN_GET_ASSOC_VIEW_REQ) {
        FOwner->ConnLog(2, P + ": Parsing reply #" + std::to_string(FReqQueueIdx + 1));
        try {
            ParseObjects(FReply.FData, true);
            if (IsReadListRequest()) {
                std::string text;
                FOwner->ObjectsToXml(*LastRequest, text);
                LastRequest->ResultData = text;
                SpecialRequestCompleted = LastRequest;
            } else {
                FViewToAdopt = true;
            }
        } catch (const std::exception& e) {
            // What was parsed before the fault is no list of the meter: nothing of it is used or kept.
            GetObjects().Clear();
            FViewToAdopt = false;
            FReply.Clear();
            FOwner->ConnLog(0, P + ": " + e.what());
            CompleteRequest(parser::rcsBadReply);
            FReadListRequestSent.insert(MeterKey());
        }
        FReply.Clear();
        FOwner->ConnLog(2, P + ": Reply valid");
        // Short names: the list tells where the meter's name is; the list is kept under it.
        if (FViewToAdopt && AskIdentity()) return 0;
        if (FViewToAdopt) AdoptObjectList(P);
        StartDataRead();
    } else if (State == csDisconnecting && Stage == STAGE_CONN_DISC_REQ) {
        State = csDisconnected;
        const std::string PD = FormatLogPrefix(FHaveLastParams ? &LastParams : nullptr);
        FOwner->ConnLog(2, PD + ": Parsing reply");
        if (GetInterfaceType() == dlms::TInterfaceType::HDLC) {
            try {
                ParseUAResponse(FReply.FData);
                FOwner->ConnLog(2, PD + ": Reply valid");
            } catch (const std::exception& e) {
                FOwner->ConnLog(0, PD + ": " + e.what());
            }
        } else {
            FOwner->ConnLog(2, PD + ": Reply valid");
        }
        FReply.Clear();
        FWaitingReply = false;
        if (LastRequest) {
            // A request waits for this disconnection: it is served on the new link.
            q.LastRequestSent.Start();
            TRequestItem* waiting = LastRequest;
            const common::TTimeoutTimer waitUntil = q.LastRequestWaitUntil;
            if (Connect(waiting->Params, false) >= 0) {
                LastRequest = waiting;
                q.LastRequestWaitUntil = waitUntil;
            }
        }
    } else if (State == csConnected && Stage == STAGE_READ_DATA_REQ) {
        return HandleDataReply();
    } else {
        // Awaited by no step (an answer after its request ended): nothing of it may meet the next answer.
        FReply.Clear();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Entry points of the device client

std::int32_t TDlmsConn::SendRequestItem(TRequestItem* request) {
    TGuard guard(*this);
    FStarting = true;
    FStartFailed = false;
    FProfilesChecked.clear();
    try {
        std::int32_t r = Connect(request->Params, request->FSubType == rstReadList);
        LastRequest = request;
        if (r >= 0) LastParams.dwResponseTimeout = request->Params.dwResponseTimeout;
        if (r == -12) {
            LastRequest = nullptr;
            FStarting = false;
            return r;
        }
        if (State == csConnected) {
            FObjectsChanged = false;
            r = SendDataRequest(request, false);
        }
        FStarting = false;
        if (r == -12) {
            LastRequest = nullptr;
        } else if (FStartFailed) {
            // The queue waits for this request: its deadline ends it (a retry, or the timeout).
            LastRequest = request;
        }
        return r;
    } catch (const std::exception& e) {
        FStarting = false;
        FOwner->ConnLog(0, FormatLogPrefix(&request->Params) + ": " + e.what());
        return -1;
    }
}

void TDlmsConn::RequestTimeout(TRequestItem* request, bool sendNextRetry) {
    TGuard guard(*this);
    std::string line = FormatLogPrefix(request ? &request->Params : nullptr);
    if (request && !request->FDesc.empty()) line += ". " + request->FDesc;
    FOwner->ConnLog(1, line + ". Request timeout");
    SuspectLink();
    if (LastRequest && LastRequest->FType == parser::rtOnce) LastRequest->FIsSent = false;
    if (sendNextRetry) {
        // The retry starts afresh: nothing of the unanswered attempt is kept, and its answer, should it
        // still come, is not the retry's.
        RetireInvokeId();
        FReply.Clear();
        FRespBuff.Clear();
        return;
    }
    // Ended first, so its line names the stage that timed out; then the link is dropped.
    CompleteRequest(parser::rcsTimeout);
    try {
        Disconnect(true);
    } catch (const std::exception&) {
    }
    State = csDisconnected;
    FWaitingReply = false;
}

void TDlmsConn::CheckIdle() {
    TGuard guard(*this);
    if (!FDisconnectPending || !FDisconnectDelay.IsExpired()) return;
    SetDisconnectPending(false);
    if (State != csConnected) return;
    try {
        Disconnect(false);
    } catch (const std::exception&) {
    }
}

void TDlmsConn::ChannelClosed() {
    TGuard guard(*this);
    CompleteRequest(parser::rcsCancel);
    State = csDisconnected;
    FWaitingReply = false;
}

void TDlmsConn::CancelRequest() {
    TGuard guard(*this);
    if (!LastRequest) return;
    CompleteRequest(parser::rcsCancel);
    FWaitingReply = false;
}

TDlmsConn::TSpecialRequestState TDlmsConn::SpecialRequestState(const TRequestItem* request) {
    TSpecialRequestState s;
    // The sequencer's own lock alone: every writer of these fields holds it (the client queue that also
    // writes LastRequestSent is paused while a special request runs).
    std::unique_lock<std::recursive_mutex> hold(FLock, std::try_to_lock);
    if (!hold.owns_lock()) {
        s.Busy = true;
        return s;
    }
    s.Finished = SpecialRequestCompleted == request && LastRequest != request;
    s.LastSentTick = FOwner->ClientQueue().LastRequestSent.StartTick;
    return s;
}

std::string TDlmsConn::ProgressText() {
    TGuard guard(*this);
    if (Stage == STAGE_READ_DATA_REQ) return std::to_string(FReadReqObisIdx) + "|" + std::to_string(ReadReqObisLen());
    return std::to_string(static_cast<unsigned>(FReply.FFrameId)) + "|255";
}

void TDlmsConn::BeginSpecialRequest() {
    TGuard guard(*this);
    SpecialRequestCompleted = nullptr;
}

std::string TDlmsConn::ReleaseSpecialRequest(TRequestItem* request) {
    TGuard guard(*this);
    if (LastRequest == request) {
        CompleteRequest(parser::rcsCancel);
        FWaitingReply = false;
    }
    if (SpecialRequestCompleted == request) SpecialRequestCompleted = nullptr;
    return request ? request->ResultData : std::string();
}

void TDlmsConn::ResetConnection() {
    TGuard guard(*this);
    State = csDisconnected;
}

void TDlmsConn::Shutdown() {
    TGuard guard(*this);
    if (State != csConnected) return;
    try {
        Disconnect(false);
    } catch (const std::exception&) {
    }
}

}  // namespace app
