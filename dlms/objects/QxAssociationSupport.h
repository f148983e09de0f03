// Helpers shared by the two association classes.
#pragma once

#include <algorithm>
#include <vector>

#include "dlms/QxByteBuffer.h"
#include "dlms/objects/QxDLMSObject.h"
#include "dlms/objects/QxDLMSObjectCollection.h"

namespace dlms {

// The collection objects are looked up in: the settings' objects, else the object's parent.
TQxDLMSObjectCollection* ClientObjects(const TValueEventArgs& e, const TQxDLMSObject& self);
// Largest attribute (method) id an access list may set for an object: its class's attribute (method)
// count, or kMaxAccessId for a class without one. Ids from a meter beyond it are ignored.
constexpr int32_t kMaxAccessId = 255;
int32_t AttributeIdLimit(const TQxDLMSObject& object);
int32_t MethodIdLimit(const TQxDLMSObject& object);
// Attribute count of an object's class; for a generic object the highest index with settings (at most
// kMaxAccessId).
int32_t AttributeCountOf(const TQxDLMSObject& object);
int32_t MethodCountOf(const TQxDLMSObject& object);
// Tag and length of an array/structure.
void WriteHeader(TQxByteBuffer& buffer, uint8_t tag, uint32_t count);
// Octet-string of the six bytes of a logical name.
void WriteLogicalName(TQxByteBuffer& buffer, const std::string& logicalName);
// A received structure's elements, with at least `minimum` of them (else "Invalid structure
// format.").
const TDlmsValue::TArray& StructureField(const TDlmsValue& value, std::size_t minimum);

}  // namespace dlms
