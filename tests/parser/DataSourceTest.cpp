// Scheduled data sources and parser clients: routing of host data calls, placeholders and rebinding,
// connection events, expiry, schedules forwarded to the clients, and data calls from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parser/parser_DataSourceDM.h"
#include "parser_test_support.h"
#include "tests/parser/data_call_support.h"
#include "platform/HostMemory.h"
#include "tests/plugin/test_module_host.h"

using namespace parser;
using lumo::RecGet;
using lumo::RecSet;
namespace rec = lumo::rec;

namespace {

// A client whose packets are lines ending in "\n": "STOP" ends the call, "THROW" fails the parse.
class TLineClient : public TCustomParserScheduledClient {
public:
    using TCustomParserScheduledClient::TCustomParserScheduledClient;
    static std::atomic<int> Sends;
    static std::atomic<int> Destroyed;
    std::string Packet;
    ~TLineClient() override { ++Destroyed; }

    void AfterConstruction() override {
        TCustomParserScheduledClient::AfterConstruction();
        FQueue->OnSendRequest = [](TQueueController*, TBasicRequestItem*, std::uint32_t& wait, std::uint32_t&) {
            ++Sends;
            wait = 10000;
            return true;
        };
    }
    std::int32_t ParseInput(bool& more) override {
        const std::uint8_t* p = FInput->LockRead();
        const std::int32_t n = FInput->Count();
        std::int32_t i = 0;
        while (i < n && p[i] != '\n') ++i;
        if (i < n) Packet.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(i));
        FInput->UnlockRead();
        if (i >= n) return -1;
        more = true;
        return i + 1;
    }
    std::int32_t GetParsedData(lumo::TParsedDataList& list) override {
        if (Packet == "THROW") throw std::runtime_error("bad packet");
        list.Add("LINE", plat::Variant(Packet));
        list.AddRawText(Packet);
        FQueue->LastRequestComplete(rcsSuccess);  // a reply completes the request in flight
        return Packet == "STOP" ? kStopProcessing : 1;
    }
};
std::atomic<int> TLineClient::Sends{0};
std::atomic<int> TLineClient::Destroyed{0};

using parser_test::TDataCall;

using Lines = std::vector<std::string>;

// Ends the test program when a test does not finish within the given real time (a deadlock).
class TWatchdog {
public:
    explicit TWatchdog(int seconds)
        : FThread([this, seconds] {
              std::unique_lock<std::mutex> l(FMutex);
              if (!FDone.wait_for(l, std::chrono::seconds(seconds), [this] { return FFinished; })) {
                  std::fprintf(stderr, "watchdog: the test did not finish (deadlock?)\n");
                  std::abort();
              }
          }) {}
    ~TWatchdog() {
        {
            std::lock_guard<std::mutex> l(FMutex);
            FFinished = true;
        }
        FDone.notify_all();
        FThread.join();
    }

private:
    std::mutex FMutex;
    std::condition_variable FDone;
    bool FFinished = false;
    std::thread FThread;
};

class DataSourceTest : public testhost::ModuleTest {
protected:
    std::unique_ptr<parser_test::TFakeClock> clock;
    TDataSourceScheduledWithClients* ds = nullptr;

    void SetUp() override {
        testhost::ModuleTest::SetUp();
        clock = std::make_unique<parser_test::TFakeClock>();
        ds = NewDataSource(3);
        TLineClient::Sends = 0;
    }
    void TearDown() override {
        TDataSourceScheduled* d = ds;
        TDataSourceScheduled::FreeDataSource(d);
        clock.reset();
        testhost::ModuleTest::TearDown();
    }
    TDataSourceScheduledWithClients* NewDataSource(std::uint32_t id) {
        auto* d = new TDataSourceScheduledWithClients(Plugin);
        d->FDataSourceID = id;
        d->ActiveParserClientClass = &NewParserClientOf<TLineClient>;
        return d;
    }
    void AddMaster(TDataSourceScheduledWithClients& d, TRequestType type, std::uint32_t interval) {
        auto* r = new TBasicRequestItem();
        r->FType = type;
        r->aExportMode.Mode = type;
        r->FPollInterval = interval;
        r->FReqEnabled = true;
        d.Queue().RequestList().Add(r);
    }
    // SET-STATE with state 0 and the data sources "3;COM1" and "4;TCP".
    void EnableState0() {
        auto c = Call();
        c->Set("DATA-SOURCES-IN-CFG", plat::Variant("3;COM1;Serial port\r\n4;TCP;Listener"));
        c->Set("RESULT", plat::Variant(1));
        RecSet<std::uint8_t>(&c->Rec, rec::DataFlags, 0x01);
        ASSERT_EQ(c->Command("SET-STATE"), 0);
        ASSERT_TRUE(Plugin->State(0));
    }
    TCustomParserClient* Client(std::uint32_t id) {
        auto* l = ds->ParserClients().LockRead();
        auto* c = static_cast<TCustomParserClient*>(l->GetValue(id));
        ds->ParserClients().UnlockRead();
        return c;
    }
};

}  // namespace

