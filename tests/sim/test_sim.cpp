// The engine's client against the simulated meter over loopback: every transport, mechanism and service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "dlms/QxCommon.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSLNParameters.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxMD5.h"
#include "dlms/objects/QxDLMSObject.h"
#include "tests/dlms/test_errors.h"
#include "tests/sim/sim_support.h"

using dlms::TDlmsValue;
using dlms::TInterfaceType;
using dlms::TQxByteBuffer;
using metersim::TSimLinkKind;
using metersim::TSimServerOptions;
using namespace simtest;

namespace {

TSimServerOptions Options(TSimLinkKind kind) {
    TSimServerOptions o;
    o.FKind = kind;
    return o;
}

uint64_t U(const TDlmsValue& v) { return v.AsUInt64(); }

std::string Text(const TDlmsValue& v) {
    const TBytes& b = v.AsBytes();
    return std::string(b.begin(), b.end());
}

// The IEC 62056-21 opening as the application's sequencer does it.
void IecOpening(TLine& line, const std::string& expectIdentification) {
    line.Send(Bytes("2F3F210D0A"));
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (text.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        const TBytes b = line.Receive(200);
        text.append(b.begin(), b.end());
    }
    ASSERT_EQ(text, expectIdentification);
    line.Send(Bytes("063235320D0A"));  // ACK, HDLC protocol, 9600 baud, mode 2
}

}  // namespace

// Each case starts its own simulator, so clock advances and associations never carry over from one
// transport to the next.
TEST(SimTransport, EveryTransportServesTheClient) {
    struct TCase {
        const char* name;
        TSimLinkKind kind;
        TInterfaceType type;
        // The server address as the client is given it; the two-byte form is logical * 128 +
        // physical (1 * 128 + 17 = 145), the four-byte form logical * 0x4000 + physical (16384 +
        // 18 = 16402).
        int32_t server;
        bool iec;
    } cases[] = {
        {"wrapper", TSimLinkKind::Wrapper, TInterfaceType::WRAPPER, 1, false},
        {"HDLC over TCP, 1-byte address", TSimLinkKind::Hdlc, TInterfaceType::HDLC, 1, false},
        {"HDLC over TCP, 2-byte address (logical 1, physical 17)", TSimLinkKind::Hdlc, TInterfaceType::HDLC, 1 * 128 + 17, false},
        {"HDLC over TCP, 4-byte address (logical 1, physical 18)", TSimLinkKind::Hdlc, TInterfaceType::HDLC, 1 * 0x4000 + 18, false},
        {"serial line with the IEC opening", TSimLinkKind::Serial, TInterfaceType::HDLC, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSimServerOptions o = Options(c.kind);
        o.FIec = c.iec;
        TSimRunner sim(o);
        // Serial cases reach the simulator through the pseudo-terminal path it exposes; all the
        // others connect to its loopback TCP port.
        auto line = c.kind == TSimLinkKind::Serial ? TLine::Pty(sim.PtyPath()) : TLine::Tcp(sim.Port());
        // Only the serial case runs the opening; the expected identification ends with the same
        // number that the logical device name returns further down.
        if (c.iec) IecOpening(*line, "/SIM5\\2SIM0000000017\r\n");
        // Client address 16 is the one the association tests open with no authentication.
        TSimClient client(std::move(line), c.type, 16, c.server);
        client.Open();
        EXPECT_EQ(U(client.Get("1.0.1.8.0.255", 3, 2)), 1234567u);
        // Attribute 3 of a register is a two-element structure: a signed scaler, here 0, and an
        // unsigned unit, here 30.
        const auto su = client.Get("1.0.1.8.0.255", 3, 3).AsArray();
        ASSERT_EQ(su.size(), 2u);
        EXPECT_EQ(su[0].AsInt64(), 0);
        EXPECT_EQ(U(su[1]), 30u);
        // The register follows the injected clock: 1500 Wh per hour.
        sim.FClock.Advance(3600 * 1000);
        EXPECT_EQ(U(client.Get("1.0.1.8.0.255", 3, 2)), 1234567u + 1500u);
        EXPECT_EQ(Text(client.Get("0.0.42.0.0.255", 1, 2)), "SIM0000000017");
        // The disconnect answer is checked by its command byte: 0x73 on HDLC, the same control
        // value the link tests expect for UA, and 0x63 on the wrapper.
        auto& r = client.Exchange({client.FClient.DisconnectRequest()});
        if (c.type == TInterfaceType::HDLC) EXPECT_EQ(r.FCommand, 0x73);
        else EXPECT_EQ(r.FCommand, 0x63);
    }
}

// All eight associations are opened before any read, so a later Open replacing an earlier client's
// state would show up as a failed read.
TEST(SimTransport, ManyConnectionsAtOnceKeepTheirOwnAssociations) {
    TSimRunner sim(Options(TSimLinkKind::Hdlc));
    std::vector<std::unique_ptr<TSimClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<TSimClient>(TLine::Tcp(sim.Port()), TInterfaceType::HDLC, 16, 1));
        clients.back()->Open();
    }
    for (auto& c : clients) EXPECT_EQ(U(c->Get("1.0.32.7.0.255", 3, 2)), 2301u);
}

