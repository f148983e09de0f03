// Small value types of the association objects' attributes.
//
// Application context name (attribute 4) and authentication mechanism name (attribute 6) are
// structures of seven numbers:
//   02 07 11 02 11 10 12 02 F4 11 05 11 08 11 01 11 01
//   joint-iso-ctt 2, country 16, country name 756, identified organization 5, DLMS UA 8,
//   application context 1, context id 1 (logical names, no ciphering)
// xDLMS context info (attribute 5):
//   02 06 04 18 00 10 1D 12 04 00 12 04 00 11 06 0F 00 09 00
//   conformance bits, max receive PDU size 1024, max send PDU size 1024, DLMS version 6,
//   quality of service 0, ciphering info (empty)
#pragma once

#include <cstdint>
#include <string>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMSSettings.h"

namespace dlms {

enum TAssociationStatus : uint8_t {
    NonAssociated = 0,
    AssociationPending = 1,
    Associated = 2,
};

class TQxApplicationContextName {
public:
    // The logical name and the seven numbers, separated by single blanks.
    std::string ToString() const;

    std::string FLogicalName;
    uint8_t FJointIsoCtt = 0;
    uint8_t FCountry = 0;
    uint16_t FCountryName = 0;
    uint8_t FIdentifiedOrganization = 0;
    uint8_t FDlmsUA = 0;
    uint8_t FApplicationContext = 0;
    uint8_t FContextId = 0;
};

class TQxAuthenticationMechanismName {
public:
    // The seven numbers separated by single blanks.
    std::string ToString() const;

    uint8_t FJointIsoCtt = 0;
    uint8_t FCountry = 0;
    uint16_t FCountryName = 0;
    uint8_t FIdentifiedOrganization = 0;
    uint8_t FDlmsUA = 0;
    uint8_t FAuthenticationMechanismName = 0;
    TAuthentication FMechanismId = atNone;
};

class TQxxDLMSContextType {
public:
    // Conformance in hex, the PDU sizes, version, quality of service and ciphering info.
    std::string ToString() const;

    uint32_t FConformance = 0;  // conformance flags (flag k = 2^k)
    uint16_t FMaxReceivePduSize = 0;
    uint16_t FMaxSendPduSize = 0;
    uint8_t FDlmsVersionNumber = 0;
    int8_t FQualityOfService = 0;
    TBytes FCypheringInfo;
};

}  // namespace dlms
