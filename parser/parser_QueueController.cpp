/*
 * Implements the request queue. A timer tick, or a fired schedule, runs QueueTimer, which switches
 * the tick off, runs Reinit or Step, and then lets RestartTimer switch it back on when the queue
 * holds items. Step decides the whole send cycle under the request list's write lock: the reply
 * deadline, the spacing pause, a pending retry, the scan for the next due item, and the send
 * callback. LastRequestComplete and LastRequestWaitMore take the same lock to end or extend that
 * cycle. Schedule events only mark items with FCronSignalled and trigger a tick; they never send
 * by themselves.
 */
#include "parser/parser_QueueController.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/Tick.h"
#include "platform/CodePage.h"
#include "plugin/lumoPluginText.h"

namespace parser {

namespace {

// Shared by every queue. fetch_add hands each new queue the next value, so the first queue
// constructed gets 1.
std::atomic<std::uint32_t> gNextQueueUid{1};

// A cleared timer counts as not armed, whatever its Armed flag holds.
bool IsArmed(const common::TTimeoutTimer& t) { return !t.IsClear() && t.Armed; }

// Strips every byte up to and including the space from both ends, control characters included. The
// unsigned cast keeps bytes of 0x80 and above from comparing as negative and being stripped. For
// example, "\t 8:30 \r" gives "8:30", and an all-blank string gives "".
std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
    return s.substr(a, b - a);
}

// Statuses after which the request need not be repeated in this cycle: the device answered.
bool IsFinalStatus(TRequestCompleteStatus s) {
    // rcsUnknown, rcsTimeout, rcsCancel, rcsCommError, rcsBadRequest, rcsBadCRC and rcsBadReply
    // are not final, so after them the item keeps its attempt count.
    return s == rcsSuccess || s == rcsBadData || s == rcsInit || s == rcsOther;
}

// RAII hold of a request list's write side.
class TListWriteHold {
public:
    // The lock is taken in the constructor and released in the destructor, so every return and
    // exception path below unlocks. FItems comes from LockList and is only used while the hold
    // lives.
    explicit TListWriteHold(TBasicRequestList& l) : FList(l), FItems(l.LockList()) {}
    ~TListWriteHold() { FList.UnlockList(); }
    TListWriteHold(const TListWriteHold&) = delete;
    TListWriteHold& operator=(const TListWriteHold&) = delete;
    common::TlumoIsolatedObjectList* operator->() const { return FItems; }
    common::TlumoIsolatedObjectList* get() const { return FItems; }
    TBasicRequestItem* Item(int i) const { return TBasicRequestList::Item(FItems, i); }

private:
    TBasicRequestList& FList;
    common::TlumoIsolatedObjectList* FItems;
};

}  // namespace

// ---- TQueueController ----

TQueueController::TQueueController(common::TObject* AOwner)
    : FOwner(AOwner), FRequestList(new TBasicRequestList()), FQueueUid(gNextQueueUid.fetch_add(1)) {}

// The queue owns its request list.
TQueueController::~TQueueController() { delete FRequestList; }

bool TQueueController::DoSendRequest(TBasicRequestItem* AReq, std::uint32_t& AWaitResponseMs, std::uint32_t& ATransId) {
    // Without a handler nothing goes out, and Step treats the item as a refused send whose attempt
    // still counts.
    return OnSendRequest ? OnSendRequest(this, AReq, AWaitResponseMs, ATransId) : false;
}

void TQueueController::DoRequestTimeout(TBasicRequestItem* AReq, bool& ASendNextRetry) {
    if (OnRequestTimeout) OnRequestTimeout(this, AReq, ASendNextRetry);
}

void TQueueController::DoLogException(const std::string& APlace, const std::exception& E, const std::string& AData) {
    if (OnLogException) OnLogException(this, APlace, E, AData);
}

void TQueueController::DoCronEvent(TScheduledEvent* AEvent, TBasicRequestItem* AReq) {
    if (OnCronEvent) OnCronEvent(this, AEvent, AReq);
}

int TQueueController::LastRequestIndex(common::TlumoIsolatedObjectList* locked) const {
    if (!LastRequest) return -1;
    const int i = locked->IndexOf(LastRequest);
    // Both checks are needed. The address must still be in the list, and the item there must carry
    // the uid stored by SetLastRequest.
    return i >= 0 && LastRequest->ItemUid() == FLastRequestUid ? i : -1;
}

