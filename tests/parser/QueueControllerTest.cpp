// Queue controller: selection, deadlines, retries, completion statuses, spacing and schedule events, with the
// tick replaced (QueueTimer is called directly or the thread's messages are pumped; nothing sleeps).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "parser/parser_QueueController.h"
#include "parser_test_support.h"

using namespace parser;

namespace {

class QueueTest : public ::testing::Test {
protected:
    parser_test::TFakeClock clock{CivilToSeconds(2024, 1, 15, 10, 0, 0)};
    std::unique_ptr<TQueueControllerTimer> q = std::make_unique<TQueueControllerTimer>(nullptr);
    std::vector<std::string> sent;
    std::vector<std::pair<std::string, bool>> timeouts;
    std::vector<std::string> errors;  // place: message
    bool accept = true;
    std::uint32_t wait = 0;

    void SetUp() override {
        q->OnSendRequest = [this](TQueueController*, TBasicRequestItem* r, std::uint32_t& w, std::uint32_t& id) {
            sent.push_back(r->FDesc);
            w = wait;
            ++id;
            return accept;
        };
        q->OnRequestTimeout = [this](TQueueController*, TBasicRequestItem* r, bool& next) {
            timeouts.emplace_back(r->FDesc, next);
        };
        q->OnLogException = [this](TQueueController*, const std::string& place, const std::exception& e,
                                   const std::string&) { errors.push_back(place + ": " + e.what()); };
    }

    TBasicRequestItem* Add(const std::string& desc, TRequestType type, std::uint32_t interval = 1000,
                           std::uint8_t maxRetries = 1, bool enabled = true) {
        auto* r = new TBasicRequestItem();
        r->FDesc = desc;
        r->FType = type;
        r->aExportMode.Mode = type;
        r->FPollInterval = interval;
        r->FMaxRetries = maxRetries;
        r->FReqEnabled = enabled;
        q->RequestList().Add(r);
        return r;
    }
    // One tick after ms have passed.
    void Tick(std::uint64_t ms = 50) {
        clock.Advance(ms);
        q->QueueTimer(nullptr);
    }
    std::string Sent() const {
        std::string s;
        for (const auto& d : sent) s += d;
        return s;
    }
};

}  // namespace

TEST_F(QueueTest, PollIntervalCountsFromTheSendNotTheCompletion) {
    Add("A", rtEvery, 1000);
    wait = 5000;
    Tick(0);
    EXPECT_EQ(Sent(), "A");
    Tick(200);
    q->LastRequestComplete(rcsSuccess);
    Tick(750);  // 950 ms after the send
    EXPECT_EQ(Sent(), "A");
    Tick(50);  // 1000 ms after the send
    EXPECT_EQ(Sent(), "AA");
}

TEST_F(QueueTest, EqualItemsGoInListOrderOnePerCycle) {
    Add("A", rtEvery, 1000);
    Add("B", rtEvery, 1000);
    Add("C", rtEvery, 1000);
    wait = 3000;
    for (int i = 0; i < 3; ++i) {
        Tick();
        Tick();  // in flight: nothing else goes out
        q->LastRequestComplete(rcsSuccess);
    }
    EXPECT_EQ(Sent(), "ABC");
    Tick(1000);
    EXPECT_EQ(Sent(), "ABCA");  // sent longest ago wins
}

TEST_F(QueueTest, OnceRequestsByCompletionStatus) {
    struct Case {
        const char* name;
        TRequestCompleteStatus status;
        const char* expected;  // sends after three cycles
    } cases[] = {
        {"success retires", rcsSuccess, "O"},
        {"bad data is an answer too", rcsBadData, "O"},
        {"comm error tries again", rcsCommError, "OOO"},
        {"timeout status tries again", rcsTimeout, "OOO"},
        {"a new connection in its place tries again", rcsInit, "OOO"},
    };
    for (const auto& c : cases) {
        q = std::make_unique<TQueueControllerTimer>(nullptr);
        SetUp();
        sent.clear();
        Add("O", rtOnce);
        for (int i = 0; i < 3; ++i) {
            Tick();
            q->LastRequestComplete(c.status);
        }
        EXPECT_EQ(Sent(), c.expected) << c.name;
    }
}