TEST_F(DataSourceTest, DataIsRoutedToTheClientOfItsIdentifier) {
    TDataCall a(3, 1, "10.0.0.1:4059"), b(3, 2, "10.0.0.2:4059");
    EXPECT_EQ(a.Send(*ds, "one\ntw"), Lines{"one"});
    EXPECT_EQ(b.Send(*ds, "x\ny\n"), (Lines{"x", "y"}));
    EXPECT_EQ(b.Packets(), 2);
    EXPECT_EQ(a.Send(*ds, "o\nthree\n"), (Lines{"two", "three"}));  // the partial line waited in client 1's FIFO
    EXPECT_EQ(ds->ParserClients().Count(), 2);
    ASSERT_NE(Client(1), nullptr);
    EXPECT_EQ(Client(1)->FClientHost, "10.0.0.1");
    EXPECT_FALSE(Client(1)->FExpiring);  // created by data, not by a connection event
    EXPECT_TRUE(ds->CheckClients->Enabled());
    // The raw text of the packets is the Data block.
    EXPECT_EQ(RecGet<std::uint8_t>(&a.Rec, rec::Data + rec::SlotKind), lumo::kindBlock);
    EXPECT_EQ(RecGet<std::int32_t>(&a.Rec, rec::Data + rec::SlotSize), 3 + 8 + 5);
}

TEST_F(DataSourceTest, StaleInputIsDroppedAfterSilence) {
    TDataCall a(3, 1, "peer");
    EXPECT_TRUE(a.Send(*ds, "AB").empty());
    clock->Advance(14999);
    EXPECT_EQ(a.Send(*ds, "C"), Lines{});
    clock->Advance(15000);
    EXPECT_EQ(a.Send(*ds, "D\n"), Lines{"D"});  // "ABC" was older than 15 s
}

TEST_F(DataSourceTest, StopValueEndsTheCallAndErrorsAreLoggedAndDropped) {
    TDataCall a(3, 1, "peer");
    EXPECT_EQ(a.Send(*ds, "STOP\nnext\n"), Lines{"STOP"});
    EXPECT_EQ(a.Send(*ds, ""), Lines{"next"});  // the rest stayed buffered
    EXPECT_TRUE(a.Send(*ds, "THROW\nlost\n").empty());
    EXPECT_NE(LogText().find("{ProcessCallData} bad packet"), std::string::npos) << LogText();
    EXPECT_EQ(Client(1)->FInput->Count(), 0);  // the bytes that failed are not parsed again
    EXPECT_EQ(a.Send(*ds, "ok\n"), Lines{"ok"});
}

TEST_F(DataSourceTest, DataCallsWithBadDescriptorsDoNothing) {
    TDataCall a(3, 1, "peer");
    a.Prepare();
    RecSet<std::uint32_t>(&a.Rec, rec::Data + rec::SlotValue, 0);
    RecSet<std::int32_t>(&a.Rec, rec::Data + rec::SlotSize, 100);  // no address
    EXPECT_EQ(ds->ProcessCallData(&a.Rec), 0);
    a.Bytes = {'x', '\n'};
    RecSet<std::uint32_t>(&a.Rec, rec::Data + rec::SlotValue, testhost::Addr(a.Bytes.data()));
    RecSet<std::int32_t>(&a.Rec, rec::Data + rec::SlotSize, -5);  // negative length
    EXPECT_EQ(ds->ProcessCallData(&a.Rec), 0);
    EXPECT_EQ(Client(1)->FInput->Count(), 0);
    EXPECT_EQ(ds->ProcessCallData(nullptr), 0);
}