TEST(SimTransport, SerialPacingHoldsTheBaudRate) {
    TSimServerOptions o = Options(TSimLinkKind::Serial);
    o.FIec = true;
    // FPace makes the simulator hold its output to the baud rate; without it the timing check
    // further down would pass for no reason.
    o.FPace = true;
    TSimRunner sim(o);
    auto line = TLine::Pty(sim.PtyPath());
    const auto start = std::chrono::steady_clock::now();
    IecOpening(*line, "/SIM5\\2SIM0000000017\r\n");
    // 22 characters at 300 baud, 10 bits each: about 0.73 s.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Only a lower bound: 600 ms leaves about 130 ms of slack under the computed 0.73 s for timer
    // granularity, and no upper bound is set.
    EXPECT_GE(ms, 600);
    // After the acknowledgement the same paced line must still carry a full association and a
    // read.
    TSimClient client(std::move(line), TInterfaceType::HDLC, 16, 1);
    client.Open();
    EXPECT_EQ(U(client.Get("1.0.32.7.0.255", 3, 2)), 2301u);
}

TEST(SimHdlc, SegmentationBothWaysAndSeveralLogicalDevices) {
    TSimRunner sim(Options(TSimLinkKind::Hdlc));
    // The client sends at most 32 bytes per frame: the AARQ goes in segments, each answered by RR. The
    // object list comes back in segments fetched with RR.
    TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::HDLC, 16, 1);
    // Both limits are set before Open, which uses them; with 64 bytes for receiving, the object
    // list cannot fit in one frame and has to come back segmented.
    client.FClient.GetLimits().FMaxInfoTX = 32;
    client.FClient.GetLimits().FMaxInfoRX = 64;
    client.Open();
    const auto list = client.Get("0.0.40.0.0.255", 15, 2).AsArray();
    // 18 is the number of objects the default meter lists for device 1.
    EXPECT_EQ(list.size(), 18u);

    // Logical device 2 behind the same physical address, on the same connection.
    TSimClient second(std::move(client.FLine), TInterfaceType::HDLC, 16, 2 * 128 + 17);
    second.Open();
    // Device 2 has its own data, a name with the -2 suffix and a register of 777, so an answer
    // from device 1 would fail here.
    EXPECT_EQ(Text(second.Get("0.0.42.0.0.255", 1, 2)), "SIM0000000017-2");
    EXPECT_EQ(U(second.Get("1.0.1.8.0.255", 3, 2)), 777u);
}

TEST(SimAssociation, MechanismsAndTheirRefusals) {
    struct TCase {
        int32_t client;
        dlms::TAuthentication auth;
        const char* password;
        // Matched as a substring of the thrown message, not compared whole.
        const char* error;  // empty: associated
    } cases[] = {
        {16, dlms::atNone, "", ""},
        {17, dlms::atLow, "12345678", ""},
        {18, dlms::atHigh, "0123456789ABCDEF", ""},
        {19, dlms::atHighMD5, "md5-secret", ""},
        {20, dlms::atHighSHA1, "sha1-secret", ""},
        {21, dlms::atHighSHA256, "sha256-secret", ""},
        {22, dlms::atHighGMAC, "", ""},
        {17, dlms::atLow, "12345679", "Authentication failure."},
        {17, dlms::atLow, "1234567", "Authentication failure."},
        {17, dlms::atNone, "", "Authentication mechanism name is required."},
        {16, dlms::atLow, "12345678", "The authentication mechanism name is not recognized."},
        {19, dlms::atHighMD5, "wrong", "authentication refused: 3"},
        {21, dlms::atHighSHA256, "wrong", "authentication refused: 3"},
    };
    // One simulator serves every case; each case opens a fresh TCP connection, so a refused
    // association cannot spoil the next one.
    TSimRunner sim(Options(TSimLinkKind::Wrapper));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.client) + " " + c.password);
        TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, c.client, 1);
        client.FClient.SetAuthentication(c.auth);
        // The password is built from the C string without its terminator; an empty string gives an
        // empty password.
        client.FClient.SetPassword(TBytes(c.password, c.password + std::strlen(c.password)));
        // As used here, an empty message means Open returned without throwing.
        const std::string error = errortest::MessageOf([&] { client.Open(); });
        // Tests for the empty string: a first character of 0 means the case must associate.
        if (*c.error == 0) {
            ASSERT_EQ(error, "");
            EXPECT_EQ(Text(client.Get("0.0.42.0.0.255", 1, 2)), "SIM0000000017");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(SimAssociation, RequestsBeforeTheAssociationOrTheAuthenticationAreRefused) {
    TSimRunner sim(Options(TSimLinkKind::Wrapper));
    TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, 16, 1);
    // Get before any Open must throw; any non-empty message is accepted.
    EXPECT_NE(errortest::MessageOf([&] { client.Get("1.0.1.8.0.255", 3, 2); }), "");
    // HLS pending: the AARE is in, the client's answer not yet.
    TSimClient hls(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, 19, 1);
    hls.FClient.SetAuthentication(dlms::atHighMD5);
    hls.FClient.SetPassword(TBytes{'m', 'd', '5', '-', 's', 'e', 'c', 'r', 'e', 't'});
    // Only the AARQ is sent and the AARE parsed, so the client's answer to the challenge never
    // goes out and the association stays pending.
    auto& aare = hls.Exchange(hls.FClient.AARQRequest());
    hls.FClient.ParseAAREResponse(aare.FData);
    // Confirms that the meter really asked for the second pass; otherwise the refusal that follows
    // would test nothing.
    ASSERT_TRUE(hls.FClient.Settings().FIsAuthenticationRequired);
    EXPECT_EQ(errortest::MessageOf([&] { hls.Get("1.0.1.8.0.255", 3, 2); }), "data-access-result 3");
}

