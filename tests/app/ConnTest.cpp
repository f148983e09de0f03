// Connection sequencer against a scripted meter: the bytes the sequencer hands to the host are built by
// the engine and compared where they matter; the meter's frames are built by the engine's frame builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/PluginDM_Conn.h"
#include "tests/app/app_test_support.h"
#include "tests/parser/parser_test_support.h"

using apptest::Aare;
using apptest::Bytes;
using apptest::TRecordingOwner;
using apptest::TScriptedMeter;
using app::TRequestItem;

namespace {

// The exact frames the sequencer hands the host to open and to close the link of a default request
// (server 1, as Request builds it). Tests compare whole sent messages against them.
const char* const kSnrm = "7EA0070321930F017E";
const char* const kDisc = "7EA00703215303C77E";

// The association view of the meter: register 1.0.1.8.0.255 and data 0.0.96.1.0.255.
const std::string kObjectList = "C401C100" "0102"
                                "0204" "120003" "1100" "09060100010800FF" "0202" "0100" "0100"
                                "0204" "120001" "1100" "09060000600100FF" "0202" "0100" "0100";

// Builds a request with one response for each name/OBIS pair, in the order given. Only the
// server's logical address and the interface type vary, so two requests built with the same
// arguments carry equal parameters and can share one association. The log lines quote the
// description "Request #1".
std::unique_ptr<TRequestItem> Request(std::vector<std::pair<std::string, std::string>> items, int server = 1,
                                      dlms::TInterfaceType type = dlms::TInterfaceType::HDLC) {
    auto r = std::make_unique<TRequestItem>();
    r->FDesc = "Request #1";
    r->Params.nClientAddress = 16;
    r->Params.nServerLogicalAddress = server;
    r->Params.nServerPhysicalAddress = 1;
    r->Params.bLogicalRef = true;
    r->Params.aInterfaceType = type;
    r->Params.dwResponseTimeout = 1000;
    for (auto& [name, obis] : items) {
        app::TResponseItem* i = r->AddResponse();
        i->Name = name;
        i->ObisCode = obis;
    }
    return r;
}

// Each test gets a fresh owner. Its Conn is the sequencer under test, and Sent, Rows, Completions
// and Log record what it did. The scripted meter builds the frames fed back through o.Receive.
// CheckIdle measures the hold against the fake clock as it is advanced.
class ConnTest : public ::testing::Test {
protected:
    parser_test::TFakeClock clock;
    TRecordingOwner o;
    TScriptedMeter meter;

    // SNRM, UA, AARQ, AARE (and the association view when asked) for the request.
    void Associate(TRequestItem& r, bool objectList = true, const std::string& conformance = "00121D") {
        // A return of 9 matches the byte length of kSnrm (18 hex digits), and the last message
        // sent is that SNRM.
        ASSERT_EQ(o.Conn.SendRequestItem(&r), 9);
        ASSERT_EQ(o.LastSent(), kSnrm);
        o.Receive(meter.UA());
        EXPECT_EQ(o.Conn.Stage, app::STAGE_CONN_AARQ_REQ);
        o.Receive(meter.Pdu(Aare(conformance)));
        // Every caller here has no cached object list, so the association view is read before any
        // data. Associate returns only once the sequencer is connected and at the data read.
        if (objectList) {
            ASSERT_EQ(o.Conn.Stage, app::STAGE_CONN_GET_ASSOC_VIEW_REQ);
            o.Receive(meter.Pdu(kObjectList));
        }
        ASSERT_EQ(o.Conn.State, app::csConnected);
        ASSERT_EQ(o.Conn.Stage, app::STAGE_READ_DATA_REQ);
    }
};

}  // namespace

