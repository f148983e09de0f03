// TDlmsConn: the connection sequencer of one device client. It is the DLMS client of the meters behind one
// peer: it opens and closes the link and the association, builds the reads of one request item, sends every
// message through its owner (the host's send service) and dispatches each arriving reply by State and Stage.
//
// One request over HDLC with low-level authentication and a list read, as the meter sees it:
//
//   -> 7E A0 07 03 21 93 0F 01 7E                          SNRM        (csConnecting, STAGE_CONN_SNRM_REQ)
//   <- 7E A0 1E 21 03 73 ... 7E                            UA
//   -> 7E A0 .. 03 21 10 .. E6 E6 00 60 .. 7E              AARQ        (STAGE_CONN_AARQ_REQ)
//   <- 7E A0 .. 21 03 30 .. E6 E7 00 61 .. 7E              AARE        -> association view once, or data
//   -> ... C0 03 C1 02 00 03 01 00 01 08 00 FF 02 00 ...   get-with-list (csConnected, STAGE_READ_DATA_REQ)
//   <- ... C4 03 C1 02 00 06 00 00 04 D2 01 04 ...          one result per item: value 1234, then error 4
//   (request completed; the link is held 3000 ms for the next request with the same parameters)
//   -> 7E A0 07 03 21 53 03 C7 7E                          DISC        (csDisconnecting, STAGE_CONN_DISC_REQ)
//   <- 7E A0 07 21 03 73 .. 7E                             UA          -> csDisconnected
//
// Over the TCP wrapper there is no link set-up: the conversation starts with the AARQ. With the IEC
// 62056-21 opening the sign-on "/?!\r\n" goes first; the meter's identification line "/ABC5..." selects the
// baud rate ("<<PORT=9600>>" goes to the host, then the acknowledgement 06 32 35 32 0D 0A), then the SNRM.
//
// Threads: the reply handler runs on the host's data thread, request starts, timeouts and the idle check on
// the queue's timer thread. Every public entry point takes the client queue's request-list lock and then the
// sequencer's own lock, in that order (the queue step already holds the list lock when it calls back), so
// the two paths never change the sequencer at once and never deadlock against each other.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/DlmsConst.h"
#include "app/PluginDM_Config.h"
#include "common/lumoTimeout.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMSSecureClient.h"
#include "dlms/QxReplyData.h"
#include "dlms/objects/QxDLMSProfileGeneric.h"
#include "parser/parser_QueueController.h"

