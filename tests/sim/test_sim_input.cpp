// Hostile input: link procedures for frames the meter cannot accept, malformed APDUs, noise, and meter
// descriptions that cannot be used. No sockets: the link layer and the association take bytes directly.
#include <gtest/gtest.h>

#include <random>

#include "dlms/QxCiphering.h"
#include "dlms/QxFCS16.h"
#include "tests/sim/sim_support.h"
#include "tools/meter-sim/SimLink.h"

using namespace simtest;
using metersim::TSimConnection;
using metersim::TSimLinkKind;
using metersim::TSimOutput;

namespace {

// An HDLC frame from client 16 (address byte 0x21) to a one-byte server address.
TBytes Frame(uint8_t server, uint8_t control, const TBytes& info = {}, uint8_t client = 0x21) {
    // The server byte is address << 1 with the low bit set as the last address byte; client 16
    // gives (16 << 1) | 1 = 0x21.
    return metersim::ClientHdlcFrame(static_cast<uint8_t>(server << 1 | 1), client, control, info);
}

// Members are declared in the order they are built: clock comes before meter because LoadMeter
// uses it, and faults before connection.
struct TLinkFixture {
    metersim::TManualClock clock{kT0};
    std::unique_ptr<metersim::TSimMeter> meter = metersim::LoadMeter(metersim::DefaultMeterXml(), clock);
    std::vector<metersim::TFaultRule> faults;
    TSimLinkKind kind;
    std::unique_ptr<TSimConnection> connection;
    explicit TLinkFixture(TSimLinkKind k = TSimLinkKind::Hdlc) : kind(k) { Reset(); }
    // A fresh connection on the same meter: link and association state start over, but meter data
    // and the clock stay.
    void Reset() { connection = std::make_unique<TSimConnection>(*meter, kind, faults, 1, 1, false, 9600, nullptr); }
    // The control byte of the only frame answered, 0 for silence.
    TBytes Send(const TBytes& bytes) {
        // Gathers every output of one Feed into one buffer; an empty result means the meter stayed
        // silent.
        std::vector<TSimOutput> out;
        connection->Feed(bytes.data(), bytes.size(), out);
        TBytes all;
        for (auto& o : out) all.insert(all.end(), o.FBytes.begin(), o.FBytes.end());
        return all;
    }
    uint8_t Control(const TBytes& bytes) {
        const TBytes answer = Send(bytes);
        // With one-byte addresses, index 5 is the control byte after the flag, two format bytes,
        // destination and source; shorter answers count as silence (0).
        return answer.size() > 5 ? answer[5] : 0;
    }
};

}  // namespace

TEST(SimInput, HdlcLinkProcedures) {
    // The steps share one link and depend on order: each expectation assumes the state left by the
    // steps before it.
    TLinkFixture f;
    EXPECT_EQ(f.Control(Frame(1, 0x10, {0xE6, 0xE6, 0x00, 0x60, 0x00})), 0x1F) << "I-frame before SNRM: DM";
    EXPECT_EQ(f.Control(Frame(1, 0x53)), 0x1F) << "DISC while disconnected: DM";
    EXPECT_EQ(f.Control(Frame(1, 0x93, {}, 0x7F)), 0x1F) << "SNRM from an unknown client: DM";
    // No logical device 9 exists, so the frame is not for this meter and gets no answer at all.
    EXPECT_EQ(f.Control(Frame(9, 0x93)), 0) << "another logical device: silence";
    TBytes badHcs = Frame(1, 0x93);
    // Byte 6 is the first HCS byte after the control byte; flipping one bit must make the meter
    // ignore the frame.
    badHcs[6] ^= 1;
    EXPECT_EQ(f.Control(badHcs), 0) << "wrong HCS: silence";
    EXPECT_EQ(f.Control(Frame(1, 0x93, {0x81, 0x80, 0x03, 0x05, 0x03, 0x00})), 0x97) << "bad SNRM parameter: FRMR";
    const TBytes ua = f.Send(Frame(1, 0x93, {0x81, 0x80, 0x06, 0x05, 0x01, 0x40, 0x06, 0x01, 0x40}));
    ASSERT_GT(ua.size(), 8u);
    EXPECT_EQ(ua[5], 0x73);
    EXPECT_NE(simtest::Hex(ua).find("0502004006020040"), std::string::npos) << "negotiated 64 both ways: " << Hex(ua);
    // 0x12 carries send sequence 1 where 0 is expected after the UA.
    EXPECT_EQ(f.Control(Frame(1, 0x12, {0xE6, 0xE6, 0x00, 0x60, 0x00})), 0x97) << "wrong N(S): FRMR";
    EXPECT_EQ(f.Control(Frame(1, 0x93, {0x81, 0x80, 0x06, 0x05, 0x01, 0x40, 0x06, 0x01, 0x40})), 0x73)
        << "SNRM again resets the link";
    // 80 information bytes exceed the 64 just negotiated.
    EXPECT_EQ(f.Control(Frame(1, 0x10, TBytes(80, 0xE6))), 0x97) << "information longer than negotiated: FRMR";
    // A plain SNRM reconnects after each FRMR, so later steps start from a connected link.
    EXPECT_EQ(f.Control(Frame(1, 0x93)), 0x73);
    EXPECT_EQ(f.Control(Frame(1, 0x11)), 0x11) << "RR with nothing to send: RR";
    EXPECT_EQ(f.Control(Frame(1, 0x19)), 0x97) << "REJ: FRMR";
    EXPECT_EQ(f.Control(Frame(1, 0x93)), 0x73);
    EXPECT_EQ(f.Control(Frame(1, 0x10, {0x01, 0x02, 0x03})), 0x31) << "no LLC header: acknowledged, not answered";
    EXPECT_EQ(f.Control(Frame(1, 0x53)), 0x73) << "DISC: UA";
}

