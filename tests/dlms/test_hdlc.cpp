// HDLC framing: checksum, addresses, frame building and segmentation, sequence numbers, and the frame
// finder fed whole frames, every split of a frame, garbage, broken frames and link answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSLNParameters.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxFCS16.h"
#include "dlms/QxReplyData.h"
#include "test_hdlc_support.h"
#include "tests/dlms/test_errors.h"

using errortest::MessageOf;

using namespace dlms;
using namespace framingtest;

namespace {

// A client 16 talking to server 1, as in the fixtures.
struct Client {
    // The settings that every case sends with and receives into: client 16 and server 1,
    // logical-name referencing.
    TQxDLMSSettings s;
    Client()
    {
        s.FClientAddress = 16;
        s.FServerAddress = 1;
        s.FUseLogicalNameReferencing = true;
    }
};

// A frame as the meter sends it (destination = the client), built with the frame builder by swapping the
// roles of the addresses.
std::string MeterFrame(uint8_t control, const std::string& infoHex, int32_t client = 16, int32_t server = 1,
                       uint8_t clientSize = 0)
{
    // The same builder used by the client makes meter frames because the addresses are swapped:
    // the meter's own address becomes the client field, so it is written as the source, and the
    // client becomes the destination.
    TQxDLMSSettings meter;
    meter.FClientAddress = server;
    meter.FServerAddress = client;
    meter.FServerAddressSize = clientSize;
    TQxByteBuffer info(Bytes(infoHex));
    TQxByteBuffer frame;
    // An empty info string gives a frame with no information field, such as DM or RR.
    TQxDLMS::GetHdlcFrame(meter, control, infoHex.empty() ? nullptr : &info, frame);
    return Hex(frame);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Checksum and addresses

TEST(HdlcChecksum, KnownValues)
{
    const TBytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(TQxFCS16::Raw(check.data(), check.size()), 0x906E); // the checksum's standard check value
    // CountFCS16 returns the value of Raw with its bytes swapped, 0x906E becoming 0x6E90.
    EXPECT_EQ(TQxFCS16::CountFCS16(check.data(), check.size()), 0x6E90);
    const TBytes snrm = Bytes("A0 07 03 21 93");
    // The FCS 0x0F01 computed here is the one that ends the SNRM frame in the build test below.
    EXPECT_EQ(TQxFCS16::CountFCS16(snrm.data(), snrm.size()), 0x0F01);
    // Running the checksum over data and its own FCS leaves the fixed residue of the algorithm.
    const TBytes withFcs = Bytes("A0 07 03 21 93 0F 01");
    EXPECT_EQ(static_cast<uint16_t>(~TQxFCS16::Raw(withFcs.data(), withFcs.size())), 0xF0B8);
}

// Checks the fast checksum against the byte-table version at every length, including unaligned
// starts.
TEST(HdlcChecksum, FoldingAgreesWithTheByteTableAtEveryLength)
{
    // Every length up to 300 (every padding of the 16-byte blocks) and a few large ones, over varied bytes.
    TBytes data(70000);
    uint32_t x = 12345;
    for (uint8_t& b : data) {
        // A fixed linear congruential generator, so every run checks the same bytes; bits 23 to 30
        // of the state become each byte.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    // Offsets 1 and 7 start the data off alignment, so the block code cannot rely on aligned
    // reads.
    for (size_t n = 0; n <= 300; ++n)
        for (size_t offset : {size_t{0}, size_t{1}, size_t{7}})
            ASSERT_EQ(TQxFCS16::Raw(data.data() + offset, n), TQxFCS16::ByteWise(data.data() + offset, n)) << n;
    // A running register split anywhere gives the checksum of the whole.
    for (size_t split : {size_t{0}, size_t{5}, size_t{17}, size_t{64}, size_t{100}})
        EXPECT_EQ(static_cast<uint16_t>(~TQxFCS16::Update(TQxFCS16::Update(0xFFFF, data.data(), split),
                                                          data.data() + split, 300 - split)),
                  TQxFCS16::ByteWise(data.data(), 300))
            << split;
    // 65536 and 69999 go past any 16-bit count; 2047 is the largest 11-bit HDLC frame length.
    for (size_t n : {size_t{2047}, size_t{65536}, size_t{69999}})
        EXPECT_EQ(TQxFCS16::Raw(data.data(), n), TQxFCS16::ByteWise(data.data(), n)) << n;
    const TBytes zeros(64, 0), ones(64, 0xFF);
    EXPECT_EQ(TQxFCS16::Raw(zeros.data(), 64), TQxFCS16::ByteWise(zeros.data(), 64));
    EXPECT_EQ(TQxFCS16::Raw(ones.data(), 64), TQxFCS16::ByteWise(ones.data(), 64));
}

// Each byte holds seven address bits shifted up by one, and bit 0 is set only on the last byte.
// Size 0 picks the shortest width that fits. Example: 0x10 becomes (0x10 << 1) | 1 = 0x21, and
// 0x91 in two bytes becomes 0x02 and 0x23.
struct AddressCase {
    const char* name;
    uint32_t value;
    uint8_t size;
    const char* hex;
};
const AddressCase kAddressCases[] = {
    {"one byte", 0x10, 0, "21"},
    {"largest one byte", 0x7F, 1, "FF"},
    {"too large for one byte", 0x80, 0, "02 01"},
    {"two bytes", 0x91, 2, "02 23"},
    {"two bytes 0x1234", 0x1234, 2, "48 69"},
    {"largest two bytes", 0x3FFF, 2, "FE FF"},
    {"too large for two bytes", 0x4000, 2, "00 02 00 01"},
    {"four bytes", 0x12345, 4, "00 08 8C 8B"},
    {"four bytes forced for a small value", 0x1234, 4, "00 00 48 69"},
    {"largest address", 0x0FFFFFFF, 4, "FE FE FE FF"},
};

TEST(HdlcAddress, EncodesAndDecodesEveryWidth)
{
    for (const auto& c : kAddressCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(TQxDLMS::GetAddressBytes(c.value, c.size)), c.hex);
        // A trailing 0x99 has its low bit set, so reading one byte too far would change the value
        // or the position and fail the test.
        TQxByteBuffer b = Buffer(std::string(c.hex) + " 99");
        EXPECT_EQ(TQxDLMS::GetHDLCAddress(b), c.value);
        EXPECT_EQ(b.Position(), static_cast<int32_t>(Bytes(c.hex).size()));
    }
    EXPECT_EQ(TQxDLMS::GetAddress(0x91, 2), 0x0223u);
}

TEST(HdlcAddress, Errors)
{
    // 0x0FFFFFFF is the largest value that fits in 4 × 7 bits, so the next value up is refused.
    EXPECT_EQ(MessageOf([] { TQxDLMS::GetAddressBytes(0x10000000, 4); }), "Invalid address.");
    TQxByteBuffer three = Buffer("02 02 03");
    // The third byte ends the address, and a three-byte address is not a width HDLC allows.
    EXPECT_EQ(MessageOf([&] { TQxDLMS::GetHDLCAddress(three); }), "Wrong size.");
    TQxByteBuffer open = Buffer("02 02");
    // No byte has the end bit set, so the decoder reads past the buffer and the buffer's own error
    // message comes back.
    EXPECT_EQ(MessageOf([&] { TQxDLMS::GetHDLCAddress(open); }), "GetUInt8");
}

TEST(HdlcAddress, ServerAddressSplit)
{
    // The split depends on the width: 0x91 splits at seven bits into 1 and 0x11 = 17, while 0x4011
    // needs four bytes and splits at fourteen bits into the same 1 and 17. A one-byte address 1
    // has logical 0.
    struct {
        int32_t address, logical, physical;
    } cases[] = {{0x91, 1, 17}, {0x3FFF, 0x7F, 0x7F}, {0x4011, 1, 17}, {1, 0, 1}};
    for (auto& c : cases) {
        int32_t l = -1, p = -1;
        TQxDLMS::GetServerAddress(c.address, l, p);
        EXPECT_EQ(l, c.logical) << c.address;
        EXPECT_EQ(p, c.physical) << c.address;
    }
}

TEST(HdlcLlc, AddAndSkip)
{
    TQxDLMSSettings s;
    TQxByteBuffer pdu = Buffer("C0 01");
    // Outgoing PDUs get the request LLC header E6 E6 00 at the front.
    TQxDLMS::AddLLCBytes(s, pdu);
    EXPECT_EQ(Hex(pdu), "E6 E6 00 C0 01");

    TQxByteBuffer reply = Buffer("E6 E7 00 C4");
    // The reply header E6 E7 00 is consumed, leaving the position at the first PDU byte, 0xC4.
    EXPECT_TRUE(TQxDLMS::GetLLCBytes(false, reply));
    EXPECT_EQ(reply.Position(), 3);
    TQxByteBuffer request = Buffer("E6 E6 00 C4");
    EXPECT_FALSE(TQxDLMS::GetLLCBytes(false, request)); // a client skips only the reply header
    EXPECT_EQ(request.Position(), 0);
    TQxByteBuffer shortOne = Buffer("E6 E7");
    // Two bytes are too few for the three-byte header, so nothing is taken.
    EXPECT_FALSE(TQxDLMS::GetLLCBytes(false, shortOne));

    TQxByteBuffer params;
    // Each parameter is written as its byte count followed by the value, high byte first: 0x80
    // becomes 01 80 and 0x400 becomes 02 04 00.
    TQxDLMS::AppendHdlcParameter(params, 0x80);
    TQxDLMS::AppendHdlcParameter(params, 0x400);
    EXPECT_EQ(Hex(params), "01 80 02 04 00");
}

TEST(HdlcInit, ZeroAddressesAreRefused)
{
    TQxDLMSSettings s;
    // The client address is checked before the server address, so the error changes as each one is
    // set.
    EXPECT_EQ(MessageOf([&] { TQxDLMS::CheckInit(s); }), "Invalid Client Address.");
    s.FClientAddress = 16;
    EXPECT_EQ(MessageOf([&] { TQxDLMS::CheckInit(s); }), "Invalid Server Address.");
    s.FServerAddress = 1;
    EXPECT_EQ(MessageOf([&] { TQxDLMS::CheckInit(s); }), "");
}

// ---------------------------------------------------------------------------------------------------------
// Building frames

TEST(HdlcBuild, FramesWithoutInformation)
{
    struct {
        const char* name;
        int32_t server;
        uint8_t size;
        uint8_t control;
        const char* hex;
    } cases[] = {
        {"SNRM", 1, 1, 0x93, "7E A0 07 03 21 93 0F 01 7E"},
        {"DISC", 1, 0, 0x53, "7E A0 07 03 21 53 03 C7 7E"},
        {"DISC to a two-byte server address", 0x91, 2, 0x53, "7E A0 08 02 23 21 53 " /* HCS follows */},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        cl.s.FServerAddress = c.server;
        cl.s.FServerAddressSize = c.size;
        TQxByteBuffer frame;
        TQxDLMS::GetHdlcFrame(cl.s, c.control, nullptr, frame);
        // Only the start is compared, so the two-byte case can leave its header check out of the
        // expected text.
        EXPECT_EQ(Hex(frame).substr(0, std::string(c.hex).size()), c.hex);
        // The header check is right: the frame is accepted by the checksum of its own bytes.
        const TBytes b = frame.ToArray();
        // b still includes both flags. Starting after the opening flag, n bytes reach up to the
        // FCS, and b[n + 1] and b[n + 2] are the FCS, high byte first. A frame with no information
        // field has only this one check.
        const size_t n = b.size() - 4;
        EXPECT_EQ(TQxFCS16::CountFCS16(b.data() + 1, n), static_cast<uint16_t>(b[n + 1] << 8 | b[n + 2]));
    }
}

TEST(HdlcBuild, SegmentationCutsAtMaxInfoAndNumbersFrames)
{
    Client c;
    // With the default limit, 300 bytes need three frames; 125 + 128 + 47 = 300, so the first
    // frame carries three PDU bytes fewer than the others.
    TQxByteBuffer pdu(TBytes(300, 0x55));
    std::vector<TBytes> frames;
    uint8_t control = 0;
    for (;;) {
        TQxByteBuffer f;
        TQxDLMS::GetHdlcFrame(c.s, control, &pdu, f);
        frames.push_back(f.ToArray());
        if (pdu.Available() == 0)
            break;
        // The first frame goes out with control 0; each later one takes the next send sequence,
        // giving N(S) 0, 1, 2 in 0x10, 0x12, 0x14.
        control = c.s.NextSend(false);
    }
    ASSERT_EQ(frames.size(), 3u);
    const struct {
        uint8_t format;
        size_t info;
        uint8_t control;
    } expected[] = {{0xA8, 125, 0x10}, {0xA8, 128, 0x12}, {0xA0, 47, 0x14}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const TBytes& f = frames[i];
        // 0xA8 has the segmentation bit that marks every frame except the last, which has 0xA0.
        EXPECT_EQ(f[1] & 0xF8, expected[i].format);
        // The length is eleven bits across the low three bits of f[1] and all of f[2]; adding 2
        // for the flags gives the full size.
        EXPECT_EQ(((f[1] & 7) << 8 | f[2]) + 2u, f.size()); // length counts every byte between the flags
        // Two flags, two format bytes, one byte for each address, the control byte, the HCS, the
        // information and the FCS.
        EXPECT_EQ(f.size(), 2 + 2 + 2 + 1 + 2 + expected[i].info + 2);
        EXPECT_EQ(f[5], expected[i].control);
    }
}

TEST(HdlcBuild, TinyMaxInfoStillMakesProgress)
{
    // A meter announcing 3 bytes or less would leave the first frame no room at all.
    for (uint32_t maxInfo : {0u, 1u, 3u, 4u}) {
        SCOPED_TRACE(maxInfo);
        Client c;
        c.s.FLimits.FMaxInfoTX = maxInfo;
        TQxByteBuffer pdu(TBytes(20, 0x11));
        int frames = 0;
        uint8_t control = 0;
        // The cap of 100 frames keeps a builder that makes no progress from hanging the test.
        while (pdu.Available() > 0 && frames < 100) {
            TQxByteBuffer f;
            TQxDLMS::GetHdlcFrame(c.s, control, &pdu, f);
            control = c.s.NextSend(false);
            ++frames;
        }
        EXPECT_EQ(pdu.Available(), 0);
        // At most 20 frames for 20 bytes means every frame carries at least one byte.
        EXPECT_LE(frames, 20);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Sequence numbers

TEST(HdlcSequence, ControlBytesOfAConversation)
{
    TQxDLMSSettings s;
    // The starting states are chosen so that the first NextSend and the first received frame both
    // step to sequence 0.
    EXPECT_EQ(s.FSenderFrame, 0xFE);
    EXPECT_EQ(s.FReceiverFrame, 0x0E);
    // Controls are read as N(R) in the top three bits, P/F as 0x10 and N(S) in bits 1 to 3: 0x10
    // sends N(S) 0, and 0x30 answers with N(R) 1 and N(S) 0.
    EXPECT_EQ(s.NextSend(true), 0x10);
    EXPECT_TRUE(s.CheckFrame(0x30));
    EXPECT_EQ(s.NextSend(true), 0x32);
    EXPECT_FALSE(s.CheckFrame(0x30)); // a repeated frame is dropped
    EXPECT_TRUE(s.CheckFrame(0x52));
    EXPECT_EQ(s.NextSend(true), 0x54);
    EXPECT_TRUE(s.CheckFrame(0x74)); // first segment of the answer
    // 0x71 is an RR carrying N(R) 3, which asks the meter for its next segment.
    EXPECT_EQ(s.ReceiverReady(), 0x71);
    EXPECT_FALSE(s.CheckFrame(0x74)); // after an RR only N(S) + 1 with the same N(R) is taken
    EXPECT_TRUE(s.CheckFrame(0x76));
    EXPECT_EQ(s.NextSend(true), 0x96);
    TQxDLMSSettings window;
    window.FSenderFrame = 0x54;
    window.FReceiverFrame = 0x52;
    EXPECT_TRUE(window.CheckFrame(0x64)); // a frame of a window with P/F clear is taken too
    // The UA control 0x73 is accepted in any state and resets the sequence; UI 0x13 and DM 0x1F
    // are then accepted too.
    EXPECT_TRUE(s.CheckFrame(0x73)); // UA resets the state
    EXPECT_EQ(s.FSenderFrame, 0xFE);
    EXPECT_TRUE(s.CheckFrame(0x13));
    EXPECT_TRUE(s.CheckFrame(0x1F));

    struct {
        uint8_t in, receiver, send;
    } cases[] = {{0xFE, 0x1E, 0xF0}, {0x10, 0x30, 0x12}, {0x1E, 0x3E, 0x10}, {0x75, 0x95, 0x76}};
    for (auto& c : cases) {
        // The receiver step adds 0x20 to the top three bits and wraps, so 0xFE becomes 0x1E. The
        // send step adds 2 to N(S) and wraps only within bits 1 to 3, so 0xFE becomes 0xF0 and
        // 0x75 becomes 0x76.
        EXPECT_EQ(TQxDLMSSettings::IncreaseReceiverSequence(c.in), c.receiver) << int(c.in);
        EXPECT_EQ(TQxDLMSSettings::IncreaseSendSequence(c.in), c.send) << int(c.in);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Finding frames

TEST(HdlcFind, WholeFrameAndEverySplitAcrossTwoInputs)
{
    const TBytes frame = Bytes(FixtureFrame("hdlc_conversation.hex", "GET response normal"));
    for (size_t cut = 0; cut <= frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        Client c;
        // These preset states make the fixture's control 0x52 the frame that is expected next.
        c.s.FReceiverFrame = 0x30;
        c.s.FSenderFrame = 0x32;
        TQxReplyData reply;
        TQxByteBuffer received;
        // The first part alone never makes a frame, and the position stays at the flag so the part
        // can be read again.
        received.SetArray(frame.data(), cut);
        if (cut < frame.size()) {
            EXPECT_FALSE(TQxDLMS::GetData(c.s, received, reply, nullptr));
            EXPECT_FALSE(reply.FComplete);
            EXPECT_EQ(received.Position(), 0); // waits at the opening flag
        }
        // SetArray appends, so the rest of the frame joins the bytes already held.
        received.SetArray(frame.data() + cut, frame.size() - cut);
        ASSERT_TRUE(TQxDLMS::GetData(c.s, received, reply, nullptr));
        EXPECT_EQ(reply.FFrameId, 0x52);
        EXPECT_EQ(reply.FValue.AsUInt64(), 1234567u);
        EXPECT_EQ(received.Available(), 0);
    }
}

TEST(HdlcFind, GarbageBeforeBetweenAndAfterFrames)
{
    // Each case hides a UA and then a DM in noise, and both must still be found, in order.
    const std::string dm = MeterFrame(0x1F, "");
    const std::string ua = MeterFrame(0x73, "81 80 02 05 01 80");
    struct {
        const char* name;
        std::string before, between;
    } cases[] = {
        {"none", "", ""},
        {"noise", "00 11 22 33", "44 55"},
        {"stray flags", "7E 7E 7E", "7E"},
        {"flag with a wrong format byte", "7E 12 34", "7E 00"},
        {"impossible length", "7E A0 02 7E", "7E A0 00 00 00 00 00 00 00 7E"},
        {"wrong closing flag", "7E A0 07 21 03 1F 00 00 55", "FF"},
        // A frame start claiming 2047 bytes whose header check fails must not hold back the DM behind it.
        {"long length with a wrong header check", "", "7E A7 FF"},
        {"long length, addresses and a wrong header check", "7E A7 FF 03 21 10 00 00", "7E A3 00 03 21 10 12 34"},
    };
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        Client c;
        TQxReplyData reply;
        // The cases supply the noise before the UA and between the UA and the DM; nothing is
        // placed after the DM.
        TQxByteBuffer received = Buffer(cs.before + " " + ua + " " + cs.between + " " + dm);
        ASSERT_TRUE(TQxDLMS::GetData(c.s, received, reply, nullptr));
        EXPECT_EQ(reply.FCommand, 0x73);
        EXPECT_EQ(Hex(reply.FData), "81 80 02 05 01 80");
        TQxReplyData second;
        const bool found = TQxDLMS::GetData(c.s, received, second, nullptr);
        ASSERT_TRUE(found);
        EXPECT_EQ(second.FFrameId, 0x1F);
        EXPECT_EQ(second.FError, -4);
        EXPECT_EQ(received.Available(), 0);
    }
}

TEST(HdlcFind, OneFlippedBitIsACheckError)
{
    const TBytes good = Bytes(FixtureFrame("hdlc_conversation.hex", "GET response normal"));
    // Starts at index 3 because bytes 1 and 2 hold the format and length, which the next test
    // flips, and stops before the closing flag.
    for (size_t i = 3; i + 1 < good.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            TBytes bad = good;
            bad[i] ^= static_cast<uint8_t>(1 << bit);
            if (bad[i] == 0x7E)
                continue; // a new flag inside the frame ends it early: it is then no frame at all
            SCOPED_TRACE(testing::Message() << "byte " << i << " bit " << bit);
            Client c;
            c.s.FReceiverFrame = 0x30;
            c.s.FSenderFrame = 0x32;
            TQxReplyData reply;
            TQxByteBuffer received(bad);
            std::string error;
            bool found = false;
            try {
                found = TQxDLMS::GetData(c.s, received, reply, nullptr);
            } catch (const TQxDLMSException& e) {
                error = e.what();
            }
            EXPECT_FALSE(found);
            EXPECT_EQ(error, "Wrong CRC.");
            // The receiver state is unchanged, so a check error never moves the sequence numbers.
            EXPECT_EQ(c.s.FReceiverFrame, 0x30); // nothing of a broken frame is acted on
        }
    }
}

TEST(HdlcFind, FormatBitsFlippedNeverYieldAFrame)
{
    const TBytes good = Bytes(FixtureFrame("hdlc_conversation.hex", "GET response normal"));
    for (size_t i = 1; i < 3; ++i)
        for (int bit = 0; bit < 8; ++bit) {
            TBytes bad = good;
            bad[i] ^= static_cast<uint8_t>(1 << bit);
            Client c;
            TQxReplyData reply;
            TQxByteBuffer received(bad);
            bool found = false;
            try {
                found = TQxDLMS::GetData(c.s, received, reply, nullptr);
            } catch (const TQxDLMSException&) {
            }
            // A changed format or length either fails the checks or throws; both are allowed, but
            // no frame or value may come out.
            EXPECT_FALSE(found) << i << " " << bit;
            EXPECT_TRUE(reply.FValue.IsEmpty());
        }
}

TEST(HdlcFind, LinkAnswersSetTheLinkError)
{
    struct {
        const char* name;
        uint8_t control;
        int16_t error;
    } cases[] = {
        {"DM", 0x1F, -4}, {"other disconnected answer", 0x17, -4}, {"FRMR", 0x97, -1},
        {"RR", 0x31, 0},  {"RNR", 0x35, -3},                        {"REJ", 0x39, -2},
    };
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        Client c;
        TQxReplyData reply;
        TQxByteBuffer received = Buffer(MeterFrame(cs.control, ""));
        // GetHdlcData returns the frame's control byte, and the error code tells the link answers
        // apart: -4 disconnected, -1 FRMR, -3 RNR, -2 REJ, and 0 for RR.
        EXPECT_EQ(TQxDLMS::GetHdlcData(false, c.s, received, reply, nullptr), cs.control);
        EXPECT_EQ(reply.FError, cs.error);
        EXPECT_EQ(received.Available(), 0);
    }
    // Through the receive entry no PDU is decoded for them.
    Client c;
    TQxReplyData reply;
    TQxByteBuffer received = Buffer(MeterFrame(0x1F, ""));
    // Through the receive entry a DM still counts as a frame, and the addresses it came with are
    // recorded.
    EXPECT_TRUE(TQxDLMS::GetData(c.s, received, reply, nullptr));
    EXPECT_EQ(reply.FCommand, 0x1F);
    EXPECT_EQ(reply.FError, -4);
    EXPECT_EQ(reply.FClientAddress, 16);
    EXPECT_EQ(reply.FServerAddress, 1);
}

TEST(HdlcFind, AddressChecks)
{
    // Frames for another client, and the client's own request echoed, are skipped; the next frame counts.
    const std::string dm = MeterFrame(0x1F, "");
    struct {
        const char* name;
        std::string skipped;
    } cases[] = {
        {"frame for client 17", MeterFrame(0x1F, "", 17)},
        {"own request echoed", "7E A0 07 03 21 53 03 C7 7E"},
    };
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        Client c;
        TQxReplyData reply;
        TQxByteBuffer received = Buffer(cs.skipped + " " + dm);
        // Both skipped frames are consumed and the DM behind them is returned.
        EXPECT_EQ(TQxDLMS::GetHdlcData(false, c.s, received, reply, nullptr), 0x1F);
        EXPECT_EQ(received.Available(), 0);
    }

    // A reply from another meter is an error naming both addresses.
    Client c;
    TQxReplyData reply;
    // The frame comes from server 2 to client 16, while the client is set up for server 1.
    TQxByteBuffer received = Buffer(MeterFrame(0x1F, "", 16, 2));
    EXPECT_EQ(MessageOf([&] { TQxDLMS::GetHdlcData(false, c.s, received, reply, nullptr); }),
              "Source addresses do not match. It is physical/logical 1/0. It should be 2/0.");
    EXPECT_EQ(received.Available(), 0); // the search can go on after it

    // The broadcast forms accept any source.
    c.s.FServerAddress = 0x7F;
    TQxByteBuffer any = Buffer(MeterFrame(0x1F, "", 16, 5));
    EXPECT_EQ(TQxDLMS::GetHdlcData(false, c.s, any, reply, nullptr), 0x1F);
}

TEST(HdlcFind, UiFrameForAnotherClientGoesToTheNotificationRecord)
{
    // A data-notification pushed as UI to the broadcast client 0x7F.
    const std::string push = MeterFrame(0x13, "E6 E7 00 0F 00 00 00 01 00 11 07", 0x7F);
    Client c;
    TQxReplyData reply, notify;
    TQxByteBuffer received = Buffer(push);
    // The push is not counted as the client's reply; it is decoded into notify, and reply keeps
    // command 0.
    EXPECT_FALSE(TQxDLMS::GetData(c.s, received, reply, &notify));
    EXPECT_EQ(notify.FCommand, 0x0F);
    EXPECT_EQ(notify.FValue.AsUInt64(), 7u);
    EXPECT_EQ(notify.FClientAddress, 0x7F);
    EXPECT_EQ(reply.FCommand, 0);
}

TEST(HdlcFind, FewerThanNineBytesOrNoFlag)
{
    Client c;
    TQxReplyData reply;
    TQxByteBuffer tiny = Buffer("7E A0 07 03");
    // Four bytes are too few for any frame, so 0 is returned and nothing is consumed, letting more
    // input be appended.
    EXPECT_EQ(TQxDLMS::GetHdlcData(false, c.s, tiny, reply, nullptr), 0);
    EXPECT_FALSE(reply.FComplete);
    EXPECT_EQ(tiny.Position(), 0);
    TQxByteBuffer noise = Buffer("00 01 02 03 04 05 06 07 08 09");
    EXPECT_EQ(TQxDLMS::GetHdlcData(false, c.s, noise, reply, nullptr), 0);
    EXPECT_EQ(noise.Available(), 0); // no flag: everything is consumed
}

TEST(HdlcFind, SegmentedReplyOfManyFramesInOneBuffer)
{
    // 64 KB of payload as a get-response whose PDU is cut into 128-byte segments, all received at once.
    const int32_t payload = 65536;
    // These 13 bytes are the LLC and the get-response header; the payload is appended after them.
    TQxByteBuffer pdu = Buffer("E6 E7 00 C4 01 C1 00 09 84 00 01 00 00");
    pdu.SetArray(TBytes(payload, 0xAB));
    TQxDLMSSettings meter;
    meter.FClientAddress = 1;
    meter.FServerAddress = 16;
    // The meter numbers its segments N(S) 0, 1, 2 ... with N(R) 1; the client asks for each with an RR.
    TQxByteBuffer stream;
    for (int i = 0; pdu.Available() > 0; ++i)
        TQxDLMS::GetHdlcFrame(meter, static_cast<uint8_t>(0x30 | ((i * 2) & 0x0E)), &pdu, stream);
    Client c;
    // Moves the client as if its request had gone out, so that the meter's first segment is the
    // one expected.
    c.s.NextSend(true);
    TQxReplyData reply;
    int frames = 0;
    // The cap of 1000 frames ends the loop if a frame were ever left unconsumed.
    while (stream.Available() > 0 && frames < 1000) {
        ++frames;
        ASSERT_TRUE(TQxDLMS::GetData(c.s, stream, reply, nullptr));
        if (reply.IsMoreData())
            TQxDLMS::ReceiverReady(c.s, reply.FMoreData);
    }
    // 65,536 + 13 = 65,549 bytes in 128-byte segments gives 513 frames, the last one holding 13
    // bytes.
    EXPECT_EQ(frames, (payload + 13 + 127) / 128);
    EXPECT_FALSE(reply.IsMoreData());
    ASSERT_EQ(reply.FValue.Kind(), TValueKind::Bytes);
    EXPECT_EQ(reply.FValue.AsBytes().size(), static_cast<size_t>(payload));
}

// The information fields of one reply as the meter sends them, one HDLC frame each, every frame but the last
// with the segmentation bit; the client asks for each further segment with an RR. Gives the decoded value as
// text, or the error.
std::string ReceiveSegments(const std::vector<std::string>& segments)
{
    TQxByteBuffer stream;
    for (size_t i = 0; i < segments.size(); ++i) {
        const TBytes info = Bytes(segments[i]);
        // 7 counts the two format bytes, two address bytes, the control byte and the HCS; 2 is the
        // FCS.
        const size_t length = 7 + info.size() + 2;
        // The high bits of the length go into the low three bits of the first format byte.
        // Addresses 0x21 and 0x03 are client 16 as destination and server 1 as source.
        TBytes f = {static_cast<uint8_t>((i + 1 < segments.size() ? 0xA8 : 0xA0) | (length >> 8)),
                    static_cast<uint8_t>(length), 0x21, 0x03, static_cast<uint8_t>(0x30 | ((i * 2) & 0x0E))};
        // The HCS covers the five header bytes; the FCS below covers everything from the format
        // byte to the end of the information.
        const uint16_t hcs = TQxFCS16::CountFCS16(f.data(), f.size());
        f.push_back(static_cast<uint8_t>(hcs >> 8));
        f.push_back(static_cast<uint8_t>(hcs));
        f.insert(f.end(), info.begin(), info.end());
        const uint16_t fcs = TQxFCS16::CountFCS16(f.data(), f.size());
        f.push_back(static_cast<uint8_t>(fcs >> 8));
        f.push_back(static_cast<uint8_t>(fcs));
        stream.SetUInt8(0x7E);
        stream.SetArray(f);
        stream.SetUInt8(0x7E);
    }
    Client c;
    c.s.NextSend(true);
    TQxReplyData reply;
    try {
        for (size_t i = 0; i < segments.size(); ++i) {
            // The return value is ignored; an unfinished reply is caught after the loop by the
            // IsMoreData check.
            TQxDLMS::GetData(c.s, stream, reply, nullptr);
            if (reply.IsMoreData())
                TQxDLMS::ReceiverReady(c.s, reply.FMoreData);
        }
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    // Segments that stop while the meter still has more to send report "waits" instead of a
    // partial value.
    if (reply.IsMoreData())
        return "waits";
    return reply.FValue.ToString();
}

TEST(HdlcFind, SegmentedPdusAreDecodedWhole)
{
    struct Case { const char* name; std::vector<std::string> segments; const char* value; };
    const Case cases[] = {
        {"get-response in two segments", {"E6 E7 00 C4 01 C1 00 09 06 01 02", "03 04 05 06"}, "01 02 03 04 05 06"},
        // Only the first segment of a PDU carries the LLC header.
        {"later segment beginning like an LLC header", {"E6 E7 00 C4 01 C1 00 09 06 01 02", "E6 E7 00 04"},
         "01 02 E6 E7 00 04"},
        // A general-block-transfer block is read once its last segment is in, never from the middle of one.
        {"general block transfer over two segments", {"E6 E7 00 E0 81 00 01 00 00 0C C4 01", "C1 00 09 06 01 02 03 04 05 06"},
         "01 02 03 04 05 06"},
        {"general block transfer over three segments", {"E6 E7 00 E0 81 00 01", "00 00 0C C4 01 C1 00", "09 06 01 02 03 04 05 06"},
         "01 02 03 04 05 06"},
        {"value cut short in the last segment", {"E6 E7 00 C4 01 C1 00 09 06 01 02", "03"}, "error: Invalid PDU."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReceiveSegments(c.segments), c.value) << c.name;
}

// ---------------------------------------------------------------------------------------------------------
// A whole conversation: every frame the client builds equals the captured one, every reply decodes.

TEST(HdlcConversation, CapturedExchange)
{
    const auto frames = Fixture("hdlc_conversation.hex");
    auto frame = [&](const std::string& prefix) { return FixtureFrame("hdlc_conversation.hex", prefix); };
    ASSERT_GT(frames.size(), 10u);
    Client c;
    TQxReplyData reply;
    auto receive = [&](const std::string& hex) {
        TQxByteBuffer received = Buffer(hex);
        bool r = TQxDLMS::GetData(c.s, received, reply, nullptr);
        EXPECT_EQ(received.Available(), 0);
        return r;
    };

    // The conversation starts from the SNRM state, so the captured control bytes line up with the
    // client's sequence.
    c.s.ResetFrameSequence();
    ASSERT_TRUE(receive(frame("UA with link parameters")));
    EXPECT_EQ(reply.FCommand, 0x73);
    EXPECT_EQ(Hex(reply.FData).substr(0, 8), "81 80 12");
    reply.Clear();

    // AARQ: the association PDU in the first I-frame.
    const TBytes aarqFrame = Bytes(frame("AARQ"));
    // Skips 11 leading bytes (flag, format, two addresses, control, HCS and the three LLC bytes)
    // and 3 trailing ones (FCS and flag), leaving only the PDU.
    TQxByteBuffer aarq(TBytes(aarqFrame.begin() + 11, aarqFrame.end() - 3));
    TQxDLMSLNParameters ap(&c.s, 0, 0x60, 0, &aarq, nullptr, 0xFF);
    auto messages = TQxDLMS::GetLnMessages(ap);
    ASSERT_EQ(messages.size(), 1u);
    // The rebuilt frame must match the capture byte for byte, including the LLC header, control
    // byte and both checksums.
    EXPECT_EQ(Hex(messages[0]), Hex(aarqFrame));
    ASSERT_TRUE(receive(frame("AARE")));
    EXPECT_EQ(reply.FCommand, 0x61);
    EXPECT_EQ(reply.FData.GetUInt8(reply.FData.Position()), 0x61); // left at the tag
    reply.Clear();

    auto get = [&](const std::string& descriptorHex) {
        TQxByteBuffer d = Buffer(descriptorHex);
        // Resetting the block index lets each request number its blocks from the start, as the
        // captured requests do.
        c.s.ResetBlockIndex();
        TQxDLMSLNParameters p(&c.s, 0, 0xC0, 1, &d, nullptr, 0xFF);
        auto m = TQxDLMS::GetLnMessages(p);
        EXPECT_EQ(m.size(), 1u);
        return Hex(m[0]);
    };
    EXPECT_EQ(get("00 03 01 00 01 08 00 FF 02 00"), frame("GET request normal, register"));
    ASSERT_TRUE(receive(frame("GET response normal")));
    EXPECT_EQ(reply.FValue.AsUInt64(), 1234567u);
    reply.Clear();

    EXPECT_EQ(get("00 07 01 00 63 01 00 FF 02 00"), frame("GET request normal, profile"));
    ASSERT_TRUE(receive(frame("GET response with data block 1, first HDLC segment")));
    EXPECT_TRUE(reply.IsMoreData());
    EXPECT_TRUE(reply.FMoreData & rtFrame);
    // An unfinished HDLC segment needs an RR frame, and it must match the captured RR exactly.
    auto rr = TQxDLMS::ReceiverReady(c.s, reply.FMoreData);
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(Hex(rr[0]), frame("RR"));
    ASSERT_TRUE(receive(frame("GET response with data block 1, last HDLC segment")));
    // All HDLC segments are in, but the meter's data block is not the last one, so the next step
    // is a get-next request instead of an RR.
    EXPECT_EQ(reply.FMoreData, rtDataBlock);
    EXPECT_TRUE(reply.FValue.IsEmpty()); // values are decoded when everything is in
    auto next = TQxDLMS::ReceiverReady(c.s, reply.FMoreData);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(Hex(next[0]), frame("GET request next data block 1"));
    ASSERT_TRUE(receive(frame("GET response with data block 2")));
    EXPECT_FALSE(reply.IsMoreData());
    ASSERT_TRUE(reply.FValue.IsArray());
    EXPECT_EQ(reply.Count(), 4);
    EXPECT_EQ(reply.FValue.AsArray()[3].AsArray()[5].AsUInt64(), 0x0FA3u);
    // When the last block arrives, the block index ends up back at its starting value.
    EXPECT_EQ(c.s.FBlockIndex, c.s.FStartingBlockIndex);
    reply.Clear();

    TQxByteBuffer disc;
    // 0x53 is the DISC control, built with no information field at the current state, as in the
    // capture.
    TQxDLMS::GetHdlcFrame(c.s, 0x53, nullptr, disc);
    EXPECT_EQ(Hex(disc), frame("DISC"));
    ASSERT_TRUE(receive(frame("UA after DISC")));
    EXPECT_EQ(reply.FCommand, 0x73);
}
