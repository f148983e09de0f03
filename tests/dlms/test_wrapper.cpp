// Wrapper framing (TCP/UDP): building, finding with garbage and partial input, address checks, and the
// bare-PDU link.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSLNParameters.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxReplyData.h"
#include "test_hdlc_support.h"
#include "tests/dlms/test_errors.h"

using errortest::MessageOf;

using namespace dlms;
using namespace framingtest;

namespace {

// Settings of a wrapper client: client address 16, server address 1, logical-name referencing.
// Each test or loop pass makes a fresh one because receiving can write addresses back into the
// settings, as the open-settings case shows.
struct WrapperClient {
    TQxDLMSSettings s;
    WrapperClient()
    {
        s.FClientAddress = 16;
        s.FServerAddress = 1;
        s.FInterfaceType = TInterfaceType::WRAPPER;
        s.FUseLogicalNameReferencing = true;
    }
};

} // namespace

// The single message built from these bytes must match the captured request frame byte for byte.
TEST(Wrapper, BuildsTheCapturedGetRequest)
{
    WrapperClient c;
    TQxByteBuffer d = Buffer("00 03 01 00 01 08 00 FF 02 00");
    TQxDLMSLNParameters p(&c.s, 0, 0xC0, 1, &d, nullptr, 0xFF);
    auto m = TQxDLMS::GetLnMessages(p);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(Hex(m[0]), FixtureFrame("wrapper_conversation.hex", "GET request normal"));
}

TEST(Wrapper, FindsTheCapturedReplyInEverySplit)
{
    const TBytes frame = Bytes(FixtureFrame("wrapper_conversation.hex", "GET response normal"));
    // Every split point from 0 through the frame's size is tried. At cut == size the whole frame
    // comes first and nothing is added after it.
    for (size_t cut = 0; cut <= frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        WrapperClient c;
        TQxReplyData reply;
        TQxByteBuffer received;
        received.SetArray(frame.data(), cut);
        if (cut < frame.size()) {
            // Any proper prefix leaves GetData false. The position stays at 0 or 1, so the header
            // is never consumed while the call waits for more bytes.
            EXPECT_FALSE(TQxDLMS::GetData(c.s, received, reply, nullptr));
            EXPECT_LE(received.Position(), 1); // at the version word (or after a lone first byte)
            // Rewinding makes the second call parse from the frame's start. The test relies on the
            // second SetArray completing the frame after the first part.
            received.SetPosition(0);
        }
        received.SetArray(frame.data() + cut, frame.size() - cut);
        ASSERT_TRUE(TQxDLMS::GetData(c.s, received, reply, nullptr));
        EXPECT_EQ(reply.FValue.AsUInt64(), 1234567u);
    }
}

TEST(Wrapper, CompleteOrWaitingAtTheVersionWord)
{
    struct {
        const char* name;
        const char* hex;
        bool complete;
        int32_t position;      // after the call
        int32_t packetLength;  // when complete
    } cases[] = {
        {"whole", "00 01 00 01 00 10 00 05 11 22 33 44 55", true, 8, 13},
        {"one byte short", "00 01 00 01 00 10 00 05 11 22 33 44", false, 0, 0},
        {"garbage first", "FF 00 00 01 00 01 00 10 00 01 AA", true, 10, 11},
        {"garbage then a partial header", "FF FF FF FF FF FF 00 01 00 01", false, 6, 0},
        {"no version word", "FF FF FF FF FF FF FF FF FF", false, 8, 0},
        {"seven bytes", "00 01 00 01 00 10 00", false, 0, 0},
    };
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        WrapperClient c;
        TQxReplyData reply;
        TQxByteBuffer received = Buffer(cs.hex);
        // GetTcpData returns true even while it waits: completeness is in FComplete, and the
        // position shows where the header scan stopped. For "garbage first" the scan skips FF 00
        // and reads the eight header bytes at offsets 2 to 9, leaving the position at 10;
        // FPacketLength 11 is the offset just past the one data byte. For "whole": 8, and 8 + 5 =
        // 13.
        EXPECT_TRUE(TQxDLMS::GetTcpData(c.s, received, reply, nullptr));
        EXPECT_EQ(reply.FComplete, cs.complete);
        // For "no version word" the scan stops at offset 8, the last byte, because a lone byte may
        // still begin a version word.
        EXPECT_EQ(received.Position(), cs.position);
        if (cs.complete) {
            EXPECT_EQ(reply.FPacketLength, cs.packetLength);
        }
    }
}

