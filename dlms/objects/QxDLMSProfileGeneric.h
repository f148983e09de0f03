// TQxDLMSProfileGeneric (class 7): a load profile or log. Its columns (capture objects) are
// attributes of other objects; its buffer holds rows of their values.
//   1 logical name, 2 buffer (array of rows), 3 capture objects (array of column structures, see
//   QxDLMSCaptureObject.h), 4 capture period (double-long-unsigned, seconds; 0 = by event),
//   5 sort method (enum), 6 sort object (column structure), 7 entries in use, 8 profile entries
//   (both double-long-unsigned); method 1 reset (not offered by this client).
//
// A buffer of one row, columns clock time and register 1.0.1.8.0.255 (scaler -1):
//   01 01 | 02 02 | 09 0C 07 E8 03 1F 07 0A 00 00 00 FF C4 00 | 06 00 00 03 DB
//   -> row { date-time 2024-03-31 10:00:00, 98.7 }
//
// Received rows are turned into usable values: octet strings become date-time objects or text by
// the column target's display type (text: upper-case hex pairs with blanks, "00 01"), time stamps
// left out by a compressed profile are filled in from the previous row plus the capture period,
// and register and demand-register values are scaled by their register's scaler.
//
// Errors (std::runtime_error): a column structure that is not four values "Invalid structure
// format."; a row wider than the column list "Number of columns do not match." (the buffer is then
// left as it was); a sort object that is not four values "SetValue failed. Invalid structure
// format."; GetValue of the buffer "GetValue failed. Invalid attribute index."; every method
// "Invoke failed. Invalid attribute index.".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlms/objects/QxDLMSCaptureObject.h"
#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

struct TQxProfileColumn;

class TQxDLMSProfileGeneric : public TQxDLMSObject {
public:
    TQxDLMSProfileGeneric() : TQxDLMSObject(otProfileGeneric) {}
    TQxDLMSProfileGeneric(const std::string& logicalName, uint16_t shortName)
        : TQxDLMSObject(otProfileGeneric, shortName, logicalName) {}

    TDlmsValue GetValue(TValueEventArgs& e) override;
    void SetValue(TValueEventArgs& e) override;
    TBytes Invoke(TValueEventArgs& e) override;
    // 1 when all or the name is empty; 3 when all or no columns yet and not read; 2 always; 4, 5,
    // 6 when all or not read; 7 always; 8 when all or not read.
    std::vector<int32_t> GetAttributeIndexToRead(bool all) const override;
    int32_t GetAttributeCount() const override { return 8; }
    int32_t GetMethodCount() const override { return 1; }
    TDataType GetDataType(int32_t index) const override;
    std::vector<TDlmsValue> GetValues() const override;

    // Empties the buffer; entries in use 0.
    void Reset();
    // Adds a column (the profile owns the column).
    void AddCaptureObject(std::unique_ptr<TQxDLMSCaptureObject> column) {
        FCaptureObjects.push_back(std::move(column));
    }
    void ClearCaptureObjects();
    const std::vector<std::unique_ptr<TQxDLMSCaptureObject>>& GetCaptureObjects() const {
        return FCaptureObjects;
    }
    // The columns in the form a read by entry names them.
    std::vector<TQxProfileColumn> GetColumns() const;
    // Reads one column structure (class id, logical name of six bytes, attribute index 0..255, data
    // index 0..65535); false for any other shape.
    static bool ReadColumn(const TDlmsValue& value, TQxProfileColumn& out);
    const std::vector<TDlmsValue>& GetBuffer() const { return FBuffer; }
    const TQxDLMSObject* GetSortObject() const { return FSortObject; }

    // Rows appended at most (a read beyond it raises "Buffer is full."): the meter decides the row
    // count, so the buffer is bounded here.
    static constexpr std::size_t kMaxBufferRows = 1000000;

    uint32_t FCapturePeriod = 0;
    uint8_t FSortMethod = 0;
    uint32_t FEntriesInUse = 0;
    uint32_t FProfileEntries = 0;
    int32_t FSortAttributeIndex = 0;
    int32_t FSortDataIndex = 0;

private:
    void SetCaptureObjects(const TDlmsValue& value, TQxDLMSSettings* settings);
    void SetBuffer(const TDlmsValue& value);
    void SetSortObject(const TDlmsValue& value, TQxDLMSSettings* settings);
    TBytes EncodeCaptureObjects() const;
    TBytes EncodeSortObject() const;

    // Rows; each an Array of column values. Date-time objects made while decoding are owned by
    // the rows that hold them (shared), so they live until Reset or a new column list.
    std::vector<TDlmsValue> FBuffer;
    std::vector<std::unique_ptr<TQxDLMSCaptureObject>> FCaptureObjects;
    TQxDLMSObject* FSortObject = nullptr;             // a column's target, or FOwnedSortObject
    std::unique_ptr<TQxDLMSObject> FOwnedSortObject;  // made for the sort object alone
};

}  // namespace dlms
