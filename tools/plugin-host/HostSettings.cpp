#include "tools/plugin-host/HostSettings.h"

namespace host {

std::string EncodeSettingText(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  bool leading = true;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      const bool nextBlank = i + 1 < s.size() && s[i + 1] == ' ';
      out += (leading || nextBlank) ? '+' : ' ';
      continue;
    }
    leading = false;
    if (c == '%') {
      out += "%%";
    } else if (c >= 0x21 && c <= 0x7F && c != '+') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string IniFileText(const std::string& section, const std::string& key, const std::string& encodedValue) {
  return "[" + section + "]\n" + key + "=" + encodedValue + "\n";
}

}  // namespace host
