// Queue controllers: which request item to send next, reply deadlines, retries, and the schedules (times of
// day, cron texts, host events) that make items due.
//
// A queue never sends by itself: a tick (every 50 ms, or the smallest rtEvery interval when smaller) picks
// the next due item and calls OnSendRequest; the owner sends and later reports the reply with
// LastRequestComplete (or LastRequestWaitMore while a long reply is still arriving). One request cycle:
//
//   tick: item due -> OnSendRequest(item, wait, transId) = true   FIsSent, FSendRetry+1, deadline = wait ms
//   reply handled  -> LastRequestComplete(rcsSuccess)              FIsSent false (rtOnce stays sent), retries 0
//   or no reply    -> tick after the deadline: OnRequestTimeout(item, sendNextRetry = attempts left)
//                     true: the item is sent again at once; false: it waits for its next due time
//
// Selection (one tick): items are scanned from NextRequestIdx (just after the last item sent) to the end of
// the list, then, when none of those is eligible, from the start: no eligible item can starve behind items
// that never become due again. Disabled items are skipped; an unsent rtOnce item wins at once; rtEvery items,
// and at-time/cron/event items whose schedule fired, are due when LastSent ran at least FPollInterval ms (or
// never); among due items the one sent longest ago (LastSentTick) wins, ties keep scan order. A retry chosen
// at a reply deadline goes before any of them, also when the spacing pause (MinInt) makes it wait.
//
// Poll grid: LastSent of an rtEvery item counts from the send, not from the reply, and a send that comes
// late by less than one interval (the tick, the spacing pause, a request of another item in flight) keeps
// the grid: the next one is due one interval after the previous due time. A 15-minute poll started at
// 10:00:00 goes out at 10:15:00, 10:30:00, ... however long each read takes. Retries within a cycle do not
// move the grid.
//
// A once-request is sent once per start of its queue (Reinit, a new request list): an answer retires it;
// a failure (no answer, an error, a send refused until no attempt is left) leaves it to be sent again.
// Host events: the rtEvent items whose identifier names the event are signalled, also by the event that
// opens a channel ("PORT-OPEN"), and each signal sends the item once.
//
// Schedule events are named "G<type>_<item id>_<queue id>/<index>", ids as 8 upper-case hex digits taken from
// counters that are never reused while the library is loaded; the part before "/" is the item's
// FCronScheduleId, shared by the copies of the item in the parser clients' queues. At-time entries become
// daily cron texts: "8:30" -> "0 30 8 * * * *", "2:15pm" -> "0 15 14 * * * *", "12am" -> "0 0 0 * * * *",
// "12pm" -> "0 0 12 * * * *".
//
// Threads: ticks, schedule events, Reinit and RestartTimer run on the thread that created the queue (it must
// pump messages); LastRequestComplete, LastRequestWaitMore and HandleEvent come from the data thread. Every
// change of an item's run-time fields or of the selection state takes the request list's exclusive lock, so
// the two threads never write them at once; the send callback runs inside that lock and must not wait for a
// thread that needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "common/lumoTimeout.h"
#include "common/lumoTimerEx.h"
#include "parser/CronScheduler.h"
#include "parser/parser_BasicRequestItem.h"
#include "plugin/lumoParamLstAnsi.h"

namespace parser {

enum TRequestCompleteStatus : std::uint8_t {
    rcsUnknown = 0,
    rcsSuccess = 1,
    rcsTimeout = 2,
    rcsCancel = 3,
    rcsCommError = 4,
    rcsBadRequest = 5,
    rcsBadCRC = 6,
    rcsBadReply = 7,
    rcsBadData = 8,
    rcsInit = 9,
    rcsOther = 10,
};

class TQueueController;

// True when the request went out; AWaitResponseMs (preset 0) is the reply deadline to arm, 0 for none;
// ATransId (preset to the queue's LastTransactionID) may be changed and is given to the item.
using TOnSendRequest = std::function<bool(TQueueController* Sender, TBasicRequestItem* AReq,
                                          std::uint32_t& AWaitResponseMs, std::uint32_t& ATransId)>;
// ASendNextRetry is preset to whether attempts remain.
using TOnRequestTimeout = std::function<void(TQueueController* Sender, TBasicRequestItem* AReq, bool& ASendNextRetry)>;
using TOnLogException = std::function<void(TQueueController* Sender, const std::string& APlace,
                                           const std::exception& E, const std::string& AData)>;
using TOnCronEvent = std::function<void(TQueueController* Sender, TScheduledEvent* AEvent, TBasicRequestItem* AReq)>;

class TQueueController : public common::TObject {
public:
    explicit TQueueController(common::TObject* AOwner);
    ~TQueueController() override;
    TQueueController(const TQueueController&) = delete;
    TQueueController& operator=(const TQueueController&) = delete;

