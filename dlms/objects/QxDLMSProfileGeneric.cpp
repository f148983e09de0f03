/*
 * Holds the profile generic object: capture-object columns, a buffer of rows, capture period, sort
 * settings and entry counts. SetValue decodes each received attribute. Setting the columns (3)
 * resolves each one to an object in the settings' object collection, or makes a standalone object,
 * and empties the buffer. SetBuffer (2) then converts each row using the columns' display types
 * and register scalers, and fills in the time stamps a compressed profile leaves out. The columns
 * must therefore be set before rows arrive, which is the order GetAttributeIndexToRead returns.
 * GetValue re-encodes the attributes as DLMS bytes.
 */
#include "dlms/objects/QxDLMSProfileGeneric.h"

#include <algorithm>
#include <stdexcept>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDLMSClient.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxDateTime.h"
#include "dlms/objects/QxDLMSDemandRegister.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectErrors.h"
#include "dlms/objects/QxObjectFactory.h"

namespace dlms {

namespace {

// Both a missing value and a zero-length octet string count as empty cells.
bool IsEmptyCell(const TDlmsValue& v) {
    return v.IsEmpty() || (v.Kind() == TValueKind::Bytes && v.AsBytes().empty());
}

bool IsFullDateTime(const TDlmsValue& v) {
    // Date-only and time-only values are excluded, as is a date-time kind whose pointer is null.
    return v.Kind() == TValueKind::QxDateTime && !v.IsQxDate() && !v.IsQxTime() && v.AsQxDateTime();
}

// Encodes one column as a four-element structure: class id as long-unsigned, logical name as a
// six-byte octet string, attribute as integer, and data index as long-unsigned.
void PutColumn(TQxByteBuffer& out, uint16_t classId, const std::string& logicalName, uint8_t attribute,
               uint16_t dataIndex) {
    out.SetUInt8(dtStructure);
    out.SetUInt8(4);
    out.SetUInt8(dtLongUnsigned);
    out.SetUInt16(classId);
    out.SetUInt8(dtOctetString);
    out.SetUInt8(6);
    const TBytes ln = LogicalNameBytes(logicalName);
    out.SetArray(ln);
    out.SetUInt8(dtInteger);
    out.SetUInt8(attribute);
    out.SetUInt8(dtLongUnsigned);
    out.SetUInt16(dataIndex);
}

}  // namespace

bool TQxDLMSProfileGeneric::ReadColumn(const TDlmsValue& value, TQxProfileColumn& out) {
    // Needs exactly four elements with a six-byte name. Any number out of range, or an IntegerForm
    // exception, gives false instead of an error.
    if (!value.IsArray() || value.AsArray().size() != 4) return false;
    const auto& v = value.AsArray();
    try {
        if (v[1].Kind() != TValueKind::Bytes || v[1].AsBytes().size() != 6) return false;
        const int64_t cls = IntegerForm(v[0]);
        const int64_t attr = IntegerForm(v[2]);
        const int64_t data = IntegerForm(v[3]);
        if (cls < 0 || cls > 0xFFFF || attr < 0 || attr > 0xFF || data < 0 || data > 0xFFFF) return false;
        out.FClassId = static_cast<uint16_t>(cls);
        out.FLogicalName = TQxCommon::ToLogicalName(v[1].AsBytes());
        out.FAttributeIndex = static_cast<int32_t>(attr);
        out.FDataIndex = static_cast<int32_t>(data);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TQxDLMSProfileGeneric::Reset() {
    FBuffer.clear();
    FEntriesInUse = 0;
}

void TQxDLMSProfileGeneric::ClearCaptureObjects() {
    // The sort object may be a column's target: let go of it first.
    for (const auto& c : FCaptureObjects)
        if (c->FTarget == FSortObject && c->FFreeTargetOnDestroy) FSortObject = nullptr;
    FCaptureObjects.clear();
}

std::vector<TQxProfileColumn> TQxDLMSProfileGeneric::GetColumns() const {
    std::vector<TQxProfileColumn> columns;
    columns.reserve(FCaptureObjects.size());
    for (const auto& c : FCaptureObjects) {
        TQxProfileColumn col;
        // A column without a target reports class 0 and an empty name.
        col.FClassId = c->FTarget ? c->FTarget->GetObjectType() : 0;
        col.FLogicalName = c->FTarget ? c->FTarget->GetLogicalName() : std::string();
        col.FAttributeIndex = c->FAttributeIndex;
        col.FDataIndex = c->FDataIndex;
        columns.push_back(std::move(col));
    }
    return columns;
}

TDlmsValue TQxDLMSProfileGeneric::GetValue(TValueEventArgs& e) {
    switch (e.FIndex) {
    case 1: return LogicalNameBytes(FLogicalName);
    case 3: return EncodeCaptureObjects();
    case 4: return TDlmsValue(FCapturePeriod);
    case 5: return TDlmsValue(FSortMethod);
    case 6: return EncodeSortObject();
    case 7: return TDlmsValue(FEntriesInUse);
    case 8: return TDlmsValue(FProfileEntries);
    // Only attributes 1 and 3 to 8 are encoded here.
    default: RaiseGetValueIndex();  // the buffer (2) is never written
    }
}

void TQxDLMSProfileGeneric::SetValue(TValueEventArgs& e) {
    switch (e.FIndex) {
    case 1: SetLogicalNameFromValue(e.FValue); break;
    case 2: SetBuffer(e.FValue); break;
    // This also clears the buffer, because existing rows no longer match the new columns.
    case 3: SetCaptureObjects(e.FValue, e.FSettings); break;
    // Attributes 4, 7 and 8 are limited to the 32-bit unsigned range and attribute 5 to one byte
    // before the casts.
    case 4: FCapturePeriod = static_cast<uint32_t>(IntegerForm(e.FValue, 0, 0xFFFFFFFF)); break;
    case 5: FSortMethod = static_cast<uint8_t>(IntegerForm(e.FValue, 0, 0xFF)); break;
    case 6: SetSortObject(e.FValue, e.FSettings); break;
    case 7: FEntriesInUse = static_cast<uint32_t>(IntegerForm(e.FValue, 0, 0xFFFFFFFF)); break;
    case 8: FProfileEntries = static_cast<uint32_t>(IntegerForm(e.FValue, 0, 0xFFFFFFFF)); break;
    default: RaiseSetValueIndex();
    }
}

// No method of this class is supported; every index goes to RaiseInvokeIndex.
TBytes TQxDLMSProfileGeneric::Invoke(TValueEventArgs&) { RaiseInvokeIndex(); }

// Example: with all false, a known name, columns present and default access, the list is 2, 4, 5,
// 6, 7, 8. With all true it is 1, 3, 2, 4, 5, 6, 7, 8. Attributes 2 and 7 are always included.
std::vector<int32_t> TQxDLMSProfileGeneric::GetAttributeIndexToRead(bool all) const {
    std::vector<int32_t> list;
    if (all || FLogicalName.empty()) list.push_back(1);
    // The columns come before the buffer: rows cannot be read without them.
    if (all || (FCaptureObjects.empty() && !IsAttributeRead(3))) list.push_back(3);
    list.push_back(2);
    for (int32_t i : {4, 5, 6})
        if (WantsRead(all, i)) list.push_back(i);
    list.push_back(7);
    if (WantsRead(all, 8)) list.push_back(8);
    return list;
}

// Types are fixed by the class rather than taken from the stored settings; unknown indexes go to
// RaiseGetDataTypeIndex.
TDataType TQxDLMSProfileGeneric::GetDataType(int32_t index) const {
    switch (index) {
    case 1: return dtOctetString;
    case 2: case 3: return dtArray;
    case 4: case 7: case 8: return dtDoubleLongUnsigned;
    case 5: return dtEnum;
    case 6: return dtStructure;
    default: RaiseGetDataTypeIndex();
    }
}

std::vector<TDlmsValue> TQxDLMSProfileGeneric::GetValues() const {
    TDlmsValue::TArray columns;
    columns.reserve(FCaptureObjects.size());
    for (const TQxProfileColumn& c : GetColumns())
        columns.emplace_back(TDlmsValue::TArray{TDlmsValue(c.FClassId), TDlmsValue(c.FLogicalName),
                                                TDlmsValue(static_cast<uint8_t>(c.FAttributeIndex)),
                                                TDlmsValue(static_cast<uint16_t>(c.FDataIndex))});
    // Values are in attribute order, so position i holds attribute i + 1. Here the logical names
    // are given as text, not bytes. With no sort object, attribute 6 is an empty value.
    return {TDlmsValue(FLogicalName),
            TDlmsValue(TDlmsValue::TArray(FBuffer)),
            TDlmsValue(std::move(columns)),
            TDlmsValue(FCapturePeriod),
            TDlmsValue(FSortMethod),
            FSortObject ? TDlmsValue(FSortObject->GetLogicalName()) : TDlmsValue(),
            TDlmsValue(FEntriesInUse),
            TDlmsValue(FProfileEntries)};
}

void TQxDLMSProfileGeneric::SetCaptureObjects(const TDlmsValue& value, TQxDLMSSettings* settings) {
    FBuffer.clear();
    ClearCaptureObjects();
    // A non-array value leaves the profile with no columns and an empty buffer.
    if (!value.IsArray()) return;
    TQxDLMSObjectCollection* objects = settings ? settings->GetObjects() : nullptr;
    std::vector<std::unique_ptr<TQxDLMSCaptureObject>> columns;
    columns.reserve(value.AsArray().size());
    for (const TDlmsValue& item : value.AsArray()) {
        TQxProfileColumn ref;
        // A bad column throws after the old columns are already cleared, so the profile is left
        // with none.
        if (!ReadColumn(item, ref)) throw std::runtime_error("Invalid structure format.");
        const auto attribute = static_cast<uint8_t>(ref.FAttributeIndex);
        const auto dataIndex = static_cast<uint16_t>(ref.FDataIndex);
        // A class id of 0 would match any class: such a column gets an object of its own.
        TQxDLMSObject* target =
            objects && ref.FClassId != 0 ? objects->FindByLN(ref.FClassId, ref.FLogicalName) : nullptr;
        // Targets found in the collection are shared and not owned. Made objects belong to their
        // capture object and are freed with it.
        if (target) {
            columns.push_back(std::make_unique<TQxDLMSCaptureObject>(target, false, dataIndex, attribute));
        } else {
            std::unique_ptr<TQxDLMSObject> made = CreateObject(ref.FClassId);
            made->SetLogicalName(ref.FLogicalName);
            columns.push_back(std::make_unique<TQxDLMSCaptureObject>(std::move(made), dataIndex, attribute));
        }
    }
    FCaptureObjects = std::move(columns);
}

void TQxDLMSProfileGeneric::SetBuffer(const TDlmsValue& value) {
    // A non-array value is ignored and the buffer stays as it was.
    if (!value.IsArray()) return;
    const TDlmsValue::TArray& rows = value.AsArray();
    const std::size_t width = FCaptureObjects.size();
    for (const TDlmsValue& row : rows) {
        if (!row.IsArray()) throw std::runtime_error("Invalid structure format.");
        // Rows shorter than the column count are accepted; their missing cells are simply absent.
        if (row.AsArray().size() > width) throw std::runtime_error("Number of columns do not match.");
    }
    // The min keeps the subtraction from wrapping. A buffer already at or over kMaxBufferRows
    // admits no rows at all, and one 10 below the limit admits at most 10.
    if (rows.size() > kMaxBufferRows - std::min(kMaxBufferRows, FBuffer.size()))
        throw std::runtime_error("Buffer is full.");

    // Display type, register scaler and date-time role of each column, looked up once per read.
    struct TColumnInfo {
        TDataType Display = dtNullData;
        int32_t Scaler = 0;
    };
    std::vector<TColumnInfo> info(width);
    for (std::size_t i = 0; i < width; ++i) {
        const TQxDLMSCaptureObject& c = *FCaptureObjects[i];
        // Columns without a target, or with attribute 0, keep dtNullData and no scaler.
        if (!c.FTarget || c.FAttributeIndex == 0) continue;
        try {
            info[i].Display = c.FTarget->GetUIDataType(c.FAttributeIndex);
        } catch (const std::exception&) {
            info[i].Display = dtNullData;
        }
        // Only the value attribute (2) of a register or demand register is scaled, using the
        // scaler that object holds now.
        if (c.FAttributeIndex == 2) {
            if (const auto* reg = dynamic_cast<const TQxDLMSRegister*>(c.FTarget))
                info[i].Scaler = reg->FScaler;
            else if (const auto* dem = dynamic_cast<const TQxDLMSDemandRegister*>(c.FTarget))
                info[i].Scaler = dem->FScaler;
        }
    }

    // Example: a capture period of 900 seconds gives 900000 ms between rows.
    const int64_t periodMs = static_cast<int64_t>(FCapturePeriod) * 1000;
    // Tracks the last full date-time seen in any column of the rows read so far.
    TDateTime time = 0;  // local time of the last time stamp seen; 0: none yet
    // Rows are appended when all of them converted: a bad read leaves the buffer as it was.
    std::vector<TDlmsValue> added;
    added.reserve(rows.size());
    for (const TDlmsValue& source : rows) {
        TDlmsValue::TArray row = source.AsArray();
        for (std::size_t i = 0; i < row.size(); ++i) {
            TDlmsValue& cell = row[i];
            const TDataType display = info[i].Display;
            if (cell.Kind() == TValueKind::Bytes && !cell.AsBytes().empty()) {
                // Raw octet strings are converted to the column's display type; a result that is a
                // full date-time becomes the new reference.
                cell = TQxCommon::ChangeType(cell.AsBytes(), display);
                if (IsFullDateTime(cell)) time = cell.AsQxDateTime()->LocalValue();
            } else if (IsEmptyCell(cell) && display == dtDateTime && periodMs != 0) {
                // A compressed profile leaves out the time stamps that follow from the period.
                if (time == 0 && (!added.empty() || !FBuffer.empty())) {
                    const TDlmsValue::TArray& last = (added.empty() ? FBuffer : added).back().AsArray();
                    if (i < last.size() && IsFullDateTime(last[i])) time = last[i].AsQxDateTime()->LocalValue();
                }
                if (time != 0) {
                    // Example: a reference of 10:00 with a period of 900 s fills 10:15, and the
                    // next empty stamp becomes 10:30. With no reference, the cell stays empty.
                    time = UnixMsToDateTime(DateTimeToUnixMs(time) + periodMs);
                    cell = TDlmsValue(std::make_shared<TQxDateTime>(time));
                }
            } else if (IsFullDateTime(cell)) {
                time = cell.AsQxDateTime()->LocalValue();
            }
            // Scaling applies after conversion, so converted bytes can be scaled too; if Scale
            // throws, the raw number is kept.
            if (info[i].Scaler != 0 && TQxDLMSRegister::IsScalable(cell)) {
                try {
                    cell = TDlmsValue(TQxDLMSRegister::Scale(cell.AsDouble(), info[i].Scaler));
                } catch (const std::exception&) {
                    // left unscaled
                }
            }
        }
        added.emplace_back(std::move(row));
    }
    // Rows are moved in only after every row converted, so an exception above leaves the buffer
    // unchanged.
    FBuffer.reserve(FBuffer.size() + added.size());
    for (TDlmsValue& row : added) FBuffer.push_back(std::move(row));
}

void TQxDLMSProfileGeneric::SetSortObject(const TDlmsValue& value, TQxDLMSSettings*) {
    TQxProfileColumn ref;
    // The value is checked before any state changes, so a bad value keeps the previous sort
    // settings.
    if (!ReadColumn(value, ref)) throw std::runtime_error("SetValue failed. Invalid structure format.");
    FSortAttributeIndex = ref.FAttributeIndex;
    FSortDataIndex = ref.FDataIndex;
    FSortObject = nullptr;
    FOwnedSortObject.reset();
    // Class 0 is what a meter sends for "not sorted by a column".
    if (ref.FClassId == 0) return;
    // Matches by class id and exact logical name, comparing case as well; only the current column
    // targets are searched.
    for (const auto& c : FCaptureObjects) {
        if (c->FTarget && c->FTarget->GetObjectType() == ref.FClassId &&
            c->FTarget->GetLogicalName() == ref.FLogicalName) {
            FSortObject = c->FTarget;
            return;
        }
    }
    // With no matching column, the sort object is owned here and freed at the next SetSortObject.
    FOwnedSortObject = CreateObject(ref.FClassId);
    FOwnedSortObject->SetLogicalName(ref.FLogicalName);
    FSortObject = FOwnedSortObject.get();
}

TBytes TQxDLMSProfileGeneric::EncodeCaptureObjects() const {
    TQxByteBuffer out;
    out.SetUInt8(dtArray);
    // The array header carries the column count, followed by one encoded structure per column.
    TQxCommon::SetObjectCount(static_cast<uint32_t>(FCaptureObjects.size()), out);
    for (const TQxProfileColumn& c : GetColumns())
        PutColumn(out, c.FClassId, c.FLogicalName, static_cast<uint8_t>(c.FAttributeIndex),
                  static_cast<uint16_t>(c.FDataIndex));
    return out.SubArray(0, out.Size());
}

TBytes TQxDLMSProfileGeneric::EncodeSortObject() const {
    TQxByteBuffer out;
    if (FSortObject)
        PutColumn(out, FSortObject->GetObjectType(), FSortObject->GetLogicalName(),
                  static_cast<uint8_t>(FSortAttributeIndex), static_cast<uint16_t>(FSortDataIndex));
    else
        PutColumn(out, 0, "", 0, 0);
    return out.SubArray(0, out.Size());
}

}  // namespace dlms
