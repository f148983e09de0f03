// Text resources: a component that holds translatable message and label texts as fields and lists
// them in registration order. The translator translates them once (TWtranslatorCustomTextResources);
// its Tag 9997 keeps the component walk from treating the fields as ordinary properties.
#pragma once

#include <string>
#include <vector>

#include "plugin/lumoComponent.h"

namespace lumo {

class TCustomTextResources : public TComponent {
public:
    static constexpr int32_t kTag = 9997;
    explicit TCustomTextResources(TComponent* owner = nullptr) : TComponent(owner) { Tag = kTag; }

    std::string ClassName() const override { return "TCustomTextResources"; }
    bool InheritsFrom(const std::string& cls) const override {
        return cls == "TCustomTextResources" || TComponent::InheritsFrom(cls);
    }
    // The registered texts, in registration order.
    const std::vector<std::string*>& Texts() const { return FTexts; }
    bool Translated() const { return FTranslated; }
    void SetTranslated(bool v) { FTranslated = v; }

protected:
    void RegisterText(std::string& field) { FTexts.push_back(&field); }

private:
    std::vector<std::string*> FTexts;
    bool FTranslated = false;
};

}  // namespace lumo
