// Tags of the APDUs the engine builds and reads, in one place for the request builders, the reply
// decoder, the association PDUs and the client.
#pragma once

#include <cstdint>

namespace dlms::TCommand {

constexpr uint8_t kInitiateRequest = 0x01;
constexpr uint8_t kReadRequest = 0x05;
constexpr uint8_t kWriteRequest = 0x06;
constexpr uint8_t kInitiateResponse = 0x08;
constexpr uint8_t kReadResponse = 0x0C;
constexpr uint8_t kWriteResponse = 0x0D;
constexpr uint8_t kConfirmedServiceError = 0x0E;
constexpr uint8_t kDataNotification = 0x0F;
constexpr uint8_t kGloInitiateRequest = 0x21;
constexpr uint8_t kAarq = 0x60;
constexpr uint8_t kAare = 0x61;
constexpr uint8_t kReleaseRequest = 0x62;
constexpr uint8_t kGetRequest = 0xC0;
constexpr uint8_t kSetRequest = 0xC1;
constexpr uint8_t kMethodRequest = 0xC3;
constexpr uint8_t kGetResponse = 0xC4;
constexpr uint8_t kSetResponse = 0xC5;
constexpr uint8_t kMethodResponse = 0xC7;
constexpr uint8_t kExceptionResponse = 0xD8;
constexpr uint8_t kAccessResponse = 0xDA;
constexpr uint8_t kGbt = 0xE0;
constexpr uint8_t kGatewayRequest = 0xE6;
constexpr uint8_t kGatewayResponse = 0xE7;

// Protected APDUs: the glo- (global key) and ded- (dedicated key) ciphered form of each service, and the
// general ciphering PDUs. One table for the deciphering, the reply decoder and the association PDUs.
enum class TProtection : uint8_t { Glo, Ded, General };
struct TProtectedTag {
    uint8_t Tag;
    TProtection Kind;
    bool Initiate;  // can carry an initiate request or response (inside an AARQ or AARE)
};
inline constexpr TProtectedTag kProtectedTags[] = {
    {0x21, TProtection::Glo, true},  {0x25, TProtection::Glo, false}, {0x26, TProtection::Glo, false},
    {0x28, TProtection::Glo, true},  {0x2C, TProtection::Glo, false}, {0x2D, TProtection::Glo, false},
    {0x41, TProtection::Ded, true},  {0x45, TProtection::Ded, false}, {0x46, TProtection::Ded, false},
    {0x48, TProtection::Ded, true},  {0x4C, TProtection::Ded, false}, {0x4D, TProtection::Ded, false},
    {0xC8, TProtection::Glo, false}, {0xC9, TProtection::Glo, false}, {0xCA, TProtection::Glo, false},
    {0xCB, TProtection::Glo, false}, {0xCC, TProtection::Glo, false}, {0xCD, TProtection::Glo, false},
    {0xCF, TProtection::Glo, false}, {0xD0, TProtection::Ded, false}, {0xD1, TProtection::Ded, false},
    {0xD2, TProtection::Ded, false}, {0xD3, TProtection::Ded, false}, {0xD4, TProtection::Ded, false},
    {0xD5, TProtection::Ded, false}, {0xD7, TProtection::Ded, false}, {0xDB, TProtection::General, true},
    {0xDC, TProtection::Ded, true}, {0xDD, TProtection::General, false},
};

// The table's entry for a tag, or nullptr when the tag is not a protected APDU.
constexpr const TProtectedTag* FindProtectedTag(uint8_t tag)
{
    for (const TProtectedTag& p : kProtectedTags)
        if (p.Tag == tag)
            return &p;
    return nullptr;
}

}  // namespace dlms::TCommand