TEST(SimCiphering, GloAndGeneralGloWithCountersReplayAndLoweredSecurity) {
    // Each pass builds a new simulator, so the invocation counters start over for glo and for
    // general-glo.
    for (bool general : {false, true}) {
        SCOPED_TRACE(general ? "general-glo" : "glo");
        TSimRunner sim(Options(TSimLinkKind::Wrapper));
        TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, 48, 1);
        client.FClient.SetAuthentication(dlms::atHighGMAC);
        client.FClient.GetCiphering()->SetSecurity(dlms::TSecurity::AuthenticationEncryption);
        // Proposes conformance bit 1 (value 2); the negotiated check below expects the meter to
        // grant that bit only when it was proposed.
        if (general) client.FClient.Settings().FProposedConformance |= 1u << 1;
        client.Open();
        EXPECT_EQ(U(client.Get("1.0.1.8.0.255", 3, 2)), 1234567u);
        EXPECT_EQ(client.FClient.GetNegotiatedConformance() & 2u, general ? 2u : 0u);

        // The same request again: its counter is not new.
        const auto messages = client.FClient.Read(TDlmsValue("1.0.2.8.0.255"), 3, 2);
        ASSERT_EQ(messages.size(), 1u);
        // Index 8 is the first APDU byte after the 8-byte wrapper header; the expected ciphered
        // tag differs between general-glo and glo.
        EXPECT_EQ(messages[0][8], general ? 0xDB : 0xC8);
        // The first send is answered normally and makes the meter record this counter.
        client.Exchange(messages);
        try {
            // The identical bytes carry a counter that is not newer, so the meter must answer with
            // an exception response, not with data.
            client.Exchange(messages);
            ADD_FAILURE() << "a replayed request was answered";
        } catch (const dlms::TQxDLMSExceptionResponse& e) {
            EXPECT_EQ(e.FExceptionServiceError, dlms::TExceptionServiceError::InvocationCounterError);
        }
        // A plain request in a protected association.
        client.FClient.GetCiphering()->SetSecurity(dlms::TSecurity::None);
        try {
            client.Get("1.0.1.8.0.255", 3, 2);
            ADD_FAILURE() << "a plain request was answered";
        } catch (const dlms::TQxDLMSExceptionResponse& e) {
            EXPECT_EQ(e.FExceptionServiceError, dlms::TExceptionServiceError::OperationNotPossible);
        }
    }
    // A client that must use authenticated encryption cannot associate with authentication only.
    TSimRunner sim(Options(TSimLinkKind::Wrapper));
    TSimClient weak(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, 48, 1);
    weak.FClient.SetAuthentication(dlms::atHighGMAC);
    // Authentication without encryption is too weak for client 48, so Open must fail with the
    // rejection text.
    weak.FClient.GetCiphering()->SetSecurity(dlms::TSecurity::Authentication);
    EXPECT_NE(errortest::MessageOf([&] { weak.Open(); }).find("Permanently rejected"), std::string::npos);
}

TEST(SimServices, ListsBlocksAndDataAccessErrors) {
    TSimRunner sim(Options(TSimLinkKind::Hdlc));
    TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::HDLC, 16, 1);
    // Set before Open so the limit goes into the negotiation; any answer larger than 256 bytes
    // then has to arrive in blocks.
    client.FClient.SetMaxReceivePDUSize(256);  // answers above 256 bytes go in blocks
    client.Open();

    const char* registers[] = {"1.0.1.8.0.255", "1.0.2.8.0.255", "1.0.1.8.1.255", "1.0.1.8.2.255", "1.0.32.7.0.255",
                               "1.0.52.7.0.255", "1.0.72.7.0.255", "1.0.31.7.0.255", "1.0.14.7.0.255", "1.0.1.7.0.255"};
    std::vector<std::unique_ptr<dlms::TQxDLMSObject>> objects;
    std::vector<std::pair<const dlms::TQxDLMSObject*, int32_t>> pairs;
    for (const char* ln : registers) {
        // The objects vector owns the descriptors; pairs holds raw pointers into it, so objects
        // must outlive the ReadList call.
        objects.push_back(std::make_unique<dlms::TQxDLMSObject>(3, 0, ln));
        pairs.push_back({objects.back().get(), 2});
    }
    // One request carries all ten descriptors; the answer array keeps the request order, so index
    // 0 is 1.0.1.8.0.255 and index 9 is 1.0.1.7.0.255.
    auto& list = client.Exchange(client.FClient.ReadList(pairs));
    ASSERT_EQ(list.FValue.AsArray().size(), 10u);
    EXPECT_EQ(U(list.FValue.AsArray()[0]), 1234567u);
    EXPECT_EQ(U(list.FValue.AsArray()[9]), 1500u);

    // The object list is far above 256 bytes: block transfer (get next) over HDLC segments.
    EXPECT_EQ(client.Get("0.0.40.0.0.255", 15, 2).AsArray().size(), 18u);

    struct TError {
        const char* ln;
        uint16_t classId;
        int attribute;
        const char* result;
    } errors[] = {
        {"1.0.99.99.0.255", 3, 2, "data-access-result 4"},  // object undefined
        {"0.0.1.0.0.255", 3, 2, "data-access-result 9"},    // class inconsistent
        {"1.0.1.8.0.255", 3, 9, "data-access-result 4"},    // no such attribute
        {"0.0.40.0.0.255", 15, 7, "data-access-result 3"},  // the secret is not readable
    };
    // EXPECT_EQ compares the whole message, so each Get must throw exactly that data-access-result
    // text.
    for (const auto& e : errors) EXPECT_EQ(errortest::MessageOf([&] { client.Get(e.ln, e.classId, e.attribute); }), e.result) << e.ln;
}

