// Fuzz target: the object-list parsers, the association objects storing what they parsed, and
// the object-list cache file reader.
//
// Byte 0 selects the path: 0 logical-name list, 1 short-name list (byte 1 the count to read),
// 2 cache file text; the rest is the input. Parsed objects are then handed to an association
// object (attribute 2 with the same bytes decoded) and written to a cache text and read back.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDataInfo.h"
#include "dlms/objects/QxDLMSAssociationLogicalName.h"
#include "dlms/objects/QxDLMSAssociationShortName.h"
#include "dlms/objects/QxObjectListParser.h"

namespace {

void StoreInAssociations(dlms::TQxDLMSObjectCollection& objects, const uint8_t* data,
                         size_t size) {
    dlms::TQxByteBuffer buffer(data, size);
    dlms::TQxDataInfo info;
    dlms::TDlmsValue value;
    try {
        dlms::TQxCommon::GetData(buffer, info, value);
    } catch (const std::exception&) {
        return;
    }
    dlms::TQxDLMSAssociationLogicalName ln;
    ln.SetParent(&objects);
    dlms::TQxDLMSAssociationShortName sn;
    sn.SetParent(&objects);
    for (int32_t index = 1; index <= 11; ++index) {
        try {
            dlms::TValueEventArgs e(&ln, index, value);
            ln.SetValue(e);
            ln.GetValues();
            ln.GetValue(e);
        } catch (const std::exception&) {
        }
        try {
            dlms::TValueEventArgs e(&sn, index, value);
            sn.SetValue(e);
            sn.GetValues();
            sn.GetValue(e);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    dlms::TQxDLMSObjectCollection objects;
    const uint8_t mode = data[0] % 3;
    try {
        if (mode == 0) {
            dlms::TQxByteBuffer buffer(data + 1, size - 1);
            dlms::TQxObjectListParser::ParseLNObjects(buffer, objects, true, true);
        } else if (mode == 1) {
            dlms::TQxByteBuffer buffer(data + 2, size - 2);
            dlms::TQxObjectListParser::ParseSNObjects(buffer, objects, data[1] & 1, data[1] & 2,
                                                      data[1] >> 2);
        } else {
            objects.LoadFromString(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        }
    } catch (const std::exception&) {
        // Objects parsed before the failure stay; keep exercising them.
    }
    if (mode != 2) StoreInAssociations(objects, data + 1, size - 1);
    try {
        dlms::TQxDLMSObjectCollection back;
        back.LoadFromString(objects.SaveToString());
        if (back.Count() > objects.Count()) __builtin_trap();
    } catch (const std::exception&) {
        __builtin_trap();  // what we wrote must read back
    }
    return 0;
}
