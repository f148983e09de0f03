// Exceptions of the protocol engine.
//
// Argument errors are std::invalid_argument and general errors std::runtime_error, each with a short
// message. The engine's own classes below carry what the meter reported:
//
//   TQxDLMSException                 a protocol fault found while framing or decoding ("Wrong CRC.", ...)
//   TQxDLMSExceptionResponse         the meter sent an exception-response PDU:
//                                      D8 | state-error | service-error [| 4-byte expected counter]
//                                    D8 01 02 -> "Service not allowed Service not supported"
//   TQxDLMSConfirmedServiceError     the meter sent a confirmed-service-error PDU:
//                                      0E | service | error class | error value
//                                    0E 05 03 01 -> "ServiceError Read exception. Service PduSize"
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dlms {

class TQxDLMSException : public std::runtime_error {
public:
    explicit TQxDLMSException(const std::string& message) : std::runtime_error(message) {}
};

// A response whose invoke id is not the one of the request sent: the answer to an earlier request. An
// argument error ("Invalid invoke ID. Expected: C2. Actual: C1"); the reply record is left as it was
// before the PDU, and the received bytes after it can be decoded next.
class TQxDLMSStaleReply : public std::invalid_argument {
public:
    TQxDLMSStaleReply(const std::string& message, uint8_t expected, uint8_t actual)
        : std::invalid_argument(message), FExpected(expected), FActual(actual) {}
    uint8_t FExpected;
    uint8_t FActual;
};

// Service error of an exception-response.
enum class TExceptionServiceError : uint8_t {
    None = 0,
    OperationNotPossible = 1,
    ServiceNotSupported = 2,
    OtherReason = 3,
    PduTooLong = 4,
    DecipheringError = 5,
    InvocationCounterError = 6,
};

// State error of an exception-response.
enum class TExceptionStateError : uint8_t {
    ServiceNotAllowed = 1,
    ServiceUnknown = 2,
};

class TQxDLMSExceptionResponse : public std::runtime_error {
public:
    // value: the expected invocation counter for InvocationCounterError, else 0.
    TQxDLMSExceptionResponse(uint8_t stateError, uint8_t serviceError, uint32_t value);

    uint8_t FExceptionStateError;
    TExceptionServiceError FExceptionServiceError;
    uint32_t FValue;

    static std::string StateText(uint8_t stateError);
    static std::string ServiceText(uint8_t serviceError, uint32_t value);
};

// Service that failed, in a confirmed-service-error.
enum class TConfirmedServiceError : uint8_t {
    None = 0,
    InitiateError = 1,
    GetStatus = 2,
    GetNameList = 3,
    GetVariableAttribute = 4,
    Read = 5,
    Write = 6,
};

// Error class of a confirmed-service-error.
enum class TServiceError : uint8_t {
    ApplicationReference = 0,
    HardwareResource = 1,
    VdeStateError = 2,
    Service = 3,
    Definition = 4,
    Access = 5,
    Initiate = 6,
    LoadDataSet = 7,
    Task = 8,
    OtherError = 9,
};

class TQxDLMSConfirmedServiceError : public std::runtime_error {
public:
    TQxDLMSConfirmedServiceError(uint8_t service, uint8_t errorClass, uint8_t value);

    TConfirmedServiceError FConfirmedServiceError;
    TServiceError FServiceError;
    uint8_t FServiceErrorValue;

    static std::string ServiceText(uint8_t service);
    static std::string ClassText(uint8_t errorClass);
    // Name of the value within its class; the number itself for class 9 or an unknown value.
    static std::string ValueText(uint8_t errorClass, uint8_t value);
};

}  // namespace dlms
