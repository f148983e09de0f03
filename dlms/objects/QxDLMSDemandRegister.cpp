/*
 * Keeps a class 5 demand register's attributes and translates between wire values and stored ones.
 * SetValue scales the two averages with the current scaler and turns the capture and start times
 * into local platform time. GetValue unscales the averages using the type recorded for each
 * attribute and rebuilds the scaler_unit structure. GetAttributeIndexToRead orders the reads so
 * that the scaler is known before either average arrives.
 */
#include "dlms/objects/QxDLMSDemandRegister.h"

#include <cstdint>

#include "dlms/objects/QxDLMSExtendedRegister.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectErrors.h"

namespace dlms {

double TQxDLMSDemandRegister::GetScaler() const { return TQxDLMSRegister::Scale(1.0, FScaler); }

TDlmsValue TQxDLMSDemandRegister::GetValue(TValueEventArgs& e) {
    switch (e.FIndex) {
    case 1: return LogicalNameBytes(FLogicalName);
    // The stored average is unscaled with FScaler and with the type recorded for attribute 2 when
    // the value arrived.
    case 2: return TQxDLMSRegister::UnscaleValue(FCurrentAverageValue, FScaler, StoredType(2));
    case 3: return TQxDLMSRegister::UnscaleValue(FLastAverageValue, FScaler, StoredType(3));
    case 4: return TQxDLMSRegister::EncodeScalerUnit(FScaler, FUnit);
    case 5: return FStatus;
    case 6: return TDlmsValue::PlatformDateTime(FCaptureTime);
    case 7: return TDlmsValue::PlatformDateTime(FStartTimeCurrent);
    case 8: return TDlmsValue(FPeriod);
    // Attribute 9 is long-unsigned on the wire, so the 32-bit count is narrowed to 16 bits here.
    case 9: return TDlmsValue(static_cast<uint16_t>(FNumberOfPeriods));
    default: RaiseGetValueIndex();
    }
}

void TQxDLMSDemandRegister::SetValue(TValueEventArgs& e) {
    const TDlmsValue& v = e.FValue;
    switch (e.FIndex) {
    case 1: SetLogicalNameFromValue(v); break;
    // While FScaler is still 0, because the scaler has not been read yet, the average is kept
    // exactly as received; otherwise ScaleValue applies the exponent.
    case 2: FCurrentAverageValue = FScaler != 0 ? TQxDLMSRegister::ScaleValue(v, FScaler) : v; break;
    case 3: FLastAverageValue = FScaler != 0 ? TQxDLMSRegister::ScaleValue(v, FScaler) : v; break;
    case 4: TQxDLMSRegister::ParseScalerUnit(v, FScaler, FUnit); break;
    case 5:
        // The integer form of an integer status (an unsigned 64-bit status above the signed
        // range stays unsigned); other kinds (bit strings) as they came.
        if (v.Kind() == TValueKind::UInt64)
            FStatus = TDlmsValue(v.AsUInt64());
        else
            FStatus = v.IsInteger() ? TDlmsValue(v.AsInt64()) : v;
        break;
    case 6: FCaptureTime = TQxDLMSExtendedRegister::ToLocalTime(v); break;
    case 7: FStartTimeCurrent = TQxDLMSExtendedRegister::ToLocalTime(v); break;
    // IntegerForm is given the bounds 0 and UINT32_MAX of the 32-bit field before the cast.
    case 8: FPeriod = static_cast<uint32_t>(IntegerForm(v, 0, UINT32_MAX)); break;
    case 9: FNumberOfPeriods = static_cast<uint32_t>(IntegerForm(v, 0, UINT32_MAX)); break;
    default: RaiseSetValueIndex();
    }
}

TBytes TQxDLMSDemandRegister::Invoke(TValueEventArgs& e) {
    // Reset (1) and next period (2) are accepted but change no attribute; any other method index
    // raises the Invoke error.
    if (e.FIndex < 1 || e.FIndex > 2) RaiseInvokeIndex();
    return {};
}

std::vector<int32_t> TQxDLMSDemandRegister::GetAttributeIndexToRead(bool all) const {
    std::vector<int32_t> list;
    if (all || FLogicalName.empty()) list.push_back(1);
    // The scaler comes before the values so that they can be scaled when they arrive.
    for (int32_t i : {4, 2, 3, 5, 6, 7, 8, 9})
        if (WantsRead(all, i)) list.push_back(i);
    return list;
}

TDataType TQxDLMSDemandRegister::GetDataType(int32_t index) const {
    switch (index) {
    case 1: return dtOctetString;
    // The averages and the status report whatever type was recorded for them when they were set.
    case 2: case 3: case 5: return StoredType(index);
    case 4: return dtStructure;
    case 6: case 7: return dtDateTime;
    case 8: return dtDoubleLongUnsigned;
    case 9: return dtLongUnsigned;
    default: RaiseGetDataTypeIndex();
    }
}

TDataType TQxDLMSDemandRegister::GetUIDataType(int32_t index) const {
    const TDataType stored = StoredUIType(index);
    // The capture and start times show as date-time unless another display type was recorded;
    // every other index returns the recorded type, dtNullData included.
    if (stored == dtNullData && (index == 6 || index == 7)) return dtDateTime;
    return stored;
}

// The averages come back in their scaled stored form, and the scaler_unit comes back as
// ScalerUnitText's text rather than the wire structure.
std::vector<TDlmsValue> TQxDLMSDemandRegister::GetValues() const {
    return {TDlmsValue(FLogicalName),
            FCurrentAverageValue,
            FLastAverageValue,
            TDlmsValue(TQxDLMSRegister::ScalerUnitText(FScaler, FUnit)),
            FStatus,
            TDlmsValue::PlatformDateTime(FCaptureTime),
            TDlmsValue::PlatformDateTime(FStartTimeCurrent),
            TDlmsValue(FPeriod),
            TDlmsValue(FNumberOfPeriods)};
}

}  // namespace dlms
