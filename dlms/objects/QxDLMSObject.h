// TQxDLMSObject: the base of every COSEM object the client knows (from the meter's object list,
// the configuration or an object-list cache file).
//
// An object holds the attribute values last received, the DLMS type seen per attribute and the
// access rights from the object list. Received values arrive through SetValue; GetValues gives
// every attribute for display (position index - 1). Subclasses per interface class override
// what their class needs; the base raises a general error naming the operation.
//
// Errors: std::runtime_error for general errors ("GetValue not implemented.", "Invalid attribute
// Index.", ...), TQxDLMSException "Invalid Logical Name." for a malformed logical name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dlms/DataType.h"
#include "dlms/DlmsValue.h"
#include "dlms/objects/ObjectType.h"
#include "dlms/objects/QxAttributeCollection.h"

namespace dlms {

class TQxDLMSObject;
class TQxDLMSObjectCollection;
class TQxDLMSSettings;

// Argument of GetValue, SetValue and Invoke.
class TValueEventArgs {
public:
    TValueEventArgs() = default;
    TValueEventArgs(TQxDLMSSettings* settings, TDlmsValue parameters, uint8_t selector,
                    int32_t index, TQxDLMSObject* target)
        : FTarget(target), FIndex(index), FSelector(selector),
          FParameters(std::move(parameters)), FSettings(settings) {}
    // Convenience for storing a value: target, index and value.
    TValueEventArgs(TQxDLMSObject* target, int32_t index, TDlmsValue value,
                    TQxDLMSSettings* settings = nullptr)
        : FTarget(target), FIndex(index), FValue(std::move(value)), FSettings(settings) {}

    TQxDLMSObject* FTarget = nullptr;
    int32_t FIndex = 0;               // attribute or method index
    TDlmsValue FValue;
    bool FHandled = false;
    uint8_t FSelector = 0;            // selective-access selector
    TDlmsValue FParameters;           // selective-access parameters (profile columns)
    uint8_t FError = 0;               // data-access-result to report
    bool FAction = false;
    bool FSkipMaxPduSize = false;
    bool FByteArray = false;
    uint16_t FRowToPdu = 0;
    uint32_t FRowBeginIndex = 0;
    uint32_t FRowEndIndex = 0;
    uint32_t FInvokeId = 0;
    TQxDLMSSettings* FSettings = nullptr;  // not owned; may be none
    uint8_t FWindowSize = 0;
};

class TQxDLMSObject {
public:
    TQxDLMSObject() = default;
    explicit TQxDLMSObject(uint16_t classId) : FObjectType(classId) {}
    // Checks that a non-empty logical name is six dot-separated decimal groups 0..255, else
    // TQxDLMSException "Invalid Logical Name.".
    TQxDLMSObject(uint16_t classId, uint16_t shortName, const std::string& logicalName);
    virtual ~TQxDLMSObject() = default;
    TQxDLMSObject(const TQxDLMSObject&) = delete;
    TQxDLMSObject& operator=(const TQxDLMSObject&) = delete;

    // --- virtual operations ------------------------------------------------------------------
    virtual TDlmsValue GetValue(TValueEventArgs& e);
    virtual void SetValue(TValueEventArgs& e);
    virtual TBytes Invoke(TValueEventArgs& e);
    // True when the attribute's access is NoAccess (the object keeps no read times).
    virtual bool IsAttributeRead(int32_t index) const;
    virtual bool CanReadAttribute(int32_t index) const;
    virtual std::vector<int32_t> GetAttributeIndexToRead(bool all) const;
    virtual int32_t GetAttributeCount() const;
    virtual int32_t GetMethodCount() const;
    virtual TDataType GetDataType(int32_t index) const;
    virtual TDataType GetUIDataType(int32_t index) const;
    virtual std::vector<TDlmsValue> GetValues() const;
    // Short name and description when the short name is not 0, else logical name and description.
    virtual std::string ToString() const;

    // --- fields and settings -----------------------------------------------------------------
    // The short name (UInt16) when not 0, else the logical name (String).
    TDlmsValue GetName() const;
    // ReadWrite when the attribute has no settings (none are created by asking).
    TAccessMode GetAccess(int32_t index) const;
    void SetAccess(int32_t index, TAccessMode mode);
    int32_t GetMethodAccess(int32_t index) const;
    void SetMethodAccess(int32_t index, int32_t mode);
    void SetDataType(int32_t index, TDataType type);
    void SetUIDataType(int32_t index, TDataType type);

    uint16_t GetObjectType() const { return FObjectType; }
    void SetObjectType(uint16_t v) { FObjectType = v; }
    uint16_t GetShortName() const { return FShortName; }
    void SetShortName(uint16_t v) { FShortName = v; }
    const std::string& GetLogicalName() const { return FLogicalName; }
    void SetLogicalName(std::string v) { FLogicalName = std::move(v); }
    int32_t GetVersion() const { return FVersion; }
    void SetVersion(int32_t v) { FVersion = v; }
    const std::string& GetDescription() const { return FDescription; }
    void SetDescription(std::string v) { FDescription = std::move(v); }
    TQxAttributeCollection& GetAttributes() { return FAttributes; }
    const TQxAttributeCollection& GetAttributes() const { return FAttributes; }
    TQxAttributeCollection& GetMethodAttributes() { return FMethodAttributes; }
    const TQxAttributeCollection& GetMethodAttributes() const { return FMethodAttributes; }
    // The collection the object was listed in (not owned; may be none).
    TQxDLMSObjectCollection* GetParent() const { return FParent; }
    void SetParent(TQxDLMSObjectCollection* v) { FParent = v; }

    // --- logical names -----------------------------------------------------------------------
    static TBytes GetLogicalName(const std::string& text);
    static std::string toLogicalName(const TBytes& bytes);
    // Whether text is six dot-separated decimal groups of 0..255.
    static bool IsValidLogicalName(const std::string& text);

    std::string FDescription;
    TQxAttributeCollection FAttributes;
    TQxAttributeCollection FMethodAttributes;
    uint16_t FObjectType = otNone;
    uint16_t FShortName = 0;
    std::string FLogicalName;
    int32_t FVersion = 0;

protected:
    // Attribute 1 of every class: the logical name from the received bytes (six bytes; empty
    // bytes give 0.0.0.0.0.0), or from a value's text. A text that is neither empty nor six
    // groups of 0..255 raises TQxDLMSException "Invalid Logical Name." and keeps the old name.
    void SetLogicalNameFromValue(const TDlmsValue& value);
    // The settings' type of the attribute (0 when none), without range check.
    TDataType StoredType(int32_t index) const;
    TDataType StoredUIType(int32_t index) const;
    // Common read-order rule: listed when all, or not read yet and readable.
    bool WantsRead(bool all, int32_t index) const {
        return all || (!IsAttributeRead(index) && CanReadAttribute(index));
    }

    TQxDLMSObjectCollection* FParent = nullptr;
};

}  // namespace dlms