namespace app {

// What the sequencer needs of its device client.
class IDlmsConnOwner {
public:
    virtual ~IDlmsConnOwner() = default;
    // Hands bytes to the host's send service; the host's result (negative: failure, -12: channel closed).
    virtual std::int32_t HostSend(const dlms::TBytes& bytes) = 0;
    // The client's queue (its request list is the lock taken before the sequencer's own).
    virtual parser::TQueueController& ClientQueue() = 0;
    virtual void ConnLog(int level, const std::string& text) = 0;
    // The request in flight ended with status (the client reports it to its queue).
    virtual void RequestCompleted(parser::TRequestCompleteStatus status) = 0;
    // Converts and stores the value of read entry index (Received, Value, ValueType).
    virtual void StoreReadValue(int index, const dlms::TDlmsValue& value) = 0;
    // Builds the rows of a completed normal read from the read entries; returns the number of values.
    virtual int BuildParsedData(TRequestItem& request) = 0;
    // Object-list cache file of the current request; empty: no cache.
    virtual std::string ObjectListFileName() { return {}; }
    // The owner names its files of a meter (cache, profile positions) by MeterFileKey: the meter's identity
    // is then asked once per association. An owner that does not spares the meter that read.
    virtual bool KeysFilesByMeter() { return false; }
    // Class of an object the meter's list does not name; 0 when unknown.
    virtual std::uint16_t GuessObjectType(const std::string& /*obis*/) { return 0; }
    // Read-list requests: the result text of the object list (and the response items it needs), and its
    // completion from the values read.
    virtual void ObjectsToXml(TRequestItem& /*request*/, std::string& /*text*/) {}
    virtual void CompleteReadListResult() {}
    // Reserves count invocation counters for the block cipher key and client system title in use (params:
    // the request, for counters stored under an older naming): the first counter to use is the highest of
    // from and every counter stored for them, and first + count is stored before the call returns. A store
    // that fails raises, so a counter is never used before it is stored.
    virtual std::uint32_t ReserveInvocationCounters(const TRequestParameters& /*params*/, const dlms::TBytes& /*key*/,
                                                    const dlms::TBytes& /*systemTitle*/, std::uint32_t from,
                                                    std::uint32_t /*count*/) {
        return from;
    }
    // Profiles read by entry: the profile-info file of a meter and profile (empty: none), and the bookkeeping
    // of a received value (true: taken, not to be stored as an ordinary value).
    virtual std::string ProfileInfoFileName(const TRequestItem& /*request*/, const std::string& /*key*/) { return {}; }
    virtual bool HandleProfileInfo(int /*index*/, const dlms::TDlmsValue& /*value*/) { return false; }
};

class TDlmsConn : public dlms::TQxDLMSSecureClient {
public:
    static constexpr std::uint32_t kLinkHoldMs = 3000;
    // Received bytes kept while no whole reply is there; more is garbage and ends the request.
    static constexpr std::int32_t kMaxReplyBytes = 0x40000;
    // Invocation counters are stored ahead of use in blocks: a restarted reader starts above every counter
    // it may have used.
    static constexpr std::uint32_t kCounterBlock = 1000;

    explicit TDlmsConn(IDlmsConnOwner* AOwner);
    ~TDlmsConn() override;

    // ---- entry points (each takes the locks) ----
    // Bytes received from the peer; 0, or the number of values of the rows a completed read produced.
    int HandleReply(const std::uint8_t* bytes, std::size_t count);
    // Starts a request: connects (or reuses the association) and sends its read. Negative on failure;
    // -12 when the host's channel is closed (the current request is then dropped).
    std::int32_t SendRequestItem(TRequestItem* request);
    // The queue's reply deadline passed for request. Without a retry the link is dropped and the request
    // completed as timed out.
    void RequestTimeout(TRequestItem* request, bool sendNextRetry);
    // The queue's tick: disconnects an idle link whose hold ran out.
    void CheckIdle();
    // The channel closed: the request in flight is cancelled, the link counts as down; nothing is sent.
    void ChannelClosed();
    // The request in flight is cancelled (its item is about to be freed): a late reply is dropped.
    void CancelRequest();
    // The link counts as down (the channel was reopened); nothing is sent.
    void ResetConnection();
    // Disconnects a connected link (destruction of the client); errors ignored.
    void Shutdown();
    // A one-off request issued by a command (the object-list read), as its issuer sees it: finished when
    // its result text is built and it was completed; LastSentTick is when the queue's LastRequestSent
    // stopwatch last started (0 when cleared). Never waits: while a reply is being handled the answer is
    // Busy (nothing else known), so the issuer's thread goes on dispatching its messages.
    struct TSpecialRequestState {
        bool Busy = false;
        bool Finished = false;
        std::uint64_t LastSentTick = 0;
    };
    TSpecialRequestState SpecialRequestState(const TRequestItem* request);
    // Before a special request is sent: a mark left by an earlier one never counts.
    void BeginSpecialRequest();
    // Progress of a read: "done|total" entries while values are read, else "<last HDLC control byte>|255".
    std::string ProgressText();
    // The issuer is done with request (about to free it): a read still running for it is cancelled, every
    // reference to it is dropped, and its result text is handed back. Under the locks, so a reply being
    // handled on the data thread finishes first and a later one never reaches the request.
    std::string ReleaseSpecialRequest(TRequestItem* request);