void TQueueController::SetLastRequest(TBasicRequestItem* item) {
    LastRequest = item;
    // Clearing with nullptr also resets the stored uid to 0.
    FLastRequestUid = item ? item->ItemUid() : 0;
}

int TQueueController::RetryIndex(common::TlumoIsolatedObjectList* locked) const {
    if (!FRetry) return -1;
    const int i = locked->IndexOf(FRetry);
    return i >= 0 && FRetry->ItemUid() == FRetryUid ? i : -1;
}

void TQueueController::SetRetry(TBasicRequestItem* item) {
    FRetry = item;
    FRetryUid = item ? item->ItemUid() : 0;
}

void TQueueController::LastRequestComplete(TRequestCompleteStatus ACompeleteStatus) {
    TListWriteHold list(*FRequestList);
    // The deadline is cleared first, so the next tick cannot also time out a request that has just
    // been completed.
    LastRequestWaitUntil.Clear();
    const bool inFlight = FInFlight;
    FInFlight = false;
    // FInFlight is cleared even when the item is gone. For example, an rtOnce item ending with
    // rcsSuccess keeps FIsSent true, so it is retired. With rcsInit, FIsSent becomes false and the
    // attempts reset to 0. With rcsTimeout, FIsSent becomes false and the attempt count carries
    // on.
    if (inFlight && LastRequestIndex(list.get()) >= 0) {
        // A once-request is retired by an answer; after a failure it is tried again, as after a timeout. A
        // request ended because a new connection started in its place (rcsInit) got no answer either.
        const bool answered = IsFinalStatus(ACompeleteStatus) && ACompeleteStatus != rcsInit;
        if (LastRequest->FType != rtOnce || !answered) LastRequest->FIsSent = false;
        if (IsFinalStatus(ACompeleteStatus)) LastRequest->FSendRetry = 0;
    }
    LastRequestSent.Clear();
}

void TQueueController::LastRequestWaitMore() {
    TListWriteHold list(*FRequestList);
    // The deadline restarts with its own Interval. A request sent with a wait of 0 has no deadline
    // and stays without one.
    if (FInFlight && LastRequestIndex(list.get()) >= 0 && IsArmed(LastRequestWaitUntil))
        LastRequestWaitUntil.StartTimeout(LastRequestWaitUntil.Interval);
    LastRequestSent.Clear();
}

// ---- TQueueControllerTimer ----

TQueueControllerTimer::TQueueControllerTimer(common::TObject* AOwner)
    : TQueueController(AOwner), Queue(new common::TlumoTimerEx(this)) {
    // The tick starts off until RestartTimer finds items. Its interval is kTickMs until Reinit
    // finds a shorter rtEvery poll.
    Queue->SetEnabled(false);
    Queue->SetInterval(kTickMs);
    // The lambda captures this, which is why the destructor frees the timer before anything else.
    Queue->SetOnTimer([this](common::TObject*) { QueueTimer(this); });
}

TQueueControllerTimer::~TQueueControllerTimer() {
    try {
        // Errors from freeing the timer are swallowed, so the schedule events are still stopped.
        common::TlumoTimerEx::FreeTimer(Queue);
    } catch (...) {
    }
    EventsStopAll();
}

void TQueueControllerTimer::RestartTimer(bool AReset) {
    if (!Queue) return;
    int count;
    {
        TListWriteHold list(*FRequestList);
        if (AReset) {
            NextRequestIdx = -1;
            BetweenReqTimeout.Clear();
        }
        // Items that left the list take their pending retry with them.
        if (RetryIndex(list.get()) < 0) SetRetry(nullptr);
        // The count is read under the lock, but the timer is switched outside it.
        count = list->Count();
    }
    Queue->SetEnabled(!IsBlocked() && count > 0);
}

void TQueueControllerTimer::Reinit() {
    // Only rtEvery items can lower the interval below kTickMs. For example, polls of 200 and 30 ms
    // give 30, and a poll of 0 gives 1.
    std::uint32_t interval = kTickMs;
    try {
        if (Queue) Queue->SetEnabled(false);
        TListWriteHold list(*FRequestList);
        NextRequestIdx = -1;
        for (int i = 0; i < list->Count(); ++i) {
            TBasicRequestItem* ri = list.Item(i);
            ri->LastSent.Clear();
            ri->LastSentTick = 0;
            // A poll interval of 0 would stop the tick: 1 ms is the shortest.
            if (ri->FType == rtEvery) interval = std::min(interval, std::max<std::uint32_t>(ri->FPollInterval, 1));
        }
    } catch (const std::exception& e) {
        DoLogException("Reinit", e, "");
    }
    // The interval is applied even when the scan above raised, and RestartTimer then switches the
    // tick back on.
    FQueuePollInterval = interval;
    if (Queue) Queue->SetInterval(interval);
    RestartTimer(false);
}

