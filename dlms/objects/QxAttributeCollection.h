// Per-attribute (and per-method) settings of a COSEM object: the DLMS type received or declared,
// the type to show values as, and the access rights from the meter's object list.
//
// Only attributes that have any setting have an entry; asking for the access of an attribute
// without an entry gives ReadWrite and creates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlms/DataType.h"

namespace dlms {

// Attribute access as carried in an object list (enum). Values above 6 that newer meters send
// are kept as they are.
enum TAccessMode : uint8_t {
    NoAccess = 0,
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    AuthenticatedRead = 4,
    AuthenticatedWrite = 5,
    AuthenticatedReadWrite = 6,
};

class TQxAttributeCollection;

// One entry of a value list of an attribute (a value and the text shown for it).
struct TQxValueItem {
    std::string FValue;
    std::string FUIValue;
};

class TQxDLMSAttributeSettings {
public:
    explicit TQxDLMSAttributeSettings(int32_t index) : FIndex(index) {}

    int32_t FIndex = 0;                       // attribute or method index, from 1
    std::string FName;
    TQxAttributeCollection* FParent = nullptr;  // the owning collection
    TDataType FType = dtNullData;             // type received or declared
    TDataType FUIType = dtNullData;           // type to show values as
    TAccessMode FAccess = ReadWrite;
    int32_t FMethodAccess = 1;
    bool FStatic = false;
    std::vector<TQxValueItem> FValues;
    int32_t FOrder = 0;
    int32_t FMinimumVersion = 0;
};

class TQxAttributeCollection {
public:
    // The settings with that index, or nullptr. Index 0 or below raises std::runtime_error
    // "Invalid attribute Index.".
    TQxDLMSAttributeSettings* Find(int32_t index) const;
    // Find, creating and adding the settings when missing.
    TQxDLMSAttributeSettings& FindOrAdd(int32_t index);

    std::size_t Count() const { return FItems.size(); }
    const TQxDLMSAttributeSettings& operator[](std::size_t i) const { return *FItems[i]; }
    void Clear() { FItems.clear(); }

private:
    std::vector<std::unique_ptr<TQxDLMSAttributeSettings>> FItems;
};

}  // namespace dlms