    // The reply to LastRequest was handled (data thread). Only a request in flight is completed: a completion
    // that comes when none is (a channel closed after the last reply, a start that failed inside the send
    // callback, the end of a request the queue did not send) changes nothing.
    void LastRequestComplete(TRequestCompleteStatus ACompeleteStatus);
    // A long reply is still arriving: the reply deadline starts again from now.
    void LastRequestWaitMore();
    // A request the queue sent waits for its completion or its deadline.
    bool RequestInFlight() const { return FInFlight; }

    // ---- properties ----
    common::TObject* Owner() const { return FOwner; }
    std::uint8_t ReinitRequred() const { return FReinitRequred; }
    void SetReinitRequred(std::uint8_t v) { FReinitRequred = v; }
    TBasicRequestList& RequestList() const { return *FRequestList; }
    std::uint32_t LastTransactionID() const { return FLastTransactionID; }
    void SetLastTransactionID(std::uint32_t v) { FLastTransactionID = v; }
    TOnSendRequest OnSendRequest;
    TOnRequestTimeout OnRequestTimeout;
    TOnLogException OnLogException;
    TOnCronEvent OnCronEvent;

    // Identifies the queue in schedule event names (never reused while the library is loaded).
    std::uint32_t QueueUid() const { return FQueueUid; }

    // ---- selection state (guarded by the request list's lock) ----
    common::TTimeoutTimer BetweenReqTimeout{};
    std::int32_t NextRequestIdx = -1;
    common::TTimeoutTimer LastRequestSent{};
    common::TTimeoutTimer LastRequestWaitUntil{};
    TBasicRequestItem* LastRequest = nullptr;  // not owned; see LastRequestInList
    std::int32_t MinInt = 0;                   // ms between two sends, 0: none

protected:
    virtual bool DoSendRequest(TBasicRequestItem* AReq, std::uint32_t& AWaitResponseMs, std::uint32_t& ATransId);
    virtual void DoRequestTimeout(TBasicRequestItem* AReq, bool& ASendNextRetry);
    virtual void DoLogException(const std::string& APlace, const std::exception& E, const std::string& AData);
    virtual void DoCronEvent(TScheduledEvent* AEvent, TBasicRequestItem* AReq);

    // Index of LastRequest in the locked list, -1 when it is gone. Compares the item's id as well as its
    // address, so an item freed and replaced by a new one at the same address does not count.
    int LastRequestIndex(common::TlumoIsolatedObjectList* locked) const;
    void SetLastRequest(TBasicRequestItem* item);
    // Index of the retry chosen at a reply deadline that still waits for the spacing pause; -1 when none.
    int RetryIndex(common::TlumoIsolatedObjectList* locked) const;
    void SetRetry(TBasicRequestItem* item);

    std::atomic<std::uint8_t> FReinitRequred{0};  // set from any thread, taken by the tick
    common::TObject* FOwner;
    TBasicRequestList* FRequestList;
    std::uint32_t FLastTransactionID = 0xFFFFFFFF;

    bool FInFlight = false;  // LastRequest was sent and is neither completed nor timed out

private:
    std::uint32_t FQueueUid;
    std::uint32_t FLastRequestUid = 0;
    TBasicRequestItem* FRetry = nullptr;  // not owned; see RetryIndex
    std::uint32_t FRetryUid = 0;
};

class TQueueControllerTimer : public TQueueController {
public:
    static constexpr std::uint32_t kTickMs = 50;