TEST(SimServices, ProfileGrowsWithTimeAndAnswersByEntryAndByRange) {
    TSimRunner sim(Options(TSimLinkKind::Wrapper));
    TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, 16, 1);
    client.Open();
    // Attribute 7 of a profile is the number of entries in use.
    EXPECT_EQ(U(client.Get("1.0.99.1.0.255", 7, 7)), 97u);  // 96 of history and the capture at t0
    // Two hours add 8 captures (97 to 105), so the capture period is 7200 s / 8 = 900 s, which is
    // also the step the writer waits for at the end.
    sim.FClock.Advance(2 * 3600 * 1000);
    EXPECT_EQ(U(client.Get("1.0.99.1.0.255", 7, 7)), 105u);

    // By entry: entries 104 and 105, all columns.
    auto& byEntry = client.Exchange(client.FClient.ReadRowsByEntry(TDlmsValue("1.0.99.1.0.255"), {}, 104, 2));
    ASSERT_EQ(byEntry.FValue.AsArray().size(), 2u);
    ASSERT_EQ(byEntry.FValue.AsArray()[1].AsArray().size(), 3u);
    // Column 1 is the energy register: two hours at 1500 per hour adds 3000.
    EXPECT_EQ(U(byEntry.FValue.AsArray()[1].AsArray()[1]), 1234567u + 3000u);  // captured at t0 + 2 h

    // By range on the clock column: t0 - 1 h to t0, the register column only.
    TQxByteBuffer range;
    // Range selector 1, followed in order by the restricting-column description, the from limit,
    // the to limit and the selected-column list.
    range.SetUInt8(1);
    range.SetArray(Bytes("0204 0204 120008 0906 0000010000FF 0F02 120000"));
    // Each limit is written as tag 9 with length 12 in front of the 12-byte date-time.
    range.SetUInt8(9);
    range.SetUInt8(12);
    metersim::PutDateTime(range, kT0 - 3600 * 1000, 60);
    range.SetUInt8(9);
    range.SetUInt8(12);
    metersim::PutDateTime(range, kT0, 60);
    range.SetArray(Bytes("0101 0204 120003 0906 0100010800FF 0F02 120000"));
    const auto rows = client.Get("1.0.99.1.0.255", 7, 2, &range).AsArray();
    // With a 900 s period, the hour from t0 - 1 h to t0 holds captures at -60, -45, -30, -15 and 0
    // minutes: 5 rows, with the oldest one 1500 below the value at t0.
    ASSERT_EQ(rows.size(), 5u);
    ASSERT_EQ(rows[4].AsArray().size(), 1u);
    EXPECT_EQ(U(rows[4].AsArray()[0]), 1234567u);
    EXPECT_EQ(U(rows[0].AsArray()[0]), 1234567u - 1500u);
    // The same range with the limits as date-time values (tag 25) instead of octet strings.
    TQxByteBuffer tagged;
    tagged.SetUInt8(1);
    tagged.SetArray(Bytes("0204 0204 120008 0906 0000010000FF 0F02 120000"));
    // Tag 25 carries no length byte, because a date-time always has 12 bytes.
    tagged.SetUInt8(25);
    metersim::PutDateTime(tagged, kT0 - 3600 * 1000, 60);
    tagged.SetUInt8(25);
    metersim::PutDateTime(tagged, kT0, 60);
    tagged.SetArray(Bytes("0101 0204 120003 0906 0100010800FF 0F02 120000"));
    const auto taggedRows = client.Get("1.0.99.1.0.255", 7, 2, &tagged).AsArray();
    ASSERT_EQ(taggedRows.size(), 5u);
    EXPECT_EQ(U(taggedRows[4].AsArray()[0]), 1234567u);

    // Reset empties the buffer (class 7, method 1) for a client that may write; captures go on afterwards.
    TSimClient writer(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, 17, 1);
    writer.FClient.SetAuthentication(dlms::atLow);
    writer.FClient.SetPassword(TBytes{'1', '2', '3', '4', '5', '6', '7', '8'});
    writer.Open();
    // The reset takes a single integer 0 as its parameter; FError 0 means the action succeeded.
    EXPECT_EQ(writer.Exchange(writer.FClient.Method(TDlmsValue("1.0.99.1.0.255"), 7, 1, TDlmsValue(int8_t{0}), dlms::dtInteger)).FError, 0);
    EXPECT_EQ(U(writer.Get("1.0.99.1.0.255", 7, 7)), 0u);
    // One capture period (900 s) after the reset gives exactly one new entry.
    sim.FClock.Advance(900 * 1000);
    EXPECT_EQ(U(writer.Get("1.0.99.1.0.255", 7, 7)), 1u);
}