TEST(SimInput, MalformedApdusGetExceptionsOrResults) {
    metersim::TManualClock clock(kT0);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), clock);
    // A bare association, no link layer: APDUs go straight to Handle.
    metersim::TSimAssociation a(*meter, *meter->FDevices[0], *meter->Client(16));
    // The AARQ must be accepted first, so every malformed request that follows is judged inside an
    // association.
    const TBytes aare = a.Handle(Bytes("601DA109060760857405080101BE10040E01000000065F1F0400001E5DFFFF"));
    ASSERT_GT(aare.size(), 20u);
    EXPECT_EQ(Hex(TBytes(aare.begin() + 13, aare.begin() + 27)), "A203020100A305A103020100BE10");
    struct TCase {
        const char* request;
        const char* answerPrefix;
    } cases[] = {
        {"C0", "D80103"},                                      // cut after the tag
        {"C001C1000301000108", "D80103"},                      // descriptor cut short
        {"C001C100030100010800FF0200FF", "D80103"},            // bytes after the request
        {"C001C100030100010800FF0201", "D80103"},              // access flag without a selector
        {"C001C100030100010800FF020102", "D80103"},            // selector without parameters
        {"C003C184FFFFFFFF", "D80103"},                        // list count beyond the bytes
        {"C003C100", "D80103"},                                // empty list
        {"C002C100000001", "C401C10110"},                      // next block without a long get
        {"C004C1", "D80102"},                                  // unknown get type
        {"C101C100010000600E00FF0200", "C501C1"},              // set without a value: a result
        {"C301C1000F0000280000FF0101", "D80103"},              // method parameter missing
        {"C301C1000F0000280000FF01010909", "D80103"},          // parameter longer than the PDU
        {"C001C100070100630100FF0201020204", "D80103"},        // selective access parameters cut short
        {"C001C100070100630100FF020102020406000000010600000002120001", "D80103"},
        {"C001C100070100630100FF020103020406000000010600000002120001120000", "C401C1010D"},  // no such selector: result
        {"0501020100", "D80102"},                              // short-name read in a logical-name association
        {"FF", "D80202"},                                      // unknown service
        {"C8", "D80102"},                                      // ciphered in a plain association
        {"62", "D80103"},                                      // release cut short
    };
    for (const auto& c : cases) {
        // Only the prefix is checked, with rfind at 0, so the answers may carry more bytes after
        // it.
        const std::string answer = Hex(a.Handle(Bytes(c.request)));
        EXPECT_EQ(answer.rfind(c.answerPrefix, 0), 0u) << c.request << " -> " << answer;
    }
    // Selective access by entry on a profile, with a request for an attribute it does not allow.
    EXPECT_EQ(Hex(a.Handle(Bytes("C001C100030100010800FF020102020406000000010600000002120001120000"))),
              "C401C1010D");
}

