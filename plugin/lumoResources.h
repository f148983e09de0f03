// Raw-data resources of the plug-in module, looked up by name.
//
// The files under resources/ are linked into the plug-in at build time (embed_resource); each is
// registered here under an upper-case name:
//
//   "FORM_NAME"   the name of the default options form: the text "TFRMOPTION"
//   "TFRMOPTION"  the options form, in the binary form format (lumoFormStream.h)
//   "TFRMREGMAP"  the register-map form opened from the options form, same format
//   "FORM_DATA"   the dialog script of the default form: gzip of an XML syntax tree
//   "TAPLUGIN"    the application module's own form: its design-time components (the property list)
//
// Names are matched without regard to ASCII case; a name that is not registered reads as empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// The bytes of a resource; empty when there is none of that name.
std::string_view FindResource(const std::string& name);
bool HasResource(const std::string& name);
// Names of every registered resource, in registration order.
std::vector<std::string> ResourceNames();

}  // namespace lumo
