// The small component model behind the module's translatable objects: persistent objects that list
// their published properties, components that own other components (freed with their owner) and carry a
// Name and a Tag, and the streaming of components out of a form resource (lumoFormStream.h).
//
// The translator walks this model (TWtranslator.h): it asks each object for its published properties by
// name and kind (text, string list, collection, object, integer) and writes translated texts back through
// the references it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/Thread_Common.h"
#include "plugin/lumoFormStream.h"

namespace lumo {

class TPersistent;

// One published property, as a reference into the object that owns it.
struct TPropInfo {
    enum TKind { kText, kStrings, kCollection, kObject, kInteger };
    std::string Name;
    TKind Kind = kText;
    std::string* Text = nullptr;                 // kText
    std::vector<std::string>* Strings = nullptr;  // kStrings
    std::vector<TPersistent*> Items;             // kCollection
    TPersistent* Object = nullptr;               // kObject
    int32_t* Int = nullptr;                      // kInteger

    static TPropInfo OfText(std::string name, std::string& v);
    static TPropInfo OfStrings(std::string name, std::vector<std::string>& v);
    static TPropInfo OfObject(std::string name, TPersistent* v);
    static TPropInfo OfInteger(std::string name, int32_t& v);
};

class TPersistent : public common::TObject {
public:
    virtual std::string ClassName() const { return "TPersistent"; }
    // True for this class and every class it derives from.
    virtual bool InheritsFrom(const std::string& cls) const { return cls == "TPersistent"; }
    // Published properties, in declaration order.
    virtual void GetProperties(std::vector<TPropInfo>& /*out*/) {}
    // The property of that name (letter case ignored); false when there is none.
    bool FindProperty(const std::string& name, TPropInfo& out);
};

// Font of a visual object: only its character set matters here (1 default set, 2 symbol set).
class TFont : public TPersistent {
public:
    int32_t Charset = 1;
    std::string ClassName() const override { return "TFont"; }
    bool InheritsFrom(const std::string& cls) const override { return cls == "TFont" || TPersistent::InheritsFrom(cls); }
    void GetProperties(std::vector<TPropInfo>& out) override { out.push_back(TPropInfo::OfInteger("Charset", Charset)); }
};

class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* owner = nullptr);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    std::string Name;
    int32_t Tag = 0;

    std::string ClassName() const override { return "TComponent"; }
    bool InheritsFrom(const std::string& cls) const override {
        return cls == "TComponent" || TPersistent::InheritsFrom(cls);
    }
    TComponent* Owner() const { return FOwner; }
    const std::vector<TComponent*>& Components() const { return FComponents; }
    // Owned component of that name (letter case ignored), null when none.
    TComponent* FindComponent(const std::string& name) const;
    // Takes a component into this one's ownership (from its former owner, if any).
    void InsertComponent(TComponent* c);
    void RemoveComponent(TComponent* c);

    // Streaming from a form resource: one stored property (unknown ones are ignored), then Loaded once
    // every property has been read.
    virtual void ReadProperty(const std::string& name, const TFormValue& value);
    virtual void Loaded() {}
    bool Loading() const { return FLoading; }

private:
    friend int ReadComponentsFromForm(TComponent& owner, const TFormObject& root);
    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;
    bool FLoading = false;

protected:
    void SetLoading(bool v) { FLoading = v; }
};

// Classes that can be created from a form resource, by class name.
using TComponentFactory = std::function<TComponent*(TComponent* owner)>;
void RegisterComponentClass(const std::string& className, TComponentFactory make);

// Creates, owned by `owner`, each component that the form's root owns and whose class is registered,
// and reads its stored properties; components of other classes are skipped. Returns how many were made.
int ReadComponentsFromForm(TComponent& owner, const TFormObject& root);
// The same from a named form resource of the module (nothing when it is missing).
int ReadComponentsFromResource(TComponent& owner, const std::string& resourceName);

}  // namespace lumo
