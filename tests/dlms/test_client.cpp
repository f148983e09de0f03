// Client services: link set-up, request building, reply parsing, and whole conversations with a scripted
// meter whose frames are built by the engine's own frame builder.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dlms/QxAPDU.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxCiphering.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSClient.h"
#include "dlms/QxDLMSSecureClient.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxReplyData.h"
#include "dlms/objects/QxDLMSObject.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxObjectFactory.h"
#include "tests/dlms/test_errors.h"

using errortest::ErrorOf;

using namespace dlms;

namespace {

// The tables write hex with spaces for grouping, and they always pass it through here before
// comparing. So Hex(Bytes(x)) is how a spaced expectation is compared with a built message.
TBytes Bytes(const std::string& hex) { return TQxByteBuffer::HexToBytes(hex); }
// Produces uppercase hex with no separators over the whole buffer, the form every expected string
// in this file is written in.
std::string Hex(const TBytes& b) { return TQxByteBuffer::ToHexString(b, false, 0, static_cast<int32_t>(b.size())); }
// Takes the characters of the string as raw bytes; used for passwords, challenges and system
// titles.
TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Information field of a client frame with one-byte addresses: 7E A0 LL 03 21 CTRL HCS HCS info FCS FCS 7E.
std::string Info(const TBytes& frame)
{
    // Eight header bytes plus three trailing bytes (two FCS bytes and the closing flag) make 11. A
    // frame of 11 bytes or fewer therefore has no information field, for example the 9-byte SNRM
    // with default limits.
    if (frame.size() <= 11)
        return "";
    // Skips the 8 header bytes and drops the 3 trailing ones. This is only right for one-byte
    // addresses on both sides, as in the layout above.
    return Hex(TBytes(frame.begin() + 8, frame.end() - 3));
}

// The request PDU of a client I-frame (information without the LLC header).
std::string Pdu(const TBytes& frame)
{
    const std::string info = Info(frame);
    // Every client I-frame must open with the three-byte LLC header. A mismatch fails the test,
    // but the remainder is still returned so later checks can report too.
    EXPECT_EQ(info.substr(0, 6), "E6E600");
    // Six hex characters are the three header bytes. An information field holding only the header
    // yields an empty PDU instead of a substr past the end.
    return info.size() > 6 ? info.substr(6) : "";
}

// Switches a client to logical-name referencing. Clients never passed here keep the default
// referencing, which the short-name cases below rely on.
void LogicalNames(TQxDLMSClient& c)
{
    c.SetUseLogicalNameReferencing(true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Link set-up

TEST(ClientLink, SnrmCarriesOnlyTheLimitsThatDifferFromTheDefaults)
{
    // One SNRM case: the four limits set on the client and the information field expected in the
    // resulting frame.
    struct Case {
        const char* name;
        uint32_t maxTX, maxRX, windowTX, windowRX;
        const char* info;
    };
    const Case cases[] = {
        {"defaults: no information field", 128, 128, 1, 1, ""},
        {"receive size 1024", 128, 1024, 1, 1, "818004060204 00"},
        {"all four", 200, 100, 2, 3, "818012 0501C8 060164 070400000002 080400000003"},
        // A link frame is never segmented: a transmit size below the information field cuts nothing.
        {"transmit size smaller than the field", 16, 1024, 2, 3, "818013 050110 06020400 070400000002 080400000003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSClient client;
        client.GetLimits().FMaxInfoTX = c.maxTX;
        client.GetLimits().FMaxInfoRX = c.maxRX;
        client.GetLimits().FWindowSizeTX = c.windowTX;
        client.GetLimits().FWindowSizeRX = c.windowRX;
        // Both connection flags are set beforehand so the test can see the SNRM request drop the
        // whole connection state.
        client.Settings().FConnected = csHdlc | csDlms;
        const std::vector<TBytes> m = client.SNRMRequest();
        ASSERT_EQ(m.size(), 1u);
        // Byte 5 is the control byte in the one-byte-address layout described at Info.
        EXPECT_EQ(m[0][5], 0x93);
        EXPECT_EQ(m[0][1] & 0x08, 0); // no segmentation bit
        // The table's spaced hex is normalised through Bytes and Hex before it is compared with
        // the extracted information field.
        EXPECT_EQ(Info(m[0]), Hex(Bytes(c.info)));
        EXPECT_EQ(client.Settings().FConnected, csNone);
    }
    // A client whose limits are never touched produces the bare 9-byte SNRM frame with no
    // information field.
    TQxDLMSClient defaults;
    EXPECT_EQ(Hex(defaults.SNRMRequest().at(0)), "7EA0070321930F017E");

    TQxDLMSClient wrapper;
    // The wrapper interface has no link layer. No SNRM frame is produced, yet the connection state
    // is still cleared.
    wrapper.SetInterfaceType(TInterfaceType::WRAPPER);
    wrapper.Settings().FConnected = csDlms;
    EXPECT_TRUE(wrapper.SNRMRequest().empty());
    EXPECT_EQ(wrapper.Settings().FConnected, csNone);
}

TEST(ClientLink, UaSetsTheNegotiatedLimitsOrIsRefusedWhole)
{
    struct Case {
        const char* name;
        const char* info;
        // Error cases carry zeros in the limit fields; those values are never compared, because a
        // refused UA is checked against the 128-byte defaults instead.
        const char* error;  // "" = accepted
        uint32_t maxTX, maxRX, windowTX, windowRX;
    };
    const Case cases[] = {
        {"all four, defaults", "818014 0502 0080 0602 0080 070400000001 080400000001", "", 128, 128, 1, 1},
        // The meter's transmit size is what the client receives, and the other way round.
        {"sizes swapped into place", "81800A 0501 40 0602 0200 0701 07", "", 512, 64, 1, 7},
        {"empty UA: link up, limits kept", "", "", 128, 128, 1, 1},
        {"tiny transmit size kept as announced", "818003 060102", "", 2, 128, 1, 1},
        {"parameter of three bytes", "818005 0503 000080", "dlms: Invalid Exception.", 0, 0, 0, 0},
        {"parameter of zero bytes", "818002 0500", "dlms: Invalid Exception.", 0, 0, 0, 0},
        {"unknown parameter", "818003 090101", "dlms: Invalid UA response.", 0, 0, 0, 0},
        {"value cut short", "818004 0602 00", "dlms: Invalid UA response.", 0, 0, 0, 0},
        {"parameter id without length", "818001 05", "dlms: Invalid UA response.", 0, 0, 0, 0},
        {"header cut short", "8180", "dlms: Invalid UA response.", 0, 0, 0, 0},
        {"good parameter then a bad one", "818007 060200C8 0503", "dlms: Invalid Exception.", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSClient client;
        TQxByteBuffer data(Bytes(c.info));
        // ErrorOf yields the message of the exception the call throws, or an empty string when it
        // returns normally.
        const std::string error = ErrorOf([&] { client.ParseUAResponse(data); });
        EXPECT_EQ(error, c.error);
        const TQxDLMSLimits& l = client.GetLimits();
        // An accepted UA brings the link up with only csHdlc; the association flag comes later,
        // with the AARE.
        if (error.empty()) {
            EXPECT_EQ(client.Settings().FConnected, csHdlc);
            EXPECT_EQ(l.FMaxInfoTX, c.maxTX);
            EXPECT_EQ(l.FMaxInfoRX, c.maxRX);
            EXPECT_EQ(l.FWindowSizeTX, c.windowTX);
            EXPECT_EQ(l.FWindowSizeRX, c.windowRX);
        } else {
            EXPECT_EQ(client.Settings().FConnected, csNone);
            // A UA refused part-way, even after one good parameter, must leave the defaults
            // exactly as they were.
            EXPECT_EQ(l.FMaxInfoTX, 128u) << "a refused UA changes no limit";
            EXPECT_EQ(l.FMaxInfoRX, 128u);
        }
    }
}

TEST(ClientLink, RequestsStillFitIntoFramesAfterATinyTransmitSize)
{
    // The UAs announce transmit sizes of 0, 1 and 3 bytes. Each must still let a 16-byte request
    // out, split over several frames.
    for (const char* info : {"818003 060100", "818003 060101", "818003 060103"}) {
        SCOPED_TRACE(info);
        TQxDLMSClient client;
        LogicalNames(client);
        TQxByteBuffer ua(Bytes(info));
        client.ParseUAResponse(ua);
        const std::vector<TBytes> frames = client.Read(TDlmsValue("1.0.1.8.0.255"), 3, 2);
        // 16 bytes of LLC header and PDU, at least one byte of them per frame.
        ASSERT_GE(frames.size(), 2u);
        // One byte of payload per frame gives at most 16 frames for the 16 bytes. The check guards
        // against empty frames that would loop forever.
        ASSERT_LE(frames.size(), 16u);
        std::string joined;
        for (const TBytes& f : frames)
            joined += Info(f);
        // Concatenating the frames' information fields must reproduce the LLC header and the PDU
        // unchanged, so splitting loses or reorders no byte.
        EXPECT_EQ(joined, "E6E600C001C100030100010800FF0200");
    }
}

TEST(ClientLink, DisconnectByLinkType)
{
    TQxDLMSClient idle;
    // The PDU size is changed first so the test can see the disconnect restore 0xFFFF even when
    // nothing is sent.
    idle.SetMaxReceivePDUSize(500);
    EXPECT_TRUE(idle.DisconnectRequest().empty()) << "nothing connected";
    EXPECT_EQ(idle.GetMaxReceivePDUSize(), 0xFFFF);

    TQxDLMSClient hdlc;
    hdlc.Settings().FConnected = csHdlc | csDlms;
    // Any sender frame value other than the reset one works here; it only makes the reset to 0xFE
    // observable.
    hdlc.Settings().FSenderFrame = 0x54;
    // An HDLC link gets a DISC frame with no information field, compared as the whole frame.
    EXPECT_EQ(Hex(hdlc.DisconnectRequest()), "7EA00703215303C77E");
    EXPECT_EQ(hdlc.Settings().FConnected, csNone);
    EXPECT_EQ(hdlc.Settings().FSenderFrame, 0xFE) << "sequence state reset";

    TQxDLMSClient wrapper;
    LogicalNames(wrapper);
    wrapper.SetInterfaceType(TInterfaceType::WRAPPER);
    wrapper.Settings().FConnected = csDlms;
    // The wrapper has no HDLC, so the disconnect is the release PDU behind the wrapper header,
    // compared as the whole message.
    EXPECT_EQ(Hex(wrapper.DisconnectRequest()), "00010010000100056203800100");
    EXPECT_EQ(wrapper.Settings().FConnected, csNone);
}

TEST(ClientLink, ServerAddressComposition)
{
    struct Case {
        // The expected column holds the composed address, or -1 where the composition must be
        // refused.
        int32_t logical, physical, size, expected;  // -1 = the address error
    };
    // Worked values: with size 2, 1 and 17 give 1*128+17=145. With size 4 they give
    // 1*16384+17=16401. With size 2 and a physical address of 200, the expectation is
    // 1*16384+200=16584. Logical 0x4000, physical 0x4000 and a negative address are refused.
    const Case cases[] = {
        {1, 17, 2, 145},     {1, 200, 2, 16584}, {1, 17, 4, 16401}, {127, 127, 1, 16383},
        {0x3FFF, 0x3FFF, 4, 0x3FFF * 0x4000 + 0x3FFF}, {0x4000, 1, 4, -1}, {1, 0x4000, 2, -1}, {-1, 1, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.logical) + "/" + std::to_string(c.physical) + "/" + std::to_string(c.size));
        if (c.expected < 0) {
            EXPECT_EQ(ErrorOf([&] { TQxDLMSClient::GetServerAddress(c.logical, c.physical, c.size); }),
                      "arg: Invalid logical or physical address.");
        } else {
            EXPECT_EQ(TQxDLMSClient::GetServerAddress(c.logical, c.physical, c.size), c.expected);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Association

TEST(ClientAssociation, AarqOfALogicalNameAssociationWithoutAuthentication)
{
    TQxDLMSClient client;
    LogicalNames(client);
    client.Settings().FConnected = csHdlc | csDlms;
    // A leftover conformance from an earlier association is planted so the test can see the AARQ
    // clear it.
    client.Settings().FNegotiatedConformance = 0x123;
    const std::vector<TBytes> m = client.AARQRequest();
    ASSERT_EQ(m.size(), 1u);
    // Without authentication the AARQ carries no mechanism name and no challenge, only the
    // application context and the user information.
    EXPECT_EQ(Pdu(m[0]), "601DA109060760857405080101BE10040E01000000065F1F0400001E5DFFFF");
    // Building the AARQ drops csDlms but keeps csHdlc, so the link survives while the association
    // is renegotiated.
    EXPECT_EQ(client.Settings().FConnected, csHdlc);
    EXPECT_EQ(client.GetNegotiatedConformance(), 0u);
    EXPECT_TRUE(client.Settings().FCtoSChallenge.empty());
}

TEST(ClientAssociation, AarqChecksAddressesAndDrawsAChallengeForHighLevelMechanisms)
{
    TQxDLMSClient noClient;
    // A client address of zero is refused before any message is built; a server address of zero
    // likewise below.
    noClient.SetClientAddress(0);
    EXPECT_EQ(ErrorOf([&] { noClient.AARQRequest(); }), "arg: Invalid Client Address.");
    TQxDLMSClient noServer;
    noServer.SetServerAddress(0);
    EXPECT_EQ(ErrorOf([&] { noServer.AARQRequest(); }), "arg: Invalid Server Address.");

    TQxDLMSClient client;
    LogicalNames(client);
    client.SetAuthentication(atHighMD5);
    client.SetPassword(Text("12345678"));
    client.AARQRequest();
    // For an HLS mechanism the AARQ draws a 16-byte client-to-server challenge into the settings.
    const TBytes first = client.Settings().FCtoSChallenge;
    EXPECT_EQ(first.size(), 16u);
    client.AARQRequest();
    EXPECT_NE(client.Settings().FCtoSChallenge, first) << "a fresh challenge per association";

    // With a custom challenge the client uses the bytes already in FCtoSChallenge, eight here,
    // instead of drawing new ones.
    client.Settings().FUseCustomChallenge = true;
    client.Settings().FCtoSChallenge = Text("K56iVagY");
    const std::string pdu = Pdu(client.AARQRequest().at(0));
    // The challenge must appear after the four bytes that announce it in the AARQ.
    EXPECT_NE(pdu.find("AC0A8008" + Hex(Text("K56iVagY"))), std::string::npos) << pdu;
    EXPECT_EQ(pdu.find(Hex(Text("12345678"))), std::string::npos) << "the password never travels with HLS";
}

TEST(ClientAssociation, RejectedAareLeavesTheAssociationDown)
{
    const std::string head = "A109060760857405080101";
    const std::string user = "BE10040E0800065F1F040000101D01F40007";
    // Builds an AARE from the common head, the given result fields and the user information. The
    // length byte is the body's byte count, half its hex length.
    auto aare = [&](const std::string& result) {
        const std::string body = head + result + user;
        return "61" + Hex(TBytes{static_cast<uint8_t>(body.size() / 2)}) + body;
    };
    struct Case {
        const char* name;
        const char* result;
        const char* error;
    };
    // Each expected message names the rejection kind and, after \r\n, the diagnostic.
    const Case cases[] = {
        {"authentication failure", "A203020101A305A10302010D",
         "dlms: Connection is Permanently rejected\r\nAuthentication failure."},
        {"transient, no reason", "A203020102A305A103020101", "dlms: Connection is Transient rejected\r\nNo reason is given."},
        {"context not supported", "A203020101A305A103020102",
         "dlms: Connection is Permanently rejected\r\nThe application context name is not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSClient client;
        LogicalNames(client);
        client.Settings().FConnected = csHdlc;
        TQxByteBuffer data(Bytes(aare(c.result)));
        EXPECT_EQ(ErrorOf([&] { client.ParseAAREResponse(data); }), c.error);
        // A rejected AARE throws, but the link flag stays and csDlms is never added.
        EXPECT_EQ(client.Settings().FConnected, csHdlc);
    }

    TQxDLMSClient accepted;
    LogicalNames(accepted);
    accepted.Settings().FConnected = csHdlc;
    // The accepted AARE takes its PDU size of 500 and its conformance from the user information
    // the helper appends.
    TQxByteBuffer ok(Bytes(aare("A203020100A305A103020100")));
    accepted.ParseAAREResponse(ok);
    EXPECT_EQ(accepted.Settings().FConnected, csHdlc | csDlms);
    EXPECT_EQ(accepted.GetMaxReceivePDUSize(), 500);
    EXPECT_EQ(accepted.GetNegotiatedConformance(), 0xB80800u);
}

// The meter's answer to the client's challenge, MD5 mechanism, password "12345678", client challenge
// "K56iVagY": MD5("K56iVagY12345678").
TEST(ClientAssociation, MeterAnswerMustMatchInLengthAndBytes)
{
    const std::string good = "870F56D7F2BA75482CA41BE31A21630B";
    struct Case {
        const char* name;
        std::string data;
        bool accepted;
    };
    // In each case's data the first byte is the type tag and the second the length. Only an octet
    // string of exactly the 16 answer bytes is accepted.
    const Case cases[] = {
        {"right answer", "0910" + good, true},
        {"one byte changed", "0910" + good.substr(0, 30) + "0A", false},
        {"a prefix of the answer", "0908" + good.substr(0, 16), false},
        {"the answer with a byte more", "0911" + good + "00", false},
        {"empty octet string", "0900", false},
        {"not an octet string", "1100", false},
        {"length beyond the data", "0920" + good, false},
        {"no data", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSClient client;
        LogicalNames(client);
        client.SetAuthentication(atHighMD5);
        client.SetPassword(Text("12345678"));
        client.Settings().FCtoSChallenge = Text("K56iVagY");
        // The association flag is set up front so a failed check can be seen to drop it.
        client.Settings().FConnected = csHdlc | csDlms;
        TQxByteBuffer data(Bytes(c.data));
        const std::string error = ErrorOf([&] { client.ParseApplicationAssociationResponse(data); });
        if (c.accepted) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(client.Settings().FConnected, csHdlc | csDlms);
        } else {
            EXPECT_EQ(error, "dlms: Invalid password. Server to Client challenge do not match.");
            // A wrong answer takes csDlms away and leaves only the link up.
            EXPECT_EQ(client.Settings().FConnected, csHdlc);
            // The error text must not reveal the password.
            EXPECT_EQ(error.find("12345678"), std::string::npos);
        }
    }
}

// With short names the client's answer is a read with parameters of method 8 of the association (0xFA58):
// a write-response would carry no data, and the meter's answer to the client's challenge is that data.
TEST(ClientAssociation, ShortNameHlsAnswerIsAReadWithParameters)
{
    struct Case {
        TAuthentication auth;
        const char* answer;  // the parameter: octet string of the client's answer
    };
    const Case cases[] = {
        {atHighMD5, "0910" "53D4537E37DAB4FF089629E25557AF9F"},
        {atHighSHA1, "0914" "6DBD949D1B1EFDD6FE5F9EA627877E986E8708CB"},
        {atHighSHA256, "0920" "84C8847FF9D3FB4074293254044830CB2DF5194879D2645AEA6FD3124D7D908F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.auth));
        // The secure client is used so that the system titles on both sides can be set. The HLS
        // answers in the table depend only on the challenges and the password.
        TQxDLMSSecureClient client;
        client.SetAuthentication(c.auth);
        client.SetPassword(Text("12345678"));
        client.GetCiphering()->FSystemTitle = Text("ABCDEFGH");
        client.Settings().FSourceSystemTitle = Text("MTRTITLE");
        client.Settings().FStoCChallenge = Text("P6wRJ21F");
        client.Settings().FCtoSChallenge = Text("K56iVagY");
        const auto messages = client.GetApplicationAssociationRequest();
        ASSERT_EQ(messages.size(), 1u);
        // Each answer follows the read-request prefix: one item, parameterized access at 0xFA58,
        // selector 0.
        EXPECT_EQ(Pdu(messages[0]), std::string("050104FA5800") + c.answer);
    }

    // GMAC: the same answer as the logical-name action carries (10, counter, tag), as a read with parameters.
    std::string answers[2];
    // answers is indexed by the bool: [0] holds the short-name request and [1] the logical-name
    // one.
    for (bool logicalNames : {true, false}) {
        TQxDLMSSecureClient gmac;
        gmac.SetUseLogicalNameReferencing(logicalNames);
        gmac.SetAuthentication(atHighGMAC);
        gmac.GetCiphering()->FInvocationCounter = 0x01020304;
        gmac.Settings().FStoCChallenge = Text("P6wRJ21F");
        answers[logicalNames] = Pdu(gmac.GetApplicationAssociationRequest().at(0));
    }
    // The logical-name action ends in the octet-string tag, its length and 17 answer bytes (1 + 4
    // + 12), 19 bytes in all. The short-name request must be the read prefix followed by exactly
    // those 19 bytes.
    EXPECT_EQ(answers[0], "050104FA5800" + answers[1].substr(answers[1].size() - 19 * 2));
    // After the 12 hex characters of the prefix come the tag, length 0x11, the leading 0x10 and
    // the counter 0x01020304.
    EXPECT_EQ(answers[0].substr(12, 14), "09111001020304");
}

TEST(ClientAssociation, HlsRequestNeedsAPasswordExceptForGmac)
{
    TQxDLMSClient client;
    LogicalNames(client);
    client.SetAuthentication(atHighSHA1);
    // MD5, SHA-1 and SHA-256 answers need a password. Without one the request fails before any
    // message is built.
    EXPECT_EQ(ErrorOf([&] { client.GetApplicationAssociationRequest(); }), "arg: Password is invalid.");

    // GMAC answers with the system title as the secret: 10, the counter, then the 12-byte tag.
    TQxDLMSSecureClient secure;
    LogicalNames(secure);
    secure.SetAuthentication(atHighGMAC);
    secure.GetCiphering()->FInvocationCounter = 0x01020304;
    secure.Settings().FStoCChallenge = Text("P6wRJ21F");
    const std::string pdu = Pdu(secure.GetApplicationAssociationRequest().at(0));
    EXPECT_EQ(pdu.substr(0, 40), "C301C1000F0000280000FF0101091110" "01020304");
    // The total is 13 bytes of action request, 2 bytes of octet-string tag and length, and 17
    // bytes of answer.
    EXPECT_EQ(pdu.size(), (13 + 2 + 17) * 2u);
    EXPECT_EQ(secure.GetCiphering()->FInvocationCounter, 0x01020305u) << "the answer's counter is used up";

    // With ciphering on, the action request carrying the answer is protected with the next counter,
    // never with the nonce the GMAC answer already used.
    secure.GetCiphering()->SetSecurity(TSecurity::AuthenticationEncryption);
    // The counter is reset so that the GMAC answer uses 0x01020304 again and the protection of the
    // request must take 0x01020305.
    secure.GetCiphering()->FInvocationCounter = 0x01020304;
    const std::string ciphered = Pdu(secure.GetApplicationAssociationRequest().at(0));
    // The PDU of the protected request starts with 0xCB instead of the plain action-request tag
    // 0xC3.
    EXPECT_EQ(ciphered.substr(0, 2), "CB");
    EXPECT_NE(ciphered.find("3001020305"), std::string::npos) << ciphered;
    EXPECT_EQ(ciphered.find("3001020304"), std::string::npos) << ciphered;
    // Two counter values are consumed in all: one by the GMAC answer and one by the ciphering of
    // the request.
    EXPECT_EQ(secure.GetCiphering()->FInvocationCounter, 0x01020306u);

    // At the top counter value no fresh nonce is left, so building the answer throws instead of
    // wrapping round to zero.
    secure.GetCiphering()->FInvocationCounter = 0xFFFFFFFF;
    EXPECT_EQ(ErrorOf([&] { secure.GetApplicationAssociationRequest(); }), "error: Invocation counter exhausted.");
}

TEST(ClientAssociation, ReleaseRequestPlainAndProtected)
{
    TQxDLMSClient plain;
    LogicalNames(plain);
    // Without an association there is nothing to release, so no message is produced.
    EXPECT_TRUE(plain.ReleaseRequest().empty());
    plain.Settings().FConnected = csHdlc | csDlms;
    // A plain release keeps the link up and only drops csDlms.
    EXPECT_EQ(Pdu(plain.ReleaseRequest().at(0)), "6203800100");
    EXPECT_EQ(plain.Settings().FConnected, csHdlc);

    TQxDLMSClient shortNames;
    shortNames.SetInterfaceType(TInterfaceType::WRAPPER);
    shortNames.Settings().FConnected = csDlms;
    // The whole wrapper message is compared, because there is no HDLC frame to strip.
    EXPECT_EQ(Hex(shortNames.ReleaseRequest().at(0)), "00010010000100056203800100");

    TQxDLMSClient protectedRelease;
    LogicalNames(protectedRelease);
    // With protected release the user information, holding the same initiate request as the AARQ,
    // rides in the release request.
    protectedRelease.SetUseProtectedRelease(true);
    protectedRelease.Settings().FConnected = csHdlc | csDlms;
    // Length, reason normal, then the user information with the initiate request.
    EXPECT_EQ(Pdu(protectedRelease.ReleaseRequest().at(0)), "6215800100BE10040E01000000065F1F0400001E5DFFFF");
}

// ---------------------------------------------------------------------------------------------------------
// Reading

TEST(ClientRead, SingleReadsAndTheObjectListRequest)
{
    struct Case {
        const char* name;
        bool logicalNames;
        // build returns the request messages. Single-message builders are wrapped into a vector so
        // every case is checked the same way.
        std::function<std::vector<TBytes>(TQxDLMSClient&)> build;
        const char* pdu;
    };
    const Case cases[] = {
        {"register value", true, [](TQxDLMSClient& c) { return c.Read(TDlmsValue("1.0.1.8.0.255"), 3, 2); },
         "C001C100030100010800FF0200"},
        {"object list, logical names", true, [](TQxDLMSClient& c) { return std::vector<TBytes>{c.GetObjectsRequest()}; },
         "C001C1000F0000280000FF0200"},
        {"object list, short names", false, [](TQxDLMSClient& c) { return std::vector<TBytes>{c.GetObjectsRequest()}; },
         "050102FA08"},
        {"short name attribute 3", false, [](TQxDLMSClient& c) { return c.Read(TDlmsValue(uint16_t{0x0100}), 3, 3); },
         "0501020110"},
        {"with access selection", true,
         [](TQxDLMSClient& c) {
             // The selection bytes are appended after the descriptor as the access selection.
             TQxByteBuffer sel(Bytes("0102"));
             return c.Read(TDlmsValue("1.0.99.1.0.255"), 7, 2, &sel);
         },
         "C001C100070100630100FF02010102"},
        {"parameterized access", false,
         [](TQxDLMSClient& c) {
             TQxByteBuffer sel(Bytes("0102"));
             return c.Read(TDlmsValue(uint16_t{0x0200}), 7, 2, &sel);
         },
         "050104020801 02"},
        {"object form follows the referencing", false,
         [](TQxDLMSClient& c) {
             // The object holds both a short name and a logical name. Under short names the
             // request uses 0x0300 + (2-1)*8 = 0x0308, as attribute 3 of 0x0100 above became
             // 0x0110.
             TQxDLMSObject register3(3, 0x0300, "1.0.1.8.0.255");
             return c.Read(register3, 2);
         },
         "0501020308"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSClient client;
        client.SetUseLogicalNameReferencing(c.logicalNames);
        const std::vector<TBytes> m = c.build(client);
        ASSERT_EQ(m.size(), 1u);
        // Every case yields exactly one message; the expected spaced hex is normalised before
        // comparison.
        EXPECT_EQ(Pdu(m[0]), Hex(Bytes(c.pdu)));
    }
}

TEST(ClientRead, InvalidReadArguments)
{
    // ln uses logical names; sn keeps the default referencing for the short-name cases.
    TQxDLMSClient ln;
    LogicalNames(ln);
    TQxDLMSClient sn;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* error;
    };
    // Each call must throw the given message. The prefix tells which error kind the client raises:
    // argument checks in the list and method paths, protocol-parameter checks in single reads.
    const Case cases[] = {
        {"empty name", [&] { ln.Read(TDlmsValue(""), 3, 2); }, "dlms: Invalid parameter"},
        {"attribute 0", [&] { ln.Read(TDlmsValue("1.0.1.8.0.255"), 3, 0); }, "dlms: Invalid parameter"},
        {"attribute above a byte", [&] { ln.Read(TDlmsValue("1.0.1.8.0.255"), 3, 256); }, "dlms: Invalid parameter"},
        {"short name beyond 16 bits", [&] { sn.Read(TDlmsValue(uint16_t{0xFFF8}), 3, 3); }, "dlms: Invalid parameter"},
        {"short name as text", [&] { sn.Read(TDlmsValue("1.0.1.8.0.255"), 3, 2); }, "dlms: Invalid parameter"},
        {"empty list", [&] { ln.ReadList({}); }, "arg: Invalid parameter."},
        {"method 0", [&] { ln.Method(TDlmsValue("0.0.1.0.0.255"), 8, 0, TDlmsValue(), dtNullData); },
         "arg: Invalid parameter"},
        {"short-name method beyond the class", [&] { sn.Method(TDlmsValue(uint16_t{0x0100}), 3, 2, TDlmsValue(), dtNullData); },
         "arg: methodIndex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf(c.call), c.error);
    }
}

namespace {

// Item counts of the get-with-list requests among the messages (byte after C0 03 C1).
std::vector<int> ListCounts(const std::vector<TBytes>& frames)
{
    std::vector<int> counts;
    for (const TBytes& f : frames) {
        const TBytes pdu = Bytes(Pdu(f));
        // Each PDU must open with the get-with-list header, and its fourth byte is the item count.
        EXPECT_EQ(Hex(TBytes(pdu.begin(), pdu.begin() + 3)), "C003C1");
        counts.push_back(pdu.at(3));
        // Four bytes of header and 10 bytes per descriptor: class, logical name, attribute and the
        // access-selection byte.
        EXPECT_EQ(pdu.size(), 4u + 10u * pdu.at(3)) << "one descriptor per counted item";
    }
    return counts;
}

}  // namespace

TEST(ClientRead, ListReadsAreCutIntoBatchesThatFitThePduSize)
{
    // The objects are owned by the unique_ptrs, so the raw pointers in pairs stay valid for the
    // whole test.
    std::vector<std::unique_ptr<TQxDLMSObject>> objects;
    std::vector<std::pair<const TQxDLMSObject*, int32_t>> pairs;
    for (int i = 0; i < 25; ++i) {
        objects.push_back(std::make_unique<TQxDLMSObject>(3, 0, "1.0.1.8." + std::to_string(i) + ".255"));
        pairs.emplace_back(objects.back().get(), 2);
    }
    struct Case {
        uint16_t pduSize;
        std::vector<int> counts;
    };
    const std::vector<int> ones(25, 1);
    // The expected batch sizes come from the client's own splitting rules. Every batching always
    // covers all 25 items in order.
    const Case cases[] = {
        {1024, {10, 10, 5}},
        {100, {8, 8, 8, 1}},
        {32, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}},
        // A meter granting less than one descriptor's room still gets every attribute asked for, one at a time.
        {21, ones},
        {0, ones},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pduSize);
        TQxDLMSClient client;
        LogicalNames(client);
        // ReadList needs the multiple-references conformance. The last client shows that only Get
        // is refused outright.
        client.Settings().FNegotiatedConformance = TConformance::MultipleReferences;
        client.SetMaxReceivePDUSize(c.pduSize);
        EXPECT_EQ(ListCounts(client.ReadList(pairs)), c.counts);
    }

    TQxDLMSClient single;
    LogicalNames(single);
    single.Settings().FNegotiatedConformance = TConformance::Get;
    EXPECT_EQ(ErrorOf([&] { single.ReadList(pairs); }),
              "arg: Meter does not support multiple objects reading with one request.");
}

TEST(ClientRead, ShortNameListSplitCountsTheItemsOfEachRequest)
{
    std::vector<std::unique_ptr<TQxDLMSObject>> objects;
    std::vector<std::pair<const TQxDLMSObject*, int32_t>> pairs;
    for (int i = 0; i < 5; ++i) {
        // The short names are 0x100, 0x120 and so on up to 0x180. Attribute 2 of each is read at
        // base + 8: 0x108, 0x128, 0x148, 0x168, 0x188.
        objects.push_back(std::make_unique<TQxDLMSObject>(3, static_cast<uint16_t>(0x100 + i * 0x20), "1.0.1.8.0.255"));
        pairs.emplace_back(objects.back().get(), 2);
    }
    TQxDLMSClient client;
    client.Settings().FNegotiatedConformance = TConformance::MultipleReferences;
    client.SetMaxReceivePDUSize(6);  // two items of three bytes each
    const std::vector<TBytes> m = client.ReadList(pairs);
    // With 6 bytes of room, two 3-byte items fit per request, so five items go as 2, 2 and 1. Each
    // PDU's count byte matches its own items.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(Pdu(m[0]), "0502020108020128");
    EXPECT_EQ(Pdu(m[1]), "0502020148020168");
    EXPECT_EQ(Pdu(m[2]), "0501020188");

    // At the maximum PDU size all five items fit into one request.
    client.SetMaxReceivePDUSize(0xFFFF);
    ASSERT_EQ(client.ReadList(pairs).size(), 1u);
}

TEST(ClientRead, EntryReadAccessSelection)
{
    // Positions 1 to 4 in this capture list are the column numbers the selection refers to.
    const std::vector<TQxProfileColumn> capture = {
        {8, "0.0.1.0.0.255", 2, 0}, {1, "0.0.96.10.1.255", 2, 0}, {3, "1.0.1.8.0.255", 2, 0}, {3, "1.0.2.8.0.255", 2, 0}};
    struct Case {
        const char* name;
        uint32_t index, count;
        std::vector<TQxProfileColumn> columns;
        const char* selection;  // or the error
    };
    const Case cases[] = {
        {"entry 5, all columns", 5, 1, {}, "020204060000000506000000051200011200 00"},
        {"count 0 reads to the end", 7, 0, {}, "020204060000000706000000001200011200 00"},
        {"range saturates", 0xFFFFFFF0, 0x100, {}, "02020406FFFFFFF006FFFFFFFF1200011200 00"},
        {"one column in the middle", 1, 2, {{3, "1.0.1.8.0.255", 2, 0}}, "020204060000000106000000021200031200 03"},
        {"columns out of order", 1, 1, {{3, "1.0.2.8.0.255", 2, 0}, {1, "0.0.96.10.1.255", 2, 0}},
         "020204060000000106000000011200021200 04"},
        {"unknown column", 1, 1, {{3, "1.0.3.8.0.255", 2, 0}}, "error: Invalid column: 1.0.3.8.0.255"},
        {"attribute must match", 1, 1, {{3, "1.0.1.8.0.255", 3, 0}}, "error: Invalid column: 1.0.1.8.0.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSClient client;
        LogicalNames(client);
        std::vector<TBytes> m;
        const std::string error =
            ErrorOf([&] { m = client.ReadRowsByEntry(TDlmsValue("1.0.99.1.0.255"), capture, c.index, c.count, c.columns); });
        // A selection that starts with "error" is the expected exception message instead of bytes.
        if (std::string(c.selection).rfind("error", 0) == 0) {
            EXPECT_EQ(error, c.selection);
            continue;
        }
        ASSERT_EQ(error, "");
        ASSERT_EQ(m.size(), 1u);
        // The selection bytes follow the profile's descriptor and the byte before them.
        EXPECT_EQ(Pdu(m[0]), "C001C100070100630100FF0201" + Hex(Bytes(c.selection)));
    }
    TQxDLMSClient client;
    LogicalNames(client);
    // An empty capture list cannot resolve any column, so the request is refused.
    EXPECT_EQ(ErrorOf([&] { client.ReadRowsByEntry(TDlmsValue("1.0.99.1.0.255"), {}, 1, 1, {capture[0]}); }),
              "error: Read capture objects first.");
}

TEST(ClientRead, ParseObjectsReplacesTheCollection)
{
    struct Case {
        const char* name;
        bool logicalNames;
        const char* list;
        const char* error;
        uint16_t shortName;
    };
    const Case cases[] = {
        {"logical names", true,
         "0101 0204 120003 1100 0906010001080 0FF 0202 0102 02030F01160100 02030F02160300 0101 02020F010300", "", 0},
        {"short names", false, "0101 0204 100100 120003 1100 0906010001080 0FF", "", 0x0100},
        {"empty reply", true, "", "dlms: ParseObjects failed. Invalid parameter.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQxDLMSClient client;
        client.SetUseLogicalNameReferencing(c.logicalNames);
        // A pre-existing object shows that a successful parse replaces the collection instead of
        // adding to it.
        client.GetObjects().Add(std::make_unique<TQxDLMSObject>(1, 0, "0.0.96.1.0.255"));
        TQxByteBuffer data(Bytes(c.list));
        const std::string error = ErrorOf([&] { client.ParseObjects(data, true); });
        EXPECT_EQ(error, c.error);
        if (!error.empty()) {
            // A reply that fails to parse must keep the old object, so the replacement happens
            // only after a whole successful parse.
            EXPECT_EQ(client.GetObjects().Count(), 1u) << "a refused reply leaves the objects alone";
            continue;
        }
        ASSERT_EQ(client.GetObjects().Count(), 1u);
        const TQxDLMSObject& o = *client.GetObjects()[0];
        EXPECT_EQ(o.GetObjectType(), 3);
        EXPECT_EQ(o.GetLogicalName(), "1.0.1.8.0.255");
        // Short-name lists carry the base name of each object; logical-name lists leave it at 0.
        EXPECT_EQ(o.GetShortName(), c.shortName);
    }
}

TEST(ClientRead, MethodDescriptorsByReferencing)
{
    TQxDLMSClient ln;
    LogicalNames(ln);
    TQxDLMSClient sn;
    const TDlmsValue energyLn("1.0.1.8.0.255"), energySn(uint16_t{0x0100}), associationSn(uint16_t{0xFA00});
    struct Case {
        const char* name;
        // Fields are references so one table can drive both clients and reuse the shared object
        // names.
        TQxDLMSClient& client;
        const TDlmsValue& object;
        uint16_t classId;
        int32_t method;
        TDlmsValue value;
        TDataType type;
        bool returnsData;
        const char* pdu;
    };
    const Case cases[] = {
        {"action with a parameter", ln, energyLn, 3, 1, TDlmsValue(int8_t{0}), dtInteger, false,
         "C301C100030100010800FF01010F00"},
        {"action without a parameter", ln, energyLn, 3, 1, TDlmsValue(), dtNullData, false,
         "C301C100030100010800FF0100"},
        {"action: return data changes nothing", ln, energyLn, 3, 1, TDlmsValue(int8_t{0}), dtInteger, true,
         "C301C100030100010800FF01010F00"},
        // Register reset: first method at short name + 0x28; a write of one item with one data value.
        {"short-name write", sn, energySn, 3, 1, TDlmsValue(int8_t{0}), dtInteger, false, "0601020128010F00"},
        // Return data wanted: read-request, one item, parameterized access (4), address, selector 0, parameter.
        {"short-name read with parameters", sn, energySn, 3, 1, TDlmsValue(int8_t{0}), dtInteger, true,
         "0501040128000F00"},
        {"short-name read, no parameter: null-data", sn, energySn, 3, 1, TDlmsValue(), dtNullData, true,
         "05010401280000"},
        // Method 8 of the short-name association: 0xFA00 + 0x20 + 7 * 8.
        {"association method 8", sn, associationSn, 12, 8, TDlmsValue(Bytes("0902AABB")), dtOctetString, true,
         "050104FA58000902AABB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every method call yields exactly one message, compared without normalisation because
        // these PDUs hold no spaces.
        const auto messages = c.client.Method(c.object, c.classId, c.method, c.value, c.type, c.returnsData);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(Pdu(messages[0]), c.pdu);
    }
}

TEST(ClientValues, UpdateValueConvertsByDisplayType)
{
    TQxDLMSClient client;
    // The factory object for otData is used so the display type per attribute can be set.
    std::unique_ptr<TQxDLMSObject> data = CreateObject(otData);
    data->SetLogicalName("0.0.96.1.0.255");
    data->SetUIDataType(2, dtDateTime);
    // Five bytes cannot hold a date-time: they are a date, and the object remembers that.
    const TDlmsValue v = client.UpdateValue(*data, 2, TDlmsValue(Bytes("07EA0C0B05")));
    EXPECT_EQ(data->GetUIDataType(2), dtDate);
    // The wire type stays an octet string even though the display type turned into date.
    EXPECT_EQ(data->GetDataType(2), dtOctetString);
    EXPECT_TRUE(v.IsQxDate()) << v.ToString();

    data->SetUIDataType(2, dtNullData);
    // With no display type the value passes through unchanged.
    const TDlmsValue raw = client.UpdateValue(*data, 2, TDlmsValue(Bytes("0102")));
    EXPECT_EQ(raw, TDlmsValue(Bytes("0102")));
}

TEST(ClientSecure, CipheringIsSharedWithTheSettings)
{
    TQxDLMSSecureClient client;
    ASSERT_NE(client.GetCiphering(), nullptr);
    // The settings and the client share the same cipher object, compared by pointer.
    EXPECT_EQ(client.Settings().GetCipher(), client.GetCiphering());
    // The default cipher starts with this system title and without any security.
    EXPECT_EQ(client.GetCiphering()->FSystemTitle, Text("QXCLIENT"));
    EXPECT_FALSE(client.GetCiphering()->IsCiphered());

    auto replacement = std::make_shared<TQxCiphering>(Bytes("4D4D4D0000BC614E"));
    TQxCiphering* raw = replacement.get();
    // A replacement cipher is installed in both places at once, so the settings never keep the old
    // one.
    client.SetCiphering(std::move(replacement));
    EXPECT_EQ(client.GetCiphering(), raw);
    EXPECT_EQ(client.Settings().GetCipher(), raw);
}

// ---------------------------------------------------------------------------------------------------------
// A whole conversation with a scripted meter

namespace {

// The meter's side: frames from server 1 to client 16, built by the engine's frame builder.
class TScriptedMeter {
public:
    TScriptedMeter()
    {
        // The addresses are swapped in the meter's settings so the built frames travel from the
        // meter to the client.
        FLink.FServerAddress = 16;  // destination: the client
        FLink.FClientAddress = 1;   // source: the meter
    }
    // A U-frame (UA) with an optional information field.
    TBytes UFrame(uint8_t control, const std::string& infoHex)
    {
        TQxByteBuffer info(Bytes(infoHex));
        TQxByteBuffer frame;
        // An empty hex string means no information field, so a bare U-frame is built.
        TQxDLMS::GetHdlcFrame(FLink, control, info.Size() > 0 ? &info : nullptr, frame);
        return frame.ToArray();
    }
    // The next I-frame carrying the reply PDU; the k-th reply answers the k-th request.
    TBytes IFrame(const std::string& pduHex)
    {
        // The reply PDUs ride behind the response LLC header, which differs from the request
        // header in its second byte.
        TQxByteBuffer info(Bytes("E6E700" + pduHex));
        // The control byte follows the HDLC I-frame layout: the receive count in the top three
        // bits, the poll/final bit 0x10, and the send count in bits 1 to 3. The first frame gives
        // 0x30 and the second 0x52. The counts wrap modulo 8.
        const uint8_t control = static_cast<uint8_t>(((FSent + 1) & 7) << 5 | 0x10 | (FSent & 7) << 1);
        ++FSent;
        TQxByteBuffer frame;
        TQxDLMS::GetHdlcFrame(FLink, control, &info, frame);
        return frame.ToArray();
    }

private:
    TQxDLMSSettings FLink;
    // The number of I-frames built so far; it fixes both sequence counts of the next frame.
    uint32_t FSent = 0;
};

const char* const kMeterChallenge = "503677524A323146";  // "P6wRJ21F"
const char* const kClientChallenge = "4B35366956616759";  // "K56iVagY"
// MD5(meter challenge | "12345678") and MD5(client challenge | "12345678").
const char* const kClientAnswer = "53D4537E37DAB4FF089629E25557AF9F";
const char* const kMeterAnswer = "870F56D7F2BA75482CA41BE31A21630B";

// The meter's frames of the conversation, in order, with the request each one answers.
struct TStep {
    const char* name;
    // A complete frame exactly as the meter sends it.
    TBytes frame;
};

std::vector<TStep> MeterScript()
{
    // One meter builds every frame. The braced list is evaluated left to right, so each IFrame
    // gets the next sequence counts in script order.
    TScriptedMeter m;
    // AARE: accepted with authentication required (diagnostic 14), MD5, the meter's challenge; conformance
    // 0xB84800 (get, set, action, selective access, block transfer with get, multiple references), PDU 500.
    const std::string aare = "6142"
                             "A109060760857405080101"
                             "A203020100"
                             "A305A10302010E"
                             "88020780"
                             "890760857405080203"
                             "AA0A8008" + std::string(kMeterChallenge) +
                             "BE10040E0800065F1F040000121D01F40007";
    // The frames line up one-to-one with the requests Run sends. The two block frames answer the
    // profile read and the single request for the next block.
    return {
        {"UA", m.UFrame(0x73, "818014" "05020080" "06020080" "070400000001" "080400000001")},
        {"AARE", m.IFrame(aare)},
        {"HLS answer", m.IFrame("C701C1000100" "0910" + std::string(kMeterAnswer))},
        {"GET with list", m.IFrame("C403C102" "00" "06000004D2" "00" "1104")},
        {"block 1", m.IFrame("C402C1" "00" "00000001" "00" "08" "0103060000000106")},
        {"block 2", m.IFrame("C402C1" "01" "00000002" "00" "09" "00000002060000000A")},
        {"UA after DISC", m.UFrame(0x73, "")},
    };
}

// Drives the client through the script as a sequencer would. Every request goes out, the next meter frame
// comes back; the request PDUs are collected. Raises on any failure, including a reply the client did not
// take as complete (the sequencer would time out there).
class TConversation {
public:
    // A fixed custom challenge makes the AARQ and the expected meter answer reproducible.
    explicit TConversation(std::vector<TStep> script) : FScript(std::move(script))
    {
        FClient.SetUseLogicalNameReferencing(true);
        FClient.SetAuthentication(atHighMD5);
        FClient.SetPassword(Text("12345678"));
        FClient.Settings().FUseCustomChallenge = true;
        FClient.Settings().FCtoSChallenge = Bytes(kClientChallenge);
    }

    void Run()
    {
        TQxReplyData reply;
        // Every exchange ends in a parse of the collected reply data. A parse that throws aborts
        // Run, and FNext then tells which frame was reached.
        Exchange(FClient.SNRMRequest(), reply);
        FClient.ParseUAResponse(reply.FData);

        Exchange(FClient.AARQRequest(), reply);
        FClient.ParseAAREResponse(reply.FData);
        // The AARE asked for authentication; if the client did not see that, the HLS step would be
        // skipped silently.
        if (!FClient.Settings().FIsAuthenticationRequired)
            throw std::runtime_error("authentication step skipped");

        Exchange(FClient.GetApplicationAssociationRequest(), reply);
        FClient.ParseApplicationAssociationResponse(reply.FData);

        TQxDLMSObject energy(3, 0, "1.0.1.8.0.255");
        TQxDLMSObject status(1, 0, "0.0.96.5.0.255");
        // The two attributes go out as one get-with-list request, because the AARE granted
        // multiple references.
        Exchange(FClient.ReadList({{&energy, 2}, {&status, 2}}), reply);
        FListValue = reply.FValue;

        // This read is answered in blocks. Exchange follows up with ReceiverReady until the whole
        // value is in.
        Exchange(FClient.Read(TDlmsValue("1.0.99.1.0.255"), 7, 2), reply);
        FProfileValue = reply.FValue;

        // DisconnectRequest returns one frame, wrapped into a vector. The reply must be the UA
        // control 0x73.
        Exchange({FClient.DisconnectRequest()}, reply);
        if (reply.FCommand != 0x73)
            throw std::runtime_error("no UA after DISC");
    }

    TQxDLMSClient FClient;
    std::vector<TStep> FScript;
    // FNext also counts a frame that failed to parse, so after an error it equals the index of the
    // bad frame plus one.
    std::size_t FNext = 0;  // meter frames used
    // Every sent message as hex, whole frames included, in the order they went out.
    std::vector<std::string> FRequests;
    TDlmsValue FListValue;
    TDlmsValue FProfileValue;

private:
    void Receive(TQxReplyData& reply)
    {
        if (FNext >= FScript.size())
            throw std::runtime_error("meter has nothing more to say");
        // FNext is advanced before the frame is parsed, so a frame that fails still counts as
        // used.
        TQxByteBuffer received(FScript[FNext++].frame);
        // A frame that is unusable or leaves the reply incomplete raises here, since the next step
        // would otherwise wait forever.
        if (!FClient.GetData(received, reply, nullptr) || !reply.FComplete)
            throw std::runtime_error("no complete reply");
    }

    void Exchange(const std::vector<TBytes>& messages, TQxReplyData& reply)
    {
        // One reply object collects the data of every frame that answers this request, so it is
        // cleared only once, before the first message.
        reply.Clear();
        for (const TBytes& m : messages) {
            // Each message is answered by exactly one meter frame, so a request split over several
            // frames consumes several script steps.
            FRequests.push_back(Hex(m));
            Receive(reply);
        }
        while (reply.IsMoreData()) {
            // While the reply signals more data, the client's follow-up requests go out and each
            // takes the next meter frame.
            for (const TBytes& m : FClient.ReceiverReady(reply.FMoreData)) {
                FRequests.push_back(Hex(m));
                Receive(reply);
            }
        }
        // An error the meter put in the reply ends the conversation with the meter's message.
        if (reply.FError != 0)
            throw std::runtime_error("meter reported " + reply.ErrorMessage());
    }
};

}  // namespace

TEST(ClientConversation, ScriptedMeterRunsToTheEnd)
{
    TConversation c(MeterScript());
    ASSERT_EQ(ErrorOf([&] { c.Run(); }), "");
    // Every scripted frame must have been used, with none left over and none missing.
    EXPECT_EQ(c.FNext, c.FScript.size());
    EXPECT_EQ(c.FClient.Settings().FConnected, csNone);
    // The disconnect restores the PDU size that the AARE had lowered to 500.
    EXPECT_EQ(c.FClient.GetMaxReceivePDUSize(), 0xFFFF) << "reset by the disconnect";

    // What the client sent, PDU by PDU.
    const std::vector<std::string> pdus = {
        "",  // SNRM
        "6036A109060760857405080101" "8A0207808B0760857405080203" "AC0A8008" + std::string(kClientChallenge) +
            "BE10040E01000000065F1F0400001E5DFFFF",
        "C301C1000F0000280000FF010109 10" + std::string(kClientAnswer),
        "C003C102" "00030100010800FF0200" "00010000600500FF0200",
        "C001C100070100630100FF0200",
        "C002C100000001",
        "",  // DISC
    };
    // Seven requests: SNRM, AARQ, HLS answer, list read, profile read, next-block request and
    // DISC.
    ASSERT_EQ(c.FRequests.size(), pdus.size());
    for (std::size_t i = 0; i < pdus.size(); ++i) {
        SCOPED_TRACE(i);
        // The SNRM and DISC carry no PDU and are compared as whole frames below.
        if (!pdus[i].empty()) {
            EXPECT_EQ(Pdu(Bytes(c.FRequests[i])), Hex(Bytes(pdus[i])));
        }
    }
    EXPECT_EQ(c.FRequests.front(), "7EA0070321930F017E");
    EXPECT_EQ(c.FRequests.back(), "7EA00703215303C77E");

    EXPECT_EQ(c.FListValue.ToString(), "{1234, 4}");
    // The two blocks joined give one structure of three values; the list read gives one value per
    // attribute.
    EXPECT_EQ(c.FProfileValue.ToString(), "{1, 2, 10}");
}

TEST(ClientConversation, AnyCorruptedMeterFrameStopsTheConversationThere)
{
    const std::vector<TStep> script = MeterScript();
    // Each meter frame in turn loses its integrity: a flipped bit in the information (or, for the UA after
    // the disconnect, in the control byte), a cut end, or a lost closing flag. The conversation must stop at
    // that very frame with an error, never run on with a wrong value.
    struct Damage {
        const char* name;
        std::function<TBytes(TBytes)> apply;
    };
    const Damage damages[] = {
        {"bit flipped", [](TBytes f) { f[f.size() > 12 ? f.size() - 5 : 5] ^= 0x04; return f; }},
        {"end cut off", [](TBytes f) { f.resize(f.size() - 2); return f; }},
        {"closing flag lost", [](TBytes f) { f.back() = 0x00; return f; }},
    };
    for (std::size_t i = 0; i < script.size(); ++i) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(script[i].name) + ", " + d.name);
            std::vector<TStep> broken = script;
            broken[i].frame = d.apply(broken[i].frame);
            TConversation c(broken);
            EXPECT_NE(ErrorOf([&] { c.Run(); }), "");
            // The error must come at the damaged frame, neither later nor earlier.
            EXPECT_EQ(c.FNext, i + 1) << "stopped at another frame";
            // For the UA, AARE and HLS frames the association must not be up, whatever state the
            // damage left behind.
            if (i < 3) {
                EXPECT_EQ(c.FClient.Settings().FConnected & csDlms, 0) << "association up without its checks";
            }
        }
    }
}

TEST(ClientConversation, WrongHlsAnswerOrRejectedAssociationEndsBeforeAnyRead)
{
    // m builds the replacement AARE. As the first I-frame it gets the same sequence counts as the
    // original.
    TScriptedMeter m;
    std::vector<TStep> wrongAnswer = MeterScript();
    // The same frames again from a meter that answers the client's challenge wrongly.
    TScriptedMeter again;
    // An empty frame is built and thrown away only to advance the sequence, so the next frame
    // carries the HLS answer's counts.
    again.IFrame("");
    wrongAnswer[2].frame = again.IFrame("C701C1000100" "0910" + std::string(32, '0'));
    TConversation c(wrongAnswer);
    EXPECT_EQ(ErrorOf([&] { c.Run(); }), "dlms: Invalid password. Server to Client challenge do not match.");
    // The conversation ends at the third frame, before any read request is sent.
    EXPECT_EQ(c.FNext, 3u);
    EXPECT_EQ(c.FClient.Settings().FConnected, csHdlc);

    std::vector<TStep> rejected = MeterScript();
    rejected[1].frame = m.IFrame("6129A109060760857405080101A203020101A305A10302010DBE10040E0800065F1F040000121D01F40007");
    TConversation r(rejected);
    EXPECT_EQ(ErrorOf([&] { r.Run(); }), "dlms: Connection is Permanently rejected\r\nAuthentication failure.");
    // A rejected AARE stops after two frames; the link stays up without the association flag.
    EXPECT_EQ(r.FNext, 2u);
    EXPECT_EQ(r.FClient.Settings().FConnected, csHdlc);
}