TEST_F(DataSourceTest, PlaceholdersAreBoundAndRekeyed) {
    EnableState0();
    TDataSourceScheduledWithClients* other = NewDataSource(4);
    TDataSourceScheduledWithClients::CreateBeforehandClientsForDataSources(Plugin, &NewParserClientOf<TLineClient>,
                                                                           std::nullopt, true);
    ASSERT_EQ(ds->ParserClients().Count(), 1);
    EXPECT_EQ(other->ParserClients().Count(), 1);
    TCustomParserClient* ph = Client(0);
    ASSERT_NE(ph, nullptr);
    EXPECT_TRUE(ph->FPlaceholder);
    EXPECT_TRUE(ph->GetActive());
    EXPECT_EQ(ph->FLifetime, kLifetimeForever);
    EXPECT_EQ(ph->FClientName, PlaceholderName(static_cast<std::uint32_t>(Plugin->Handle())));
    EXPECT_TRUE(ds->ParserClients().FPlaceholdersPending);
    // A second run finds clients and adds none.
    TDataSourceScheduledWithClients::CreateBeforehandClientsForDataSources(Plugin, &NewParserClientOf<TLineClient>,
                                                                           7u, true);
    EXPECT_EQ(ds->ParserClients().Count(), 1);

    // A caller with a placeholder name gets the placeholder unchanged.
    TDataCall p(3, 9, PlaceholderName(1, 2u));
    p.Send(*ds, "");
    EXPECT_EQ(ph->FClientId, 0u);
    EXPECT_TRUE(ph->FPlaceholder);

    // The first real peer takes the placeholder over: same object and queue, new identity, new key.
    TQueueControllerTimerClients* queue = static_cast<TCustomParserScheduledClient*>(ph)->FQueue;
    TDataCall real(3, 5, "192.168.0.5:4059");
    EXPECT_EQ(real.Send(*ds, "hello\n"), Lines{"hello"});
    EXPECT_EQ(Client(5), ph);
    EXPECT_EQ(Client(0), nullptr);
    EXPECT_EQ(static_cast<TCustomParserScheduledClient*>(ph)->FQueue, queue);
    EXPECT_FALSE(ph->FPlaceholder);
    EXPECT_EQ(ph->FClientHost, "192.168.0.5");
    EXPECT_FALSE(ph->FExpiring);  // bound by data, not by a connection event

    // A later peer with the placeholder's old identifier gets a client of its own; the bound one lives on.
    TDataCall zero(3, 0, "COM1");
    EXPECT_EQ(zero.Send(*ds, "z\n"), Lines{"z"});
    EXPECT_EQ(ds->ParserClients().Count(), 2);
    EXPECT_EQ(Client(5), ph);
    EXPECT_EQ(real.Send(*ds, "again\n"), Lines{"again"});
    TDataSourceScheduled* o = other;
    TDataSourceScheduled::FreeDataSource(o);
}

TEST_F(DataSourceTest, ConnectionEventsActivateAndShortenTheLife) {
    EnableState0();
    TDataSourceScheduledWithClients::CreateBeforehandClientsForDataSources(Plugin, &NewParserClientOf<TLineClient>,
                                                                           std::nullopt, true);
    TDataCall c(3, 8, "10.1.1.1:5000");
    c.Event(*ds, kConnectionOpened);
    EXPECT_EQ(Client(0), nullptr) << "placeholders go at the first connection event";
    TCustomParserClient* client = Client(8);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->FExpiring);
    EXPECT_TRUE(client->GetActive());
    EXPECT_EQ(client->FLifetime, 60000u);  // only rtOnce-free, empty master list: the default

    c.Event(*ds, kConnectionClosed);
    EXPECT_FALSE(client->GetActive());
    clock->Advance(5990);
    ds->CheckClientsTimer();
    EXPECT_EQ(ds->ParserClients().Count(), 1);
    clock->Advance(20);
    ds->CheckClientsTimer();
    EXPECT_EQ(ds->ParserClients().Count(), 0);
    EXPECT_FALSE(ds->CheckClients->Enabled());
}