void TQueueControllerTimer::QueueTimer(common::TObject*) {
    // The tick stays off while a step runs. A blocked queue returns before RestartTimer, so its
    // tick stays off until someone switches it on again.
    if (Queue) Queue->SetEnabled(false);
    if (IsBlocked()) return;
    try {
        if (!IsPaused()) {
            // exchange reads and clears the flag in one step. A request set by another thread
            // during Reinit therefore stays set for the next tick.
            if (FReinitRequred.exchange(0) != 0) {
                Reinit();
            } else {
                Step();
            }
        }
    } catch (const std::exception& e) {
        DoLogException("Queue", e, "");
    } catch (...) {
        // Unknown exceptions are wrapped in a runtime_error so the log callback always gets a
        // std::exception.
        DoLogException("Queue", std::runtime_error("unknown error"), "");
    }
    try {
        RestartTimer(false);
    } catch (const std::exception& e) {
        DoLogException("Queue", e, "");
    }
}

void TQueueControllerTimer::Step() {
    // The lock is held for the whole step, the send callback included.
    TListWriteHold list(*FRequestList);
    int chosen = -1;

    // Reply deadline of the request in flight.
    if (IsArmed(LastRequestWaitUntil)) {
        // While an armed deadline has not passed, nothing else happens this tick, so no other item
        // goes out.
        if (!LastRequestWaitUntil.IsExpired()) return;
        LastRequestWaitUntil.Clear();
        FInFlight = false;
        const int idx = LastRequestIndex(list.get());
        if (idx >= 0) {
            TBasicRequestItem* r = LastRequest;
            // The preset says whether attempts remain. For example, with FMaxRetries 3 and
            // FSendRetry 3 it is false, and the count resets to 0 unless the handler asks for
            // another try.
            if (r->FSendRetry < r->FMaxRetries) chosen = idx;
            r->FIsSent = false;
            bool sendNext = chosen >= 0;
            DoRequestTimeout(r, sendNext);
            // The handler can also turn false into true. The item is then sent again, but the ++
            // further down keeps FSendRetry from passing FMaxRetries.
            if (sendNext) {
                chosen = idx;
            } else {
                r->FSendRetry = 0;
                chosen = -1;
            }
            SetLastRequest(nullptr);
            // Kept until it goes out: the spacing pause below may hold it for a few ticks.
            SetRetry(chosen >= 0 ? r : nullptr);
        }
    }

    // Spacing between two sends.
    if (IsArmed(BetweenReqTimeout)) {
        // The spacing pause holds back everything, a retry chosen in this same tick included; that
        // retry survives in FRetry.
        if (!BetweenReqTimeout.IsExpired()) return;
        BetweenReqTimeout.Clear();
    }

    // A retry chosen at an earlier deadline.
    const bool retry = chosen >= 0 || (chosen = RetryIndex(list.get())) >= 0;
    // The saved retry is cleared in every case. Only a refused send with attempts left saves it
    // again.
    SetRetry(nullptr);

    // Selection: from NextRequestIdx to the end, then from the start when nothing there is eligible.
    const int n = list->Count();
    if (chosen < 0 && n > 0) {
        // The scan falls back to the first item when NextRequestIdx is -1 or lies past the end of
        // a list that shrank.
        const int start = NextRequestIdx >= 0 && NextRequestIdx < n ? NextRequestIdx : 0;
        bool haveCandidate = false;
        common::TTimeoutInt64 best = 0;
        bool done = false;
        // One reading of the tick for the whole scan (the 32-bit source is extended per timer instead).
        const bool tick32 = common::TimeoutTickSourceIs32();
        const common::TTimeoutInt64 now = tick32 ? 0 : plat::GetTickCount64();
        auto elapsed = [&](common::TTimeoutTimer& t) -> common::TTimeoutInt64 {
            if (tick32) return t.Elapsed();
            // A timer whose start lies after this tick's reading counts as 0 ms elapsed.
            return now > t.StartTick ? now - t.StartTick : 0;
        };
        auto offer = [&](int i, TBasicRequestItem* ri) {
            // Only a strictly smaller LastSentTick replaces the candidate, so ties keep the one
            // scanned first. A tick of 0 ends the scan, because nothing can be older.
            if (!haveCandidate || ri->LastSentTick < best) {
                chosen = i;
                best = ri->LastSentTick;
                haveCandidate = true;
            }
            if (ri->LastSentTick == 0) done = true;
        };
        auto scan = [&](int from, int to) {
            for (int i = from; i < to && !done; ++i) {
                TBasicRequestItem* ri = list.Item(i);
                if (!ri->FReqEnabled) continue;
                switch (ri->FType) {
                case rtOnce:
                    // An unsent rtOnce item overrides any candidate found earlier. A sent one is
                    // never eligible.
                    if (!ri->FIsSent) {
                        chosen = i;
                        done = true;
                    }
                    continue;
                case rtAtTime:
                case rtCron:
                case rtEvent:
                    // An unsignalled scheduled item is skipped. A signalled one is offered
                    // whatever its poll interval; the check below may offer it again, which
                    // changes nothing.
                    if (!ri->FCronSignalled) continue;
                    offer(i, ri);
                    if (done) continue;
                    break;
                default:
                    break;
                }
                // rtEvery and any other type get here only through the poll check. An item never
                // sent since the last reset counts as due.
                if (ri->LastSent.IsClear() || elapsed(ri->LastSent) >= ri->FPollInterval) offer(i, ri);
            }
        };
        scan(start, n);
        // The second pass covers only the items before start, and only when the first pass found
        // nothing.
        if (chosen < 0 && start > 0) scan(0, start);
    }

    if (chosen < 0 || chosen >= n) return;

    // Sending.
    TBasicRequestItem* ri = list.Item(chosen);
    // The signal is kept so a refused send can restore it.
    const bool wasSignalled = ri->FCronSignalled;
    ri->FIsSent = true;
    ri->FCronSignalled = false;
    // The pause counts from the attempt, whether or not the request goes out.
    if (MinInt > 0) BetweenReqTimeout.StartTimeout(static_cast<std::uint32_t>(MinInt));
    if (ri->FSendRetry < ri->FMaxRetries) ++ri->FSendRetry;
    std::uint32_t wait = 0;
    // Whatever the callback leaves in transId is stored, even when it refuses or throws.
    std::uint32_t transId = FLastTransactionID;
    bool sent = false;
    try {
        sent = DoSendRequest(ri, wait, transId);
    } catch (const std::exception& e) {
        // A send that raised did not go out.
        DoLogException("Send", e, ri->FDesc);
    }
    FLastTransactionID = transId;
    if (sent) {
        LastRequestSent.Start();
        NextRequestIdx = chosen + 1;
        ri->FTransactionID = FLastTransactionID;
        // A retry of an item that already has a LastSent leaves its grid alone.
        if (!retry || ri->LastSent.IsClear()) {
            // The grid of a poll: due one interval after its previous due time, unless a whole interval
            // or more was missed.
            const common::TTimeoutInt64 previous = ri->LastSent.StartTick;
            ri->LastSent.Start();
            const common::TTimeoutInt64 now = ri->LastSent.StartTick;
            if (ri->FType == rtEvery && previous != 0 && ri->FPollInterval > 0) {
                const common::TTimeoutInt64 due = previous + ri->FPollInterval;
                // For example, with an interval of 900000, a previous start of 1000000 and now at
                // 1900400: due is 1900000, and 400 < 900000, so the start becomes 1900000. At
                // 2900000 the gap is 1000000, which is not below the interval, so the grid starts
                // again from now.
                if (due <= now && now - due < ri->FPollInterval) ri->LastSent.StartTick = due;
            }
        }
        ri->LastSentTick = ri->LastSent.StartTick;
        SetLastRequest(ri);
        FInFlight = true;
        // A wait of 0 arms no deadline. The item stays in flight until LastRequestComplete, but
        // nothing in Step holds other items back for it.
        if (wait != 0)
            LastRequestWaitUntil.StartTimeout(wait);
        else
            LastRequestWaitUntil.Clear();
    } else if (ri->FSendRetry < ri->FMaxRetries) {
        // NextRequestIdx is left as it was, so the same item can be picked on the next tick. A
        // retry is kept in FRetry instead.
        ri->FIsSent = false;
        ri->FCronSignalled = wasSignalled;
        if (retry) SetRetry(ri);
    } else {
        // No attempt left: the cycle ends. A once-request is not retired by a failure: it is tried again in a
        // new cycle, as after a timeout.
        NextRequestIdx = chosen + 1;
        ri->FIsSent = false;
        ri->FSendRetry = 0;
    }
}

