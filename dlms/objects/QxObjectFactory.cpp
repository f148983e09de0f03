/*
 * Maps a class id to a newly built object. The ids in the switch get their own classes. Any other
 * id goes next to CreateInterfaceObject, and when that yields no object, a plain TQxDLMSObject
 * carrying the id is built. Every path returns an object, so callers never receive an empty
 * pointer.
 */
#include "dlms/objects/QxObjectFactory.h"

#include "dlms/objects/QxDLMSAssociationLogicalName.h"
#include "dlms/objects/QxDLMSAssociationShortName.h"
#include "dlms/objects/QxDLMSClock.h"
#include "dlms/objects/QxDLMSData.h"
#include "dlms/objects/QxDLMSDemandRegister.h"
#include "dlms/objects/QxDLMSExtendedRegister.h"
#include "dlms/objects/QxDLMSInterfaceClasses.h"
#include "dlms/objects/QxDLMSProfileGeneric.h"
#include "dlms/objects/QxDLMSRegister.h"

namespace dlms {

std::unique_ptr<TQxDLMSObject> CreateObject(uint16_t classId) {
    switch (classId) {
    case otData: return std::make_unique<TQxDLMSData>();
    case otRegister: return std::make_unique<TQxDLMSRegister>();
    case otExtendedRegister: return std::make_unique<TQxDLMSExtendedRegister>();
    case otDemandRegister: return std::make_unique<TQxDLMSDemandRegister>();
    case otClock: return std::make_unique<TQxDLMSClock>();
    case otProfileGeneric: return std::make_unique<TQxDLMSProfileGeneric>();
    case otAssociationShortName: return std::make_unique<TQxDLMSAssociationShortName>();
    case otAssociationLogicalName: return std::make_unique<TQxDLMSAssociationLogicalName>();
    default:
        // An empty pointer from CreateInterfaceObject means it does not handle the id, and control
        // falls through to the generic object. Ids in the switch never reach this call.
        if (auto object = CreateInterfaceObject(classId)) return object;
        // Generic object (see the header): the listed classes without a class of their own yet,
        // and every class id the table does not know.
        return std::make_unique<TQxDLMSObject>(classId);
    }
}

}  // namespace dlms
