// TObjectType: the interface class ids the object model knows, with the object-type names used
// in object-list files ("QxDLMSRegister" for 3, ...), and the names of unit codes.
//
// A class id whose name is "Manufacturer specific" (any id not listed) or whose class is generic
// makes the factory create a plain TQxDLMSObject carrying the id (see QxObjectFactory.h).
#pragma once

#include <cstdint>
#include <string>

namespace dlms {

enum TObjectType : uint16_t {
    otNone = 0,
    otData = 1,
    otSmtpSetup = 2,
    otRegister = 3,
    otExtendedRegister = 4,
    otDemandRegister = 5,
    otRegisterActivation = 6,
    otProfileGeneric = 7,
    otClock = 8,
    otScriptTable = 9,
    otSchedule = 10,
    otSpecialDaysTable = 11,
    otAssociationShortName = 12,
    otAssociationLogicalName = 15,
    otSapAssignment = 17,
    otImageTransfer = 18,
    otIecLocalPortSetup = 19,
    otActivityCalendar = 20,
    otRegisterMonitor = 21,
    otActionSchedule = 22,
    otIecHdlcSetup = 23,
    otIecTwistedPairSetup = 24,
    otMBusSlavePortSetup = 25,
    otUtilityTables = 26,
    otModemConfiguration = 27,
    otAutoAnswer = 28,
    otAutoConnect = 29,
    otPushSetup = 40,
    otTcpUdpSetup = 41,
    otIp4Setup = 42,
    otMacAddressSetup = 43,
    otPppSetup = 44,
    otGprsSetup = 45,
    otGSMDiagnostic = 47,
    otIp6Setup = 48,
    otMessageHandler = 60,
    otRegisterTable = 61,
    otCompactData = 62,
    otStatusMapping = 63,
    otSecuritySetup = 64,
    otParameterMonitor = 65,
    otDisconnectControl = 70,
    otLimiter = 71,
    otMBusClient = 72,
    otWirelessModeQchannel = 73,
    otMBusMasterPortSetup = 74,
    otLlcSscsSetup = 80,
    otPrimeNbOfdmPlcPhysicalLayerCounters = 81,
    otPrimeNbOfdmPlcMacSetup = 82,
    otPrimeNbOfdmPlcMacFunctionalParameters = 83,
    otPrimeNbOfdmPlcMacCounters = 84,
    otPrimeNbOfdmPlcMacNetworkAdministrationData = 85,
    otPrimeNbOfdmPlcApplicationsIdentification = 86,
    otEvent = 100,
    otRemoteDigitalControl = 101,
    otRemoteAnalogueControl = 102,
    otTunnel = 103,
    otAccount = 111,
    otCredit = 112,
    otCharge = 113,
    otTokenGateway = 115,
};

// Object-type name of a class id as written to object-list files: "QxDLMSRegister" for 3,
// "QxDLMSNone" for 0, "Manufacturer specific" for every id without a name (62 and 80..86
// among them, and every id not in the enumeration).
std::string ObjectTypeToString(uint16_t classId);

// Class id of an object-type name, compared exactly. Reading knows "QxDLMSCompactData" (62) and
// spells id 2 "QxDLMSSMTPSetup"; it does not know the names of 0, 73 and 100..103. Any other name
// raises std::runtime_error "Enum <name> not found".
uint16_t ObjectTypeValueOf(const std::string& name);

// True when the class id has a class of its own (not a generic object). Only such objects are
// written to object-list files, and only they count as known when an object list is parsed.
bool HasObjectClass(uint16_t classId);

// Name of a unit code ("ActiveEnergy" for 30); "" for a code not in the table.
std::string UnitName(uint8_t unit);

}  // namespace dlms