TEST_F(ConnTest, ListReadWithScalerThenIdleDisconnect) {
    auto r = Request({{"ENERGY", "1.0.1.8.0.255"}, {"SERIAL", "0.0.96.1.0.255"}});
    Associate(*r);
    // Scaler and unit of the register first (not exported), then the two values, in one list request.
    ASSERT_EQ(o.Conn.ReadReqObisLen(), 3);
    EXPECT_TRUE(o.Conn.ReadReqObis()[0].IgnoreExport);
    EXPECT_NE(o.LastSent().find("C003C103" "00030100010800FF0300" "00030100010800FF0200" "00010000600100FF0200"),
              std::string::npos);
    // Receive returns how many values were delivered when a request completes: here the two
    // exported values, not the scaler.
    EXPECT_EQ(o.Receive(meter.Pdu("C403C103" "00" "02020FFE161E" "00" "0600003039" "00" "0A03414243")), 2);
    EXPECT_EQ(o.Rows, std::vector<std::string>{"ENERGY=12345 SERIAL=ABC"});
    EXPECT_EQ(o.Completions.back(), parser::rcsSuccess);
    // A completed request leaves the link up with a disconnection pending; the idle checks below
    // act on it.
    EXPECT_TRUE(o.Conn.DisconnectPending());

    // Idle: nothing before 3000 ms, the DISC at the first check after it, the link down on its UA.
    const std::size_t sent = o.Sent.size();
    // The hold is measured from the reply. At 2999 ms CheckIdle sends nothing, and one more
    // millisecond (3000 in all) is enough for the DISC.
    clock.Advance(2999);
    o.Conn.CheckIdle();
    EXPECT_EQ(o.Sent.size(), sent);
    clock.Advance(1);
    o.Conn.CheckIdle();
    EXPECT_EQ(o.LastSent(), kDisc);
    // After the DISC the link is only csDisconnecting; the meter's UA to it completes the
    // disconnection.
    EXPECT_EQ(o.Conn.State, app::csDisconnecting);
    o.Receive(meter.DiscUA());
    EXPECT_EQ(o.Conn.State, app::csDisconnected);
    EXPECT_EQ(o.Rows.size(), 1u) << "the row is delivered once";
}

TEST_F(ConnTest, SameParametersShareTheAssociationOtherParametersDisconnectFirst) {
    auto r1 = Request({{"ENERGY", "1.0.1.8.0.255"}});
    Associate(*r1);
    o.Receive(meter.Pdu("C403C102" "00" "02020FFE161E" "00" "0600003039"));
    ASSERT_EQ(o.Completions.back(), parser::rcsSuccess);

    // The same parameters (equal password bytes too) within the hold: only the data request goes out.
    auto r2 = Request({{"ENERGY", "1.0.1.8.0.255"}});
    const std::size_t before = o.Sent.size();
    // 1000 ms is inside the 3000 ms hold, so r1's association is still open when r2 comes.
    clock.Advance(1000);
    EXPECT_GT(o.Conn.SendRequestItem(r2.get()), 0);
    ASSERT_EQ(o.Sent.size(), before + 1);
    // The scaler and unit read for r1 are kept, so r2 asks only for the value attribute.
    EXPECT_NE(o.LastSent().find("C003C10100030100010800FF0200"), std::string::npos) << "unit known: one attribute";
    EXPECT_EQ(o.Receive(meter.Pdu("C403C101" "00" "0600003039")), 1);
    EXPECT_EQ(o.Rows.back(), "ENERGY=12345") << "a list of one: the value, not an array of it";

    // Another server: DISC first, then the new link when its UA arrives, and the request is served there.
    auto r3 = Request({{"ENERGY", "1.0.1.8.0.255"}}, 2);
    // Server 2 differs from r1's server 1, so the open association cannot be shared. The sequencer
    // tears it down before it opens the new one.
    o.Conn.SendRequestItem(r3.get());
    EXPECT_EQ(o.LastSent(), kDisc);
    EXPECT_EQ(o.Conn.State, app::csDisconnecting);
    o.Receive(meter.DiscUA());
    EXPECT_EQ(o.Conn.State, app::csConnecting);
    // Only the first 12 hex digits are compared. They must differ from kSnrm's because the server
    // address changed.
    EXPECT_EQ(o.LastSent().substr(0, 12), "7EA007052193") << "SNRM to server 2";
    // r3 stays the request in flight through the disconnection and the new opening.
    EXPECT_EQ(o.Conn.LastRequest, r3.get());
}

