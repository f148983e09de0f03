/*
 * Gives settings objects a table of properties that can be looked up by name. Each Publish call
 * appends a TPropInfo whose getter and setter lambdas capture a reference to a member field, so
 * reads and writes through the table act on the live object. Property and component lookups are
 * linear and case-insensitive, and the first match wins, because Publish and AddComponent accept
 * duplicate names. Booleans and enumerations travel as identifier text and string lists as one CR
 * LF-joined text. A setter given text it cannot map throws std::invalid_argument and leaves its
 * field unchanged.
 */
#include "common/CfgOptionsProxy.h"

#include <stdexcept>

#include "platform/CodePage.h"

namespace common {

// Scans in publication order, so when two properties share a name only the first is ever found.
const TPropInfo* TPersistent::FindProperty(const std::string& name) const {
    for (const TPropInfo& p : FProps)
        if (plat::SameText(p.Name, name)) return &p;
    return nullptr;
}

TPersistent* TPersistent::FindComponent(const std::string& name) const {
    // An empty name never matches, not even a component whose Name is empty.
    if (name.empty()) return nullptr;
    for (TPersistent* c : FComponents)
        if (c && plat::SameText(c->Name, name)) return c;
    return nullptr;
}

void TPersistent::Publish(TPropInfo info) { FProps.push_back(std::move(info)); }

void TPersistent::AddComponent(TPersistent* component) {
    if (component) FComponents.push_back(component);
}

// The lambdas hold a reference to field, so field must outlive this object's property table.
void TPersistent::PublishInteger(const std::string& name, int32_t& field) {
    Publish({name, TPropKind::Integer, [&field] { return plat::Variant(field); },
             [&field](const plat::Variant& v) { field = v.AsInt32(); }, nullptr});
}

void TPersistent::PublishFloat(const std::string& name, double& field) {
    Publish({name, TPropKind::Float, [&field] { return plat::Variant(field); },
             [&field](const plat::Variant& v) { field = v.AsDouble(); }, nullptr});
}

void TPersistent::PublishText(const std::string& name, std::string& field) {
    Publish({name, TPropKind::Text, [&field] { return plat::Variant(field); },
             [&field](const plat::Variant& v) { field = v.AsString(); }, nullptr});
}

namespace {

// Builds the setter shared by enumerations. The text is matched case-insensitively against ids and
// the index of the first match is stored: "high" against {"Low","High"} stores 1. Text matching no
// identifier throws and leaves field unchanged.
std::function<void(const plat::Variant&)> EnumSetter(int& field, std::vector<std::string> ids) {
    return [&field, ids](const plat::Variant& v) {
        const std::string text = v.AsString();
        for (size_t i = 0; i < ids.size(); ++i)
            if (plat::SameText(ids[i], text)) {
                field = static_cast<int>(i);
                return;
            }
        throw std::invalid_argument("Invalid property value: " + text);
    };
}

}  // namespace

// Booleans publish as an enumeration, so they are stored as the identifier text "True" or "False".
// The setter accepts either in any letter case and throws on anything else.
void TPersistent::PublishBoolean(const std::string& name, bool& field) {
    Publish({name, TPropKind::Enumeration, [&field] { return plat::Variant(field ? "True" : "False"); },
             [&field](const plat::Variant& v) {
                 const std::string text = v.AsString();
                 if (plat::SameText(text, "True"))
                     field = true;
                 else if (plat::SameText(text, "False"))
                     field = false;
                 else
                     throw std::invalid_argument("Invalid property value: " + text);
             },
             nullptr});
}

void TPersistent::PublishEnumeration(const std::string& name, int& field, std::vector<std::string> identifiers) {
    // The getter keeps its own copy of the identifiers because the original vector is moved into
    // the setter below.
    auto ids = identifiers;
    Publish({name, TPropKind::Enumeration,
             [&field, ids] {
                 // An ordinal outside the identifiers is reported as decimal text: 5 with three
                 // identifiers gives "5". The setter accepts only identifier text.
                 if (field < 0 || static_cast<size_t>(field) >= ids.size()) return plat::Variant(std::to_string(field));
                 return plat::Variant(ids[static_cast<size_t>(field)]);
             },
             EnumSetter(field, std::move(identifiers)), nullptr});
}

void TPersistent::PublishStrings(const std::string& name, std::vector<std::string>& field) {
    // The whole list travels as one text: {"a","b"} becomes "a\r\nb\r\n" and splits back into the
    // same two lines.
    Publish({name, TPropKind::StringList, [&field] { return plat::Variant(StringsToText(field)); },
             [&field](const plat::Variant& v) { field = TextToStrings(v.AsString()); }, nullptr});
}

void TPersistent::PublishVariant(const std::string& name, plat::Variant& field) {
    Publish({name, TPropKind::Variant, [&field] { return field; }, [&field](const plat::Variant& v) { field = v; },
             nullptr});
}

void TPersistent::PublishObject(const std::string& name, TPersistent*& field) {
    // Object properties have no getter or setter. GetObject reads field at call time, so path
    // resolution sees a later change of the pointer.
    Publish({name, TPropKind::Object, nullptr, nullptr, [&field] { return field; }});
}

TProxyCodeObject::TProxyCodeObject() {
    // Names spell the flattened form of a path, so a settings-object lookup of "lblParams.Caption"
    // lands on lblParams_Caption.
    PublishInteger("Left", Left);
    PublishInteger("Top", Top);
    PublishInteger("Height", Height);
    PublishInteger("Width", Width);
    PublishText("lblParams_Caption", lblParams_Caption);
    PublishText("OpenDialog_FileName", OpenDialog_FileName);
    PublishText("SaveDialog_FileName", SaveDialog_FileName);
    PublishFloat("spMinInt_Value", spMinInt_Value);
    PublishBoolean("chkReadDevProp_Checked", chkReadDevProp_Checked);
}

std::string StringsToText(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        // Every line, the last one included, is followed by CR LF; an empty list gives empty text.
        out += l;
        out += "\r\n";
    }
    return out;
}

std::vector<std::string> TextToStrings(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        // Each CR, LF or CR LF pair ends one line, with CR LF consumed as one break: "a\r\n\nb"
        // gives "a", "", "b".
        if (text[i] == '\r' || text[i] == '\n') {
            out.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    // Text after the last break becomes a final line, and a trailing break adds none.
    // StringsToText output therefore splits back into the same lines, unless a line itself holds
    // CR or LF.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace common