    explicit TQueueControllerTimer(common::TObject* AOwner);
    ~TQueueControllerTimer() override;

    virtual bool IsBlocked() { return false; }
    virtual bool IsPaused() { return FPaused; }
    // With AReset the scan starts again at the first item and the spacing pause is dropped; then the tick
    // runs exactly when the queue is not blocked and holds items.
    virtual void RestartTimer(bool AReset);
    // A host event: rtEvent items whose identifier equals ACommand (any case) are signalled and get
    // AParameters; AOpen (a channel opened) makes every item due at once without signalling any.
    virtual void HandleEvent(const std::string& ACommand, bool AOpen, const lumo::TlumoParamsList* AParameters);

    // One queue step (the tick's handler; tests call it directly with a replaced tick source).
    void QueueTimer(common::TObject* Sender);
    // Makes every item due again and chooses the tick interval.
    void Reinit();
    // Registers the schedule events of an item: its cron text, or each entry of its at-time list. The event
    // list changes under the request list's write lock (readers of the schedules take its read lock).
    void EventsSchedule(TBasicRequestItem* ri);
    void AddCronEvent(TBasicRequestItem* ri, const TExportCronParams& AParams, std::int32_t AIndex);
    void EventsStopAll();
    // Handler of every schedule event of this queue.
    void ScheduleEventFired(TScheduledEvent& AEvent);

    bool Paused() const { return FPaused; }
    void SetPaused(bool v) { FPaused = v; }
    bool Enabled() const { return Queue && Queue->Enabled(); }
    void SetEnabled(bool v) {
        if (Queue) Queue->SetEnabled(v);
    }
    TScheduledEvents& EventList() { return FEventList; }
    std::uint32_t QueuePollInterval() const { return FQueuePollInterval; }
    common::TlumoTimerEx* TickTimer() const { return Queue; }

protected:
    // Taken around the delivery of a fired schedule (before the request list's lock): lets an owner that
    // forwards schedules to other queues take its own locks first, in the one order used everywhere.
    virtual void BeginScheduleDelivery() {}
    virtual void EndScheduleDelivery() {}

    std::atomic<std::uint32_t> FQueuePollInterval{kTickMs};
    std::atomic<bool> FPaused{false};
    common::TlumoTimerEx* Queue;
    TScheduledEvents FEventList;

private:
    void Step();
};

class TDataSourceScheduled;
class TCustomParserScheduledClient;

// Master queue of a scheduled data source: blocked when the data source says so (or has none), paused with
// it. Fired schedules are delivered inside the data source's BeginCronDelivery / EndCronDelivery.
class TQueueControllerTimerEx : public TQueueControllerTimer {
public:
    explicit TQueueControllerTimerEx(TDataSourceScheduled* AOwner);
    bool IsBlocked() override;
    bool IsPaused() override;
    TDataSourceScheduled* DataSource() const { return FDataSource; }

protected:
    void BeginScheduleDelivery() override;
    void EndScheduleDelivery() override;

private:
    TDataSourceScheduled* FDataSource;
};

// Queue of one parser client: never blocked; paused while the client is active and its data source paused.
class TQueueControllerTimerClients : public TQueueControllerTimer {
public:
    explicit TQueueControllerTimerClients(TCustomParserScheduledClient* AOwner);
    bool IsBlocked() override { return false; }
    bool IsPaused() override;

private:
    TCustomParserScheduledClient* FClient;
};

// The cron text of a schedule: fields seconds..day of week trimmed, empty ones "0" (time) or "*" (date),
// then the year "*". An all-empty set gives "0 0 0 * * * *".
std::string CronTextOf(const TExportCronParams& AParams);
// One at-time entry ("8:30", "14:00:30", "2:15pm", "12am") as hour, minute and second; false when the hour
// is missing, not a number or out of range. Minutes and seconds that are missing or invalid become 0.
bool ParseAtTimeEntry(const std::string& entry, int& hour, int& minute, int& second);

}  // namespace parser
