// The connection sequencer against the simulated meter, in process: every message the sequencer hands to
// the host goes into the simulator's link layer, and what the meter answers comes back as received bytes.
// One conversation per link kind and authentication mechanism of the built-in meter description.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/PluginDM_Conn.h"
#include "dlms/QxCiphering.h"
#include "tests/app/app_test_support.h"
#include "tests/parser/parser_test_support.h"
#include "tools/meter-sim/SimLink.h"
#include "tools/meter-sim/SimModel.h"

namespace {

// The recording owner whose host is the simulated meter.
class TSimOwner : public apptest::TRecordingOwner {
public:
    TSimOwner(metersim::TSimMeter& meter, metersim::TSimLinkKind kind, bool iec,
              std::vector<metersim::TFaultRule> faults = {}, std::uint64_t seed = 1)
        : FFaults(std::move(faults)), FSim(meter, kind, FFaults, seed, 1, iec, 9600, nullptr) {}

    std::int32_t HostSend(const dlms::TBytes& bytes) override {
        const std::int32_t r = apptest::TRecordingOwner::HostSend(bytes);
        const std::string text(bytes.begin(), bytes.end());
        if (text.rfind("<<PORT=", 0) == 0) return r;  // the host's port command, not for the meter
        std::vector<metersim::TSimOutput> out;
        FSim.Feed(bytes.data(), bytes.size(), out);
        for (auto& o : out) {
            if (o.FBytes.empty()) continue;
            if (DropNext) {  // the meter answered; the answer is lost on the line
                DropNext = false;
                continue;
            }
            if (HoldNext && --HoldAfter < 0) {  // the meter answers late: the test hands it over when it chooses
                HoldNext = false;
                HoldAfter = 0;
                Held = std::move(o.FBytes);
                continue;
            }
            if (CorruptNext) {
                CorruptNext = false;
                o.FBytes[o.FBytes.size() / 2] ^= 0x5A;
            }
            FPending.push_back(std::move(o.FBytes));
        }
        return r;
    }
    bool DropNext = false, CorruptNext = false, HoldNext = false;
    int HoldAfter = 0;  // answers let through before the one held
    dlms::TBytes Held;
    // The invocation counter store of the meter (shared by "restarts" of the reader); Taken: counters another
    // reader reserves before the next reservation.
    std::uint32_t ReserveInvocationCounters(const app::TRequestParameters&, const dlms::TBytes&, const dlms::TBytes&,
                                            std::uint32_t from, std::uint32_t count) override {
        *Stored += Taken;
        Taken = 0;
        const std::uint32_t first = std::max(from, *Stored);
        *Stored = first + count;
        ++Stores;
        return first;
    }
    std::uint32_t Taken = 0;
    std::uint32_t* Stored = &FOwnStored;
    int Stores = 0;
    std::uint32_t FOwnStored = 0;

    // The late answer arrives: alone, or in one read with the first answer pending.
    void DeliverHeld(bool withNext) {
        dlms::TBytes b = std::move(Held);
        Held.clear();
        if (withNext && !FPending.empty()) {
            b.insert(b.end(), FPending.front().begin(), FPending.front().end());
            FPending.pop_front();
        }
        Receive(b);
    }
    void DropPending() { FPending.clear(); }

    // Hands the meter's answers to the sequencer until nothing more comes.
    void Pump() {
        for (int guard = 0; guard < 1000 && !FPending.empty(); ++guard) {
            dlms::TBytes b = std::move(FPending.front());
            FPending.pop_front();
            Receive(b);
        }
    }

private:
    const std::vector<metersim::TFaultRule> FFaults;  // none; the connection keeps a reference
    metersim::TSimConnection FSim;
    std::deque<dlms::TBytes> FPending;
};

struct TSimCase {
    const char* name;
    metersim::TSimLinkKind kind;
    bool iec;
    int client;
    dlms::TAuthentication auth;
    const char* password;
    dlms::TSecurity security;
    bool shortNames = false;  // items by short name (found in the meter's description), else by OBIS code
};

class SimConversation : public ::testing::TestWithParam<TSimCase> {};

}  // namespace

