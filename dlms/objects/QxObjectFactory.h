// CreateObject: a new object of the class that a class id names.
//
// Data (1), register (3), extended register (4), demand register (5), profile generic (7), clock
// (8), the two association classes (12, 15) and the interface classes of QxDLMSInterfaceClasses.h
// have classes of their own here. Every other id, including the classes that the object model lists
// but does not build yet, gives a plain TQxDLMSObject carrying the id: such an object keeps its
// class id, logical name, version and access rights, so object lists and cache files that name
// it still parse and save, but it stores no attribute values (SetValue raises
// "SetValue not implemented.").
#pragma once

#include <cstdint>
#include <memory>

#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

std::unique_ptr<TQxDLMSObject> CreateObject(uint16_t classId);

}  // namespace dlms