void TQueueControllerTimer::HandleEvent(const std::string& ACommand, bool AOpen, const lumo::TlumoParamsList* AParameters) {
    // Opening a channel makes every item due without signalling it. Scheduled items among them
    // still wait for their signal.
    TListWriteHold list(*FRequestList);
    for (int i = 0; i < list->Count(); ++i) {
        TBasicRequestItem* ri = list.Item(i);
        // Items that do not match and come without AOpen are left untouched.
        const bool match = ri->FType == rtEvent && plat::SameText(ri->aExportMode.strTimes, ACommand);
        if (!match && !AOpen) continue;
        ri->LastSent.Clear();
        ri->LastSentTick = 0;
        ri->FSendRetry = 0;
        // EventData is replaced only for a match that comes with parameters. A match without
        // parameters keeps the earlier data.
        if (match && AParameters) {
            if (!ri->EventData) ri->EventData = std::make_unique<lumo::TlumoParamsList>();
            ri->EventData->Clear();
            ri->EventData->AddList(*AParameters);
        }
        // A matching item is signalled also by the event that opens the channel ("PORT-OPEN" as the
        // item's event): that event is the one it waits for.
        if (match) {
            ri->FCronSignalled = true;
            // The scan restarts at the first item and the pause is dropped, so the signalled item
            // can go out on the next tick.
            NextRequestIdx = -1;
            BetweenReqTimeout.Clear();
        }
    }
}