TEST_F(QueueTest, RetriesThenTimeoutWithoutNextRetry) {
    TBasicRequestItem* r = Add("R", rtEvery, 60000, 3);
    wait = 500;
    Tick(0);
    for (int i = 0; i < 4; ++i) Tick(500);  // each deadline passes without a reply
    EXPECT_EQ(Sent(), "RRR");
    ASSERT_EQ(timeouts.size(), 3u);
    EXPECT_TRUE(timeouts[0].second);
    EXPECT_TRUE(timeouts[1].second);
    EXPECT_FALSE(timeouts[2].second);  // no attempt left
    EXPECT_EQ(r->FSendRetry, 0);
    EXPECT_FALSE(r->FIsSent);
    Tick(60000);  // the next cycle starts at the item's next due time
    EXPECT_EQ(Sent(), "RRRR");
}

TEST_F(QueueTest, TimeoutHandlerDecidesAboutTheRetry) {
    Add("R", rtEvery, 60000, 1);
    q->OnRequestTimeout = [](TQueueController*, TBasicRequestItem*, bool& next) { next = true; };
    wait = 100;
    Tick(0);
    Tick(100);
    Tick(100);
    EXPECT_EQ(Sent(), "RRR");  // the owner asked for more attempts than configured
}

TEST_F(QueueTest, OnceRequestTimedOutIsSentAgain) {
    Add("O", rtOnce);
    wait = 100;
    Tick(0);
    Tick(100);  // timed out, no attempts left: FIsSent reset
    EXPECT_EQ(timeouts.size(), 1u);
    Tick();
    EXPECT_EQ(Sent(), "OO");
}

// A completion that comes when nothing is in flight: the channel closed after the answer, a start that failed
// inside the next item's send callback, the end of a request the queue did not send (an object-list read).
TEST_F(QueueTest, CompletionWithoutARequestInFlightRearmsNothing) {
    for (TRequestCompleteStatus late : {rcsCancel, rcsCommError, rcsTimeout, rcsInit}) {
        q = std::make_unique<TQueueControllerTimer>(nullptr);
        SetUp();
        sent.clear();
        wait = 1000;
        TBasicRequestItem* once = Add("O", rtOnce);
        TBasicRequestItem* poll = Add("P", rtEvery, 500, 3);
        Tick(0);
        q->LastRequestComplete(rcsSuccess);
        q->LastRequestComplete(late);  // channel closed after the answer
        EXPECT_TRUE(once->FIsSent) << late;
        // The poll's start fails inside its send callback; the sequencer ends "its" request at once.
        q->OnSendRequest = [&](TQueueController*, TBasicRequestItem* r, std::uint32_t& w, std::uint32_t&) {
            sent.push_back(r->FDesc);
            q->LastRequestComplete(late);
            w = wait;
            return true;
        };
        Tick();
        EXPECT_TRUE(q->RequestInFlight()) << late;
        EXPECT_TRUE(poll->FIsSent) << late;  // still awaited: its deadline decides
        Tick(1000);                          // the deadline: a retry
        q->LastRequestComplete(rcsSuccess);
        q->LastRequestComplete(late);  // a second ending of the same request
        EXPECT_EQ(poll->FSendRetry, 0) << late;
        for (int i = 0; i < 20; ++i) Tick();
        EXPECT_EQ(Sent(), "OPPP") << late;  // the once-request never again; the poll by its interval
        EXPECT_TRUE(timeouts.size() == 1) << late;
        timeouts.clear();
    }
}

