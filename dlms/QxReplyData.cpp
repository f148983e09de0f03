/*
 * Resets a reply, counts the elements of its decoded value, and turns its error code into text.
 */
#include "dlms/QxReplyData.h"

#include "dlms/QxDLMS.h"

namespace dlms {

// Clear leaves FFrameId, InvokeId, FBlockNumber, FBlockNumberAck and both addresses untouched.
void TQxReplyData::Clear()
{
    FMoreData = rtNone;
    FCommand = 0;
    FCipheredCommand = 0;
    FCommandType = 0;
    FError = 0;
    FTotalCount = 0;
    FReadPosition = 0;
    FPacketLength = 0;
    FDataType = dtNullData;
    FCipherIndex = 0;
    FTime = 0;
    FStreaming = false;
    FWindowSize = 0;
    FValue = TDlmsValue();
    FData.SetCapacity(0);
    FComplete = false;
    FGbtBlockNumber = 0;
    FGbtBlockNumberAck = 0;
    FListResults.clear();
    FPduStart = 0;
}

// A null or scalar value gives 0.
int32_t TQxReplyData::Count() const
{
    return FValue.IsArray() ? static_cast<int32_t>(FValue.AsArray().size()) : 0;
}

std::string TQxReplyData::ErrorMessage() const
{
    return TQxDLMS::ErrorCodeToString(FError);
}

}  // namespace dlms
