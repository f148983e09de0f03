// The further COSEM interface classes a meter's object list may contain: communication setups,
// schedules and calendars, monitors and limiters, payment metering and the PRIME PLC classes.
//
// Every class stores and reports its attributes the same way, driven by its row in a class
// table (QxDLMSInterfaceClasses.cpp): class id, default logical name, version, method count and
// one shape per attribute from 2 on (QxAttributeShape.h). The HDLC setup, for example:
//
//   attribute  2 e  3 u8  4 u8  5 u16  6 u16  7 u16  8 u16  9 u16      (9 attributes, 0 methods)
//   11 05 -> communication speed 5 (9600 Bd); GetValues() = {"0.0.22.0.0.255", 5, 1, 1, ...}
//
// - GetDataType(index): 1 octet-string; from 2 on the type of the shape (structure, array, the
//   leaf's tag, octet-string for names and dates), or for attributes whose type the meter picks
//   (a CHOICE) the type recorded when a value arrived; other indexes raise "GetDataType failed.
//   Invalid attribute index.".
// - GetAttributeIndexToRead(all): 1 when all or the logical name is empty, then each further
//   attribute in order when all or not read yet and readable.
// - SetValue: 1 the logical name; from 2 on the value checked against the shape and kept in its
//   stored form (names as text, dates as TQxDateTime, integers of the attribute's width). A value
//   that does not fit raises an error (see QxAttributeShape.h) and leaves the attribute as it was.
// - GetValue: the attribute as the meter sends it (logical name as six bytes); EncodeAttribute
//   gives its A-XDR bytes with the tags of the shape, for writing a value back.
// - GetValues: the logical name text, then every attribute in stored form.
// - Invoke raises "Invoke failed. Invalid attribute index.", except that auto connect and push
//   setup accept method 1 and do nothing, and the LLC SSCS setup accepts method 1 and sets its
//   service node and base node addresses to 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlms/objects/QxAttributeShape.h"
#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

struct TQxInterfaceClassInfo;

class TQxDLMSInterfaceObject : public TQxDLMSObject {
public:
    TDlmsValue GetValue(TValueEventArgs& e) override;
    void SetValue(TValueEventArgs& e) override;
    TBytes Invoke(TValueEventArgs& e) override;
    std::vector<int32_t> GetAttributeIndexToRead(bool all) const override;
    // The MBus client has 12 attributes at version 0 and 14 from version 1 on.
    int32_t GetAttributeCount() const override;
    int32_t GetMethodCount() const override;
    TDataType GetDataType(int32_t index) const override;
    std::vector<TDlmsValue> GetValues() const override;

    // A-XDR bytes of an attribute (tag included), with the tags of its shape.
    TBytes EncodeAttribute(int32_t index) const;
    // Stored form of attribute index (2 and up); out of range raises the GetValue error.
    const TDlmsValue& Attribute(int32_t index) const;
    const TQxAttributeShape& Shape(int32_t index) const;

protected:
    TQxDLMSInterfaceObject(uint16_t classId, bool defaultName, const std::string& logicalName,
                           uint16_t shortName);

    int32_t IntegerAttribute(int32_t index) const {
        return static_cast<int32_t>(Attribute(index).IsEmpty() ? 0 : Attribute(index).AsInt64());
    }

private:
    const TQxInterfaceClassInfo& FInfo;
    std::vector<TDlmsValue> FFields;  // attributes 2.. in stored form
};

// One class per class id; the table row of the id gives its behaviour.
template <uint16_t ClassId>
class TQxDLMSClassOf : public TQxDLMSInterfaceObject {
public:
    // The class's default logical name (or empty), short name 0.
    TQxDLMSClassOf() : TQxDLMSInterfaceObject(ClassId, true, "", 0) {}
    TQxDLMSClassOf(const std::string& logicalName, uint16_t shortName)
        : TQxDLMSInterfaceObject(ClassId, false, logicalName, shortName) {}
};

