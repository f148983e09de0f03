/*
 * Implements a data source's parser clients and the list that owns them. Each client keeps an
 * input FIFO and an activity timer guarded by FStateLock, which both the data thread and the
 * expiry check use. The scheduled client adds its own queue, filled by copying the master queue's
 * items under the master list's read lock and then its own list's lock, in the documented lock
 * order. The client list resolves a call record to a client under its read lock and takes the
 * write lock only to rebind a placeholder or create a client. Removals collect keys during
 * enumeration and remove them afterwards.
 */
#include "parser/parser_DataSourceDM_Clients.h"

#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

#include "parser/parser_DataSourceDM.h"

namespace parser {

// ---- TCustomParserClient ----

TCustomParserClient::TCustomParserClient(TDataSourceScheduledWithClients* AOwner, const lumo::TPluginCallRec* pCallRec)
    : TlumoPluginMulti(reinterpret_cast<intptr_t>(AOwner)),
      FDataSource(AOwner),
      FInput(new common::TFIFOStream(static_cast<std::int32_t>(kInputSize), 64, true)),
      FClientId(RecClientId(pCallRec)),
      FClientName(RecClientName(pCallRec)),
      FClientHost(ClientHostOf(FClientName)),
      FDataSourceId(RecDataSourceId(pCallRec)),
      FExpiring(RecDataKind(pCallRec) == lumo::kindEvent),
      FPlaceholder(IsPlaceholderName(FClientName)) {
    // A new client starts with a cleared timer, which ActivityExpired reports as expired until
    // SetActive or AddInput starts it.
    FActivity.Clear();
}

TCustomParserClient::~TCustomParserClient() { delete FInput; }

bool TCustomParserClient::GetActive() {
    std::lock_guard<std::mutex> g(FStateLock);
    return FActive;
}

void TCustomParserClient::SetActive(bool AValue) {
    std::lock_guard<std::mutex> g(FStateLock);
    FActive = AValue;
    // Restarted on every state change, both connect and disconnect, so the silence before expiry
    // is counted from the latest change.
    FActivity.Start();
}

void TCustomParserClient::ResetParser() { TouchActivity(); }

void TCustomParserClient::ClearInput() { FInput->Clear(); }

void TCustomParserClient::AddInputString(const std::string& AData) {
    AddInput(AData.data(), static_cast<std::int32_t>(AData.size()));
}

void TCustomParserClient::AddInput(const void* AData, std::int32_t ALength) {
    if (ALength <= 0 || !AData) return;
    FInput->Write(AData, ALength);
    std::lock_guard<std::mutex> g(FStateLock);
    // Input reaching an expired client does not restart its timer, so the expiry check can still
    // remove it.
    if (!FExpired) FActivity.Start();
}

void TCustomParserClient::SetExpired(bool AValue) {
    std::lock_guard<std::mutex> g(FStateLock);
    if (AValue == FExpired) return;
    FExpired = AValue;
    // Only the change to expired restarts the timer; clearing the flag leaves the timer as it was.
    if (AValue) FActivity.Start();
}

bool TCustomParserClient::Expired() {
    std::lock_guard<std::mutex> g(FStateLock);
    return FExpired;
}

// Only identity fields change; FDataSourceId, FExpiring, the queue and the buffered input stay as
// they were, and the caller re-keys the client in the list.
void TCustomParserClient::Rebind(const lumo::TPluginCallRec* pCallRec) {
    FClientId = RecClientId(pCallRec);
    FClientName = RecClientName(pCallRec);
    FClientHost = ClientHostOf(FClientName);
    FPlaceholder = IsPlaceholderName(FClientName);
}

void TCustomParserClient::TouchActivity() {
    std::lock_guard<std::mutex> g(FStateLock);
    FActivity.Start();
}

bool TCustomParserClient::ActivityExpired(std::uint32_t ms) {
    std::lock_guard<std::mutex> g(FStateLock);
    return FActivity.Expired(ms);
}

// Example: StartTick 5000 aged by 1200 gives 3800; aged by 6000 it would go negative, so it
// becomes 1.
void TCustomParserClient::AgeActivity(std::uint32_t ms) {
    std::lock_guard<std::mutex> g(FStateLock);
    if (FActivity.IsClear()) FActivity.Start();
    // Never back to 0, which would read as "cleared".
    FActivity.StartTick = FActivity.StartTick > ms ? FActivity.StartTick - ms : 1;
    FActivity.Deadline = 0;
}

// Returns a copy taken under the lock, so callers can compare deadlines without holding it.
common::TTimeoutTimer TCustomParserClient::Activity() {
    std::lock_guard<std::mutex> g(FStateLock);
    return FActivity;
}

// ---- TCustomParserScheduledClient ----

TCustomParserScheduledClient::TCustomParserScheduledClient(TDataSourceScheduledWithClients* AOwner,
                                                           const lumo::TPluginCallRec* pCallRec)
    : TCustomParserClient(AOwner, pCallRec), FQueue(new TQueueControllerTimerClients(this)) {}

TCustomParserScheduledClient::~TCustomParserScheduledClient() { delete FQueue; }

void TCustomParserScheduledClient::AfterConstruction() { LoadRequestList(); }

void TCustomParserScheduledClient::SetActive(bool AValue) {
    const bool was = GetActive();
    TCustomParserClient::SetActive(AValue);
    // The queue is re-initialised only on an inactive-to-active change, so a repeated connect
    // notification does not make every item due again.
    if (AValue && !was) FQueue->Reinit();
}

void TCustomParserScheduledClient::LoadRequestList() {
    TQueueControllerTimerEx& master = FDataSource->Queue();
    {
        // The guard releases the master read lock even if CreateRequestItem or Assign throws; the
        // copies sit in unique_ptr, so a throw frees those already made.
        common::TlumoIsolatedObjectList* src = master.RequestList().LockListRead();
        struct Unlock {
            TBasicRequestList& l;
            ~Unlock() { l.UnlockListRead(); }
        } unlock{master.RequestList()};
        std::vector<std::unique_ptr<TBasicRequestItem>> copies;
        copies.reserve(static_cast<size_t>(src->Count()));
        for (int i = 0; i < src->Count(); ++i) {
            std::unique_ptr<TBasicRequestItem> c(CreateRequestItem());
            c->Assign(*TBasicRequestList::Item(src, i));
            copies.push_back(std::move(c));
        }
        // The client's own list lock is taken after the master read lock, the order the lock rules
        // require; its items are replaced as a whole.
        common::TlumoIsolatedObjectList* dst = FQueue->RequestList().LockList();
        dst->Clear();
        for (auto& c : copies) dst->Add(c.release());
        FQueue->MinInt = master.MinInt;
        FQueue->RequestList().UnlockList();
    }
    // The lifetime is 1.3 times the longest schedule gap and only grows. Example: a gap of 10000
    // gives 13000, below the default 60000, so FLifetime stays; a gap of 100000 gives 130000 and
    // replaces it. With no gap it drops back to the default.
    if (FExpiring && FLifetime != kLifetimeForever) {
        const std::int64_t gap = FDataSource->LongestScheduleGap();
        if (gap > 0) {
            const double life = std::round(1.3 * static_cast<double>(gap));
            // Saturate below "forever".
            const std::uint32_t l = life >= 4294967294.0 ? 0xFFFFFFFEu : static_cast<std::uint32_t>(life);
            if (l > FLifetime) FLifetime = l;
        } else {
            FLifetime = kDefaultLifetime;
        }
    }
}

// The base client never finds a complete packet and yields no values; subclasses supply both.
std::int32_t TCustomParserScheduledClient::ParseInput(bool&) { return -1; }

std::int32_t TCustomParserScheduledClient::GetParsedData(lumo::TParsedDataList&) { return 0; }

// ---- TCustomParserClientList ----

TCustomParserClient* TCustomParserClientList::Find(common::TlumoPtrUIntObjectHashList* l, std::uint32_t id,
                                                   bool skipExpired) {
    // Null both when no client has the identifier and when skipExpired hides an expired one.
    auto* c = static_cast<TCustomParserClient*>(l->GetValue(id));
    return c && !(skipExpired && c->Expired()) ? c : nullptr;
}

TCustomParserClient* TCustomParserClientList::FindOrCreateClient(const lumo::TPluginCallRec* pCallRec,
                                                                 TDataSourceScheduledWithClients* ds,
                                                                 bool skipExpired, TParserClientClass cls) {
    const std::uint32_t id = RecClientId(pCallRec);
    // A caller whose own name is a placeholder name is handed the placeholder unchanged and never
    // rebinds it.
    const bool placeholderCaller = IsPlaceholderName(RecClientName(pCallRec));
    auto firstPlaceholder = [](common::TlumoPtrUIntObjectHashList* l) {
        TCustomParserClient* found = nullptr;
        l->EnumItems([&](std::uint32_t, common::TObject* v, bool& stop) {
            auto* c = static_cast<TCustomParserClient*>(v);
            if (c->FPlaceholder) {
                found = c;
                stop = true;
            }
        });
        return found;
    };

    common::TReadLock readHold(*this);
    auto* l = static_cast<common::TlumoPtrUIntObjectHashList*>(readHold.Payload());
    if (TCustomParserClient* c = Find(l, id, skipExpired)) return c;
    TCustomParserClient* placeholder = firstPlaceholder(l);
    if (placeholder && placeholderCaller) return placeholder;
    // Returns null without taking the write lock when nothing could be bound or created.
    if (!placeholder && !cls) return nullptr;

    common::TWriteLock writeHold(*this);
    // Another writer may have come in while this thread waited for the write side: look again.
    if (TCustomParserClient* c = Find(l, id, skipExpired)) return c;
    placeholder = firstPlaceholder(l);
    if (placeholder) {
        if (placeholderCaller) return placeholder;
        const std::uint32_t oldId = placeholder->FClientId;
        placeholder->Rebind(pCallRec);
        // The client remains a placeholder only if the caller's identifier is 0.
        placeholder->FPlaceholder = placeholder->FClientId == 0;
        // Keyed under the identifier it answers to from now on, so a later client with the old identifier
        // cannot replace (and free) it.
        l->Extract(oldId);
        l->PutValue(placeholder->FClientId, placeholder);
        // A rebound placeholder expires like other clients only when the call is a connection
        // event; otherwise its FExpiring stays as constructed.
        if (!placeholder->FPlaceholder && RecDataKind(pCallRec) == lumo::kindEvent) placeholder->FExpiring = true;
        return placeholder;
    }
    if (!cls) return nullptr;
    // A new client is keyed by its own identifier; with skipExpired, an expired client under that
    // identifier is replaced here.
    TCustomParserClient* c = cls(ds, pCallRec);
    l->PutValue(c->FClientId, c);
    return c;
}

int TCustomParserClientList::RemovePlaceholders() {
    common::TWriteLock hold(*this);
    auto* l = static_cast<common::TlumoPtrUIntObjectHashList*>(hold.Payload());
    std::vector<std::uint32_t> keys;
    // Keys are gathered first and removed after the enumeration ends, so the hash list is not
    // changed while it is being enumerated.
    l->EnumItems([&](std::uint32_t key, common::TObject* v, bool&) {
        if (static_cast<TCustomParserClient*>(v)->FPlaceholder) keys.push_back(key);
    });
    for (std::uint32_t k : keys) l->Remove(k);
    return static_cast<int>(keys.size());
}

TCustomParserClient* TCustomParserClientList::FindLeastRecentClient() {
    common::TReadLock hold(*this);
    auto* l = static_cast<common::TlumoPtrUIntObjectHashList*>(hold.Payload());
    TCustomParserClient* best = nullptr;
    common::TTimeoutTimer bestActivity{};
    l->EnumItems([&](std::uint32_t, common::TObject* v, bool&) {
        auto* c = static_cast<TCustomParserClient*>(v);
        if (c->Expired()) return;
        const common::TTimeoutTimer a = c->Activity();
        // A client without a deadline is taken immediately, and a later one without a deadline
        // displaces it; otherwise the earlier deadline wins.
        if (!best || a.HasNoDeadline() || common::TTimeoutTimer::CompareDeadlines(a, bestActivity) < 0) {
            best = c;
            bestActivity = a;
        }
    });
    return best;
}

void TCustomParserClientList::ForEach(const std::function<void(TCustomParserClient&)>& fn) {
    common::TReadLock hold(*this);
    auto* l = static_cast<common::TlumoPtrUIntObjectHashList*>(hold.Payload());
    // fn runs while the list's read lock is held.
    l->EnumItems([&](std::uint32_t, common::TObject* v, bool&) { fn(*static_cast<TCustomParserClient*>(v)); });
}

int TCustomParserClientList::RemoveExpired(const std::vector<TCustomParserClient*>& clients) {
    // The set is built before locking, and Expired is checked again under the write lock, so a
    // client whose expired flag was cleared meanwhile stays.
    const std::unordered_set<const void*> wanted(clients.begin(), clients.end());
    common::TWriteLock hold(*this);
    auto* l = static_cast<common::TlumoPtrUIntObjectHashList*>(hold.Payload());
    std::vector<std::uint32_t> keys;
    l->EnumItems([&](std::uint32_t key, common::TObject* v, bool&) {
        auto* c = static_cast<TCustomParserClient*>(v);
        if (wanted.count(c) && c->Expired()) keys.push_back(key);
    });
    for (std::uint32_t k : keys) l->Remove(k);
    return static_cast<int>(keys.size());
}

}  // namespace parser