namespace {

// A set-request built by the engine's PDU builder (the client has no write service of its own).
std::vector<TBytes> SetRequest(dlms::TQxDLMSClient& c, uint16_t classId, const std::string& ln, int attribute,
                               const TBytes& value) {
    // The attribute descriptor: class id, six-byte logical name, attribute id, then 0 for no
    // selective access.
    TQxByteBuffer descriptor;
    descriptor.SetUInt16(classId);
    descriptor.SetArray(dlms::TQxCommon::GetLogicalName(ln));
    descriptor.SetUInt8(static_cast<uint8_t>(attribute));
    descriptor.SetUInt8(0);
    // value must already carry its own data-type tag; it is copied as is after the descriptor.
    TQxByteBuffer data(value);
    // Resets the block index first, so each request's block numbering starts over; otherwise a
    // multi-block set would continue the previous numbering.
    c.Settings().ResetBlockIndex();
    dlms::TQxDLMSLNParameters p(&c.Settings(), 0, 0xC1, 1, &descriptor, &data);
    // Returns one message, or several when the value does not fit the settings' FMaxPduSize, as
    // the clock set shows.
    return dlms::TQxDLMS::GetLnMessages(p);
}

}  // namespace

TEST(SimServices, SetActionAndWriteRights) {
    TSimRunner sim(Options(TSimLinkKind::Hdlc));
    TSimClient reader(TLine::Tcp(sim.Port()), TInterfaceType::HDLC, 16, 1);
    reader.Open();
    // Client 16 has no write right, so even a well-formed value is refused with 3.
    EXPECT_EQ(reader.Exchange(SetRequest(reader.FClient, 1, "0.0.96.14.0.255", 2, {0x11, 0x02})).FError, 3);

    TSimClient writer(TLine::Tcp(sim.Port()), TInterfaceType::HDLC, 17, 1);
    writer.FClient.SetAuthentication(dlms::atLow);
    writer.FClient.SetPassword(TBytes{'1', '2', '3', '4', '5', '6', '7', '8'});
    writer.Open();
    struct TCase {
        uint16_t classId;
        const char* ln;
        int attribute;
        const char* value;
        int result;
    } cases[] = {
        {1, "0.0.96.14.0.255", 2, "1102", 0},
        {1, "0.0.96.14.0.255", 2, "1202", 12},       // wrong type
        {1, "0.0.96.1.0.255", 2, "0A0131", 3},       // read-only
        {3, "1.0.1.8.0.255", 2, "0600000001", 3},    // read-only register
        {3, "1.0.1.7.0.255", 2, "05FFFFFFFF", 0},    // writable register
        {1, "0.0.96.14.0.255", 2, "11", 12},         // cut short
    };
    // Cases run in order on one association; only the first case and the writable-register case
    // change a value.
    for (const auto& c : cases)
        EXPECT_EQ(writer.Exchange(SetRequest(writer.FClient, c.classId, c.ln, c.attribute, Bytes(c.value))).FError, c.result)
            << c.ln << " " << c.value;
    // The value 2 comes from the first case; the wrong-type and cut-short writes that follow did
    // not change it.
    EXPECT_EQ(U(writer.Get("0.0.96.14.0.255", 1, 2)), 2u);
    // The all-ones value written to the writable register reads back as -1.
    EXPECT_EQ(writer.Get("1.0.1.7.0.255", 3, 2).AsInt64(), -1);

    // A set that exceeds the PDU size goes in blocks: the clock, one hour ahead.
    TQxByteBuffer time;
    time.SetUInt8(9);
    time.SetUInt8(12);
    metersim::PutDateTime(time, kT0 + 3600 * 1000, 60);
    // The small PDU size applies only while the request is built, forcing it into blocks; it is
    // restored before the exchange so the answers are not limited.
    writer.FClient.Settings().FMaxPduSize = 20;
    const auto blocks = SetRequest(writer.FClient, 8, "0.0.1.0.0.255", 2, time.ToArray());
    writer.FClient.Settings().FMaxPduSize = 1024;
    EXPECT_GT(blocks.size(), 1u);
    // One Exchange sends every block; the result checked is that of the final answer.
    EXPECT_EQ(writer.Exchange(blocks).FError, 0);
    const TBytes clock = writer.Get("0.0.1.0.0.255", 8, 2).AsBytes();
    ASSERT_EQ(clock.size(), 12u);
    // Byte 5 of the 12-byte date-time is the hour, after two year bytes, month, day and weekday.
    EXPECT_EQ(clock[5], 2);  // 01:00 UTC is 02:00 local at UTC+1

    // Register reset (method 1).
    EXPECT_EQ(writer.Exchange(writer.FClient.Method(TDlmsValue("1.0.1.8.0.255"), 3, 1, TDlmsValue(int8_t{0}), dlms::dtInteger)).FError, 0);
    EXPECT_EQ(U(writer.Get("1.0.1.8.0.255", 3, 2)), 0u);
    // Client 16 gets the same result 3 for an action as for a forbidden set.
    EXPECT_EQ(reader.Exchange(reader.FClient.Method(TDlmsValue("1.0.1.8.2.255"), 3, 1, TDlmsValue(int8_t{0}), dlms::dtInteger)).FError, 3);
}

