// Whole conversations from the frame fixtures, played through the engine from the client's side:
// every frame the client sends is built by the engine and must equal the captured bytes, every
// frame the meter sends is received and decoded by the engine.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSLNParameters.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxReplyData.h"
#include "tests/dlms/test_dump_support.h"

using dlms::TBytes;
using dlms::TQxByteBuffer;
using dlms::TQxDLMS;
using dlms::TQxDLMSSettings;
using dlms::TQxReplyData;
using dumptest::FromHex;
using dumptest::ReadFixture;
using dumptest::ToHex;

namespace {

void ClientSettings(TQxDLMSSettings& s, dlms::TInterfaceType type = dlms::TInterfaceType::HDLC) {
    s.FClientAddress = 16;
    s.FServerAddress = 1;
    s.FServerAddressSize = 1;
    s.FInterfaceType = type;
    s.FUseLogicalNameReferencing = true;
    s.ResetFrameSequence();
}

TBytes Frame(const std::vector<dumptest::TFixtureFrame>& conv, std::size_t i) { return FromHex(conv[i].Hex); }

// One get-request normal built by the engine: all messages joined.
std::vector<TBytes> GetRequest(TQxDLMSSettings& s, const char* descriptorHex) {
    TQxByteBuffer descriptor(FromHex(descriptorHex));
    dlms::TQxDLMSLNParameters p(&s, 0, 0xC0, 1, &descriptor, nullptr);
    return TQxDLMS::GetLnMessages(p);
}

// Receives one whole frame into reply; true when the engine took it as complete.
bool Receive(TQxDLMSSettings& s, const TBytes& frame, TQxReplyData& reply) {
    TQxByteBuffer received(frame);
    TQxDLMS::GetData(s, received, reply, nullptr);
    EXPECT_EQ(received.Available(), 0) << "bytes left after " << ToHex(frame);
    return reply.FComplete;
}

uint64_t Cell(const dlms::TDlmsValue& rows, std::size_t row, std::size_t column) {
    return rows.AsArray().at(row).AsArray().at(column).AsUInt64();
}

}  // namespace

TEST(Conversation, HdlcConversationIsBuiltAndDecodedByTheEngine) {
    const auto conv = ReadFixture("hdlc_conversation.hex");
    ASSERT_EQ(conv.size(), 14u);
    TQxDLMSSettings s;
    ClientSettings(s);
    TQxReplyData reply;

    // SNRM with the link parameters, and the meter's UA.
    TQxByteBuffer params(FromHex("81 80 12 05 01 80 06 01 80 07 04 00 00 00 01 08 04 00 00 00 01"));
    TQxByteBuffer snrm;
    TQxDLMS::GetHdlcFrame(s, 0x93, &params, snrm);
    EXPECT_EQ(ToHex(snrm.ToArray()), conv[0].Hex);
    ASSERT_TRUE(Receive(s, Frame(conv, 1), reply));
    EXPECT_EQ(reply.FFrameId, 0x73);
    EXPECT_EQ(reply.FError, 0);

    // AARQ in the first I-frame; the AARE is left at its tag for the association layer.
    reply.Clear();
    TQxByteBuffer aarq(FromHex(conv[2].Hex).data() + 11, 31);
    TQxDLMS::AddLLCBytes(s, aarq);
    TQxByteBuffer aarqFrame;
    TQxDLMS::GetHdlcFrame(s, 0, &aarq, aarqFrame);
    EXPECT_EQ(ToHex(aarqFrame.ToArray()), conv[2].Hex);
    ASSERT_TRUE(Receive(s, Frame(conv, 3), reply));
    EXPECT_EQ(reply.FCommand, 0x61);

    // Register read.
    reply.Clear();
    auto get = GetRequest(s, "00 03 01 00 01 08 00 FF 02 00");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(ToHex(get[0]), conv[4].Hex);
    ASSERT_TRUE(Receive(s, Frame(conv, 5), reply));
    EXPECT_FALSE(reply.IsMoreData());
    EXPECT_EQ(reply.FError, 0);
    EXPECT_EQ(reply.FValue.AsUInt64(), 1234567u);

    // Profile read: block 1 in two HDLC segments with an RR between them, then block 2.
    reply.Clear();
    get = GetRequest(s, "00 07 01 00 63 01 00 FF 02 00");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(ToHex(get[0]), conv[6].Hex);
    ASSERT_TRUE(Receive(s, Frame(conv, 7), reply));
    ASSERT_TRUE(reply.IsMoreData());
    EXPECT_TRUE(reply.FMoreData & dlms::rtFrame);
    auto rr = TQxDLMS::ReceiverReady(s, reply.FMoreData);
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(ToHex(rr[0]), conv[8].Hex);
    ASSERT_TRUE(Receive(s, Frame(conv, 9), reply));
    ASSERT_TRUE(reply.IsMoreData());
    EXPECT_EQ(reply.FMoreData, dlms::rtDataBlock);
    EXPECT_TRUE(reply.FValue.IsEmpty()) << "values are decoded once the last block is in";
    auto next = TQxDLMS::ReceiverReady(s, reply.FMoreData);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(ToHex(next[0]), conv[10].Hex);
    ASSERT_TRUE(Receive(s, Frame(conv, 11), reply));
    EXPECT_FALSE(reply.IsMoreData());
    ASSERT_TRUE(reply.FValue.IsArray());
    ASSERT_EQ(reply.FValue.AsArray().size(), 4u);
    for (std::size_t row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        ASSERT_EQ(reply.FValue.AsArray()[row].AsArray().size(), 6u);
        EXPECT_EQ(reply.FValue.AsArray()[row].AsArray()[0].Kind(), dlms::TValueKind::QxDateTime);
        EXPECT_EQ(Cell(reply.FValue, row, 1), row);
        EXPECT_EQ(Cell(reply.FValue, row, 5), 4000 + row);
    }

    // DISC and the closing UA.
    reply.Clear();
    TQxByteBuffer disc;
    TQxDLMS::GetHdlcFrame(s, 0x53, nullptr, disc);
    EXPECT_EQ(ToHex(disc.ToArray()), conv[12].Hex);
    ASSERT_TRUE(Receive(s, Frame(conv, 13), reply));
    EXPECT_EQ(reply.FFrameId, 0x73);
}

