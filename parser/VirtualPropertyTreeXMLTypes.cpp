/*
 * Parses configuration XML with pugixml and reads typed values from it. ParseConfigXML loads the
 * text, and FindConfigNode finds an element by name, ignoring case. Each ReadConfig reader builds
 * on that lookup and returns its default when the element is absent or its text does not convert.
 * An element with empty text makes ReadConfigBoolean fall back to the check attribute.
 */
#include "parser/VirtualPropertyTreeXMLTypes.h"
#include "platform/CodePage.h"

#include <charconv>
#include <string_view>

#include "platform/CodePage.h"
#include "plugin/lumoPluginText.h"

namespace parser {

void ParseConfigXML(const std::string& text, pugi::xml_document& doc) {
    // The buffer is read as UTF-8 whatever it declares; a failed result supplies the description
    // and byte offset used in the message.
    const pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r)
        throw EConfigXMLError(std::string("Configuration XML: ") + r.description() + " at offset " +
                              std::to_string(r.offset));
    // A text that parses but holds only comments or declarations has no root element and is
    // refused as well.
    if (!doc.document_element()) throw EConfigXMLError("Configuration XML: no root element");
}

namespace {

// Only element nodes can match, so text or comment nodes are never returned.
bool NameIs(const pugi::xml_node& n, const std::string& name) {
    return n.type() == pugi::node_element && plat::SameText(n.name(), name);
}

}  // namespace

pugi::xml_node FindConfigNode(const pugi::xml_node& node, const std::string& name, bool deep) {
    if (!node) return {};
    if (NameIs(node, name)) return node;
    if (!deep) {
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
            if (NameIs(c, name)) return c;
        return {};
    }
    // Pre-order walk below node without recursion.
    pugi::xml_node cur = node.first_child();
    while (cur) {
        if (NameIs(cur, name)) return cur;
        if (cur.first_child()) {
            cur = cur.first_child();
            continue;
        }
        // Climbs until an ancestor has a next sibling; arriving back at node means its whole
        // subtree was walked, so the search never steps into node's own siblings.
        while (cur && !cur.next_sibling()) {
            cur = cur.parent();
            if (cur == node) return {};
        }
        if (cur) cur = cur.next_sibling();
    }
    return {};
}

std::string ReadConfigString(const pugi::xml_node& node, const std::string& name, const std::string& def) {
    const pugi::xml_node n = FindConfigNode(node, name);
    return n ? std::string(n.text().get()) : def;
}

int32_t ReadConfigInteger(const pugi::xml_node& node, const std::string& name, int32_t def) {
    const pugi::xml_node n = FindConfigNode(node, name);
    if (!n) return def;
    const std::optional<int32_t> v = lumo::ParseInt32(n.text().get());
    return v ? *v : def;
}

bool ReadConfigBoolean(const pugi::xml_node& node, const std::string& name, bool def) {
    const pugi::xml_node n = FindConfigNode(node, name);
    if (!n) return def;
    const std::string text = n.text().get();
    // Any other non-empty text, such as "true" or "0", gives false without looking at the check
    // attribute.
    if (!text.empty()) return text == "1";
    switch (ReadConfigCheckState(n, -1)) {
    case 2:
        return true;
    case 0:
    case 1:
    case 3:
    case 5:
        return false;
    default:  // not given, or 4 (mixed)
        return def;
    }
}

double ReadConfigFloat(const pugi::xml_node& node, const std::string& name, double def) {
    const pugi::xml_node n = FindConfigNode(node, name);
    if (!n) return def;
    std::string text = n.text().get();
    // Commas become points before parsing, so "3,5" reads as 3.5; "1.234,5" becomes "1.234.5",
    // which from_chars stops short of and so yields the default.
    for (char& c : text)
        if (c == ',') c = '.';
    if (text.empty()) return def;
    double v = 0;
    const char* first = text.data();
    // from_chars refuses a leading plus sign, so it is skipped here: "+2.5" reads as 2.5.
    if (*first == '+') ++first;
    const auto r = std::from_chars(first, text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return def;
    return v;
}

std::string ReadConfigAttribute(const pugi::xml_node& node, const std::string& attr, const std::string& def) {
    if (!node) return def;
    const pugi::xml_attribute a = node.attribute(attr.c_str());
    const std::string v = a ? a.value() : "";
    return v.empty() ? def : v;
}

int32_t ReadConfigCheckState(const pugi::xml_node& node, int32_t def) {
    const std::optional<int32_t> v = lumo::ParseInt32(ReadConfigAttribute(node, "check", ""));
    // Values outside 0..5, such as "7" or "-1", give the default just as non-numbers do.
    return v && *v >= 0 && *v <= 5 ? *v : def;
}

std::string ReadConfigCaption(const pugi::xml_node& node, const std::string& base, int32_t index) {
    const std::string caption = ReadConfigAttribute(node, "caption", "");
    return caption.empty() ? base + " #" + std::to_string(index) : caption;
}

}  // namespace parser
