// TQxDLMSDemandRegister (class 5): current and last average value over a period.
//   1 logical name, 2 current average value, 3 last average value, 4 scaler_unit
//   (02 02 0F <exponent> 16 <unit>), 5 status, 6 capture time, 7 start time of the current
//   period, 8 period (double-long-unsigned, seconds), 9 number of periods (long-unsigned);
//   methods 1 reset, 2 next period.
// Both averages are scaled like a register's value when they arrive.
#pragma once

#include "dlms/DateTimeValue.h"
#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

class TQxDLMSDemandRegister : public TQxDLMSObject {
public:
    TQxDLMSDemandRegister() : TQxDLMSObject(otDemandRegister) {}
    TQxDLMSDemandRegister(const std::string& logicalName, uint16_t shortName)
        : TQxDLMSObject(otDemandRegister, shortName, logicalName) {}

    TDlmsValue GetValue(TValueEventArgs& e) override;
    void SetValue(TValueEventArgs& e) override;
    TBytes Invoke(TValueEventArgs& e) override;
    std::vector<int32_t> GetAttributeIndexToRead(bool all) const override;
    int32_t GetAttributeCount() const override { return 9; }
    int32_t GetMethodCount() const override { return 2; }
    TDataType GetDataType(int32_t index) const override;
    TDataType GetUIDataType(int32_t index) const override;
    std::vector<TDlmsValue> GetValues() const override;

    // 10 raised to FScaler.
    double GetScaler() const;

    int32_t FScaler = 0;
    TDlmsValue FLastAverageValue;
    TDlmsValue FCurrentAverageValue;
    uint8_t FUnit = 0;
    uint32_t FPeriod = 0;
    uint32_t FNumberOfPeriods = 0;
    TDlmsValue FStatus;
    TDateTime FCaptureTime = 0;
    TDateTime FStartTimeCurrent = 0;
};

}  // namespace dlms
