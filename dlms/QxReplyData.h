// TQxReplyData: one reply being assembled across frames and blocks.
//
// The framing moves each frame's data into FData; the reply decoder (TQxDLMS::GetPdu) reads the APDU tag,
// cuts every block header out of FData so that the payloads of all blocks lie contiguous, and decodes the
// value when nothing more is expected. Example, a get-response normal with data:
//
//   C4 | 01 | C1 | 00 | 11 05
//   tag  normal invoke data  unsigned 5      -> FValue 5, FError 0
//
// and with a data-access-result:
//
//   C4 01 C1 | 01 | 04                       -> FError 4 ("... a undefined object.")
//
// The caller loops: while IsMoreData(), it sends what TQxDLMS::ReceiverReady builds from FMoreData,
// receives, and calls the receive entry again. The answer is final when IsMoreData() is false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dlms/DataType.h"
#include "dlms/DateTimeValue.h"
#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxDLMSSettings.h"

namespace dlms {

class TQxReplyData {
public:
    TQxReplyData() { Clear(); }

    TDataType FDataType = dtNullData;
    TDlmsValue FValue;
    int32_t FReadPosition = 0;
    int32_t FPacketLength = 0;
    uint8_t FCommand = 0;
    uint8_t FCipheredCommand = 0;
    uint8_t FCommandType = 0;
    TQxByteBuffer FData;
    bool FComplete = false;
    uint8_t FFrameId = 0;
    uint32_t InvokeId = 0;
    int16_t FError = 0;
    int32_t FTotalCount = 0;
    int32_t FCipherIndex = 0;
    TDateTime FTime = 0;
    uint8_t FMoreData = rtNone;
    bool FStreaming = false;
    uint8_t FWindowSize = 0;
    uint8_t FBlockNumber = 0;
    uint8_t FBlockNumberAck = 0;
    int32_t FClientAddress = 0;
    int32_t FServerAddress = 0;

    // Everything back to a fresh reply; the data buffer is emptied and its storage released.
    void Clear();
    // Something must still be fetched and no error was reported.
    bool IsMoreData() const { return FMoreData != rtNone && FError == 0; }
    // Number of elements when FValue is an array, else 0.
    int32_t Count() const;
    // Text of FError.
    std::string ErrorMessage() const;
    // The data buffer as spaced hexadecimal.
    std::string ToString() const { return FData.ToString(); }

    // Accessors.
    uint8_t GetCommand() const { return FCommand; }
    bool GetComplete() const { return FComplete; }
    int16_t GetError() const { return FError; }
    const TDlmsValue& GetValue() const { return FValue; }
    TQxByteBuffer& GetData() { return FData; }
    uint8_t GetMoreData() const { return FMoreData; }
    uint8_t GetFrameId() const { return FFrameId; }
    int32_t GetTotalCount() const { return FTotalCount; }

    // Block numbers of general block transfer, kept in full so that consecutive numbering is checked
    // beyond 255; FBlockNumber and FBlockNumberAck hold their low 8 bits.
    uint16_t FGbtBlockNumber = 0;
    uint16_t FGbtBlockNumberAck = 0;
    // Answer to a get- or read-request with list: one entry per requested item, in order, 0 for an item
    // that delivered a value and the data-access-result of one that failed. FValue holds only the values
    // that arrived, so this is what ties each value back to its item.
    std::vector<int16_t> FListResults;
    // Where the PDU being assembled starts in FData.
    int32_t FPduStart = 0;
};

}  // namespace dlms
