/*
 * Keeps a process-wide registry of live data sources and implements the data sources that drive
 * request queues. Each TDataSourceScheduled registers itself in its constructor and leaves the
 * registry in Detach; lookups scan newest first under the registry's read lock. The client-holding
 * variant passes call records to per-client parsers and forwards restarts, host events and cron
 * signals to each scheduled client's queue. Its timer idles clients and removes those whose
 * lifetime ran out. The queue-controller subclasses ask their owner whether the queue is blocked
 * or paused.
 */
#include "parser/parser_DataSourceDM.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "plugin/lumoParamLstAnsi_Parsed.h"

namespace parser {

// ---- lookup registry of live data sources ----

namespace {

struct TRegistry {
    common::TMultiReadExclusiveWriteSync Lock;
    std::vector<TDataSourceScheduled*> Items;  // in creation order
};

// Never destroyed: data sources may outlive static destruction order.
TRegistry& Registry() {
    // Created once on first use, even when first called from several threads, and never freed.
    static TRegistry* r = new TRegistry();
    return *r;
}

// The caller must hold the registry lock. Scanning from the back returns the newest match, so with
// kAnyDataSource the most recently created data source of that plugin wins.
TDataSourceScheduled* FindLocked(TlumoPlugin* APlugin, std::uint32_t DataSourceID) {
    const auto& items = Registry().Items;
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if ((*it)->FOwner == APlugin &&
            (DataSourceID == TDataSourceScheduled::kAnyDataSource || (*it)->FDataSourceID == DataSourceID))
            return *it;
    return nullptr;
}

}  // namespace

// ---- the two queue classes that depend on their owners ----

TQueueControllerTimerEx::TQueueControllerTimerEx(TDataSourceScheduled* AOwner)
    : TQueueControllerTimer(AOwner), FDataSource(AOwner) {}

// Without an owner the queue counts as blocked, while IsPaused reports false without one.
bool TQueueControllerTimerEx::IsBlocked() { return FDataSource ? FDataSource->QueueBlocked() : true; }

bool TQueueControllerTimerEx::IsPaused() { return FDataSource && FDataSource->QueuePaused(); }

void TQueueControllerTimerEx::BeginScheduleDelivery() {
    if (FDataSource) FDataSource->BeginCronDelivery();
}

void TQueueControllerTimerEx::EndScheduleDelivery() {
    if (FDataSource) FDataSource->EndCronDelivery();
}

TQueueControllerTimerClients::TQueueControllerTimerClients(TCustomParserScheduledClient* AOwner)
    : TQueueControllerTimer(AOwner), FClient(AOwner) {}

bool TQueueControllerTimerClients::IsPaused() {
    // Paused by its owner (a command lending the client a one-off request), or with its data source.
    return FPaused || (FClient && FClient->GetActive() && FClient->FDataSource && FClient->FDataSource->QueuePaused());
}

// ---- TDataSourceScheduled ----

TDataSourceScheduled::TDataSourceScheduled(TlumoPlugin* AOwner)
    : FOwner(AOwner),
      FQueue(new TQueueControllerTimerEx(this)),
      FBuffer(new common::TFIFOStream(16384, 64, true)),
      Sign(kSign) {
    TRegistry& r = Registry();
    r.Lock.BeginWrite();
    r.Items.push_back(this);
    r.Lock.EndWrite();
    // FRegistered lets Detach run more than once but remove only once.
    FRegistered = true;
}

TDataSourceScheduled::~TDataSourceScheduled() {
    // Detaching first means no lookup can find this object while its queue and buffer are freed.
    Detach();
    Sign = 0;
    delete FQueue;
    FQueue = nullptr;
    delete FBuffer;
    FBuffer = nullptr;
}

void TDataSourceScheduled::Detach() {
    if (!FRegistered) return;
    TRegistry& r = Registry();
    r.Lock.BeginWrite();
    r.Items.erase(std::remove(r.Items.begin(), r.Items.end(), this), r.Items.end());
    r.Lock.EndWrite();
    FRegistered = false;
}

// Blocked while the owning plugin is missing or its State(0) is false.
bool TDataSourceScheduled::QueueBlocked() { return !(FOwner && FOwner->State(0)); }

// Paused exactly while DataSourceClosed is set.
bool TDataSourceScheduled::QueuePaused() { return DataSourceClosed; }

void TDataSourceScheduled::RestartQueueTimer(bool AReset) { FQueue->RestartTimer(AReset); }

void TDataSourceScheduled::HandleEvent(const std::string& ACommand, bool AOpen, const lumo::TlumoParamsList* AParameters) {
    FQueue->HandleEvent(ACommand, AOpen, AParameters);
}

TDataSourceScheduled* TDataSourceScheduled::FindDataSource(TlumoPlugin* APlugin, std::uint32_t DataSourceID) {
    TRegistry& r = Registry();
    r.Lock.BeginRead();
    TDataSourceScheduled* ds = FindLocked(APlugin, DataSourceID);
    r.Lock.EndRead();
    return ds;
}

bool TDataSourceScheduled::WithDataSource(TlumoPlugin* APlugin, std::uint32_t DataSourceID,
                                          const std::function<void(TDataSourceScheduled&)>& fn) {
    // The read lock is held while fn runs and the Release guard drops it even when fn throws, so
    // Detach, which takes the write side, waits until fn returns.
    TRegistry& r = Registry();
    r.Lock.BeginRead();
    struct Release {
        TRegistry& r;
        ~Release() { r.Lock.EndRead(); }
    } release{r};
    TDataSourceScheduled* ds = FindLocked(APlugin, DataSourceID);
    if (!ds) return false;
    fn(*ds);
    return true;
}

// The caller's pointer is cleared before the delete, and a null pointer does nothing; the
// destructor's own Detach then finds FRegistered false.
void TDataSourceScheduled::FreeDataSource(TDataSourceScheduled*& ds) {
    TDataSourceScheduled* d = ds;
    ds = nullptr;
    if (!d) return;
    d->Detach();
    delete d;
}

// ---- TDataSourceScheduledWithClients ----

TDataSourceScheduledWithClients::TDataSourceScheduledWithClients(TlumoPlugin* AOwner)
    : TDataSourceScheduled(AOwner),
      ActiveParserClientClass(&NewParserClientOf<TCustomParserScheduledClient>),
      FParserClients(new TCustomParserClientList()),
      CheckClients(new common::TlumoTimerEx(this)) {
    // Starts disabled; UpdateCheckClients turns it on once the list has clients.
    CheckClients->SetEnabled(false);
    CheckClients->SetInterval(kCheckClientsMs);
    CheckClients->SetOnTimer([this](common::TObject*) { CheckClientsTimer(); });
    // Cron events of this data source's queue become signals on matching items of each client's
    // queue.
    FQueue->OnCronEvent = [this](TQueueController* s, TScheduledEvent* e, TBasicRequestItem* r) { QueueCronEvent(s, e, r); };
    // Input is buffered per client, so the base FIFO is freed; this data source's own queue is
    // disabled.
    delete FBuffer;
    FBuffer = nullptr;
    FQueue->SetEnabled(false);
}

TDataSourceScheduledWithClients::~TDataSourceScheduledWithClients() {
    // Detaching and nulling FQueue here makes the base destructor's repeat of these steps do
    // nothing: Detach sees FRegistered false and deleting null has no effect.
    Detach();
    Sign = 0;
    delete FQueue;
    FQueue = nullptr;
    common::TlumoTimerEx::FreeTimer(CheckClients);
    delete FParserClients;
    FParserClients = nullptr;
}

// With ALoadRequestList each client reloads its requests before its timer restarts; clients that
// are not scheduled clients are skipped.
void TDataSourceScheduledWithClients::RestartQueueTimer(bool AReset, bool ALoadRequestList) {
    FParserClients->ForEach([&](TCustomParserClient& c) {
        auto* sc = dynamic_cast<TCustomParserScheduledClient*>(&c);
        if (!sc) return;
        if (ALoadRequestList) sc->LoadRequestList();
        sc->FQueue->RestartTimer(AReset);
    });
}

void TDataSourceScheduledWithClients::HandleEvent(const std::string& ACommand, bool AOpen,
                                                  const lumo::TlumoParamsList* AParameters) {
    FParserClients->ForEach([&](TCustomParserClient& c) {
        if (auto* sc = dynamic_cast<TCustomParserScheduledClient*>(&c)) sc->FQueue->HandleEvent(ACommand, AOpen, AParameters);
    });
}

void TDataSourceScheduledWithClients::BeginCronDelivery() { FParserClients->LockRead(); }

void TDataSourceScheduledWithClients::EndCronDelivery() { FParserClients->UnlockRead(); }

void TDataSourceScheduledWithClients::UpdateCheckClients() {
    if (CheckClients) CheckClients->SetEnabled(FParserClients->Count() > 0);
}

namespace {

// Parses what the client has buffered, packet by packet, and hands each packet's values to the host.
void ParseBuffered(TCustomParserScheduledClient& sc, lumo::TPluginCallRec* rec) {
    // A parser that neither consumes nor changes anything would be asked again for ever: bound the passes.
    const std::int32_t maxPasses = sc.FInput->Capacity() + 16;
    for (std::int32_t pass = 0; pass < maxPasses; ++pass) {
        // Lets a pass that found no packet but still changed the buffered count earn another pass.
        const std::int32_t before = sc.FInput->Count();
        bool more = false;
        const std::int32_t n = sc.ParseInput(more);
        // A non-negative n is the byte count the packet used: its values go to the host first,
        // then those bytes are dropped and the parser reset.
        if (n >= 0) {
            lumo::TParsedDataList list;
            const std::int32_t got = sc.GetParsedData(list);
            if (list.GetCount() > 0) lumo::DeliverParsedData(rec, list, true);
            sc.FInput->Drop(n);
            sc.ResetParser();
            // kStopProcessing ends parsing even when more bytes wait.
            if (got == TCustomParserScheduledClient::kStopProcessing) return;
        } else if (sc.FInput->Count() == before) {
            return;  // no complete packet, and nothing changed
        }
        // Another pass runs only when the parser asked for one and bytes remain.
        if (!more || sc.FInput->Count() == 0) return;
    }
}

}  // namespace

std::int32_t TDataSourceScheduledWithClients::ProcessCallData(lumo::TPluginCallRec* pCallRec) {
    if (!pCallRec) return 0;
    try {
        // The client list's read side is held for the whole call.
        common::TReadLock hold(*FParserClients);
        const std::uint8_t kind = RecDataKind(pCallRec);
        const std::uint32_t value = RecDataValue(pCallRec);
        const bool connection = kind == lumo::kindEvent && (value == kConnectionOpened || value == kConnectionClosed);
        // exchange(false) clears the flag, so placeholders are removed only at the first
        // connection event after they were made, before the real client is looked up.
        if (connection && FParserClients->FPlaceholdersPending.exchange(false)) FParserClients->RemovePlaceholders();
        TCustomParserClient* client = FParserClients->FindOrCreateClient(pCallRec, this, false, ActiveParserClientClass);
        if (client) {
            try {
                if (kind == lumo::kindEvent) {
                    if (value == kConnectionOpened) {
                        client->SetActive(true);
                    } else if (value == kConnectionClosed) {
                        client->SetActive(false);
                        // Life after a closed connection: a tenth of the lifetime (clients that live for
                        // ever keep living).
                        if (client->FLifetime != kLifetimeForever)
                            client->AgeActivity(static_cast<std::uint32_t>(std::llround(0.9 * client->FLifetime)));
                    }
                } else {
                    // The input's write lock covers the clear, the append and the parse.
                    common::TWriteLock input(*client->FInput);
                    auto* sc = dynamic_cast<TCustomParserScheduledClient*>(client);
                    const std::uint32_t stale = sc ? sc->FStaleInputTimeout : 0;
                    // Bytes left over from before a silence are dropped.
                    if (stale > 0 && client->ActivityExpired(stale)) client->ClearInput();
                    const std::int32_t size = RecDataSize(pCallRec);
                    if (value != 0 && size > 0)
                        client->AddInput(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value)), size);
                    if (sc) ParseBuffered(*sc, pCallRec);
                }
            } catch (const std::exception& e) {
                // The bytes that caused the error would fail again: drop them.
                client->ClearInput();
                if (FOwner) FOwner->LogError("ProcessCallData", e.what());
            }
        }
    } catch (const std::exception& e) {
        if (FOwner) FOwner->LogError("ProcessCallData", e.what());
    } catch (...) {
        if (FOwner) FOwner->LogError("ProcessCallData", "unknown error");
    }
    // Runs even after an error, and its own failures are swallowed, so the result is always 0.
    try {
        UpdateCheckClients();
    } catch (...) {
    }
    return 0;
}

