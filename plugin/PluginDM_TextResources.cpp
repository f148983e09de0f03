/*
 * Builds the text-resource component and registers each of its seventeen text fields, so that
 * Texts() exposes them for translation.
 */
#include "plugin/PluginDM_TextResources.h"

namespace lumo {

TTextResources::TTextResources(TComponent* owner) : TCustomTextResources(owner) {
    // The order of this list is the order in which Texts() returns the fields.
    for (std::string* t : {&sInvalidCRC, &sErrorCode, &sItemsFormation, &sParseExpression, &sBit, &sDecimal, &sSigned,
                           &sUnsigned, &sAuto, &sBoolean, &sString, &sFloat, &sDateTime, &sTime, &sDate,
                           &sDeviceAddress, &sRequestTimeout})
        RegisterText(*t);
}

}  // namespace lumo