TEST(SimShortNames, ObjectListAndReadsByShortName) {
    TSimRunner sim(Options(TSimLinkKind::Wrapper));
    TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, 17, 1, false);
    client.FClient.SetAuthentication(dlms::atLow);
    client.FClient.SetPassword(TBytes{'1', '2', '3', '4', '5', '6', '7', '8'});
    client.FClient.SetMaxReceivePDUSize(200);  // the list comes in read-response blocks
    // Adds conformance bit 11 to the proposal before Open.
    client.FClient.Settings().FProposedConformance |= 1u << 11;
    client.Open();
    auto& r = client.Exchange({client.FClient.GetObjectsRequest()});
    const auto list = r.FValue.AsArray();
    ASSERT_EQ(list.size(), 18u);  // every object but the logical-name association
    uint16_t energy = 0;
    // The client has no name-to-short-name mapping of its own, so the short name is taken from the
    // simulator's object table; 0 means not found.
    for (const auto& o : sim.FMeter->FDevices[0]->FObjects)
        if (o->LogicalNameText() == "1.0.1.8.0.255") energy = o->FShortName;
    ASSERT_NE(energy, 0);
    auto& value = client.Exchange(client.FClient.Read(TDlmsValue(energy), 3, 2));
    EXPECT_EQ(U(value.FValue), 1234567u);
    auto& unit = client.Exchange(client.FClient.Read(TDlmsValue(energy), 3, 3));
    EXPECT_EQ(U(unit.FValue.AsArray()[1]), 30u);
    // Register reset through the write-request to the method's address.
    EXPECT_EQ(client.Exchange(client.FClient.Method(TDlmsValue(energy), 3, 1, TDlmsValue(int8_t{0}), dlms::dtInteger)).FError, 0);
    // The reset through the write-request is only proven by reading 0 back.
    EXPECT_EQ(U(client.Exchange(client.FClient.Read(TDlmsValue(energy), 3, 2)).FValue), 0u);
}

TEST(SimFaults, RulesParseAndRepeatWithTheSeed) {
    struct TCase {
        const char* text;
        bool ok;
    } cases[] = {{"drop@3", true},      {"delay=250%0.5", true}, {"garbage=8@1", true}, {"cut%1", true},
                 {"exception@2", true}, {"dm%0", true},          {"corrupt", false},    {"drop@0", false},
                 {"drop%1.5", false},   {"fire@2", false},       {"drop=5@2", false},   {"delay=x@1", false}};
    for (const auto& c : cases) {
        metersim::TFaultRule rule;
        std::string error;
        EXPECT_EQ(metersim::ParseFaultRule(c.text, rule, error), c.ok) << c.text << " " << error;
    }
    std::vector<metersim::TFaultRule> rules(1);
    std::string error;
    // A 30 % drop chance per request.
    ASSERT_TRUE(metersim::ParseFaultRule("drop%0.3", rules[0], error));
    auto run = [&](uint64_t seed) {
        metersim::TSimFaults f(rules, seed, 1);
        std::string s;
        // 200 draws are encoded as a string of 1 for drop and 0 for anything else, so whole
        // sequences can be compared.
        for (int i = 0; i < 200; ++i) s += f.Next().FKind == metersim::TFaultKind::Drop ? '1' : '0';
        return s;
    };
    // The same seed must give the same sequence and a different seed a different one; otherwise
    // fault runs could not be repeated.
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
    const std::string seven = run(7);
    const auto drops = std::count(seven.begin(), seven.end(), '1');
    // 200 draws at 0.3 average 60 drops; 31 to 89 passes and leaves room for chance.
    EXPECT_GT(drops, 30);
    EXPECT_LT(drops, 90);
}

