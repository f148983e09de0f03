// TQxDLMSClock (class 8): the meter's clock.
//   1 logical name, 2 time (octet-string of 12, shown as date-time), 3 time zone (long, minutes),
//   4 status (unsigned), 5 and 6 begin and end of daylight saving (date-time), 7 deviation
//   (integer, minutes), 8 enabled (boolean), 9 clock base (enum); 6 methods.
// Time attribute as received, 2024-03-31 02:00:00 deviation -120, summer time:
//   09 0C 07 E8 03 1F 07 02 00 00 00 FF 88 80
#pragma once

#include <memory>

#include "dlms/QxDateTime.h"
#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

enum TClockBase : uint8_t {
    cbNone = 0,
    cbCrystal = 1,
    cbFrequency50 = 2,
    cbFrequency60 = 3,
    cbGPS = 4,
    cbRadio = 5,
};

class TQxDLMSClock : public TQxDLMSObject {
public:
    TQxDLMSClock() : TQxDLMSObject(otClock) {}
    TQxDLMSClock(const std::string& logicalName, uint16_t shortName)
        : TQxDLMSObject(otClock, shortName, logicalName) {}

    TDlmsValue GetValue(TValueEventArgs& e) override;
    // 2, 5, 6: empty gives a date-time holding 1900-01-01 00:00; bytes are decoded (12 bytes a
    // date-time, 5 a date, 4 a time; other lengths raise the codec's error); a date-time object
    // is kept as it is. 3, 4, 7, 9: integer form, a value that does not fit the field raising
    // "SetValue failed. Value out of range."; 8: Boolean.
    void SetValue(TValueEventArgs& e) override;
    TBytes Invoke(TValueEventArgs& e) override;
    std::vector<int32_t> GetAttributeIndexToRead(bool all) const override;
    int32_t GetAttributeCount() const override { return 9; }
    int32_t GetMethodCount() const override { return 6; }
    TDataType GetDataType(int32_t index) const override;
    TDataType GetUIDataType(int32_t index) const override;
    std::vector<TDlmsValue> GetValues() const override;

    std::shared_ptr<TQxDateTime> FTime;
    int32_t FTimeZone = 0;
    uint8_t FStatus = 0;
    std::shared_ptr<TQxDateTime> FBegin;
    std::shared_ptr<TQxDateTime> FEnd;
    int32_t FDeviation = 0;
    bool FEnabled = false;
    TClockBase FClockBase = cbNone;

private:
    static std::shared_ptr<TQxDateTime> ToDateTime(const TDlmsValue& value);
};

}  // namespace dlms
