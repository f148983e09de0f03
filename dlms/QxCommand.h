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

}  // namespace dlms::TCommand
