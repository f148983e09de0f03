// Parameters of one short-name request, turned into PDUs and frames by TQxDLMS::GetSnMessages.
//
// A read-request of one variable at short name 0xFA08 on HDLC:
//
//   E6 E6 00 | 05 | 01 | 02 | FA 08
//   LLC        tag  count  variable-name  address
//
// FCommand  0x05 read-request, 0x06 write-request, 0x60 AARQ
// FRequestType and FCount use 0xFF for "not written".
#pragma once

#include <cstdint>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMSSettings.h"

namespace dlms {

class TQxDLMSSNParameters {
public:
    // Descriptor and data are not owned and may be null.
    TQxDLMSSNParameters(TQxDLMSSettings* settings, uint8_t command, uint32_t count, uint8_t requestType,
                        TQxByteBuffer* attributeDescriptor, TQxByteBuffer* data)
        : FSettings(settings),
          FCommand(command),
          FRequestType(requestType),
          FAttributeDescriptor(attributeDescriptor),
          FData(data),
          FCount(count)
    {
        FBlockIndex = static_cast<uint16_t>(settings->FBlockIndex);
        settings->FCommand = command;
    }

    TQxDLMSSettings* FSettings;
    uint8_t FCommand;
    uint8_t FRequestType;
    TQxByteBuffer* FAttributeDescriptor;
    TQxByteBuffer* FData;
    double FTime = 0;
    uint32_t FCount;
    bool FMultipleBlocks = false;
    uint16_t FBlockIndex = 1;
};

}  // namespace dlms
