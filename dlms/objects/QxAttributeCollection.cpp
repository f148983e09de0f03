/*
 * Keeps attribute settings keyed by index, found by linear search and created on demand.
 */
#include "dlms/objects/QxAttributeCollection.h"

#include <stdexcept>

namespace dlms {

TQxDLMSAttributeSettings* TQxAttributeCollection::Find(int32_t index) const {
    if (index <= 0) throw std::runtime_error("Invalid attribute Index.");
    for (const auto& item : FItems)
        if (item->FIndex == index) return item.get();
    return nullptr;
}

TQxDLMSAttributeSettings& TQxAttributeCollection::FindOrAdd(int32_t index) {
    if (TQxDLMSAttributeSettings* found = Find(index)) return *found;
    // unique_ptr keeps each entry's address fixed when the vector grows, so references returned
    // earlier stay valid.
    FItems.push_back(std::make_unique<TQxDLMSAttributeSettings>(index));
    FItems.back()->FParent = this;
    return *FItems.back();
}

}  // namespace dlms
