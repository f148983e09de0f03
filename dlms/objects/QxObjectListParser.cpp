/*
 * Parses an association's object list from its encoded array. ParseLNObjects reads elements of
 * class id, version, logical name and access rights; ParseSNObjects reads base name, class id,
 * version and logical name. Each element goes through CreateDLMSObject, which builds the object
 * with the factory and fills it in that fixed order. AddObject then traces unknown classes, sets
 * the parent and applies the keep filter. Malformed input raises TQxDLMSException, and the object
 * being built is discarded.
 */
#include "dlms/objects/QxObjectListParser.h"

#include <limits>

#include "dlms/QxCommon.h"
#include "dlms/QxDataInfo.h"
#include "dlms/QxExceptions.h"
#include "dlms/objects/QxAssociationSupport.h"
#include "dlms/objects/QxObjectFactory.h"
#include "platform/Debug.h"

namespace dlms {

namespace {

[[noreturn]] void RaiseStructure() { throw TQxDLMSException("Invalid structure format."); }

const std::string kInactiveName = "0.0.127.0.0.0";

// Reads the array tag and its count at the buffer's position.
uint32_t ReadListHeader(TQxByteBuffer& data) {
    // The array tag must be present, and its count must decode, or the response is rejected.
    if (data.Available() < 1 || data.GetUInt8() != dtArray)
        throw TQxDLMSException("Invalid response.");
    uint32_t count = 0;
    if (!TQxCommon::TryGetObjectCount(data, count)) throw TQxDLMSException("Invalid response.");
    return count;
}

// One whole element (a structure of exactly four values).
TDlmsValue ReadElement(TQxByteBuffer& data) {
    TQxDataInfo info;
    TDlmsValue value;
    TQxCommon::GetData(data, info, value);
    // Both list forms have elements of exactly four values, so callers may index f[0] to f[3]
    // without further checks.
    if (!info.FCompleate || !value.IsArray() || value.AsArray().size() != 4) RaiseStructure();
    return value;
}

// If onlyKnownObjects is false, every object is kept. Otherwise a known object is kept when
// ignoreInactiveObjects is false, and any other object is kept only if its logical name is not
// 0.0.127.0.0.0; an unknown class with another name therefore still stays.
bool Keep(const TQxDLMSObject& object, bool known, bool onlyKnownObjects,
          bool ignoreInactiveObjects) {
    return !onlyKnownObjects || (known && !ignoreInactiveObjects) ||
           object.FLogicalName != kInactiveName;
}

void AddObject(std::unique_ptr<TQxDLMSObject> object, TQxDLMSObjectCollection& objects,
               bool onlyKnownObjects, bool ignoreInactiveObjects, const TObjectTraceSink& trace) {
    const bool known = HasObjectClass(object->FObjectType);
    // The unknown class is traced whether or not the object is kept afterwards.
    if (!known) {
        const std::string line =
            "Unknown object " + std::to_string(object->FObjectType) + " " + object->FLogicalName;
        if (trace)
            trace(line);
        else
            plat::OutputDebugString(line);
    }
    object->SetParent(&objects);
    if (Keep(*object, known, onlyKnownObjects, ignoreInactiveObjects))
        objects.Add(std::move(object));
}

}  // namespace

// Non-integer values and values outside [lo, hi] both raise the same structure error.
int64_t TQxObjectListParser::IntegerField(const TDlmsValue& value, int64_t lo, int64_t hi) {
    if (!value.IsInteger()) RaiseStructure();
    const int64_t n = value.AsInt64();
    // An unsigned 64-bit value above the signed range reads as negative: out of range too.
    if (value.Kind() == TValueKind::UInt64 &&
        value.AsUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        RaiseStructure();
    if (n < lo || n > hi) RaiseStructure();
    return n;
}

// Byte names must be exactly six bytes long. Other kinds are turned into text, and either form
// must pass IsValidLogicalName.
std::string TQxObjectListParser::LogicalNameField(const TDlmsValue& value) {
    std::string text;
    if (value.Kind() == TValueKind::Bytes) {
        if (value.AsBytes().size() != 6) throw TQxDLMSException("Invalid Logical Name.");
        text = TQxCommon::ToLogicalName(value.AsBytes());
    } else {
        text = value.ToString();
    }
    if (!TQxDLMSObject::IsValidLogicalName(text)) throw TQxDLMSException("Invalid Logical Name.");
    return text;
}

// An empty list leaves the defaults. Every item must have at least two fields, and extra fields
// are ignored. Items whose ids are filtered out are still checked for shape and range.
void TQxObjectListParser::ApplyAttributeAccess(TQxDLMSObject& object, const TDlmsValue& list) {
    if (list.IsEmpty()) return;
    if (!list.IsArray()) RaiseStructure();
    // Ids beyond the class's attributes are ignored: a hostile list of many distinct large ids would
    // otherwise grow the object's settings without bound (and cost quadratic time).
    const int64_t limit = AttributeIdLimit(object);
    for (const TDlmsValue& item : list.AsArray()) {
        if (!item.IsArray() || item.AsArray().size() < 2) RaiseStructure();
        const auto& fields = item.AsArray();
        const int64_t id = IntegerField(fields[0], INT32_MIN, INT32_MAX);
        const int64_t mode = IntegerField(fields[1], 0, 255);
        if (id > 0 && id <= limit) object.SetAccess(static_cast<int32_t>(id), static_cast<TAccessMode>(mode));
    }
}

// The mode may arrive as a boolean (true becomes 1, false becomes 0) or as an integer from 0 to
// 255.
void TQxObjectListParser::ApplyMethodAccess(TQxDLMSObject& object, const TDlmsValue& list) {
    if (list.IsEmpty()) return;
    if (!list.IsArray()) RaiseStructure();
    const int64_t limit = MethodIdLimit(object);
    for (const TDlmsValue& item : list.AsArray()) {
        if (!item.IsArray() || item.AsArray().size() < 2) RaiseStructure();
        const auto& fields = item.AsArray();
        const int64_t id = IntegerField(fields[0], INT32_MIN, INT32_MAX);
        int64_t mode;
        if (fields[1].Kind() == TValueKind::Boolean)
            mode = fields[1].AsBool() ? 1 : 0;
        else
            mode = IntegerField(fields[1], 0, 255);
        if (id > 0 && id <= limit) object.SetMethodAccess(static_cast<int32_t>(id), static_cast<int32_t>(mode));
    }
}

// The first part holds attribute rights and an optional second part holds method rights; any
// further parts are ignored. An empty array raises.
void TQxObjectListParser::ApplyAccessRights(TQxDLMSObject& object, const TDlmsValue& rights) {
    if (rights.IsEmpty()) return;
    if (!rights.IsArray() || rights.AsArray().empty()) RaiseStructure();
    const auto& parts = rights.AsArray();
    ApplyAttributeAccess(object, parts[0]);
    if (parts.size() > 1) ApplyMethodAccess(object, parts[1]);
}

// Steps run in this order: type, version, rights, short name, logical name. A bad logical name
// throws after rights have been applied, and the partly built object is then freed. A short name
// of 0 leaves the object's own value.
std::unique_ptr<TQxDLMSObject> TQxObjectListParser::CreateDLMSObject(
    uint16_t classId, int32_t version, uint16_t shortName, const TDlmsValue& logicalName,
    const TDlmsValue* accessRights) {
    std::unique_ptr<TQxDLMSObject> object = CreateObject(classId);
    object->FObjectType = classId;
    object->FVersion = version;  // before the rights: a class's attribute count may depend on it
    if (accessRights != nullptr) ApplyAccessRights(*object, *accessRights);
    if (shortName != 0) object->FShortName = shortName;
    object->FLogicalName = LogicalNameField(logicalName);
    return object;
}

void TQxObjectListParser::ParseLNObjects(TQxByteBuffer& data, TQxDLMSObjectCollection& objects,
                                         bool onlyKnownObjects, bool ignoreInactiveObjects,
                                         const TObjectTraceSink& trace) {
    const uint32_t count = ReadListHeader(data);
    // The loop ends at the announced count or at the end of the data, whichever comes first, so a
    // short list ends without error.
    for (uint32_t i = 0; i < count && data.Available() > 0; ++i) {
        const TDlmsValue element = ReadElement(data);
        const auto& f = element.AsArray();
        const auto classId = static_cast<uint16_t>(IntegerField(f[0], 0, 0xFFFF));
        const auto version = static_cast<int32_t>(IntegerField(f[1], 0, INT32_MAX));
        AddObject(CreateDLMSObject(classId, version, 0, f[2], &f[3]), objects, onlyKnownObjects,
                  ignoreInactiveObjects, trace);
    }
}

void TQxObjectListParser::ParseSNObjects(TQxByteBuffer& data, TQxDLMSObjectCollection& objects,
                                         bool onlyKnownObjects, bool ignoreInactiveObjects,
                                         int32_t count, const TObjectTraceSink& trace) {
    const uint32_t announced = ReadListHeader(data);
    // A non-negative count from the caller replaces the announced count, whether larger or
    // smaller; the end of the data still bounds the loop.
    const uint32_t limit = count < 0 ? announced : static_cast<uint32_t>(count);
    for (uint32_t i = 0; i < limit && data.Available() > 0; ++i) {
        const TDlmsValue element = ReadElement(data);
        const auto& f = element.AsArray();
        // Base names are sent as long (signed 16-bit): 0xFA00 arrives as -1536.
        const auto shortName = static_cast<uint16_t>(IntegerField(f[0], -32768, 65535) & 0xFFFF);
        const auto classId = static_cast<uint16_t>(IntegerField(f[1], 0, 0xFFFF));
        const auto version = static_cast<int32_t>(IntegerField(f[2], 0, INT32_MAX));
        // SN elements carry no access rights, so the object keeps its defaults.
        AddObject(CreateDLMSObject(classId, version, shortName, f[3], nullptr), objects,
                  onlyKnownObjects, ignoreInactiveObjects, trace);
    }
}

}  // namespace dlms
