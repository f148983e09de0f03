/*
 * Holds a class 1 object: the logical name and one value kept exactly as it was set. GetValue and
 * SetValue route attribute 1 to the name and attribute 2 to FValue, and any other index raises the
 * matching index error.
 */
#include "dlms/objects/QxDLMSData.h"

#include "dlms/QxCommon.h"
#include "dlms/objects/QxObjectErrors.h"

namespace dlms {

TDlmsValue TQxDLMSData::GetValue(TValueEventArgs& e) {
    if (e.FIndex == 1) return LogicalNameBytes(FLogicalName);
    if (e.FIndex == 2) return FValue;
    RaiseGetValueIndex();
}

void TQxDLMSData::SetValue(TValueEventArgs& e) {
    if (e.FIndex == 1)
        SetLogicalNameFromValue(e.FValue);
    else if (e.FIndex == 2)
        FValue = e.FValue;
    else
        RaiseSetValueIndex();
}

std::vector<int32_t> TQxDLMSData::GetAttributeIndexToRead(bool all) const {
    std::vector<int32_t> list;
    if (all || FLogicalName.empty()) list.push_back(1);
    if (WantsRead(all, 2)) list.push_back(2);
    return list;
}

TDataType TQxDLMSData::GetDataType(int32_t index) const {
    if (index == 1) return dtOctetString;
    if (index == 2) {
        const TDataType stored = StoredType(2);
        // When no type was recorded for attribute 2 but a value is held, TQxCommon deduces the
        // type from the value itself; an empty FValue still reports the stored dtNullData.
        if (stored == dtNullData && !FValue.IsEmpty()) return TQxCommon::GetDLMSDataType(FValue);
        return stored;
    }
    RaiseGetDataTypeIndex();
}

// Gives the name as text, then the value as it is held.
std::vector<TDlmsValue> TQxDLMSData::GetValues() const { return {TDlmsValue(FLogicalName), FValue}; }

}  // namespace dlms