void TDataSourceScheduledWithClients::CreateBeforehandClientsForDataSources(TlumoPlugin* APlugin,
                                                                            TParserClientClass AClass,
                                                                            std::optional<std::uint32_t> AInstanceId,
                                                                            bool AWillLifeForever) {
    // Nothing is created while the plugin is missing or its State(0) is false.
    if (!APlugin || !APlugin->State(0)) return;
    for (const TConfigDataSource& cds : APlugin->DataSources()) {
        lumo::TPluginCallRec rec{};
        // A zeroed record per configured data source, carrying only size, data source and
        // placeholder name.
        lumo::RecSet<std::uint32_t>(&rec, lumo::rec::Size, lumo::kCallRecSize);
        lumo::RecSet<std::uint32_t>(&rec, lumo::rec::DataSourceID, cds.DataSourceID);
        SetRecClientName(&rec, PlaceholderName(static_cast<std::uint32_t>(APlugin->Handle()), AInstanceId));
        TDataSourceScheduled::WithDataSource(APlugin, cds.DataSourceID, [&](TDataSourceScheduled& d) {
            auto* ds = dynamic_cast<TDataSourceScheduledWithClients*>(&d);
            // Only client-holding data sources with no clients yet get a placeholder; the registry
            // read lock is held throughout.
            if (!ds || ds->FParserClients->Count() > 0) return;
            {
                common::TReadLock hold(*ds->FParserClients);
                TCustomParserClient* c = ds->FParserClients->FindOrCreateClient(&rec, ds, false, AClass);
                if (!c) return;
                if (AWillLifeForever) c->FLifetime = kLifetimeForever;
                c->SetActive(true);
                // Tells ProcessCallData to remove the placeholders at the first connection event.
                ds->FParserClients->FPlaceholdersPending = true;
            }
            ds->UpdateCheckClients();
        });
    }
}