TEST_F(ConnTest, ListReplyValuesKeepTheirSlots) {
    struct Case {
        const char* name;
        const char* reply;
        const char* row;
    };
    const Case cases[] = {
        {"first item fails", "C403C103" "00" "02020F00161E" "01" "04" "00" "0A03414243", "SERIAL=ABC"},
        {"middle of three fails", "C403C103" "00" "02020F00161E" "00" "0600000007" "01" "04", "ENERGY=7"},
        // More results than items asked for: the extra ones are ignored, never written past the entries.
        {"too many results", "C403C105" "00" "02020F00161E" "00" "0600000007" "00" "0A0141" "00" "1101" "00" "1102",
         "ENERGY=7 SERIAL=A"},
    };
    // Each case uses its own owner and meter and opens the link by hand. No scaler cached or state
    // left by another case changes how the reply is read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingOwner own;
        TScriptedMeter m;
        auto r = Request({{"ENERGY", "1.0.1.8.0.255"}, {"SERIAL", "0.0.96.1.0.255"}});
        own.Conn.SendRequestItem(r.get());
        own.Receive(m.UA());
        own.Receive(m.Pdu(Aare()));
        own.Receive(m.Pdu(kObjectList));
        ASSERT_EQ(own.Conn.Stage, app::STAGE_READ_DATA_REQ);
        own.Receive(m.Pdu(c.reply));
        // A failed result leaves only its own slot empty, and the row keeps the other value under
        // its own name. One good value is enough for success, unlike AllItemsFailingIsNoSuccess.
        EXPECT_EQ(own.Rows, std::vector<std::string>{c.row});
        EXPECT_EQ(own.Completions.back(), parser::rcsSuccess);
    }
}

TEST_F(ConnTest, MoreThanTenAttributesGoOutInSeveralMessagesAndAreDeliveredOnce) {
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < 12; ++i) items.push_back({"V" + std::to_string(i), "0.0.96.1." + std::to_string(i) + ".255"});
    auto r = Request(items);
    // Object type 1 is set on each item because the association view read in Associate does not
    // list these OBIS codes.
    for (int i = 0; i < r->ResponseCount(); ++i) r->Response(i)->ObjectType = 1;
    // Without an object list in the cache the association view comes first; it names none of these.
    Associate(*r);
    // Twelve attributes at most ten per message give two queued messages, of ten and of two.
    ASSERT_EQ(o.Conn.ReqQueueLen(), 2);
    std::string first = "C403C10A";
    // A reply with ten results, one for each attribute of the first message.
    for (int i = 0; i < 10; ++i) first += "0011" + std::string(1, "0123456789"[i]) + "0";
    EXPECT_EQ(o.Receive(meter.Pdu(first)), 0) << "nothing delivered before the last reply";
    EXPECT_TRUE(o.Rows.empty());
    // The second reply completes the request, and all twelve values are delivered together, as
    // Receive's count shows.
    EXPECT_EQ(o.Receive(meter.Pdu("C403C102" "00110A" "00110B")), 12);
    ASSERT_EQ(o.Rows.size(), 1u);
    // One row holds all twelve values in request order: the ten of the first reply, then the two
    // of the second.
    EXPECT_EQ(o.Rows[0], "V0=0 V1=16 V2=32 V3=48 V4=64 V5=80 V6=96 V7=112 V8=128 V9=144 V10=10 V11=11");
}

