/*
 * Extends the register with a status and a capture time. It handles attributes 4 and 5 itself and
 * passes every other index to TQxDLMSRegister. ToLocalTime converts each accepted form of a
 * received time into local platform time, and the demand register uses it for its own two times as
 * well.
 */
#include "dlms/objects/QxDLMSExtendedRegister.h"

#include <stdexcept>

#include "dlms/QxCommon.h"
#include "dlms/QxDateTime.h"
#include "dlms/objects/QxObjectErrors.h"

namespace dlms {

// Both constructors build a register and then overwrite the object type, so the object reports
// class 4.
TQxDLMSExtendedRegister::TQxDLMSExtendedRegister() { FObjectType = otExtendedRegister; }

TQxDLMSExtendedRegister::TQxDLMSExtendedRegister(const std::string& logicalName,
                                                 uint16_t shortName)
    : TQxDLMSRegister(logicalName, shortName) {
    FObjectType = otExtendedRegister;
}

TDateTime TQxDLMSExtendedRegister::ToLocalTime(const TDlmsValue& value) {
    switch (value.Kind()) {
    case TValueKind::Empty:
        return TQxDateTime::MinDateTime();
    case TValueKind::Bytes: {
        const TDlmsValue decoded = TQxCommon::ChangeType(value.AsBytes(), dtDateTime);
        // A decode that gives no date-time object, or a null one, raises the same error as an
        // unsupported kind.
        if (decoded.Kind() != TValueKind::QxDateTime || !decoded.AsQxDateTime())
            throw std::runtime_error("SetValue failed. Invalid date-time value.");
        return decoded.AsQxDateTime()->LocalValue();
    }
    case TValueKind::QxDateTime:
        if (!value.AsQxDateTime())
            throw std::runtime_error("SetValue failed. Invalid date-time value.");
        return value.AsQxDateTime()->LocalValue();
    case TValueKind::DateTime: case TValueKind::Date: case TValueKind::Time:
        return value.AsDateTime();
    default:
        throw std::runtime_error("SetValue failed. Invalid date-time value.");
    }
}

TDlmsValue TQxDLMSExtendedRegister::GetValue(TValueEventArgs& e) {
    switch (e.FIndex) {
    // The status is returned exactly as it was set, with no integer conversion.
    case 4: return FStatus;
    case 5: return TDlmsValue::PlatformDateTime(FCaptureTime);
    default: return TQxDLMSRegister::GetValue(e);
    }
}

void TQxDLMSExtendedRegister::SetValue(TValueEventArgs& e) {
    switch (e.FIndex) {
    case 4: FStatus = e.FValue; break;
    case 5: FCaptureTime = ToLocalTime(e.FValue); break;
    default: TQxDLMSRegister::SetValue(e);
    }
}

TBytes TQxDLMSExtendedRegister::Invoke(TValueEventArgs& e) {
    // Method 1 empties FValue and stamps FCaptureTime with NowLocal().
    if (e.FIndex != 1) RaiseInvokeIndex();
    FValue = TDlmsValue();
    FCaptureTime = NowLocal();
    return {};
}

std::vector<int32_t> TQxDLMSExtendedRegister::GetAttributeIndexToRead(bool all) const {
    // The register's own indexes come first, and 4 and 5 are appended after them.
    std::vector<int32_t> list = TQxDLMSRegister::GetAttributeIndexToRead(all);
    for (int32_t i : {4, 5})
        if (WantsRead(all, i)) list.push_back(i);
    return list;
}

TDataType TQxDLMSExtendedRegister::GetDataType(int32_t index) const {
    switch (index) {
    case 4: return StoredType(4);
    case 5: return dtDateTime;
    default: return TQxDLMSRegister::GetDataType(index);
    }
}

TDataType TQxDLMSExtendedRegister::GetUIDataType(int32_t index) const {
    // StoredUIType is used for every index without going through the register's GetUIDataType;
    // only a capture time with no recorded display type defaults to date-time.
    const TDataType stored = StoredUIType(index);
    if (stored == dtNullData && index == 5) return dtDateTime;
    return stored;
}

std::vector<TDlmsValue> TQxDLMSExtendedRegister::GetValues() const {
    std::vector<TDlmsValue> values = TQxDLMSRegister::GetValues();
    values.push_back(FStatus);
    values.push_back(TDlmsValue::PlatformDateTime(FCaptureTime));
    return values;
}

}  // namespace dlms
