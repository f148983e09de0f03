// Scheduled data sources: the plug-in's object for one host data source. It holds the master list of request
// items with its schedule events and, in the variant with clients, one parser client per remote peer.
//
// A host data call (ProcessCallData) is routed to the client of the record's client identifier:
//
//   Data kind 7, value 0x101 (peer connected)     client active, its queue re-initialised
//   Data kind 7, value 0x102 (peer disconnected)  client inactive, expires after a tenth of its lifetime
//   any other kind: Value = address of Size bytes  appended to the client's FIFO, then parsed packet by packet;
//                                                  each packet's values go to the host (Result, Data block)
//
// The master queue never sends in the variant with clients: its schedule events signal the matching copies
// in every client's queue, and the clients' queues send.
//
// Locks, always taken in this order (never the other way round, so no two threads can wait for each other):
//   1. the client list (FParserClients)    held by every data call for its whole length, by the expiry check
//   2. the master request list (FQueue)    copying items into a client, delivering a fired schedule
//   3. a client queue's request list       its queue step, completions, signals
//   and the client's FInput lock below the client list; a client's send callback must not take its FInput
//   lock while the data thread may hold it and wait for the client queue.
//
// Lifetime: owners free a data source with FreeDataSource, which first takes it out of the lookup registry
// (waiting for calls that found it through WithDataSource), then destroys it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/FIFOStream.h"
#include "common/lumoTimeout.h"
#include "common/lumoTimerEx.h"
#include "parser/parser_DataSourceDM_Clients.h"
#include "parser/parser_QueueController.h"
#include "plugin/lumoPluginModule.h"

namespace parser {

class TDataSourceScheduled : public common::TObject {
public:
    static constexpr std::uint32_t kSign = 0x0122FE66;
    static constexpr std::uint32_t kAnyDataSource = 0xFFFFFFFF;

    explicit TDataSourceScheduled(TlumoPlugin* AOwner);
    ~TDataSourceScheduled() override;
    TDataSourceScheduled(const TDataSourceScheduled&) = delete;
    TDataSourceScheduled& operator=(const TDataSourceScheduled&) = delete;

    // The master queue's tests: blocked unless the module exists with state flag 0 set; paused while the
    // data source is closed.
    virtual bool QueueBlocked();
    virtual bool QueuePaused();
    virtual void RestartQueueTimer(bool AReset);
    virtual void HandleEvent(const std::string& ACommand, bool AOpen, const lumo::TlumoParamsList* AParameters);
    // Around the delivery of a fired master schedule (see the lock order above).
    virtual void BeginCronDelivery() {}
    virtual void EndCronDelivery() {}

    // The newest data source of the module with that identifier (any, for kAnyDataSource); null when none.
    static TDataSourceScheduled* FindDataSource(TlumoPlugin* APlugin, std::uint32_t DataSourceID);
    // Runs fn with the data source FindDataSource finds, while it cannot be freed; false when none.
    static bool WithDataSource(TlumoPlugin* APlugin, std::uint32_t DataSourceID,
                               const std::function<void(TDataSourceScheduled&)>& fn);
    // Takes the data source out of the lookup registry (waiting for WithDataSource calls), then deletes it.
    static void FreeDataSource(TDataSourceScheduled*& ds);

    // ---- properties ----
    TlumoPlugin* OwnerPlugin() const { return FOwner; }
    TQueueControllerTimerEx& Queue() const { return *FQueue; }
    common::TFIFOStream* Buffer() const { return FBuffer; }
    std::uint32_t DataSourceID() const { return FDataSourceID; }
    void SetDataSourceID(std::uint32_t v) { FDataSourceID = v; }
    const std::string& DataSourceName() const { return FDataSourceName; }
    void SetDataSourceName(const std::string& v) { FDataSourceName = v; }
    const std::string& DataSourceFullName() const { return FDataSourceFullName; }
    void SetDataSourceFullName(const std::string& v) { FDataSourceFullName = v; }

    // ---- fields ----
    TlumoPlugin* FOwner;
    TQueueControllerTimerEx* FQueue;  // owned
    common::TFIFOStream* FBuffer;     // owned; null in the variant with clients
    std::uint32_t FDataSourceID = 0;
    std::string FDataSourceName;
    std::string FDataSourceFullName;
    std::atomic<std::uint32_t> Sign;
    bool DataSourceClosed = false;
    common::TTimeoutTimer LastByteReceived{};

protected:
    // Leaves the lookup registry; idempotent. The most derived destructor's first step.
    void Detach();

private:
    bool FRegistered = false;
};

class TDataSourceScheduledWithClients : public TDataSourceScheduled {
public:
    static constexpr std::uint32_t kCheckClientsMs = 300;

    explicit TDataSourceScheduledWithClients(TlumoPlugin* AOwner);
    ~TDataSourceScheduledWithClients() override;

    // Always blocked: only the clients' queues send.
    bool QueueBlocked() override { return true; }
    void RestartQueueTimer(bool AReset) override { RestartQueueTimer(AReset, false); }
    void RestartQueueTimer(bool AReset, bool ALoadRequestList);
    void HandleEvent(const std::string& ACommand, bool AOpen, const lumo::TlumoParamsList* AParameters) override;
    void BeginCronDelivery() override;
    void EndCronDelivery() override;

    // The data entry for one host call routed to this data source. Returns 0; an error is logged and the
    // client's buffered input is dropped.
    std::int32_t ProcessCallData(lumo::TPluginCallRec* pCallRec);

    // Creates a placeholder client per configured data source of the module that has none yet (only with
    // the module's state flag 0 set).
    static void CreateBeforehandClientsForDataSources(TlumoPlugin* APlugin, TParserClientClass AClass,
                                                      std::optional<std::uint32_t> AInstanceId,
                                                      bool AWillLifeForever);

    // The master queue's OnCronEvent: signals the item's copies in every client's queue.
    void QueueCronEvent(TQueueController* Sender, TScheduledEvent* AEvent, TBasicRequestItem* AReq);
    // The expiry check (every 300 ms while clients exist).
    void CheckClientsTimer();
    // The longest time in ms between two sends of any master item by its schedule; -1 when none.
    std::int64_t LongestScheduleGap();

    TCustomParserClientList& ParserClients() const { return *FParserClients; }
    void UpdateCheckClients();

    TParserClientClass ActiveParserClientClass;
    TCustomParserClientList* FParserClients;  // owned
    common::TlumoTimerEx* CheckClients;       // owned
};

}  // namespace parser
