/*
 * Base behaviour shared by the COSEM objects. It checks logical names and keeps per-attribute and
 * per-method settings (access, stored type, display type) in two attribute collections. Setters
 * create a settings entry when they first touch an index, but getters only look one up and fall
 * back to a default. The value, invoke and count operations throw until a subclass overrides them.
 */
#include "dlms/objects/QxDLMSObject.h"

#include <stdexcept>

#include "dlms/QxCommon.h"
#include "dlms/QxExceptions.h"

namespace dlms {

// Reads one decimal group per pass and then expects a dot or the end. Example: "1.0.1.8.0.255"
// reaches the end with groups 6 and passes. "1.0.1.8.0" ends at 5 groups and fails. "1.2.3.4.5."
// fails because the pass after the last dot finds no digits. An empty string fails at once.
bool TQxDLMSObject::IsValidLogicalName(const std::string& text) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        int value = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            // A fourth digit fails even when its value is small, so "0001" is refused, while "01"
            // is accepted as 1.
            if (++digits > 3 || value > 255) return false;
            ++i;
        }
        if (digits == 0) return false;
        ++groups;
        if (i == text.size()) return groups == 6;
        // A dot after the sixth group, or any other character, ends the check as invalid.
        if (text[i] != '.' || groups == 6) return false;
        ++i;
    }
}

// An empty logical name is accepted without a check; only non-empty text must pass
// IsValidLogicalName.
TQxDLMSObject::TQxDLMSObject(uint16_t classId, uint16_t shortName, const std::string& logicalName)
    : FObjectType(classId), FShortName(shortName) {
    if (!logicalName.empty() && !IsValidLogicalName(logicalName))
        throw TQxDLMSException("Invalid Logical Name.");
    FLogicalName = logicalName;
}

// The base class offers no attribute values; each interface class must override this, SetValue and
// Invoke.
TDlmsValue TQxDLMSObject::GetValue(TValueEventArgs&) {
    throw std::runtime_error("GetValue not implemented.");
}

void TQxDLMSObject::SetValue(TValueEventArgs&) {
    throw std::runtime_error("SetValue not implemented.");
}

TBytes TQxDLMSObject::Invoke(TValueEventArgs&) {
    throw std::runtime_error("Invoke not implemented.");
}

bool TQxDLMSObject::IsAttributeRead(int32_t index) const { return GetAccess(index) == NoAccess; }

bool TQxDLMSObject::CanReadAttribute(int32_t index) const { return GetAccess(index) != NoAccess; }

std::vector<int32_t> TQxDLMSObject::GetAttributeIndexToRead(bool) const {
    throw std::runtime_error("GetAttributeIndexToRead(All: Boolean) not implemented.");
}

int32_t TQxDLMSObject::GetAttributeCount() const {
    throw std::runtime_error("GetAttributeCount not implemented.");
}

int32_t TQxDLMSObject::GetMethodCount() const {
    throw std::runtime_error("GetMethodCount not implemented.");
}

// A missing settings entry gives dtNullData. The lookup never creates an entry, so asking about an
// index leaves the collection unchanged.
TDataType TQxDLMSObject::StoredType(int32_t index) const {
    const TQxDLMSAttributeSettings* s = FAttributes.Find(index);
    return s != nullptr ? s->FType : dtNullData;
}

TDataType TQxDLMSObject::StoredUIType(int32_t index) const {
    const TQxDLMSAttributeSettings* s = FAttributes.Find(index);
    return s != nullptr ? s->FUIType : dtNullData;
}

TDataType TQxDLMSObject::GetDataType(int32_t index) const { return StoredType(index); }

TDataType TQxDLMSObject::GetUIDataType(int32_t index) const { return StoredUIType(index); }

std::vector<TDlmsValue> TQxDLMSObject::GetValues() const {
    throw std::runtime_error("GetValues not implemented.");
}

std::string TQxDLMSObject::ToString() const {
    // Example: short name 8 and description "Sum" give "8 Sum". With short name 0 the logical name
    // takes its place.
    if (FShortName != 0) return std::to_string(FShortName) + " " + FDescription;
    return FLogicalName + " " + FDescription;
}

TDlmsValue TQxDLMSObject::GetName() const {
    if (FShortName != 0) return TDlmsValue(FShortName);
    return TDlmsValue(FLogicalName);
}

TAccessMode TQxDLMSObject::GetAccess(int32_t index) const {
    const TQxDLMSAttributeSettings* s = FAttributes.Find(index);
    // Attributes with no recorded settings count as ReadWrite, so CanReadAttribute is true for
    // them.
    return s != nullptr ? s->FAccess : ReadWrite;
}

void TQxDLMSObject::SetAccess(int32_t index, TAccessMode mode) {
    // FindOrAdd creates the entry on first use; its other fields keep whatever the new entry
    // starts with.
    FAttributes.FindOrAdd(index).FAccess = mode;
}

int32_t TQxDLMSObject::GetMethodAccess(int32_t index) const {
    const TQxDLMSAttributeSettings* s = FMethodAttributes.Find(index);
    // Method indexes without settings report 1.
    return s != nullptr ? s->FMethodAccess : 1;
}

void TQxDLMSObject::SetMethodAccess(int32_t index, int32_t mode) {
    FMethodAttributes.FindOrAdd(index).FMethodAccess = mode;
}

void TQxDLMSObject::SetDataType(int32_t index, TDataType type) {
    FAttributes.FindOrAdd(index).FType = type;
}

void TQxDLMSObject::SetUIDataType(int32_t index, TDataType type) {
    FAttributes.FindOrAdd(index).FUIType = type;
}

TBytes TQxDLMSObject::GetLogicalName(const std::string& text) {
    return TQxCommon::GetLogicalName(text);
}

std::string TQxDLMSObject::toLogicalName(const TBytes& bytes) {
    return TQxCommon::ToLogicalName(bytes);
}

void TQxDLMSObject::SetLogicalNameFromValue(const TDlmsValue& value) {
    // A value that is not an octet string is taken by its text; only what the constructor would
    // accept is stored, so a meter's odd reply cannot leave a name that the object-list file
    // later refuses.
    std::string text = TQxCommon::ToLogicalName(value);
    if (!text.empty() && !IsValidLogicalName(text)) throw TQxDLMSException("Invalid Logical Name.");
    FLogicalName = std::move(text);
}

}  // namespace dlms
