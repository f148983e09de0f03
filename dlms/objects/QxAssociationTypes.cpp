/*
 * Formats the association's name and context values as single-line text of blank-separated numbers
 * for display.
 */
#include "dlms/objects/QxAssociationTypes.h"

#include <cstdio>

namespace dlms {

std::string TQxApplicationContextName::ToString() const {
    // std::to_string promotes the uint8_t fields to int, so each prints as a decimal number rather
    // than as a character.
    return FLogicalName + " " + std::to_string(FJointIsoCtt) + " " + std::to_string(FCountry) +
           " " + std::to_string(FCountryName) + " " + std::to_string(FIdentifiedOrganization) +
           " " + std::to_string(FDlmsUA) + " " + std::to_string(FApplicationContext) + " " +
           std::to_string(FContextId);
}

std::string TQxAuthenticationMechanismName::ToString() const {
    return std::to_string(FJointIsoCtt) + " " + std::to_string(FCountry) + " " +
           std::to_string(FCountryName) + " " + std::to_string(FIdentifiedOrganization) + " " +
           std::to_string(FDlmsUA) + " " + std::to_string(FAuthenticationMechanismName) + " " +
           std::to_string(static_cast<int>(FMechanismId));
}

std::string TQxxDLMSContextType::ToString() const {
    char conformance[16];
    // Prints at least six upper-case hex digits, zero-padded; for example 0x1D gives "00001D". A
    // wider value prints all its digits and still fits the 16-byte buffer.
    std::snprintf(conformance, sizeof(conformance), "%06X", static_cast<unsigned>(FConformance));
    return std::string(conformance) + " " + std::to_string(FMaxReceivePduSize) + " " +
           std::to_string(FMaxSendPduSize) + " " + std::to_string(FDlmsVersionNumber) + " " +
           std::to_string(FQualityOfService) + " " + TQxByteBuffer::ToHexString(FCypheringInfo);
}

}  // namespace dlms