// Signals every item with the same schedule identifier in every scheduled client's queue, then
// clears the signal on the data source's own item so only the clients' copies carry it.
void TDataSourceScheduledWithClients::QueueCronEvent(TQueueController*, TScheduledEvent*, TBasicRequestItem* AReq) {
    if (!AReq) return;
    const std::string id = AReq->FCronScheduleId;
    FParserClients->ForEach([&](TCustomParserClient& c) {
        auto* sc = dynamic_cast<TCustomParserScheduledClient*>(&c);
        if (!sc) return;
        // LockList takes the exclusive side, which the run-time field FCronSignalled needs.
        common::TlumoIsolatedObjectList* l = sc->FQueue->RequestList().LockList();
        for (int i = 0; i < l->Count(); ++i) {
            TBasicRequestItem* ri = TBasicRequestList::Item(l, i);
            if (ri->FCronScheduleId == id) ri->FCronSignalled = true;
        }
        sc->FQueue->RequestList().UnlockList();
    });
    AReq->FCronSignalled = false;
}

void TDataSourceScheduledWithClients::CheckClientsTimer() {
    std::vector<TCustomParserClient*> collected;
    FParserClients->ForEach([&](TCustomParserClient& c) {
        // Removed only when not yet expired, marked expiring, not living for ever and inactive for
        // its whole lifetime; every other client is idled, its exceptions swallowed.
        const bool removable = !c.Expired() && c.FExpiring && c.FLifetime != kLifetimeForever &&
                               c.ActivityExpired(c.FLifetime);
        if (removable) {
            // Marked expired during the walk and removed after it, so the list does not change
            // under ForEach.
            c.SetExpired(true);
            collected.push_back(&c);
        } else {
            try {
                c.Idle();
            } catch (...) {
            }
        }
    });
    if (!collected.empty()) FParserClients->RemoveExpired(collected);
    UpdateCheckClients();
}