// A retry chosen at the reply deadline while the minimal interval still runs goes out when the pause ends,
// before anything else; a send refused for it keeps it first in line for the end of the next pause.
TEST_F(QueueTest, RetryHeldByTheMinimalIntervalIsNotLost) {
    struct Case {
        const char* name;
        TRequestType type;
        bool refuseFirstRetry;
        const char* expected;
    } cases[] = {
        {"poll", rtEvery, false, "RR"},
        {"event", rtEvent, false, "RR"},
        {"poll, first retry refused", rtEvery, true, "RRR"},
        {"event, first retry refused", rtEvent, true, "RRR"},
    };
    for (const auto& c : cases) {
        q = std::make_unique<TQueueControllerTimer>(nullptr);
        SetUp();
        sent.clear();
        timeouts.clear();
        TBasicRequestItem* r = Add("R", c.type, 60000, 3);
        r->aExportMode.strTimes = "GO";
        Add("Q", rtEvery, 60000, 1, true)->LastSent.Start();  // due only in a minute
        q->MinInt = 5000;
        wait = 1000;
        q->HandleEvent("GO", false, nullptr);
        Tick(0);
        Tick(1000);  // the deadline passed: a retry is chosen, but the pause runs until 5000
        EXPECT_EQ(timeouts.size(), 1u) << c.name;
        EXPECT_TRUE(timeouts[0].second) << c.name;
        accept = !c.refuseFirstRetry;
        wait = 60000;                         // the retry's answer is awaited long
        for (int i = 0; i < 79; ++i) Tick();  // up to 4950
        EXPECT_EQ(Sent(), "R") << c.name;
        Tick();  // 5000
        accept = true;
        for (int i = 0; i < 100; ++i) Tick();  // up to 10000
        EXPECT_EQ(Sent(), c.expected) << c.name;
        EXPECT_TRUE(q->RequestInFlight()) << c.name;
    }
}