TEST_P(SimConversation, ReadsTheMeterAndClosesTheIdleLink) {
    const TSimCase& c = GetParam();
    parser_test::TFakeClock clock;
    metersim::TManualClock simClock(1767225600000LL);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
    TSimOwner o(*meter, c.kind, c.iec);

    app::TRequestItem r;
    r.FDesc = "Request #1";
    r.Params.nClientAddress = c.client;
    r.Params.nServerLogicalAddress = 1;
    r.Params.nServerPhysicalAddress = 17;
    r.Params.nAddrSize = c.kind == metersim::TSimLinkKind::Wrapper ? 0 : 2;
    r.Params.bLogicalRef = !c.shortNames;
    r.Params.bStartIec = c.iec;
    r.Params.aInterfaceType =
        c.kind == metersim::TSimLinkKind::Wrapper ? dlms::TInterfaceType::WRAPPER : dlms::TInterfaceType::HDLC;
    r.Params.aAuthentication = c.auth;
    r.Params.aPassword = dlms::TBytes(c.password, c.password + std::string(c.password).size());
    r.Params.aSecurity = c.security;
    if (c.auth == dlms::atHighGMAC || c.security != dlms::TSecurity::None) {
        r.Params.aBlockCipherKey = meter->FBlockCipherKey;
        r.Params.aAuthenticationKey = meter->FAuthenticationKey;
    }
    r.Params.dwResponseTimeout = 2000;
    for (auto [name, obis] : {std::pair{"ENERGY", "1.0.1.8.0.255"}, std::pair{"SERIAL", "0.0.96.1.0.255"},
                              std::pair{"VOLTAGE", "1.0.32.7.0.255"}}) {
        app::TResponseItem* i = r.AddResponse();
        i->Name = name;
        i->ObisCode = obis;
        if (c.shortNames)
            for (const auto& object : meter->FDevices[0]->FObjects)
                if (object->LogicalNameText() == obis) i->ObisCode = std::to_string(object->FShortName);
    }

    ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
    o.Pump();
    ASSERT_EQ(o.Rows.size(), 1u) << [&] {
        std::string log;
        for (const std::string& l : o.Log) log += l + "\n";
        return log;
    }();
    EXPECT_NE(o.Rows[0].find("ENERGY=1234567"), std::string::npos) << o.Rows[0];
    EXPECT_NE(o.Rows[0].find("SERIAL=00000017"), std::string::npos) << o.Rows[0];
    EXPECT_NE(o.Rows[0].find("VOLTAGE=2301"), std::string::npos) << o.Rows[0];
    EXPECT_EQ(o.Completions.back(), parser::rcsSuccess);
    EXPECT_EQ(o.Conn.State, app::csConnected);
    for (const std::string& l : o.Log) EXPECT_EQ(l.find(c.password[0] ? c.password : "\x01"), std::string::npos) << l;

    // The same request again within the hold: only the data request goes out, on the same association.
    const std::size_t sent = o.Sent.size();
    ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
    o.Pump();
    EXPECT_EQ(o.Rows.size(), 2u);
    EXPECT_EQ(o.Sent.size(), sent + 1);

    clock.Advance(3000);
    o.Conn.CheckIdle();
    o.Pump();
    EXPECT_EQ(o.Conn.State, app::csDisconnected);

    // Ciphered or GMAC conversations store the invocation counter ahead of every use.
    const bool counted = c.auth == dlms::atHighGMAC || c.security != dlms::TSecurity::None;
    EXPECT_EQ(o.Stores > 0, counted);
    if (counted) {
        const std::uint32_t used = o.Conn.GetCiphering()->InvocationCounter();
        EXPECT_GE(o.FOwnStored, used);
        // A restarted reader (a new sequencer) starts from the stored value, above every counter used.
        TSimOwner again(*meter, c.kind, c.iec);
        again.Stored = &o.FOwnStored;
        ASSERT_GE(again.Conn.SendRequestItem(&r), 0);
        again.Pump();
        EXPECT_EQ(again.Rows.size(), 1u);
        EXPECT_GT(again.Conn.GetCiphering()->InvocationCounter(), used);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meter, SimConversation,
    ::testing::Values(
        TSimCase{"WrapperNoAuthentication", metersim::TSimLinkKind::Wrapper, false, 16, dlms::atNone, "", dlms::TSecurity::None},
        TSimCase{"HdlcLow", metersim::TSimLinkKind::Hdlc, false, 17, dlms::atLow, "12345678", dlms::TSecurity::None},
        TSimCase{"HdlcHigh", metersim::TSimLinkKind::Hdlc, false, 18, dlms::atHigh, "0123456789ABCDEF", dlms::TSecurity::None},
        TSimCase{"HdlcMd5", metersim::TSimLinkKind::Hdlc, false, 19, dlms::atHighMD5, "md5-secret", dlms::TSecurity::None},
        TSimCase{"HdlcSha1", metersim::TSimLinkKind::Hdlc, false, 20, dlms::atHighSHA1, "sha1-secret", dlms::TSecurity::None},
        TSimCase{"HdlcSha256", metersim::TSimLinkKind::Hdlc, false, 21, dlms::atHighSHA256, "sha256-secret", dlms::TSecurity::None},
        TSimCase{"HdlcGmac", metersim::TSimLinkKind::Hdlc, false, 22, dlms::atHighGMAC, "", dlms::TSecurity::None},
        TSimCase{"WrapperGmacCiphered", metersim::TSimLinkKind::Wrapper, false, 48, dlms::atHighGMAC, "",
                 dlms::TSecurity::AuthenticationEncryption},
        TSimCase{"HdlcShortNamesMd5", metersim::TSimLinkKind::Hdlc, false, 19, dlms::atHighMD5, "md5-secret",
                 dlms::TSecurity::None, true},
        TSimCase{"HdlcShortNamesSha1", metersim::TSimLinkKind::Hdlc, false, 20, dlms::atHighSHA1, "sha1-secret",
                 dlms::TSecurity::None, true},
        TSimCase{"WrapperShortNamesSha256", metersim::TSimLinkKind::Wrapper, false, 21, dlms::atHighSHA256,
                 "sha256-secret", dlms::TSecurity::None, true},
        TSimCase{"HdlcShortNamesGmac", metersim::TSimLinkKind::Hdlc, false, 22, dlms::atHighGMAC, "",
                 dlms::TSecurity::None, true},
        TSimCase{"SerialWithIecOpening", metersim::TSimLinkKind::Serial, true, 16, dlms::atNone, "", dlms::TSecurity::None}),
    [](const ::testing::TestParamInfo<TSimCase>& i) { return std::string(i.param.name); });

namespace {

// The built-in meter's ciphering client: GMAC and authenticated encryption over the wrapper.
void CipheredRequest(const metersim::TSimMeter& meter, app::TRequestItem& r) {
    r.FDesc = "Request #1";
    r.Params.nClientAddress = 48;
    r.Params.nServerLogicalAddress = 1;
    r.Params.nServerPhysicalAddress = 17;
    r.Params.bLogicalRef = true;
    r.Params.aInterfaceType = dlms::TInterfaceType::WRAPPER;
    r.Params.aAuthentication = dlms::atHighGMAC;
    r.Params.aSecurity = dlms::TSecurity::AuthenticationEncryption;
    r.Params.aBlockCipherKey = meter.FBlockCipherKey;
    r.Params.aAuthenticationKey = meter.FAuthenticationKey;
    r.Params.dwResponseTimeout = 2000;
    app::TResponseItem* i = r.AddResponse();
    i->Name = "ENERGY";
    i->ObisCode = "1.0.1.8.0.255";
}

}  // namespace

// Ciphering or GMAC without the meter's keys never falls back to well-known keys: nothing is sent.
TEST(SimCounters, CipheringWithoutKeysSendsNothing) {
    metersim::TManualClock simClock(1767225600000LL);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
    for (bool policy : {false, true})
        for (bool blockKey : {false, true}) {
            SCOPED_TRACE(std::string(policy ? "policy" : "GMAC alone") + (blockKey ? ", no authentication key" : ", no block cipher key"));
            TSimOwner o(*meter, metersim::TSimLinkKind::Wrapper, false);
            app::TRequestItem r;
            CipheredRequest(*meter, r);
            if (!policy) {
                r.Params.nClientAddress = 22;
                r.Params.aSecurity = dlms::TSecurity::None;
            }
            (blockKey ? r.Params.aAuthenticationKey : r.Params.aBlockCipherKey).clear();
            EXPECT_LT(o.Conn.SendRequestItem(&r), 0);
            EXPECT_TRUE(o.Sent.empty());
            EXPECT_EQ(o.Stores, 0);
            ASSERT_FALSE(o.Log.empty());
            EXPECT_NE(o.Log.back().find("need the block cipher key and the authentication key"), std::string::npos)
                << o.Log.back();
        }
}

// The opening is built with a counter from a fresh reservation; later associations of the same sequencer go
// on in its block. When messages were built beyond the block and another reader reserved those counters
// meanwhile, they are never sent, and the next request starts in the new block: the meter, which refuses a
// counter that does not rise, answers it.
TEST(SimCounters, ReservationsCoverEveryCounterSent) {
    parser_test::TFakeClock clock;
    metersim::TManualClock simClock(1767225600000LL);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
    TSimOwner o(*meter, metersim::TSimLinkKind::Wrapper, false);
    o.FOwnStored = 5000;  // stored by an earlier run
    app::TRequestItem r;
    CipheredRequest(*meter, r);
    ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
    o.Pump();
    ASSERT_EQ(o.Rows.size(), 1u);
    EXPECT_EQ(o.Stores, 1);
    EXPECT_EQ(o.FOwnStored, 5000u + app::TDlmsConn::kCounterBlock);
    EXPECT_GT(o.Conn.GetCiphering()->InvocationCounter(), 5000u);

    clock.Advance(3000);
    o.Conn.CheckIdle();
    o.Pump();
    ASSERT_EQ(o.Conn.State, app::csDisconnected);
    ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
    o.Pump();
    ASSERT_EQ(o.Rows.size(), 2u);
    EXPECT_EQ(o.Stores, 1) << "a new association of the same sequencer goes on in its block";

    // The block ends at the counter the next message takes; another reader reserves from there.
    const std::uint32_t ic = o.Conn.GetCiphering()->InvocationCounter();
    o.Conn.FCounterReserved = ic;
    o.FOwnStored = ic;
    o.Taken = 300;
    const std::size_t sent = o.Sent.size();
    o.Conn.SendRequestItem(&r);
    o.Pump();
    EXPECT_EQ(o.Sent.size(), sent) << "the message with a counter of the other reader is not sent";
    EXPECT_EQ(o.Rows.size(), 2u);
    EXPECT_NE(o.Log.back().find("taken by another reader"), std::string::npos) << o.Log.back();
    EXPECT_GE(o.Conn.GetCiphering()->InvocationCounter(), ic + 300);

    o.Conn.RequestTimeout(&r, false);
    o.Pump();
    ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
    o.Pump();
    EXPECT_EQ(o.Rows.size(), 3u) << "the next request's counter is the reader's own";
}

// A bounded soak: a meter that drops, corrupts, prefixes with garbage or refuses answers at random. Every poll
// ends in exactly one completion (timeouts driven by the test as the queue would), a success brings exactly one
// row with this meter's values, a failure none, and the next poll still works.
TEST(SimSoak, EveryPollEndsInOneRowOrOneFailure) {
    for (auto kind : {metersim::TSimLinkKind::Hdlc, metersim::TSimLinkKind::Wrapper}) {
        SCOPED_TRACE(kind == metersim::TSimLinkKind::Hdlc ? "HDLC" : "wrapper");
        parser_test::TFakeClock clock;
        metersim::TManualClock simClock(1767225600000LL);
        auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
        std::vector<metersim::TFaultRule> faults;
        // Corruption only where a frame check can see it: a wrapper rides on TCP, which has its own.
        std::vector<const char*> rules = {"drop%0.05", "garbage=24%0.05", "exception%0.03"};
        if (kind == metersim::TSimLinkKind::Hdlc) rules.push_back("corrupt%0.05");
        for (const char* text : rules) {
            metersim::TFaultRule rule;
            std::string error;
            ASSERT_TRUE(metersim::ParseFaultRule(text, rule, error)) << error;
            faults.push_back(rule);
        }
        TSimOwner o(*meter, kind, false, faults, 7);
        app::TRequestItem r;
        r.Params.nClientAddress = 17;
        r.Params.nServerLogicalAddress = 1;
        r.Params.nServerPhysicalAddress = 17;
        r.Params.nAddrSize = kind == metersim::TSimLinkKind::Wrapper ? 0 : 2;
        r.Params.bLogicalRef = true;
        r.Params.aInterfaceType =
            kind == metersim::TSimLinkKind::Wrapper ? dlms::TInterfaceType::WRAPPER : dlms::TInterfaceType::HDLC;
        r.Params.aAuthentication = dlms::atLow;
        r.Params.aPassword = {'1', '2', '3', '4', '5', '6', '7', '8'};
        for (auto [name, obis] : {std::pair{"SERIAL", "0.0.96.1.0.255"}, std::pair{"VOLTAGE", "1.0.32.7.0.255"}}) {
            app::TResponseItem* i = r.AddResponse();
            i->Name = name;
            i->ObisCode = obis;
        }
        int successes = 0, failures = 0;
        for (int poll = 0; poll < 300; ++poll) {
            SCOPED_TRACE(poll);
            auto endings = [&] {
                int n = 0;
                for (auto s : o.Completions) n += s != parser::rcsInit;
                return n;
            };
            const int before = endings();
            const std::size_t rows = o.Rows.size();
            o.Conn.SendRequestItem(&r);
            o.Pump();
            if (endings() == before) {
                // No answer: the queue's deadline passes.
                o.Conn.RequestTimeout(&r, false);
                o.Pump();
            }
            ASSERT_EQ(endings(), before + 1);
            if (o.Completions.back() == parser::rcsSuccess) {
                ++successes;
                ASSERT_EQ(o.Rows.size(), rows + 1);
                EXPECT_EQ(o.Rows.back(), "SERIAL=00000017 VOLTAGE=2301");
            } else {
                ++failures;
                ASSERT_EQ(o.Rows.size(), rows);
            }
            clock.Advance(500);
            o.Conn.CheckIdle();
            o.Pump();
        }
        if (successes <= 200) {
            for (std::size_t i = 0; i < o.Log.size() && i < 400; ++i) std::printf("%s\n", o.Log[i].c_str());
        }
        EXPECT_GT(successes, 200);
        EXPECT_GT(failures, 10);
    }
}

// On HDLC a lost or garbled answer leaves the meter one frame ahead of the reader: every later answer would be
// dropped for its sequence number. The retry after the deadline, or the next poll after the bad frame, closes
// the link and opens it afresh, and is answered.
TEST(SimHdlcRecovery, LostOrGarbledAnswerOpensTheLinkAfresh) {
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "lost" : "garbled");
        parser_test::TFakeClock clock;
        metersim::TManualClock simClock(1767225600000LL);
        auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
        TSimOwner o(*meter, metersim::TSimLinkKind::Hdlc, false);
        app::TRequestItem r;
        r.Params.nClientAddress = 16;
        r.Params.nServerLogicalAddress = 1;
        r.Params.nServerPhysicalAddress = 17;
        r.Params.nAddrSize = 2;
        r.Params.bLogicalRef = true;
        r.Params.aInterfaceType = dlms::TInterfaceType::HDLC;
        r.Params.dwResponseTimeout = 2000;
        app::TResponseItem* i = r.AddResponse();
        i->Name = "VOLTAGE";
        i->ObisCode = "1.0.32.7.0.255";
        ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
        o.Pump();
        ASSERT_EQ(o.Rows.size(), 1u);

        (lost ? o.DropNext : o.CorruptNext) = true;
        ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
        o.Pump();
        EXPECT_EQ(o.Rows.size(), 1u);
        if (lost) {
            EXPECT_EQ(o.Completions.back(), parser::rcsSuccess) << "the request still waits";
            o.Conn.RequestTimeout(&r, true);  // the deadline passed; the queue sends it again
        } else {
            EXPECT_EQ(o.Completions.back(), parser::rcsBadReply);
        }
        ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
        o.Pump();
        ASSERT_EQ(o.Rows.size(), 2u) << [&] {
            std::string log;
            for (const std::string& l : o.Log) log += l + "\n";
            return log;
        }();
        EXPECT_EQ(o.Rows.back(), "VOLTAGE=2301");
        EXPECT_EQ(o.Completions.back(), parser::rcsSuccess);
        EXPECT_EQ(o.Conn.State, app::csConnected);
    }
}

