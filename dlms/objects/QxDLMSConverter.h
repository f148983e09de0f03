// TQxDLMSConverter: descriptions and display hints of objects from the OBIS description table,
// and the names of class ids, units and association enumerations.
//
// The table (resource "OBIS_CODES", see resources/obis_codes.txt) is read once per converter, on
// the first UpdateOBISCodeInformation. For each object the first matching line gives:
// - the description, e.g. 1.0.1.8.0.255 (class 3): "Ch. 0 Sum Li Active power+ (QI+QIV) Time
//   integral 1 Rate 0 (0 is total)";
// - display hints from the line's value types: a list holding "10" shows values as visible-string;
//   "25" or "26" as date-time (and the type becomes date-time); "9" (octet-string) as date-time
//   for the known time-stamp codes, as time for 1.0-64.0.9.1.255, as date for 1.0-64.0.9.2.255
//   and as visible-string for 1.0.0.2.0.255.
// Data, register, extended register and register activation objects (classes 1, 3, 4, 6) get the
// hints as attribute 2's data type (a single type) and display type.
#pragma once

#include <cstdint>
#include <string>

#include "dlms/AesGcmParameter.h"
#include "dlms/DlmsValue.h"
#include "dlms/QxAPDU.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/objects/QxDLMSObject.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxStandardObisCodeCollection.h"

namespace dlms {

class TQxDLMSConverter {
public:
    // Appends the lines of the "OBIS_CODES" resource to codes.
    static void ReadStandardObisInfo(TQxStandardObisCodeCollection& codes);
    // Reads the table when not read yet, then describes every object of the collection in order.
    void UpdateOBISCodeInformation(TQxDLMSObjectCollection& objects);
    // Describes one object from the table (see above).
    static void UpdateOBISCodeInfo(const TQxStandardObisCodeCollection& codes, TQxDLMSObject& object);
    // The table, read when first needed.
    const TQxStandardObisCodeCollection& Codes();

    // Object-type name of a class id ("Manufacturer specific" when it has none).
    static std::string ToString(uint16_t objectType);
    // Class id of an object-type name; an unknown name raises "Enum <name> not found".
    static uint16_t ValueOfObjectType(const std::string& name);
    static TDataType GetDLMSDataType(const TDlmsValue& value);
    // Name of a unit code ("ActiveEnergy" for 30; "" for a code without a name).
    static std::string UnitToString(uint8_t unit);

    // "None", "Low", "High", "HighMd5", "HighSha1", "HighGMac", "HighSha256"; "UNKNOWN".
    static std::string ToString(TAuthentication value);
    // "Accepted", "PermanentRejected", "TransientRejected"; "Unknown".
    static std::string ToString(TAssociationResult value);
    // The diagnostic's name ("NoReasonGiven", ...); "Unknown".
    static std::string ToString(TSourceDiagnostic value);
    // "None", "Authentication", "Encryption", "AuthenticationEncryption"; "Invalid".
    static std::string ToString(TSecurity value);

    TQxStandardObisCodeCollection codes;
};

}  // namespace dlms