std::string CronTextOf(const TExportCronParams& AParams) {
    static const TExportCronParam kOrder[6] = {cpSec, cpMin, cpHour, cpDay, cpMon, cpWD};
    // Example: only the hour set to "6" gives "0 0 6 * * * *".
    std::string text;
    for (TExportCronParam p : kOrder) {
        const std::string f = Trim(AParams[p]);
        if (!text.empty()) text += ' ';
        if (f.empty())
            text += p == cpDay || p == cpMon || p == cpWD ? '*' : '0';
        else
            text += f;
    }
    text += " *";
    return text;
}

bool ParseAtTimeEntry(const std::string& entry, int& hour, int& minute, int& second) {
    std::string e = lumo::AnsiLowerCase(Trim(entry));
    if (e.empty()) return false;
    int half = 0;  // 0: 24-hour clock, 1: before noon, 2: after noon
    // 'p' is looked for first, and a marker anywhere counts; everything from the marker on is
    // dropped. Example: "2:15pm" gives hour 14, minute 15, second 0.
    size_t cut = e.find('p');
    if (cut != std::string::npos) {
        half = 2;
    } else if ((cut = e.find('a')) != std::string::npos) {
        half = 1;
    }
    if (cut != std::string::npos) e = Trim(e.substr(0, cut));
    const std::vector<std::string> parts = lumo::SplitFields(e, ':');
    const std::optional<int32_t> h = lumo::ParseInt32(Trim(parts[0]));
    if (!h || *h < 0) return false;
    hour = *h;
    // 12-hour clock: 12am is midnight, 12pm noon, 1pm..11pm 13..23.
    if (half != 0 && hour == 12) hour = 0;
    if (half == 2) hour += 12;
    if (hour > 23) return false;
    auto part = [&](size_t i) {
        if (i >= parts.size()) return 0;
        const std::optional<int32_t> v = lumo::ParseInt32(Trim(parts[i]));
        // An out-of-range value such as "75" minutes becomes 0 rather than failing the entry.
        return v && *v >= 0 && *v <= 59 ? *v : 0;
    };
    minute = part(1);
    second = part(2);
    return true;
}

