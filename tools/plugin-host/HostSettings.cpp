/*
 * Builds the plug-in settings file: the settings store does the encoding, and IniFileText writes
 * one section with one value.
 */
#include "tools/plugin-host/HostSettings.h"

#include "common/TWregistry.h"

namespace host {

std::string EncodeSettingText(const std::string& s) { return common::TWreg::EncodeText(s); }

std::string IniFileText(const std::string& section, const std::string& key, const std::string& encodedValue) {
  return "[" + section + "]\n" + key + "=" + encodedValue + "\n";
}

}  // namespace host
