/*
 * Looks up the OBIS description for a six-byte logical name in a converter built once, on the
 * first call, and reused afterwards.
 */
#include "tools/dlmsdump/DumpObis.h"

#include "dlms/objects/QxDLMSConverter.h"

namespace dlmsdump {

std::string ObisDescription(const uint8_t* logicalName, uint16_t classId) {
    static dlms::TQxDLMSConverter converter;
    dlms::TQxStandardObisCodeCollection::TBytes6 bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = logicalName[i];
    // Takes the description of the first entry that Find returns.
    return converter.Codes().Find(bytes, classId).front().FDescription;
}

}  // namespace dlmsdump