TEST_F(DataSourceTest, LifetimeFromTheLongestScheduleGap) {
    struct Case {
        const char* name;
        TRequestType type;
        std::uint32_t interval;
        std::uint32_t expected;
    } cases[] = {
        {"poll every 5 minutes", rtEvery, 300000, 390000},
        {"short poll keeps the default", rtEvery, 1000, 60000},
        {"only once-requests", rtOnce, 0, 60000},
        {"host events: a day", rtEvent, 0, 112320000},
        {"huge interval saturates below forever", rtEvery, 0xFFFFFFF0u, 0xFFFFFFFEu},
    };
    for (const auto& c : cases) {
        ds->Queue().RequestList().Clear();
        AddMaster(*ds, c.type, c.interval);
        TDataCall call(3, 100, "peer");
        call.Event(*ds, kConnectionOpened);
        ASSERT_NE(Client(100), nullptr) << c.name;
        EXPECT_EQ(Client(100)->FLifetime, c.expected) << c.name;
        ds->ParserClients().RemoveExpired({});
        auto* l = ds->ParserClients().LockWrite();
        l->Remove(100);
        ds->ParserClients().UnlockWrite();
    }
    // Daily at-time schedule: a day between two sends.
    ds->Queue().RequestList().Clear();
    AddMaster(*ds, rtAtTime, 1000);
    TBasicRequestItem* at = TBasicRequestList::Item(ds->Queue().RequestList().LockListRead(), 0);
    ds->Queue().RequestList().UnlockListRead();
    at->aExportMode.strTimes = "8:00";
    ds->Queue().EventsSchedule(at);
    TDataCall call(3, 101, "peer");
    call.Event(*ds, kConnectionOpened);
    EXPECT_EQ(Client(101)->FLifetime, 112320000u);
}

TEST_F(DataSourceTest, ClientsThatLiveForeverNeverExpire) {
    TDataCall c(3, 8, "peer");
    c.Event(*ds, kConnectionOpened);
    TCustomParserClient* client = Client(8);
    client->FLifetime = kLifetimeForever;
    c.Event(*ds, kConnectionClosed);  // no shift by 0.9 x 0xFFFFFFFF
    EXPECT_LT(client->Activity().Elapsed(), 1000u);
    clock->Advance(10'000'000);
    ds->CheckClientsTimer();
    EXPECT_EQ(Client(8), client);
}

TEST_F(DataSourceTest, ClientExpiringWhileItsDataArrives) {
    TDataCall c(3, 8, "peer");
    c.Event(*ds, kConnectionOpened);
    TCustomParserClient* client = Client(8);
    clock->Advance(60000);
    // The expiry check has marked the client but not yet removed it when a block arrives: the block is still
    // parsed and delivered by that client, which is then removed; the next block gets a new client.
    client->SetExpired(true);
    EXPECT_EQ(c.Send(*ds, "late\n"), Lines{"late"});
    EXPECT_EQ(ds->ParserClients().RemoveExpired({client}), 1);
    EXPECT_EQ(c.Send(*ds, "fresh\n"), Lines{"fresh"});
    EXPECT_NE(Client(8), nullptr);
    EXPECT_FALSE(Client(8)->Expired());
}

TEST_F(DataSourceTest, ExpiryRacingDataFromAnotherThread) {
    // The owner thread runs the expiry check while a data thread keeps sending to a client whose life is
    // always nearly over: every line is delivered exactly once, whichever client object takes it.
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    const int kLines = 150;
    TLineClient::Destroyed = 0;
    std::thread data([&] {
        TDataCall c(3, 8, "peer");
        for (int i = 0; i < kLines; ++i) {
            c.Event(*ds, kConnectionOpened);
            // Under the list's read lock: the expiry check may remove the client at any moment.
            ds->ParserClients().ForEach([](TCustomParserClient& cl) { cl.FLifetime = 1; });
            delivered += static_cast<int>(c.Send(*ds, "l" + std::to_string(i) + "\n").size());
        }
        stop = true;
    });
    while (!stop) {
        clock->Advance(2);
        ds->CheckClientsTimer();
        std::this_thread::yield();
    }
    data.join();
    EXPECT_EQ(delivered, kLines);
    EXPECT_GT(TLineClient::Destroyed, 0) << "clients expired meanwhile";
}

