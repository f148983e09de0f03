// TQxDLMSAssociationLogicalName (class 15, 0.0.40.0.0.255): the current association, with the
// object list the meter offers through it.
//   1 logical name, 2 object list (see QxObjectListParser.h), 3 associated partners
//   { client SAP (unsigned), server SAP (long-unsigned) }, 4 application context name,
//   5 xDLMS context info, 6 authentication mechanism name (see QxAssociationTypes.h), 7 secret,
//   8 association status (enum), 9 security setup reference, 10 user list { id, name }...,
//   11 current user { id, name }.
// Attributes: 8 for version 0, 9 for version 1, 11 from version 2; methods 4 below version 2,
// else 6.
//
// Storing the object list (attribute 2) looks each element up in the client's collection (the
// settings' objects, else the collection this object is listed in), applies the element's
// access rights and version to the object found and lists it; elements without an object are
// skipped. FObjectList does not own its objects: they belong to that collection.
#pragma once

#include <string>
#include <vector>

#include "dlms/objects/QxAssociationTypes.h"
#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

class TQxDLMSAssociationLogicalName : public TQxDLMSObject {
public:
    TQxDLMSAssociationLogicalName();
    explicit TQxDLMSAssociationLogicalName(const std::string& logicalName);

    TDlmsValue GetValue(TValueEventArgs& e) override;
    void SetValue(TValueEventArgs& e) override;
    TBytes Invoke(TValueEventArgs& e) override;
    std::vector<int32_t> GetAttributeIndexToRead(bool all) const override;
    int32_t GetAttributeCount() const override;
    int32_t GetMethodCount() const override;
    TDataType GetDataType(int32_t index) const override;
    std::vector<TDlmsValue> GetValues() const override;

    // Encoded access rights of one object: { attribute items { id, mode, null } for every
    // attribute of its class, method items { id, mode } for every method }.
    static void GetAccessRights(const TQxDLMSObject& object, TQxByteBuffer& buffer);

    std::vector<TQxDLMSObject*> FObjectList;  // not owned
    std::string FSecuritySetupReference;
    TAssociationStatus FAssociationStatus = NonAssociated;
    TBytes FSecret;
    TQxxDLMSContextType FXDLMSContextInfo;
    TQxAuthenticationMechanismName FAuthenticationMechanismName;
    TQxApplicationContextName FApplicationContextName;
    uint8_t FClientSAP = 0;
    uint16_t FServerSAP = 0;
    std::vector<std::string> FUserList;
    std::string FCurrentUser;
};

}  // namespace dlms