namespace {

// Client state just after sending the register read of the conversation (control 0x32).
void AfterRegisterRequest(TQxDLMSSettings& s) {
    ClientSettings(s);
    s.FSenderFrame = 0x32;
    s.FReceiverFrame = 0x30;
}

}  // namespace

TEST(Conversation, ReplySplitAtEveryByteIsFoundOnceComplete) {
    const auto conv = ReadFixture("hdlc_conversation.hex");
    const TBytes frame = Frame(conv, 5);
    // Stray bytes, a flag followed by a byte that is no frame format, and a repeated flag.
    const TBytes garbage = FromHex("00 7E 11 7E 7E");
    for (bool withGarbage : {false, true}) {
        TBytes wire = withGarbage ? garbage : TBytes{};
        const std::size_t start = wire.size();
        wire.insert(wire.end(), frame.begin(), frame.end());
        for (std::size_t cut = start + 1; cut < wire.size(); ++cut) {
            SCOPED_TRACE("garbage " + std::to_string(withGarbage) + " cut " + std::to_string(cut));
            TQxDLMSSettings s;
            AfterRegisterRequest(s);
            TQxReplyData reply;
            TQxByteBuffer received;
            received.SetArray(wire.data(), cut);
            EXPECT_FALSE(TQxDLMS::GetData(s, received, reply, nullptr));
            EXPECT_FALSE(reply.FComplete);
            EXPECT_LE(received.Position(), static_cast<int32_t>(start)) << "the partial frame is kept";
            received.SetArray(wire.data() + cut, wire.size() - cut);
            EXPECT_TRUE(TQxDLMS::GetData(s, received, reply, nullptr));
            EXPECT_TRUE(reply.FComplete);
            EXPECT_EQ(reply.FValue.AsUInt64(), 1234567u);
            EXPECT_EQ(received.Available(), 0);
        }
    }
}

TEST(Conversation, FlippedBitInTheReplyIsRefusedNotDecoded) {
    const auto conv = ReadFixture("hdlc_conversation.hex");
    const TBytes frame = Frame(conv, 5);
    // Every bit between the flags except the format and length (those make a different frame,
    // which is then incomplete or skipped): each flip must end in "Wrong CRC." or in the frame
    // being skipped, never in a value.
    for (std::size_t i = 3; i + 1 < frame.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            TBytes broken = frame;
            broken[i] ^= static_cast<uint8_t>(1u << bit);
            SCOPED_TRACE(ToHex(broken));
            TQxDLMSSettings s;
            AfterRegisterRequest(s);
            TQxReplyData reply;
            TQxByteBuffer received(broken);
            try {
                TQxDLMS::GetData(s, received, reply, nullptr);
                EXPECT_TRUE(reply.FValue.IsEmpty());
            } catch (const dlms::TQxDLMSException& e) {
                const std::string what = e.what();
                EXPECT_TRUE(what == "Wrong CRC." || what.rfind("Source addresses do not match.", 0) == 0) << what;
            }
        }
    }
}

TEST(Conversation, WrapperConversationIsBuiltAndDecodedByTheEngine) {
    const auto conv = ReadFixture("wrapper_conversation.hex");
    ASSERT_EQ(conv.size(), 4u);
    TQxDLMSSettings s;
    ClientSettings(s, dlms::TInterfaceType::WRAPPER);
    auto get = GetRequest(s, "00 03 01 00 01 08 00 FF 02 00");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(ToHex(get[0]), conv[2].Hex);

    // The reply split at every byte: incomplete until the last byte is in.
    const TBytes reply = Frame(conv, 3);
    for (std::size_t cut = 1; cut < reply.size(); ++cut) {
        SCOPED_TRACE(cut);
        TQxDLMSSettings rs;
        ClientSettings(rs, dlms::TInterfaceType::WRAPPER);
        TQxReplyData r;
        TQxByteBuffer received;
        received.SetArray(reply.data(), cut);
        TQxDLMS::GetData(rs, received, r, nullptr);
        EXPECT_FALSE(r.FComplete);
        received.SetArray(reply.data() + cut, reply.size() - cut);
        TQxDLMS::GetData(rs, received, r, nullptr);
        ASSERT_TRUE(r.FComplete);
        EXPECT_EQ(r.FValue.AsUInt64(), 1234567u);
    }
}