// The longest gap in ms between sends of any item of this data source's own queue, or -1 when no
// item has one.
std::int64_t TDataSourceScheduledWithClients::LongestScheduleGap() {
    TBasicRequestList& list = FQueue->RequestList();
    common::TlumoIsolatedObjectList* l = list.LockListRead();
    struct Unlock {
        TBasicRequestList& l;
        ~Unlock() { l.UnlockListRead(); }
    } unlock{list};
    std::int64_t best = -1;
    std::int64_t eventsGap = -1;  // computed once: the same for every scheduled item
    const std::int64_t now = UtcNowSeconds();
    for (int i = 0; i < l->Count(); ++i) {
        const TBasicRequestItem* ri = TBasicRequestList::Item(l, i);
        switch (ri->FType) {
        case rtEvery:
            best = std::max<std::int64_t>(best, ri->FPollInterval);
            break;
        case rtAtTime:
        case rtCron:
            if (eventsGap < 0) {
                eventsGap = 0;
                TScheduledEvents& events = FQueue->EventList();
                for (int e = 0; e < events.Count(); ++e) {
                    const std::vector<std::int64_t> next = events[e].NextFires(now, 10);
                    for (size_t k = 1; k < next.size(); ++k)
                        eventsGap = std::max(eventsGap, (next[k] - next[k - 1]) * 1000);
                }
            }
            // When no event yields two instants, eventsGap stays 0 and scheduled items add
            // nothing.
            best = std::max(best, eventsGap > 0 ? eventsGap : -1);
            break;
        case rtEvent:
            // Host-event items count as one day.
            best = std::max<std::int64_t>(best, 86400000);
            break;
        default:
            break;
        }
    }
    return best;
}

}  // namespace parser
