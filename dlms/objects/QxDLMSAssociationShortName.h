// TQxDLMSAssociationShortName (class 12, short name 0xFA00, 0.0.40.0.0.255): the association of
// a meter addressed by short names.
//   1 logical name, 2 object list { short name (long), class id, version, logical name }...,
//   3 access rights list { short name, attribute access items [, method access items] }...,
//   4 security setup reference.
// Attributes: 4 from version 2, else 2; 8 methods. FObjectList does not own its objects.
#pragma once

#include <vector>

#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

class TQxDLMSAssociationShortName : public TQxDLMSObject {
public:
    TQxDLMSAssociationShortName();

    TDlmsValue GetValue(TValueEventArgs& e) override;
    void SetValue(TValueEventArgs& e) override;
    TBytes Invoke(TValueEventArgs& e) override;
    std::vector<int32_t> GetAttributeIndexToRead(bool all) const override;
    int32_t GetAttributeCount() const override { return FVersion >= 2 ? 4 : 2; }
    int32_t GetMethodCount() const override { return 8; }
    TDataType GetDataType(int32_t index) const override;
    std::vector<TDlmsValue> GetValues() const override;

    // Applies a received access rights list to the objects of FObjectList (by short name).
    void UpdateAccessRights(const TDlmsValue& list);

    std::vector<TQxDLMSObject*> FObjectList;  // not owned
    TDlmsValue FSecuritySetupReference;
};

}  // namespace dlms