// A 15-minute poll whose reads take 4 s, ticked every 700 ms: each send within one tick after its quarter
// hour, for two hours; the lateness of one send is not carried into the next.
TEST_F(QueueTest, PollKeepsItsGrid) {
    Add("A", rtEvery, 15 * 60'000);
    Add("B", rtEvery, 15 * 60'000);  // shares the grid: goes out after A's read
    wait = 10000;
    const std::uint64_t start = clock.Tick();
    std::vector<std::uint64_t> sends;
    q->OnSendRequest = [&](TQueueController*, TBasicRequestItem* r, std::uint32_t& w, std::uint32_t&) {
        if (r->FDesc == "A") sends.push_back(clock.Tick() - start);
        w = wait;
        return true;
    };
    std::uint64_t completeAt = 0;
    for (std::uint64_t t = 0; t <= 2 * 3600'000 + 700; t += 700) {
        if (t > 0) clock.Advance(700);
        if (q->RequestInFlight() && completeAt == 0) completeAt = t + 4000;
        if (completeAt != 0 && t >= completeAt) {
            q->LastRequestComplete(rcsSuccess);
            completeAt = 0;
        }
        q->QueueTimer(nullptr);
    }
    ASSERT_EQ(sends.size(), 9u);
    for (std::size_t k = 0; k < sends.size(); ++k) {
        EXPECT_GE(sends[k], k * 900'000) << k;
        EXPECT_LT(sends[k], k * 900'000 + 700) << k;
    }
}

TEST_F(QueueTest, OnceRequestRefusedUntilNoAttemptIsLeftIsTriedAgain) {
    TBasicRequestItem* r = Add("O", rtOnce, 1000, 2);
    accept = false;  // the channel is not open yet
    Tick();
    Tick();
    EXPECT_FALSE(r->FIsSent);
    EXPECT_EQ(r->FSendRetry, 0);  // a new cycle
    accept = true;
    Tick();
    q->LastRequestComplete(rcsSuccess);
    Tick();
    Tick();
    EXPECT_EQ(Sent(), "OOO");
}

TEST_F(QueueTest, RefusedSendKeepsTheScheduleSignal) {
    TBasicRequestItem* r = Add("E", rtEvent, 1000, 2);
    q->HandleEvent("port-open", false, nullptr);
    r->aExportMode.strTimes = "PORT-OPEN";
    q->HandleEvent("port-open", false, nullptr);
    ASSERT_TRUE(r->FCronSignalled);
    accept = false;
    Tick();
    EXPECT_TRUE(r->FCronSignalled);  // attempts left: still signalled
    EXPECT_FALSE(r->FIsSent);
    Tick();
    EXPECT_EQ(Sent(), "EE");
    EXPECT_FALSE(r->FCronSignalled);  // no attempt left: waits for the next event
    EXPECT_EQ(r->FSendRetry, 0);
    Tick();
    EXPECT_EQ(Sent(), "EE");
}

TEST_F(QueueTest, SendThatRaisesCountsAsRefusedAndTheTickGoesOn) {
    Add("A", rtEvery, 1000, 2);
    q->OnSendRequest = [](TQueueController*, TBasicRequestItem*, std::uint32_t&, std::uint32_t&) -> bool {
        throw std::runtime_error("port gone");
    };
    q->RestartTimer(false);
    Tick();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Send: port gone");
    EXPECT_TRUE(q->Enabled());
}

TEST_F(QueueTest, ScanWrapsSoEarlierItemsDoNotStarve) {
    Add("A", rtEvery, 100);
    Add("B", rtOnce);
    Add("C", rtEvery, 100, 1, false);
    Tick(0);
    q->LastRequestComplete(rcsSuccess);
    Tick();
    q->LastRequestComplete(rcsSuccess);  // B retired; the scan now starts at C, which is disabled
    EXPECT_EQ(Sent(), "AB");
    EXPECT_EQ(q->NextRequestIdx, 2);
    Tick(100);
    EXPECT_EQ(Sent(), "ABA");
}

TEST_F(QueueTest, MinimalIntervalSpacesSends) {
    Add("A", rtEvery, 10);
    Add("B", rtEvery, 10);
    q->MinInt = 300;
    Tick(0);
    Tick(100);
    Tick(100);
    EXPECT_EQ(Sent(), "A");
    Tick(100);
    EXPECT_EQ(Sent(), "AB");
}

TEST_F(QueueTest, WaitMoreRestartsTheDeadline) {
    Add("A", rtEvery, 60000);
    wait = 1000;
    Tick(0);
    Tick(900);
    q->LastRequestWaitMore();
    Tick(900);
    EXPECT_TRUE(timeouts.empty());
    Tick(100);
    EXPECT_EQ(timeouts.size(), 1u);
}

TEST_F(QueueTest, TransactionIdsFollowTheCallback) {
    TBasicRequestItem* r = Add("A", rtEvery, 100);
    q->SetLastTransactionID(41);
    Tick(0);
    EXPECT_EQ(q->LastTransactionID(), 42u);
    EXPECT_EQ(r->FTransactionID, 42u);
    EXPECT_EQ(r->LastSentTick, clock.Tick());
}

TEST_F(QueueTest, CompletionForAnItemNoLongerListed) {
    Add("A", rtEvery, 100);
    wait = 1000;
    Tick(0);
    q->RequestList().Clear();
    Add("B", rtOnce);
    q->LastRequestComplete(rcsSuccess);  // the old item is gone: nothing to update, nothing touched
    Tick(1000);
    EXPECT_TRUE(timeouts.empty());
    EXPECT_EQ(Sent(), "AB");
}

TEST_F(QueueTest, ReinitChoosesTheTickAndMakesAllDue) {
    TBasicRequestItem* a = Add("A", rtEvery, 30);
    Add("B", rtEvery, 0);  // interval 0 must not stop the tick
    a->LastSent.Start();
    a->LastSentTick = 5;
    q->Reinit();
    EXPECT_EQ(q->QueuePollInterval(), 1u);
    EXPECT_EQ(q->TickTimer()->Interval(), 1u);
    EXPECT_TRUE(a->LastSent.IsClear());
    EXPECT_EQ(a->LastSentTick, 0u);
    EXPECT_TRUE(q->Enabled());
    q->RequestList().Clear();
    q->Reinit();
    EXPECT_EQ(q->QueuePollInterval(), TQueueControllerTimer::kTickMs);
    EXPECT_FALSE(q->Enabled());  // an empty queue does not tick
}

TEST_F(QueueTest, ReinitRequestedRunsInsteadOfAStep) {
    Add("A", rtEvery, 100);
    q->SetReinitRequred(1);
    Tick();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(q->ReinitRequred(), 0);
    Tick();
    EXPECT_EQ(Sent(), "A");
}

TEST_F(QueueTest, PausedQueueSendsNothing) {
    Add("A", rtEvery, 100);
    q->SetPaused(true);
    q->RestartTimer(false);
    Tick();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(q->Enabled());
    q->SetPaused(false);
    Tick();
    EXPECT_EQ(Sent(), "A");
}

TEST_F(QueueTest, TheTickTimerDrivesTheQueue) {
    Add("A", rtEvery, 200);
    q->Reinit();
    clock.AdvanceAndPump(50);
    EXPECT_EQ(Sent(), "A");
    q->LastRequestComplete(rcsSuccess);
    clock.AdvanceAndPump(150);
    EXPECT_EQ(Sent(), "A");
    clock.AdvanceAndPump(100);
    EXPECT_EQ(Sent(), "AA");
}

TEST_F(QueueTest, HostEvents) {
    TBasicRequestItem* e = Add("E", rtEvent);
    e->aExportMode.strTimes = "PORT-OPEN";
    TBasicRequestItem* p = Add("P", rtEvery, 100000);
    p->LastSent.Start();
    p->LastSentTick = 7;
    p->FSendRetry = 1;
    q->NextRequestIdx = 1;

    lumo::TlumoParamsList params;
    params.Add("PORT", plat::Variant(std::string("COM3")));
    q->HandleEvent("Port-Open", false, &params);
    EXPECT_TRUE(e->FCronSignalled);
    ASSERT_TRUE(e->EventData);
    EXPECT_EQ(e->EventData->GetValue("port").AsString(), "COM3");
    EXPECT_EQ(q->NextRequestIdx, -1);
    EXPECT_EQ(p->LastSentTick, 7u);  // not matched: left alone

    e->FCronSignalled = false;
    q->HandleEvent("ANY", true, nullptr);  // a channel opened: everything due, nothing signalled
    EXPECT_FALSE(e->FCronSignalled);
    EXPECT_TRUE(p->LastSent.IsClear());
    EXPECT_EQ(p->LastSentTick, 0u);
    EXPECT_EQ(p->FSendRetry, 0);
    Tick();
    EXPECT_EQ(Sent(), "P");
    q->LastRequestComplete(rcsSuccess);

    // The channel opens with the event the item waits for: one send per event.
    for (int i = 0; i < 2; ++i) {
        q->HandleEvent("PORT-OPEN", true, &params);
        EXPECT_TRUE(e->FCronSignalled);
        Tick();
        q->LastRequestComplete(rcsSuccess);
        Tick();
        Tick();
        q->LastRequestComplete(rcsSuccess);
    }
    EXPECT_EQ(Sent(), "PEPEP");
}

TEST(AtTime, EntriesToDailyCronTexts) {
    struct Case {
        const char* entry;
        bool ok;
        int h, m, s;
    } cases[] = {
        {"8:30", true, 8, 30, 0},     {"14:00:30", true, 14, 0, 30}, {" 2:15pm ", true, 14, 15, 0},
        {"2:15 PM", true, 14, 15, 0}, {"12pm", true, 12, 0, 0},      {"12am", true, 0, 0, 0},
        {"12:30am", true, 0, 30, 0},  {"11pm", true, 23, 0, 0},      {"7:75", true, 7, 0, 0},
        {"7:-5:99", true, 7, 0, 0},   {"23:59:59", true, 23, 59, 59}, {"0", true, 0, 0, 0},
        {"24:00", false, 0, 0, 0},    {"13pm", false, 0, 0, 0},      {"-1:00", false, 0, 0, 0},
        {"noon", false, 0, 0, 0},     {"x:30", false, 0, 0, 0},      {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int h = -1, m = -1, s = -1;
        EXPECT_EQ(ParseAtTimeEntry(c.entry, h, m, s), c.ok) << c.entry;
        if (c.ok) {
            EXPECT_EQ(std::to_string(h) + ":" + std::to_string(m) + ":" + std::to_string(s),
                      std::to_string(c.h) + ":" + std::to_string(c.m) + ":" + std::to_string(c.s))
                << c.entry;
        }
    }
    EXPECT_EQ(CronTextOf(TExportCronParams{}), "0 0 0 * * * *");
    TExportCronParams p;
    p[cpSec] = " 0 ";
    p[cpMin] = "30";
    p[cpHour] = "8";
    p[cpWD] = "2-6";
    EXPECT_EQ(CronTextOf(p), "0 30 8 * * 2-6 *");
}

TEST_F(QueueTest, AtTimeScheduleRegistersOneEventPerEntry) {
    TBasicRequestItem* r = Add("T", rtAtTime);
    r->aExportMode.strTimes = "8:30; 14:00:30, 2:15pm;;25:00";
    q->EventsSchedule(r);
    ASSERT_EQ(q->EventList().Count(), 3);
    const std::string id = r->FCronScheduleId;
    EXPECT_EQ(id.substr(0, 3), "G2_");
    EXPECT_EQ(id.size(), 20u);
    struct Expect {
        const char* suffix;
        const char* text;
    } expect[] = {{"/0", "0 30 8 * * * *"}, {"/1", "30 0 14 * * * *"}, {"/2", "0 15 14 * * * *"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(q->EventList()[i].Name(), id + expect[i].suffix);
        EXPECT_EQ(q->EventList()[i].Schedule()->Text(), expect[i].text);
        EXPECT_TRUE(q->EventList()[i].Running());
    }
    ASSERT_EQ(errors.size(), 1u);  // "25:00" (entry 4) is reported, not scheduled
    EXPECT_NE(errors[0].find("25:00"), std::string::npos);
    q->EventsStopAll();
    EXPECT_EQ(q->EventList().Count(), 0);
}

TEST_F(QueueTest, CronSchedules) {
    TBasicRequestItem* empty = Add("E", rtCron);
    q->EventsSchedule(empty);
    EXPECT_EQ(q->EventList()[0].Schedule()->Text(), "0 0 0 * * * *");
    EXPECT_TRUE(errors.empty());

    TBasicRequestItem* shortText = Add("S", rtCron);
    shortText->aExportMode.strTimes = "0 30 8";
    q->EventsSchedule(shortText);  // fewer than six fields: midnight, with a note
    EXPECT_EQ(errors.size(), 1u);

    TBasicRequestItem* bad = Add("B", rtCron);
    SplitCronText("0 0 25 * * *", bad->aExportMode.aCron);
    q->EventsSchedule(bad);
    ASSERT_EQ(q->EventList().Count(), 3);
    EXPECT_FALSE(q->EventList()[2].Running());  // stays listed, never fires
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].substr(0, 6), "Cron: ");

    // Ids differ for every item and queue, even when an item's memory is reused.
    TQueueControllerTimer other(nullptr);
    TBasicRequestItem* o = new TBasicRequestItem();
    o->FType = rtCron;
    other.RequestList().Add(o);
    other.EventsSchedule(o);
    EXPECT_NE(o->FCronScheduleId, empty->FCronScheduleId);
    EXPECT_NE(shortText->FCronScheduleId, empty->FCronScheduleId);
}

TEST(QueueSchedule, AcrossMidnightAndMonthEndTheItemIsSent) {
    struct Case {
        const char* name;
        TRequestType type;
        const char* text;
        std::int64_t start;
        std::uint64_t before, after;  // ms until just before and just after the due time
    } cases[] = {
        {"at-time after midnight", rtAtTime, "0:00:05", CivilToSeconds(2024, 1, 15, 23, 59, 50), 14000, 2000},
        {"first of the month", rtCron, "0 0 0 1 * *", CivilToSeconds(2024, 4, 30, 23, 59, 58), 1000, 2000},
        {"29 February", rtCron, "0 0 0 29 2 *", CivilToSeconds(2024, 2, 28, 23, 59, 59), 500, 1000},
        {"last day of month", rtCron, "0 0 12 L * *", CivilToSeconds(2023, 2, 28, 11, 59, 59), 500, 1000},
    };
    for (const auto& c : cases) {
        parser_test::TFakeClock local(c.start);
        TQueueControllerTimer queue(nullptr);
        std::vector<std::string> out;
        int cronEvents = 0;
        queue.OnSendRequest = [&](TQueueController*, TBasicRequestItem* r, std::uint32_t&, std::uint32_t&) {
            out.push_back(r->FDesc);
            return true;
        };
        queue.OnCronEvent = [&](TQueueController*, TScheduledEvent*, TBasicRequestItem*) { ++cronEvents; };
        auto* r = new TBasicRequestItem();
        r->FDesc = "S";
        r->FType = c.type;
        r->FReqEnabled = true;
        r->FPollInterval = 1000;
        r->aExportMode.strTimes = c.text;
        if (c.type == rtCron) SplitCronText(c.text, r->aExportMode.aCron);
        queue.RequestList().Add(r);
        queue.EventsSchedule(r);
        queue.Reinit();
        local.AdvanceAndPump(c.before, 250);
        EXPECT_TRUE(out.empty()) << c.name;
        local.AdvanceAndPump(c.after, 250);
        EXPECT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(cronEvents, 1) << c.name;
        queue.LastRequestComplete(rcsSuccess);
        local.AdvanceAndPump(5000, 250);
        EXPECT_EQ(out.size(), 1u) << c.name << ": sent again without a schedule";
    }
}
