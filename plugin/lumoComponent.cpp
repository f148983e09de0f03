/*
 * Implements the component model. The Of* helpers build property descriptors that point into the
 * objects owning the properties. Ownership links are kept consistent in both directions, so owner
 * and owned always agree. A class registry maps stored class names to factories.
 * ReadComponentsFromForm uses those factories to create each registered child under an owner,
 * feeds it its stored properties while Loading is true, and then calls Loaded.
 */
#include "plugin/lumoComponent.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "plugin/lumoPluginText.h"
#include "plugin/lumoResources.h"
#include "plugin/lumoStringHolder.h"

namespace lumo {

// The descriptor keeps a pointer to v, not a copy, so it is usable only while the object that owns
// v lives; the other Of* helpers work the same way.
TPropInfo TPropInfo::OfText(std::string name, std::string& v) {
    TPropInfo p;
    p.Name = std::move(name);
    p.Kind = kText;
    p.Text = &v;
    return p;
}

TPropInfo TPropInfo::OfStrings(std::string name, std::vector<std::string>& v) {
    TPropInfo p;
    p.Name = std::move(name);
    p.Kind = kStrings;
    p.Strings = &v;
    return p;
}

TPropInfo TPropInfo::OfObject(std::string name, TPersistent* v) {
    TPropInfo p;
    p.Name = std::move(name);
    p.Kind = kObject;
    p.Object = v;
    return p;
}

TPropInfo TPropInfo::OfInteger(std::string name, int32_t& v) {
    TPropInfo p;
    p.Name = std::move(name);
    p.Kind = kInteger;
    p.Int = &v;
    return p;
}

// Builds the whole property list on every call and moves out the first case-insensitive match, so
// a later property with the same name is never returned.
bool TPersistent::FindProperty(const std::string& name, TPropInfo& out) {
    std::vector<TPropInfo> props;
    GetProperties(props);
    for (TPropInfo& p : props) {
        if (plat::SameText(p.Name, name)) {
            out = std::move(p);
            return true;
        }
    }
    return false;
}

TComponent::TComponent(TComponent* owner) {
    // Joins the owner's list before any derived constructor has run.
    if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
    // Owned components go first, last created first; each takes itself out of this list.
    while (!FComponents.empty()) delete FComponents.back();
    // Detaching here keeps the owner's destructor loop from deleting this object a second time.
    if (FOwner) FOwner->RemoveComponent(this);
}

TComponent* TComponent::FindComponent(const std::string& name) const {
    if (name.empty()) return nullptr;
    for (TComponent* c : FComponents)
        if (plat::SameText(c->Name, name)) return c;
    return nullptr;
}

void TComponent::InsertComponent(TComponent* c) {
    // Inserting a component into its current owner again adds no duplicate entry.
    if (!c || c->FOwner == this) return;
    // Moving from another owner removes the component from that owner's list first, so a component
    // sits in at most one owner's list.
    if (c->FOwner) c->FOwner->RemoveComponent(c);
    c->FOwner = this;
    FComponents.push_back(c);
}

void TComponent::RemoveComponent(TComponent* c) {
    auto it = std::find(FComponents.begin(), FComponents.end(), c);
    // A component that this one does not own is ignored and keeps its owner.
    if (it == FComponents.end()) return;
    FComponents.erase(it);
    c->FOwner = nullptr;
}

void TComponent::ReadProperty(const std::string& name, const TFormValue& value) {
    // Only an integer Tag is taken; the 64-bit stored value is narrowed to 32 bits, and every
    // other property or value kind is ignored.
    if (name == "Tag" && value.Kind == TFormValue::kInteger) Tag = static_cast<int32_t>(value.Int);
}

namespace {

std::mutex& ClassLock() {
    static std::mutex m;
    return m;
}

std::map<std::string, TComponentFactory>& Classes() {
    // The module's own streamable classes are known from the start.
    static std::map<std::string, TComponentFactory> classes = {
        {"TlumoStrHolder", [](TComponent* owner) -> TComponent* { return new TlumoStrHolder(owner); }},
    };
    return classes;
}

TComponentFactory FactoryOf(const std::string& cls) {
    // Returns a copy of the factory, so it is called after the registry lock is released.
    std::lock_guard<std::mutex> lk(ClassLock());
    auto it = Classes().find(cls);
    return it == Classes().end() ? TComponentFactory() : it->second;
}

}  // namespace

void RegisterComponentClass(const std::string& className, TComponentFactory make) {
    std::lock_guard<std::mutex> lk(ClassLock());
    // Registering the same class name again replaces the earlier factory.
    Classes()[className] = std::move(make);
}

int ReadComponentsFromForm(TComponent& owner, const TFormObject& root) {
    int made = 0;
    for (const TFormObject& child : root.Children) {
        TComponentFactory make = FactoryOf(child.ClassName);
        // Children of unregistered classes are skipped and not counted.
        if (!make) continue;
        // The factory receives the owner, so the component is already owned before any property is
        // read.
        TComponent* c = make(&owner);
        c->Name = child.Name;
        c->SetLoading(true);
        try {
            for (const TFormProperty& p : child.Props) c->ReadProperty(p.Name, p.Value);
            c->SetLoading(false);
            c->Loaded();
        } catch (...) {
            delete c;
            throw;
        }
        ++made;
    }
    return made;
}

int ReadComponentsFromResource(TComponent& owner, const std::string& resourceName) {
    std::string_view bytes = FindResource(resourceName);
    // A missing resource yields 0 without parsing; malformed bytes make ReadForm throw
    // EFormReadError.
    if (bytes.empty()) return 0;
    return ReadComponentsFromForm(owner, ReadForm(bytes));
}

}  // namespace lumo