TEST(Wrapper, AddressChecks)
{
    WrapperClient c;
    TQxReplyData reply;
    // As the messages show, header bytes 2-3 are checked against FServerAddress (2 against 1) and
    // bytes 4-5 against FClientAddress (0x11 = 17 against 16). Without a notification record each
    // mismatch throws.
    TQxByteBuffer otherMeter = Buffer("00 01 00 02 00 10 00 01 AA");
    EXPECT_EQ(MessageOf([&] { TQxDLMS::GetTcpData(c.s, otherMeter, reply, nullptr); }),
              "Source addresses do not match. It is 2. It should be 1.");
    TQxByteBuffer otherClient = Buffer("00 01 00 01 00 11 00 01 AA");
    EXPECT_EQ(MessageOf([&] { TQxDLMS::GetTcpData(c.s, otherClient, reply, nullptr); }),
              "Destination addresses do not match. It is 17. It should be 16.");

    // With a notification record such frames are notifications.
    TQxReplyData notify;
    TQxByteBuffer push = Buffer("00 01 00 02 00 10 00 01 AA");
    // With a notification record the same mismatching frame is not an error: the call returns
    // false and fills the notification with server address 2.
    EXPECT_FALSE(TQxDLMS::GetTcpData(c.s, push, reply, &notify));
    EXPECT_TRUE(notify.FComplete);
    EXPECT_EQ(notify.FServerAddress, 2);

    // Without a configured client address the addresses are learned from the frame.
    TQxDLMSSettings open;
    open.FInterfaceType = TInterfaceType::WRAPPER;
    TQxByteBuffer any = Buffer("00 01 00 05 00 20 00 01 AA");
    // With neither address configured any frame is accepted, and 5 and 0x20 = 32 are taken from
    // it.
    EXPECT_TRUE(TQxDLMS::GetTcpData(open, any, reply, nullptr));
    EXPECT_EQ(open.FServerAddress, 5);
    EXPECT_EQ(open.FClientAddress, 0x20);
}

TEST(Wrapper, DataNotificationGoesToTheNotificationRecord)
{
    WrapperClient c;
    TQxReplyData reply, notify;
    TQxByteBuffer received = Buffer("00 01 00 01 00 10 00 09 0F 00 00 00 05 00 12 01 00");
    // A data notification lands only in the notification record. GetData returns false and the
    // reply keeps command 0.
    EXPECT_FALSE(TQxDLMS::GetData(c.s, received, reply, &notify));
    EXPECT_EQ(notify.FCommand, 0x0F);
    EXPECT_EQ(notify.FValue.AsInt64(), 256);
    EXPECT_EQ(reply.FCommand, 0);
}

TEST(BarePdu, WholeInputIsOnePdu)
{
    TQxDLMSSettings s;
    s.FInterfaceType = TInterfaceType::PDU;
    TQxReplyData reply;
    TQxByteBuffer empty;
    // With the PDU interface an empty buffer gives false, and a non-empty buffer is taken whole as
    // one PDU.
    EXPECT_FALSE(TQxDLMS::GetData(s, empty, reply, nullptr));
    TQxByteBuffer received = Buffer("C4 01 C1 00 11 05");
    EXPECT_TRUE(TQxDLMS::GetData(s, received, reply, nullptr));
    EXPECT_EQ(reply.FValue.AsUInt64(), 5u);
}

TEST(BarePdu, UnsupportedInterfaceTypes)
{
    TQxDLMSSettings s;
    s.FInterfaceType = TInterfaceType::WirelessMBus;
    TQxReplyData reply;
    TQxByteBuffer received = Buffer("C4 01 C1 00 11 05");
    // An interface type without framing fails on both paths but with different texts: receiving
    // throws "Invalid Interface type.", building throws just "InterfaceType".
    EXPECT_EQ(MessageOf([&] { TQxDLMS::GetData(s, received, reply, nullptr); }), "Invalid Interface type.");
    s.FClientAddress = 16;
    s.FServerAddress = 1;
    TQxDLMSLNParameters p(&s, 0, 0xC0, 1, nullptr, nullptr, 0xFF);
    EXPECT_EQ(MessageOf([&] { TQxDLMS::GetLnMessages(p); }), "InterfaceType");
}
