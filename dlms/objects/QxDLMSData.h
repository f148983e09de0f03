// TQxDLMSData (class 1): one value of any type.
//   attribute 1 logical name (octet-string), 2 value (the type received or declared).
#pragma once

#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

class TQxDLMSData : public TQxDLMSObject {
public:
    TQxDLMSData() : TQxDLMSObject(otData) {}
    TQxDLMSData(const std::string& logicalName, uint16_t shortName)
        : TQxDLMSObject(otData, shortName, logicalName) {}

    TDlmsValue GetValue(TValueEventArgs& e) override;
    void SetValue(TValueEventArgs& e) override;
    std::vector<int32_t> GetAttributeIndexToRead(bool all) const override;
    int32_t GetAttributeCount() const override { return 2; }
    int32_t GetMethodCount() const override { return 0; }
    // 2: the stored type, else the type deduced from the value held.
    TDataType GetDataType(int32_t index) const override;
    std::vector<TDlmsValue> GetValues() const override;

    TDlmsValue FValue;
};

}  // namespace dlms
