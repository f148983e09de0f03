/*
 * Maps the clock's nine attributes between wire values and typed fields. SetValue converts
 * date-time attributes through ToDateTime and numeric ones through range-checked integer
 * conversion, while GetValue and GetValues read the fields back. Date-time fields are shared
 * pointers, and an unset one reads back as an empty value. Invoke only checks the method index and
 * changes nothing.
 */
#include "dlms/objects/QxDLMSClock.h"

#include <stdexcept>

#include "dlms/QxCommon.h"
#include "dlms/objects/QxObjectErrors.h"

namespace dlms {

namespace {

TDlmsValue DateTimeValue(const std::shared_ptr<TQxDateTime>& v) {
    // A null pointer gives null data rather than a default date.
    return v ? TDlmsValue(v) : TDlmsValue();
}

int32_t ToInt32(const TDlmsValue& v) {
    // The limits are those of the target field, so an out-of-range value raises an error instead
    // of wrapping.
    return static_cast<int32_t>(IntegerForm(v, INT32_MIN, INT32_MAX));
}

uint8_t ToUInt8(const TDlmsValue& v) { return static_cast<uint8_t>(IntegerForm(v, 0, 255)); }

}  // namespace

std::shared_ptr<TQxDateTime> TQxDLMSClock::ToDateTime(const TDlmsValue& value) {
    switch (value.Kind()) {
    case TValueKind::Empty:
        // A set of attribute 2, 5 or 6 either throws or stores a non-null pointer, because every
        // return path here yields an object.
        return std::make_shared<TQxDateTime>(TQxDateTime::MinDateTime());
    case TValueKind::Bytes: {
        const TDlmsValue decoded = TQxCommon::ChangeType(value.AsBytes(), dtDateTime);
        if (decoded.Kind() == TValueKind::QxDateTime && decoded.AsQxDateTime())
            return decoded.AsQxDateTime();
        // Bytes that decode to anything other than a non-null date-time fall through to the
        // runtime_error.
        break;
    }
    case TValueKind::QxDateTime:
        if (value.AsQxDateTime()) return value.AsQxDateTime();
        break;
    case TValueKind::DateTime: case TValueKind::Date: case TValueKind::Time:
        // Negative values are rejected and reach the runtime_error.
        if (value.AsDateTime() >= 0) return std::make_shared<TQxDateTime>(value.AsDateTime());
        break;
    default:
        break;
    }
    throw std::runtime_error("SetValue failed. Invalid date-time value.");
}

TDlmsValue TQxDLMSClock::GetValue(TValueEventArgs& e) {
    switch (e.FIndex) {
    case 1: return LogicalNameBytes(FLogicalName);
    case 2: return DateTimeValue(FTime);
    // Time zone and deviation are held as int32 but encoded at wire width, long for time zone and
    // integer for deviation.
    case 3: return TDlmsValue(static_cast<int16_t>(FTimeZone));
    case 4: return TDlmsValue(FStatus);
    case 5: return DateTimeValue(FBegin);
    case 6: return DateTimeValue(FEnd);
    case 7: return TDlmsValue(static_cast<int8_t>(FDeviation));
    case 8: return TDlmsValue(FEnabled);
    case 9: return TDlmsValue(static_cast<uint8_t>(FClockBase));
    default: RaiseGetValueIndex();
    }
}

void TQxDLMSClock::SetValue(TValueEventArgs& e) {
    const TDlmsValue& v = e.FValue;
    switch (e.FIndex) {
    case 1: SetLogicalNameFromValue(v); break;
    case 2: FTime = ToDateTime(v); break;
    case 3: FTimeZone = ToInt32(v); break;
    case 4: FStatus = ToUInt8(v); break;
    case 5: FBegin = ToDateTime(v); break;
    case 6: FEnd = ToDateTime(v); break;
    case 7: FDeviation = ToInt32(v); break;
    // Empty is read as false rather than raising.
    case 8: FEnabled = v.IsEmpty() ? false : v.AsBool(); break;
    case 9: FClockBase = static_cast<TClockBase>(ToUInt8(v)); break;
    default: RaiseSetValueIndex();
    }
}

TBytes TQxDLMSClock::Invoke(TValueEventArgs& e) {
    // Indexes 1 to 6 match GetMethodCount and return empty bytes without touching the clock.
    if (e.FIndex < 1 || e.FIndex > 6) RaiseInvokeIndex();
    return {};
}

std::vector<int32_t> TQxDLMSClock::GetAttributeIndexToRead(bool all) const {
    std::vector<int32_t> list;
    if (all || FLogicalName.empty()) list.push_back(1);
    for (int32_t i = 2; i <= 9; ++i)
        if (WantsRead(all, i)) list.push_back(i);
    return list;
}

TDataType TQxDLMSClock::GetDataType(int32_t index) const {
    switch (index) {
    case 1: case 2: return dtOctetString;
    case 3: return dtLong;
    case 4: return dtUnsigned;
    case 5: case 6: return dtDateTime;
    case 7: return dtInteger;
    case 8: return dtBoolean;
    case 9: return dtEnum;
    default: RaiseGetDataTypeIndex();
    }
}

TDataType TQxDLMSClock::GetUIDataType(int32_t index) const {
    const TDataType stored = StoredUIType(index);
    // When no UI type is stored, the time and both daylight-saving bounds are shown as date-time,
    // even though GetDataType gives octet-string for attribute 2.
    if (stored == dtNullData && (index == 2 || index == 5 || index == 6)) return dtDateTime;
    return stored;
}

std::vector<TDlmsValue> TQxDLMSClock::GetValues() const {
    // The nine values come in attribute order; the logical name goes as a string here, while
    // GetValue returns its bytes.
    return {TDlmsValue(FLogicalName), DateTimeValue(FTime),        TDlmsValue(FTimeZone),
            TDlmsValue(FStatus),      DateTimeValue(FBegin),       DateTimeValue(FEnd),
            TDlmsValue(FDeviation),   TDlmsValue(FEnabled),
            TDlmsValue(static_cast<uint8_t>(FClockBase))};
}

}  // namespace dlms
