// Request PDU building: logical- and short-name requests, invoke ids, blocks within the negotiated PDU
// size, link-specific headers, and the requests for more data.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dlms/QxCiphering.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSLNParameters.h"
#include "dlms/QxDLMSSNParameters.h"
#include "dlms/QxReplyData.h"
#include "test_hdlc_support.h"
#include "tests/dlms/test_errors.h"

using errortest::MessageOf;

using namespace dlms;
using namespace framingtest;

namespace {

// Returns the same settings object, so a caller can chain one more field assignment, as in
// Client(s, ...).FMaxPduSize = ....
TQxDLMSSettings& Client(TQxDLMSSettings& s, TInterfaceType type, bool ln = true)
{
    s.FClientAddress = 16;
    s.FServerAddress = 1;
    s.FInterfaceType = type;
    s.FUseLogicalNameReferencing = ln;
    return s;
}

// Attribute descriptor passed as the request body; in every expected PDU it follows the command,
// type and invoke bytes unchanged.
const char* kRegisterValue = "00 03 01 00 01 08 00 FF 02 00";

} // namespace

TEST(LnRequest, GetNormalOnEveryLink)
{
    // The wrapper header is version 00 01, source 00 10 (client 16), destination 00 01 (server 1)
    // and length 00 0D, the 13 bytes of C0 01 C1 plus the 10 descriptor bytes. HDLC adds a frame
    // header, the LLC bytes E6 E6 00, and a trailing check sequence and flag.
    struct {
        const char* name;
        TInterfaceType type;
        const char* hex;
    } cases[] = {
        {"bare PDU", TInterfaceType::PDU, "C0 01 C1 00 03 01 00 01 08 00 FF 02 00"},
        {"wrapper", TInterfaceType::WRAPPER, "00 01 00 10 00 01 00 0D C0 01 C1 00 03 01 00 01 08 00 FF 02 00"},
        {"HDLC", TInterfaceType::HDLC,
         "7E A0 19 03 21 10 7F DA E6 E6 00 C0 01 C1 00 03 01 00 01 08 00 FF 02 00 32 68 7E"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSSettings s;
        TQxByteBuffer d = Buffer(kRegisterValue);
        TQxDLMSLNParameters p(&Client(s, c.type), 0, 0xC0, 1, &d, nullptr, 0xFF);
        auto m = TQxDLMS::GetLnMessages(p);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(Hex(m[0]), c.hex);
        // Building the request records its command and type in the settings; the reply decoder
        // relies on them, as the with-list block test shows.
        EXPECT_EQ(s.FCommand, 0xC0);
        EXPECT_EQ(s.FCommandType, 1);
    }
}

TEST(LnRequest, InvokeIdAndPriority)
{
    // The byte is 0x80 for high priority plus 0x40 for a confirmed service plus the id in the low
    // four bits: high, confirmed and id 1 give 0x80 + 0x40 + 1 = 0xC1.
    struct {
        TPriority priority;
        TServiceClass service;
        uint8_t id;
        uint8_t byte;
    } cases[] = {{prHigh, scConfirmed, 1, 0xC1},
                 {prNormal, scConfirmed, 1, 0x41},
                 {prHigh, scUnConfirmed, 15, 0x8F},
                 {prNormal, scUnConfirmed, 0, 0x00}};
    for (auto& c : cases) {
        TQxDLMSSettings s;
        s.FPriority = c.priority;
        s.FServiceClass = c.service;
        s.SetInvokeID(c.id);
        EXPECT_EQ(TQxDLMS::GetInvokeIDPriority(s, false), c.byte);
    }
    TQxDLMSSettings s;
    // Id 16 does not fit in four bits and is refused.
    EXPECT_EQ(MessageOf([&] { s.SetInvokeID(16); }), "Invalid InvokeID.");

    // With automatic increase every request carries the next id, wrapping after 15.
    Client(s, TInterfaceType::PDU).FAutoIncreaseInvokeID = true;
    std::string seen;
    for (int i = 0; i < 16; ++i) {
        TQxByteBuffer d = Buffer(kRegisterValue);
        TQxDLMSLNParameters p(&s, 0, 0xC0, 1, &d, nullptr, 0xFF);
        // Byte 2 of a bare get-request is the invoke byte. The id advances before each request, so
        // starting from 1 the sixteen requests show 2 through 15, then 0 and 1.
        seen += Hex(TBytes{TQxDLMS::GetLnMessages(p)[0][2]}) + " ";
    }
    EXPECT_EQ(seen, "C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF C0 C1 ");
}

TEST(LnRequest, NextBlockRequests)
{
    TQxDLMSSettings s;
    Client(s, TInterfaceType::PDU);
    // ReceiverReady sends the current block index and then advances it: fresh settings send block
    // 1 and leave 2. Adding rtGBT still yields a get-request-next.
    EXPECT_EQ(Hex(TQxDLMS::ReceiverReady(s, rtDataBlock)[0]), "C0 02 C1 00 00 00 01");
    EXPECT_EQ(s.FBlockIndex, 2u);
    EXPECT_EQ(Hex(TQxDLMS::ReceiverReady(s, rtDataBlock | rtGBT)[0]), "C0 02 C1 00 00 00 02");
    EXPECT_EQ(s.FBlockIndex, 3u);
    // rtNone asks for nothing and is refused.
    EXPECT_EQ(MessageOf([&] { TQxDLMS::ReceiverReady(s, rtNone); }), "Invalid receiverReady RequestTypes parameter.");

    TQxDLMSSettings hdlc;
    Client(hdlc, TInterfaceType::HDLC);
    const TBytes frame = TQxDLMS::ReceiverReady(hdlc, rtDataBlock)[0];
    // Cutting the 8 header bytes and the 3-byte trailer (check sequence and flag) leaves the LLC
    // bytes and the same get-request-next.
    EXPECT_EQ(Hex(TBytes(frame.begin() + 8, frame.end() - 3)), "E6 E6 00 C0 02 C1 00 00 00 01");

    TQxDLMSSettings sn;
    Client(sn, TInterfaceType::PDU, false);
    EXPECT_EQ(Hex(TQxDLMS::ReceiverReady(sn, rtDataBlock)[0]), "05 01 05 00 01");
    EXPECT_EQ(sn.FBlockIndex, 2u);
}

// Splits data of `size` bytes into blocks of a PDU at most maxPdu long and checks every block header.
struct BlockCase {
    const char* name;
    uint8_t command;
    uint8_t type;
    uint16_t maxPdu;
    int32_t size;
    // Expected type bytes of the first block and of every later block: 4 and 6 for action, 2 and 3
    // for set.
    uint8_t firstType, laterType;
};
const BlockCase kBlockCases[] = {
    {"action in blocks", 0xC3, 1, 64, 300, 4, 6},
    {"set in blocks", 0xC1, 1, 64, 300, 2, 3},
    {"large PDU size", 0xC1, 1, 1024, 5000, 2, 3},
    {"absurdly small PDU size", 0xC3, 1, 5, 40, 4, 6},
};

TEST(LnRequest, DataLongerThanThePduGoesInBlocks)
{
    for (const auto& c : kBlockCases) {
        SCOPED_TRACE(c.name);
        TQxDLMSSettings s;
        Client(s, TInterfaceType::PDU).FMaxPduSize = c.maxPdu;
        TBytes payload(c.size);
        // The i*7 pattern makes any lost, repeated or reordered chunk change the joined bytes.
        for (int32_t i = 0; i < c.size; ++i)
            payload[i] = static_cast<uint8_t>(i * 7);
        TQxByteBuffer d = Buffer("00 0F 00 00 28 00 00 FF 01 01");
        TQxByteBuffer data(payload);
        TQxDLMSLNParameters p(&s, 0, c.command, c.type, &d, &data, 0xFF);
        auto m = TQxDLMS::GetLnMessages(p);
        ASSERT_GE(m.size(), 2u);
        // Each block carries at least one payload byte, so there can be no more blocks than
        // payload bytes.
        ASSERT_LE(m.size(), static_cast<size_t>(c.size));
        TBytes joined;
        for (size_t i = 0; i < m.size(); ++i) {
            SCOPED_TRACE(i);
            TQxByteBuffer pdu(m[i]);
            EXPECT_EQ(pdu.GetUInt8(), c.command);
            EXPECT_EQ(pdu.GetUInt8(), i == 0 ? c.firstType : c.laterType);
            EXPECT_EQ(pdu.GetUInt8(), 0xC1);
            if (i == 0) {
                // The descriptor travels in the first block only. An action's first pblock has the method
                // descriptor alone: its "parameters present" byte (01 here) belongs to the normal request.
                TBytes descriptor = d.ToArray();
                if (c.command == 0xC3)
                    descriptor.pop_back();
                EXPECT_TRUE(pdu.Compare(descriptor));
            }
            // The last-block flag is 1 only on the final block, and block numbers run from 1
            // upward by one.
            EXPECT_EQ(pdu.GetUInt8(), i + 1 == m.size() ? 1 : 0);
            EXPECT_EQ(pdu.GetUInt32(), i + 1);
            // The length prefix must cover exactly the rest of the PDU.
            const uint32_t n = TQxCommon::GetObjectCount(pdu);
            ASSERT_EQ(static_cast<uint32_t>(pdu.Available()), n);
            const TBytes chunk = pdu.SubArray(pdu.Position(), n);
            joined.insert(joined.end(), chunk.begin(), chunk.end());
            // The size limit is checked only from 32 bytes. With maxPdu 5, the command, type,
            // invoke byte, descriptor, flag and four-byte block number alone exceed five bytes.
            if (c.maxPdu >= 32) {
                EXPECT_LE(m[i].size(), c.maxPdu);
            }
        }
        EXPECT_EQ(joined, payload);
        // FCount is back at 0 once every block has been built.
        EXPECT_EQ(s.FCount, 0u);
    }
}

TEST(LnRequest, ReleaseAndAssociationPdus)
{
    TQxDLMSSettings s;
    Client(s, TInterfaceType::PDU);
    TQxByteBuffer body = Buffer("03 80 01 00");
    TQxDLMSLNParameters release(&s, 0, 0x62, 0, &body, nullptr, 0xFF);
    // A release (0x62) is the command byte followed by the body. The association body already
    // begins with 60 and comes out unchanged, with no extra byte.
    EXPECT_EQ(Hex(TQxDLMS::GetLnMessages(release)[0]), "62 03 80 01 00");
    TQxByteBuffer aarq = Buffer("60 03 A1 01 00");
    TQxDLMSLNParameters assoc(&s, 0, 0x60, 0, &aarq, nullptr, 0xFF);
    EXPECT_EQ(Hex(TQxDLMS::GetLnMessages(assoc)[0]), "60 03 A1 01 00");
}

TEST(Requests, CipheredRequestsCarryOneLlcHeaderAndTheGloTag)
{
    const TBytes title = Bytes("4D 4D 4D 00 00 BC 61 4E");
    struct {
        const char* name;
        bool ln;
        uint32_t conformance;
        const char* start; // first bytes of the information field
    } cases[] = {
        {"logical names", true, 0, "E6 E6 00 C8"},
        {"general protection granted", true, TConformance::GeneralProtection, "E6 E6 00 DB 08 4D 4D 4D 00 00 BC 61 4E"},
        {"short names", false, 0, "E6 E6 00 25"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSSettings s;
        // Without general protection, the get-request gets the glo tag C8. With it, the DB tag is
        // followed by 08 and the 8-byte client title.
        Client(s, TInterfaceType::HDLC, c.ln).FNegotiatedConformance = c.conformance;
        auto cipher = std::make_shared<TQxCiphering>(title);
        cipher->SetSecurity(TSecurity::AuthenticationEncryption);
        s.FCipher = cipher;
        TQxByteBuffer d = Buffer(c.ln ? kRegisterValue : "02 FA 08");
        std::vector<TBytes> m;
        if (c.ln) {
            TQxDLMSLNParameters p(&s, 0, 0xC0, 1, &d, nullptr, 0xFF);
            m = TQxDLMS::GetLnMessages(p);
        } else {
            TQxDLMSSNParameters p(&s, 0x05, 1, 0xFF, &d, nullptr);
            m = TQxDLMS::GetSnMessages(p);
        }
        ASSERT_EQ(m.size(), 1u);
        // The information field lies between the 8-byte HDLC header and the 3-byte trailer.
        const std::string info = Hex(TBytes(m[0].begin() + 8, m[0].end() - 3));
        EXPECT_EQ(info.substr(0, std::string(c.start).size()), c.start);
        // Searching from index 3 skips the leading LLC header, so a second E6 E6 00 anywhere in
        // the field fails the check.
        EXPECT_EQ(info.find("E6 E6 00", 3), std::string::npos);
        // Each case has a new cipher, so one ciphered request leaves its counter at 1.
        EXPECT_EQ(cipher->InvocationCounter(), 1u);
    }
}

TEST(Requests, GloTags)
{
    // Each plain tag maps to its glo tag, for example 0x05 → 0x25 and 0xC0 → 0xC8.
    // Data-notification 0x0F becomes 0xDB, while 0x62 and 0x63 stay as they are.
    const std::pair<uint8_t, uint8_t> cases[] = {{0x05, 0x25}, {0x06, 0x26}, {0x0C, 0x2C}, {0x0D, 0x2D},
                                                 {0x0F, 0xDB}, {0x62, 0x62}, {0x63, 0x63}, {0xC0, 0xC8},
                                                 {0xC1, 0xC9}, {0xC3, 0xCB}, {0xC4, 0xCC}, {0xC5, 0xCD},
                                                 {0xC7, 0xCF}};
    for (auto [plain, glo] : cases)
        EXPECT_EQ(TQxDLMS::GetGloMessage(plain), glo) << int(plain);
    // 0xC4 + 1 + 1 = 0xC6 is not in the table and is refused.
    EXPECT_EQ(MessageOf([] { TQxDLMS::GetGloMessage(0xC4 + 1 + 1); }), "Invalid GLO command.");
}

TEST(SnRequest, ReadOfOneItem)
{
    struct {
        const char* name;
        TInterfaceType type;
        const char* hex;
    } cases[] = {
        {"wrapper: no LLC header", TInterfaceType::WRAPPER, "00 01 00 10 00 01 00 05 05 01 02 FA 08"},
        {"bare PDU", TInterfaceType::PDU, "05 01 02 FA 08"},
        {"HDLC", TInterfaceType::HDLC, "E6 E6 00 05 01 02 FA 08"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSSettings s;
        TQxByteBuffer d = Buffer("02 FA 08");
        // A read-request (0x05) with one item; the body 02 FA 08 follows the count unchanged.
        TQxDLMSSNParameters p(&Client(s, c.type, false), 0x05, 1, 0xFF, &d, nullptr);
        auto m = TQxDLMS::GetSnMessages(p);
        ASSERT_EQ(m.size(), 1u);
        // Only HDLC carries the E6 E6 00 LLC header, so only its frame header and trailer are cut
        // before comparing.
        const TBytes pdu = c.type == TInterfaceType::HDLC ? TBytes(m[0].begin() + 8, m[0].end() - 3) : m[0];
        EXPECT_EQ(Hex(pdu), c.hex);
    }
}

TEST(SnRequest, WriteLongerThanThePduGoesInBlocks)
{
    // With maxPdu 8 the eight fixed bytes checked per block already fill the limit, so sizes are
    // asserted only from 16.
    for (uint16_t maxPdu : {uint16_t(40), uint16_t(200), uint16_t(8)}) {
        SCOPED_TRACE(maxPdu);
        TQxDLMSSettings s;
        Client(s, TInterfaceType::PDU, false).FMaxPduSize = maxPdu;
        TBytes payload(500);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i);
        TQxByteBuffer d = Buffer("02 FA 10");
        TQxByteBuffer data(payload);
        TQxDLMSSNParameters p(&s, 0x06, 1, 0xFF, &d, &data);
        auto m = TQxDLMS::GetSnMessages(p);
        ASSERT_GE(m.size(), 2u);
        TBytes joined;
        for (size_t i = 0; i < m.size(); ++i) {
            SCOPED_TRACE(i);
            TQxByteBuffer pdu(m[i]);
            // Each block starts with 06 01 07. Byte 3 is the last-block flag, bytes 4–5 the block
            // number, bytes 6–7 are 01 09, and from byte 8 comes the length-prefixed chunk.
            EXPECT_EQ(Hex(pdu.SubArray(0, 3)), "06 01 07");
            pdu.SetPosition(3);
            EXPECT_EQ(pdu.GetUInt8(), i + 1 == m.size() ? 1 : 0);
            EXPECT_EQ(pdu.GetUInt16(), i + 1);
            EXPECT_EQ(Hex(pdu.SubArray(6, 2)), "01 09");
            pdu.SetPosition(8);
            const uint32_t n = TQxCommon::GetObjectCount(pdu);
            ASSERT_EQ(static_cast<uint32_t>(pdu.Available()), n);
            const TBytes chunk = pdu.SubArray(pdu.Position(), n);
            joined.insert(joined.end(), chunk.begin(), chunk.end());
            if (maxPdu >= 16) {
                EXPECT_LE(m[i].size(), maxPdu);
            }
        }
        EXPECT_EQ(joined, payload);
    }
}
