// Association PDUs: the AARQ in its variants (referencing, authentication, titles, ciphering, long
// values), the conformance octets, and AARE parsing: acceptance, every rejection and diagnostic,
// malformed elements, a ciphered initiate response and its replay.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "dlms/QxAPDU.h"
#include "dlms/QxCiphering.h"
#include "dlms/QxDLMSChipperingStream.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxExceptions.h"
#include "tests/dlms/test_errors.h"

using errortest::ErrorOf;

using namespace dlms;

namespace {

// Hex and ToHex convert between hex text and bytes, so expected PDUs are written and compared as
// hex strings in the same form as the literals below.
TBytes Hex(const std::string& text) { return TQxByteBuffer::HexToBytes(text); }
std::string ToHex(const TBytes& b) { return TQxByteBuffer::ToHexString(b, false, 0, static_cast<int32_t>(b.size())); }

const char* kClientTitle = "4D4D4D0000BC614E";
const char* kMeterTitle = "4D4D4D0000000001";
const std::string kContextLN = "A109060760857405080101";
const std::string kInitiateResponse = "0800065F1F040000101D01F40007";
const std::string kUserInfo = "BE10040E" + kInitiateResponse;

// Len gives exactly two hex digits for the low byte of n. Len(41) is "29", but Len(300) would give
// "2C" because the upper bits are dropped, so every caller keeps its values small enough for a
// one-byte length.
std::string Len(std::size_t n)
{
    static const char kHex[] = "0123456789ABCDEF";
    return {kHex[(n >> 4) & 0xF], kHex[n & 0xF]};
}

// An AARE around the given elements (hex, short lengths).
std::string Aare(const std::string& body) { return "61" + Len(body.size() / 2) + body; }
// Builds the result element followed by the diagnostic element, each value written as one byte
// through Len. For example, Result(2, 14) gives "A203020102A305A10302010E".
std::string Result(int result, int diagnostic)
{
    return "A2030201" + Len(static_cast<std::size_t>(result)) + "A305A1030201" + Len(static_cast<std::size_t>(diagnostic));
}

// The settings start with logical-name referencing. A test may change them before calling Parse or
// Aarq, and the same object carries state from one call to the next within a test.
struct ApduFixture : ::testing::Test {
    TQxDLMSSettings settings;
    void SetUp() override { settings.SetUseLogicalNameReferencing(true); }
    // Decodes one AARE from hex into settings, optionally through a cipher, and also expects every
    // input byte to be consumed. Exceptions from ParsePDU reach the caller, which is how the
    // rejection tests observe them.
    TSourceDiagnostic Parse(const std::string& hex, TQxCiphering* cipher = nullptr)
    {
        TQxByteBuffer b(Hex(hex));
        const TSourceDiagnostic d = TQxAPDU::ParsePDU(settings, cipher, b);
        EXPECT_EQ(b.Available(), 0);
        return d;
    }
    // Returns the association request for the current settings as hex. The null third argument
    // means the initiate request is built here rather than taken from given protected bytes, which
    // the ciphered test passes explicitly.
    std::string Aarq(TQxCiphering* cipher = nullptr)
    {
        TQxByteBuffer b;
        TQxAPDU::GenerateAarq(settings, cipher, nullptr, b);
        return ToHex(b.ToArray());
    }
};

// ---------------------------------------------------------------------------------------------------------
TEST(ApduConformance, OctetsAreBitReversedLowFirst)
{
    // Each value is written low byte first, with the bits of every byte reversed. For 0xBA7800 the
    // bytes are 00, 78, BA; reversing 0x78 (01111000) gives 1E and 0xBA (10111010) gives 5D, hence
    // "001E5D". The second check reads the same buffer back, so the round trip must restore the
    // exact value.
    struct Case { uint32_t value; const char* hex; };
    const Case cases[] = {{0xBA7800, "001E5D"}, {0x04C038, "1C0320"}, {0xB80800, "00101D"}, {0xF87E00, "007E1F"},
                          {0x000001, "800000"}, {0x800000, "000001"}};
    for (const Case& c : cases) {
        TQxByteBuffer b;
        TQxAPDU::SetConformanceToArray(c.value, b);
        EXPECT_EQ(ToHex(b.ToArray()), c.hex);
        EXPECT_EQ(TQxAPDU::GetConformanceFromArray(b), c.value) << c.hex;
    }
}

TEST_F(ApduFixture, AarqVariants)
{
    // The expected tail of every default logical-name request here. Its "001E5D" is the default
    // conformance, 0xBA7800 in the conformance test.
    const std::string initiateLN = "BE10040E01000000065F1F040000"
                                   "1E5DFFFF";
    struct Case { const char* name; std::function<void(TQxDLMSSettings&)> setup; std::string expected; };
    // The expected lengths follow the content. "low, password" has outer length 0x36 and "low,
    // empty password" 0x2E, a difference of the 8 password bytes, while the empty password is
    // still sent as the zero-length value "8000". In "published example", 0xF87E00 shows up as
    // "007E1F" and 1200 as "04B0" at the end. In "short names" the conformance is "1C0320",
    // matching 0x04C038 in the conformance test.
    const Case cases[] = {
        {"logical names, defaults", [](TQxDLMSSettings&) {}, "601D" + kContextLN + initiateLN},
        {"published example", [](TQxDLMSSettings& s) { s.FProposedConformance = 0xF87E00; s.FMaxPduSize = 1200; },
         "601DA109060760857405080101BE10040E01000000065F1F0400007E1F04B0"},
        {"short names", [](TQxDLMSSettings& s) { s.SetUseLogicalNameReferencing(false); },
         "601DA109060760857405080102BE10040E01000000065F1F04001C0320FFFF"},
        {"protocol version and user id", [](TQxDLMSSettings& s) { s.FProtocolVersion = "100001"; s.FUserId = 0x10; },
         "6026" "80020284" + kContextLN + "A903020110" + initiateLN},
        {"low, password", [](TQxDLMSSettings& s) { s.FAuthentication = atLow; s.FPassword = Hex("3132333435363738"); },
         "6036" + kContextLN + "8A0207808B0760857405080201" "AC0A80083132333435363738" + initiateLN},
        {"low, empty password", [](TQxDLMSSettings& s) { s.FAuthentication = atLow; },
         "602E" + kContextLN + "8A0207808B0760857405080201" "AC028000" + initiateLN},
        {"md5 sends the challenge", [](TQxDLMSSettings& s) { s.FAuthentication = atHighMD5; s.FPassword = Hex("AA"); s.FCtoSChallenge = Hex("4B35366956616759"); },
         "6036" + kContextLN + "8A0207808B0760857405080203" "AC0A80084B35366956616759" + initiateLN},
    };
    for (const Case& c : cases) {
        // Each row starts from fresh settings, so a setting made by one row cannot leak into the
        // next.
        TQxDLMSSettings s;
        s.SetUseLogicalNameReferencing(true);
        c.setup(s);
        TQxByteBuffer b;
        // With no cipher and no given bytes, every row is a plain request built only from the
        // settings.
        TQxAPDU::GenerateAarq(s, nullptr, nullptr, b);
        EXPECT_EQ(ToHex(b.ToArray()), c.expected) << c.name;
    }
}

TEST_F(ApduFixture, AarqLongValuesUseLongFormLengths)
{
    // 200 password bytes push the content past 127 bytes. The content is 248 (0xF8) bytes, which
    // needs the two-byte form "81F8". The password value "8081C8" (200) sits inside "AC81CB" (203,
    // that is 200 plus its own three-byte header). The whole hex string is twice 3 header bytes
    // plus 248.
    settings.FAuthentication = atLow;
    settings.FPassword = TBytes(200, 0x41);
    const std::string aarq = Aarq();
    EXPECT_EQ(aarq.substr(0, 6), "6081F8");
    EXPECT_NE(aarq.find("AC81CB8081C84141"), std::string::npos);
    EXPECT_EQ(aarq.size(), 2u * (3 + 248));

    // With 300 bytes each length needs "82" plus two bytes. The password grows by 100 and each of
    // its two headers by one byte, so the outer length becomes 248 + 102 = 350, which is 0x015E.
    settings.FPassword = TBytes(300, 0x41);
    EXPECT_EQ(Aarq().substr(0, 8), "6082015E");
}

TEST_F(ApduFixture, CipheredAarqCarriesTitleAndProtectedInitiate)
{
    // Generating the request consumes one counter value, leaving 0x01234568, while the decryption
    // below shows that the PDU was protected with 0x01234567.
    TQxCiphering cipher(Hex(kClientTitle));
    cipher.FSecurity = TSecurity::AuthenticationEncryption;
    cipher.FInvocationCounter = 0x01234567;
    const std::string aarq = Aarq(&cipher);
    EXPECT_EQ(cipher.FInvocationCounter, 0x01234568u);
    const std::string head = "A109060760857405080103" "A60A0408" + std::string(kClientTitle) + "BE230421211F30";
    // substr(4) skips the outer tag and its one-byte length. ASSERT stops the test before the
    // slicing below runs on an unexpected layout.
    ASSERT_EQ(aarq.substr(4, head.size()), head);

    // The protected initiate request opens to the plain one.
    TQxByteBuffer protectedPdu(Hex(aarq.substr(4 + head.size() - 6)));
    // The protected PDU is cut from three bytes before the end of head, so DecryptPdu gets its own
    // leading bytes, which head has already checked. The parameter uses the client title and the
    // cipher's keys as they stand, because the test never sets them.
    TAesGcmParameter p = TAesGcmParameter::Create(Hex(kClientTitle), cipher.FBlockCipherKey, cipher.FAuthenticationKey);
    EXPECT_EQ(ToHex(DecryptPdu(p, protectedPdu)), "01000000065F1F0400001E5DFFFF");
    EXPECT_EQ(p.FInvocationCounter, 0x01234567u);

    // Given protected bytes are carried as they are.
    TQxByteBuffer b;
    // The given six bytes appear after a two-byte header whose length 06 equals their size, and no
    // further protection is applied to them.
    const TBytes given = Hex("300000000102");
    TQxAPDU::GenerateAarq(settings, &cipher, &given, b);
    EXPECT_NE(ToHex(b.ToArray()).find("BE0A04082106300000000102"), std::string::npos);

    // GMAC needs an 8-byte title even without ciphering.
    settings.FAuthentication = atHighGMAC;
    // With GMAC required, a missing cipher and a two-byte title are both refused with the same
    // message.
    EXPECT_EQ(ErrorOf([&] { Aarq(nullptr); }), "arg: Invalid SystemTitle");
    TQxCiphering shortTitle(Hex("0102"));
    EXPECT_EQ(ErrorOf([&] { Aarq(&shortTitle); }), "arg: Invalid SystemTitle");
}

// ---------------------------------------------------------------------------------------------------------
TEST_F(ApduFixture, AcceptedAare)
{
    // An accepted AARE returns diagnostic None. Its initiate response sets the negotiated
    // conformance: "00101D" reads back as 0xB80800, as in the conformance test. It also sets the
    // maximum PDU size to 500, which appears as "01F4" in kInitiateResponse.
    EXPECT_EQ(Parse("6129A109060760857405080101A203020100A305A103020100BE10040E0800065F1F040000101D01F40007"),
              TSourceDiagnostic::None);
    EXPECT_EQ(settings.FNegotiatedConformance, 0xB80800u);
    EXPECT_EQ(settings.FMaxPduSize, 500);
    // The AARE's own length is BER like every other: the three-byte long form too.
    EXPECT_EQ(Parse("6183000029A109060760857405080101A203020100A305A103020100BE10040E0800065F1F040000101D01F40007"),
              TSourceDiagnostic::None);

    // Authentication required: accepted with diagnostic 14, the meter's title and challenge kept, an
    // unknown element skipped, and a calling authentication value in the answer ignored.
    settings.FAuthentication = atHighGMAC;
    // The password and the client's own challenge are set only to check that the parse leaves them
    // unchanged; the meter's challenge goes to FStoCChallenge instead.
    settings.FPassword = Hex("AABB");
    settings.FCtoSChallenge = Hex("0102030405060708");
    // Result 0 with diagnostic 14 is returned as AuthenticationRequired rather than thrown,
    // because only results 1 and 2 raise.
    EXPECT_EQ(Parse(Aare(kContextLN + Result(0, 14) + "A40A0408" + kMeterTitle + "880207808907608574050802058B0760857405080205"
                         "AA0A8008503677524A323146" "AC0480020000" "BF03010203" + kUserInfo)),
              TSourceDiagnostic::AuthenticationRequired);
    EXPECT_EQ(ToHex(settings.FSourceSystemTitle), kMeterTitle);
    EXPECT_EQ(ToHex(settings.FStoCChallenge), "503677524A323146");
    EXPECT_EQ(ToHex(settings.FPassword), "AABB");
    EXPECT_EQ(ToHex(settings.FCtoSChallenge), "0102030405060708");
    EXPECT_EQ(settings.FAuthentication, atHighGMAC);
}

TEST_F(ApduFixture, EveryRejectionRaises)
{
    // texts is indexed by diagnostic from 0 to 14. Empty entries are diagnostics without text, and
    // for them the message ends right after "\r\n".
    const char* texts[] = {"", "No reason is given.", "The application context name is not supported.", "", "", "", "", "",
                           "", "", "", "The authentication mechanism name is not recognized.",
                           "Authentication mechanism name is required.", "Authentication failure.",
                           "Authentication is required."};
    // Result 1 reads as permanent and 2 as transient. All 30 pairs, diagnostic 0 included, must
    // throw TQxDLMSAssociationException with result and diagnostic copied into FResult and
    // FErrorCode.
    for (int result : {1, 2}) {
        for (int diagnostic = 0; diagnostic <= 14; ++diagnostic) {
            const std::string expected = std::string("Connection is ") +
                                         (result == 1 ? "Permanently rejected" : "Transient rejected") + "\r\n" +
                                         texts[diagnostic];
            try {
                Parse(Aare(kContextLN + Result(result, diagnostic) + kUserInfo));
                // Reached only when ParsePDU returned normally, which counts as a failure for that
                // pair.
                ADD_FAILURE() << result << "/" << diagnostic << " accepted";
            } catch (const TQxDLMSAssociationException& e) {
                EXPECT_EQ(e.what(), expected);
                EXPECT_EQ(static_cast<int>(e.FResult), result);
                EXPECT_EQ(e.FErrorCode, diagnostic);
            }
        }
    }
    // Rejected without user information: the check after the loop raises.
    EXPECT_EQ(ErrorOf([&] { Parse(Aare(kContextLN + Result(2, 1))); }),
              "dlms: Connection is Transient rejected\r\nNo reason is given.");
    // Result 3 lies outside 0 to 2 and fails as an invalid value, not as a rejection. Messages
    // from ErrorOf carry a category prefix such as "dlms: " or "error: " that e.what() lacks.
    EXPECT_EQ(ErrorOf([&] { Parse(Aare(kContextLN + Result(3, 1))); }), "error: Invalid AssociationResult value");
}

TEST_F(ApduFixture, MalformedAares)
{
    struct Case { const char* name; std::string hex; const char* error; };
    const std::string ok = Result(0, 0);
    // A wrong outer tag and empty input both give "Invalid tag.", and lengths beyond the data give
    // "Not enough data.". The length byte 0x80 is refused as invalid. Failures inside the context
    // element carry "Encoding failed.". The short-name context is a permanent rejection, not a
    // decoding error. "mechanism not proposed" fails because these settings keep the default
    // authentication, reported as None.
    const Case cases[] = {
        {"not an AARE", "6003A20100", "arg: Invalid tag."},
        {"empty", "", "arg: Invalid tag."},
        {"length beyond the data", "6130" + kContextLN, "arg: Not enough data."},
        {"long-form length cut short", "618200", "arg: Not enough data."},
        {"long-form length missing", "6181", "arg: Not enough data."},
        {"indefinite length", "6180" + kContextLN, "arg: Invalid length."},
        {"context not an object id", Aare("A109050760857405080101"), "arg: Encoding failed. Not an Object ID."},
        {"context of another arc", Aare("A109060760857405080201"), "arg: Encoding failed. Invalid Application context name."},
        {"context length beyond", Aare("A10F060760857405080101"), "arg: Encoding failed. Not enough data."},
        {"context with indefinite length", Aare("A180"), "arg: Invalid length."},
        {"context long-form length cut short", Aare("A18201"), "arg: Encoding failed. Not enough data."},
        {"short-name context", Aare("A109060760857405080102" + ok),
         "dlms: Connection is Permanently rejected\r\nThe application context name is not supported."},
        {"result of length 4", Aare(kContextLN + "A20402010000"), "arg: Invalid tag."},
        {"result cut short", Aare(kContextLN + "A2030201"), "arg: Not enough data."},
        {"diagnostic of length 2", Aare(kContextLN + "A306A10402020000"), "arg: Invalid tag."},
        {"responding title of length 8", Aare(kContextLN + "A408040601020304050607"), "arg: Invalid tag."},
        {"ACSE requirements other than 07 80", Aare(kContextLN + "88020700"), "arg: Invalid tag."},
        {"mechanism 8", Aare(kContextLN + "890760857405080208"), "arg: Invalid tag."},
        {"mechanism of another arc", Aare(kContextLN + "890760857405080102"), "arg: Invalid tag."},
        {"mechanism not proposed", Aare(kContextLN + "890760857405080202"),
         "dlms: Authentication mechanism High differs from the proposed None."},
        {"challenge beyond", Aare(kContextLN + "AA0A800C0102"), "arg: Not enough data."},
        {"unknown element beyond", Aare(kContextLN + "BF0501"), "arg: Not enough data."},
        {"user information not octets", Aare(kContextLN + ok + "BE10050E" + kInitiateResponse), "arg: Invalid tag."},
        {"user information beyond", Aare(kContextLN + ok + "BE20040E" + kInitiateResponse), "arg: Not enough data."},
        {"initiate cut short", Aare(kContextLN + ok + "BE080406" "0800065F1F04"), "arg: Not enough data."},
        {"initiate of another tag", Aare(kContextLN + ok + "BE10040E09" + kInitiateResponse.substr(2)), "arg: Invalid tag."},
        {"DLMS version 5", Aare(kContextLN + ok + "BE10040E0800055F1F040000101D01F40007"), "arg: Invalid DLMS version number."},
        {"no 5F", Aare(kContextLN + ok + "BE10040E0800065E1F040000101D01F40007"), "arg: Invalid tag."},
        {"short-name VAA", Aare(kContextLN + ok + "BE10040E0800065F1F040000101D01F4FA00"), "arg: Invalid VAA."},
        {"other VAA", Aare(kContextLN + ok + "BE10040E0800065F1F040000101D01F40008"), "arg: Invalid VAA."},
        {"ciphered initiate without ciphering", Aare(kContextLN + ok + "BE0A04082806300000000102"),
         "arg: Ciphered initiate response without ciphering settings."},
    };
    // Each row gets fresh settings and no cipher, so the ciphered-initiate row meets its
    // no-ciphering error and no row depends on an earlier one.
    for (const Case& c : cases) {
        TQxDLMSSettings s;
        s.SetUseLogicalNameReferencing(true);
        TQxByteBuffer b(Hex(c.hex));
        EXPECT_EQ(ErrorOf([&] { TQxAPDU::ParsePDU(s, nullptr, b); }), c.error) << c.name;
    }
}

TEST_F(ApduFixture, ConfirmedServiceErrorInPlaceOfInitiate)
{
    // The user information holds a confirmed service error instead of an initiate response, and
    // that typed exception is raised even though the result is 0.
    TQxByteBuffer b(Hex(Aare(kContextLN + Result(0, 0) + "BE0604040E010601")));
    EXPECT_THROW(TQxAPDU::ParsePDU(settings, nullptr, b), TQxDLMSConfirmedServiceError);
}

TEST_F(ApduFixture, EveryTruncationOfAnAareFails)
{
    // This is the accepted AARE from above. Every strict prefix, from 0 bytes up to one byte
    // short, must raise a non-empty error, so no truncation is taken as a complete AARE.
    const TBytes whole = Hex("6129A109060760857405080101A203020100A305A103020100BE10040E0800065F1F040000101D01F40007");
    for (std::size_t n = 0; n < whole.size(); ++n) {
        TQxDLMSSettings s;
        s.SetUseLogicalNameReferencing(true);
        TQxByteBuffer b(TBytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_NE(ErrorOf([&] { TQxAPDU::ParsePDU(s, nullptr, b); }), "") << n;
    }
}

TEST_F(ApduFixture, CipheredInitiateResponseSwitchesCipheringOnOnce)
{
    TQxCiphering meter(Hex(kMeterTitle));
    meter.FSecurity = TSecurity::AuthenticationEncryption;
    meter.FInvocationCounter = 100;
    // The meter encrypts the initiate response under its own title with counter 100. The
    // user-information length is the encrypted size plus 2, for the 04 tag and its length byte.
    // Because Len keeps one byte, the encrypted response must stay small.
    const std::string initiate = ToHex(meter.Encrypt(0x28, Hex(kMeterTitle), Hex(kInitiateResponse)));
    const std::string aare = Aare("A109060760857405080103" + Result(0, 0) + "A40A0408" + kMeterTitle + "BE" +
                                  Len(initiate.size() / 2 + 2) + "04" + Len(initiate.size() / 2) + initiate);

    TQxCiphering cipher(Hex(kClientTitle));
    // Starting an association on the client cipher comes first. After the parse, the cipher is at
    // AuthenticationEncryption although the test never set it, and it has recorded 100 as the last
    // received counter.
    Aarq(&cipher);
    EXPECT_EQ(Parse(aare, &cipher), TSourceDiagnostic::None);
    EXPECT_EQ(cipher.FSecurity, TSecurity::AuthenticationEncryption);
    EXPECT_EQ(settings.FNegotiatedConformance, 0xB80800u);
    EXPECT_EQ(cipher.LastReceivedCounter(), 100u);

    // Parsing the same AARE again without a new request repeats counter 100 and is refused. After
    // another AARQ the same reply is accepted again, so each new request restarts the replay
    // check.
    EXPECT_EQ(ErrorOf([&] { Parse(aare, &cipher); }), "dlms: Replayed reply: invocation counter did not increase.");
    Aarq(&cipher);  // a new association
    EXPECT_EQ(Parse(aare, &cipher), TSourceDiagnostic::None);

    // A tampered protected initiate response is refused.
    std::string bad = aare;
    // Changes the last hex digit of the protected response. A new Aarq runs first, so the refusal
    // comes from decryption and not from the replay check.
    bad[bad.size() - 1] = bad.back() == '0' ? '1' : '0';
    Aarq(&cipher);
    EXPECT_EQ(ErrorOf([&] { Parse(bad, &cipher); }), "dlms: Decrypt failed. Invalid tag.");
}

TEST_F(ApduFixture, CipheredInitiateResponseNeverLowersTheLevel)
{
    // A 0x20 answer (no authentication: forgeable by flipping bits) to a 0x30 association is refused and
    // the client's requests keep their protection; a 0x30 answer to a 0x10 association raises it.
    struct Case { const char* name; TSecurity client, meter, after; const char* error; };
    // The meter protects its reply at its own level and the client requests at another. Each row
    // checks both the error text, where an empty text means acceptance, and the level left on the
    // client cipher afterwards.
    const Case cases[] = {
        {"encryption only under 0x30", TSecurity::AuthenticationEncryption, TSecurity::Encryption,
         TSecurity::AuthenticationEncryption, "dlms: Reply protected below the security level in use."},
        {"authentication only under 0x30", TSecurity::AuthenticationEncryption, TSecurity::Authentication,
         TSecurity::AuthenticationEncryption, "dlms: Reply protected below the security level in use."},
        {"0x30 under 0x10", TSecurity::Authentication, TSecurity::AuthenticationEncryption,
         TSecurity::AuthenticationEncryption, ""},
    };
    for (const Case& c : cases) {
        TQxCiphering meter(Hex(kMeterTitle));
        meter.FSecurity = c.meter;
        const std::string initiate = ToHex(meter.Encrypt(0x28, Hex(kMeterTitle), Hex(kInitiateResponse)));
        const std::string aare = Aare("A109060760857405080103" + Result(0, 0) + "A40A0408" + kMeterTitle + "BE" +
                                      Len(initiate.size() / 2 + 2) + "04" + Len(initiate.size() / 2) + initiate);
        TQxCiphering cipher(Hex(kClientTitle));
        cipher.FSecurity = c.client;
        Aarq(&cipher);
        TQxByteBuffer b(Hex(aare));
        EXPECT_EQ(ErrorOf([&] { TQxAPDU::ParsePDU(settings, &cipher, b); }), c.error) << c.name;
        EXPECT_EQ(cipher.FSecurity, c.after) << c.name;
    }
}

}  // namespace
