// The application's message and label texts (English as written here; translated once into the
// module's language). Other units format them, e.g. sInvalidCRC with the two CRC bytes.
#pragma once

#include "plugin/CustomTextResources.h"

namespace lumo {

class TTextResources : public TCustomTextResources {
public:
    explicit TTextResources(TComponent* owner = nullptr);
    std::string ClassName() const override { return "TTextResources"; }
    bool InheritsFrom(const std::string& cls) const override {
        return cls == "TTextResources" || TCustomTextResources::InheritsFrom(cls);
    }

    std::string sInvalidCRC = "Invalid CRC (%.2x,%.2x)";
    std::string sErrorCode = "Received message from %.2x with error code on request function %d [%s]";
    std::string sItemsFormation = "Error on items formation (%s)";
    std::string sParseExpression = "Unable to parse expression \"%s\". Error at: %d";
    std::string sBit = "Bit";
    std::string sDecimal = "Decimal";
    std::string sSigned = "Signed";
    std::string sUnsigned = "Unsigned";
    std::string sAuto = "Auto";
    std::string sBoolean = "Boolean";
    std::string sString = "String";
    std::string sFloat = "Float";
    std::string sDateTime = "DateTime";
    std::string sTime = "Time";
    std::string sDate = "Date";
    std::string sDeviceAddress = "Device address";
    std::string sRequestTimeout = "Request timeout (ms)";
};

}  // namespace lumo