TEST_F(DataSourceTest, MasterSchedulesSignalTheClientCopies) {
    EnableState0();
    auto* r = new TBasicRequestItem();
    r->FType = rtCron;
    r->FReqEnabled = true;
    r->FPollInterval = 1000;
    SplitCronText("0 * * * * *", r->aExportMode.aCron);
    ds->Queue().RequestList().Add(r);
    ds->Queue().EventsSchedule(r);
    TDataCall a(3, 1, "a"), b(3, 2, "b");
    a.Send(*ds, "");
    b.Send(*ds, "");
    ASSERT_EQ(ds->ParserClients().Count(), 2);
    auto* qa = static_cast<TCustomParserScheduledClient*>(Client(1))->FQueue;
    auto* qb = static_cast<TCustomParserScheduledClient*>(Client(2))->FQueue;
    qa->Reinit();
    qb->Reinit();
    clock->AdvanceAndPump(59'000, 500);  // 10:00:00 -> 10:00:59
    EXPECT_EQ(TLineClient::Sends, 0);
    clock->AdvanceAndPump(1'500, 500);
    EXPECT_EQ(TLineClient::Sends, 2) << "each client sent its copy once";
    EXPECT_FALSE(r->FCronSignalled);  // the master item itself is never sent
}

TEST_F(DataSourceTest, HostEventsAndReloadReachEveryClient) {
    AddMaster(*ds, rtEvery, 1000);
    TDataCall a(3, 1, "a"), b(3, 2, "b");
    a.Send(*ds, "");
    b.Send(*ds, "");
    ds->Queue().RequestList().Clear();
    AddMaster(*ds, rtEvent, 0);
    AddMaster(*ds, rtOnce, 0);
    ds->RestartQueueTimer(true, true);
    int signalled = 0;
    ds->HandleEvent("PORT-OPEN", false, nullptr);
    ds->ParserClients().ForEach([&](TCustomParserClient& c) {
        auto& q = *static_cast<TCustomParserScheduledClient&>(c).FQueue;
        auto* l = q.RequestList().LockListRead();
        EXPECT_EQ(l->Count(), 2);
        for (int i = 0; i < l->Count(); ++i) signalled += TBasicRequestList::Item(l, i)->FCronSignalled;
        q.RequestList().UnlockListRead();
        EXPECT_EQ(q.NextRequestIdx, -1);
    });
    EXPECT_EQ(signalled, 0) << "the event item has an empty identifier";
}

TEST_F(DataSourceTest, LookupAndLeastRecentClient) {
    TDataSourceScheduledWithClients* newer = NewDataSource(3);
    EXPECT_EQ(TDataSourceScheduled::FindDataSource(Plugin, 3), newer);
    EXPECT_EQ(TDataSourceScheduled::FindDataSource(Plugin, TDataSourceScheduled::kAnyDataSource), newer);
    EXPECT_EQ(TDataSourceScheduled::FindDataSource(Plugin, 99), nullptr);
    EXPECT_EQ(TDataSourceScheduled::FindDataSource(nullptr, 3), nullptr);
    TDataSourceScheduled* n = newer;
    TDataSourceScheduled::FreeDataSource(n);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(TDataSourceScheduled::FindDataSource(Plugin, 3), ds);
    EXPECT_TRUE(ds->QueueBlocked());

    EXPECT_EQ(ds->ParserClients().FindLeastRecentClient(), nullptr);
    TDataCall a(3, 1, "a");
    a.Send(*ds, "");
    EXPECT_EQ(ds->ParserClients().FindLeastRecentClient(), Client(1));
    Client(1)->SetExpired(true);
    EXPECT_EQ(ds->ParserClients().FindLeastRecentClient(), nullptr);
}

TEST(ClientIdentity, NamesAndHosts) {
    struct Case {
        const char* name;
        const char* host;
        bool placeholder;
    } cases[] = {
        {"192.168.0.5:4059", "192.168.0.5", false},
        {"COM3", "", false},
        {"host.example", "host", false},
        {"__UT__0000002A", "", true},
        {"__ut__0000002A", "", false},
        {"__UT_", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClientHostOf(c.name), c.host) << c.name;
        EXPECT_EQ(IsPlaceholderName(c.name), c.placeholder) << c.name;
    }
    EXPECT_EQ(PlaceholderName(0x2A), "__UT__0000002A");
    EXPECT_EQ(PlaceholderName(0x2A, 0xABCDEF01u), "__UT__0000002A_ABCDEF01");
    lumo::TPluginCallRec r{};
    SetRecClientName(&r, std::string(80, 'x'));
    EXPECT_EQ(RecClientName(&r), std::string(49, 'x'));
    std::memset(r.ClientName, 'y', sizeof r.ClientName);  // not terminated: at most 50 bytes are read
    EXPECT_EQ(RecClientName(&r), std::string(50, 'y'));
}

TEST_F(DataSourceTest, TwoDataSourcesServedFromTwoThreadsWhileTheTimerThreadTicks) {
    EnableState0();
    TDataSourceScheduledWithClients* second = NewDataSource(4);
    AddMaster(*ds, rtEvery, 100);
    AddMaster(*second, rtEvery, 100);
    // The placeholders, and so their queues' tick timers, belong to this (the timer) thread.
    TDataSourceScheduledWithClients::CreateBeforehandClientsForDataSources(Plugin, &NewParserClientOf<TLineClient>,
                                                                           std::nullopt, true);
    ASSERT_EQ(ds->ParserClients().Count(), 1);
    ASSERT_EQ(second->ParserClients().Count(), 1);

    const int kLines = 120;
    std::atomic<int> running{2};
    auto feed = [&](TDataSourceScheduledWithClients* d, std::uint32_t dsId, std::atomic<int>& delivered) {
        // Client 0 is the placeholder polled by the timer thread; 11 and 12 are created on this thread.
        TDataCall calls[3] = {TDataCall(dsId, 0, "COM"), TDataCall(dsId, 11, "p:11"), TDataCall(dsId, 12, "p:12")};
        for (int i = 0; i < kLines; ++i) {
            TDataCall& c = calls[i % 3];
            delivered += static_cast<int>(c.Send(*d, "v" + std::to_string(i) + "\nw").size());
            delivered += static_cast<int>(c.Send(*d, "\n").size());
        }
        --running;
    };
    std::atomic<int> d1{0}, d2{0};
    std::thread t1(feed, ds, 3u, std::ref(d1));
    std::thread t2(feed, second, 4u, std::ref(d2));
    while (running > 0) clock->AdvanceAndPump(25, 25);
    t1.join();
    t2.join();
    EXPECT_EQ(d1, 2 * kLines);
    EXPECT_EQ(d2, 2 * kLines);
    EXPECT_GT(TLineClient::Sends, 0);
    EXPECT_EQ(ds->ParserClients().Count(), 3);
    TDataSourceScheduled* s = second;
    TDataSourceScheduled::FreeDataSource(s);
}

TEST_F(DataSourceTest, SchedulesReloadsAndNewClientsOnThreeThreadsDoNotDeadlock) {
    // The timer thread delivers a master schedule every second (client list, then master list, then each
    // client's list); a data thread creates clients (client list, master list, client list); a command
    // thread reloads every client and replaces the schedules (events stopped while they may be firing).
    auto* r = new TBasicRequestItem();
    r->FType = rtCron;
    r->FReqEnabled = true;
    SplitCronText("* * * * * *", r->aExportMode.aCron);
    ds->Queue().RequestList().Add(r);
    ds->Queue().EventsSchedule(r);
    TWatchdog watchdog(240);
    std::atomic<int> running{2};
    std::thread data([&] {
        for (int i = 0; i < 150; ++i) {
            TDataCall c(3, 1 + static_cast<std::uint32_t>(i % 7), "peer");
            c.Event(*ds, kConnectionOpened);
            c.Send(*ds, "x\n");
        }
        --running;
    });
    std::thread command([&] {
        for (int i = 0; i < 60; ++i) {
            ds->RestartQueueTimer(true, true);
            if (i % 10 == 0) {
                ds->Queue().EventsStopAll();
                ds->Queue().EventsSchedule(r);
            }
        }
        --running;
    });
    while (running > 0) clock->AdvanceAndPump(250, 250);
    data.join();
    command.join();
    // Clients idle for their lifetime may have been removed meanwhile (the clock runs fast here).
    EXPECT_LE(ds->ParserClients().Count(), 7);
}
