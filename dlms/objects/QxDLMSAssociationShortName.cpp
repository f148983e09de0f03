/*
 * Serves the short-name association's attributes. SetValue fills FObjectList from a received
 * object list by finding each short name in the client's collection. Attribute 3 then applies
 * access rights to those same objects, so the object list has to be stored before the rights
 * arrive. GetValue encodes the object list and the access rights list into a byte buffer, built
 * from FObjectList and each object's attribute and method settings. The list points at objects
 * held by the collection, so clearing or refilling it frees nothing.
 */
#include "dlms/objects/QxDLMSAssociationShortName.h"

#include "dlms/QxCommon.h"
#include "dlms/QxExceptions.h"
#include "dlms/objects/QxAssociationSupport.h"
#include "dlms/objects/QxObjectErrors.h"
#include "dlms/objects/QxObjectListParser.h"

namespace dlms {

using P = TQxObjectListParser;

TQxDLMSAssociationShortName::TQxDLMSAssociationShortName()
    : TQxDLMSObject(otAssociationShortName, 0xFA00, "0.0.40.0.0.255") {
    // Version 2 makes GetAttributeCount report 4 attributes instead of 2.
    FVersion = 2;
}

std::vector<int32_t> TQxDLMSAssociationShortName::GetAttributeIndexToRead(bool all) const {
    std::vector<int32_t> list;
    // The logical name is requested only on a full read or while it is still unknown; attributes 2
    // up to GetAttributeCount are left to WantsRead.
    if (all || FLogicalName.empty()) list.push_back(1);
    const int32_t last = GetAttributeCount();
    for (int32_t i = 2; i <= last; ++i)
        if (WantsRead(all, i)) list.push_back(i);
    return list;
}

TDataType TQxDLMSAssociationShortName::GetDataType(int32_t index) const {
    switch (index) {
    case 1: case 4: return dtOctetString;
    case 2: case 3: return dtArray;
    default: RaiseGetDataTypeIndex();
    }
}

void TQxDLMSAssociationShortName::UpdateAccessRights(const TDlmsValue& list) {
    if (!list.IsArray()) throw TQxDLMSException("Invalid structure format.");
    for (const TDlmsValue& item : list.AsArray()) {
        const auto& f = StructureField(item, 2);
        // Short names arrive as long or long-unsigned, and the mask folds both onto 16 bits, so a
        // long -1536 becomes 0xFA00 and matches the same object as 64000.
        const auto sn = static_cast<uint16_t>(P::IntegerField(f[0], -32768, 65535) & 0xFFFF);
        // Only the first object with this short name receives the rights; an element whose short
        // name matches no listed object is ignored.
        for (TQxDLMSObject* object : FObjectList) {
            if (object->FShortName != sn) continue;
            P::ApplyAttributeAccess(*object, f[1]);
            // Method rights are applied only when the element carries a third field.
            if (f.size() == 3) P::ApplyMethodAccess(*object, f[2]);
            break;
        }
    }
}

void TQxDLMSAssociationShortName::SetValue(TValueEventArgs& e) {
    const TDlmsValue& v = e.FValue;
    switch (e.FIndex) {
    case 1:
        SetLogicalNameFromValue(v);
        break;
    case 2: {
        // The old list is dropped first, so an empty value leaves it empty, and an exception
        // partway through leaves only the elements stored before it.
        FObjectList.clear();
        if (v.IsEmpty()) break;
        if (!v.IsArray()) throw TQxDLMSException("Invalid structure format.");
        // Without a collection nothing can be found, and the list stays empty.
        TQxDLMSObjectCollection* objects = ClientObjects(e, *this);
        for (const TDlmsValue& item : v.AsArray()) {
            const auto& f = StructureField(item, 4);
            const auto sn = static_cast<uint16_t>(P::IntegerField(f[0], -32768, 65535) & 0xFFFF);
            // Elements whose short name is not in the collection are skipped, so the list can be
            // shorter than the received array.
            if (TQxDLMSObject* object = objects ? objects->FindBySN(sn) : nullptr)
                FObjectList.push_back(object);
        }
        break;
    }
    case 3:
        if (v.IsEmpty()) {
            // No rights listed: nothing of the listed objects is accessible.
            for (TQxDLMSObject* object : FObjectList) {
                const int32_t count = AttributeCountOf(*object);
                // Only attributes are closed; method rights keep their previous values.
                for (int32_t i = 1; i <= count; ++i) object->SetAccess(i, NoAccess);
            }
        } else {
            UpdateAccessRights(v);
        }
        break;
    case 4:
        break;  // accepted, nothing stored
    default:
        RaiseSetValueIndex();
    }
}

std::vector<TDlmsValue> TQxDLMSAssociationShortName::GetValues() const {
    TDlmsValue::TArray list;
    // Attribute 3 has no value in this list, so its position is left empty.
    for (const TQxDLMSObject* o : FObjectList) list.push_back(o->GetName());
    return {TDlmsValue(FLogicalName), TDlmsValue(std::move(list)), TDlmsValue(),
            FSecuritySetupReference};
}

TDlmsValue TQxDLMSAssociationShortName::GetValue(TValueEventArgs& e) {
    TQxByteBuffer b;
    switch (e.FIndex) {
    case 1: return LogicalNameBytes(FLogicalName);
    case 2: {
        bool hasSelf = false;
        // The association always reports itself; if no listed object has its short name, one extra
        // element is counted and written last, so three listed objects give an array of four.
        for (const TQxDLMSObject* o : FObjectList) hasSelf = hasSelf || o->FShortName == FShortName;
        WriteHeader(b, dtArray, static_cast<uint32_t>(FObjectList.size() + (hasSelf ? 0 : 1)));
        auto write = [&b](const TQxDLMSObject& o) {
            WriteHeader(b, dtStructure, 4);
            // Short names are written as signed long, so 0xFA00 goes out as -1536; the version
            // field is always written as 0.
            TQxCommon::SetData(b, dtLong, TDlmsValue(static_cast<int16_t>(o.FShortName)));
            TQxCommon::SetData(b, dtLongUnsigned, TDlmsValue(o.FObjectType));
            TQxCommon::SetData(b, dtUnsigned, TDlmsValue(uint8_t{0}));
            WriteLogicalName(b, o.FLogicalName);
        };
        for (const TQxDLMSObject* o : FObjectList) write(*o);
        if (!hasSelf) write(*this);
        break;
    }
    case 3:
        WriteHeader(b, dtArray, static_cast<uint32_t>(FObjectList.size()));
        for (const TQxDLMSObject* o : FObjectList) {
            WriteHeader(b, dtStructure, 3);
            TQxCommon::SetData(b, dtLong, TDlmsValue(static_cast<int16_t>(o->FShortName)));
            const int32_t attributes = AttributeCountOf(*o);
            WriteHeader(b, dtArray, static_cast<uint32_t>(attributes));
            for (int32_t i = 1; i <= attributes; ++i) {
                // Attributes without stored settings are reported as Read, and methods without
                // settings as 0.
                const TQxDLMSAttributeSettings* s = o->GetAttributes().Find(i);
                WriteHeader(b, dtStructure, 3);
                TQxCommon::SetData(b, dtInteger, TDlmsValue(static_cast<int8_t>(i)));
                TQxCommon::SetData(b, dtEnum,
                                   TDlmsValue(static_cast<uint8_t>(s ? s->FAccess : Read)));
                TQxCommon::SetData(b, dtNullData, TDlmsValue());
            }
            const int32_t methods = MethodCountOf(*o);
            WriteHeader(b, dtArray, static_cast<uint32_t>(methods));
            for (int32_t i = 1; i <= methods; ++i) {
                const TQxDLMSAttributeSettings* s = o->GetMethodAttributes().Find(i);
                WriteHeader(b, dtStructure, 2);
                TQxCommon::SetData(b, dtInteger, TDlmsValue(static_cast<int8_t>(i)));
                TQxCommon::SetData(b, dtEnum,
                                   TDlmsValue(static_cast<uint8_t>(s ? s->FMethodAccess : 0)));
            }
        }
        break;
    // The stored value is returned unchanged; writing attribute 4 never alters it.
    case 4: return FSecuritySetupReference;
    default: RaiseGetValueIndex();
    }
    return b.ToArray();
}

// Every method index is rejected.
TBytes TQxDLMSAssociationShortName::Invoke(TValueEventArgs&) { RaiseInvokeIndex(); }

}  // namespace dlms
