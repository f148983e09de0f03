/*
 * Drives every interface class in kClasses from one table. BuildInfos parses each row's attribute
 * string once into shapes and declared types, and FindInfo looks a row up by class id.
 * TQxDLMSInterfaceObject keeps one stored value per shape in FFields. SetValue normalizes a
 * received value through its shape before storing it. GetValue and EncodeAttribute turn the stored
 * value back into wire form or A-XDR bytes, and GetDataType reports the declared type or the type
 * recorded on arrival. CreateInterfaceObject maps a class id to its concrete type.
 */
#include "dlms/objects/QxDLMSInterfaceClasses.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "dlms/QxCommon.h"
#include "dlms/objects/QxObjectErrors.h"

namespace dlms {

namespace {

// Only Invoke reads this rule; method 1 is accepted only for rows whose rule is not None.
enum class TInvokeRule : uint8_t {
    None,         // every method raises the Invoke error
    AcceptFirst,  // method 1 does nothing
    ResetFirst,   // method 1 sets attributes 2 and 3 to 0
};

// One class: attributes from 2 on as shapes separated by blanks (QxAttributeShape.h). "N=" in
// front of a shape gives the type the attribute reports where the meter's type differs from
// the shape's outer one (N = 0: the type recorded when a value arrived).
struct TClassRow {
    uint16_t Id;
    // Used as the logical name when an object is built with defaultName set; many rows leave it
    // empty.
    const char* DefaultName;
    // Copied into FVersion by the constructor.
    int32_t Version;
    // GetMethodCount returns this as is; Invoke does not consult it.
    int32_t Methods;
    TInvokeRule Invoke;
    // BuildInfos splits this on whitespace, and word k describes attribute k+2.
    const char* Attributes;
};

// Layouts of the attributes as defined for the COSEM interface classes.
const TClassRow kClasses[] = {
    {otRegisterActivation, "", 0, 3, TInvokeRule::None, "[{u16,ln}] [{os,[u8]}] os"},
    {otScriptTable, "", 0, 1, TInvokeRule::None, "[{u16,[{e,u16,ln,i8,*}]}]"},
    {otSchedule, "0.0.12.0.0.255", 0, 0, TInvokeRule::None, "[{u16,b,ln,u16,t,u16,bs,bs,d,d}]"},
    {otSpecialDaysTable, "", 0, 0, TInvokeRule::None, "[{u16,d,u8}]"},
    {otSapAssignment, "0.0.41.0.0.255", 0, 1, TInvokeRule::None, "[{u16,os}]"},
    {otImageTransfer, "", 0, 4, TInvokeRule::None, "u32 bs u32 b e [{u32,os,os}]"},
    {otIecLocalPortSetup, "", 1, 0, TInvokeRule::None, "e e e e os os os os"},
    {otActivityCalendar, "0.0.13.0.0.255", 0, 1, TInvokeRule::None,
     "os [{os,dt,os}] [{os,u8,u8,u8,u8,u8,u8,u8}] [{u8,[{t,ln,u16}]}] "
     "os [{os,dt,os}] [{os,u8,u8,u8,u8,u8,u8,u8}] [{u8,[{t,ln,u16}]}] 25=dt"},
    {otRegisterMonitor, "", 0, 0, TInvokeRule::None, "0=[*] 1={u16,ln,i8} [{{ln,u16},{ln,u16}}]"},
    {otActionSchedule, "", 0, 0, TInvokeRule::None, "{ln,u16} e [{t,d}]"},
    {otIecHdlcSetup, "", 0, 0, TInvokeRule::None, "e u8 u8 u16 u16 u16 u16 u16"},
    {otIecTwistedPairSetup, "0.0.23.0.0.255", 0, 0, TInvokeRule::None, "e e [u8] [i8]"},
    {otMBusSlavePortSetup, "", 0, 0, TInvokeRule::None, "e e e u16"},
    {otUtilityTables, "0.0.65.0.0.255", 0, 0, TInvokeRule::None, "u16 u32 os"},
    {otModemConfiguration, "0.0.2.0.0.255", 0, 0, TInvokeRule::None, "e [{os,os,u16}] [os]"},
    {otAutoAnswer, "0.0.2.2.0.255", 0, 0, TInvokeRule::None, "e [{dt,dt}] e u8 {u8,u8}"},
    {otAutoConnect, "0.0.2.1.0.255", 2, 1, TInvokeRule::AcceptFirst, "e u8 u16 [{dt,dt}] [os]"},
    {otPushSetup, "", 0, 1, TInvokeRule::AcceptFirst,
     "[{u16,ln,i8,u16}] {e,os,e} [{dt,dt}] u16 u8 u16"},
    {otTcpUdpSetup, "0.0.25.0.0.255", 0, 0, TInvokeRule::None, "u16 ln u16 u8 u16"},
    {otIp4Setup, "", 0, 3, TInvokeRule::None, "ln u32 [u32] [{u8,u8,os}] u32 u32 b u32 u32"},
    {otMacAddressSetup, "0.0.25.2.0.255", 0, 0, TInvokeRule::None, "os"},
    {otPppSetup, "", 0, 0, TInvokeRule::None, "ln [{u8,u8,*}] [{u8,u8,*}] 1=*"},
    {otGprsSetup, "", 0, 0, TInvokeRule::None, "os u16 1={{u8,u8,u8,u8,u8},{u8,u8,u8,u8,u8}}"},
    // Cell info and adjacent cells: version 1 layout, or the shorter one of version 0.
    {otGSMDiagnostic, "", 1, 0, TInvokeRule::None,
     "vs e e e {u32,u16,u8,u8,u16,u16,u32}|{u16,u16,u8,u8} [{u32,u8}]|[{u16,u8}] 25=dt"},
    {otIp6Setup, "", 0, 2, TInvokeRule::None, "ln e [os] [os] [os] os os u8 [{u8,u16,u32}]"},
    {otMessageHandler, "", 0, 0, TInvokeRule::None, "[{dt,dt}] [os] [{os,{ln,u16}}]"},
    {otSecuritySetup, "", 0, 2, TInvokeRule::None, "e e os os"},
    {otParameterMonitor, "0.0.16.2.0.255", 0, 2, TInvokeRule::None, "{u16,ln,i8,*} dt [{u16,ln,i8}]"},
    {otDisconnectControl, "", 0, 0, TInvokeRule::None, "b e e"},
    {otLimiter, "", 0, 0, TInvokeRule::None,
     "{u16,ln,i8} * * * u32 u32 {u16,dt,u32} [u16] b {{ln,u16},{ln,u16}}"},
    {otMBusClient, "", 0, 8, TInvokeRule::None, "ln [{os,os}] u32 u8 u32 u16 u8 u8 u8 u8 u8 u16 e"},
    {otMBusMasterPortSetup, "", 0, 0, TInvokeRule::None, "e"},
    {otLlcSscsSetup, "0.0.28.0.0.255", 0, 1, TInvokeRule::ResetFirst, "u16 u16"},
    {otPrimeNbOfdmPlcPhysicalLayerCounters, "0.0.28.1.0.255", 0, 1, TInvokeRule::None,
     "u16 u16 u16 u16"},
    {otPrimeNbOfdmPlcMacSetup, "0.0.28.2.0.255", 0, 0, TInvokeRule::None, "u8 u8 u8 u8 u8 u8 u8"},
    // The local node id is signed on some meters: accepted as either.
    {otPrimeNbOfdmPlcMacFunctionalParameters, "0.0.28.3.0.255", 0, 0, TInvokeRule::None,
     "u16|i16 u8 u8 os e u16 u8 u8 u8 u8 u8 u8 u16"},
    {otPrimeNbOfdmPlcMacCounters, "0.0.28.4.0.255", 0, 0, TInvokeRule::None,
     "u32 u32 u32 u32 u32 u32"},
    {otPrimeNbOfdmPlcMacNetworkAdministrationData, "0.0.28.5.0.255", 0, 0, TInvokeRule::None,
     "[{i8,i16}] [i16] [{i16,i16,i16,i16,i16,i16,os}] [{os,i16,i8,i8,i8}] "
     "[{os,i8,i8,i8,i8,i8,i8,i8,i8}]"},
    {otPrimeNbOfdmPlcApplicationsIdentification, "0.0.28.7.0.255", 0, 0, TInvokeRule::None,
     "os u16 u16"},
    {otAccount, "0.0.19.0.0.255", 0, 3, TInvokeRule::None,
     "{e,e} u8 bs i32 i32 i32 i32 [ln] [ln] [{ln,ln,bs}] [{ln,u8}] dt dt {vs,i8,e} i32 i32 u16 i32"},
    {otCredit, "0.0.19.10.0.255", 0, 3, TInvokeRule::None, "i32 e u8 i32 i32 bs e i32 i32 dt"},
    {otCharge, "0.0.19.20.0.255", 0, 5, TInvokeRule::None,
     "i32 e u8 {{i8,i8},{u16,ln,i8},[{os,i32}]} {{i8,i8},{u16,ln,i8},[{os,i32}]} dt u32 bs dt "
     "i32 i32 u16"},
    {otTokenGateway, "0.0.19.40.0.255", 0, 1, TInvokeRule::None, "os dt [os] e {e,bs}"},
};

}  // namespace

// Built once per row. Shapes, Declared and the object's FFields all use the same position,
// attribute index minus 2.
struct TQxInterfaceClassInfo {
    const TClassRow* Row = nullptr;
    std::vector<TQxAttributeShape> Shapes;  // attribute 2 at position 0
    // The type GetDataType reports for each attribute; dtNullData here makes it fall back to
    // StoredType.
    std::vector<TDataType> Declared;
};

namespace {

// Walks each row's words in order, so the order in the string is the attribute order. For example,
// "25=dt" parses the shape from "dt" and declares type 25, while a plain "u16" declares the
// shape's own DeclaredType().
std::vector<TQxInterfaceClassInfo> BuildInfos() {
    std::vector<TQxInterfaceClassInfo> infos;
    for (const auto& row : kClasses) {
        TQxInterfaceClassInfo info;
        info.Row = &row;
        std::istringstream words(row.Attributes);
        std::string word;
        while (words >> word) {
            const std::size_t eq = word.find('=');
            // For a prefixed word only the text after '=' is the shape; the prefix is read with
            // atoi, so a non-numeric prefix becomes 0.
            TQxAttributeShape shape = TQxAttributeShape::Parse(eq == std::string::npos ? word : word.substr(eq + 1));
            info.Declared.push_back(eq == std::string::npos
                                        ? shape.DeclaredType()
                                        : static_cast<TDataType>(std::atoi(word.substr(0, eq).c_str())));
            info.Shapes.push_back(std::move(shape));
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

const TQxInterfaceClassInfo* FindInfo(uint16_t classId) {
    // Built on first use as a function-local static and never changed afterwards, so the pointers
    // and references handed out to its elements stay valid while the program runs.
    static const std::vector<TQxInterfaceClassInfo> infos = BuildInfos();
    // Linear search; the first row with the id wins.
    for (const auto& info : infos)
        if (info.Row->Id == classId) return &info;
    return nullptr;
}

const TQxInterfaceClassInfo& InfoOf(uint16_t classId) {
    const TQxInterfaceClassInfo* info = FindInfo(classId);
    // Reached only for a class id that has no row in kClasses; the constructor calls this, so such
    // an object cannot be built.
    if (info == nullptr) throw std::logic_error("No interface class " + std::to_string(classId) + ".");
    return *info;
}

}  // namespace

// InfoOf runs while the base constructor's arguments are evaluated, so an unknown class id throws
// before anything is built; with defaultName set, the row's default name replaces logicalName.
TQxDLMSInterfaceObject::TQxDLMSInterfaceObject(uint16_t classId, bool defaultName,
                                               const std::string& logicalName, uint16_t shortName)
    : TQxDLMSObject(classId, shortName, defaultName ? InfoOf(classId).Row->DefaultName : logicalName),
      FInfo(InfoOf(classId)) {
    FVersion = FInfo.Row->Version;
    FFields.reserve(FInfo.Shapes.size());
    // One default per shape, so FFields keeps exactly as many entries as the class has shapes,
    // even when GetAttributeCount reports fewer.
    for (const auto& shape : FInfo.Shapes) FFields.push_back(shape.Default());
}

int32_t TQxDLMSInterfaceObject::GetAttributeCount() const {
    // The MBus client row has 13 shapes (14 attributes), but at the row's version 0 only 12 are
    // reported, so Attribute, Shape and SetValue reject 13 and 14.
    if (FObjectType == otMBusClient) return FVersion == 0 ? 12 : 14;
    // Otherwise there is one attribute per shape plus the logical name; for example, the HDLC
    // row's 8 shapes give 9.
    return static_cast<int32_t>(FInfo.Shapes.size()) + 1;
}

int32_t TQxDLMSInterfaceObject::GetMethodCount() const { return FInfo.Row->Methods; }

const TDlmsValue& TQxDLMSInterfaceObject::Attribute(int32_t index) const {
    // Index 0, 1 or anything past the count raises the GetValue error; index 2 maps to FFields[0].
    if (index < 2 || index > GetAttributeCount()) RaiseGetValueIndex();
    return FFields[static_cast<std::size_t>(index - 2)];
}

const TQxAttributeShape& TQxDLMSInterfaceObject::Shape(int32_t index) const {
    if (index < 2 || index > GetAttributeCount()) RaiseGetValueIndex();
    return FInfo.Shapes[static_cast<std::size_t>(index - 2)];
}

TDlmsValue TQxDLMSInterfaceObject::GetValue(TValueEventArgs& e) {
    if (e.FIndex == 1) return LogicalNameBytes(FLogicalName);
    // ToWire turns the stored form back into what the meter sends; Shape and Attribute each check
    // the index first.
    return Shape(e.FIndex).ToWire(Attribute(e.FIndex));
}

void TQxDLMSInterfaceObject::SetValue(TValueEventArgs& e) {
    if (e.FIndex == 1) {
        SetLogicalNameFromValue(e.FValue);
        return;
    }
    // This check runs before FFields is indexed, and FFields can be longer than the reported
    // count.
    if (e.FIndex < 2 || e.FIndex > GetAttributeCount()) RaiseSetValueIndex();
    const std::size_t i = static_cast<std::size_t>(e.FIndex - 2);
    // Normalize runs before the assignment, so if it throws the old stored value stays.
    FFields[i] = FInfo.Shapes[i].Normalize(e.FValue);
}

TBytes TQxDLMSInterfaceObject::EncodeAttribute(int32_t index) const {
    TQxByteBuffer buffer;
    // The logical name has no shape, so it is written as an octet-string; other attributes are
    // written with their shape's tags.
    if (index == 1) TQxCommon::SetData(buffer, dtOctetString, LogicalNameBytes(FLogicalName));
    else Shape(index).Encode(buffer, Attribute(index));
    return buffer.ToArray();
}

TBytes TQxDLMSInterfaceObject::Invoke(TValueEventArgs& e) {
    // Any method index other than 1, and every row whose rule is None, raise the Invoke error
    // before anything changes.
    if (e.FIndex != 1 || FInfo.Row->Invoke == TInvokeRule::None) RaiseInvokeIndex();
    if (FInfo.Row->Invoke == TInvokeRule::ResetFirst) {
        // FFields[0] and FFields[1] are attributes 2 and 3, both u16 in the LLC SSCS row, so they
        // are set to uint16_t zeros.
        FFields[0] = uint16_t{0};
        FFields[1] = uint16_t{0};
    }
    return {};
}

std::vector<int32_t> TQxDLMSInterfaceObject::GetAttributeIndexToRead(bool all) const {
    std::vector<int32_t> list;
    // The name is listed only when all attributes are wanted or it is still empty; WantsRead
    // decides each attribute from 2 up to the current count.
    if (all || FLogicalName.empty()) list.push_back(1);
    for (int32_t i = 2; i <= GetAttributeCount(); ++i)
        if (WantsRead(all, i)) list.push_back(i);
    return list;
}

TDataType TQxDLMSInterfaceObject::GetDataType(int32_t index) const {
    if (index == 1) return dtOctetString;
    if (index < 2 || index > GetAttributeCount()) RaiseGetDataTypeIndex();
    // For example, the activity calendar's last word "25=dt" reports 25 instead of the shape's own
    // type, and the register monitor's "0=[*]" makes attribute 2 report StoredType(2).
    const TDataType declared = FInfo.Declared[static_cast<std::size_t>(index - 2)];
    return declared == dtNullData ? StoredType(index) : declared;
}

std::vector<TDlmsValue> TQxDLMSInterfaceObject::GetValues() const {
    std::vector<TDlmsValue> values{TDlmsValue(FLogicalName)};
    // Copies GetAttributeCount() minus 1 fields, so an MBus client at version 0 lists the name and
    // attributes 2 to 12 only.
    values.insert(values.end(), FFields.begin(), FFields.begin() + (GetAttributeCount() - 1));
    return values;
}

// Each object is default-constructed, so it carries the class's default logical name and short
// name 0; the HDLC id yields the subclass with named accessors.
std::unique_ptr<TQxDLMSObject> CreateInterfaceObject(uint16_t classId) {
    switch (classId) {
    case otRegisterActivation: return std::make_unique<TQxDLMSRegisterActivation>();
    case otScriptTable: return std::make_unique<TQxDLMSScriptTable>();
    case otSchedule: return std::make_unique<TQxDLMSSchedule>();
    case otSpecialDaysTable: return std::make_unique<TQxDLMSSpecialDaysTable>();
    case otSapAssignment: return std::make_unique<TQxDLMSSapAssignment>();
    case otImageTransfer: return std::make_unique<TQxDLMSImageTransfer>();
    case otIecLocalPortSetup: return std::make_unique<TQxDLMSIECLocalPortSetup>();
    case otActivityCalendar: return std::make_unique<TQxDLMSActivityCalendar>();
    case otRegisterMonitor: return std::make_unique<TQxDLMSRegisterMonitor>();
    case otActionSchedule: return std::make_unique<TQxDLMSActionSchedule>();
    case otIecHdlcSetup: return std::make_unique<TQxDLMSHdlcSetup>();
    case otIecTwistedPairSetup: return std::make_unique<TQxDLMSIecTwistedPairSetup>();
    case otMBusSlavePortSetup: return std::make_unique<TQxDLMSMBusSlavePortSetup>();
    case otUtilityTables: return std::make_unique<TQxDLMSUtilityTables>();
    case otModemConfiguration: return std::make_unique<TQxDLMSModemConfiguration>();
    case otAutoAnswer: return std::make_unique<TQxDLMSAutoAnswer>();
    case otAutoConnect: return std::make_unique<TQxDLMSAutoConnect>();
    case otPushSetup: return std::make_unique<TQxDLMSPushSetup>();
    case otTcpUdpSetup: return std::make_unique<TQxDLMSTcpUdpSetup>();
    case otIp4Setup: return std::make_unique<TQxDLMSIp4Setup>();
    case otMacAddressSetup: return std::make_unique<TQxDLMSMacAddressSetup>();
    case otPppSetup: return std::make_unique<TQxDLMSPppSetup>();
    case otGprsSetup: return std::make_unique<TQxDLMSGprsSetup>();
    case otGSMDiagnostic: return std::make_unique<TQxDLMSGSMDiagnostic>();
    case otIp6Setup: return std::make_unique<TQxDLMSIp6Setup>();
    case otMessageHandler: return std::make_unique<TQxDLMSMessageHandler>();
    case otSecuritySetup: return std::make_unique<TQxDLMSSecuritySetup>();
    case otParameterMonitor: return std::make_unique<TQxDLMSParameterMonitor>();
    case otDisconnectControl: return std::make_unique<TQxDLMSDisconnectControl>();
    case otLimiter: return std::make_unique<TQxDLMSLimiter>();
    case otMBusClient: return std::make_unique<TQxDLMSMBusClient>();
    case otMBusMasterPortSetup: return std::make_unique<TQxDLMSMBusMasterPortSetup>();
    case otLlcSscsSetup: return std::make_unique<TQxDLMSLlcSscsSetup>();
    case otPrimeNbOfdmPlcPhysicalLayerCounters:
        return std::make_unique<TQxDLMSPrimeNbOfdmPlcPhysicalLayerCounters>();
    case otPrimeNbOfdmPlcMacSetup: return std::make_unique<TQxDLMSPrimeNbOfdmPlcMacSetup>();
    case otPrimeNbOfdmPlcMacFunctionalParameters:
        return std::make_unique<TQxDLMSPrimeNbOfdmPlcMacFunctionalParameters>();
    case otPrimeNbOfdmPlcMacCounters: return std::make_unique<TQxDLMSPrimeNbOfdmPlcMacCounters>();
    case otPrimeNbOfdmPlcMacNetworkAdministrationData:
        return std::make_unique<TQxDLMSPrimeNbOfdmPlcMacNetworkAdministrationData>();
    case otPrimeNbOfdmPlcApplicationsIdentification:
        return std::make_unique<TQxDLMSPrimeNbOfdmPlcApplicationsIdentification>();
    case otAccount: return std::make_unique<TQxDLMSAccount>();
    case otCredit: return std::make_unique<TQxDLMSCredit>();
    case otCharge: return std::make_unique<TQxDLMSCharge>();
    case otTokenGateway: return std::make_unique<TQxDLMSTokenGateway>();
    // Any id not listed in this switch gives nullptr rather than an exception.
    default: return nullptr;
    }
}

}  // namespace dlms
