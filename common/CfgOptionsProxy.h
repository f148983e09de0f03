// Objects with published properties, and the settings objects whose properties persist.
//
// A TPersistent publishes properties by name: each has a kind (how the settings store keeps it) and a
// getter and setter working on plat::Variant values. Component-style objects also own named components
// (FindComponent), so a property path "OpenDialog.FileName" can lead from the owner to a component's
// property. A settings object (TProxyCodeCustomObject) publishes the flattened names instead: the path
// "lblParams.Caption" names its property lblParams_Caption.
//
//   kind         value through Get/Set                  stored as (TWreg)
//   Integer      32-bit integer                         integer
//   Float        double                                 float
//   Text         text                                   encoded text
//   Enumeration  identifier text ("True", "rrNone")      identifier
//   StringList   the whole text, lines joined by CR LF  encoded text
//   Variant      any variant                            its text, not encoded
//   Object       (none: GetObject leads to the object)  not stored
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Variant.h"

namespace common {

enum class TPropKind { Integer, Float, Text, Enumeration, StringList, Variant, Object };

class TPersistent;

struct TPropInfo {
    std::string Name;
    TPropKind Kind = TPropKind::Integer;
    std::function<plat::Variant()> Get;
    // Null for a property without a setter. Raises when the value does not fit the property.
    std::function<void(const plat::Variant&)> Set;
    std::function<TPersistent*()> GetObject;  // Object properties
};

class TPersistent {
public:
    TPersistent() = default;
    virtual ~TPersistent() = default;
    // Getters and setters refer to this object: objects are not copied.
    TPersistent(const TPersistent&) = delete;
    TPersistent& operator=(const TPersistent&) = delete;

    std::string Name;  // component name

    // Published property by name (case-insensitive), null when none.
    const TPropInfo* FindProperty(const std::string& name) const;
    const std::vector<TPropInfo>& Properties() const { return FProps; }
    // A component owned by this object, by name (case-insensitive); null when none.
    TPersistent* FindComponent(const std::string& name) const;
    // True for settings objects, whose property paths name flattened properties.
    virtual bool IsSettingsObject() const { return false; }

protected:
    void Publish(TPropInfo info);
    void PublishInteger(const std::string& name, int32_t& field);
    void PublishFloat(const std::string& name, double& field);
    void PublishText(const std::string& name, std::string& field);
    void PublishBoolean(const std::string& name, bool& field);
    // An enumeration held as an ordinal into identifiers.
    void PublishEnumeration(const std::string& name, int& field, std::vector<std::string> identifiers);
    void PublishStrings(const std::string& name, std::vector<std::string>& field);
    void PublishVariant(const std::string& name, plat::Variant& field);
    void PublishObject(const std::string& name, TPersistent*& field);
    // Makes component findable by its Name; not owned.
    void AddComponent(TPersistent* component);

private:
    std::vector<TPropInfo> FProps;
    std::vector<TPersistent*> FComponents;
};

// Marks an object as a settings object; assigning one to another does nothing.
class TProxyCodeCustomObject : public TPersistent {
public:
    bool IsSettingsObject() const override { return true; }
    void Assign(const TPersistent& /*source*/) {}
};

// The settings object of the options dialog's own fields; the application's settings derive from it.
class TProxyCodeObject : public TProxyCodeCustomObject {
public:
    TProxyCodeObject();

    int32_t Left = 326;
    int32_t Top = 144;
    int32_t Height = 435;
    int32_t Width = 481;
    std::string lblParams_Caption;
    std::string OpenDialog_FileName;
    std::string SaveDialog_FileName;
    double spMinInt_Value = 0.0;
    bool chkReadDevProp_Checked = true;
};

// Lines joined by CR LF, and split back at CR LF, LF or CR (a trailing break adds no empty line).
std::string StringsToText(const std::vector<std::string>& lines);
std::vector<std::string> TextToStrings(const std::string& text);

}  // namespace common
