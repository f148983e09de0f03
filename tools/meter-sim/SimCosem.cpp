/*
 * Simulates the server side of one DLMS/COSEM association for a simulated meter. Handle takes each
 * incoming APDU, answers AARQ and release requests itself, and otherwise unwraps a ciphered
 * request, passes the plain request to the Get, Set, Action, Read or Write handler, and ciphers
 * the answer in the request's form and security. HandleAarq negotiates context, mechanism,
 * conformance and PDU size into FAccess and leaves FState Associated, or Pending while high-level
 * authentication still waits for the client's reply, which Invoke routes to ReplyToHls. Long
 * transfers keep their progress in FLongGet and FLongSet between calls, and Budget limits every
 * answer to the smaller PDU size less room for protection. Invocation counters live on the meter:
 * FInvocationCounter advances with each ciphered answer and FLastClientCounter keeps the last
 * counter accepted from each client address.
 */
#include "tools/meter-sim/SimCosem.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "dlms/AesGcmParameter.h"
#include "dlms/QxDLMSChipperingStream.h"
#include "dlms/QxMD5.h"
#include "dlms/QxSecure.h"
#include "dlms/QxSha1.h"
#include "dlms/QxSha256.h"

namespace metersim {

using dlms::TAesGcmParameter;
using dlms::TSecurity;

namespace {

// Exception-response codes.
constexpr uint8_t kServiceNotAllowed = 1;
constexpr uint8_t kServiceUnknown = 2;
// From here on the values are service errors, the second byte after the exception tag; the two
// above are state errors, the first byte.
constexpr uint8_t kOperationNotPossible = 1;
constexpr uint8_t kServiceNotSupported = 2;
constexpr uint8_t kOtherReason = 3;
constexpr uint8_t kPduTooLong = 4;
constexpr uint8_t kDecipheringError = 5;
constexpr uint8_t kInvocationCounterError = 6;

// Room a protected answer needs beyond its plain APDU: tag, length (3), security byte, counter, tag (12),
// and for the general forms a system title with its length.
constexpr std::size_t kProtectionOverhead = 1 + 3 + 1 + 4 + 12 + 9;

// Both prefixes are the first six bytes of an object identifier; HandleAarq reads the seventh byte
// on its own as the context or mechanism number and Aare writes it back.
const uint8_t kContextPrefix[6] = {0x60, 0x85, 0x74, 0x05, 0x08, 0x01};
const uint8_t kMechanismPrefix[6] = {0x60, 0x85, 0x74, 0x05, 0x08, 0x02};

// BER length: short form or 0x81 / 0x82; false when malformed or longer than what follows.
bool BerLength(TQxByteBuffer& in, uint32_t& n) {
    // Example: bytes 82 01 00 give n = 256, accepted only when at least 256 bytes follow; 0x80 and
    // first bytes above 0x82 are refused.
    if (in.Available() < 1) return false;
    const uint8_t first = in.GetUInt8();
    if (first < 0x80) {
        n = first;
    } else if (first == 0x81 && in.Available() >= 1) {
        n = in.GetUInt8();
    } else if (first == 0x82 && in.Available() >= 2) {
        n = in.GetUInt16();
    } else {
        return false;
    }
    // Because n never exceeds what remains, callers can slice n bytes from the current position.
    return n <= static_cast<uint32_t>(in.Available());
}

void PutBerLength(TQxByteBuffer& out, std::size_t n) {
    // The shortest form is chosen: 0x7F is one byte, 0x80 becomes 81 80, and 0x100 becomes 82 01
    // 00.
    if (n < 0x80) {
        out.SetUInt8(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.SetUInt8(0x81);
        out.SetUInt8(static_cast<uint8_t>(n));
    } else {
        out.SetUInt8(0x82);
        out.SetUInt16(static_cast<uint16_t>(n));
    }
}

// Bit i of the result is wire bit 0x80 >> (i % 8) of byte i / 8, so the first wire bit becomes bit
// 0; for example wire bytes 00 10 00 set only bit 11.
uint32_t ConformanceFromWire(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 24; ++i)
        if (p[i / 8] & (0x80 >> (i % 8))) v |= 1u << i;
    return v;
}

// Inverse of ConformanceFromWire, so a value round-trips; bits above 23 are not written.
void ConformanceToWire(TQxByteBuffer& out, uint32_t v) {
    for (int octet = 0; octet < 3; ++octet) {
        uint8_t b = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (v & (1u << (octet * 8 + bit))) b |= static_cast<uint8_t>(0x80 >> bit);
        out.SetUInt8(b);
    }
}

// Equal length and content, in time that does not depend on where they differ.
bool SameBytes(const TBytes& a, const uint8_t* b, std::size_t n) {
    if (a.size() != n) return false;
    uint8_t diff = 0;
    // OR-ing every byte's XOR keeps scanning after a mismatch; only the length check returns
    // early.
    for (std::size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// Form of a protected request tag: 1 glo, 2 ded, 3 general-glo, 4 general-ded; 0 for a plain tag.
int ProtectedForm(uint8_t tag) {
    // The glo and ded tags also cover the short-name read and write tags; 0xDB and 0xDC carry a
    // system title that Unprotect reads for forms 3 and 4.
    switch (tag) {
    case 0x25: case 0x26: case 0xC8: case 0xC9: case 0xCB: return 1;
    case 0x45: case 0x46: case 0xD0: case 0xD1: case 0xD3: return 2;
    case 0xDB: return 3;
    case 0xDC: return 4;
    default: return 0;
    }
}

// Any form other than 2 gets the glo answer tag, including general-ded; Protect then replaces it
// for both general forms. A 0 result makes Protect send the answer plain.
uint8_t ProtectedAnswerTag(uint8_t plainTag, uint8_t form) {
    const bool ded = form == 2;
    switch (plainTag) {
    case 0x0C: return ded ? 0x4C : 0x2C;
    case 0x0D: return ded ? 0x4D : 0x2D;
    case 0xC4: return ded ? 0xD4 : 0xCC;
    case 0xC5: return ded ? 0xD5 : 0xCD;
    case 0xC7: return ded ? 0xD7 : 0xCF;
    default: return 0;
    }
}

// The plain request tag a glo- or ded- tag must carry.
uint8_t PlainRequestTag(uint8_t tag) {
    // Unprotect checks the first deciphered byte against this, for example 0xC8 must hold 0xC0;
    // general tags give 0 and may hold any plain request.
    switch (tag) {
    case 0x25: case 0x45: return 0x05;
    case 0x26: case 0x46: return 0x06;
    case 0xC8: case 0xD0: return 0xC0;
    case 0xC9: case 0xD1: return 0xC1;
    case 0xCB: case 0xD3: return 0xC3;
    default: return 0;
    }
}

}  // namespace

// FAccess starts with the client and the meter's PDU size; Release restores exactly these two
// after clearing it.
TSimAssociation::TSimAssociation(TSimMeter& meter, TSimDevice& device, const TSimClient& client)
    : FMeter(meter), FDevice(device), FClient(client) {
    FAccess.FClient = &FClient;
    FAccess.FServerMaxPdu = meter.FMaxPdu;
}

// Handle sends any answer starting with this 0xD8 tag without ciphering it.
TBytes TSimAssociation::ExceptionResponse(uint8_t stateError, uint8_t serviceError) {
    return TBytes{0xD8, stateError, serviceError};
}

void TSimAssociation::Release() {
    // Runs for every release request and at the start of every AARQ, so a new association never
    // inherits keys, challenges, long transfers or negotiated access. The meter's counters are not
    // touched, so replay checks span associations.
    FState = TState::Idle;
    FLongGet = TLongGet{};
    FLongSet = TLongSet{};
    FCipheredContext = false;
    FDedicatedKey.clear();
    FCtoS.clear();
    FStoC.clear();
    // TSimAccess{} clears the client pointer, so it is saved first and put back.
    const TSimClient* client = FAccess.FClient;
    FAccess = TSimAccess{};
    FAccess.FClient = client;
    FAccess.FServerMaxPdu = FMeter.FMaxPdu;
}

std::size_t TSimAssociation::Budget() const {
    // Example: both PDU sizes 1024 and a protected request give 1024 - 30 = 994; under protection
    // any budget of 62 or less becomes 32.
    std::size_t budget = std::min<std::size_t>(FAccess.FClientMaxPdu, FMeter.FMaxPdu);
    if (FCurrent.FForm != 0) budget = budget > kProtectionOverhead + 32 ? budget - kProtectionOverhead : 32;
    return budget;
}

TBytes TSimAssociation::Handle(const TBytes& apdu) {
    // An empty result means no answer: here for an empty APDU, and from HandleAarq for an
    // unreadable AARQ.
    if (apdu.empty()) return {};
    try {
        const uint8_t tag = apdu[0];
        if (tag == 0x60) return HandleAarq(apdu);
        if (tag == 0x62) {
            // Release request: its user information (a protected release) is not needed to release.
            TQxByteBuffer in(apdu);
            in.GetUInt8();
            uint32_t n = 0;
            // Only the length is checked; the rest of the release request is not read.
            if (!BerLength(in, n)) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
            Release();
            return TBytes{0x63, 0x03, 0x80, 0x01, 0x00};  // release response, reason normal
        }
        // A Pending association counts as open here, so the authentication reply can arrive before
        // FAuthenticated is set.
        if (FState == TState::Idle) return ExceptionResponse(kServiceNotAllowed, kOperationNotPossible);
        // The limit adds the protection overhead so a ciphered request whose plain content fits
        // FMaxPdu is still accepted.
        if (apdu.size() > FMeter.FMaxPdu + kProtectionOverhead) return ExceptionResponse(kServiceNotAllowed, kPduTooLong);
        if (ProtectedForm(tag) != 0) {
            TBytes plain, refusal;
            TProtection protection;
            // On failure Unprotect has already put the exception response to send into refusal.
            if (!Unprotect(apdu, plain, protection, refusal)) return refusal;
            // FCurrent stays set while the plain request runs so Budget reserves protection room
            // in every answer, long-transfer blocks included; it is cleared before returning.
            FCurrent = protection;
            TBytes answer = HandlePlain(plain);
            const TProtection used = FCurrent;
            FCurrent = TProtection{};
            // Empty answers and exception responses go out unciphered.
            if (answer.empty() || answer[0] == 0xD8) return answer;
            return Protect(answer, used);
        }
        // A plain request where protection was agreed is a lowered-security request: refused.
        if (FAccess.FSecurity != 0 || FClient.FMinSecurity != 0)
            return ExceptionResponse(kServiceNotAllowed, kOperationNotPossible);
        // Clearing FCurrent keeps Budget from reserving protection room for a plain answer.
        FCurrent = TProtection{};
        return HandlePlain(apdu);
    } catch (const std::exception&) {
        // A read past the end of a field the checks above did not foresee: a malformed request.
        FCurrent = TProtection{};
        return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Association

TBytes TSimAssociation::Aare(uint8_t result, uint8_t diagnostic, const TBytes& userInformation,
                             bool withTitle) const {
    // The body is built first so the outer AARE length can be written once its size is known;
    // components go out in tag order A1, A2, A3, optional A4, then 88, 89 and AA, then BE.
    TQxByteBuffer b;
    b.SetUInt8(0xA1);
    b.SetUInt8(0x09);
    b.SetUInt8(0x06);
    b.SetUInt8(0x07);
    b.SetArray(kContextPrefix, 6);
    // Context number sent back: 1 for logical names or 2 for short names, plus 2 when ciphered,
    // matching what HandleAarq accepted.
    b.SetUInt8(static_cast<uint8_t>((FAccess.FLogicalNames ? 1 : 2) + (FCipheredContext ? 2 : 0)));
    b.SetUInt8(0xA2);
    b.SetUInt8(0x03);
    b.SetUInt8(0x02);
    b.SetUInt8(0x01);
    b.SetUInt8(result);
    b.SetUInt8(0xA3);
    b.SetUInt8(0x05);
    b.SetUInt8(0xA1);
    b.SetUInt8(0x03);
    b.SetUInt8(0x02);
    b.SetUInt8(0x01);
    b.SetUInt8(diagnostic);
    // The responding title is the meter's eight-byte system title.
    if (withTitle) {
        b.SetUInt8(0xA4);
        b.SetUInt8(0x0A);
        b.SetUInt8(0x04);
        b.SetUInt8(0x08);
        b.SetArray(FMeter.FSystemTitle);
    }
    // The mechanism and the meter's challenge FStoC go out only on acceptance with high-level
    // authentication; the client answers FStoC in its reply.
    if (result == 0 && FClient.FAuth >= TSimAuth::High) {
        b.SetUInt8(0x88);
        b.SetUInt8(0x02);
        b.SetUInt8(0x07);
        b.SetUInt8(0x80);
        b.SetUInt8(0x89);
        b.SetUInt8(0x07);
        b.SetArray(kMechanismPrefix, 6);
        b.SetUInt8(static_cast<uint8_t>(FClient.FAuth));
        b.SetUInt8(0xAA);
        // Example: a 16-byte challenge gives AA 12 80 10 followed by the 16 bytes.
        PutBerLength(b, FStoC.size() + 2);
        b.SetUInt8(0x80);
        PutBerLength(b, FStoC.size());
        b.SetArray(FStoC);
    }
    // The initiate response, plain or ciphered, goes inside an octet string within the user
    // information.
    if (!userInformation.empty()) {
        b.SetUInt8(0xBE);
        PutBerLength(b, userInformation.size() + 2);
        b.SetUInt8(0x04);
        PutBerLength(b, userInformation.size());
        b.SetArray(userInformation);
    }
    TQxByteBuffer out;
    out.SetUInt8(0x61);
    PutBerLength(out, static_cast<std::size_t>(b.Size()));
    out.SetArray(b);
    return out.ToArray();
}

TBytes TSimAssociation::HandleAarq(const TBytes& apdu) {
    // Any earlier association is dropped before parsing, so a refused AARQ leaves the association
    // Idle.
    Release();
    TQxByteBuffer in(apdu);
    in.GetUInt8();
    uint32_t total = 0;
    if (!BerLength(in, total)) return {};  // not an AARQ the meter can read: silence
    // end bounds the AARQ content; each component must lie inside it, and bytes after it are
    // ignored.
    const int32_t end = in.Position() + static_cast<int32_t>(total);
    int context = 0;
    int mechanism = -1;
    TBytes callingValue, userInformation;
    bool callingTitleSeen = false;
    while (in.Position() < end) {
        const uint8_t tag = in.GetUInt8();
        uint32_t n = 0;
        // Each component is read from its own buffer while in moves past it at once, so a
        // malformed component cannot shift where the next one starts.
        if (!BerLength(in, n) || in.Position() + static_cast<int32_t>(n) > end) return {};
        TQxByteBuffer field(in.Current(), n);
        in.SetPosition(in.Position() + static_cast<int32_t>(n));
        switch (tag) {
        case 0xA1:  // application context name
            // context stays 0 when absent and becomes -1 when malformed; both are refused with
            // diagnostic 2 below.
            if (n != 9 || field.GetUInt8() != 0x06 || field.GetUInt8() != 0x07 ||
                std::memcmp(field.Current(), kContextPrefix, 6) != 0) {
                context = -1;
            } else {
                // Position 8 is the byte after the 06 07 header and the six prefix bytes.
                field.SetPosition(8);
                context = field.GetUInt8();
            }
            break;
        case 0xA6: {  // calling AP title
            uint32_t len = 0;
            // The title is an octet string inside the component; BerLength keeps len within it,
            // and its size is checked only later where a title is needed.
            if (n < 2 || field.GetUInt8() != 0x04 || !BerLength(field, len)) return {};
            FClientTitle.assign(field.Current(), field.Current() + len);
            callingTitleSeen = true;
            break;
        }
        case 0x8B:  // mechanism name
            // mechanism stays -1 when absent and becomes 255 for a malformed name.
            if (n == 7 && std::memcmp(field.Data(), kMechanismPrefix, 6) == 0) mechanism = field.GetUInt8(6);
            else mechanism = 255;
            break;
        case 0xAC: {  // calling authentication value
            uint32_t len = 0;
            if (n < 2 || field.GetUInt8() != 0x80 || !BerLength(field, len)) return {};
            callingValue.assign(field.Current(), field.Current() + len);
            break;
        }
        case 0xBE: {  // user information: an octet string holding the initiate request
            uint32_t len = 0;
            if (n < 2 || field.GetUInt8() != 0x04 || !BerLength(field, len)) return {};
            userInformation.assign(field.Current(), field.Current() + len);
            break;
        }
        default:  // protocol version, ACSE requirements, AE qualifiers, invocation ids: not needed
            break;
        }
    }

    // Application context: logical or short names, with or without ciphering.
    if (context < 1 || context > 4) {
        // The refusal is built with logical names, so the AARE carries context 1.
        FAccess.FLogicalNames = true;
        return Aare(1, 2, {}, false);
    }
    FAccess.FLogicalNames = context == 1 || context == 3;
    FCipheredContext = context >= 3;
    FAccess.FCipheredContext = FCipheredContext;
    // A client that needs protection is refused a plain context with the same diagnostic as an
    // unknown context.
    if (FClient.FMinSecurity != 0 && !FCipheredContext) return Aare(1, 2, {}, false);

    // Mechanism.
    const int expected = static_cast<int>(FClient.FAuth);
    // A missing mechanism is accepted only when the client's FAuth is 0; otherwise it gets
    // diagnostic 12, and a different mechanism gets 11.
    if (mechanism < 0 && expected != 0) return Aare(1, 12, {}, false);
    if (mechanism >= 0 && mechanism != expected) return Aare(1, 11, {}, false);
    // A ciphered context, GMAC and SHA-256 all need the client's eight-byte title, for nonces or
    // for the hashed answers.
    const bool needsTitle = FCipheredContext || FClient.FAuth == TSimAuth::HighGMAC ||
                            FClient.FAuth == TSimAuth::HighSHA256;
    if (needsTitle && (!callingTitleSeen || FClientTitle.size() != 8)) return Aare(1, 3, {}, false);

    // Initiate request, possibly protected.
    if (userInformation.empty()) return Aare(1, 1, {}, needsTitle);
    TBytes initiate = userInformation;
    uint8_t initiateSecurity = 0;
    // An initiate request starting with 0x21 is unwrapped with the global key and the calling
    // title, and its security becomes the association's.
    if (initiate[0] == 0x21) {
        if (!FCipheredContext) return Aare(1, 2, {}, false);
        TBytes plain, refusal;
        TProtection protection;
        // The glo-initiate-request uses the global key and the calling AP title.
        TBytes wrapped = initiate;
        if (!Unprotect(wrapped, plain, protection, refusal)) return Aare(1, 1, {}, needsTitle);
        initiate = plain;
        initiateSecurity = protection.FSecurity;
    } else if (initiate[0] != 0x01) {
        return Aare(1, 1, {}, needsTitle);
    }
    // A plain initiate request has security 0, so any client with a minimum security is refused
    // here.
    if (initiateSecurity < FClient.FMinSecurity) return Aare(1, 1, {}, needsTitle);

    TQxByteBuffer ir(initiate);
    // The refusal then carries a small service-error block holding value: 0 for a bad dedicated
    // key, 1 for a version below 6, 2 for no common conformance, 3 for a client PDU size below 12.
    auto serviceError = [&](uint8_t value) {
        TQxByteBuffer ui;
        ui.SetUInt8(0x0E);
        ui.SetUInt8(0x01);
        ui.SetUInt8(0x06);
        ui.SetUInt8(value);
        return Aare(1, 1, ui.ToArray(), needsTitle);
    };
    if (ir.Available() < 1 || ir.GetUInt8() != 0x01) return Aare(1, 1, {}, needsTitle);
    // dedicated key (optional), response-allowed (default true), quality of service (optional)
    if (ir.Available() < 1) return Aare(1, 1, {}, needsTitle);
    // A dedicated key must be 16 bytes; it is kept for ded and general-ded ciphering in this
    // association.
    if (ir.GetUInt8() != 0) {
        uint32_t len = 0;
        if (!GetLength(ir, len) || len != 16) return serviceError(0);
        FDedicatedKey.assign(ir.Current(), ir.Current() + 16);
        ir.SetPosition(ir.Position() + 16);
    }
    // Response-allowed and quality of service are each a presence flag with one value byte, read
    // past and not used.
    for (int optional = 0; optional < 2; ++optional) {
        if (ir.Available() < 1) return Aare(1, 1, {}, needsTitle);
        if (ir.GetUInt8() != 0) {
            if (ir.Available() < 1) return Aare(1, 1, {}, needsTitle);
            ir.GetUInt8();
        }
    }
    // Ten bytes must remain: version, the seven-byte conformance block and the two-byte client PDU
    // size.
    if (ir.Available() < 1 + 7 + 2) return Aare(1, 1, {}, needsTitle);
    const uint8_t version = ir.GetUInt8();
    if (ir.GetUInt8() != 0x5F || ir.GetUInt8() != 0x1F || ir.GetUInt8() != 0x04) return Aare(1, 1, {}, needsTitle);
    ir.GetUInt8();  // unused bits
    uint8_t conformance[3];
    for (uint8_t& c : conformance) c = ir.GetUInt8();
    const uint16_t clientMaxPdu = ir.GetUInt16();
    if (version < 6) return serviceError(1);
    // The granted conformance is the client's proposal masked by what the meter offers for the
    // naming scheme, without multiple references unless FListReads allows list reads, and without
    // general protection outside a ciphered context.
    uint32_t offered = FAccess.FLogicalNames ? kConformanceLN : kConformanceSN;
    if (!FClient.FListReads) offered &= ~kConfMultipleReferences;
    uint32_t negotiated = ConformanceFromWire(conformance) & offered;
    if (!FCipheredContext) negotiated &= ~kConfGeneralProtection;
    if (negotiated == 0) return serviceError(2);
    // A client PDU size of 0 is accepted and stored as 0xFFFF below; 1 to 11 are refused.
    if (clientMaxPdu != 0 && clientMaxPdu < 12) return serviceError(3);

    // Authentication.
    if (FClient.FAuth == TSimAuth::Low) {
        // Low authentication compares the password in constant time; an empty calling value
        // matches only an empty secret.
        if (!SameBytes(FClient.FSecret, callingValue.data(), callingValue.size())) return Aare(1, 13, {}, needsTitle);
    } else if (FClient.FAuth >= TSimAuth::High) {
        // High-level mechanisms only keep the client's challenge and draw the meter's; the
        // client's answer is checked later in ReplyToHls.
        if (callingValue.size() < 8 || callingValue.size() > 64) return Aare(1, 13, {}, needsTitle);
        FCtoS = callingValue;
        FStoC = dlms::TQxSecure::GenerateChallenge();
    }

    FAccess.FConformance = negotiated;
    // With 0 stored as 0xFFFF, Budget is then bounded only by the meter's size.
    FAccess.FClientMaxPdu = clientMaxPdu == 0 ? 0xFFFF : clientMaxPdu;
    FAccess.FSecurity = initiateSecurity;
    // High-level clients stay Pending and unauthenticated, so GetAttribute, SetAttribute and
    // Invoke deny them until ReplyToHls succeeds.
    FAccess.FAuthenticated = FClient.FAuth < TSimAuth::High;
    FState = FAccess.FAuthenticated ? TState::Associated : TState::Pending;

    TQxByteBuffer response;
    response.SetUInt8(0x08);
    response.SetUInt8(0x00);  // no quality of service
    response.SetUInt8(0x06);
    response.SetUInt8(0x5F);
    response.SetUInt8(0x1F);
    response.SetUInt8(0x04);
    response.SetUInt8(0x00);
    ConformanceToWire(response, negotiated);
    response.SetUInt16(FMeter.FMaxPdu);
    // The last two bytes are a fixed value that depends only on the naming scheme.
    response.SetUInt16(FAccess.FLogicalNames ? 0x0007 : 0xFA00);
    TBytes ui = response.ToArray();
    // The initiate response is ciphered at the request's security with tag 0x28, using and
    // advancing the meter's invocation counter.
    if (initiateSecurity != 0) {
        TAesGcmParameter p(0x28, static_cast<TSecurity>(initiateSecurity), FMeter.FInvocationCounter++,
                           FMeter.FSystemTitle, FMeter.FBlockCipherKey, FMeter.FAuthenticationKey);
        ui = dlms::EncryptPdu(p, ui);
    }
    // Diagnostic 14 marks an acceptance that still waits for high-level authentication; the
    // responding title is also sent for every high-level mechanism.
    return Aare(0, FState == TState::Pending ? 14 : 0, ui, needsTitle || FClient.FAuth >= TSimAuth::High);
}

// ---------------------------------------------------------------------------------------------------------
// High-level authentication

TBytes TSimAssociation::HlsAnswer(const TBytes& challenge, bool ownAnswer, uint32_t ic) const {
    // ownAnswer picks the meter's reply to the client's challenge FCtoS or the reply the meter
    // expects from the client for FStoC; ic is used only by GMAC.
    const TBytes& secret = FClient.FSecret;
    auto concat = [](std::initializer_list<const TBytes*> parts) {
        TBytes out;
        for (const TBytes* p : parts) out.insert(out.end(), p->begin(), p->end());
        return out;
    };
    switch (FClient.FAuth) {
    case TSimAuth::High: {
        // The first 16 bytes of the challenge are encrypted with the first 16 bytes of the secret
        // as one AES block, each zero-padded when shorter.
        TBytes c(16, 0), k(16, 0);
        std::copy_n(challenge.begin(), std::min<std::size_t>(16, challenge.size()), c.begin());
        std::copy_n(secret.begin(), std::min<std::size_t>(16, secret.size()), k.begin());
        TQxByteBuffer cb(c), kb(k);
        dlms::TQxDLMSChipperingStream::Aes1Encrypt(cb, 0, kb);
        return cb.SubArray(0, 16);
    }
    // MD5 and SHA-1 hash the challenge followed by the secret; the two directions differ only by
    // which challenge is passed in.
    case TSimAuth::HighMD5: return dlms::TQxMD5::Encrypt(concat({&challenge, &secret}));
    case TSimAuth::HighSHA1: return dlms::TQxSHA1::Encrypt(concat({&challenge, &secret}));
    case TSimAuth::HighSHA256:
        // The meter's own answer hashes its title first and the client's challenge before its own; the
        // client's answer the other way round.
        return ownAnswer ? dlms::TQxSha256::Encrypt(concat({&secret, &FMeter.FSystemTitle, &FClientTitle, &FCtoS, &FStoC}))
                         : dlms::TQxSha256::Encrypt(concat({&secret, &FClientTitle, &FMeter.FSystemTitle, &FStoC, &FCtoS}));
    // The challenge is authenticated under the sender's title and counter; the answer is 0x10, the
    // counter as four big-endian bytes, then the tag. Example: ic 0x102 gives 10 00 00 01 02
    // followed by the tag.
    case TSimAuth::HighGMAC: {
        TAesGcmParameter p(0, TSecurity::Authentication, ic, ownAnswer ? FMeter.FSystemTitle : FClientTitle,
                           FMeter.FBlockCipherKey, FMeter.FAuthenticationKey);
        p.FType = 1;
        const TBytes tag = dlms::EncryptPdu(p, challenge);
        TBytes out{0x10, static_cast<uint8_t>(ic >> 24), static_cast<uint8_t>(ic >> 16), static_cast<uint8_t>(ic >> 8),
                   static_cast<uint8_t>(ic)};
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }
    default: return {};
    }
}

uint8_t TSimAssociation::ReplyToHls(const TBytes& params, TQxByteBuffer& ret) {
    // Only a Pending association can authenticate; a repeated reply after success is denied.
    if (FState != TState::Pending) return srReadWriteDenied;
    TQxByteBuffer in(params);
    uint32_t n = 0;
    // params must be one octet string (type 9) filling the whole buffer.
    if (in.Available() < 2 || in.GetUInt8() != 9 || !GetLength(in, n) || static_cast<int32_t>(n) != in.Available())
        return srTypeUnmatched;
    const TBytes answer(in.Current(), in.Current() + n);
    uint32_t ic = 0;
    if (FClient.FAuth == TSimAuth::HighGMAC) {
        // The client's counter is taken from its reply and fed into the expected answer, so the
        // tag check covers it.
        if (answer.size() != 17 || answer[0] != 0x10) return srReadWriteDenied;
        ic = static_cast<uint32_t>(answer[1]) << 24 | static_cast<uint32_t>(answer[2]) << 16 |
             static_cast<uint32_t>(answer[3]) << 8 | answer[4];
    }
    // The expected answer is built over the challenge the meter sent in the AARE.
    const TBytes expected = HlsAnswer(FStoC, false, ic);
    if (!SameBytes(expected, answer.data(), answer.size())) return srReadWriteDenied;
    FState = TState::Associated;
    FAccess.FAuthenticated = true;
    // Only GMAC uses and advances the meter's counter for its own answer.
    const uint32_t own = FClient.FAuth == TSimAuth::HighGMAC ? FMeter.FInvocationCounter++ : 0;
    const TBytes mine = HlsAnswer(FCtoS, true, own);
    // The meter's own answer goes back as the method's return data so the client can check the
    // meter in turn.
    PutOctets(ret, mine.data(), mine.size());
    return srSuccess;
}

// ---------------------------------------------------------------------------------------------------------
// Protection

bool TSimAssociation::Unprotect(const TBytes& apdu, TBytes& plain, TProtection& protection, TBytes& refusal) {
    // The default refusal is a deciphering error; the checks that need another answer replace it
    // before returning false.
    refusal = ExceptionResponse(kServiceNotAllowed, kDecipheringError);
    TQxByteBuffer in(apdu);
    const uint8_t tag = in.GetUInt8();
    // 0x21 comes only from HandleAarq, since ProtectedForm gives 0 for it and Handle never passes
    // it here.
    int form = tag == 0x21 ? 1 : ProtectedForm(tag);
    if (form == 0) return false;
    if (!FCipheredContext) {
        refusal = ExceptionResponse(kServiceNotAllowed, kServiceNotSupported);
        return false;
    }
    // Glo and ded forms use the title from the AARQ; the general forms carry a title that must
    // equal it.
    TBytes title = FClientTitle;
    if (form >= 3) {
        uint32_t len = 0;
        if (!GetLength(in, len) || len != 8) return false;
        title.assign(in.Current(), in.Current() + 8);
        in.SetPosition(in.Position() + 8);
        if (title != FClientTitle) return false;
    }
    uint32_t len = 0;
    // The content length must match the rest of the APDU exactly and cover at least the security
    // byte and the four-byte counter.
    if (!GetLength(in, len) || static_cast<int32_t>(len) != in.Available() || len < 5) return false;
    const uint8_t sc = in.GetUInt8();
    const uint32_t ic = in.GetUInt32();
    // Only 0x10, 0x20 and 0x30 are accepted; every one except 0x20 ends in a 12-byte tag.
    if (sc != 0x10 && sc != 0x20 && sc != 0x30) return false;
    const bool tagged = sc != 0x20;
    if (tagged && in.Available() < 12) return false;
    const bool ded = form == 2 || form == 4;
    const TBytes& key = ded ? FDedicatedKey : FMeter.FBlockCipherKey;
    if (key.size() != 16) return false;
    // The request must be protected at least as the association agreed and the client's settings demand.
    if (sc < FAccess.FSecurity || sc < FClient.FMinSecurity) {
        refusal = ExceptionResponse(kServiceNotAllowed, kOperationNotPossible);
        return false;
    }
    // Replay: each client's counter must rise.
    const auto last = FMeter.FLastClientCounter.find(FClient.FAddress);
    // The counter is checked before deciphering but recorded only after deciphering succeeds, so a
    // request that fails there cannot raise it.
    if (last != FMeter.FLastClientCounter.end() && ic <= last->second) {
        TQxByteBuffer b;
        b.SetUInt8(0xD8);
        b.SetUInt8(kServiceNotAllowed);
        b.SetUInt8(kInvocationCounterError);
        // The refusal names the lowest counter that would pass: after an accepted 41, a request
        // with 41 is refused and told 42.
        b.SetUInt32(last->second + 1);
        refusal = b.ToArray();
        return false;
    }
    // The tag is the last 12 bytes; everything between the counter and the tag is the content.
    const int32_t payloadSize = in.Available() - (tagged ? 12 : 0);
    const TBytes payload(in.Current(), in.Current() + payloadSize);
    const TBytes receivedTag = tagged ? TBytes(in.Current() + payloadSize, in.Current() + payloadSize + 12) : TBytes{};
    const TSecurity security = static_cast<TSecurity>(sc);
    try {
        const TBytes nonce = dlms::MakeNonce(ic, title);
        // With 0x10 nothing is deciphered: the content is the plain request once FlushFinalBlock
        // returns without throwing.
        if (sc == 0x10) {
            dlms::TQxDLMSChipperingStream s(security, receivedTag, nonce,
                                            dlms::MakeAuthData(security, FMeter.FAuthenticationKey, payload), key, false);
            s.FlushFinalBlock();
            plain = payload;
        } else {
            dlms::TQxDLMSChipperingStream s(security, receivedTag, nonce,
                                            dlms::MakeAuthData(security, FMeter.FAuthenticationKey, payload), key,
                                            !tagged);
            s.Write(payload);
            plain = s.FlushFinalBlock();
        }
    } catch (const std::exception&) {
        return false;
    }
    // Recorded before the inner checks below, so a counter cannot be used twice even when the
    // content is then rejected.
    FMeter.FLastClientCounter[FClient.FAddress] = ic;
    if (plain.empty()) return false;
    const uint8_t inner = PlainRequestTag(tag);
    // Example: glo-get 0xC8 must hold 0xC0, and 0x21 must hold 0x01.
    if (tag == 0x21 ? plain[0] != 0x01 : (inner != 0 && plain[0] != inner)) return false;
    protection.FForm = static_cast<uint8_t>(form);
    protection.FSecurity = sc;
    return true;
}

TBytes TSimAssociation::Protect(const TBytes& plain, const TProtection& protection) {
    // Handle calls this only with a non-empty answer, so plain[0] exists.
    const uint8_t answerTag = ProtectedAnswerTag(plain[0], protection.FForm);
    if (answerTag == 0) return plain;
    const bool ded = protection.FForm == 2 || protection.FForm == 4;
    // Each protected answer uses and advances the meter's counter, with the dedicated key for
    // forms 2 and 4 and the global key otherwise.
    TAesGcmParameter p(answerTag, static_cast<TSecurity>(protection.FSecurity), FMeter.FInvocationCounter++,
                       FMeter.FSystemTitle, ded ? FDedicatedKey : FMeter.FBlockCipherKey, FMeter.FAuthenticationKey);
    TBytes out = dlms::EncryptPdu(p, plain);
    if (protection.FForm >= 3) {
        // General forms: tag, the meter's system title, then the protected content after its tag.
        TBytes g{static_cast<uint8_t>(protection.FForm == 3 ? 0xDB : 0xDC), 0x08};
        g.insert(g.end(), FMeter.FSystemTitle.begin(), FMeter.FSystemTitle.end());
        g.insert(g.end(), out.begin() + 1, out.end());
        return g;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Services

TBytes TSimAssociation::HandlePlain(const TBytes& apdu) {
    TQxByteBuffer in(apdu);
    const uint8_t tag = in.GetUInt8();
    const uint32_t conf = FAccess.FConformance;
    const bool ln = FAccess.FLogicalNames;
    // A service needs both its naming scheme and its conformance bit; a known tag failing either
    // gets service-not-allowed, an unknown tag service-unknown.
    switch (tag) {
    case 0xC0: if (!ln || !(conf & kConfGet)) break; return HandleGet(in);
    case 0xC1: if (!ln || !(conf & kConfSet)) break; return HandleSet(in);
    case 0xC3: if (!ln || !(conf & kConfAction)) break; return HandleAction(in);
    case 0x05: if (ln || !(conf & kConfRead)) break; return HandleRead(in);
    case 0x06: if (ln || !(conf & kConfWrite)) break; return HandleWrite(in);
    default: return ExceptionResponse(kServiceUnknown, kServiceNotSupported);
    }
    return ExceptionResponse(kServiceNotAllowed, kServiceNotSupported);
}

uint8_t TSimAssociation::GetAttribute(uint16_t classId, const uint8_t* ln, int attribute, uint8_t selector,
                                      const TBytes& params, TQxByteBuffer& out) {
    // Pending associations read nothing.
    if (!FAccess.FAuthenticated) return srReadWriteDenied;
    TSimObject* o = FDevice.Find(classId, ln);
    // A logical name present under another class id gives object-class-inconsistent rather than
    // object-undefined.
    if (!o) return FDevice.FindLn(ln) ? srObjectClassInconsistent : srObjectUndefined;
    if (attribute < 1 || attribute > o->AttributeCount()) return srObjectUndefined;
    // Selector 0 means no selective access; any other must be listed by the object for that
    // attribute.
    if (selector != 0) {
        const auto allowed = o->Selectors(attribute);
        if (std::find(allowed.begin(), allowed.end(), selector) == allowed.end()) return srScopeOfAccessViolated;
    }
    // On failure the buffer is cut back to mark, so a half-written value never stays in the
    // caller's data; list reads rely on this.
    const int32_t mark = out.Size();
    const uint8_t r = o->Get(attribute, selector, params, FAccess, out);
    if (r != srSuccess) out.SetSize(mark);
    return r;
}

uint8_t TSimAssociation::SetAttribute(uint16_t classId, const uint8_t* ln, int attribute, const TBytes& value) {
    if (!FAccess.FAuthenticated) return srReadWriteDenied;
    TSimObject* o = FDevice.Find(classId, ln);
    if (!o) return FDevice.FindLn(ln) ? srObjectClassInconsistent : srObjectUndefined;
    if (attribute < 1 || attribute > o->AttributeCount()) return srObjectUndefined;
    // Writing needs the client's write permission and a writable attribute.
    if (!FClient.FWrite || !o->Writable(attribute)) return srReadWriteDenied;
    TQxByteBuffer check(value);
    // The value must be exactly one complete encoded value with nothing after it.
    if (!SkipValue(check) || check.Available() != 0) return srTypeUnmatched;
    return o->Set(attribute, value, FAccess);
}

uint8_t TSimAssociation::Invoke(TSimObject* o, int method, const TBytes& params, TQxByteBuffer& ret) {
    if (!o) return srObjectUndefined;
    if (method < 1 || method > o->MethodCount()) return srObjectUndefined;
    if (!params.empty()) {
        TQxByteBuffer check(params);
        if (!SkipValue(check) || check.Available() != 0) return srTypeUnmatched;
    }
    // Class 15 method 1 and class 12 method 8 go to ReplyToHls before the authentication check,
    // since the association is still Pending when the reply arrives.
    const bool hls = (o->FClassId == 15 && method == 1) || (o->FClassId == 12 && method == 8);
    if (hls) return ReplyToHls(params, ret);
    // Every other method needs an authenticated association and write permission.
    if (!FAccess.FAuthenticated || !FClient.FWrite) return srReadWriteDenied;
    return o->Action(method, params, FAccess, ret);
}

namespace {

// Attribute or method descriptor of a logical-name service.
struct TDescriptor {
    uint16_t FClassId = 0;
    uint8_t FLogicalName[6] = {};
    // The index is read as a signed byte, so values above 127 turn negative and fail the range
    // checks.
    int FIndex = 0;
};

bool ReadDescriptor(TQxByteBuffer& in, TDescriptor& d) {
    // Nine bytes: class id (2), logical name (6), index (1).
    if (in.Available() < 9) return false;
    d.FClassId = in.GetUInt16();
    for (uint8_t& b : d.FLogicalName) b = in.GetUInt8();
    d.FIndex = static_cast<int8_t>(in.GetUInt8());
    return true;
}

// Optional selective access: flag, selector, parameters (one whole value).
bool ReadAccess(TQxByteBuffer& in, uint8_t& selector, TBytes& params) {
    selector = 0;
    params.clear();
    if (in.Available() < 1) return false;
    // Flag 0 means no selective access; flag 1 needs a selector and one whole value, and a
    // selector of 0 then fails the parse.
    const uint8_t flag = in.GetUInt8();
    if (flag == 0) return true;
    if (flag != 1 || in.Available() < 2) return false;
    selector = in.GetUInt8();
    const int32_t start = in.Position();
    if (!SkipValue(in)) return false;
    params.assign(in.Data() + start, in.Data() + in.Position());
    return selector != 0;
}

// Success writes 00 then the data; failure writes 01 then the result code.
TBytes GetResponseNormal(uint8_t invokeId, uint8_t result, const TQxByteBuffer& data) {
    TQxByteBuffer b;
    b.SetUInt8(0xC4);
    b.SetUInt8(0x01);
    b.SetUInt8(invokeId);
    if (result == srSuccess) {
        b.SetUInt8(0x00);
        b.SetArray(data.Data(), static_cast<std::size_t>(data.Size()));
    } else {
        b.SetUInt8(0x01);
        b.SetUInt8(result);
    }
    return b.ToArray();
}

}  // namespace

TBytes TSimAssociation::NextGetBlock(uint8_t invokeId) {
    TLongGet& g = FLongGet;
    // The header allowance includes the length field: 12 bytes for the logical-name block layout,
    // 9 for the short-name one.
    const std::size_t header = g.FShortNames ? 9 : 12;
    const std::size_t budget = Budget();
    // Every block carries at least one byte. Example: budget 994 with logical names gives 982
    // bytes per block, so 2000 bytes go out as 982, 982 and 36, the last flagged.
    const std::size_t chunk = std::max<std::size_t>(budget > header ? budget - header : 1, 1);
    const std::size_t n = std::min(chunk, g.FData.size() - g.FOffset);
    const bool last = g.FOffset + n >= g.FData.size();
    // FBlock is 0 before the first block and incremented before each, so blocks are numbered from
    // 1; FLastOffset keeps this block's start for a resend.
    ++g.FBlock;
    g.FLastOffset = g.FOffset;
    TQxByteBuffer b;
    if (g.FShortNames) {
        b.SetUInt8(0x0C);
        b.SetUInt8(0x01);
        b.SetUInt8(0x02);
        b.SetUInt8(last ? 1 : 0);
        b.SetUInt16(static_cast<uint16_t>(g.FBlock));
    } else {
        b.SetUInt8(0xC4);
        b.SetUInt8(0x02);
        b.SetUInt8(invokeId);
        b.SetUInt8(last ? 1 : 0);
        b.SetUInt32(g.FBlock);
        b.SetUInt8(0x00);
    }
    PutLength(b, static_cast<uint32_t>(n));
    b.SetArray(g.FData.data() + g.FOffset, n);
    g.FOffset += n;
    // FBlock and FLastOffset stay after the last block, so it can still be requested again.
    if (last) g.FActive = false;
    return b.ToArray();
}

TBytes TSimAssociation::HandleGet(TQxByteBuffer& in) {
    if (in.Available() < 2) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    const uint8_t type = in.GetUInt8();
    const uint8_t invokeId = in.GetUInt8();
    // Data that fits with its header goes out whole; otherwise a block transfer starts if it was
    // negotiated, or the get fails with other-reason.
    auto startLong = [&](TBytes data, bool list) -> TBytes {
        const std::size_t header = list ? 5 : 4;
        if (data.size() + header <= Budget()) {
            TQxByteBuffer b;
            b.SetUInt8(0xC4);
            b.SetUInt8(list ? 0x03 : 0x01);
            b.SetUInt8(invokeId);
            // A normal response has a 00 choice before the value; a list response already carries
            // each item's choice inside data.
            if (!list) b.SetUInt8(0x00);
            b.SetArray(data);
            return b.ToArray();
        }
        if (!(FAccess.FConformance & kConfBlockGet)) return GetResponseNormal(invokeId, srOtherReason, {});
        FLongGet = TLongGet{};
        FLongGet.FActive = true;
        FLongGet.FData = std::move(data);
        return NextGetBlock(invokeId);
    };
    switch (type) {
    case 1: {
        TDescriptor d;
        uint8_t selector = 0;
        TBytes params;
        if (!ReadDescriptor(in, d) || !ReadAccess(in, selector, params) || in.Available() != 0)
            return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        if (selector && !(FAccess.FConformance & kConfSelectiveAccess))
            return GetResponseNormal(invokeId, srScopeOfAccessViolated, {});
        // A new get drops any unfinished block transfer.
        FLongGet = TLongGet{};
        TQxByteBuffer data;
        const uint8_t r = GetAttribute(d.FClassId, d.FLogicalName, d.FIndex, selector, params, data);
        if (r != srSuccess) return GetResponseNormal(invokeId, r, {});
        return startLong(data.ToArray(), false);
    }
    case 2: {
        if (in.Available() != 4) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        const uint32_t block = in.GetUInt32();
        // Asking again for the block before the last one sent, once two or more were sent, rewinds
        // and resends the last block, even after the transfer ended. Example: after block 3, a
        // request naming 2 resends block 3.
        if (FLongGet.FBlock != 0 && block + 1 == FLongGet.FBlock && FLongGet.FBlock > 1) {
            // The client did not get the last block: send it again.
            FLongGet.FActive = true;
            FLongGet.FOffset = FLongGet.FLastOffset;
            --FLongGet.FBlock;
            return NextGetBlock(invokeId);
        }
        if (!FLongGet.FActive) return GetResponseNormal(invokeId, srNoLongGetInProgress, {});
        // The client names the last block it received to get the next one; example: naming 3 after
        // block 3 gives block 4. Any other number aborts and clears the transfer.
        if (block != FLongGet.FBlock) {
            FLongGet = TLongGet{};
            return GetResponseNormal(invokeId, srLongGetAborted, {});
        }
        return NextGetBlock(invokeId);
    }
    case 3: {
        uint32_t count = 0;
        if (!GetLength(in, count) || count == 0) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        if (!(FAccess.FConformance & kConfMultipleReferences))
            return ExceptionResponse(kServiceNotAllowed, kServiceNotSupported);
        // All descriptors are read first, so a malformed request is refused before any attribute
        // is read.
        std::vector<std::pair<TDescriptor, std::pair<uint8_t, TBytes>>> items;
        for (uint32_t i = 0; i < count; ++i) {
            TDescriptor d;
            uint8_t selector = 0;
            TBytes params;
            if (!ReadDescriptor(in, d) || !ReadAccess(in, selector, params))
                return ExceptionResponse(kServiceNotAllowed, kOtherReason);
            items.push_back({d, {selector, std::move(params)}});
        }
        if (in.Available() != 0) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        FLongGet = TLongGet{};
        TQxByteBuffer data;
        PutLength(data, count);
        for (auto& [d, access] : items) {
            // Each item gets 00 and its value or, after rolling back to mark, 01 and the result
            // code.
            const int32_t mark = data.Size();
            data.SetUInt8(0x00);
            const uint8_t r = GetAttribute(d.FClassId, d.FLogicalName, d.FIndex, access.first, access.second, data);
            if (r != srSuccess) {
                data.SetSize(mark);
                data.SetUInt8(0x01);
                data.SetUInt8(r);
            }
        }
        return startLong(data.ToArray(), true);
    }
    default: return ExceptionResponse(kServiceNotAllowed, kServiceNotSupported);
    }
}

TBytes TSimAssociation::HandleSet(TQxByteBuffer& in) {
    if (in.Available() < 2) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    const uint8_t type = in.GetUInt8();
    const uint8_t invokeId = in.GetUInt8();
    // responseType 2 carries no result byte, and a block of -1 leaves out the block number.
    auto response = [&](uint8_t responseType, uint8_t result, int64_t block) {
        TQxByteBuffer b;
        b.SetUInt8(0xC5);
        b.SetUInt8(responseType);
        b.SetUInt8(invokeId);
        if (responseType != 2) b.SetUInt8(result);
        if (block >= 0) b.SetUInt32(static_cast<uint32_t>(block));
        return b.ToArray();
    };
    // Data block: last-block, block number, raw data (octet string).
    auto readBlock = [&](bool& last, uint32_t& block, TBytes& raw) {
        if (in.Available() < 6) return false;
        last = in.GetUInt8() != 0;
        block = in.GetUInt32();
        uint32_t n = 0;
        if (!GetLength(in, n) || static_cast<int32_t>(n) != in.Available()) return false;
        raw.assign(in.Current(), in.Current() + n);
        // The raw data must run to the end of the request, after which the buffer is moved to its
        // end.
        in.SetPosition(in.Size());
        return true;
    };
    auto finishLong = [&](uint32_t block) {
        TDescriptor d;
        TQxByteBuffer desc(FLongSet.FDescriptor);
        // The stored descriptor is read back, and the state is cleared before the collected value
        // is written as one set.
        ReadDescriptor(desc, d);
        const TBytes value = FLongSet.FData;
        FLongSet = TLongSet{};
        return response(3, SetAttribute(d.FClassId, d.FLogicalName, d.FIndex, value), block);
    };
    switch (type) {
    case 1: {
        TDescriptor d;
        uint8_t selector = 0;
        TBytes params;
        if (!ReadDescriptor(in, d) || !ReadAccess(in, selector, params))
            return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        // The value is the rest of the request; SetAttribute checks that it is exactly one value.
        const TBytes value(in.Current(), in.Current() + in.Available());
        return response(1, SetAttribute(d.FClassId, d.FLogicalName, d.FIndex, value), -1);
    }
    case 2: {
        const int32_t at = in.Position();
        TDescriptor d;
        uint8_t selector = 0;
        TBytes params, raw;
        bool last = false;
        uint32_t block = 0;
        if (!ReadDescriptor(in, d) || !ReadAccess(in, selector, params))
            return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        // Only the nine descriptor bytes are kept for finishLong, not the access selection.
        const TBytes descriptor(in.Data() + at, in.Data() + at + 9);
        // The first block must be number 1.
        if (!readBlock(last, block, raw) || block != 1) return response(1, srTypeUnmatched, -1);
        FLongSet = TLongSet{true, descriptor, raw, block};
        if (last) return finishLong(block);
        return response(2, 0, block);
    }
    case 3: {
        TBytes raw;
        bool last = false;
        uint32_t block = 0;
        if (!FLongSet.FActive) return response(1, srNoLongSetInProgress, -1);
        // Each later block must number one above the last one; a gap or repeat aborts the
        // transfer.
        if (!readBlock(last, block, raw) || block != FLongSet.FBlock + 1) {
            FLongSet = TLongSet{};
            return response(1, srLongSetAborted, -1);
        }
        // The collected value is capped at 0x100000 bytes; a block that would exceed it aborts the
        // transfer.
        if (FLongSet.FData.size() + raw.size() > 0x100000) {
            FLongSet = TLongSet{};
            return response(1, srLongSetAborted, -1);
        }
        FLongSet.FData.insert(FLongSet.FData.end(), raw.begin(), raw.end());
        FLongSet.FBlock = block;
        if (last) return finishLong(block);
        return response(2, 0, block);
    }
    case 4: {  // with list: descriptors, then values
        uint32_t count = 0;
        if (!GetLength(in, count) || count == 0) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        std::vector<TDescriptor> items(count);
        for (auto& d : items) {
            uint8_t selector = 0;
            TBytes params;
            if (!ReadDescriptor(in, d) || !ReadAccess(in, selector, params))
                return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        }
        uint32_t values = 0;
        if (!GetLength(in, values) || values != count) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        TQxByteBuffer b;
        b.SetUInt8(0xC5);
        b.SetUInt8(0x05);
        b.SetUInt8(invokeId);
        PutLength(b, count);
        for (auto& d : items) {
            const int32_t start = in.Position();
            // Values are cut from the request in descriptor order, one result byte each; a
            // malformed value refuses the whole request, though sets before it have already been
            // made.
            if (!SkipValue(in)) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
            b.SetUInt8(SetAttribute(d.FClassId, d.FLogicalName, d.FIndex, TBytes(in.Data() + start, in.Data() + in.Position())));
        }
        return b.ToArray();
    }
    default: return ExceptionResponse(kServiceNotAllowed, kServiceNotSupported);
    }
}

TBytes TSimAssociation::HandleAction(TQxByteBuffer& in) {
    if (in.Available() < 2) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    const uint8_t type = in.GetUInt8();
    const uint8_t invokeId = in.GetUInt8();
    // Only the normal action request, type 1, is served.
    if (type != 1) return ExceptionResponse(kServiceNotAllowed, kServiceNotSupported);
    TDescriptor d;
    if (!ReadDescriptor(in, d) || in.Available() < 1) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    const uint8_t withParams = in.GetUInt8();
    TBytes params;
    // The optional parameter must be one whole value, and its flag must be 0 or 1.
    if (withParams == 1) {
        const int32_t start = in.Position();
        if (!SkipValue(in)) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        params.assign(in.Data() + start, in.Data() + in.Position());
    } else if (withParams != 0) {
        return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    }
    if (in.Available() != 0) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    TSimObject* o = FDevice.Find(d.FClassId, d.FLogicalName);
    uint8_t result = srObjectUndefined;
    TQxByteBuffer ret;
    // As in GetAttribute, a missing object gives class-inconsistent when its logical name exists
    // under another class.
    if (o) result = Invoke(o, d.FIndex, params, ret);
    else if (FDevice.FindLn(d.FLogicalName)) result = srObjectClassInconsistent;
    TQxByteBuffer b;
    b.SetUInt8(0xC7);
    b.SetUInt8(0x01);
    b.SetUInt8(invokeId);
    b.SetUInt8(result);
    // Return data goes out only on success and when the method wrote some, after a 01 presence
    // flag and a 00 data choice.
    if (result == srSuccess && ret.Size() > 0) {
        b.SetUInt8(0x01);
        b.SetUInt8(0x00);
        b.SetArray(ret);
    } else {
        b.SetUInt8(0x00);
    }
    return b.ToArray();
}

TBytes TSimAssociation::HandleRead(TQxByteBuffer& in) {
    uint32_t count = 0;
    if (!GetLength(in, count) || count == 0) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    // One item needs no multiple-references conformance; two or more do.
    if (count > 1 && !(FAccess.FConformance & kConfMultipleReferences))
        return ExceptionResponse(kServiceNotAllowed, kServiceNotSupported);
    TQxByteBuffer data;
    PutLength(data, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (in.Available() < 3) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        const uint8_t kind = in.GetUInt8();
        const uint16_t address = in.GetUInt16();
        if (kind == 5) {  // block-number access: the next block of a long read
            // A block request must be the only item.
            if (count != 1 || in.Available() != 0) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
            // Same resend rule as the get-next block request in HandleGet.
            if (FLongGet.FBlock != 0 && address + 1u == FLongGet.FBlock && FLongGet.FBlock > 1) {
                FLongGet.FActive = true;
                FLongGet.FOffset = FLongGet.FLastOffset;
                --FLongGet.FBlock;
                return NextGetBlock(0);
            }
            if (!FLongGet.FActive || !FLongGet.FShortNames || address != FLongGet.FBlock) {
                FLongGet = TLongGet{};
                // The abort answer is a one-item read response whose item failed.
                return TBytes{0x0C, 0x01, 0x01, srLongGetAborted};
            }
            return NextGetBlock(0);
        }
        uint8_t selector = 0;
        TBytes params;
        // Kind 4 is parameterized access with a selector and one value; kind 2 is a plain name;
        // any other kind is refused.
        if (kind == 4) {
            if (in.Available() < 2) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
            selector = in.GetUInt8();
            const int32_t start = in.Position();
            if (!SkipValue(in)) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
            params.assign(in.Data() + start, in.Data() + in.Position());
        } else if (kind != 2) {
            return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        }
        int attribute = 0, method = 0;
        // The short name resolves to an attribute or a method of an object; the other index stays
        // 0.
        TSimObject* o = FDevice.FindShortName(address, attribute, method);
        const int32_t mark = data.Size();
        data.SetUInt8(0x00);
        uint8_t r = srObjectUndefined;
        if (o && attribute > 0) {
            if (selector != 0 && !(FAccess.FConformance & kConfParameterizedAccess)) r = srScopeOfAccessViolated;
            else r = GetAttribute(o->FClassId, o->FLogicalName.data(), attribute, selector, params, data);
        } else if (o && method > 0) {
            // A method invoked by a read with parameters; the return data is the read's result.
            TQxByteBuffer ret;
            r = Invoke(o, method, params, ret);
            if (r == srSuccess) {
                // A method with no return data still yields a single 0 byte so the item holds a
                // value.
                if (ret.Size() == 0) ret.SetUInt8(0);
                data.SetArray(ret);
            }
        }
        if (r != srSuccess) {
            data.SetSize(mark);
            data.SetUInt8(0x01);
            data.SetUInt8(r);
        }
    }
    if (in.Available() != 0) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    // Any earlier transfer is dropped only after all items were read, so a malformed list leaves
    // it in place.
    FLongGet = TLongGet{};
    // The +1 is the read-response tag.
    if (static_cast<std::size_t>(data.Size()) + 1 <= Budget()) {
        TQxByteBuffer b;
        b.SetUInt8(0x0C);
        b.SetArray(data);
        return b.ToArray();
    }
    // Without block transfer, every item fails with other-reason instead of the answer being cut.
    if (!(FAccess.FConformance & kConfBlockGet)) {
        TQxByteBuffer b;
        b.SetUInt8(0x0C);
        PutLength(b, count);
        for (uint32_t i = 0; i < count; ++i) {
            b.SetUInt8(0x01);
            b.SetUInt8(srOtherReason);
        }
        return b.ToArray();
    }
    // The blocks carry the items as a whole read-response would, after its tag.
    FLongGet.FActive = true;
    // FShortNames selects the short-name block layout in NextGetBlock and is required by
    // HandleRead's next block request.
    FLongGet.FShortNames = true;
    FLongGet.FData = data.ToArray();
    return NextGetBlock(0);
}

TBytes TSimAssociation::HandleWrite(TQxByteBuffer& in) {
    uint32_t count = 0;
    if (!GetLength(in, count) || count == 0) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    std::vector<uint16_t> addresses;
    for (uint32_t i = 0; i < count; ++i) {
        // Only plain names (kind 2) can be written.
        if (in.Available() < 3 || in.GetUInt8() != 2) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        addresses.push_back(in.GetUInt16());
    }
    uint32_t values = 0;
    if (!GetLength(in, values) || values != count) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    TQxByteBuffer b;
    b.SetUInt8(0x0D);
    PutLength(b, count);
    // Values are taken in address order; a method address is invoked with the value as its
    // parameter.
    for (uint16_t address : addresses) {
        const int32_t start = in.Position();
        if (!SkipValue(in)) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
        const TBytes value(in.Data() + start, in.Data() + in.Position());
        int attribute = 0, method = 0;
        TSimObject* o = FDevice.FindShortName(address, attribute, method);
        uint8_t r = srObjectUndefined;
        if (o && attribute > 0) {
            r = SetAttribute(o->FClassId, o->FLogicalName.data(), attribute, value);
        } else if (o && method > 0) {
            TQxByteBuffer ret;
            r = Invoke(o, method, value, ret);
        }
        if (r == srSuccess) {
            b.SetUInt8(0x00);
        } else {
            b.SetUInt8(0x01);
            b.SetUInt8(r);
        }
    }
    // Bytes left after the last value turn the answer into an exception response.
    if (in.Available() != 0) return ExceptionResponse(kServiceNotAllowed, kOtherReason);
    return b.ToArray();
}

}  // namespace metersim
