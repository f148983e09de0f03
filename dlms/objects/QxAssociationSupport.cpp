/*
 * Gives both association classes their shared helpers: the object collection in which to resolve
 * object-list entries, and the limits and counts of attribute and method ids. It also writes array
 * or structure headers and logical names. When a class has no fixed count, the count helpers fall
 * back to the highest configured index. A std::runtime_error from GetAttributeCount or
 * GetMethodCount is taken as the sign of such a class.
 */
#include "dlms/objects/QxAssociationSupport.h"

#include <algorithm>
#include <stdexcept>

#include "dlms/QxCommon.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxExceptions.h"
#include "dlms/objects/QxObjectErrors.h"

namespace dlms {

// The settings' objects win when both exist. Otherwise the parent getter's result is returned as
// it is, and callers such as SetValue of attribute 2 test the result for nullptr.
TQxDLMSObjectCollection* ClientObjects(const TValueEventArgs& e, const TQxDLMSObject& self) {
    if (e.FSettings != nullptr && e.FSettings->GetObjects() != nullptr)
        return e.FSettings->GetObjects();
    return self.GetParent();
}

namespace {

// Gives the highest FIndex among the entries, capped at kMaxAccessId. An empty collection gives 0,
// and entries 2 and 300 give 255.
int32_t HighestIndex(const TQxAttributeCollection& c) {
    int32_t highest = 0;
    for (std::size_t i = 0; i < c.Count(); ++i) highest = std::max(highest, c[i].FIndex);
    return std::min(highest, kMaxAccessId);
}

template <typename Count>
int32_t IdLimit(Count count) {
    // A count below 0 becomes 0 and one above 255 becomes 255. A class whose count getter throws
    // std::runtime_error gets the full 255.
    try {
        return std::clamp(count(), 0, kMaxAccessId);
    } catch (const std::runtime_error&) {
        return kMaxAccessId;
    }
}

}  // namespace

int32_t AttributeIdLimit(const TQxDLMSObject& object) {
    return IdLimit([&] { return object.GetAttributeCount(); });
}

int32_t MethodIdLimit(const TQxDLMSObject& object) {
    return IdLimit([&] { return object.GetMethodCount(); });
}

// A count reported by the class is returned uncapped; only the fallback through HighestIndex is
// capped.
int32_t AttributeCountOf(const TQxDLMSObject& object) {
    try {
        return object.GetAttributeCount();
    } catch (const std::runtime_error&) {
        return HighestIndex(object.GetAttributes());
    }
}

int32_t MethodCountOf(const TQxDLMSObject& object) {
    try {
        return object.GetMethodCount();
    } catch (const std::runtime_error&) {
        return HighestIndex(object.GetMethodAttributes());
    }
}

void WriteHeader(TQxByteBuffer& buffer, uint8_t tag, uint32_t count) {
    buffer.SetUInt8(tag);
    TQxCommon::SetObjectCount(count, buffer);
}

void WriteLogicalName(TQxByteBuffer& buffer, const std::string& logicalName) {
    TQxCommon::SetData(buffer, dtOctetString, LogicalNameBytes(logicalName));
}

const TDlmsValue::TArray& StructureField(const TDlmsValue& value, std::size_t minimum) {
    if (!value.IsArray() || value.AsArray().size() < minimum)
        throw TQxDLMSException("Invalid structure format.");
    return value.AsArray();
}

}  // namespace dlms
