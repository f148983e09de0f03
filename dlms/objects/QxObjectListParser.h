// Parsing of a meter's object list (association view) into objects.
//
// Logical-name object list (attribute 2 of class 15), one element per object:
//   01 01                                   array, 1 element
//   02 04                                   structure of 4
//     12 00 03                              class id 3 (register)
//     11 00                                 version 0
//     09 06 01 00 01 08 00 FF               logical name 1.0.1.8.0.255
//     02 02                                 access rights
//       01 02                               attribute access: 2 items
//         02 03 0F 01 16 01 00              attribute 1 read, no selectors
//         02 03 0F 02 16 03 00              attribute 2 read-write
//       01 01 02 02 0F 01 03 00             method access: method 1, false (version 0 form;
//                                           later versions send an enum 16 xx)
// Short-name object list (attribute 2 of class 12), one element per object:
//   02 04 10 01 00 12 00 03 11 00 09 06 01 00 01 08 00 FF
//   short name 0x0100, class id 3, version 0, logical name 1.0.1.8.0.255
//
// Errors: TQxDLMSException "Invalid response." when the list does not start with an array,
// "Invalid structure format." for an element that is not a structure of four fields of the
// expected kinds or is cut short, "Invalid Logical Name." for a logical name that is not six
// bytes; codec errors pass through. Objects parsed before the failure stay in the collection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/objects/QxDLMSObjectCollection.h"

namespace dlms {

// Receives trace lines ("Unknown object 9999 1.0.99.1.0.255"); when empty, the lines go to the
// debug output (never to the plug-in log).
using TObjectTraceSink = std::function<void(const std::string&)>;

class TQxObjectListParser {
public:
    // Appends the objects of a logical-name object list read at the buffer's position. An
    // object is kept when onlyKnownObjects is false, or its class is known and
    // ignoreInactiveObjects is false, or its logical name is not 0.0.127.0.0.0. Objects of
    // unknown classes are kept as generic objects and reported to trace.
    static void ParseLNObjects(TQxByteBuffer& data, TQxDLMSObjectCollection& objects,
                               bool onlyKnownObjects, bool ignoreInactiveObjects,
                               const TObjectTraceSink& trace = {});
    // The same for a short-name object list; reads at most `count` elements (all announced by
    // the array when count is negative) and stops early at the end of the data.
    static void ParseSNObjects(TQxByteBuffer& data, TQxDLMSObjectCollection& objects,
                               bool onlyKnownObjects, bool ignoreInactiveObjects,
                               int32_t count = -1, const TObjectTraceSink& trace = {});

    // A new object of the class, with access rights (may be nullptr), short name, version and
    // logical name set. The logical name is the text of a six-byte octet string, or the text
    // of a value that already is one.
    static std::unique_ptr<TQxDLMSObject> CreateDLMSObject(uint16_t classId, int32_t version,
                                                           uint16_t shortName,
                                                           const TDlmsValue& logicalName,
                                                           const TDlmsValue* accessRights);

    // Applies an access-rights structure { attribute access list [, method access list] } to an
    // object. Attribute items are { id (integer), mode (enum), ... }; method items are
    // { id, mode } with a Boolean mode giving 1 or 0. Items with an id of 0 or below are passed
    // over.
    static void ApplyAccessRights(TQxDLMSObject& object, const TDlmsValue& accessRights);
    static void ApplyAttributeAccess(TQxDLMSObject& object, const TDlmsValue& list);
    static void ApplyMethodAccess(TQxDLMSObject& object, const TDlmsValue& list);

    // An integer element of a received structure, within [lo, hi], else "Invalid structure
    // format.".
    static int64_t IntegerField(const TDlmsValue& value, int64_t lo, int64_t hi);
    // Logical-name text of a received element ("Invalid Logical Name." when it is not one).
    static std::string LogicalNameField(const TDlmsValue& value);
};

}  // namespace dlms
