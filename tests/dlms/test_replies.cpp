// Reply decoding: get, set, action and read responses, blocks, lists, the meter's error PDUs, and
// truncated or unknown input.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "dlms/QxCiphering.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxReplyData.h"
#include "platform/TimeZone.h"
#include "test_hdlc_support.h"

using namespace dlms;
using namespace framingtest;

namespace {

// Fixture for one client (address 16) talking to one server (address 1) over bare PDUs. The
// settings and the reply record persist across Receive calls, which is what lets the block tests
// feed several PDUs into the same reply.
struct Conn {
    TQxDLMSSettings s;
    TQxReplyData reply;
    explicit Conn(bool ln = true)
    {
        s.FClientAddress = 16;
        s.FServerAddress = 1;
        s.FInterfaceType = TInterfaceType::PDU;
        // Passing false selects short-name referencing, which the read-response tests use.
        s.FUseLogicalNameReferencing = ln;
    }
    // Hands one received PDU to the receive entry.
    void Receive(const std::string& hex)
    {
        TQxByteBuffer received = Buffer(hex);
        // The return value is ignored; outcomes are read from the reply record and from any
        // exception thrown.
        TQxDLMS::GetData(s, received, reply, nullptr);
    }
    // Returns the message of whatever std::exception decoding throws, or an empty string when the
    // call returns normally, as it does for the empty PDU.
    std::string ErrorOf(const std::string& hex)
    {
        try {
            Receive(hex);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// An empty value prints as an empty string, so cases without data expect "".
std::string Values(const TDlmsValue& v) { return v.ToString(); }

} // namespace

TEST(GetResponse, NormalAnswers)
{
    // Each case is a get-response-normal (C4 01) with invoke byte C1 followed by a result choice.
    // Choice 00 is followed by a data value. Choice 01 is followed by a data-access-result code,
    // which lands in FError and leaves FValue empty.
    struct {
        const char* name;
        const char* hex;
        const char* value;
        int16_t error;
    } cases[] = {
        {"unsigned", "C4 01 C1 00 11 05", "5", 0},
        {"data-access-result", "C4 01 C1 01 04", "", 4},
        {"logical name", "C4 01 C1 00 09 06 01 00 01 08 00 FF", "01 00 01 08 00 FF", 0},
        {"structure", "C4 01 C1 00 02 02 11 01 10 FF FE", "{1, -2}", 0},
        {"null data", "C4 01 C1 00 00", "", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn k;
        k.Receive(c.hex);
        EXPECT_EQ(Values(k.reply.FValue), c.value);
        EXPECT_EQ(k.reply.FError, c.error);
        EXPECT_FALSE(k.reply.IsMoreData());
    }
    // The code 4 from the data-access-result case maps to the undefined-object text.
    Conn k;
    k.Receive("C4 01 C1 01 04");
    EXPECT_EQ(k.reply.ErrorMessage(), "Access Error : Device reports a undefined object.");
}

TEST(GetResponse, ArraySplitAcrossTwoBlocks)
{
    Conn k;
    // Ten unsigned values; the first block ends after the fourth.
    k.Receive("C4 02 C1 00 00 00 00 01 00 0A 01 0A 11 00 11 01 11 02 11 03");
    // Until the last block arrives the raw bytes are only buffered, so FValue stays empty and
    // IsMoreData reports a pending block.
    EXPECT_TRUE(k.reply.IsMoreData());
    EXPECT_TRUE(k.reply.FValue.IsEmpty());
    // FMoreData tells ReceiverReady which continuation to build: here a get-request-next (C0 02)
    // acknowledging block 1.
    const auto next = TQxDLMS::ReceiverReady(k.s, k.reply.FMoreData);
    EXPECT_EQ(Hex(next[0]), "C0 02 C1 00 00 00 01");
    // Second block: last-block flag 01, block number 2 and length 0C, which covers the 12 bytes 11
    // 04 … 11 09. Joined with the first block's 10 bytes they form the array header 01 0A and all
    // ten elements.
    k.Receive("C4 02 C1 01 00 00 00 02 00 0C 11 04 11 05 11 06 11 07 11 08 11 09");
    EXPECT_FALSE(k.reply.IsMoreData());
    EXPECT_EQ(Values(k.reply.FValue), "{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}");
    // Once the last block has been decoded, the block index is back at 1.
    EXPECT_EQ(k.s.FBlockIndex, 1u);
}

TEST(GetResponse, BlockEdgeCases)
{
    {
        SCOPED_TRACE("meter counting blocks from zero");
        Conn k;
        // The meter numbers its first block 0 and it is accepted. No ReceiverReady is sent here,
        // so the index is advanced by hand before the next block.
        k.Receive("C4 02 C1 00 00 00 00 00 00 03 01 02 11");
        k.s.IncreaseBlockIndex();
        k.Receive("C4 02 C1 01 00 00 00 01 00 03 01 11 02");
        EXPECT_EQ(Values(k.reply.FValue), "{1, 2}");
    }
    {
        SCOPED_TRACE("empty last block keeps the earlier blocks");
        Conn k;
        k.Receive("C4 02 C1 00 00 00 00 01 00 04 01 01 11 05");
        k.s.IncreaseBlockIndex();
        // The last block declares length 00, so the value is built from the first block's raw data
        // alone.
        k.Receive("C4 02 C1 01 00 00 00 02 00 00");
        EXPECT_EQ(Values(k.reply.FValue), "{5}");
    }
    struct {
        const char* name;
        const char* hex;
        const char* error;
    } errors[] = {
        {"block 2 while 1 is expected", "C4 02 C1 00 00 00 00 02 00 02 11 05",
         "Invalid Block number. It is 2 and it should be 1."},
        {"raw data shorter than its length", "C4 02 C1 01 00 00 00 01 00 05 11 05", "Invalid block length."},
        {"huge raw-data length", "C4 02 C1 01 00 00 00 01 00 84 7F FF FF FF 11", "Invalid block length."},
        {"unknown response type", "C4 04 C1 00", "Invalid Get response."},
    };
    // Each PDU arrives on a fresh connection expecting block 1. In the huge-length case, 84
    // announces four length bytes, far more than the single byte that follows, and it is refused
    // like a short block.
    for (auto& e : errors) {
        SCOPED_TRACE(e.name);
        Conn k;
        EXPECT_EQ(k.ErrorOf(e.hex), e.error);
    }
}

TEST(GetResponse, WithList)
{
    Conn k;
    // With-list answer (C4 03) of three items: 00 11 01 gives 1, 01 03 is a data-access-result 3,
    // and 00 12 01 00 gives 256. FValue gathers only the successful values while FError keeps the
    // failure code.
    k.Receive("C4 03 C1 03 00 11 01 01 03 00 12 01 00");
    EXPECT_EQ(Values(k.reply.FValue), "{1, 256}");
    EXPECT_EQ(k.reply.FError, 3);
    EXPECT_EQ(k.reply.FListResults, (std::vector<int16_t>{0, 3, 0})); // ties each value to its item

    // The same answer delivered in blocks: decoded as a list when the last block is in.
    Conn b;
    // Recording the request as get-request C0 of type 3 makes the joined raw data decode as a
    // list. Block 1 brings 03 00 11 01 and block 2 brings 01 03 00 12 01 00.
    b.s.FCommand = 0xC0;
    b.s.FCommandType = 3;
    b.Receive("C4 02 C1 00 00 00 00 01 00 04 03 00 11 01");
    b.s.IncreaseBlockIndex();
    b.Receive("C4 02 C1 01 00 00 00 02 00 06 01 03 00 12 01 00");
    EXPECT_EQ(Values(b.reply.FValue), "{1, 256}");
    EXPECT_EQ(b.reply.FError, 3);
}

TEST(OtherResponses, ActionSetWriteAndAccess)
{
    // In action responses (C7 01) the byte after C1 is the result. A success result is followed by
    // a return-data flag: 01 then either 00 with data or 01 with a data-access-result. A nonzero
    // result such as 0B ends the PDU and becomes FError 11. In the set-with-list case, the results
    // 00, 04 and 03 leave FError at 4, the first nonzero one.
    struct {
        const char* name;
        const char* hex;
        const char* value;
        int16_t error;
    } cases[] = {
        {"action with data", "C7 01 C1 00 01 00 11 2A", "42", 0},
        {"action octet-string without the choice byte", "C7 01 C1 00 01 09 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",
         "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", 0},
        {"action with a data-access-result", "C7 01 C1 00 01 01 03", "", 3},
        {"action failed", "C7 01 C1 0B", "", 11},
        {"action without return data", "C7 01 C1 00 00", "", 0},
        {"set success", "C5 01 C1 00", "", 0},
        {"set denied", "C5 01 C1 03", "", 3},
        {"set with list, first failure kept", "C5 05 C1 03 00 04 03", "", 4},
        {"set last data block", "C5 03 C1 00 00 00 00 02", "", 0},
        {"write with an error", "0D 02 00 01 03", "", 3},
        {"access response", "DA 00 00 00 01 00 00", "", 0},
    };
    // A fresh connection per case keeps FError and FValue from carrying over.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn k;
        k.Receive(c.hex);
        EXPECT_EQ(Values(k.reply.FValue), c.value);
        EXPECT_EQ(k.reply.FError, c.error);
    }
}

TEST(OtherResponses, Errors)
{
    struct {
        const char* name;
        const char* hex;
        const char* error;
    } cases[] = {
        {"action flag other than 0 or 1", "C7 01 C1 00 02", "HandleActionResponseNormal failed. Invalid tag."},
        {"action of another type", "C7 02 C1 00", "Invalid TCommand."},
        {"set of an unknown type", "C5 09 C1 00", "Invalid data type."},
        {"unlisted tag", "99 01 02", "Invalid TCommand: 153"},
        {"protected answer without ciphering", "CC 01 02 03", "Secure connection is not supported."},
        {"empty PDU", "", ""},
        {"gateway nested in gateways", "E7 00 00 E7 00 00 E7 00 00 C4 01 C1 00 11 05", "Invalid PDU."},
        // Whole replies whose value is cut short: nothing more will come, so they are broken.
        {"double-long-unsigned cut short", "C4 01 C1 00 06 00 00", "Invalid PDU."},
        {"array missing its last element", "C4 01 C1 00 01 03 11 01 11 02", "Invalid PDU."},
        {"data choice without data", "C4 01 C1 00", "Invalid PDU."},
        {"action data announced, none follows", "C7 01 C1 00 01 00", "Invalid PDU."},
        {"single data block holding a value cut short", "C4 02 C1 01 00 00 00 01 00 04 06 00 00 00", "Invalid PDU."},
    };
    // For the empty PDU, ErrorOf returns "" because decoding throws nothing.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn k;
        EXPECT_EQ(k.ErrorOf(c.hex), c.error);
    }
    TQxDLMSSettings s;
    TQxReplyData empty;
    try {
        // GetPdu called directly on an empty reply record throws std::invalid_argument with the
        // same text as the truncated cases.
        TQxDLMS::GetPdu(s, empty);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid PDU.");
    }
}

TEST(OtherResponses, ExceptionAndConfirmedServiceError)
{
    // The exception-response (D8) message joins two texts chosen by the state and service bytes.
    // In the second case, 06 is followed by a four-byte value 00 00 00 2A = 42, which appears in
    // the text and in FValue. The third case's codes give two empty texts around one space.
    struct {
        const char* hex;
        const char* message;
        uint32_t value;
    } exceptions[] = {
        {"D8 01 02", "Service not allowed Service not supported", 0},
        {"D8 02 06 00 00 00 2A", "Service unknown Invocation counter is invalid. Expected value is 42", 42},
        {"D8 03 03", " ", 0},
    };
    for (auto& e : exceptions) {
        SCOPED_TRACE(e.hex);
        Conn k;
        try {
            k.Receive(e.hex);
            FAIL();
        } catch (const TQxDLMSExceptionResponse& x) {
            EXPECT_STREQ(x.what(), e.message);
            EXPECT_EQ(x.FValue, e.value);
        }
    }
    // In confirmed-service-error (0E), the byte after the tag selects the service named in the
    // message and the next two the error class and code. In the last case the service name is
    // empty, leaving two spaces.
    struct {
        const char* hex;
        const char* message;
    } errors[] = {
        {"0E 05 03 01", "ServiceError Read exception. Service PduSize"},
        {"0E 01 06 02", "ServiceError Initiate Error exception. Initiate IncompatibleConformance"},
        {"0E 06 09 07", "ServiceError Write exception. Other Error 7"},
        {"0E 02 07 07", "ServiceError  exception. Load dataset DatasetNotReady"},
    };
    for (auto& e : errors) {
        SCOPED_TRACE(e.hex);
        Conn k;
        try {
            k.Receive(e.hex);
            FAIL();
        } catch (const TQxDLMSConfirmedServiceError& x) {
            EXPECT_STREQ(x.what(), e.message);
        }
    }
}

TEST(OtherResponses, InvokeIdIsVerifiedWhenItAdvances)
{
    // With auto-increase on and FInvokeID 1, the expected byte is C1, so an answer carrying C2 is
    // refused. The second connection keeps its initial id and its C1 answer is accepted.
    Conn k;
    k.s.FAutoIncreaseInvokeID = true;
    k.s.FInvokeID = 1;
    EXPECT_EQ(k.ErrorOf("C4 01 C2 00 11 05"), "Invalid invoke ID. Expected: C1. Actual: C2");
    Conn ok;
    ok.s.FAutoIncreaseInvokeID = true;
    ok.Receive("C4 01 C1 00 11 05");
    EXPECT_EQ(Values(ok.reply.FValue), "5");
}

// A reader that retires the id of an unanswered request verifies every answer's id; the late answer to the
// old request is refused on its own, leaving the record and the blocks received so far as they were, and
// the awaited answer right behind it in the same read is decoded.
TEST(OtherResponses, LateAnswerWithAnotherInvokeIdIsRefusedAlone)
{
    Conn k;
    k.s.FVerifyInvokeID = true;
    k.s.FInvokeID = 2;
    k.s.FInterfaceType = TInterfaceType::WRAPPER;
    // Wrapper frames from the meter (1) to the client (16): the late answer (C1), then the awaited one (C2).
    TQxByteBuffer received = Buffer("00 01 00 01 00 10 00 06 C4 01 C1 00 11 07 00 01 00 01 00 10 00 06 C4 01 C2 00 11 05");
    try {
        TQxDLMS::GetData(k.s, received, k.reply, nullptr);
        FAIL() << "the late answer was taken";
    } catch (const TQxDLMSStaleReply& e) {
        EXPECT_STREQ(e.what(), "Invalid invoke ID. Expected: C2. Actual: C1");
        // FActual carries the invoke byte actually received.
        EXPECT_EQ(e.FActual, 0xC1);
    }
    // The refused answer leaves FData, FCommand and FValue empty, so nothing from it mixes into
    // the next decode.
    EXPECT_EQ(k.reply.FData.Size(), 0);
    EXPECT_EQ(k.reply.FCommand, 0);
    EXPECT_TRUE(k.reply.FValue.IsEmpty());
    EXPECT_EQ(received.Position(), 14);
    ASSERT_TRUE(TQxDLMS::GetData(k.s, received, k.reply, nullptr));
    EXPECT_EQ(Values(k.reply.FValue), "5");

    // Without verification (the default) ids are not looked at.
    Conn plain;
    // FInvokeID 2 would expect C2, yet the C1 answer is taken because FVerifyInvokeID stays off.
    plain.s.FInvokeID = 2;
    plain.Receive("C4 01 C1 00 11 05");
    EXPECT_EQ(Values(plain.reply.FValue), "5");
}

TEST(OtherResponses, TimeStampsAreLocalTime)
{
    // 2026-12-11 14:30:05 with deviation -60 (UTC = local + deviation: 13:30 UTC) is 08:30:05 in New York;
    // with the deviation not specified (80 00) the wire value is taken as UTC: 09:30:05.
    plat::SetTimeZoneForTests("EST5EDT,M3.2.0,M11.1.0");
    struct Case { const char* name; const char* hex; TDateTime local; };
    const Case cases[] = {
        {"data notification", "0F 00 00 00 01 0C 07 EA 0C 0B 05 0E 1E 05 00 FF C4 00 11 07",
         EncodeDateTime(2026, 12, 11, 8, 30, 5)},
        {"data notification, deviation not specified", "0F 00 00 00 01 0C 07 EA 0C 0B 05 0E 1E 05 00 80 00 00 11 07",
         EncodeDateTime(2026, 12, 11, 9, 30, 5)},
        {"access response", "DA 00 00 00 01 0C 07 EA 0C 0B 05 0E 1E 05 00 FF C4 00 00",
         EncodeDateTime(2026, 12, 11, 8, 30, 5)},
    };
    for (const Case& c : cases) {
        Conn k;
        k.Receive(c.hex);
        // The 1e-8 tolerance absorbs floating rounding in the TDateTime comparison; FormatIso
        // prints the decoded time when it differs.
        EXPECT_NEAR(k.reply.FTime, c.local, 1e-8) << c.name << ": " << FormatIso(k.reply.FTime);
    }
    plat::SetTimeZoneForTests(nullptr);
}

TEST(OtherResponses, NotificationsGeneralBlocksAndGateways)
{
    {
        SCOPED_TRACE("data notification with a time stamp");
        Conn k;
        // A data-notification (0F) carries a four-byte id 00 00 00 01, then 0C announcing a
        // 12-byte date-time, then the value 11 07.
        k.Receive("0F 00 00 00 01 0C 07 EA 0C 0B 05 0E 1E 05 00 FF C4 00 11 07");
        EXPECT_EQ(Values(k.reply.FValue), "7");
        // This only checks that a time was stored; the exact value is checked in the time-zone
        // test.
        EXPECT_GT(k.reply.FTime, 40000.0);
    }
    {
        SCOPED_TRACE("general block transfer in two blocks");
        Conn k;
        // In general-block-transfer (E0), control byte 00 means more blocks follow and 80 marks
        // the last. Then come a two-byte block number, a two-byte acknowledged number and the
        // content length 03. The contents of both blocks join into C4 01 C1 00 11 05.
        k.Receive("E0 00 00 01 00 00 03 C4 01 C1");
        EXPECT_TRUE(k.reply.FMoreData & rtGBT);
        k.Receive("E0 80 00 02 00 00 03 00 11 05");
        EXPECT_EQ(Values(k.reply.FValue), "5");
        EXPECT_FALSE(k.reply.IsMoreData());
    }
    {
        SCOPED_TRACE("general block transfer with a gap");
        Conn k;
        k.Receive("E0 00 00 01 00 00 03 C4 01 C1");
        // Block 3 follows block 1 with block 2 missing, so it is refused.
        EXPECT_EQ(k.ErrorOf("E0 80 00 03 00 00 03 00 11 05"), "Invalid Block number. It is 3 and it should be 2.");
    }
    {
        SCOPED_TRACE("gateway response");
        Conn k;
        // The gateway-response (E7) carries id 00, address length 02 and address AA BB; the
        // enclosed PDU after them is decoded as the reply.
        k.Receive("E7 00 02 AA BB C4 01 C1 00 11 05");
        EXPECT_EQ(Values(k.reply.FValue), "5");
    }
}

TEST(OtherResponses, CipheredAnswers)
{
    const TBytes meterTitle = Bytes("4D 45 54 45 52 30 30 31");
    TQxCiphering meter(meterTitle);
    meter.SetSecurity(TSecurity::AuthenticationEncryption);
    // Encrypts a plain PDU under tag 0xCC with the meter's title and returns it as hex for
    // Receive.
    auto protect = [&](const std::string& plainHex) {
        return Hex(meter.Encrypt(0xCC, meterTitle, Bytes(plainHex)));
    };
    // Each client has its own title but records the meter's title as FSourceSystemTitle for the
    // answers it decrypts.
    auto client = [&](Conn& k) {
        auto cipher = std::make_shared<TQxCiphering>(Bytes("43 4C 49 45 4E 54 30 31"));
        cipher->SetSecurity(TSecurity::AuthenticationEncryption);
        k.s.FCipher = cipher;
        k.s.FSourceSystemTitle = meterTitle;
    };

    Conn k;
    client(k);
    k.Receive(protect("C4 01 C1 00 11 05"));
    EXPECT_EQ(Values(k.reply.FValue), "5");
    // FCipheredCommand keeps the outer tag after the inner PDU has been decoded.
    EXPECT_EQ(k.reply.FCipheredCommand, 0xCC);

    // A protected answer whose plain PDU is broken reports the error instead of an empty success.
    Conn broken;
    client(broken);
    // The inner get-response type 09 is invalid, and that error surfaces from the decrypted PDU.
    EXPECT_EQ(broken.ErrorOf(protect("C4 09 C1 00 11 05")), "Invalid Get response.");

    // One changed byte fails the authentication.
    Conn tampered;
    client(tampered);
    std::string hex = protect("C4 01 C1 00 11 05");
    // Flipping the last hex digit between 0 and 1 changes the final byte. Only a nonempty error is
    // required, not a particular text.
    hex[hex.size() - 1] = hex[hex.size() - 1] == '0' ? '1' : '0';
    EXPECT_NE(tampered.ErrorOf(hex), "");
    EXPECT_TRUE(tampered.reply.FValue.IsEmpty());

    // The same key stream relabelled 0x20 (tag stripped) carries no authentication: refused under 0x30.
    TQxCiphering weaker(meterTitle);
    weaker.SetSecurity(TSecurity::Encryption);
    weaker.SetInvocationCounter(50);
    Conn relabelled;
    client(relabelled);
    EXPECT_EQ(relabelled.ErrorOf(Hex(weaker.Encrypt(0xCC, meterTitle, Bytes("C4 01 C1 00 11 05")))),
              "Reply protected below the security level in use.");
    EXPECT_TRUE(relabelled.reply.FValue.IsEmpty());
}

TEST(ReadResponse, ShortNames)
{
    // A read-response (0C) holds a count, then per item either 00 with data or 01 with a
    // data-access-result. As with get-with-list, only successful values enter FValue and FError
    // keeps the failure.
    struct {
        const char* name;
        const char* hex;
        const char* value;
        int16_t error;
    } cases[] = {
        {"one value", "0C 01 00 11 05", "5", 0},
        {"one error", "0C 01 01 03", "", 3},
        {"two items, the second failed", "0C 02 00 11 01 01 03", "{1}", 3},
        {"two values", "0C 02 00 11 01 00 12 01 00", "{1, 256}", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn k(false);
        k.Receive(c.hex);
        EXPECT_EQ(Values(k.reply.FValue), c.value);
        EXPECT_EQ(k.reply.FError, c.error);
    }
    Conn bad(false);
    // Item choice 04 is neither 00 nor 01 and is reported with its number.
    EXPECT_EQ(bad.ErrorOf("0C 01 04 00"), "HandleReadResponse failed. Invalid tag: 4.");

    // A read answer in two data blocks whose raw data is itself a read-response body.
    Conn k(false);
    // Choice 02 marks a data-block-result: flag 00, block 00 01, raw length 02 and bytes 01 00.
    // The second PDU brings flag 01, block 00 02 and 11 05. Together, 01 00 11 05 decode as a
    // one-item read-response body giving 5.
    k.Receive("0C 01 02 00 00 01 02 01 00");
    EXPECT_TRUE(k.reply.IsMoreData());
    // For short names the next block is asked for with a read-request (05) with count 01, access
    // choice 05 and block number 00 01.
    EXPECT_EQ(Hex(TQxDLMS::ReceiverReady(k.s, k.reply.FMoreData)[0]), "05 01 05 00 01");
    k.Receive("0C 01 02 01 00 02 02 11 05");
    EXPECT_FALSE(k.reply.IsMoreData());
    EXPECT_EQ(Values(k.reply.FValue), "5");
}

TEST(Replies, ErrorMessages)
{
    // Codes with no text of their own, such as 5 and -4, fall back to the unknown-error message.
    const std::pair<int, const char*> cases[] = {
        {0, ""},
        {1, "Access Error : Device reports a hardware fault."},
        {3, "Access Error : Device reports Read-Write denied."},
        {13, "Access Error : Device reports scope of access violated."},
        {19, "Access Error : Data Block Number Invalid."},
        {250, "Access Error : Other Reason."},
        {-2, "Rejected"},
        {5, "Access Error : Unknown error."},
        {-4, "Access Error : Unknown error."},
    };
    for (auto [code, text] : cases)
        EXPECT_EQ(TQxDLMS::ErrorCodeToString(code), text) << code;
}

TEST(Replies, EveryTruncationEndsInAnErrorOrAWait)
{
    // A whole captured PDU decodes; every shorter prefix, received as a complete PDU (nothing more will
    // come), raises one of the engine's errors or says what it still waits for: never a silent success with
    // an empty or partial value. The only exceptions are prefixes that are whole PDUs themselves.
    const std::set<std::string> wholeByThemselves = {
        "action-response normal, octet-string of 16 4", // C7 01 C1 00: success without return data
        "release-request 1", "release-request 2", "release-request 3", "release-request 4", // taken as they are
    };
    // Every prefix length n, from 1 to the full size, is tried on a fresh connection so that no
    // state leaks from one prefix into the next.
    for (auto& [name, hex] : Fixture("apdus.hex")) {
        const TBytes pdu = Bytes(hex);
        std::string whole;
        for (size_t n = 1; n <= pdu.size(); ++n) {
            const std::string prefix = name + " " + std::to_string(n);
            Conn k;
            TQxByteBuffer received;
            // Only the first n bytes are given, so the decoder sees a PDU that ends early with
            // nothing after it.
            received.SetArray(pdu.data(), n);
            std::string outcome;
            try {
                TQxDLMS::GetData(k.s, received, k.reply, nullptr);
                // A call that returns is sorted by the reply's flags: pending blocks or an
                // incomplete record count as waiting, anything else as a value.
                outcome = k.reply.IsMoreData() || !k.reply.FComplete ? "waits" : "value " + k.reply.FValue.ToString();
            } catch (const dlms::TQxDLMSException&) {
                outcome = "error";
            } catch (const std::invalid_argument&) {
                outcome = "error";
            } catch (const std::runtime_error&) {
                outcome = "error";
            }
            if (n == pdu.size()) {
                // rfind(prefix, 0) == 0 checks whether the name starts with that prefix. Complete
                // exception-response and confirmed-service-error PDUs must raise; every other
                // complete PDU must yield a value.
                const bool raises = name.rfind("exception-response", 0) == 0 || name.rfind("confirmed-service-error", 0) == 0;
                EXPECT_EQ(outcome.substr(0, 5), raises ? "error" : "value") << prefix;
            } else if (wholeByThemselves.count(prefix) != 0) {
                EXPECT_EQ(outcome.substr(0, 5), "value") << prefix;
            } else {
                // A "value" outcome here would be exactly the silent partial success this test
                // rules out.
                EXPECT_TRUE(outcome == "error" || outcome == "waits") << prefix << ": " << outcome;
            }
        }
    }
}
