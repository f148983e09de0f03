// Parameters of one logical-name request, turned into PDUs and frames by TQxDLMS::GetLnMessages.
//
// A get-request normal for attribute 2 of the register 1.0.1.8.0.255 (class 3), invoke id 1, high
// priority, confirmed, on HDLC:
//
//   E6 E6 00 | C0 | 01 | C1 | 00 03 | 01 00 01 08 00 FF | 02 | 00
//   LLC        tag  type  invoke  class   logical name        attr  no selective access
//                          +priority  \____________ attribute descriptor ___________/
//
// FCommand  0x60 AARQ, 0x62 release-request, 0xC0 get-, 0xC1 set-, 0xC3 action-request, 0xE0 general block transfer
// FRequestType  1 normal, 2 next (get) or with first data block (set), 3 with list (get) or with data block (set)
#pragma once

#include <cstdint>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMSSettings.h"

namespace dlms {

class TQxDLMSLNParameters {
public:
    // Copies the arguments, takes the block index from the settings, and records the command (and, for a
    // get-request other than "next", its type) in the settings so that the reply decoder can recognise
    // the answer to a get-with-list. Descriptor and data are not owned and may be null.
    TQxDLMSLNParameters(TQxDLMSSettings* settings, uint32_t invokeId, uint8_t command, uint8_t requestType,
                        TQxByteBuffer* attributeDescriptor, TQxByteBuffer* data, uint8_t status = 0xFF,
                        uint8_t cipheredCommand = 0)
        : FSettings(settings),
          FCommand(command),
          FCipheredCommand(cipheredCommand),
          FRequestType(requestType),
          FAttributeDescriptor(attributeDescriptor),
          FData(data),
          FStatus(status),
          FInvokeId(invokeId)
    {
        FBlockIndex = settings->FBlockIndex;
        FMultipleBlocks = settings->FCount != settings->FIndex;
        FLastBlock = !FMultipleBlocks;
        settings->FCommand = command;
        if (command == 0xC0 && requestType != 2)
            settings->FCommandType = requestType;
    }

    TQxDLMSSettings* FSettings;
    uint8_t FCommand;
    uint8_t FCipheredCommand;
    uint8_t FRequestType;
    TQxByteBuffer* FAttributeDescriptor;
    TQxByteBuffer* FData;
    // Optional time stamp; used by notifications only, never by the requests of a client.
    double FTime = 0;
    uint8_t FStatus;
    bool FMultipleBlocks = false;
    bool FLastBlock = true;
    uint32_t FBlockIndex = 1;
    uint16_t FBlockNumberAck = 0;
    uint32_t FInvokeId;
    uint8_t FWindowSize = 1;
    bool FStreaming = false;
};

}  // namespace dlms