TEST(SimFaults, EachFaultReachesTheClient) {
    struct TCase {
        const char* rule;
        TSimLinkKind kind;
        const char* expect;  // what the second request (the read) ends in
    } cases[] = {
        {"exception@2", TSimLinkKind::Wrapper, "exception"},
        {"drop@2", TSimLinkKind::Wrapper, "timeout"},
        {"cut@2", TSimLinkKind::Wrapper, "closed"},
        {"garbage=40@2", TSimLinkKind::Wrapper, "value"},
        {"delay=300@2", TSimLinkKind::Wrapper, "late value"},
        {"dm@3", TSimLinkKind::Hdlc, "dm"},
        {"corrupt@3", TSimLinkKind::Hdlc, "broken"},
        {"garbage=40@3", TSimLinkKind::Hdlc, "value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        TSimServerOptions o = Options(c.kind);
        o.FFaults.resize(1);
        std::string error;
        ASSERT_TRUE(metersim::ParseFaultRule(c.rule, o.FFaults[0], error));
        TSimRunner sim(o);
        const bool hdlc = c.kind == TSimLinkKind::Hdlc;
        TSimClient client(TLine::Tcp(sim.Port()), hdlc ? TInterfaceType::HDLC : TInterfaceType::WRAPPER, 16, 1);
        client.Open();
        const auto start = std::chrono::steady_clock::now();
        std::string outcome;
        try {
            // The 600 timeout is longer than the 300 delay case and short enough to end the drop
            // case quickly.
            auto& r = client.Exchange(client.FClient.Read(TDlmsValue("1.0.1.8.0.255"), 3, 2), 600);
            // An FError of -4 is what the dm case is expected to return.
            if (r.FError == -4) outcome = "dm";
            else if (U(r.FValue) == 1234567u) outcome = "value";
        } catch (const dlms::TQxDLMSExceptionResponse&) {
            outcome = "exception";
        } catch (const dlms::TQxDLMSException& e) {
            // A CRC mismatch becomes "broken"; any other engine message is kept verbatim, so the
            // expect text must match it exactly, such as "timeout" or "closed".
            outcome = std::string(e.what()) == "Wrong CRC." ? "broken" : e.what();
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (std::string(c.expect) == "late value") {
            EXPECT_EQ(outcome, "value");
            // 290 leaves 10 ms of slack under the injected 300 ms delay.
            EXPECT_GE(ms, 290);
        } else if (std::string(c.expect) == "broken") {
            // A changed byte either fails a check sequence or breaks the frame so it never completes.
            EXPECT_TRUE(outcome == "broken" || outcome == "timeout") << outcome;
        } else {
            EXPECT_EQ(outcome, c.expect);
        }
    }
}

TEST(SimTrace, DumpDecodesEveryTracedFrame) {
    struct TCase {
        const char* name;
        TSimLinkKind kind;
        int32_t client;
        const char* dumpOptions;
    } cases[] = {
        {"HDLC, blocks and segments", TSimLinkKind::Hdlc, 16, ""},
        {"wrapper, GMAC and ciphering", TSimLinkKind::Wrapper, 48,
         "--key 000102030405060708090A0B0C0D0E0F --auth-key D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSimRunner sim(Options(c.kind));
        const bool hdlc = c.kind == TSimLinkKind::Hdlc;
        TSimClient client(TLine::Tcp(sim.Port()), hdlc ? TInterfaceType::HDLC : TInterfaceType::WRAPPER, c.client, 1);
        if (c.client == 48) {
            client.FClient.SetAuthentication(dlms::atHighGMAC);
            client.FClient.GetCiphering()->SetSecurity(dlms::TSecurity::AuthenticationEncryption);
        } else {
            // Only the HDLC case limits the PDU size, so its trace holds block transfers as well
            // as segments.
            client.FClient.SetMaxReceivePDUSize(256);
        }
        client.Open();
        client.Get("0.0.40.0.0.255", 15, 2);
        client.Get("1.0.99.1.0.255", 7, 2);
        client.Exchange({client.FClient.DisconnectRequest()});
        const auto trace = sim.Trace();
        // More than six lines: the association, two reads and the disconnect each add at least a
        // request and an answer.
        ASSERT_GT(trace.size(), 6u);
        // Each case overwrites the same file, so only the current case's trace is decoded.
        const std::string path = ::testing::TempDir() + "sim_trace.hex";
        {
            std::ofstream f(path);
            for (const auto& line : trace) f << line << "\n";
        }
        // The tool reads the trace from standard input and its output is thrown away; only its
        // exit status counts. The trailing space in the wrapper options keeps them apart from the
        // redirection.
        const std::string command = std::string(DLMSDUMP) + " " + c.dumpOptions + "< " + path + " > /dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // Every traced line must carry the "# c" marker.
        for (const auto& line : trace) EXPECT_NE(line.find("# c"), std::string::npos) << line;
    }
}

TEST(SimCommandLine, PrintsReadyOnceAndStopsOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        int out[2];
        // out[0] is the read end kept by the test; out[1] becomes the child's standard output.
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // In the child, standard output goes to the pipe; _exit(127) runs only if execl fails
            // to start the simulator.
            dup2(out[1], 1);
            close(out[0]);
            execl(METER_SIM, METER_SIM, "--hdlc", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent closes its write end, so read sees end-of-file once the child exits.
        close(out[1]);
        std::string text;
        char buf[256];
        // Reads until the first newline or 20 s, polling in 500 ms steps so a silent child cannot
        // block the test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 500) > 0) {
                const ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                text.append(buf, static_cast<std::size_t>(n));
            }
        }
        // The ready line must start at offset 0; the prefix is 20 characters, so substr(20) starts
        // at the port and stoi stops at the newline.
        ASSERT_EQ(text.rfind("READY tcp:127.0.0.1:", 0), 0u) << text;
        const uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(20)));
        TSimClient client(TLine::Tcp(port), TInterfaceType::HDLC, 16, 1);
        client.Open();
        EXPECT_EQ(Text(client.Get("0.0.42.0.0.255", 1, 2)), "SIM0000000017");
        // Each signal must stop the simulator with exit status 0.
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

// The client's whole association with short names and every high-level mechanism: its answer goes out as a
// read with parameters of method 8 of the association, and the meter's answer comes back as the read's data.
TEST(SimShortNames, HighLevelAuthenticationEveryMechanism) {
    struct TCase {
        int32_t client;
        dlms::TAuthentication auth;
        const char* password;
        const char* error;  // empty: associated
    } cases[] = {
        {18, dlms::atHigh, "0123456789ABCDEF", ""},
        {19, dlms::atHighMD5, "md5-secret", ""},
        {20, dlms::atHighSHA1, "sha1-secret", ""},
        {21, dlms::atHighSHA256, "sha256-secret", ""},
        {22, dlms::atHighGMAC, "", ""},
        {19, dlms::atHighMD5, "wrong", "authentication refused: 3"},
        {21, dlms::atHighSHA256, "wrong", "authentication refused: 3"},
    };
    TSimRunner sim(Options(TSimLinkKind::Hdlc));
    // Short names come from the simulator's table, since the short-name client has no way to
    // resolve a logical name.
    uint16_t ldn = 0;
    for (const auto& o : sim.FMeter->FDevices[0]->FObjects)
        if (o->LogicalNameText() == "0.0.42.0.0.255") ldn = o->FShortName;
    ASSERT_NE(ldn, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.client) + " " + c.password);
        // Server 145 is 1 * 128 + 17: logical device 1 behind physical address 17, as in the
        // two-byte HDLC case.
        TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::HDLC, c.client, 145, false);
        client.FClient.SetAuthentication(c.auth);
        client.FClient.SetPassword(TBytes(c.password, c.password + std::strlen(c.password)));
        const std::string error = errortest::MessageOf([&] { client.Open(); });
        if (*c.error == 0) {
            ASSERT_EQ(error, "");
            // Both the HDLC and the DLMS flags must be set, so the link and the association are
            // both up after the high-level pass.
            EXPECT_EQ(client.FClient.Settings().FConnected, dlms::csHdlc | dlms::csDlms);
            EXPECT_EQ(Text(client.Exchange(client.FClient.Read(TDlmsValue(ldn), 1, 2)).FValue), "SIM0000000017");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// The meter takes the client's answer by a write as well; that route carries no answer back.
TEST(SimShortNames, HighLevelAuthenticationByWrite) {
    TSimRunner sim(Options(TSimLinkKind::Wrapper));
    const TBytes secret{'m', 'd', '5', '-', 's', 'e', 'c', 'r', 'e', 't'};
    TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, 19, 1, false);
    client.FClient.SetAuthentication(dlms::atHighMD5);
    client.FClient.SetPassword(secret);
    auto& aare = client.Exchange(client.FClient.AARQRequest());
    client.FClient.ParseAAREResponse(aare.FData);
    ASSERT_TRUE(client.FClient.Settings().FIsAuthenticationRequired);
    // The answer to the challenge is the MD5 digest of the server's challenge followed by the
    // secret; the digest is always 16 bytes, matching the length byte written before it.
    TBytes own = client.FClient.Settings().FStoCChallenge;
    own.insert(own.end(), secret.begin(), secret.end());
    TQxByteBuffer parameter;
    parameter.SetUInt8(dlms::dtOctetString);
    parameter.SetUInt8(16);
    parameter.SetArray(dlms::TQxMD5::Encrypt(own));
    auto& r = client.Exchange(client.FClient.Method(TDlmsValue(uint16_t{0xFA00}), 12, 8,
                                                    TDlmsValue(parameter.ToArray()), dlms::dtOctetString));
    // An FError of 0 on its own does not prove authentication, so the read that follows must also
    // succeed.
    EXPECT_EQ(r.FError, 0);
    uint16_t ldn = 0;
    for (const auto& o : sim.FMeter->FDevices[0]->FObjects)
        if (o->LogicalNameText() == "0.0.42.0.0.255") ldn = o->FShortName;
    EXPECT_EQ(Text(client.Exchange(client.FClient.Read(TDlmsValue(ldn), 1, 2)).FValue), "SIM0000000017");
}

