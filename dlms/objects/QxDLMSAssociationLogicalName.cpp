/*
 * Implements the association object, which lists a meter's objects with their access rights. It
 * also holds the association's addresses, context and mechanism names, secret, status, security
 * setup reference and users. SetValue parses received values per attribute index into member
 * fields, resolving object-list entries against the client's object collection. GetValue encodes
 * the fields back into A-XDR bytes, and GetValues gives a display form. The seven-number and user
 * helpers serve both directions, and no methods are supported.
 */
#include "dlms/objects/QxDLMSAssociationLogicalName.h"

#include "dlms/QxBitString.h"
#include "dlms/QxCommon.h"
#include "dlms/QxExceptions.h"
#include "dlms/objects/QxAssociationSupport.h"
#include "dlms/objects/QxObjectErrors.h"
#include "dlms/objects/QxObjectListParser.h"

namespace dlms {

namespace {

using P = TQxObjectListParser;

// Seven numbers of an application context or mechanism name. A meter may also send the encoded
// object identifier (60 85 74 05 08 xx yy): 2 16 756 5 8 xx yy.
void ReadSevenNumbers(const TDlmsValue& v, uint8_t& joint, uint8_t& country, uint16_t& name,
                      uint8_t& org, uint8_t& ua, uint8_t& kind, uint8_t& id) {
    // The byte form must be exactly seven bytes with the fixed three-byte prefix. The first three
    // numbers are then set to 2, 16 and 756, and the other four are copied from bytes 3 to 6.
    if (v.Kind() == TValueKind::Bytes) {
        const TBytes& b = v.AsBytes();
        if (b.size() != 7 || b[0] != 0x60 || b[1] != 0x85 || b[2] != 0x74)
            throw TQxDLMSException("Invalid structure format.");
        joint = 2, country = 16, name = 756, org = b[3], ua = b[4], kind = b[5], id = b[6];
        return;
    }
    // The structure form needs at least seven elements, and extra ones are ignored. Each element
    // is range-checked to its field's width; the country name may be 0..65535.
    const auto& f = StructureField(v, 7);
    joint = static_cast<uint8_t>(P::IntegerField(f[0], 0, 255));
    country = static_cast<uint8_t>(P::IntegerField(f[1], 0, 255));
    name = static_cast<uint16_t>(P::IntegerField(f[2], 0, 65535));
    org = static_cast<uint8_t>(P::IntegerField(f[3], 0, 255));
    ua = static_cast<uint8_t>(P::IntegerField(f[4], 0, 255));
    kind = static_cast<uint8_t>(P::IntegerField(f[5], 0, 255));
    id = static_cast<uint8_t>(P::IntegerField(f[6], 0, 255));
}

// Always writes the structure form, even when the value arrived as bytes. The country name goes
// out as long-unsigned and the rest as unsigned.
void WriteSevenNumbers(TQxByteBuffer& b, uint8_t joint, uint8_t country, uint16_t name,
                       uint8_t org, uint8_t ua, uint8_t kind, uint8_t id) {
    WriteHeader(b, dtStructure, 7);
    TQxCommon::SetData(b, dtUnsigned, TDlmsValue(joint));
    TQxCommon::SetData(b, dtUnsigned, TDlmsValue(country));
    TQxCommon::SetData(b, dtLongUnsigned, TDlmsValue(name));
    TQxCommon::SetData(b, dtUnsigned, TDlmsValue(org));
    TQxCommon::SetData(b, dtUnsigned, TDlmsValue(ua));
    TQxCommon::SetData(b, dtUnsigned, TDlmsValue(kind));
    TQxCommon::SetData(b, dtUnsigned, TDlmsValue(id));
}

// "id=name" of a received { id, name } structure.
std::string UserText(const TDlmsValue& v) {
    // Needs at least two elements and an id of 0..255. The text after "=" is whatever the second
    // element's ToString gives.
    const auto& f = StructureField(v, 2);
    return std::to_string(P::IntegerField(f[0], 0, 255)) + "=" + f[1].ToString();
}

void WriteUser(TQxByteBuffer& b, const std::string& line) {
    // Only digits before the first '=' count; other characters are skipped and the id is kept mod
    // 256, so "300=bob" gives id 44 and name "bob". A line without '=' uses all its digits as the
    // id with an empty name, and an empty line writes id 0 with an empty name.
    const std::size_t eq = line.find('=');
    int id = 0;
    for (std::size_t i = 0; i < eq && i < line.size(); ++i)
        if (line[i] >= '0' && line[i] <= '9') id = (id * 10 + (line[i] - '0')) & 0xFF;
    WriteHeader(b, dtStructure, 2);
    TQxCommon::SetData(b, dtUnsigned, TDlmsValue(static_cast<uint8_t>(id)));
    TQxCommon::SetData(b, dtVisibleString,
                       TDlmsValue(eq == std::string::npos ? std::string() : line.substr(eq + 1)));
}

}  // namespace

TQxDLMSAssociationLogicalName::TQxDLMSAssociationLogicalName()
    : TQxDLMSAssociationLogicalName("0.0.40.0.0.255") {}

TQxDLMSAssociationLogicalName::TQxDLMSAssociationLogicalName(const std::string& logicalName)
    : TQxDLMSObject(otAssociationLogicalName, 0, logicalName) {
    // With version 3, the checks below give 11 attributes and 6 methods.
    FVersion = 3;
}

int32_t TQxDLMSAssociationLogicalName::GetAttributeCount() const {
    // Version 0 has 8 attributes, 1 has 9, and every later version has 11, the last two being the
    // user list and the current user.
    if (FVersion == 0) return 8;
    if (FVersion == 1) return 9;
    return 11;
}

int32_t TQxDLMSAssociationLogicalName::GetMethodCount() const { return FVersion < 2 ? 4 : 6; }

std::vector<int32_t> TQxDLMSAssociationLogicalName::GetAttributeIndexToRead(bool all) const {
    std::vector<int32_t> list;
    // Attribute 1 is read only when all are wanted or the name is still unknown; attributes 2 up
    // to the version's count are filtered by WantsRead.
    if (all || FLogicalName.empty()) list.push_back(1);
    const int32_t last = GetAttributeCount();
    for (int32_t i = 2; i <= last; ++i)
        if (WantsRead(all, i)) list.push_back(i);
    return list;
}

TDataType TQxDLMSAssociationLogicalName::GetDataType(int32_t index) const {
    switch (index) {
    case 1: case 7: case 9: return dtOctetString;
    case 2: case 10: return dtArray;
    case 3: case 4: case 5: case 6: case 11: return dtStructure;
    case 8: return dtEnum;
    default: RaiseGetDataTypeIndex();
    }
}

// Each index parses into its member fields. A malformed value raises TQxDLMSException "Invalid
// structure format." or a range error, and fields assigned before the error keep their new values.
void TQxDLMSAssociationLogicalName::SetValue(TValueEventArgs& e) {
    const TDlmsValue& v = e.FValue;
    switch (e.FIndex) {
    case 1:
        SetLogicalNameFromValue(v);
        break;
    case 2: {
        // The old list is dropped first, so an empty value leaves an empty list, and a failing
        // entry leaves only the entries before it.
        FObjectList.clear();
        if (v.IsEmpty()) break;
        if (!v.IsArray()) throw TQxDLMSException("Invalid structure format.");
        // Entries are resolved to existing objects by class id and logical name. With no
        // collection or no match, the entry is skipped, so FObjectList holds only objects the
        // collection already has.
        TQxDLMSObjectCollection* objects = ClientObjects(e, *this);
        for (const TDlmsValue& item : v.AsArray()) {
            const auto& f = StructureField(item, 3);
            const auto classId = static_cast<uint16_t>(P::IntegerField(f[0], 0, 0xFFFF));
            const auto version = static_cast<int32_t>(P::IntegerField(f[1], 0, INT32_MAX));
            const std::string ln = P::LogicalNameField(f[2]);
            TQxDLMSObject* object = objects ? objects->FindByLN(classId, ln) : nullptr;
            if (object == nullptr) continue;
            // Access rights are an optional fourth element, applied to the found object before it
            // is listed. The received version then replaces the object's own version.
            if (f.size() > 3) P::ApplyAccessRights(*object, f[3]);
            FObjectList.push_back(object);
            object->FVersion = version;
        }
        break;
    }
    case 3: {
        const auto& f = StructureField(v, 2);
        FClientSAP = static_cast<uint8_t>(P::IntegerField(f[0], 0, 255));
        FServerSAP = static_cast<uint16_t>(P::IntegerField(f[1], 0, 65535));
        break;
    }
    case 4: {
        auto& a = FApplicationContextName;
        ReadSevenNumbers(v, a.FJointIsoCtt, a.FCountry, a.FCountryName, a.FIdentifiedOrganization,
                         a.FDlmsUA, a.FApplicationContext, a.FContextId);
        break;
    }
    case 5: {
        const auto& f = StructureField(v, 6);
        auto& x = FXDLMSContextInfo;
        // Conformance may arrive as a bit-string or as an integer; either way only the low 24 bits
        // are kept.
        if (f[0].Kind() == TValueKind::BitString)
            x.FConformance = static_cast<uint32_t>(f[0].AsBitString().AsInteger()) & 0xFFFFFFu;
        else
            x.FConformance = static_cast<uint32_t>(P::IntegerField(f[0], 0, 0xFFFFFF));
        x.FMaxReceivePduSize = static_cast<uint16_t>(P::IntegerField(f[1], 0, 65535));
        x.FMaxSendPduSize = static_cast<uint16_t>(P::IntegerField(f[2], 0, 65535));
        x.FDlmsVersionNumber = static_cast<uint8_t>(P::IntegerField(f[3], 0, 255));
        // Accepts -128..255 and casts to int8_t, so 255 is stored as -1.
        x.FQualityOfService = static_cast<int8_t>(P::IntegerField(f[4], -128, 255));
        // Ciphering info must be null-data or an octet-string; any other kind raises.
        if (f[5].IsEmpty())
            x.FCypheringInfo.clear();
        else if (f[5].Kind() == TValueKind::Bytes)
            x.FCypheringInfo = f[5].AsBytes();
        else
            throw TQxDLMSException("Invalid structure format.");
        break;
    }
    case 6: {
        auto& m = FAuthenticationMechanismName;
        uint8_t id = 0;
        ReadSevenNumbers(v, m.FJointIsoCtt, m.FCountry, m.FCountryName, m.FIdentifiedOrganization,
                         m.FDlmsUA, m.FAuthenticationMechanismName, id);
        // The seventh number is cast straight to TAuthentication, without checking that it names a
        // listed mechanism.
        m.FMechanismId = static_cast<TAuthentication>(id);
        break;
    }
    case 7:
        if (v.IsEmpty())
            FSecret.clear();
        else if (v.Kind() == TValueKind::Bytes)
            FSecret = v.AsBytes();
        else
            throw TQxDLMSException("Invalid structure format.");
        break;
    case 8:
        // Null-data means NonAssociated; any number 0..255 is cast to the status enum as it is.
        FAssociationStatus = v.IsEmpty()
                                 ? NonAssociated
                                 : static_cast<TAssociationStatus>(P::IntegerField(v, 0, 255));
        break;
    case 9:
        FSecuritySetupReference = v.IsEmpty() ? std::string() : TQxCommon::ToLogicalName(v);
        break;
    case 10:
        FUserList.clear();
        if (v.IsEmpty()) break;
        if (!v.IsArray()) throw TQxDLMSException("Invalid structure format.");
        // Each entry is kept as "id=name" text, which WriteUser parses back when encoding.
        for (const TDlmsValue& item : v.AsArray()) FUserList.push_back(UserText(item));
        break;
    case 11:
        FCurrentUser = v.IsEmpty() ? std::string() : UserText(v);
        break;
    default:
        RaiseSetValueIndex();
    }
}

// Returns display values in attribute order 1 to 11. The object list is given as names, the SAPs
// as "client/server" (client 16 and server 1 give "16/1"), and the structured attributes as their
// ToString text.
std::vector<TDlmsValue> TQxDLMSAssociationLogicalName::GetValues() const {
    TDlmsValue::TArray list;
    for (const TQxDLMSObject* o : FObjectList) list.push_back(o->GetName());
    TDlmsValue::TArray users;
    for (const std::string& u : FUserList) users.emplace_back(u);
    return {TDlmsValue(FLogicalName),
            TDlmsValue(std::move(list)),
            TDlmsValue(std::to_string(FClientSAP) + "/" + std::to_string(FServerSAP)),
            TDlmsValue(FApplicationContextName.ToString()),
            TDlmsValue(FXDLMSContextInfo.ToString()),
            TDlmsValue(FAuthenticationMechanismName.ToString()),
            TDlmsValue(FSecret),
            TDlmsValue(static_cast<uint8_t>(FAssociationStatus)),
            TDlmsValue(FSecuritySetupReference),
            TDlmsValue(std::move(users)),
            TDlmsValue(FCurrentUser)};
}

// Appends one object's access rights: an array of {index, access, null} per attribute and of
// {index, access} per method. Indexes count up from 1 to the class's counts, or to the highest
// configured index for a class without fixed counts.
void TQxDLMSAssociationLogicalName::GetAccessRights(const TQxDLMSObject& object,
                                                    TQxByteBuffer& b) {
    WriteHeader(b, dtStructure, 2);
    const int32_t attributes = AttributeCountOf(object);
    WriteHeader(b, dtArray, static_cast<uint32_t>(attributes));
    for (int32_t i = 1; i <= attributes; ++i) {
        const TQxDLMSAttributeSettings* s = object.GetAttributes().Find(i);
        WriteHeader(b, dtStructure, 3);
        TQxCommon::SetData(b, dtInteger, TDlmsValue(static_cast<int8_t>(i)));
        // An attribute without settings is reported as Read, not the ReadWrite default of a
        // settings entry; a method without settings is reported as 0.
        TQxCommon::SetData(b, dtEnum, TDlmsValue(static_cast<uint8_t>(s ? s->FAccess : Read)));
        TQxCommon::SetData(b, dtNullData, TDlmsValue());
    }
    const int32_t methods = MethodCountOf(object);
    WriteHeader(b, dtArray, static_cast<uint32_t>(methods));
    for (int32_t i = 1; i <= methods; ++i) {
        const TQxDLMSAttributeSettings* s = object.GetMethodAttributes().Find(i);
        WriteHeader(b, dtStructure, 2);
        TQxCommon::SetData(b, dtInteger, TDlmsValue(static_cast<int8_t>(i)));
        TQxCommon::SetData(b, dtEnum,
                           TDlmsValue(static_cast<uint8_t>(s ? s->FMethodAccess : 0)));
    }
}

// Attributes 1, 7, 8 and 9 return their values directly; the others are built in the buffer and
// returned as its encoded bytes.
TDlmsValue TQxDLMSAssociationLogicalName::GetValue(TValueEventArgs& e) {
    TQxByteBuffer b;
    switch (e.FIndex) {
    case 1: return LogicalNameBytes(FLogicalName);
    case 2:
        WriteHeader(b, dtArray, static_cast<uint32_t>(FObjectList.size()));
        for (const TQxDLMSObject* o : FObjectList) {
            // Each entry is {class id, version, logical name, access rights}, with the rights
            // taken from the objects' current settings.
            WriteHeader(b, dtStructure, 4);
            TQxCommon::SetData(b, dtLongUnsigned, TDlmsValue(o->FObjectType));
            TQxCommon::SetData(b, dtUnsigned, TDlmsValue(static_cast<uint8_t>(o->FVersion)));
            WriteLogicalName(b, o->FLogicalName);
            GetAccessRights(*o, b);
        }
        break;
    case 3:
        WriteHeader(b, dtStructure, 2);
        TQxCommon::SetData(b, dtUnsigned, TDlmsValue(FClientSAP));
        TQxCommon::SetData(b, dtLongUnsigned, TDlmsValue(FServerSAP));
        break;
    case 4: {
        const auto& a = FApplicationContextName;
        WriteSevenNumbers(b, a.FJointIsoCtt, a.FCountry, a.FCountryName, a.FIdentifiedOrganization,
                          a.FDlmsUA, a.FApplicationContext, a.FContextId);
        break;
    }
    case 5: {
        const auto& x = FXDLMSContextInfo;
        WriteHeader(b, dtStructure, 6);
        // Conformance goes out as a 24-bit bit-string even when it was received as an integer.
        TQxCommon::SetData(b, dtBitString,
                           TDlmsValue(TQxBitString(TQxBitString::ToBitString(x.FConformance, 24))));
        TQxCommon::SetData(b, dtLongUnsigned, TDlmsValue(x.FMaxReceivePduSize));
        TQxCommon::SetData(b, dtLongUnsigned, TDlmsValue(x.FMaxSendPduSize));
        TQxCommon::SetData(b, dtUnsigned, TDlmsValue(x.FDlmsVersionNumber));
        TQxCommon::SetData(b, dtInteger, TDlmsValue(x.FQualityOfService));
        TQxCommon::SetData(b, dtOctetString, TDlmsValue(x.FCypheringInfo));
        break;
    }
    case 6: {
        const auto& m = FAuthenticationMechanismName;
        // The mechanism id is written as the seventh number, matching how SetValue read it.
        WriteSevenNumbers(b, m.FJointIsoCtt, m.FCountry, m.FCountryName, m.FIdentifiedOrganization,
                          m.FDlmsUA, m.FAuthenticationMechanismName,
                          static_cast<uint8_t>(m.FMechanismId));
        break;
    }
    case 7: return FSecret;
    case 8: return TDlmsValue(static_cast<uint8_t>(FAssociationStatus));
    case 9: return LogicalNameBytes(FSecuritySetupReference);
    case 10:
        WriteHeader(b, dtArray, static_cast<uint32_t>(FUserList.size()));
        for (const std::string& u : FUserList) WriteUser(b, u);
        break;
    // With no current user this still writes a structure of id 0 and an empty name.
    case 11: WriteUser(b, FCurrentUser); break;
    default: RaiseGetValueIndex();
    }
    return b.ToArray();
}

// No method is supported, so every index raises.
TBytes TQxDLMSAssociationLogicalName::Invoke(TValueEventArgs&) { RaiseInvokeIndex(); }

}  // namespace dlms
