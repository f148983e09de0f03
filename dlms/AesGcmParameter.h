// TAesGcmParameter: everything one AES-GCM protection or unprotection works with, and the
// security level carried in the security control byte of a protected APDU.
//
// A protected APDU (glo- and ded- forms):
//
//   C8 | 1E | 30 | 01 23 45 67 | 41 13 12 FF 93 5A 47 56 68 27 C4 67 BC | 7D 82 5C 3B E4 A7 7C 3F CC 05 6B 6B
//   tag  len  SC   counter       cipher text of C0 01 00 00 08 00 00 01 00 00 FF 02 00   authentication tag
//
// (glo-get-request, block cipher key 00..0F, authentication key D0..DF, system title 4D 4D 4D 00 00 BC 61 4E.)
// The nonce is the sender's system title followed by the counter; the tag is the first 12 bytes of the GCM tag.
#pragma once

#include <cstdint>
#include <string>

#include "dlms/DateTimeValue.h"
#include "dlms/QxByteBuffer.h"

namespace dlms {

// Security control byte with security suite 0.
enum class TSecurity : uint8_t {
    None = 0x00,
    Authentication = 0x10,
    Encryption = 0x20,
    AuthenticationEncryption = 0x30,
};

// "None", "Authentication", "Encryption", "AuthenticationEncryption"; "Invalid" for any other value.
std::string SecurityToString(uint8_t value);

class TAesGcmParameter {
public:
    // For protecting: FType 255 (the complete protected APDU).
    TAesGcmParameter(uint8_t tag, TSecurity security, uint32_t invocationCounter, TBytes systemTitle,
                     TBytes blockCipherKey, TBytes authenticationKey);
    // For unprotecting: the rest is filled from the APDU.
    static TAesGcmParameter Create(TBytes systemTitle, TBytes blockCipherKey, TBytes authenticationKey);
    virtual ~TAesGcmParameter() = default;

    uint8_t FTag = 0;
    TSecurity FSecurity = TSecurity::None;
    uint32_t FInvocationCounter = 0;
    TBytes FSystemTitle;
    TBytes FBlockCipherKey;
    TBytes FAuthenticationKey;
    // Bit 0: append the authentication tag; bit 1: include the payload; 255: the complete APDU.
    uint8_t FType = 255;
    TBytes FCountTag;
    uint8_t FKeyParameters = 0;
    TBytes FRecipientSystemTitle;
    TDateTime FDateTime = 0;
    TBytes FKeyCipheredData;
    TBytes FOtherInformation;

    uint32_t InvocationCounter() const { return FInvocationCounter; }
    const TBytes& SystemTitle() const { return FSystemTitle; }
    const TBytes& BlockCipherKey() const { return FBlockCipherKey; }
    const TBytes& AuthenticationKey() const { return FAuthenticationKey; }
    const TBytes& CountTag() const { return FCountTag; }
    uint8_t KeyParameters() const { return FKeyParameters; }
    const TBytes& RecipientSystemTitle() const { return FRecipientSystemTitle; }
    TDateTime DateTime() const { return FDateTime; }
    const TBytes& KeyCipheredData() const { return FKeyCipheredData; }
    const TBytes& OtherInformation() const { return FOtherInformation; }

private:
    TAesGcmParameter() = default;
};

}  // namespace dlms
