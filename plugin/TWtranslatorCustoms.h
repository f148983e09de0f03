// Custom translators: objects that translate what the property walk cannot (object-valued properties of
// a class, or whole objects of a class). A process-wide list under its own lock; an entry with an empty
// name serves object-valued properties whose object is of its class, an entry with a name serves whole
// objects of its class (or of any class when it has none). Registered at start-up: the text resources
// translator, name "*", class TCustomTextResources.
#pragma once

#include <memory>
#include <string>

#include "plugin/lumoComponent.h"

namespace lumo {

class TWtransl;
class TWtranslLanguagesList;

class TWtranslatorCustom {
public:
    virtual ~TWtranslatorCustom() = default;
    std::string Name;         // lower case; empty: serves object-valued properties
    std::string TargetClass;  // empty: any class (named entries only)
    // True when it handled the object. prop is the property name for object-valued properties.
    virtual bool Translate(TWtransl& translator, TPersistent* obj, TWtranslLanguagesList& dictionary,
                           const std::string& prop, TPersistent* strings) = 0;
};

void RegisterTranslatorCustom(std::unique_ptr<TWtranslatorCustom> translator, const std::string& name,
                              const std::string& targetClass);
// Runs the first matching entry: named (whole object) or unnamed (object property). False when none
// matched or the one that matched did not handle it.
bool RunTranslatorCustom(bool named, TWtransl& translator, TPersistent* obj, TWtranslLanguagesList& dictionary,
                         const std::string& prop, TPersistent* strings);

// Translates the registered texts of a TCustomTextResources once.
class TWtranslatorCustomTextResources : public TWtranslatorCustom {
public:
    bool Translate(TWtransl& translator, TPersistent* obj, TWtranslLanguagesList& dictionary, const std::string& prop,
                   TPersistent* strings) override;
};

}  // namespace lumo
