/*
 * Builds the messages of the exceptions raised for a meter's exception-response and
 * confirmed-service-error PDUs by mapping each numeric code to text. The constructors keep the raw
 * codes in the exception fields beside the message. Each lookup returns an empty text, or the
 * number itself, for a code it does not know, so an unknown code never makes construction fail.
 */
#include "dlms/QxExceptions.h"

#include <array>
#include <vector>

namespace dlms {

namespace {

std::string BuildConfirmedMessage(uint8_t service, uint8_t errorClass, uint8_t value)
{
    // The parts are joined with fixed spaces, so a service with no text gives "ServiceError
    // exception." with two spaces.
    return "ServiceError " + TQxDLMSConfirmedServiceError::ServiceText(service) + " exception. " +
           TQxDLMSConfirmedServiceError::ClassText(errorClass) + " " +
           TQxDLMSConfirmedServiceError::ValueText(errorClass, value);
}

} // namespace

// The codes are cast to the enums without a check, so a value that has no enumerator is stored as
// it is; state 3 with service 3 gives the message " ", built from two empty texts.
TQxDLMSExceptionResponse::TQxDLMSExceptionResponse(uint8_t stateError, uint8_t serviceError, uint32_t value)
    : std::runtime_error(StateText(stateError) + " " + ServiceText(serviceError, value)),
      FExceptionStateError(stateError),
      FExceptionServiceError(static_cast<TExceptionServiceError>(serviceError)),
      FValue(value)
{
}

std::string TQxDLMSExceptionResponse::StateText(uint8_t stateError)
{
    switch (stateError) {
    case 1: return "Service not allowed";
    case 2: return "Service unknown";
    default: return "";
    }
}

std::string TQxDLMSExceptionResponse::ServiceText(uint8_t serviceError, uint32_t value)
{
    // Code 3 and any code outside 1..6 give an empty text, and only code 6 uses value.
    switch (serviceError) {
    case 1: return "Operation not possible";
    case 2: return "Service not supported";
    case 4: return "PDU is too long";
    case 5: return "Deciphering failed";
    case 6: return "Invocation counter is invalid. Expected value is " + std::to_string(value);
    default: return "";
    }
}

TQxDLMSConfirmedServiceError::TQxDLMSConfirmedServiceError(uint8_t service, uint8_t errorClass, uint8_t value)
    : std::runtime_error(BuildConfirmedMessage(service, errorClass, value)),
      FConfirmedServiceError(static_cast<TConfirmedServiceError>(service)),
      FServiceError(static_cast<TServiceError>(errorClass)),
      FServiceErrorValue(value)
{
}

std::string TQxDLMSConfirmedServiceError::ServiceText(uint8_t service)
{
    switch (service) {
    case 1: return "Initiate Error";
    case 5: return "Read";
    case 6: return "Write";
    default: return "";
    }
}

std::string TQxDLMSConfirmedServiceError::ClassText(uint8_t errorClass)
{
    static const char* const kTexts[] = {"Application reference", "Hardware resource", "Vde state error",
                                         "Service", "Definition", "Access", "Initiate", "Load dataset",
                                         "Task", "Other Error"};
    // Indexed by class number 0..9, so class 10 and above give an empty text.
    return errorClass < std::size(kTexts) ? kTexts[errorClass] : "";
}

std::string TQxDLMSConfirmedServiceError::ValueText(uint8_t errorClass, uint8_t value)
{
    // One row for each class 0..8, each row indexed by the error value.
    static const std::vector<std::vector<const char*>> kNames = {
        {"Other", "TimeElapsed", "ApplicationUnreachable", "ApplicationReferenceInvalid",
         "ApplicationContextUnsupported", "ProviderCommunicationError", "DecipheringError"},
        {"Other", "MemoryUnavailable", "ProcessorResourceUnavailable", "MassStorageUnavailable",
         "OtherResourceUnavailable"},
        {"Other", "NoDlmsContext", "LoadingDataSet", "StatusNochange", "StatusInoperable"},
        {"Other", "PduSize", "Unsupported"},
        {"Other", "ObjectUndefined", "ObjectClassInconsistent", "ObjectAttributeInconsistent"},
        {"Other", "ScopeOfAccessViolated", "ObjectAccessInvalid", "HardwareFault", "ObjectUnavailable"},
        {"Other", "DlmsVersionTooLow", "IncompatibleConformance", "PduSizeTooShort", "RefusedByTheVDEHandler"},
        {"Other", "PrimitiveOutOfSequence", "NotLoadable", "DatasetSizeTooLarge", "NotAwaitedSegment",
         "InterpretationFailure", "StorageFailure", "DatasetNotReady"},
        {"Other", "NoRemoteControl", "TiStopped", "TiRunning", "TiUnusable"},
    };
    // Example: class 3 value 1 gives PduSize, while class 3 value 5 and any class 9 value give the
    // number.
    if (errorClass < kNames.size() && value < kNames[errorClass].size())
        return kNames[errorClass][value];
    // Class 9 (other error) has no names; an unknown value of a named class shows its number too.
    return std::to_string(value);
}

}  // namespace dlms