// An answer that comes after the request's deadline is never taken for a later request's answer: after a retry
// (the next request then shares the association) or after the link was dropped (it meets the next association
// being opened); the late answer arrives alone or in one read with the awaited answer.
TEST(SimLateReply, IsDroppedAndNeverAnswersTheNextRequest) {
    struct TCase {
        const char* name;
        metersim::TSimLinkKind kind;
        bool retry;
        bool joined;
    } cases[] = {
        {"wrapper, retry, alone", metersim::TSimLinkKind::Wrapper, true, false},
        {"wrapper, retry, joined", metersim::TSimLinkKind::Wrapper, true, true},
        {"wrapper, timed out, alone", metersim::TSimLinkKind::Wrapper, false, false},
        {"wrapper, timed out, joined", metersim::TSimLinkKind::Wrapper, false, true},
        {"HDLC, retry, alone", metersim::TSimLinkKind::Hdlc, true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        parser_test::TFakeClock clock;
        metersim::TManualClock simClock(1767225600000LL);
        auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
        TSimOwner o(*meter, c.kind, false);
        const bool wrapper = c.kind == metersim::TSimLinkKind::Wrapper;
        auto request = [&](app::TRequestItem& r, const char* name, const char* obis) {
            r.Params.nClientAddress = 16;
            r.Params.nServerLogicalAddress = 1;
            r.Params.nServerPhysicalAddress = 17;
            r.Params.nAddrSize = wrapper ? 0 : 2;
            r.Params.bLogicalRef = true;
            r.Params.aInterfaceType = wrapper ? dlms::TInterfaceType::WRAPPER : dlms::TInterfaceType::HDLC;
            r.Params.dwResponseTimeout = 2000;
            app::TResponseItem* i = r.AddResponse();
            i->Name = name;
            i->ObisCode = obis;
        };
        app::TRequestItem voltage, serial;
        request(voltage, "VOLTAGE", "1.0.32.7.0.255");
        request(serial, "SERIAL", "0.0.96.1.0.255");
        auto log = [&] {
            std::string text;
            for (const std::string& l : o.Log) text += l + "\n";
            return text;
        };
        ASSERT_GE(o.Conn.SendRequestItem(&voltage), 0);
        o.Pump();
        ASSERT_EQ(o.Rows.size(), 1u) << log();

        // The meter is slow: its answer comes after the deadline.
        o.HoldNext = true;
        ASSERT_GE(o.Conn.SendRequestItem(&voltage), 0);
        ASSERT_FALSE(o.Held.empty());
        if (c.retry) {
            o.Conn.RequestTimeout(&voltage, true);
            ASSERT_GE(o.Conn.SendRequestItem(&voltage), 0);  // the retry is answered in time
            o.Pump();
            ASSERT_EQ(o.Rows.size(), 2u) << log();
            EXPECT_EQ(o.Rows.back(), "VOLTAGE=2301");
        } else {
            o.Conn.RequestTimeout(&voltage, false);  // the link is dropped; what the release brings is gone
            o.DropPending();
        }
        const std::size_t rows = o.Rows.size();

        // The next request; the late answer arrives first.
        ASSERT_GE(o.Conn.SendRequestItem(&serial), 0);
        o.DeliverHeld(c.joined);
        o.Pump();
        ASSERT_EQ(o.Rows.size(), rows + 1) << log();
        EXPECT_EQ(o.Rows.back(), "SERIAL=00000017") << log();
        EXPECT_EQ(o.Completions.back(), parser::rcsSuccess) << log();
        if (wrapper) {
            bool dropped = false;
            for (const std::string& l : o.Log) dropped = dropped || l.find("Late reply dropped") != std::string::npos;
            EXPECT_TRUE(dropped) << log();
        }

        // And the poll after it reads as ever.
        ASSERT_GE(o.Conn.SendRequestItem(&voltage), 0);
        o.Pump();
        EXPECT_EQ(o.Rows.back(), "VOLTAGE=2301");
        EXPECT_EQ(o.Completions.back(), parser::rcsSuccess);
    }
}

// The same while the association is opened: the answer to the AARQ or to the association view read comes after
// the deadline, the retry opens the association again, and neither late answer is taken for a later step's.
TEST(SimLateReply, DuringTheOpeningIsDropped) {
    for (const int before : {0, 1}) {
        SCOPED_TRACE(before == 0 ? "association answer late" : "association view late");
        parser_test::TFakeClock clock;
        metersim::TManualClock simClock(1767225600000LL);
        auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
        TSimOwner o(*meter, metersim::TSimLinkKind::Wrapper, false);
        app::TRequestItem r;
        r.Params.nClientAddress = 16;
        r.Params.nServerLogicalAddress = 1;
        r.Params.nServerPhysicalAddress = 17;
        r.Params.bLogicalRef = true;
        r.Params.aInterfaceType = dlms::TInterfaceType::WRAPPER;
        r.Params.dwResponseTimeout = 2000;
        app::TResponseItem* i = r.AddResponse();
        i->Name = "VOLTAGE";
        i->ObisCode = "1.0.32.7.0.255";
        i->ObjectType = 3;  // known without the association view
        o.HoldNext = true;
        o.HoldAfter = before;
        ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
        o.Pump();
        ASSERT_FALSE(o.Held.empty());
        o.Conn.RequestTimeout(&r, true);
        ASSERT_GE(o.Conn.SendRequestItem(&r), 0);
        o.DeliverHeld(false);
        o.Pump();
        std::string log;
        for (const std::string& l : o.Log) log += l + "\n";
        ASSERT_EQ(o.Rows.size(), 1u) << log;
        EXPECT_EQ(o.Rows.back(), "VOLTAGE=2301") << log;
        EXPECT_EQ(o.Completions.back(), parser::rcsSuccess) << log;
        EXPECT_NE(log.find("Late reply dropped"), std::string::npos) << log;
    }
}
