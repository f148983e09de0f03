/*
 * Builds the DLMS AARQ association request and parses the meter's AARE answer, both as BER
 * tag-length-value elements. GenerateAarq assembles the application context name, the
 * authentication elements and the user information (an initiate-request, encrypted when the
 * ciphering settings are active) in a body, then wraps that body under the AARQ tag. ParsePDU
 * walks the AARE one tag at a time, storing the meter's system title, challenge and user id, and
 * finally the negotiated conformance and max PDU size, in the settings. A result other than 0
 * raises TQxDLMSAssociationException. Ciphered initiate responses are decrypted, and their
 * security level and invocation counter are checked on the TQxCiphering object before the inner
 * response is parsed.
 */
#include "dlms/QxAPDU.h"

#include <stdexcept>

#include "dlms/AesGcmParameter.h"
#include "dlms/QxCiphering.h"
#include "dlms/QxCommand.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDLMSChipperingStream.h"
#include "dlms/QxDLMSSettings.h"
#include "platform/Debug.h"

namespace dlms {

using namespace TCommand;

namespace {

// Fixed six-byte prefixes of the two object ids; the seventh byte is written separately and
// selects the context or the mechanism.
constexpr uint8_t kContextNameOid[] = {0x60, 0x85, 0x74, 0x05, 0x08, 0x01};
constexpr uint8_t kMechanismOid[] = {0x60, 0x85, 0x74, 0x05, 0x08, 0x02};
// The VAA value that Parse demands in the initiate response, for logical name and for short name
// referencing; any other value is rejected.
constexpr uint16_t kVaaLogicalNames = 0x0007;
constexpr uint16_t kVaaShortNames = 0xFA00;

[[noreturn]] void Fail(const char* message) { throw std::invalid_argument(message); }

// Available is the number of bytes left after the read position, so each raw Get that follows a
// successful Need stays inside the buffer.
void Need(const TQxByteBuffer& b, uint32_t n, const char* message = "Not enough data.")
{
    if (static_cast<uint32_t>(b.Available()) < n) Fail(message);
}

// Reading through Need turns a missing byte into std::invalid_argument carrying the caller's
// message.
uint8_t Byte(TQxByteBuffer& b, const char* message = "Not enough data.")
{
    Need(b, 1, message);
    return b.GetUInt8();
}

// The byte is consumed even when it does not match, but the throw ends the parse anyway.
void Expect(TQxByteBuffer& b, uint8_t value, const char* message = "Invalid tag.")
{
    if (Byte(b) != value) Fail(message);
}

// The next `length` bytes as a buffer of their own; the source moves past them.
TQxByteBuffer Slice(TQxByteBuffer& b, uint32_t length, const char* message = "Not enough data.")
{
    Need(b, length, message);
    // The part starts at the part's own position 0; e.g. a source at position 4 with length 10
    // resumes at 14.
    TQxByteBuffer part(b.Current(), length);
    b.SetPosition(b.Position() + static_cast<int32_t>(length));
    return part;
}

// A definite BER length; a length cut short raises `message`, an indefinite or over-long form
// "Invalid length.".
uint32_t BerLength(TQxByteBuffer& b, const char* message)
{
    uint32_t length = 0;
    if (!TQxAPDU::TryReadLength(b, length)) Fail(message);
    return length;
}

// A BER length followed by that many bytes.
TQxByteBuffer Element(TQxByteBuffer& b, const char* message = "Not enough data.")
{
    return Slice(b, BerLength(b, message), message);
}

// Collects every byte left in the buffer and leaves the buffer at its end.
TBytes Rest(TQxByteBuffer& b)
{
    TBytes out(b.Current(), b.Current() + b.Available());
    b.SetPosition(b.Size());
    return out;
}

// Mirrors the byte by swapping nibbles, then bit pairs, then neighbouring bits: 0x01 becomes 0x80,
// and 0x06 becomes 0x60.
uint8_t ReverseBits(uint8_t v)
{
    v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// A null cipher counts as unciphered, so callers can pass nullptr when there are no ciphering
// settings.
bool Ciphers(const TQxCiphering* cipher) { return cipher != nullptr && cipher->IsCiphered(); }

// True only when the protected tag table has an entry for the tag and that entry is marked as an
// initiate.
bool IsCipheredInitiate(uint8_t tag)
{
    const TCommand::TProtectedTag* p = TCommand::FindProtectedTag(tag);
    return p != nullptr && p->Initiate;
}

// Raised when the meter did not accept: any result other than 0 (a rejection with diagnostic 0 is still
// a rejection).
void CheckAssociation(uint8_t result, uint8_t diagnostic)
{
    if (result != 0) throw TQxDLMSAssociationException(result, diagnostic);
}

// Tag, BER length and content.
void AppendElement(TQxByteBuffer& out, uint8_t tag, const TQxByteBuffer& content)
{
    // For example, 200 content bytes are written as the tag, 0x81, 0xC8 and then the 200 bytes.
    out.SetUInt8(tag);
    TQxAPDU::AppendLength(out, static_cast<uint32_t>(content.Size()));
    out.SetArray(content.Data(), static_cast<std::size_t>(content.Size()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
TQxDLMSAssociationException::TQxDLMSAssociationException(uint8_t result, uint8_t diagnostic)
    : TQxDLMSException("Connection is " + ResultText(result) + "\r\n" + DiagnosticText(diagnostic)),
      FResult(static_cast<TAssociationResult>(result)),
      FDiagnostic(static_cast<TSourceDiagnostic>(diagnostic)),
      FErrorCode(diagnostic)
{
}

// Only results 1 and 2 have text. Any other value throws std::runtime_error while the exception
// message is being built.
std::string TQxDLMSAssociationException::ResultText(uint8_t result)
{
    switch (result) {
    case 1: return "Permanently rejected";
    case 2: return "Transient rejected";
    default: throw std::runtime_error("Invalid AssociationResult value");
    }
}

// Codes not listed give empty text, so the message ends right after the line break.
std::string TQxDLMSAssociationException::DiagnosticText(uint8_t diagnostic)
{
    switch (diagnostic) {
    case 1: return "No reason is given.";
    case 2: return "The application context name is not supported.";
    case 11: return "The authentication mechanism name is not recognized.";
    case 12: return "Authentication mechanism name is required.";
    case 13: return "Authentication failure.";
    case 14: return "Authentication is required.";
    default: return "";
    }
}

// ---------------------------------------------------------------------------------------------------------
void TQxAPDU::AppendLength(TQxByteBuffer& buffer, uint32_t length)
{
    // Short form below 0x80; otherwise 0x81, 0x82 or 0x84 followed by 1, 2 or 4 length bytes. For
    // example, 300 becomes 0x82 and then 300 as a 16-bit value. The 0x83 form is never produced.
    if (length < 0x80) {
        buffer.SetUInt8(static_cast<uint8_t>(length));
    } else if (length <= 0xFF) {
        buffer.SetUInt8(0x81);
        buffer.SetUInt8(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
        buffer.SetUInt8(0x82);
        buffer.SetUInt16(static_cast<uint16_t>(length));
    } else {
        buffer.SetUInt8(0x84);
        buffer.SetUInt32(length);
    }
}

// Peeks with absolute indexes, so the position is unchanged when there are too few bytes and false
// is returned. An indefinite form (0x80) or more than four length bytes throws instead. For
// example, 82 01 2C gives count 2 and value 0x012C, which is 300, and the position moves by 3.
bool TQxAPDU::TryReadLength(TQxByteBuffer& buffer, uint32_t& length)
{
    if (buffer.Available() < 1) return false;
    const int32_t start = buffer.Position();
    const uint8_t first = buffer.GetUInt8(start);
    if (first < 0x80) {
        buffer.SetPosition(start + 1);
        length = first;
        return true;
    }
    const int count = first & 0x7F;
    if (count == 0 || count > 4) Fail("Invalid length.");
    if (buffer.Available() < 1 + count) return false;
    uint32_t value = 0;
    for (int i = 1; i <= count; ++i) value = value << 8 | buffer.GetUInt8(start + i);
    buffer.SetPosition(start + 1 + count);
    length = value;
    return true;
}

// Unlike TryReadLength, a cut-short length throws "Not enough data." instead of returning false.
uint32_t TQxAPDU::ReadLength(TQxByteBuffer& buffer)
{
    return BerLength(buffer, "Not enough data.");
}

// Writes only the low 24 bits, low byte first, each byte mirrored; bit 0 of value becomes the top
// bit of the first byte.
void TQxAPDU::SetConformanceToArray(uint32_t value, TQxByteBuffer& buffer)
{
    buffer.SetUInt8(ReverseBits(static_cast<uint8_t>(value)));
    buffer.SetUInt8(ReverseBits(static_cast<uint8_t>(value >> 8)));
    buffer.SetUInt8(ReverseBits(static_cast<uint8_t>(value >> 16)));
}

// Inverse of SetConformanceToArray: three mirrored bytes, the first one landing in the low byte.
uint32_t TQxAPDU::GetConformanceFromArray(TQxByteBuffer& buffer)
{
    Need(buffer, 3);
    uint32_t value = ReverseBits(buffer.GetUInt8());
    value |= static_cast<uint32_t>(ReverseBits(buffer.GetUInt8())) << 8;
    value |= static_cast<uint32_t>(ReverseBits(buffer.GetUInt8())) << 16;
    return value;
}

// Indexed by mechanism number; 8 and above give "Unknown".
std::string TQxAPDU::AuthenticationName(uint8_t mechanism)
{
    static const char* const kNames[] = {"None", "Low", "High", "HighMD5", "HighSHA1", "HighGMAC", "HighSHA256",
                                         "HighECDSA"};
    return mechanism < 8 ? kNames[mechanism] : "Unknown";
}

// ---------------------------------------------------------------------------------------------------------
void TQxAPDU::GenerateAarq(TQxDLMSSettings& settings, TQxCiphering* cipher, const TBytes* encryptedData,
                           TQxByteBuffer& buffer)
{
    // Every AARQ starts a new association: replies are counted afresh.
    if (cipher != nullptr) cipher->ResetReceivedCounter();
    // The body is built first because its total length has to be written before it.
    TQxByteBuffer body(64);
    GenerateApplicationContextName(settings, body, cipher);
    GetAuthenticationString(settings, body);
    GenerateUserInformation(settings, cipher, encryptedData, body);
    AppendElement(buffer, kAarq, body);
}

void TQxAPDU::GenerateApplicationContextName(const TQxDLMSSettings& settings, TQxByteBuffer& buffer,
                                             const TQxCiphering* cipher)
{
    // Up to eight '0'/'1' characters are packed from the top bit down. For example, "100" gives
    // value 0x80 with 5 unused bits, written as 80 02 05 80.
    if (!settings.FProtocolVersion.empty()) {
        const std::string& bits = settings.FProtocolVersion;
        if (bits.size() > 8) Fail("Invalid protocol version.");
        uint8_t value = 0;
        for (std::size_t i = 0; i < bits.size(); ++i) {
            if (bits[i] != '0' && bits[i] != '1') Fail("Invalid protocol version.");
            if (bits[i] == '1') value |= static_cast<uint8_t>(0x80 >> i);
        }
        buffer.SetUInt8(0x80);
        buffer.SetUInt8(0x02);
        buffer.SetUInt8(static_cast<uint8_t>(8 - bits.size()));
        buffer.SetUInt8(value);
    }
    const bool ciphered = Ciphers(cipher);
    // 1 or 2 selects logical or short name referencing, and ciphering adds 2.
    // ParseApplicationContextName accepts exactly these pairs back.
    uint8_t context = settings.FUseLogicalNameReferencing ? 1 : 2;
    if (ciphered) context += 2;
    buffer.SetUInt8(0xA1);
    buffer.SetUInt8(0x09);
    buffer.SetUInt8(0x06);
    buffer.SetUInt8(0x07);
    buffer.SetArray(kContextNameOid, sizeof(kContextNameOid));
    buffer.SetUInt8(context);

    const TAuthentication a = settings.FAuthentication;
    // An exactly 8-byte system title is needed when ciphering or when using HighGMAC, HighSHA256
    // or HighECDSA; a null cipher also fails here.
    if (ciphered || a == atHighGMAC || a == atHighSHA256 || a == atHighECDSA) {
        if (cipher == nullptr || cipher->FSystemTitle.size() != 8) Fail("Invalid SystemTitle");
        buffer.SetUInt8(0xA6);
        buffer.SetUInt8(static_cast<uint8_t>(cipher->FSystemTitle.size() + 2));
        buffer.SetUInt8(0x04);
        buffer.SetUInt8(static_cast<uint8_t>(cipher->FSystemTitle.size()));
        buffer.SetArray(cipher->FSystemTitle);
    }
    // A user id of 0 omits the element, and only the low 8 bits of the id are sent.
    if (settings.FUserId != 0) {
        const uint8_t id[] = {0xA9, 0x03, 0x02, 0x01, static_cast<uint8_t>(settings.FUserId)};
        buffer.SetArray(id, sizeof(id));
    }
}

void TQxAPDU::GetAuthenticationString(const TQxDLMSSettings& settings, TQxByteBuffer& buffer)
{
    // With no authentication, neither the requirements nor the mechanism nor the value elements
    // are written.
    if (settings.FAuthentication == atNone) return;
    const uint8_t requirements[] = {0x8A, 0x02, 0x07, 0x80};
    buffer.SetArray(requirements, sizeof(requirements));
    buffer.SetUInt8(0x8B);
    buffer.SetUInt8(0x07);
    buffer.SetArray(kMechanismOid, sizeof(kMechanismOid));
    buffer.SetUInt8(static_cast<uint8_t>(settings.FAuthentication));

    // Low authentication sends the password; every other mechanism sends the client-to-server
    // challenge.
    const TBytes& value = settings.FAuthentication == atLow ? settings.FPassword : settings.FCtoSChallenge;
    // Capacity is the value plus 6: one tag byte and at most five length bytes.
    TQxByteBuffer inner(static_cast<int32_t>(value.size() + 6));
    inner.SetUInt8(0x80);
    AppendLength(inner, static_cast<uint32_t>(value.size()));
    inner.SetArray(value);
    AppendElement(buffer, 0xAC, inner);
}

void TQxAPDU::GenerateUserInformation(const TQxDLMSSettings& settings, TQxCiphering* cipher,
                                      const TBytes* encryptedData, TQxByteBuffer& buffer)
{
    TQxByteBuffer initiate(32);
    // Three cases: unciphered sends the plain initiate-request; ciphered with encryptedData wraps
    // the caller's bytes under the glo tag; otherwise the request is built and encrypted here.
    if (!Ciphers(cipher)) {
        GetInitiateRequest(settings, cipher, initiate);
    } else if (encryptedData != nullptr) {
        initiate.SetUInt8(kGloInitiateRequest);
        AppendLength(initiate, static_cast<uint32_t>(encryptedData->size()));
        initiate.SetArray(*encryptedData);
    } else {
        TQxByteBuffer plain(16);
        GetInitiateRequest(settings, cipher, plain);
        initiate.SetArray(cipher->Encrypt(kGloInitiateRequest, cipher->FSystemTitle, plain.ToArray()));
    }
    // The initiate is wrapped twice: first as an octet string (0x04), then under 0xBE.
    TQxByteBuffer octets(initiate.Size() + 6);
    AppendElement(octets, 0x04, initiate);
    AppendElement(buffer, 0xBE, octets);
}

void TQxAPDU::GetInitiateRequest(const TQxDLMSSettings& settings, const TQxCiphering* /*cipher*/,
                                 TQxByteBuffer& buffer)
{
    // initiate-request, no dedicated key, response-allowed default, no proposed quality of service.
    const uint8_t head[] = {kInitiateRequest, 0x00, 0x00, 0x00, settings.FDLMSVersion, 0x5F, 0x1F, 0x04, 0x00};
    // The proposed conformance and the max PDU size follow the fixed head.
    buffer.SetArray(head, sizeof(head));
    SetConformanceToArray(settings.FProposedConformance, buffer);
    buffer.SetUInt16(settings.FMaxPduSize);
}

// ---------------------------------------------------------------------------------------------------------
TSourceDiagnostic TQxAPDU::ParsePDU(TQxDLMSSettings& settings, TQxCiphering* cipher, TQxByteBuffer& buffer)
{
    // A wrong first byte and a missing first byte both report "Invalid tag.".
    if (Byte(buffer, "Invalid tag.") != kAare) Fail("Invalid tag.");
    // A length whose own bytes are cut short is as much missing data as a body that is.
    TQxByteBuffer aare = Slice(buffer, BerLength(buffer, "Not enough data."));

    // Both start at 0, so an AARE that carries neither element is accepted.
    uint8_t result = 0;
    uint8_t diagnostic = 0;
    // Each case consumes its whole element, so the loop always resumes at the next tag.
    while (aare.Available() > 0) {
        const uint8_t tag = aare.GetUInt8();
        switch (tag) {
        case 0xA1:
            ParseApplicationContextName(settings, aare);
            break;
        case 0xA2: {
            // Only a length of 3 is accepted; the result is the last of the three bytes.
            if (Byte(aare) != 3) Fail("Invalid tag.");
            Need(aare, 3);
            aare.GetUInt8();
            aare.GetUInt8();
            result = aare.GetUInt8();
            break;
        }
        case 0xA3: {
            // The diagnostic sits two elements deep: after a choice byte and an inner tag that
            // must be 1.
            TQxByteBuffer e = Element(aare);
            Byte(e);  // choice: service user or service provider
            TQxByteBuffer choice = Element(e);
            Byte(choice);
            if (Byte(choice) != 1) Fail("Invalid tag.");
            diagnostic = Byte(choice);
            break;
        }
        case 0xA4: {
            if (Byte(aare) != 10) Fail("Invalid tag.");
            // The 10 bytes are expected to hold the 0x04 tag, a one-byte length and an 8-byte
            // title.
            TQxByteBuffer e = Slice(aare, 10);
            Expect(e, 0x04);
            TQxByteBuffer title = Element(e);
            settings.FSourceSystemTitle = Rest(title);
            break;
        }
        case 0xA6: {
            TQxByteBuffer e = Element(aare);
            Expect(e, 0x04);
            TQxByteBuffer title = Element(e);
            settings.FSourceSystemTitle = Rest(title);
            break;
        }
        case 0xA5:
        case 0xA7:
        // These three tags are all read the same way; the user id is the last of three bytes.
        case 0xA9: {
            if (Byte(aare) != 3) Fail("Invalid tag.");
            TQxByteBuffer e = Slice(aare, 3);
            e.GetUInt8();
            e.GetUInt8();
            settings.FUserId = e.GetUInt8();
            break;
        }
        case 0xA8: {
            if (Byte(aare) != 3) Fail("Invalid tag.");
            TQxByteBuffer e = Slice(aare, 3);
            if (e.GetUInt8() != 0x02 || e.GetUInt8() != 1) Fail("Invalid tag.");
            break;
        }
        case 0x88:
        case 0x8A: {
            if (Byte(aare) != 2) Fail("Invalid tag.");
            TQxByteBuffer e = Slice(aare, 2);
            if (e.GetUInt8() != 0x07 || e.GetUInt8() != 0x80) Fail("Invalid tag.");
            break;
        }
        case 0x89:
        case 0x8B:
            UpdateAuthentication(settings, aare);
            break;
        case 0xAA: {
            TQxByteBuffer e = Element(aare);
            Byte(e);  // choice tag
            TQxByteBuffer value = Element(e);
            settings.FStoCChallenge = Rest(value);
            break;
        }
        case 0xAC:
            UpdatePassword(settings, aare);
            break;
        case 0xBE:
            // A rejection recorded by earlier A2/A3 elements throws here, before the initiate
            // response is parsed.
            CheckAssociation(result, diagnostic);
            ParseUserInformation(settings, cipher, aare);
            break;
        default:
            // Unknown elements are skipped through their BER length, so later tags are still
            // parsed.
            plat::OutputDebugString("Unknown tag: " + std::to_string(tag) + ".");
            if (aare.Available() > 0) Element(aare);
            break;
        }
    }
    // Checked again for AAREs that end without a 0xBE element.
    CheckAssociation(result, diagnostic);
    return static_cast<TSourceDiagnostic>(diagnostic);
}

void TQxAPDU::ParseApplicationContextName(const TQxDLMSSettings& settings, TQxByteBuffer& buffer)
{
    const char* const notEnough = "Encoding failed. Not enough data.";
    // Every truncation here carries the "Encoding failed." prefix.
    TQxByteBuffer e = Element(buffer, notEnough);
    if (Byte(e, notEnough) != 0x06) Fail("Encoding failed. Not an Object ID.");
    TQxByteBuffer oid = Element(e, notEnough);
    if (oid.Size() != 7 || !oid.Compare(TBytes(std::begin(kContextNameOid), std::end(kContextNameOid))))
        Fail("Encoding failed. Invalid Application context name.");
    const uint8_t x = oid.GetUInt8();
    // The byte after the compared prefix must match the referencing mode. A mismatch is reported
    // as result 1 with diagnostic 2, so the message reads "Permanently rejected" and "application
    // context name is not supported".
    const bool ok = settings.FUseLogicalNameReferencing ? (x == 1 || x == 3) : (x == 2 || x == 4);
    if (!ok) throw TQxDLMSAssociationException(1, 2);
}

void TQxAPDU::UpdateAuthentication(TQxDLMSSettings& settings, TQxByteBuffer& buffer)
{
    TQxByteBuffer e = Element(buffer);
    if (e.Size() != 7 || !e.Compare(TBytes(std::begin(kMechanismOid), std::end(kMechanismOid))))
        Fail("Invalid tag.");
    const uint8_t mechanism = e.GetUInt8();
    // Values of 8 and above are rejected, the same range that AuthenticationName knows.
    if (mechanism >= 8) Fail("Invalid tag.");
    // The meter may only confirm the mechanism the client proposed: taking another one from the answer
    // would let a forged AARE lower the authentication.
    if (mechanism != settings.FAuthentication)
        throw TQxDLMSException("Authentication mechanism " + AuthenticationName(mechanism) +
                               " differs from the proposed " + AuthenticationName(settings.FAuthentication) + ".");
}

void TQxAPDU::UpdatePassword(TQxDLMSSettings& /*settings*/, TQxByteBuffer& buffer)
{
    // A calling authentication value belongs to the client's side: one in an AARE is checked for its
    // shape and ignored, so that the meter cannot replace the client's password or challenge.
    TQxByteBuffer e = Element(buffer);
    // The shape checked is a 0x80 tag followed by a BER-length element; the value is dropped.
    Expect(e, 0x80);
    Element(e);
}

void TQxAPDU::ParseUserInformation(TQxDLMSSettings& settings, TQxCiphering* cipher, TQxByteBuffer& buffer)
{
    // The user information is an octet string (0x04) holding the initiate response.
    TQxByteBuffer e = Element(buffer);
    Expect(e, 0x04);
    TQxByteBuffer initiate = Element(e);
    ParseInitiate(settings, cipher, initiate);
}

void TQxAPDU::ParseInitiate(TQxDLMSSettings& settings, TQxCiphering* cipher, TQxByteBuffer& buffer)
{
    const uint8_t tag = Byte(buffer);
    // An unprotected tag goes straight to Parse with the bytes after it.
    if (!IsCipheredInitiate(tag)) {
        Parse(settings, cipher, tag, buffer);
        return;
    }
    if (cipher == nullptr) Fail("Ciphered initiate response without ciphering settings.");
    // Steps back over the tag so that DecryptPdu reads the protected tag itself.
    buffer.SetPosition(buffer.Position() - 1);
    TAesGcmParameter p = TAesGcmParameter::Create(settings.FSourceSystemTitle, cipher->FBlockCipherKey,
                                                  cipher->FAuthenticationKey);
    TQxByteBuffer plain(DecryptPdu(p, buffer));
    // The answer may switch protection on or raise it, never lower it: a forged 0x20 answer to a 0x30
    // association would otherwise strip the authentication from the client's own requests.
    cipher->CheckReceivedLevel(p.FSecurity);
    // The level is checked before the counter is accepted, and the new level is stored only after
    // both checks pass.
    cipher->AcceptReceivedCounter(p.FInvocationCounter);
    cipher->FSecurity = p.FSecurity;
    const uint8_t inner = Byte(plain);
    Parse(settings, cipher, inner, plain);
}

void TQxAPDU::Parse(TQxDLMSSettings& settings, TQxCiphering* /*cipher*/, uint8_t tag, TQxByteBuffer& buffer)
{
    // A confirmed service error carries three bytes (service, error class, value), which are
    // raised as TQxDLMSConfirmedServiceError.
    if (tag == kConfirmedServiceError) {
        Need(buffer, 3);
        const uint8_t service = buffer.GetUInt8();
        const uint8_t errorClass = buffer.GetUInt8();
        const uint8_t value = buffer.GetUInt8();
        throw TQxDLMSConfirmedServiceError(service, errorClass, value);
    }
    if (tag != kInitiateResponse) Fail("Invalid tag.");
    // A nonzero flag means a quality-of-service byte follows, which is stored; 0 means it is
    // absent.
    if (Byte(buffer) != 0) settings.FQualityOfService = Byte(buffer);
    // Only DLMS version 6 is accepted.
    if (Byte(buffer) != 6) Fail("Invalid DLMS version number.");
    Expect(buffer, 0x5F);
    Need(buffer, 1);
    // A 0x1F byte after 0x5F is optional, so it is peeked at and skipped only when present.
    if (buffer.GetUInt8(buffer.Position()) == 0x1F) buffer.GetUInt8();
    // Nine bytes: a 2-byte bit-string header, 3 conformance bytes, the 2-byte max PDU size and the
    // 2-byte VAA.
    Need(buffer, 2 + 3 + 2 + 2);
    buffer.GetUInt16();  // length and unused bit count of the conformance bit string
    const uint32_t conformance = GetConformanceFromArray(buffer);
    const uint16_t maxPdu = buffer.GetUInt16();
    const uint16_t vaa = buffer.GetUInt16();
    if (settings.FUseLogicalNameReferencing ? vaa != kVaaLogicalNames : vaa != kVaaShortNames)
        Fail("Invalid VAA.");
    // The settings change only after the VAA check passes, so a rejected answer leaves the
    // negotiated values untouched.
    settings.FNegotiatedConformance = conformance;
    settings.FMaxPduSize = maxPdu;
}

}  // namespace dlms