TEST(SimObjects, EveryAttributeOfEveryClassDecodesInTheClient) {
    TSimRunner sim(Options(TSimLinkKind::Wrapper));
    TSimClient client(TLine::Tcp(sim.Port()), TInterfaceType::WRAPPER, 16, 1);
    client.Open();
    int read = 0;
    for (const auto& o : sim.FMeter->FDevices[0]->FObjects) {
        // Every other object is read with each attribute from 1 to its count; the one attribute
        // expected to be refused is 7 of class 15.
        if (o->FClassId == 12) continue;  // the short-name association answers short-name reads only
        for (int attribute = 1; attribute <= o->AttributeCount(); ++attribute) {
            SCOPED_TRACE(o->LogicalNameText() + " class " + std::to_string(o->FClassId) + " attribute " +
                         std::to_string(attribute));
            auto& r = client.Exchange(client.FClient.Read(TDlmsValue(o->LogicalNameText()), o->FClassId, attribute));
            EXPECT_EQ(r.FError, o->FClassId == 15 && attribute == 7 ? 3 : 0);
            ++read;
        }
    }
    // More than 70 reads shows the loop really covered the classes and did not skip most objects.
    EXPECT_GT(read, 70);
    // A few values that show the classes' content.
    EXPECT_EQ(U(client.Get("1.0.1.4.0.255", 5, 8)), 900u);                 // demand register period
    EXPECT_EQ(U(client.Get("1.0.1.4.0.255", 5, 3)), 1510u);                // last average
    EXPECT_EQ(client.Get("1.0.1.6.0.255", 4, 5).AsBytes().size(), 12u);    // extended register capture time
    EXPECT_EQ(client.Get("0.0.1.0.0.255", 8, 3).AsInt64(), -60);           // clock time zone at UTC+1
    const TBytes now = client.Get("0.0.1.0.0.255", 8, 2).AsBytes();        // 2026-01-01 01:00 local
    EXPECT_EQ(Hex(now), "07EA01010401000000FFC400");
}