    // ---- operations of the conversation (callers hold the locks) ----
    std::int32_t SendRequest(const dlms::TBytes& AReqData, bool AWaitReply);
    std::int32_t SendFirstPart(const std::vector<dlms::TBytes>& AReq, bool AWaitReply);
    // Sends the next stored message; false (queue cleared) when none is left. result: the send result.
    bool SendNextPart(bool AWaitReply, std::int32_t* result = nullptr);
    void ClearSendQueue();
    std::int32_t Connect(const TRequestParameters& AParams, bool AForceNewConnection);
    std::int32_t Disconnect(bool AForce);
    std::int32_t SendDataRequest(TRequestItem* r, bool AForceSingleRead);
    std::int32_t SendDataRequest2();
    void CompleteRequest(parser::TRequestCompleteStatus status);
    void SetDisconnectPending(bool value);
    std::string FormatLogPrefix(const TRequestParameters* params) const;
    bool IsReadListRequest() const { return LastRequest && LastRequest->FSubType == rstReadList; }
    void SaveObjectList();

    // ---- profiles read entry by entry (PluginDM_Profile.cpp) ----
    // The stored next entry of the profile AObisCode of request r: false when the profile-info file is missing
    // or holds fewer than two lines. AType is not used: the read-entry line is always meant.
    bool GetProfileReadEntry(const TRequestItem& r, const std::string& AObisCode, std::int32_t& AValue,
                             TDlmsProfileDataType AType = dpiReadEntry);
    // Stores the text AValue on line AType of the profile-info file; errors leave the file as it was.
    void SetProfileInfo(const TRequestItem& r, const std::string& AObisCode, const std::string& AValue,
                        TDlmsProfileDataType AType);
    // Rebuilds the capture objects of pg from column text; items with fewer than four fields or a malformed
    // logical name are skipped.
    void ProfileColumnsFromString(dlms::TQxDLMSProfileGeneric* pg, const std::string& AColumns);
    // The object a read entry's code names (logical or short name, by the request's referencing); may be none.
    dlms::TQxDLMSObject* FindObjectByCode(const std::string& code);

    // ---- the meter's identity ----
    // The key of the files kept per meter (object-list cache, profile positions):
    // "<identity>@<client address>" once the meter of the current association has told who it is (its
    // logical device name, or with ciphering its system title and logical address), for the link of params;
    // otherwise "<physical>-<logical>-<client>". Several meters that answer at the same addresses (meters
    // dialling into one server port) thus keep files of their own.
    std::string MeterFileKey(const TRequestParameters& params) const;
    // The identity of the meter of the current association as used in the key; empty while unknown.
    const std::string& MeterIdentity() const { return FMeterIdentity; }
    // The identity text of a logical device name or system title: printable names as they are, anything
    // else as hexadecimal; bounded in length.
    static std::string IdentityText(const dlms::TBytes& name);

    // ---- state ----
    IDlmsConnOwner* Owner() const { return FOwner; }
    dlms::TQxByteBuffer& RespBuff() { return FRespBuff; }
    dlms::TQxReplyData& Reply() { return FReply; }
    int ReqQueueLen() const { return static_cast<int>(FReqQueue.size()); }
    int ReadReqObisLen() const { return static_cast<int>(FReadReqObis.size()); }
    std::vector<TReqObisCode>& ReadReqObis() { return FReadReqObis; }
    bool WaitingReply() const { return FWaitingReply; }
    std::int32_t ReqQueueIdx() const { return FReqQueueIdx; }
    std::int32_t ReadReqObisIdx() const { return FReadReqObisIdx; }
    bool DisconnectPending() const { return FDisconnectPending; }

    TDlmsConnState State = csDisconnected;
    TDlmsReadStage Stage = STAGE_CONN_SNRM_REQ;
    TRequestParameters LastParams;
    TRequestItem* LastRequest = nullptr;             // not owned
    TRequestItem* SpecialRequestCompleted = nullptr; // read-list request whose result text is built
    bool FObjectsChanged = false;                    // a scaler and unit arrived: save the cache file
    // End of the invocation counters reserved for the key and system title in use: the counters below it may
    // be used (0: none reserved).
    std::uint32_t FCounterReserved = 0;

