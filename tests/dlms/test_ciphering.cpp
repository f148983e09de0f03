// Authentication and ciphering: digests, AES-GCM protection of APDUs in every form, the invocation
// counter (advance, wrap, replay), the HLS answers of each mechanism and the challenge.
// Expected values come from the published AES-GCM example and from an independent AES-GCM/digest
// implementation (keys 00..0F and D0..DF, client title 4D4D4D0000BC614E, meter title 4D4D4D0000000001).
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "dlms/QxCiphering.h"
#include "dlms/QxDLMSChipperingStream.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxExceptions.h"
#include "dlms/QxMD5.h"
#include "dlms/QxSecure.h"
#include "dlms/QxSha1.h"
#include "dlms/QxSha256.h"
#include "tests/dlms/test_errors.h"

using errortest::ErrorOf;

using namespace dlms;

namespace {

// Tests digests, the AES block and GCM tag helpers, and TQxCiphering's protection of APDUs at each
// security level, then the HLS answer of each authentication mechanism and challenge generation.
// Encrypt takes a tag byte, a system title and plaintext, and returns a PDU of tag, length,
// security byte, 4-byte invocation counter, body and, when authenticated, a 12-byte tag. It
// advances FInvocationCounter on success. Decrypt replaces the buffer with the plaintext only on
// success, and refuses a reply whose counter is not above the last one accepted until
// ResetReceivedCounter is called. Failures are compared as "category: message" strings from
// ErrorOf.
TBytes Hex(const std::string& text) { return TQxByteBuffer::HexToBytes(text); }
std::string ToHex(const TBytes& b) { return TQxByteBuffer::ToHexString(b, false, 0, static_cast<int32_t>(b.size())); }
TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

const char* kClientTitle = "4D4D4D0000BC614E";
const char* kMeterTitle = "4D4D4D0000000001";
const char* kGetRequest = "C0010000080000010000FF0200";
// Laid out as C8, length 1E (30), security 30, counter 01234567, 13 cipher bytes and a 12-byte
// tag: 5 + 13 + 12 = 30.
const char* kProtected30 = "C81E3001234567411312FF935A47566827C467BC7D825C3BE4A77C3FCC056B6B";

// SetUp runs before each test, so every test starts from counter 0x01234567 at
// AuthenticationEncryption. kProtected30 encodes that counter.
struct CipheringFixture : ::testing::Test {
    TQxCiphering cipher{Hex(kClientTitle)};
    void SetUp() override
    {
        cipher.FInvocationCounter = 0x01234567;
        cipher.FSecurity = TSecurity::AuthenticationEncryption;
    }
    // Decrypts a PDU as a reply from the sender with title `title`.
    TBytes Open(const std::string& pduHex, const std::string& title = kClientTitle)
    {
        TQxByteBuffer b(Hex(pduHex));
        cipher.Decrypt(Hex(title), cipher.FBlockCipherKey, b);
        return b.ToArray();
    }
};

// ---------------------------------------------------------------------------------------------------------
TEST(CipheringDigest, KnownVectors)
{
    struct Case { const char* name; TBytes (*fn)(const TBytes&); const char* input; const char* expected; };
    const Case cases[] = {
        {"md5 empty", TQxMD5::Encrypt, "", "D41D8CD98F00B204E9800998ECF8427E"},
        {"md5 abc", TQxMD5::Encrypt, "abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"sha1 abc", TQxSHA1::Encrypt, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"sha256 abc", TQxSha256::Encrypt, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    };
    // Each case hashes the raw bytes of its input text and compares the digest as unspaced
    // uppercase hex.
    for (const Case& c : cases) EXPECT_EQ(ToHex(c.fn(Text(c.input))), c.expected) << c.name;
}

TEST(CipheringStream, AesBlockAndTagRules)
{
    // FIPS-197 example block, encrypted in place at an offset.
    TQxByteBuffer buff(Hex("AA00112233445566778899AABBCCDDEEFF"));
    // Aes1Encrypt encrypts the 16 bytes starting at offset 1 in place, so the leading AA is kept.
    // A 1-byte key is refused with "arg: Aes1Encrypt".
    TQxDLMSChipperingStream::Aes1Encrypt(buff, 1, TQxByteBuffer(Hex("000102030405060708090A0B0C0D0E0F")));
    EXPECT_EQ(ToHex(buff.ToArray()), "AA69C4E0D86A7B0430D8CDB78070B4C55A");
    EXPECT_EQ(ErrorOf([&] { TQxDLMSChipperingStream::Aes1Encrypt(buff, 2, TQxByteBuffer(Hex("00"))); }),
              "arg: Aes1Encrypt");

    const TBytes key = TQxCiphering::DefaultBlockCipherKey();
    const TBytes nonce(12);
    // The stream constructor refuses an 11-byte tag and a 15-byte block cipher key.
    EXPECT_EQ(ErrorOf([&] { TQxDLMSChipperingStream s(TSecurity::AuthenticationEncryption, TBytes(11), nonce, {}, key, false); }),
              "error: Invalid tag.");
    EXPECT_EQ(ErrorOf([&] { TQxDLMSChipperingStream s(TSecurity::AuthenticationEncryption, {}, nonce, {}, TBytes(15), true); }),
              "error: Invalid Block Cipher Key.");
    // TagsEquals compares the first 12 bytes, so a 13-byte second argument still matches. One
    // differing byte fails, and two short 2-byte tags never count as equal.
    EXPECT_TRUE(TQxDLMSChipperingStream::TagsEquals(Hex("00112233445566778899AABB"), Hex("00112233445566778899AABBCC")));
    EXPECT_FALSE(TQxDLMSChipperingStream::TagsEquals(Hex("00112233445566778899AABB"), Hex("00112233445566778899AABC")));
    EXPECT_FALSE(TQxDLMSChipperingStream::TagsEquals(Hex("0011"), Hex("0011")));
}

// ---------------------------------------------------------------------------------------------------------
TEST_F(CipheringFixture, PublishedExampleProtectsAndOpens)
{
    // Encrypting the get-request gives exactly kProtected30 and uses one counter value, 0x01234567
    // to 0x01234568.
    EXPECT_EQ(ToHex(cipher.Encrypt(0xC8, Hex(kClientTitle), Hex(kGetRequest))), kProtected30);
    EXPECT_EQ(cipher.FInvocationCounter, 0x01234568u);

    TQxByteBuffer b(Hex(kProtected30));
    // Decrypt reports the header it parsed: tag C8, the security level, the counter carried in the
    // PDU (not the cipher's own) and the 12-byte tag.
    const TAesGcmParameter p = cipher.Decrypt(Hex(kClientTitle), cipher.FBlockCipherKey, b);
    EXPECT_EQ(ToHex(b.ToArray()), kGetRequest);
    EXPECT_EQ(p.FTag, 0xC8);
    EXPECT_EQ(p.FSecurity, TSecurity::AuthenticationEncryption);
    EXPECT_EQ(p.FInvocationCounter, 0x01234567u);
    EXPECT_EQ(ToHex(p.FCountTag), "7D825C3BE4A77C3FCC056B6B");
}

// Security 10 keeps the plaintext visible and appends a tag (5 + 13 + 12 = 30, length 1E).
// Security 20 encrypts without a tag (5 + 13 = 18, length 12).
TEST_F(CipheringFixture, EveryLevelHasItsLayout)
{
    struct Case { const char* name; TSecurity level; const char* expected; };
    const Case cases[] = {
        {"authentication", TSecurity::Authentication,
         "C81E1001234567C0010000080000010000FF020006725D910F9221D263877516"},
        {"encryption", TSecurity::Encryption, "C8122001234567411312FF935A47566827C467BC"},
        {"both", TSecurity::AuthenticationEncryption, kProtected30},
    };
    for (const Case& c : cases) {
        // Each case resets the accepted counter and reuses 0x01234567, which would otherwise be
        // refused as a replay on the second Open.
        cipher.ResetReceivedCounter();
        cipher.FSecurity = c.level;
        cipher.FInvocationCounter = 0x01234567;
        EXPECT_EQ(ToHex(cipher.Encrypt(0xC8, Hex(kClientTitle), Hex(kGetRequest))), c.expected) << c.name;
        EXPECT_EQ(ToHex(Open(c.expected)), kGetRequest) << c.name;
    }
}

TEST_F(CipheringFixture, LevelNoneAndLongPayloads)
{
    // With level None, Encrypt returns the plaintext unchanged and does not advance the counter.
    cipher.FSecurity = TSecurity::None;
    EXPECT_EQ(ToHex(cipher.Encrypt(0xC8, Hex(kClientTitle), Hex(kGetRequest))), kGetRequest);
    EXPECT_EQ(cipher.FInvocationCounter, 0x01234567u);

    // 10 bytes: 1 + 1 + 5 + 10 + 12 = 29 bytes, length byte 0x1B.
    cipher.FSecurity = TSecurity::AuthenticationEncryption;
    const TBytes small = cipher.Encrypt(0xC8, Hex(kClientTitle), TBytes(10, 0x55));
    ASSERT_EQ(small.size(), 29u);
    EXPECT_EQ(small[1], 0x1B);

    // A payload over 127 bytes takes a long-form length and still opens.
    const TBytes big(300, 0xA5);
    // The tag argument 0xC4 + 4 is 0xC8. The body is 5 + 300 + 12 = 317 bytes (0x13D), beyond 127,
    // so the length is written as 82 01 3D.
    const TBytes pdu = cipher.Encrypt(0xC4 + 4, Hex(kClientTitle), big);
    EXPECT_EQ(ToHex(TBytes(pdu.begin(), pdu.begin() + 4)), "C882013D");
    EXPECT_EQ(Open(ToHex(pdu)), big);
}

TEST_F(CipheringFixture, TamperedPdusAreRefused)
{
    struct Case { const char* name; const char* pdu; };
    // Each PDU changes one byte of a valid one: the tag, the cipher text, the counter, the visible
    // payload of a security-10 PDU, or its security byte raised to 30. Every one must fail the tag
    // check.
    const Case cases[] = {
        {"0x30 last tag byte", "C81E3001234567411312FF935A47566827C467BC7D825C3BE4A77C3FCC056B6A"},
        {"0x30 cipher text", "C81E3001234567411312FF935A47566827C467BD7D825C3BE4A77C3FCC056B6B"},
        {"0x30 counter", "C81E3001234568411312FF935A47566827C467BC7D825C3BE4A77C3FCC056B6B"},
        {"0x10 payload", "C81E1001234567C0010000080000010000FF020106725D910F9221D263877516"},
        {"0x10 security byte", "C81E3001234567C0010000080000010000FF020006725D910F9221D263877516"},
    };
    for (const Case& c : cases) {
        cipher.ResetReceivedCounter();
        TQxByteBuffer b(Hex(c.pdu));
        EXPECT_EQ(ErrorOf([&] { cipher.Decrypt(Hex(kClientTitle), cipher.FBlockCipherKey, b); }),
                  "dlms: Decrypt failed. Invalid tag.") << c.name;
        // A refused PDU leaves the buffer byte for byte as it was received.
        EXPECT_EQ(ToHex(b.ToArray()), c.pdu) << c.name << ": buffer kept";
    }
    // A wrong key is a tag failure too.
    TQxByteBuffer b(Hex(kProtected30));
    // Decrypting with a 16-byte key of 01 bytes gives the same tag error as tampering.
    EXPECT_EQ(ErrorOf([&] { cipher.Decrypt(Hex(kClientTitle), TBytes(16, 1), b); }), "dlms: Decrypt failed. Invalid tag.");
}

TEST_F(CipheringFixture, MalformedPdusGiveDefinedErrors)
{
    struct Case { const char* name; const char* pdu; const char* title; const char* error; };
    // Short or cut-off headers, and a length byte of 0x85, all give "arg: cryptedData". A bad
    // security byte or a missing or 7-byte title gives a "dlms: Decrypt failed." message. A
    // key-parameters value of 3, or of 2 followed by key data, is refused. Cases with an empty
    // title use the general forms, which carry their own.
    const Case cases[] = {
        {"empty", "", kClientTitle, "arg: cryptedData"},
        {"one byte", "C8", kClientTitle, "arg: cryptedData"},
        {"plain get-request tag", "C0010000080000010000FF0200", kClientTitle, "arg: cryptedData"},
        {"header cut after counter byte 2", "C81E300123", kClientTitle, "arg: cryptedData"},
        {"long-form length cut short", "C88201", kClientTitle, "arg: cryptedData"},
        {"length of no known form", "C8853001234567", kClientTitle, "arg: cryptedData"},
        {"general-glo title length cut short", "DB82", "", "arg: cryptedData"},
        {"general-glo nothing after the title", "DB084D4D4D0000BC614E", "", "arg: cryptedData"},
        {"0x30 shorter than its tag", "C80F3001234567411312FF935A4756", kClientTitle, "arg: cryptedData"},
        {"0x10 shorter than its tag", "C80F1001234567C00100000800", kClientTitle, "arg: cryptedData"},
        {"unknown security byte", "C81E4001234567411312FF935A47566827C467BC7D825C3BE4A77C3FCC056B6B", kClientTitle,
         "dlms: Decrypt failed. Invalid security control byte."},
        {"no sender title", kProtected30, "", "dlms: Decrypt failed. Invalid system title."},
        {"general-glo title of 7 bytes", "DB074D4D4D0000BC611E3001234567411312FF935A47566827C467BC7D825C3BE4A77C3FCC056B6B",
         "", "dlms: Decrypt failed. Invalid system title."},
        {"general-glo title longer than the PDU", "DB404D4D4D00", "", "arg: cryptedData"},
        // general-ciphering: transaction id, originator, recipient, date-time, other info, 3 bytes, key parameters
        {"general key-parameters 3", "DD0100" "084D4D4D0000BC614E" "00" "00" "00" "000000" "03", kClientTitle,
         "arg: key-parameters"},
        {"general key-parameters 2 with data", "DD0100" "084D4D4D0000BC614E" "00" "00" "00" "000000" "0201AA", kClientTitle,
         "arg: Invalid key parameters"},
        {"general date-time of 3 bytes", "DD0100" "084D4D4D0000BC614E" "00" "03010203" "00", kClientTitle, "arg: cryptedData"},
        {"general transaction id beyond the end", "DD09010203", kClientTitle, "arg: cryptedData"},
        {"general transaction id length cut short", "DD8200", kClientTitle, "arg: cryptedData"},
    };
    for (const Case& c : cases) {
        // The accepted counter is reset before each case so a counter check cannot be what makes
        // the case fail.
        cipher.ResetReceivedCounter();
        TQxByteBuffer b(Hex(c.pdu));
        EXPECT_EQ(ErrorOf([&] { cipher.Decrypt(Hex(c.title), cipher.FBlockCipherKey, b); }), c.error) << c.name;
    }
}

// Every strict prefix of a valid PDU, including the empty one, must raise some error rather than
// decrypt or read past the end.
TEST_F(CipheringFixture, EveryTruncationOfAProtectedPduFails)
{
    const TBytes whole = Hex(kProtected30);
    for (std::size_t n = 0; n < whole.size(); ++n) {
        cipher.ResetReceivedCounter();
        TQxByteBuffer b(TBytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_NE(ErrorOf([&] { cipher.Decrypt(Hex(kClientTitle), cipher.FBlockCipherKey, b); }), "") << n;
    }
}

TEST_F(CipheringFixture, GeneralFormsCarryTheSenderTitle)
{
    // general-glo-ciphering: the title inside the PDU wins over the (empty) one given.
    const std::string body = std::string(kProtected30).substr(2);
    // substr(2) drops the C8 tag byte, leaving 1E 30 ... to follow the general-glo tag DB and the
    // 8-byte title. The given title is empty, so decryption must use the title inside the PDU.
    EXPECT_EQ(ToHex(Open("DB08" + std::string(kClientTitle) + body, "")), kGetRequest);

    // general-ciphering with transaction id, originator and recipient titles, a date-time, other
    // information and key-parameters 2 (no key data).
    cipher.ResetReceivedCounter();
    // The general-ciphering fields are, in order: an 8-byte transaction id, originator and
    // recipient titles with length 08, a 12-byte date-time, 2 bytes of other information, the
    // three bytes 000000, key-parameters 02 with a 00 after it, and then the usual length,
    // security byte, counter, cipher text and tag.
    const std::string pdu = std::string("DD") + "080000000000000001" + "08" + kClientTitle + "08" + kMeterTitle +
                            "0C07E80C0BFF0A1E0000FF8000" + "02ABCD" + "000000" + "0200" + body;
    TQxByteBuffer b(Hex(pdu));
    const TAesGcmParameter p = cipher.Decrypt(TBytes(), cipher.FBlockCipherKey, b);
    EXPECT_EQ(ToHex(b.ToArray()), kGetRequest);
    // The parsed parameters expose each header field, and a present date-time gives a nonzero
    // FDateTime.
    EXPECT_EQ(ToHex(p.FSystemTitle), kClientTitle);
    EXPECT_EQ(ToHex(p.FRecipientSystemTitle), kMeterTitle);
    EXPECT_EQ(ToHex(p.FOtherInformation), "ABCD");
    EXPECT_EQ(p.FKeyParameters, 2);
    EXPECT_NE(p.FDateTime, 0.0);
}

TEST_F(CipheringFixture, CounterNeverWraps)
{
    // Counter 0xFFFFFFFF is still used once. The next Encrypt is refused instead of wrapping to 0,
    // and the counter stays at 0xFFFFFFFF.
    cipher.FInvocationCounter = 0xFFFFFFFE;
    EXPECT_NO_THROW(cipher.Encrypt(0xC8, Hex(kClientTitle), Hex(kGetRequest)));
    EXPECT_EQ(cipher.FInvocationCounter, 0xFFFFFFFFu);
    EXPECT_EQ(ErrorOf([&] { cipher.Encrypt(0xC8, Hex(kClientTitle), Hex(kGetRequest)); }),
              "error: Invocation counter exhausted.");
    EXPECT_EQ(cipher.FInvocationCounter, 0xFFFFFFFFu);

    // An unknown level refuses too, and leaves the counter alone.
    cipher.FInvocationCounter = 5;
    // Security byte 0x40 is no known level. Encrypt refuses it before touching the counter.
    cipher.FSecurity = static_cast<TSecurity>(0x40);
    EXPECT_EQ(ErrorOf([&] { cipher.Encrypt(0xC8, Hex(kClientTitle), Hex(kGetRequest)); }), "error: security");
    EXPECT_EQ(cipher.FInvocationCounter, 5u);
}

TEST_F(CipheringFixture, RepliesMustRaiseTheCounter)
{
    // A separate meter cipher protects a reply at a chosen counter. Opening it relies on a fresh
    // TQxCiphering having the same block cipher key as the fixture's cipher.
    auto protectAt = [&](uint32_t ic) {
        TQxCiphering meter(Hex(kMeterTitle));
        meter.FSecurity = TSecurity::AuthenticationEncryption;
        meter.FInvocationCounter = ic;
        return ToHex(meter.Encrypt(0xCC, Hex(kMeterTitle), Hex("C4010100090300")));
    };
    // Counters 10 then 11 are accepted. Each accepted reply raises the last received counter.
    EXPECT_EQ(ToHex(Open(protectAt(10), kMeterTitle)), "C4010100090300");
    EXPECT_EQ(ToHex(Open(protectAt(11), kMeterTitle)), "C4010100090300");

    // After 11, counters 11, 10 and 0 are all refused, so a reply needs a counter strictly above
    // the last one accepted. The buffer is left unchanged.
    for (uint32_t ic : {11u, 10u, 0u}) {
        const std::string pdu = protectAt(ic);
        TQxByteBuffer b(Hex(pdu));
        EXPECT_EQ(ErrorOf([&] { cipher.Decrypt(Hex(kMeterTitle), cipher.FBlockCipherKey, b); }),
                  "dlms: Replayed reply: invocation counter did not increase.") << ic;
        EXPECT_EQ(ToHex(b.ToArray()), pdu) << "buffer kept";
    }
    // A failed authentication does not move the accepted counter.
    std::string forged = protectAt(50);
    // Toggling the last hex digit between 0 and 1 changes the final tag byte, so counter 50 fails
    // authentication and is not recorded: the last counter stays 11.
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_NE(ErrorOf([&] { Open(forged, kMeterTitle); }), "");
    EXPECT_EQ(cipher.LastReceivedCounter(), 11u);

    // After the reset any counter is accepted again, here 3.
    cipher.ResetReceivedCounter();  // a new association
    EXPECT_EQ(ToHex(Open(protectAt(3), kMeterTitle)), "C4010100090300");
}

TEST(CipheringProperties, LengthsAreChecked)
{
    // set and get are member pointers, so one loop checks each key and title property against its
    // required length and error text.
    struct Case {
        const char* name;
        void (TQxCiphering::*set)(const TBytes&);
        const TBytes& (TQxCiphering::*get)() const;
        std::size_t length;
        const char* message;
    };
    const Case cases[] = {
        {"system title", &TQxCiphering::SetSystemTitle, &TQxCiphering::SystemTitle, 8, "Invalid System Title."},
        {"source title", &TQxCiphering::SetSourceSystemTitle, &TQxCiphering::SourceSystemTitle, 8,
         "Invalid Source System Title."},
        {"block cipher key", &TQxCiphering::SetBlockCipherKey, &TQxCiphering::BlockCipherKey, 16,
         "Invalid Block Cipher Key."},
        {"authentication key", &TQxCiphering::SetAuthenticationKey, &TQxCiphering::AuthenticationKey, 16,
         "Invalid Authentication Key."},
        {"dedicated key", &TQxCiphering::SetDedicatedKey, &TQxCiphering::DedicatedKey, 16, "Invalid Dedicated key."},
    };
    for (const Case& c : cases) {
        TQxCiphering cipher(Hex(kClientTitle));
        const TBytes good(c.length, 0x42);
        (cipher.*c.set)(good);
        EXPECT_EQ((cipher.*c.get)(), good) << c.name;
        // Lengths one short and one long are refused with the message prefixed by "error: ", and
        // the earlier good value is kept.
        for (std::size_t bad : {c.length - 1, c.length + 1}) {
            EXPECT_EQ(ErrorOf([&] { (cipher.*c.set)(TBytes(bad, 0x11)); }), std::string("error: ") + c.message) << c.name;
            EXPECT_EQ((cipher.*c.get)(), good) << c.name << ": kept";
        }
        (cipher.*c.set)(TBytes());
        EXPECT_TRUE((cipher.*c.get)().empty()) << c.name;
    }
    // A fresh cipher is not ciphered, and its default block cipher and authentication keys differ.
    // SecurityToString names 0x30 and answers "Invalid" for 0x31.
    TQxCiphering fresh(Hex(kClientTitle));
    EXPECT_FALSE(fresh.IsCiphered());
    EXPECT_NE(fresh.FBlockCipherKey, fresh.FAuthenticationKey);
    EXPECT_EQ(SecurityToString(0x30), "AuthenticationEncryption");
    EXPECT_EQ(SecurityToString(0x31), "Invalid");
}

// ---------------------------------------------------------------------------------------------------------
TEST(CipheringSecure, AnswersOfEveryMechanism)
{
    TQxCiphering cipher(Hex(kClientTitle));
    cipher.FInvocationCounter = 0x01234567;
    TQxDLMSSettings settings;
    settings.FSourceSystemTitle = Hex(kMeterTitle);
    settings.FStoCChallenge = Text("P6wRJ21F");
    settings.FCtoSChallenge = Text("K56iVagY");
    const TBytes password = Text("12345678");

    struct Case { const char* name; TAuthentication level; TBytes challenge; TBytes secret; THlsAnswer side; const char* expected; };
    // High AES encrypts the first 16-byte block of the challenge with the secret. The FIPS row
    // gives the same block as the stream test, and a 32-byte challenge gives the same answer. GMAC
    // answers as 10, then the 4-byte counter 01234567, then a 12-byte tag: 1 + 4 + 12 = 17 bytes.
    const Case cases[] = {
        {"high, 8-byte challenge, 6-byte secret", atHigh, Hex("0001020304050607"), Text("123456"), THlsAnswer::Own,
         "A0DBCDAC055BCA7BB33513DF94EC8201"},
        {"high, FIPS block", atHigh, Hex("00112233445566778899AABBCCDDEEFF"), Hex("000102030405060708090A0B0C0D0E0F"),
         THlsAnswer::Own, "69C4E0D86A7B0430D8CDB78070B4C55A"},
        {"high, 32-byte challenge answers from its first block", atHigh,
         Hex("00112233445566778899AABBCCDDEEFF0102030405060708090A0B0C0D0E0F10"), Hex("000102030405060708090A0B0C0D0E0F"),
         THlsAnswer::Own, "69C4E0D86A7B0430D8CDB78070B4C55A"},
        {"md5", atHighMD5, Text("P6wRJ21F"), password, THlsAnswer::Own, "53B330AA090D34FF2BF725F4995B8B07"},
        {"sha1", atHighSHA1, Text("P6wRJ21F"), password, THlsAnswer::Own, "6DFBC137BACF23234C92F587ADF47DB36BC7833C"},
        {"gmac, client", atHighGMAC, Text("P6wRJ21F"), Hex(kClientTitle), THlsAnswer::Own,
         "100123456740C4ED71E5ED086DB5C77695"},
        {"gmac, meter", atHighGMAC, Text("K56iVagY"), Hex(kMeterTitle), THlsAnswer::Own,
         "10012345671AC19962C3DAF2DCDC987793"},
        {"sha256, own", atHighSHA256, Text("ignored"), password, THlsAnswer::Own,
         "D9F6702BFE8EC9292D334B6491B79F1546CBE7F74F2EDD32B90339C869EA6D64"},
        {"sha256, meter", atHighSHA256, Text("ignored"), password, THlsAnswer::Peer,
         "26827D91544360A1DAE34FEC57F517430BC4E37CE96CDA048C39BAEC8306E896"},
        {"none passes through", atNone, Hex("0102"), password, THlsAnswer::Own, "0102"},
        {"low passes through", atLow, Hex("0102"), password, THlsAnswer::Own, "0102"},
        {"ecdsa passes through", atHighECDSA, Hex("0102"), password, THlsAnswer::Own, "0102"},
    };
    for (const Case& c : cases) {
        settings.FAuthentication = c.level;
        EXPECT_EQ(ToHex(TQxSecure::Secure(settings, &cipher, 0x01234567, c.challenge, c.secret, c.side)), c.expected)
            << c.name;
    }
    // The counter is passed to Secure explicitly, so computing answers leaves the cipher's own
    // counter untouched.
    EXPECT_EQ(cipher.FInvocationCounter, 0x01234567u) << "answers do not advance the counter";

    settings.FAuthentication = atHighGMAC;
    // GMAC needs a cipher object, and its secret must be an 8-byte system title. The 2-byte secret
    // 0102 is refused.
    EXPECT_EQ(ErrorOf([&] { TQxSecure::Secure(settings, nullptr, 0, Text("P6wRJ21F"), Hex(kClientTitle)); }),
              "arg: Ciphering is required.");
    EXPECT_EQ(ErrorOf([&] { TQxSecure::Secure(settings, &cipher, 0, Text("P6wRJ21F"), Hex("0102")); }),
              "error: Invalid System Title.");
}

// Each of 200 challenges must be 16 bytes, with every byte from 34 to 121, and no two consecutive
// challenges may be equal.
TEST(CipheringSecure, ChallengesAreRandomAndInRange)
{
    TBytes previous;
    for (int i = 0; i < 200; ++i) {
        const TBytes c = TQxSecure::GenerateChallenge();
        ASSERT_EQ(c.size(), 16u);
        for (uint8_t b : c) {
            EXPECT_GE(b, 34);
            EXPECT_LE(b, 121);
        }
        EXPECT_NE(c, previous);
        previous = c;
    }
}

}  // namespace
