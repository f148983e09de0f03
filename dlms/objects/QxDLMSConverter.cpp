/*
 * Fills descriptions and attribute-2 type hints of objects from the standard OBIS code table, and
 * turns enum values into display names. Codes() loads the table from the OBIS_CODES resource on
 * first use and reuses it afterwards. UpdateOBISCodeInformation loads the table and then matches
 * each object by logical name and class. Name lookups index fixed arrays by enum value and fall
 * back to a given name past the end.
 */
#include "dlms/objects/QxDLMSConverter.h"

#include <cstdlib>
#include <memory>

#include "dlms/QxCommon.h"
#include "dlms/objects/ObjectType.h"
#include "dlms/objects/QxResource.h"

namespace dlms {

namespace {

// Time stamps kept in octet-strings, shown as date-time.
const char* const kDateTimeMasks[] = {
    "0.0-64.96.7.10-14.255", "0.0-64.0.1.5.0-99,255", "0.0-64.0.1.2.0-99,255",
    "1.0-64.0.1.2.0-99,255", "1.0-64.0.1.5.0-99,255", "1.0-64.0.9.0.255",
    "1.0-64.0.9.6.255",      "1.0-64.0.9.7.255",      "1.0-64.0.9.13.255",
    "1.0-64.0.9.14.255",     "1.0-64.0.9.15.255",
};

std::string OctetStringHint(const std::string& logicalName) {
    for (const char* mask : kDateTimeMasks)
        if (TQxStandardObisCodeCollection::EqualsMask(mask, logicalName)) return "25";
    if (TQxStandardObisCodeCollection::EqualsMask("1.0-64.0.9.1.255", logicalName)) return "27";
    if (TQxStandardObisCodeCollection::EqualsMask("1.0-64.0.9.2.255", logicalName)) return "26";
    if (TQxStandardObisCodeCollection::EqualsMask("1.0.0.2.0.255", logicalName)) return "10";
    return "";
}

bool TakesValueHints(uint16_t classId) {
    return classId == otData || classId == otRegister || classId == otExtendedRegister ||
           classId == otRegisterActivation;
}

template <std::size_t N>
std::string NameOf(const char* const (&names)[N], unsigned value, const char* other) {
    // A value past the end of the array gives the fallback name instead of reading out of bounds.
    return value < N ? names[value] : other;
}

}  // namespace

void TQxDLMSConverter::ReadStandardObisInfo(TQxStandardObisCodeCollection& codes) {
    codes.LoadFromText(GetResource("OBIS_CODES"));
}

const TQxStandardObisCodeCollection& TQxDLMSConverter::Codes() {
    // Loading happens only while the collection is empty, so a resource that yields no entries is
    // reloaded on every call.
    if (codes.Empty()) ReadStandardObisInfo(codes);
    return codes;
}

void TQxDLMSConverter::UpdateOBISCodeInformation(TQxDLMSObjectCollection& objects) {
    // Called for its loading side effect; the loop then uses the collection directly.
    Codes();
    for (std::size_t i = 0; i < objects.Count(); ++i) UpdateOBISCodeInfo(codes, *objects[i]);
}

void TQxDLMSConverter::UpdateOBISCodeInfo(const TQxStandardObisCodeCollection& codes, TQxDLMSObject& object) {
    // The first match is copied, so the rewriting below changes only this object's hints and not
    // the table.
    TQxStandardObisCode code = codes.Find(object.FLogicalName, object.FObjectType).front();
    object.FDescription = code.FDescription;
    // Checks run in order on substrings: "10" first, then "25" or "26", which both collapse to
    // "25", then any '9'; for example "9,25" takes the second branch and becomes "25".
    if (code.FDataType.find("10") != std::string::npos) {
        code.FUIDataType = "10";
    } else if (code.FDataType.find("25") != std::string::npos || code.FDataType.find("26") != std::string::npos) {
        code.FUIDataType = "25";
        code.FDataType = "25";
    } else if (code.FDataType.find('9') != std::string::npos) {
        code.FUIDataType = OctetStringHint(object.FLogicalName);
    }
    // The description is set for every class, but type hints only for Data, Register,
    // ExtendedRegister and RegisterActivation.
    if (!TakesValueHints(object.FObjectType)) return;
    // Only a single concrete type is applied, so "*", an empty type or a comma list leaves
    // attribute 2's type unchanged; "6" becomes type 6 through atoi.
    if (code.FDataType != "*" && !code.FDataType.empty() && code.FDataType.find(',') == std::string::npos)
        object.SetDataType(2, static_cast<TDataType>(std::atoi(code.FDataType.c_str())));
    // An empty hint, for example from an unmatched octet-string mask, leaves the UI type
    // unchanged.
    if (!code.FUIDataType.empty())
        object.SetUIDataType(2, static_cast<TDataType>(std::atoi(code.FUIDataType.c_str())));
}

std::string TQxDLMSConverter::ToString(uint16_t objectType) { return ObjectTypeToString(objectType); }

uint16_t TQxDLMSConverter::ValueOfObjectType(const std::string& name) { return ObjectTypeValueOf(name); }

TDataType TQxDLMSConverter::GetDLMSDataType(const TDlmsValue& value) {
    return TQxCommon::GetDLMSDataType(value);
}

std::string TQxDLMSConverter::UnitToString(uint8_t unit) { return UnitName(unit); }

std::string TQxDLMSConverter::ToString(TAuthentication value) {
    static const char* const kNames[] = {"None", "Low", "High", "HighMd5", "HighSha1", "HighGMac", "HighSha256"};
    return NameOf(kNames, static_cast<unsigned>(value), "UNKNOWN");
}

std::string TQxDLMSConverter::ToString(TAssociationResult value) {
    static const char* const kNames[] = {"Accepted", "PermanentRejected", "TransientRejected"};
    return NameOf(kNames, static_cast<unsigned>(value), "Unknown");
}

std::string TQxDLMSConverter::ToString(TSourceDiagnostic value) {
    static const char* const kNames[] = {
        "None",
        "NoReasonGiven",
        "ApplicationContextNameNotSupported",
        "CallingApTitleNotRecognized",
        "CallingApInvocationIdentifierNotRecognized",
        "CallingAeQualifierNotRecognized ",
        "CallingAeInvocationIdentifierNotRecognized",
        "CalledApTitleNotRecognized",
        "CalledApInvocationIdentifierNotRecognized",
        "CalledAeQualifierNotRecognized",
        "CalledAeInvocationIdentifierNotRecognized",
        "AuthenticationMechanismNameNotRecognised",
        "AuthenticationMechanismNameReguired",
        "AuthenticationFailure",
        "AuthenticationRequired",
    };
    return NameOf(kNames, static_cast<unsigned>(value), "Unknown");
}

std::string TQxDLMSConverter::ToString(TSecurity value) { return SecurityToString(static_cast<uint8_t>(value)); }

}  // namespace dlms
