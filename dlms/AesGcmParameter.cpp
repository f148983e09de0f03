/*
 * Implements the security-level names and the two ways to build TAesGcmParameter: the full
 * constructor for protecting, and Create for unprotecting, which sets only the system title and
 * the two keys and leaves every other field at its default.
 */
#include "dlms/AesGcmParameter.h"

#include <utility>

namespace dlms {

std::string SecurityToString(uint8_t value)
{
    // Matches the raw byte, so only the four suite-0 values have names; for example 0x31 gives
    // "Invalid".
    switch (value) {
    case 0x00: return "None";
    case 0x10: return "Authentication";
    case 0x20: return "Encryption";
    case 0x30: return "AuthenticationEncryption";
    default: return "Invalid";
    }
}

TAesGcmParameter::TAesGcmParameter(uint8_t tag, TSecurity security, uint32_t invocationCounter,
                                   TBytes systemTitle, TBytes blockCipherKey, TBytes authenticationKey)
    : FTag(tag),
      FSecurity(security),
      FInvocationCounter(invocationCounter),
      FSystemTitle(std::move(systemTitle)),
      FBlockCipherKey(std::move(blockCipherKey)),
      FAuthenticationKey(std::move(authenticationKey))
{
}

TAesGcmParameter TAesGcmParameter::Create(TBytes systemTitle, TBytes blockCipherKey, TBytes authenticationKey)
{
    // Uses the private default constructor, which callers cannot reach directly.
    TAesGcmParameter p;
    p.FSystemTitle = std::move(systemTitle);
    p.FBlockCipherKey = std::move(blockCipherKey);
    p.FAuthenticationKey = std::move(authenticationKey);
    return p;
}

}  // namespace dlms
