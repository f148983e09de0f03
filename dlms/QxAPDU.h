// TQxAPDU: the association PDUs of the client: AARQ built, AARE parsed, the user information of a
// protected release request. Tags and lengths are BER: one byte up to 127, else 81 nn or 82 nn nn.
//
// AARQ, logical names, no authentication, no ciphering:
//
//   60 1D                                   AARQ, 29 bytes follow
//   A1 09 06 07 60 85 74 05 08 01 01        application context name 2.16.756.5.8.1.1 (LN, no ciphering)
//   BE 10 04 0E                             user information: octet string of 14 bytes
//      01 00 00 00 06                       initiate-request, no dedicated key, response allowed default,
//                                           no quality of service, DLMS version 6
//      5F 1F 04 00 00 1E 5D                 proposed conformance 0xBA7800 (bytes bit-reversed, low first)
//      FF FF                                client max receive PDU size
//
// With authentication the AARQ adds, after the context name (and the calling AP title A6 0A 04 08 <title>
// when ciphering, or with GMAC, SHA-256 and ECDSA):
//   8A 02 07 80                             sender ACSE requirements: authentication
//   8B 07 60 85 74 05 08 02 mm              mechanism name, mm = TAuthentication
//   AC nn 80 nn <password or challenge>     calling authentication value
//
// AARE accepted by a meter (logical names):
//
//   61 29 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 00
//   BE 10 04 0E 08 00 06 5F 1F 04 00 00 10 1D 01 F4 00 07
//   result 0, diagnostic 0; initiate-response: version 6, conformance 0xB80800, max PDU 500, VAA 0x0007
//
// A rejected association raises TQxDLMSAssociationException ("Connection is Permanently rejected" CR LF
// "Authentication failure."); malformed PDUs raise argument errors with short messages ("Invalid tag.",
// "Not enough data.", ...). Every read is checked against the AARE's own length.
#pragma once

#include <cstdint>
#include <string>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxExceptions.h"

namespace dlms {

class TQxDLMSSettings;
class TQxCiphering;

enum class TAssociationResult : uint8_t {
    Accepted = 0,
    PermanentRejected = 1,
    TransientRejected = 2,
};

enum class TSourceDiagnostic : uint8_t {
    None = 0,
    NoReasonGiven = 1,
    ApplicationContextNameNotSupported = 2,
    CallingApTitleNotRecognized = 3,
    CallingApInvocationIdentifierNotRecognized = 4,
    CallingAeQualifierNotRecognized = 5,
    CallingAeInvocationIdentifierNotRecognized = 6,
    CalledApTitleNotRecognized = 7,
    CalledApInvocationIdentifierNotRecognized = 8,
    CalledAeQualifierNotRecognized = 9,
    CalledAeInvocationIdentifierNotRecognized = 10,
    AuthenticationMechanismNameNotRecognised = 11,
    AuthenticationMechanismNameReguired = 12,
    AuthenticationFailure = 13,
    AuthenticationRequired = 14,
};

// The meter refused the association. Message: "Connection is " + result text + CR LF + diagnostic text.
// Constructing it from a result other than 1 or 2 raises std::runtime_error "Invalid AssociationResult value".
class TQxDLMSAssociationException : public TQxDLMSException {
public:
    TQxDLMSAssociationException(uint8_t result, uint8_t diagnostic);

    TAssociationResult FResult;
    TSourceDiagnostic FDiagnostic;
    int32_t FErrorCode;  // the diagnostic

    // "Permanently rejected", "Transient rejected"; the runtime_error above for other values.
    static std::string ResultText(uint8_t result);
    // Text of the diagnostics 1, 2, 11..14; empty for the others.
    static std::string DiagnosticText(uint8_t diagnostic);
};

class TQxAPDU {
public:
    static constexpr uint8_t kAarq = 0x60;
    static constexpr uint8_t kAare = 0x61;

    // Appends one AARQ. encryptedData: an already protected initiate request to carry, or null.
    static void GenerateAarq(TQxDLMSSettings& settings, TQxCiphering* cipher, const TBytes* encryptedData,
                             TQxByteBuffer& buffer);
    static void GenerateApplicationContextName(const TQxDLMSSettings& settings, TQxByteBuffer& buffer,
                                               const TQxCiphering* cipher);
    static void GetAuthenticationString(const TQxDLMSSettings& settings, TQxByteBuffer& buffer);
    // BE, then the initiate request: plain, the given protected bytes, or protected here (which
    // advances the cipher's counter).
    static void GenerateUserInformation(const TQxDLMSSettings& settings, TQxCiphering* cipher,
                                        const TBytes* encryptedData, TQxByteBuffer& buffer);
    static void GetInitiateRequest(const TQxDLMSSettings& settings, const TQxCiphering* cipher,
                                   TQxByteBuffer& buffer);

    // Parses one AARE at the buffer's position (consumed); returns the source diagnostic and updates the
    // settings (meter's system title and challenge, negotiated conformance and PDU size).
    static TSourceDiagnostic ParsePDU(TQxDLMSSettings& settings, TQxCiphering* cipher, TQxByteBuffer& buffer);
    // Parts of that parse; each reads from the buffer's position.
    static void ParseApplicationContextName(const TQxDLMSSettings& settings, TQxByteBuffer& buffer);
    static void UpdateAuthentication(TQxDLMSSettings& settings, TQxByteBuffer& buffer);
    static void UpdatePassword(TQxDLMSSettings& settings, TQxByteBuffer& buffer);
    static void ParseUserInformation(TQxDLMSSettings& settings, TQxCiphering* cipher, TQxByteBuffer& buffer);
    static void ParseInitiate(TQxDLMSSettings& settings, TQxCiphering* cipher, TQxByteBuffer& buffer);
    static void Parse(TQxDLMSSettings& settings, TQxCiphering* cipher, uint8_t tag, TQxByteBuffer& buffer);

    // Conformance as three octets: low, middle, high byte, each with its bits reversed.
    static void SetConformanceToArray(uint32_t value, TQxByteBuffer& buffer);
    static uint32_t GetConformanceFromArray(TQxByteBuffer& buffer);

    // Mechanism name text ("None", "Low", "High", "HighMD5", "HighSHA1", "HighGMAC", "HighSHA256",
    // "HighECDSA"); "Unknown" otherwise.
    static std::string AuthenticationName(uint8_t mechanism);

    // BER length helpers (one byte up to 127, else 81 nn / 82 nn nn / 84 nn nn nn nn).
    static void AppendLength(TQxByteBuffer& buffer, uint32_t length);
    // Reads a definite length; argument error "Invalid length." for 80 and long forms above 4 bytes.
    static uint32_t ReadLength(TQxByteBuffer& buffer);
    // The one BER length reader: false (position unchanged) when the length's own bytes are cut short;
    // argument error "Invalid length." for the indefinite form 80 and long forms above 4 bytes.
    static bool TryReadLength(TQxByteBuffer& buffer, uint32_t& length);
};

}  // namespace dlms
