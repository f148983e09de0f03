// Readers for the configuration XML written by the host's property-tree dialog.
//
// Each property is an element named by its key; its value is the element's text. Check boxes and radio
// buttons carry a check state in the attribute "check" (0..5, 2 = checked, 4 = mixed); a node may carry a
// display name in the attribute "caption". Element names are compared without regard to (ASCII) case,
// attribute names exactly:
//
//   <Request caption="Meter 1">
//     <Enabled check="2"/>
//     <Method><MethodPoll check="2"/><PollInterval>5</PollInterval><PollUnits>M</PollUnits></Method>
//   </Request>
//
//   ReadConfigBoolean(req, "enabled", false) -> true      ReadConfigInteger(req, "PollInterval", 1000) -> 5
//   ReadConfigCaption(req, "Request", 3)     -> "Meter 1" (without the attribute: "Request #3")
//
// Every reader searches deep (FindConfigNode): the node itself, then its descendants in pre-order (each child
// is tested, then searched inside, before the next child). The walk is iterative, so a deeply nested
// document cannot exhaust the stack.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace parser {

// Configuration text that is not well-formed XML.
class EConfigXMLError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a configuration text into doc; raises EConfigXMLError "Configuration XML: <reason> at offset <n>".
void ParseConfigXML(const std::string& text, pugi::xml_document& doc);

// The node itself when its name matches; otherwise with deep the first match of a pre-order walk over its
// descendants, without deep the first matching child. Null for a null node or when nothing matches.
pugi::xml_node FindConfigNode(const pugi::xml_node& node, const std::string& name, bool deep = true);

std::string ReadConfigString(const pugi::xml_node& node, const std::string& name, const std::string& def);
// Decimal 32-bit integer (optional sign); the default when absent, empty or not a number in range.
int32_t ReadConfigInteger(const pugi::xml_node& node, const std::string& name, int32_t def);
// Non-empty text: true exactly for "1". Empty text: the check state (2 true; 0, 1, 3, 5 false; otherwise
// the default). No element: the default.
bool ReadConfigBoolean(const pugi::xml_node& node, const std::string& name, bool def);
// "." and "," both count as the decimal separator; the default when empty or not a number.
double ReadConfigFloat(const pugi::xml_node& node, const std::string& name, double def);
// The attribute's value when present and not empty, else the default.
std::string ReadConfigAttribute(const pugi::xml_node& node, const std::string& attr, const std::string& def);
// The attribute "check" when it is an integer 0..5, else the default.
int32_t ReadConfigCheckState(const pugi::xml_node& node, int32_t def);
// The attribute "caption"; when empty, base + " #" + index.
std::string ReadConfigCaption(const pugi::xml_node& node, const std::string& base, int32_t index);

}  // namespace parser