TEST_F(ConnTest, SingleReadsErrorsAndAFailedNextSendNeverCompleteAsSuccess) {
    // Conformance without multiple references: one read per attribute.
    auto r = Request({{"A", "0.0.96.1.0.255"}, {"B", "0.0.96.1.1.255"}, {"C", "0.0.96.1.2.255"}});
    for (int i = 0; i < 3; ++i) r->Response(i)->ObjectType = 1;
    // This conformance differs from the default where multiple references are allowed. Without
    // them each attribute is a read of its own, and ReadReqObisIdx follows the one in flight.
    Associate(*r, true, "00101D");
    // A device error on the first attribute: no value, the read goes on with the next one.
    o.Receive(meter.Pdu("C401C10104"));
    EXPECT_EQ(o.Conn.ReadReqObisIdx(), 1);
    // Completions may still be empty, because the request keeps running after the error on A.
    EXPECT_TRUE(o.Completions.empty() || o.Completions.back() != parser::rcsSuccess);
    // The host refuses the third read: the request ends as a communication error, no row.
    o.SendResults = {-1};
    o.Receive(meter.Pdu("C401C1001105"));
    EXPECT_EQ(o.Completions.back(), parser::rcsCommError);
    EXPECT_TRUE(o.Rows.empty());
    // A refused next send ends the request. It is cleared, and B's value is never delivered as a
    // row.
    EXPECT_EQ(o.Conn.LastRequest, nullptr);
}