using TQxDLMSRegisterActivation = TQxDLMSClassOf<otRegisterActivation>;
using TQxDLMSScriptTable = TQxDLMSClassOf<otScriptTable>;
using TQxDLMSSchedule = TQxDLMSClassOf<otSchedule>;
using TQxDLMSSpecialDaysTable = TQxDLMSClassOf<otSpecialDaysTable>;
using TQxDLMSSapAssignment = TQxDLMSClassOf<otSapAssignment>;
using TQxDLMSImageTransfer = TQxDLMSClassOf<otImageTransfer>;
using TQxDLMSIECLocalPortSetup = TQxDLMSClassOf<otIecLocalPortSetup>;
using TQxDLMSActivityCalendar = TQxDLMSClassOf<otActivityCalendar>;
using TQxDLMSRegisterMonitor = TQxDLMSClassOf<otRegisterMonitor>;
using TQxDLMSActionSchedule = TQxDLMSClassOf<otActionSchedule>;
using TQxDLMSIecTwistedPairSetup = TQxDLMSClassOf<otIecTwistedPairSetup>;
using TQxDLMSMBusSlavePortSetup = TQxDLMSClassOf<otMBusSlavePortSetup>;
using TQxDLMSUtilityTables = TQxDLMSClassOf<otUtilityTables>;
using TQxDLMSModemConfiguration = TQxDLMSClassOf<otModemConfiguration>;
using TQxDLMSAutoAnswer = TQxDLMSClassOf<otAutoAnswer>;
using TQxDLMSAutoConnect = TQxDLMSClassOf<otAutoConnect>;
using TQxDLMSPushSetup = TQxDLMSClassOf<otPushSetup>;
using TQxDLMSTcpUdpSetup = TQxDLMSClassOf<otTcpUdpSetup>;
using TQxDLMSIp4Setup = TQxDLMSClassOf<otIp4Setup>;
using TQxDLMSMacAddressSetup = TQxDLMSClassOf<otMacAddressSetup>;
using TQxDLMSPppSetup = TQxDLMSClassOf<otPppSetup>;
using TQxDLMSGprsSetup = TQxDLMSClassOf<otGprsSetup>;
using TQxDLMSGSMDiagnostic = TQxDLMSClassOf<otGSMDiagnostic>;
using TQxDLMSIp6Setup = TQxDLMSClassOf<otIp6Setup>;
using TQxDLMSMessageHandler = TQxDLMSClassOf<otMessageHandler>;
using TQxDLMSSecuritySetup = TQxDLMSClassOf<otSecuritySetup>;
using TQxDLMSParameterMonitor = TQxDLMSClassOf<otParameterMonitor>;
using TQxDLMSDisconnectControl = TQxDLMSClassOf<otDisconnectControl>;
using TQxDLMSLimiter = TQxDLMSClassOf<otLimiter>;
using TQxDLMSMBusClient = TQxDLMSClassOf<otMBusClient>;
using TQxDLMSMBusMasterPortSetup = TQxDLMSClassOf<otMBusMasterPortSetup>;
using TQxDLMSLlcSscsSetup = TQxDLMSClassOf<otLlcSscsSetup>;
using TQxDLMSPrimeNbOfdmPlcPhysicalLayerCounters = TQxDLMSClassOf<otPrimeNbOfdmPlcPhysicalLayerCounters>;
using TQxDLMSPrimeNbOfdmPlcMacSetup = TQxDLMSClassOf<otPrimeNbOfdmPlcMacSetup>;
using TQxDLMSPrimeNbOfdmPlcMacFunctionalParameters =
    TQxDLMSClassOf<otPrimeNbOfdmPlcMacFunctionalParameters>;
using TQxDLMSPrimeNbOfdmPlcMacCounters = TQxDLMSClassOf<otPrimeNbOfdmPlcMacCounters>;
using TQxDLMSPrimeNbOfdmPlcMacNetworkAdministrationData =
    TQxDLMSClassOf<otPrimeNbOfdmPlcMacNetworkAdministrationData>;
using TQxDLMSPrimeNbOfdmPlcApplicationsIdentification =
    TQxDLMSClassOf<otPrimeNbOfdmPlcApplicationsIdentification>;
using TQxDLMSAccount = TQxDLMSClassOf<otAccount>;
using TQxDLMSCredit = TQxDLMSClassOf<otCredit>;
using TQxDLMSCharge = TQxDLMSClassOf<otCharge>;
using TQxDLMSTokenGateway = TQxDLMSClassOf<otTokenGateway>;

enum TBaudRate : uint8_t {
    Baudrate300 = 0,
    Baudrate600 = 1,
    Baudrate1200 = 2,
    Baudrate2400 = 3,
    Baudrate4800 = 4,
    Baudrate9600 = 5,
    Baudrate19200 = 6,
    Baudrate38400 = 7,
    Baudrate57600 = 8,
    Baudrate115200 = 9,
};

// The HDLC setup (class 23) with its attributes by name.
class TQxDLMSHdlcSetup : public TQxDLMSClassOf<otIecHdlcSetup> {
public:
    using TQxDLMSClassOf::TQxDLMSClassOf;

    TBaudRate CommunicationSpeed() const { return static_cast<TBaudRate>(IntegerAttribute(2)); }
    int32_t WindowSizeTransmit() const { return IntegerAttribute(3); }
    int32_t WindowSizeReceive() const { return IntegerAttribute(4); }
    int32_t MaximumInfoLengthTransmit() const { return IntegerAttribute(5); }
    int32_t MaximumInfoLengthReceive() const { return IntegerAttribute(6); }
    int32_t InterCharachterTimeout() const { return IntegerAttribute(7); }
    int32_t InactivityTimeout() const { return IntegerAttribute(8); }
    int32_t DeviceAddress() const { return IntegerAttribute(9); }
};

// A new object of one of the classes above, or none for another class id.
std::unique_ptr<TQxDLMSObject> CreateInterfaceObject(uint16_t classId);

}  // namespace dlms
