// TQxDLMSExtendedRegister (class 4): a register with a status and the time the value was
// captured.
//   attributes 1..3 as the register, 4 status (the type received), 5 capture time (date-time,
//   usually an octet-string of 12 bytes, kept as local platform time); method 1 reset.
#pragma once

#include "dlms/DateTimeValue.h"
#include "dlms/objects/QxDLMSRegister.h"

namespace dlms {

class TQxDLMSExtendedRegister : public TQxDLMSRegister {
public:
    TQxDLMSExtendedRegister();
    TQxDLMSExtendedRegister(const std::string& logicalName, uint16_t shortName);

    TDlmsValue GetValue(TValueEventArgs& e) override;
    void SetValue(TValueEventArgs& e) override;
    TBytes Invoke(TValueEventArgs& e) override;
    std::vector<int32_t> GetAttributeIndexToRead(bool all) const override;
    int32_t GetAttributeCount() const override { return 5; }
    int32_t GetMethodCount() const override { return 1; }
    TDataType GetDataType(int32_t index) const override;
    TDataType GetUIDataType(int32_t index) const override;
    std::vector<TDlmsValue> GetValues() const override;

    // A received time as local platform time: empty gives MinDateTime; 12 bytes (or 5 for a
    // date) are decoded and taken to local time; a date-time object gives its local time; a
    // platform date-time is taken as it is. Any other value raises std::runtime_error
    // "SetValue failed. Invalid date-time value.".
    static TDateTime ToLocalTime(const TDlmsValue& value);

    TDlmsValue FStatus;
    TDateTime FCaptureTime = 0;
};

}  // namespace dlms