TEST(SimInput, NoiseNeverCrashesAnyLink) {
    // A fixed seed makes a failing round repeat exactly.
    std::mt19937 random(12345);
    const TBytes valid[] = {
        Frame(1, 0x93),
        Frame(1, 0x10, Bytes("E6E600601DA109060760857405080101BE10040E01000000065F1F0400001E5DFFFF")),
        Frame(1, 0x32, Bytes("E6E600C001C100030100010800FF0200")),
        Bytes("0001001000010020601DA109060760857405080101BE10040E01000000065F1F0400001E5DFFFF"),
        Bytes("000100100001000DC001C100030100010800FF0200"),
    };
    // Every link kind receives all five messages, HDLC frames and wrapper messages alike, so each
    // link also sees input meant for the other.
    for (TSimLinkKind kind : {TSimLinkKind::Hdlc, TSimLinkKind::Wrapper, TSimLinkKind::Serial}) {
        TLinkFixture f(kind);
        for (int round = 0; round < 300; ++round) {
            // Each round starts a fresh connection, so one round's broken state cannot hide the
            // next round's input.
            f.Reset();
            for (const TBytes& v : valid) {
                TBytes b = v;
                // Zero to three mutations per message: overwrite a byte, delete one or insert one.
                const int mutations = static_cast<int>(random() % 4);
                // The empty check keeps random() % b.size() from dividing by zero after deletions.
                for (int m = 0; m < mutations && !b.empty(); ++m) {
                    switch (random() % 3) {
                    case 0: b[random() % b.size()] = static_cast<uint8_t>(random()); break;
                    case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(random() % b.size())); break;
                    default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(random() % b.size()), static_cast<uint8_t>(random())); break;
                    }
                }
                f.Send(b);
            }
        }
    }
    // The test passes by finishing: a crash, or an exception out of Feed, fails it.
    SUCCEED();
}

TEST(SimInput, UnusableMeterDescriptionsAreRefused) {
    struct TCase {
        const char* xml;
        const char* message;
    } cases[] = {
        {"<meter", "not XML"},
        {"<other/>", "root element must be <meter>"},
        {"<meter/>", "at least one <device>"},
        {"<meter><device><data ln='1.2.3' type='unsigned'/></device></meter>", "six decimal groups"},
        {"<meter><device><data ln='1.0.1.8.0.256' type='unsigned'/></device></meter>", "above 255"},
        {"<meter><device><data ln='0.0.1.0.0.255' type='unsigned' value='300'/></device></meter>", "from 0 to 255"},
        {"<meter><device><data ln='0.0.1.0.0.255' type='thing'/></device></meter>", "unknown type"},
        {"<meter><device><register ln='1.0.1.8.0.255' type='octet-string'/></device></meter>", "numeric type"},
        {"<meter><device><profile ln='1.0.99.1.0.255'><column class='3' ln='1.0.1.8.0.255'/></profile></device></meter>",
         "does not have"},
        {"<meter><device><profile ln='1.0.99.1.0.255'/></device></meter>", "at least one column"},
        {"<meter><client address='16' auth='low'/><device/></meter>", "needs a password"},
        {"<meter><client address='16' auth='magic'/><device/></meter>", "unknown auth"},
        {"<meter system-title='0102'><device/></meter>", "8 bytes"},
        {"<meter><device><data ln='0.0.1.0.0.255' sn='0x101' type='unsigned'/></device></meter>", "multiple of 8"},
        {"<meter><device><gadget ln='0.0.1.0.0.255'/></device></meter>", "unknown object kind"},
        {"<meter><device logical='1'/><device logical='1'/></meter>", "used twice"},
    };
    metersim::TManualClock clock(kT0);
    for (const auto& c : cases) {
        std::string error;
        try {
            metersim::LoadMeter(c.xml, clock);
        } catch (const metersim::ESimConfig& e) {
            error = e.what();
        }
        // If LoadMeter does not throw, error stays empty and the substring search fails.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.xml << " -> " << error;
    }
}