TEST_F(ConnTest, AllItemsFailingIsNoSuccess) {
    auto r = Request({{"A", "0.0.96.1.0.255"}});
    Associate(*r);
    // The only item fails, so nothing can be delivered. The request ends as bad data, and the
    // device's error is logged.
    o.Receive(meter.Pdu("C401C10104"));
    EXPECT_EQ(o.Completions.back(), parser::rcsBadData);
    EXPECT_TRUE(o.Rows.empty());
    bool logged = false;
    for (const std::string& l : o.Log) logged = logged || l.find("Device reported error") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(ConnTest, IecOpeningChangesTheBaudThenSendsTheSnrm) {
    auto r = Request({{"A", "0.0.96.1.0.255"}});
    r->Params.bStartIec = true;
    // With bStartIec the first message is the IEC opening, not the SNRM, and the state stays csIEC
    // until an identification arrives.
    ASSERT_GT(o.Conn.SendRequestItem(r.get()), 0);
    EXPECT_EQ(o.LastSent(), "2F3F210D0A");
    EXPECT_EQ(o.Conn.State, app::csIEC);
    // Garbage and a line too short for an identification, then the identification, split across calls.
    const std::string line = "\x01\x02/AB\r\n/ABC5\\2MT382\r";
    o.Receive(dlms::TBytes(line.begin(), line.end()));
    EXPECT_EQ(o.Conn.Stage, app::STAGE_IEC_LOGIN_REQ);
    o.Receive({'\n'});
    // Four messages in all: the IEC opening, the port change, the acknowledgement, then the SNRM
    // of the HDLC opening.
    ASSERT_EQ(o.Sent.size(), 4u);
    // The baud character after the identification's three letters is '5', which IecBaudRate maps
    // to 9600, the rate the port command names.
    EXPECT_EQ(o.Sent[1], apptest::Hex({'<', '<', 'P', 'O', 'R', 'T', '=', '9', '6', '0', '0', '>', '>'}));
    EXPECT_EQ(o.Sent[2], "063235320D0A");
    EXPECT_EQ(o.Sent[3], kSnrm);
    EXPECT_EQ(o.Conn.State, app::csConnecting);
    EXPECT_EQ(o.Conn.Stage, app::STAGE_CONN_SNRM_REQ);
}

TEST_F(ConnTest, IecBaudCharacters) {
    const std::pair<char, std::uint32_t> cases[] = {{'0', 300}, {'A', 600}, {'5', 9600}, {'E', 9600},
                                                    {'9', 115200}, {'I', 115200}, {'Z', 4800}};
    // As the cases show, '5' and 'E' give the same rate, as do '9' and 'I'. A character outside
    // these, such as 'Z', gives 4800.
    for (const auto& [c, baud] : cases) EXPECT_EQ(app::TDlmsConn::IecBaudRate(c), baud) << c;
}

TEST_F(ConnTest, WrapperStartsWithTheAssociation) {
    TRecordingOwner w;
    // TScriptedMeter(true) builds wrapper frames, matching the WRAPPER interface of the request
    // below.
    TScriptedMeter wm(true);
    auto r = Request({{"A", "0.0.96.1.0.255"}}, 1, dlms::TInterfaceType::WRAPPER);
    ASSERT_GT(w.Conn.SendRequestItem(r.get()), 0);
    // There is no link layer to open, so the single first message is already the AARQ and no UA is
    // awaited.
    EXPECT_EQ(w.Sent.size(), 1u);
    EXPECT_EQ(w.LastSent().substr(0, 12) + w.LastSent().substr(16, 2), "00010010000160") << "an AARQ in a wrapper frame, no SNRM";
    EXPECT_EQ(w.Conn.Stage, app::STAGE_CONN_AARQ_REQ);
    w.Receive(wm.Pdu(Aare()));
    w.Receive(wm.Pdu(kObjectList));
    ASSERT_EQ(w.Conn.Stage, app::STAGE_READ_DATA_REQ);
    EXPECT_EQ(w.Receive(wm.Pdu("C401C1000A0141")), 1);
    EXPECT_EQ(w.Rows, std::vector<std::string>{"A=A"});
}

TEST_F(ConnTest, BadRepliesEndTheRequestAndTheNextPollWorks) {
    struct Case {
        const char* name;
        std::function<dlms::TBytes(TScriptedMeter&)> reply;
    };
    const Case cases[] = {
        {"corrupted frame", [](TScriptedMeter& m) { auto f = m.Pdu("C401C1000A0141"); f[f.size() - 4] ^= 1; return f; }},
        {"exception response", [](TScriptedMeter& m) { return m.Pdu("D80101"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingOwner own;
        TScriptedMeter m;
        auto r = Request({{"A", "0.0.96.1.0.255"}});
        own.Conn.SendRequestItem(r.get());
        own.Receive(m.UA());
        own.Receive(m.Pdu(Aare()));
        own.Receive(m.Pdu(kObjectList));
        // Either bad reply arrives while the data read is awaited, after a full opening.
        own.Receive(c.reply(m));
        ASSERT_FALSE(own.Completions.empty());
        EXPECT_EQ(own.Completions.back(), parser::rcsBadReply);
        EXPECT_TRUE(own.Rows.empty());
        // A bad reply ends the request without a row and clears LastRequest.
        EXPECT_EQ(own.Conn.LastRequest, nullptr);
        // A late frame is dropped: nothing is awaited any more.
        const std::size_t sent = own.Sent.size();
        // With no request in flight, a late reply is dropped: no message goes out in answer and no
        // row appears.
        own.Receive(m.Pdu("C401C1000A0141"));
        EXPECT_EQ(own.Sent.size(), sent);
        EXPECT_TRUE(own.Rows.empty());
    }
}

TEST_F(ConnTest, ReplyWhileNoneIsAwaitedIsDropped) {
    // On a fresh sequencer nothing is awaited. A UA is ignored, delivers no values and sends
    // nothing.
    EXPECT_EQ(o.Receive(meter.UA()), 0);
    EXPECT_TRUE(o.Sent.empty());
    EXPECT_EQ(o.Conn.State, app::csDisconnected);
}

TEST_F(ConnTest, TimeoutWithoutRetryDropsTheLink) {
    auto r = Request({{"A", "0.0.96.1.0.255"}});
    Associate(*r);
    // The second argument says whether a retry follows. With true the sequencer only waits.
    o.Conn.RequestTimeout(r.get(), true);
    EXPECT_EQ(o.Conn.State, app::csConnected) << "a retry follows: nothing else happens";
    // Without a retry the link is dropped at once: the DISC goes out and the state is
    // csDisconnected without waiting for its UA, unlike the idle disconnection.
    o.Conn.RequestTimeout(r.get(), false);
    EXPECT_EQ(o.LastSent(), kDisc);
    EXPECT_EQ(o.Conn.State, app::csDisconnected);
    EXPECT_EQ(o.Completions.back(), parser::rcsTimeout);
    // The log line quotes the description that Request sets.
    EXPECT_NE(std::find(o.Log.begin(), o.Log.end(), "1 Data [1/1] . Request #1. Request timeout"), o.Log.end());
}

TEST_F(ConnTest, FiveBadAaresForceADisconnection) {
    auto r = Request({{"A", "0.0.96.1.0.255"}});
    // One owner serves all five attempts, so the count of rejected AAREs carries from one
    // SendRequestItem to the next. Each attempt uses a fresh meter.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        TScriptedMeter m;
        o.Conn.SendRequestItem(r.get());
        o.Receive(m.UA());
        o.Receive(m.Pdu("6103A10100"));
        EXPECT_EQ(o.Completions.back(), parser::rcsBadReply);
        // The first four rejections leave the link csConnecting. The fifth sends the DISC and
        // drops the link.
        if (attempt < 5) {
            EXPECT_EQ(o.Conn.State, app::csConnecting);
        } else {
            EXPECT_EQ(o.LastSent(), kDisc);
            EXPECT_EQ(o.Conn.State, app::csDisconnected);
        }
    }
}

TEST_F(ConnTest, ObjectListCacheIsWrittenOnceAndReused) {
    // A folder for each process, so parallel runs never share the cache file.
    const std::string dir = std::filesystem::temp_directory_path() / ("dlms_conn_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    o.CacheFile = dir + "/dev_x-1-1.xml";
    auto r = Request({{"ENERGY", "1.0.1.8.0.255"}});
    // The first association reads the view and writes it to CacheFile.
    Associate(*r);
    EXPECT_TRUE(std::filesystem::exists(o.CacheFile));

    TRecordingOwner again;
    TScriptedMeter m;
    // A second owner given the same cache file reads the list from it, so after the AARE it goes
    // straight to the data read.
    again.CacheFile = o.CacheFile;
    auto r2 = Request({{"ENERGY", "1.0.1.8.0.255"}});
    again.Conn.SendRequestItem(r2.get());
    again.Receive(m.UA());
    again.Receive(m.Pdu(Aare()));
    EXPECT_EQ(again.Conn.Stage, app::STAGE_READ_DATA_REQ) << "no association view with a cached object list";
    std::filesystem::remove_all(dir);
}

TEST_F(ConnTest, HighLevelAuthenticationWithMd5) {
    auto r = Request({{"A", "0.0.96.1.0.255"}});
    r->Params.aAuthentication = dlms::atHighMD5;
    r->Params.aPassword = Bytes("3132333435363738");  // "12345678"
    // A fixed client challenge makes the sequencer's answer to the meter's challenge, and so the
    // sent message, predictable.
    o.Conn.Settings().FUseCustomChallenge = true;
    o.Conn.Settings().FCtoSChallenge = Bytes("4B35366956616759");
    o.Conn.SendRequestItem(r.get());
    o.Receive(meter.UA());
    // Accepted with authentication required and the meter's challenge.
    o.Receive(meter.Pdu("6142A109060760857405080101A203020100A305A10302010E88020780890760857405080203"
                        "AA0A8008503677524A323146BE10040E0800065F1F040000121D01F40007"));
    // The AARE accepts the association but requires authentication. The sequencer must answer the
    // challenge before it reads the association view or any data.
    ASSERT_EQ(o.Conn.Stage, app::STAGE_CONN_AUTH_REQ);
    EXPECT_NE(o.LastSent().find("C301C1000F0000280000FF0101091053D4537E37DAB4FF089629E25557AF9F"), std::string::npos);
    // The meter's reply matches, so the sequencer goes on to the association view.
    o.Receive(meter.Pdu("C701C10001000910870F56D7F2BA75482CA41BE31A21630B"));
    EXPECT_EQ(o.Conn.Stage, app::STAGE_CONN_GET_ASSOC_VIEW_REQ);

    // A wrong answer of the meter ends the request before any read.
    TRecordingOwner bad;
    TScriptedMeter m;
    bad.Conn.Settings().FUseCustomChallenge = true;
    bad.Conn.Settings().FCtoSChallenge = Bytes("4B35366956616759");
    bad.Conn.SendRequestItem(r.get());
    bad.Receive(m.UA());
    bad.Receive(m.Pdu("6142A109060760857405080101A203020100A305A10302010E88020780890760857405080203"
                      "AA0A8008503677524A323146BE10040E0800065F1F040000121D01F40007"));
    // The same opening, but the meter's reply does not match. The request ends as a bad reply, and
    // the link never reaches csConnected.
    bad.Receive(m.Pdu("C701C10001000910" + std::string(32, '0')));
    EXPECT_EQ(bad.Completions.back(), parser::rcsBadReply);
    EXPECT_NE(bad.Conn.State, app::csConnected);
    // No log line may contain the password's text.
    for (const std::string& line : bad.Log) EXPECT_EQ(line.find("12345678"), std::string::npos) << line;
}

TEST_F(ConnTest, ClosedChannelWhileConnecting) {
    auto r = Request({{"A", "0.0.96.1.0.255"}});
    // The host refuses the SNRM with -12. SendRequestItem returns that value, the link stays down
    // and no request is left in flight.
    o.SendResults = {-12};
    EXPECT_EQ(o.Conn.SendRequestItem(r.get()), -12);
    EXPECT_EQ(o.Conn.State, app::csDisconnected);
    EXPECT_EQ(o.Conn.LastRequest, nullptr);
    // The next try goes out normally.
    EXPECT_GT(o.Conn.SendRequestItem(r.get()), 0);
    EXPECT_EQ(o.LastSent(), kSnrm);
    // The channel closes during the opening: cancelled, the link down, nothing sent.
    const std::size_t sent = o.Sent.size();
    // Closing the channel after the SNRM and before its UA cancels the request without sending a
    // DISC.
    o.Conn.ChannelClosed();
    EXPECT_EQ(o.Completions.back(), parser::rcsCancel);
    EXPECT_EQ(o.Conn.State, app::csDisconnected);
    EXPECT_EQ(o.Sent.size(), sent);
}

// Every request in flight ends in one line "Request ended (...)". A send the host refuses while the queue
// starts a request is no ending of its own: after -1 the request stays in flight and its deadline ends it
// (one line, "timeout"); after -12 the queue tries again later and nothing has ended.
TEST_F(ConnTest, ARefusedSendAtTheStartEndsOnceByTheDeadline) {
    // Collects the log lines that end a request, so each step can prove there is exactly one
    // ending for each request in flight.
    auto ended = [&] {
        std::vector<std::string> lines;
        for (const std::string& l : o.Log)
            if (l.find("Request ended (") != std::string::npos) lines.push_back(l);
        return lines;
    };
    auto r = Request({{"A", "0.0.96.1.0.255"}});
    r->Response(0)->ObjectType = 1;
    Associate(*r);
    EXPECT_EQ(o.Receive(meter.Pdu("C401C1000A0141")), 1);
    // The first poll ends once, as success.
    ASSERT_EQ(ended(), std::vector<std::string>{"2 Data [1/1] : Request ended (success)"});

    const struct {
        std::int32_t refusal;
        bool inFlight;
    } kCases[] = {{-12, false}, {-1, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.refusal);
        // Neither refusal takes the link down, so each case starts connected.
        ASSERT_EQ(o.Conn.State, app::csConnected);
        o.SendResults = {c.refusal};
        EXPECT_EQ(o.Conn.SendRequestItem(r.get()), c.refusal);
        EXPECT_EQ(ended().size(), 1u) << "no ending yet";
        EXPECT_EQ(o.Conn.LastRequest, c.inFlight ? r.get() : nullptr);
        if (c.inFlight) {
            o.Conn.RequestTimeout(r.get(), false);
            const std::string last = ended().back();
            // The timeout line starts with "1 ", unlike the success line's "2 ".
            EXPECT_EQ(last.rfind("1 ", 0), 0u) << last;
            EXPECT_NE(last.find("[1/1] : Request ended (timeout)"), std::string::npos) << last;
            EXPECT_EQ(ended().size(), 2u);
            o.Conn.RequestTimeout(r.get(), false);  // a second deadline of the same poll ends nothing more
            EXPECT_EQ(ended().size(), 2u);
        }
    }
    bool reason = false;
    // The -1 refusal is logged with its code.
    for (const std::string& l : o.Log) reason = reason || l.find("The host refused the message (-1)") != std::string::npos;
    EXPECT_TRUE(reason);
}
