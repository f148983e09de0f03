// TQxDLMSCaptureObject: one column of a profile generic, as the meter lists it in attribute 3:
//
//   02 04 | 12 00 08 | 09 06 00 00 01 00 00 FF | 0F 02 | 12 00 00
//   struct  class 8    logical name 0.0.1.0.0.255  attr 2  data index 0 (the whole attribute)
//
// The column refers to the object whose attribute fills it (the target). A target found in the
// meter's object list is shared with it; a target made for the column alone is owned by the column
// and freed with it.
#pragma once

#include <cstdint>
#include <memory>

#include "dlms/objects/QxDLMSObject.h"

namespace dlms {

class TQxDLMSCaptureObject {
public:
    // ownsTarget: the column frees the target when it is destroyed.
    TQxDLMSCaptureObject(TQxDLMSObject* target, bool ownsTarget, uint16_t dataIndex,
                         uint8_t attributeIndex)
        : FTarget(target), FAttributeIndex(attributeIndex), FDataIndex(dataIndex),
          FFreeTargetOnDestroy(ownsTarget) {}
    // Takes the target over.
    TQxDLMSCaptureObject(std::unique_ptr<TQxDLMSObject> target, uint16_t dataIndex,
                         uint8_t attributeIndex)
        : TQxDLMSCaptureObject(target.release(), true, dataIndex, attributeIndex) {}
    ~TQxDLMSCaptureObject() {
        if (FFreeTargetOnDestroy) delete FTarget;
    }
    TQxDLMSCaptureObject(const TQxDLMSCaptureObject&) = delete;
    TQxDLMSCaptureObject& operator=(const TQxDLMSCaptureObject&) = delete;

    TQxDLMSObject* FTarget = nullptr;
    uint8_t FAttributeIndex = 0;
    // The wire carries a long-unsigned; kept at that width so no index is cut short.
    uint16_t FDataIndex = 0;
    bool FFreeTargetOnDestroy = false;
};

}  // namespace dlms