void TQueueControllerTimer::EventsSchedule(TBasicRequestItem* ri) {
    TListWriteHold hold(*FRequestList);
    if (ri->FType == rtCron) {
        const TExportCronParams& c = ri->aExportMode.aCron;
        // All fields are empty but the text is not. The text is logged and still scheduled, since
        // CronTextOf makes "0 0 0 * * * *" from empty fields.
        if (std::all_of(c.begin(), c.end(), [](const std::string& f) { return f.empty(); }) &&
            !Trim(ri->aExportMode.strTimes).empty())
            DoLogException("Cron", ECronError("Cron text without six fields, scheduled daily at midnight"),
                           ri->aExportMode.strTimes);
        AddCronEvent(ri, c, 0);
        return;
    }
    const std::vector<std::string> entries = lumo::SplitFieldsAny(ri->aExportMode.strTimes, ";,");
    for (size_t k = 0; k < entries.size(); ++k) {
        // Blank entries are skipped, but k still counts them, so "8:30;;9:00" gives the indexes /0
        // and /2.
        if (Trim(entries[k]).empty()) continue;
        int h = 0, m = 0, s = 0;
        if (!ParseAtTimeEntry(entries[k], h, m, s)) {
            DoLogException("AtTime", ECronError("Invalid time of day \"" + Trim(entries[k]) + "\""),
                           ri->aExportMode.strTimes);
            continue;
        }
        TExportCronParams p;
        p[cpSec] = std::to_string(s);
        p[cpMin] = std::to_string(m);
        p[cpHour] = std::to_string(h);
        p[cpDay].assign(1, '*');
        // Day, month and weekday are all "*", so each entry fires daily.
        p[cpMon] = p[cpWD] = p[cpDay];
        AddCronEvent(ri, p, static_cast<std::int32_t>(k));
    }
}

void TQueueControllerTimer::AddCronEvent(TBasicRequestItem* ri, const TExportCronParams& AParams, std::int32_t AIndex) {
    TListWriteHold hold(*FRequestList);
    char buf[48];
    std::snprintf(buf, sizeof buf, "G%d_%08X_%08X", static_cast<int>(ri->FType), static_cast<unsigned>(ri->ItemUid()),
                  static_cast<unsigned>(QueueUid()));
    // The stem before "/" is the same for every entry of the item, so one FCronScheduleId matches
    // all its events.
    const std::string id = buf;
    std::snprintf(buf, sizeof buf, "/%d", static_cast<int>(AIndex));
    TScheduledEvent& ev = FEventList.Add(id + buf);
    ri->FCronScheduleId = id;
    std::string text;
    try {
        text = CronTextOf(AParams);
        ev.SetSchedule(text);
        ev.OnScheduleEvent = [this](TScheduledEvent& e) { ScheduleEventFired(e); };
        ev.Run();
    } catch (const std::exception& e) {
        // A schedule that fails to parse is logged with its text, and the event added above
        // remains in the list.
        DoLogException("Cron", e, text);
    }
}

void TQueueControllerTimer::EventsStopAll() {
    try {
        std::vector<std::unique_ptr<TScheduledEvent>> events;
        {
            TListWriteHold hold(*FRequestList);
            events = FEventList.TakeAll();
        }
        // Stopped outside the list's lock: stopping from another thread waits for a handler that is running
        // on the event's thread, and that handler may be waiting for the lock.
        for (auto it = events.rbegin(); it != events.rend(); ++it) (*it)->Stop();
    } catch (...) {
    }
}

void TQueueControllerTimer::ScheduleEventFired(TScheduledEvent& AEvent) {
    const std::string& name = AEvent.Name();
    // Without a "/" the whole name is taken as the id.
    const std::string id = Trim(name.substr(0, name.find('/')));
    bool matched = false;
    BeginScheduleDelivery();
    try {
        TListWriteHold list(*FRequestList);
        for (int i = 0; i < list->Count(); ++i) {
            TBasicRequestItem* ri = list.Item(i);
            if (ri->FCronScheduleId != id) continue;
            matched = true;
            ri->FCronSignalled = true;
            BetweenReqTimeout.Clear();
            try {
                // A failing callback is logged per item, so the other items with the same id are
                // still signalled.
                DoCronEvent(&AEvent, ri);
            } catch (const std::exception& e) {
                DoLogException("Cron", e, name);
            }
        }
    } catch (...) {
        // End is paired with Begin on the exception path too.
        EndScheduleDelivery();
        throw;
    }
    EndScheduleDelivery();
    // A tick runs at once rather than at the next interval. It is called after the list's lock is
    // released because QueueTimer takes that lock itself.
    if (matched) QueueTimer(this);
}

}  // namespace parser