TEST(SimInput, DedicatedKeyCipheringFromTheInitiateRequest) {
    metersim::TManualClock clock(kT0);
    auto meter = metersim::LoadMeter(
        "<meter><client address='16' auth='none'/><device><register ln='1.0.1.8.0.255' value='5'/></device></meter>", clock);
    metersim::TSimAssociation a(*meter, *meter->FDevices[0], *meter->Client(16));
    const TBytes title{'Q', 'X', 'C', 'L', 'I', 'E', 'N', 'T'};
    const TBytes dedicated = Bytes("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    dlms::TQxCiphering global(title);
    global.SetSecurity(dlms::TSecurity::AuthenticationEncryption);
    // Initiate request with a dedicated key, protected with the global key.
    TBytes initiate = Bytes("010110");
    initiate.insert(initiate.end(), dedicated.begin(), dedicated.end());
    const TBytes tail = Bytes("0000065F1F0400001E5DFFFF");
    initiate.insert(initiate.end(), tail.begin(), tail.end());
    const TBytes glo = global.Encrypt(0x21, title, initiate);
    TBytes aarq = Bytes("6000A109060760857405080103A60A0408");
    aarq.insert(aarq.end(), title.begin(), title.end());
    aarq.push_back(0xBE);
    // The user-information length is the inner octet string plus its tag and length byte; both are
    // single-byte lengths, so they only hold for short ciphered initiates.
    aarq.push_back(static_cast<uint8_t>(glo.size() + 2));
    aarq.push_back(0x04);
    aarq.push_back(static_cast<uint8_t>(glo.size()));
    aarq.insert(aarq.end(), glo.begin(), glo.end());
    // The AARQ length is patched once the body is known: total size minus the tag and length
    // bytes.
    aarq[1] = static_cast<uint8_t>(aarq.size() - 2);
    const std::string aare = Hex(a.Handle(aarq));
    EXPECT_NE(aare.find("A203020100"), std::string::npos) << aare;
    EXPECT_NE(aare.find("A40A0408" + Hex(meter->FSystemTitle)), std::string::npos) << aare;
    EXPECT_NE(aare.find("042128"), std::string::npos) << "a glo-initiate-response: " << aare;

    // A ded-get-request, answered with a ded-get-response under the dedicated key.
    dlms::TQxCiphering ded(title);
    ded.SetSecurity(dlms::TSecurity::AuthenticationEncryption);
    ded.SetBlockCipherKey(dedicated);
    // The dedicated context starts its own counter at 10.
    ded.SetInvocationCounter(10);
    const TBytes request = ded.Encrypt(0xD0, title, Bytes("C001C100030100010800FF0200"));
    const TBytes answer = a.Handle(request);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 0xD4);
    dlms::TQxByteBuffer b(answer);
    dlms::TQxCiphering reader(title);
    // The answer is read back with the meter's system title and the dedicated key, proving the
    // meter used that key rather than the global one.
    reader.Decrypt(meter->FSystemTitle, dedicated, b);
    EXPECT_EQ(Hex(b.ToArray()), "C401C1000600000005");
    // The same request again is a replay; a glo request under the global key still works.
    EXPECT_EQ(Hex(a.Handle(request)), "D801060000000B");
    // Set to 20 so the glo request carries a newer counter than the initiate did.
    global.SetInvocationCounter(20);
    const TBytes gloAnswer = a.Handle(global.Encrypt(0xC8, title, Bytes("C001C100030100010800FF0200")));
    ASSERT_FALSE(gloAnswer.empty());
    EXPECT_EQ(gloAnswer[0], 0xCC);
}

// The meter offers only services it serves (no block transfer with action: actions are served in their
// normal form only), and attribute 4 of its association names the application context agreed: the one
// with ciphering even when the initiate itself came unprotected.
TEST(SimInput, AssociationOffersWhatItServesAndReportsTheContextAgreed) {
    metersim::TManualClock clock(kT0);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), clock);
    const TBytes title{'Q', 'X', 'C', 'L', 'I', 'E', 'N', 'T'};
    // Context 3 needs a calling AP title in the AARQ; context 1 goes without one.
    for (uint8_t context : {1, 3}) {
        SCOPED_TRACE(context);
        metersim::TSimAssociation a(*meter, *meter->FDevices[0], *meter->Client(16));
        // Every conformance bit proposed.
        TBytes aarq = Bytes("6000A10906076085740508010" + std::to_string(context));
        if (context == 3) {
            const TBytes calling = Bytes("A60A0408");
            aarq.insert(aarq.end(), calling.begin(), calling.end());
            aarq.insert(aarq.end(), title.begin(), title.end());
        }
        const TBytes user = Bytes("BE10040E01000000065F1F0400FFFFFFFFFF");
        aarq.insert(aarq.end(), user.begin(), user.end());
        // Length patched as in the ciphered test: size minus the tag and length bytes.
        aarq[1] = static_cast<uint8_t>(aarq.size() - 2);
        const TBytes aare = a.Handle(aarq);
        const std::string hex = Hex(aare);
        ASSERT_NE(hex.find("A203020100"), std::string::npos) << hex;
        const std::size_t at = hex.find("0800065F1F0400");
        ASSERT_NE(at, std::string::npos) << hex;
        // The marker is 14 hex characters long; the 6 that follow are the three conformance
        // octets.
        const TBytes octets = Bytes(hex.substr(at + 14, 6));
        uint32_t negotiated = 0;
        for (int k = 0; k < 24; ++k)
            if (octets[k / 8] & (0x80 >> (k % 8))) negotiated |= 1u << k;
        EXPECT_EQ(negotiated & metersim::kConfBlockAction, 0u) << "block transfer with action is not served";
        // Everything is proposed, so the answer must be the meter's own logical-name set, minus
        // general protection when context 1 was asked for.
        EXPECT_EQ(negotiated, metersim::kConformanceLN & (context == 3 ? ~0u : ~metersim::kConfGeneralProtection));
        // An action with its parameters in a first block is what the offer would have allowed.
        EXPECT_EQ(a.Handle(Bytes("C302C10009000019090400FF0100")).at(0), 0xD8) << "refused";

        // Attribute 4 of the association: 2.16.756.5.8.1.context.
        const std::string answer = Hex(a.Handle(Bytes("C001C1000F0000280000FF0400")));
        // The last digit of the expected answer is the context that was agreed.
        EXPECT_EQ(answer, "C401C1000207110211101202F4110511081101110" + std::to_string(context)) << answer;
    }
}