    // The identification line of the IEC opening: baud rate of its fifth character.
    static std::uint32_t IecBaudRate(char c);

private:
    class TGuard;

    int Dispatch();
    void HandleIecLogin();
    void AfterAssociation();
    void StartDataRead();
    int HandleDataReply();
    void StoreValue(int index, const dlms::TDlmsValue& value, bool withRaw);
    // Profiles: the entries a response item adds for profile pg; the entry read of the current entry; what
    // follows a completed data reply (true: the request goes on or has been completed).
    // Each entry comes with the object it reads (the profile, or a register of one of its columns).
    std::vector<std::pair<TReqObisCode, const dlms::TQxDLMSObject*>> ProfileReadEntries(
        const TRequestItem& r, dlms::TQxDLMSProfileGeneric& pg, const TResponseItem& item);
    std::int32_t SendProfileEntryRead(TReqObisCode& e, const dlms::TQxDLMSProfileGeneric& pg);
    bool ContinueProfileRead();
    // The profile's read after a read that brought nothing (a refused range read, a failed entry read).
    void ProfileReadFailed(TReqObisCode& e);
    void ApplyParams(const TRequestParameters& p, std::int32_t serverAddress);
    bool SameLink(const TRequestParameters& p, std::int32_t serverAddress) const;
    void StartLink();
    void LoadObjectList();
    // Asks the meter who it is, once per association (true: a read was sent, its answer continues).
    bool AskIdentity();
    void IdentityAnswered(const std::string& P);
    // The association view read becomes the meter's list (memory and cache file).
    void AdoptObjectList(const std::string& P);
    std::string MeterKey() const;
    void KeepObjectList();
    void Fail(const std::string& message, parser::TRequestCompleteStatus status);
    void SuspectLink();
    void RetireInvokeId();
    bool UsesCounter() const;
    void ReserveInvocationCounter();

    IDlmsConnOwner* FOwner;
    bool FWaitingReply = false;
    dlms::TQxReplyData FReply;
    dlms::TQxByteBuffer FRespBuff;
    std::vector<dlms::TBytes> FReqQueue;
    std::vector<TReqObisCode> FReadReqObis;
    std::vector<const dlms::TQxDLMSObject*> FReadObjects;  // the object of each read entry
    std::int32_t FReadReqObisIdx = 0;
    bool FReadSingleMode = false;
    std::int32_t FReqQueueIdx = 0;
    // Meters (physical/logical/client) whose association view was requested once; and the object lists read,
    // kept for the later associations of this sequencer (the cache file may be missing or not writable).
    std::set<std::string> FReadListRequestSent;
    std::map<std::string, std::string> FObjectLists;
    // The meter of the current association: its identity, whether it was asked (once per association), and
    // a read of its logical device name under way (before the cache is looked up; with short names, whose
    // address of that object only the object list tells, once the list is there).
    std::string FMeterIdentity;
    bool FIdentityAsked = false;
    bool FIdentityPending = false;
    bool FViewToAdopt = false;  // the association view just read waits for the meter's name to be kept
    std::int32_t FAAREResponseException = 0;
    bool FHaveLastParams = false;
    bool FDisconnectPending = false;
    common::TTimeoutTimer FDisconnectDelay{};
    bool FLinkSuspect = false; // HDLC: an answer was lost or garbled; the next request opens a new link
    bool FStarting = false;    // SendRequestItem runs: a failed send is ended by the queue's deadline
    bool FStartFailed = false; // a send failed while starting
    std::recursive_mutex FLock;
    // Profiles whose bookkeeping (entries in use, profile entries) was read in the request in flight.
    std::set<std::string> FProfilesChecked;
};

}  // namespace app
