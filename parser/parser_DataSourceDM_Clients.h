// Parser clients: one per remote peer of a data source, each with its input buffer, its own queue holding
// copies of the data source's request items, and the parsing of its peer's replies.
//
// A client is found by the client identifier of the host's call record. Life of a client:
//
//   created beforehand   placeholder "__UT__..." (id 0), active, lives forever: polls before any byte arrived
//   first call of a peer the placeholder is rebound to the peer (same object and queue, new id and name) and
//                        re-keyed in the list under the new id
//   connection opened    active; the queue is re-initialised, so every item is due again
//   connection closed    inactive; the remaining life shrinks to a tenth of FLifetime
//   FLifetime of silence removed by the data source's expiry check (only clients of connection events, never
//                        those that live forever)
//
// Subclasses implement ParseInput and GetParsedData, and CreateRequestItem when they use their own item
// class. Construct them through NewParserClientOf<T>, which runs AfterConstruction (the first
// LoadRequestList) once the most derived constructor is done, so the subclass's CreateRequestItem is used.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/FIFOStream.h"
#include "common/Thread_HashList.h"
#include "common/lumoTimeout.h"
#include "parser/clientid_types.h"
#include "parser/parser_QueueController.h"
#include "plugin/lumoParamLstAnsi_Parsed.h"
#include "plugin/lumoPluginModuleMulti.h"

namespace parser {

class TDataSourceScheduledWithClients;

class TCustomParserClient : public TlumoPluginMulti {
public:
    static constexpr std::uint32_t kInputSize = 16384;
    static constexpr std::uint32_t kDefaultLifetime = 60000;

    TCustomParserClient(TDataSourceScheduledWithClients* AOwner, const lumo::TPluginCallRec* pCallRec);
    ~TCustomParserClient() override;

    virtual bool GetActive();
    virtual void SetActive(bool AValue);
    // Resets the per-packet parsing state; restarts FActivity.
    virtual void ResetParser();
    virtual void ClearInput();
    virtual void AddInputString(const std::string& AData);
    // Called by each expiry check that keeps the client.
    virtual void Idle() {}
    // Appends the bytes (nothing for a length of 0 or less) and restarts FActivity unless expired.
    virtual void AddInput(const void* AData, std::int32_t ALength);

    void SetExpired(bool AValue);
    bool Expired();
    // Takes client identifier and name from the record (the list re-keys the client, see the client list).
    void Rebind(const lumo::TPluginCallRec* pCallRec);

    // ---- activity (guarded: the data thread and the expiry check both use it) ----
    void TouchActivity();
    // True when FActivity ran at least ms (or never started).
    bool ActivityExpired(std::uint32_t ms);
    // Moves FActivity's start ms into the past (starting it first when clear).
    void AgeActivity(std::uint32_t ms);
    common::TTimeoutTimer Activity();

    // ---- fields ----
    TDataSourceScheduledWithClients* FDataSource;
    std::uint32_t FInputSize = kInputSize;
    common::TFIFOStream* FInput;  // owned
    std::uint32_t FClientId;
    std::string FClientName;
    std::string FClientHost;
    std::uint32_t FDataSourceId;
    bool FExpiring;
    bool FPlaceholder;
    std::uint32_t FLifetime = kDefaultLifetime;

protected:
    std::mutex FStateLock;  // FActive, FExpired, FActivity
    bool FExpired = false;
    bool FActive = false;
    common::TTimeoutTimer FActivity{};
};

class TCustomParserScheduledClient : public TCustomParserClient {
public:
    static constexpr std::uint32_t kStaleInputTimeout = 15000;

    TCustomParserScheduledClient(TDataSourceScheduledWithClients* AOwner, const lumo::TPluginCallRec* pCallRec);
    ~TCustomParserScheduledClient() override;

    // Second construction phase: the first LoadRequestList.
    virtual void AfterConstruction();

    void SetActive(bool AValue) override;
    // Replaces the queue's items by copies of the data source's items (CreateRequestItem + Assign), takes
    // its MinInt, and for an expiring client sets the lifetime from the longest schedule gap.
    virtual void LoadRequestList();
    virtual TBasicRequestItem* CreateRequestItem() { return new TBasicRequestItem(); }
    // Bytes to drop from the front of FInput after a handled packet (0 or more), negative when no complete
    // packet is there; more asks for another pass while bytes remain.
    virtual std::int32_t ParseInput(bool& more);
    // Values of the packet just parsed into the list, and their count; kStopProcessing ends the call.
    virtual std::int32_t GetParsedData(lumo::TParsedDataList& list);

    static constexpr std::int32_t kStopProcessing = -6;

    std::uint32_t FStaleInputTimeout = kStaleInputTimeout;
    TQueueControllerTimerClients* FQueue;  // owned
};

// Class reference of the clients a data source creates for incoming calls.
using TParserClientClass = TCustomParserScheduledClient* (*)(TDataSourceScheduledWithClients* AOwner,
                                                              const lumo::TPluginCallRec* pCallRec);

template <class T>
TCustomParserScheduledClient* NewParserClientOf(TDataSourceScheduledWithClients* AOwner,
                                               const lumo::TPluginCallRec* pCallRec) {
    T* c = new T(AOwner, pCallRec);
    try {
        c->AfterConstruction();
    } catch (...) {
        delete c;
        throw;
    }
    return c;
}

// The clients of a data source keyed by client identifier; owns them. A rebound placeholder is re-keyed
// under its new identifier, so a later client with the old identifier never replaces (and frees) it.
class TCustomParserClientList : public common::TThreadPtrUIntObjectHashList {
public:
    // Finds the client of the record's client identifier (expired ones skipped with skipExpired), else binds
    // a placeholder to the caller, else creates one of cls (when given). Null when nothing fits.
    TCustomParserClient* FindOrCreateClient(const lumo::TPluginCallRec* pCallRec, TDataSourceScheduledWithClients* ds,
                                            bool skipExpired, TParserClientClass cls);
    // Removes and frees every placeholder; their number.
    int RemovePlaceholders();
    // The non-expired client whose activity deadline is earliest (or without deadline); null when none.
    TCustomParserClient* FindLeastRecentClient();
    // Every client, under the read lock.
    void ForEach(const std::function<void(TCustomParserClient&)>& fn);
    // Under the write lock, removes and frees each listed client that is still in the list and expired;
    // returns how many. Addresses are only compared, so a client freed meanwhile is never touched.
    int RemoveExpired(const std::vector<TCustomParserClient*>& clients);

    std::atomic<bool> FPlaceholdersPending{false};

private:
    TCustomParserClient* Find(common::TlumoPtrUIntObjectHashList* l, std::uint32_t id, bool skipExpired);
};

}  // namespace parser
