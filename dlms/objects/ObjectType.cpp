/*
 * Maps interface class ids to the object-type names written to object-list files and back, tells
 * whether an id has a class of its own, and names unit codes. Writing and the class check share
 * kTypes, searched by FindType. Reading uses the separate list kReadNames, so the name accepted
 * for an id need not be the one written for it. Unit names come from kUnits, indexed by the code,
 * and codes 254 and 255 are handled apart.
 */
#include "dlms/objects/ObjectType.h"

#include <stdexcept>

namespace dlms {

namespace {

// One row per listed class id. The ids are distinct, so the first match FindType returns is the
// only one.
struct TTypeRow {
    uint16_t Id;
    const char* Name;  // nullptr: no name of its own
    // Read only by HasObjectClass. Ids 80 to 86 have it set though they have no name; 62 has
    // neither.
    bool OwnClass;
};

// Written names, and whether the factory has a class of its own for the id.
const TTypeRow kTypes[] = {
    {0, "QxDLMSNone", false},
    {1, "QxDLMSData", true},
    {2, "QxDLMSSmtpSetup", false},
    {3, "QxDLMSRegister", true},
    {4, "QxDLMSExtendedRegister", true},
    {5, "QxDLMSDemandRegister", true},
    {6, "QxDLMSRegisterActivation", true},
    {7, "QxDLMSProfileGeneric", true},
    {8, "QxDLMSClock", true},
    {9, "QxDLMSScriptTable", true},
    {10, "QxDLMSSchedule", true},
    {11, "QxDLMSSpecialDaysTable", true},
    {12, "QxDLMSAssociationShortName", true},
    {15, "QxDLMSAssociationLogicalName", true},
    {17, "QxDLMSSapAssignment", true},
    {18, "QxDLMSImageTransfer", true},
    {19, "QxDLMSIecLocalPortSetup", true},
    {20, "QxDLMSActivityCalendar", true},
    {21, "QxDLMSRegisterMonitor", true},
    {22, "QxDLMSActionSchedule", true},
    {23, "QxDLMSIecHdlcSetup", true},
    {24, "QxDLMSIecTwistedPairSetup", true},
    {25, "QxDLMSMBusSlavePortSetup", true},
    {26, "QxDLMSUtilityTables", true},
    {27, "QxDLMSModemConfiguration", true},
    {28, "QxDLMSAutoAnswer", true},
    {29, "QxDLMSAutoConnect", true},
    {40, "QxDLMSPushSetup", true},
    {41, "QxDLMSTcpUdpSetup", true},
    {42, "QxDLMSIp4Setup", true},
    {43, "QxDLMSMacAddressSetup", true},
    {44, "QxDLMSPppSetup", true},
    {45, "QxDLMSGprsSetup", true},
    {47, "QxDLMSGSMDiagnostic", true},
    {48, "QxDLMSIp6Setup", true},
    {60, "QxDLMSMessageHandler", true},
    {61, "QxDLMSRegisterTable", false},
    {62, nullptr, false},  // compact data: read-only name, see kReadNames
    {63, "QxDLMSStatusMapping", false},
    {64, "QxDLMSSecuritySetup", true},
    {65, "QxDLMSParameterMonitor", true},
    {70, "QxDLMSDisconnectControl", true},
    {71, "QxDLMSLimiter", true},
    {72, "QxDLMSMBusClient", true},
    {73, "QxDLMSWirelessModeQchannel", false},
    {74, "QxDLMSMBusMasterPortSetup", true},
    {80, nullptr, true},
    {81, nullptr, true},
    {82, nullptr, true},
    {83, nullptr, true},
    {84, nullptr, true},
    {85, nullptr, true},
    {86, nullptr, true},
    {100, "QxDLMSEvent", false},
    {101, "QxDLMSRemoteDigitalControl", false},
    {102, "QxDLMSRemoteAnalogueControl", false},
    {103, "QxDLMSTunnel", false},
    {111, "QxDLMSAccount", true},
    {112, "QxDLMSCredit", true},
    {113, "QxDLMSCharge", true},
    {115, "QxDLMSTokenGateway", true},
};

// Names accepted when reading, in the order they are compared.
struct TNameRow {
    const char* Name;
    uint16_t Id;
};
// Names and ids are both distinct, so the comparison order changes no result, only how many
// comparisons a lookup takes.
const TNameRow kReadNames[] = {
    {"QxDLMSActionSchedule", 22}, {"QxDLMSActivityCalendar", 20},
    {"QxDLMSAssociationLogicalName", 15}, {"QxDLMSAssociationShortName", 12},
    {"QxDLMSAutoAnswer", 28}, {"QxDLMSAutoConnect", 29}, {"QxDLMSClock", 8}, {"QxDLMSData", 1},
    {"QxDLMSDemandRegister", 5}, {"QxDLMSMacAddressSetup", 43}, {"QxDLMSExtendedRegister", 4},
    {"QxDLMSGprsSetup", 45}, {"QxDLMSSecuritySetup", 64}, {"QxDLMSIecHdlcSetup", 23},
    {"QxDLMSIecLocalPortSetup", 19}, {"QxDLMSIecTwistedPairSetup", 24}, {"QxDLMSIp4Setup", 42},
    {"QxDLMSIp6Setup", 48}, {"QxDLMSMBusSlavePortSetup", 25}, {"QxDLMSImageTransfer", 18},
    {"QxDLMSDisconnectControl", 70}, {"QxDLMSLimiter", 71}, {"QxDLMSMBusClient", 72},
    {"QxDLMSModemConfiguration", 27}, {"QxDLMSPppSetup", 44}, {"QxDLMSProfileGeneric", 7},
    {"QxDLMSRegister", 3}, {"QxDLMSRegisterActivation", 6}, {"QxDLMSRegisterMonitor", 21},
    {"QxDLMSRegisterTable", 61}, {"QxDLMSSapAssignment", 17}, {"QxDLMSSchedule", 10},
    {"QxDLMSScriptTable", 9}, {"QxDLMSSMTPSetup", 2}, {"QxDLMSSpecialDaysTable", 11},
    {"QxDLMSStatusMapping", 63}, {"QxDLMSTcpUdpSetup", 41}, {"QxDLMSUtilityTables", 26},
    {"QxDLMSMBusMasterPortSetup", 74}, {"QxDLMSMessageHandler", 60}, {"QxDLMSPushSetup", 40},
    {"QxDLMSAccount", 111}, {"QxDLMSCredit", 112}, {"QxDLMSCharge", 113},
    {"QxDLMSParameterMonitor", 65}, {"QxDLMSTokenGateway", 115}, {"QxDLMSGSMDiagnostic", 47},
    {"QxDLMSCompactData", 62},
};

// Linear scan over the 61 rows, giving nullptr for an unlisted id such as 13 or 116.
const TTypeRow* FindType(uint16_t id) {
    for (const auto& row : kTypes)
        if (row.Id == id) return &row;
    return nullptr;
}

// Indexed by unit code, with 52 names for codes 0 to 51; kUnits[30] is "ActiveEnergy". Some names
// stand at two codes, so a name does not identify its code.
const char* const kUnits[] = {
    "None", "Year", "Month", "Week", "Day", "Hour", "Minute", "Second", "PhaseAngle",
    "Temperature", "LocalCurrency", "Length", "Speed", "Volume", "CorrectedVolume", "VolumeFlux",
    "CorrectedVolume", "VolumeFlux", "CorrectedVolumeF", "Volume", "MassKg", "Force", "Energy",
    "PressurePascal", "PressureBar", "EnergyJoule", "ThermalPower", "ActivePower",
    "ApparentPower", "ReactivePower", "ActiveEnergy", "ApparentEnergy", "ReactiveEnergy",
    "Current", "ElectricalCharge", "Voltage", "ElectricalFieldStrength", "Capacity",
    "Resistance", "Resistivity", "MagneticFlux", "Induction", "MagneticFeldStrength",
    "Inductivity", "Frequency", "ActiveEnergyMeterConstant", "ReactiveEnergyMeterConstant",
    "ApparentEnergyMeterConstant", "V260", "A260", "MassFlux", "Conductance",
};

}  // namespace

// A listed id with a null name and an unlisted id both end in "Manufacturer specific": 62 and 80
// take the first way, 14 the second.
std::string ObjectTypeToString(uint16_t classId) {
    const TTypeRow* row = FindType(classId);
    if (row == nullptr || row->Name == nullptr) return "Manufacturer specific";
    return row->Name;
}

// The first exact match wins. An empty name, or one with other casing such as "qxdlmsregister",
// matches nothing and throws.
uint16_t ObjectTypeValueOf(const std::string& name) {
    for (const auto& row : kReadNames)
        if (name == row.Name) return row.Id;
    // The message embeds the name as given: "Enum Foo not found" for "Foo".
    throw std::runtime_error("Enum " + name + " not found");
}

// Unlisted ids give false, and so do listed rows without a class of their own: 0, 2, 61, 62, 63,
// 73 and 100 to 103. Ids 80 to 86 give true.
bool HasObjectClass(uint16_t classId) {
    const TTypeRow* row = FindType(classId);
    return row != nullptr && row->OwnClass;
}

std::string UnitName(uint8_t unit) {
    // The sizeof quotient is the row count, 52, so unit 51 gives "Conductance" and unit 52 falls
    // through.
    if (unit < sizeof(kUnits) / sizeof(kUnits[0])) return kUnits[unit];
    if (unit == 254) return "OtherUnit";
    if (unit == 255) return "NoUnit";
    // Codes 52 to 253 have no name and give the empty string.
    return "";
}

}  // namespace dlms
