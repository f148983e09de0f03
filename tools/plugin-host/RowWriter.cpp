/*
 * Turns a plug-in's parameter list into rows and renders each row as one JSON object line or as
 * CSV lines. ExtractRows splits the list at row separators; RecoverPacketBytes then swaps the text
 * of packet fields for the raw bytes it came from. ValueText is the single place that maps a
 * Variant to text and a kind (number, string or null), shared by JsonValue and CsvWriter. A
 * CsvWriter remembers the last header it wrote, so one writer must see the rows in output order.
 */
#include "tools/plugin-host/RowWriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/CodePage.h"
#include "plugin/lumoParamLstAnsi.h"
#include "tools/dlmsdump/DumpJson.h"

namespace host {

namespace {

enum class Kind { Null, Number, String };

// Two upper-case hex digits per byte: bytes 01 AB give "01AB".
std::string HexOf(const std::string& bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// Compares with only a..z folded to upper case: "data_packet" matches, "DATA_PACKETS" does not.
bool IsPacketField(const std::string& name) {
  auto same = [&](const std::string& want) {
    if (name.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != want[i]) return false;
    }
    return true;
  };
  return same("FULL_DATA_PACKET") || same("DATA_PACKET");
}

// A VT_UI1 array, which ValueText renders as hex.
plat::Variant ByteArray(const std::string& bytes) {
  std::vector<plat::Variant> el;
  el.reserve(bytes.size());
  for (const char c : bytes) el.emplace_back(static_cast<uint8_t>(c));
  return plat::Variant::Array(std::move(el), plat::VT_UI1);
}

template <class T>
std::string ShortestReal(T v) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back to the same value.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A JSON number: -?digits[.digits][e[+-]digits]
bool LooksLikeJsonNumber(const std::string& s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // "1.", ".5" and "+1" are rejected; "-1.5e+3" is accepted.
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::string CurrencyText(int64_t scaled) {
  const bool neg = scaled < 0;
  // The magnitude is taken unsigned so the most negative value does not overflow. Four fractional
  // digits with trailing zeros removed: -12345 gives "-1.2345", 15000 gives "1.5", 20000 gives
  // "2".
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string s = (neg ? "-" : "") + std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac) {
    char f[8];
    std::snprintf(f, sizeof f, "%04u", static_cast<unsigned>(frac));
    std::string fs = f;
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    s += "." + fs;
  }
  return s;
}

// The text of a value and whether it is a number, a string or null.
std::string ValueText(const plat::Variant& v, Kind& kind) {
  using namespace plat;
  // Number unless a case says otherwise; a throwing accessor, a non-finite real, an empty date or
  // an unknown type ends as null.
  kind = Kind::Number;
  try {
    if (v.IsArray()) {
      kind = Kind::String;
      std::string s;
      const auto& el = v.Elements();
      if (v.ElementType() == VT_UI1) {
        s.reserve(el.size());
        for (const Variant& e : el) s += static_cast<char>(e.AsUInt64() & 0xFF);
        return HexOf(s);
      }
      // Other arrays become one comma-joined string whatever their elements' kinds; a null element
      // leaves an empty place.
      for (size_t i = 0; i < el.size(); ++i) {
        Kind k;
        if (i) s += ',';
        s += ValueText(el[i], k);
      }
      return s;
    }
    switch (v.Type()) {
      case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
        return std::to_string(v.AsInt64());
      case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
        return std::to_string(v.AsUInt64());
      case VT_BOOL:
        return v.AsBool() ? "1" : "0";
      case VT_R4: {
        // Rendered as float so the text is the float's shortest: 0.1f gives "0.1", not the
        // double's longer digits.
        const float f = static_cast<float>(v.AsDouble());
        if (!std::isfinite(f)) break;
        return ShortestReal(f);
      }
      case VT_R8: {
        const double d = v.AsDouble();
        if (!std::isfinite(d)) break;
        return ShortestReal(d);
      }
      case VT_CY:
        return CurrencyText(v.AsCurrency());
      case VT_DECIMAL: {
        std::string s = v.AsString();
        // A decimal stays a number only when its text is valid JSON number syntax.
        if (LooksLikeJsonNumber(s)) return s;
        kind = Kind::String;
        return s;
      }
      case VT_DATE: {
        std::string s = OleDateToIso(v.AsDate());
        if (s.empty()) break;
        kind = Kind::String;
        return s;
      }
      case VT_BSTR: {
        kind = Kind::String;
        std::string t = v.AsString();
        // Text with control bytes is turned back into ANSI bytes and shown as hex.
        if (LooksBinary(t)) return HexOf(plat::Utf8ToAnsi(t));
        return t;
      }
      default:
        break;
    }
  } catch (const std::exception&) {
  }
  kind = Kind::Null;
  return {};
}

}  // namespace

std::vector<Row> ExtractRows(const lumo::TlumoParamsList& list) {
  std::vector<Row> rows;
  Row cur;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const lumo::TlumoParamsListItem* item = list.GetItem(i);
    // Null items are skipped; a leading or repeated separator yields no empty row.
    if (!item) continue;
    if (item->IsRowSeparator()) {
      if (!cur.Items.empty()) rows.push_back(std::move(cur));
      cur = Row{};
      continue;
    }
    cur.Items.emplace_back(item->Name, item->Value);
  }
  if (!cur.Items.empty()) rows.push_back(std::move(cur));
  return rows;
}

bool LooksBinary(const std::string& utf8) {
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are not counted, so UTF-8 text passes.
    if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) return true;
  }
  return false;
}

void RecoverPacketBytes(std::vector<Row>& rows, const std::string& rawBlock) {
  // Candidates, made on first need: the whole block and each packet in it, with the text each reads as.
  std::vector<std::pair<std::string, std::string>> packets;  // bytes, text
  bool made = false;
  auto candidates = [&]() -> const std::vector<std::pair<std::string, std::string>>& {
    if (made || rawBlock.empty()) return packets;
    made = true;
    packets.emplace_back(rawBlock, plat::AnsiToUtf8(rawBlock));
    const std::string sep = kRawTextSeparator;
    if (rawBlock.find(sep) == std::string::npos) return packets;
    size_t pos = 0;
    for (;;) {
      const size_t at = rawBlock.find(sep, pos);
      std::string part = rawBlock.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
      std::string text = plat::AnsiToUtf8(part);
      packets.emplace_back(std::move(part), std::move(text));
      if (at == std::string::npos) break;
      pos = at + sep.size();
    }
    return packets;
  };
  for (Row& row : rows)
    for (auto& [name, value] : row.Items) {
      if (!IsPacketField(name) || value.Type() != plat::VT_BSTR) continue;
      const std::string text = value.AsString();
      const std::string* bytes = nullptr;
      for (const auto& [b, t] : candidates())
        if (t == text) {
          bytes = &b;
          break;
        }
      // A field whose text matches no candidate gets the ANSI bytes of its own text.
      value = ByteArray(bytes ? *bytes : plat::Utf8ToAnsi(text));
    }
}

std::string OleDateToIso(double oleDate) {
  // The platform's text of a date is "YYYY-MM-DD", with " hh:mm:ss[.zzz]" unless it is midnight.
  std::string t;
  try {
    t = plat::Variant::Date(oleDate).AsString();
  } catch (const plat::VariantError&) {
    return {};  // not finite, or outside the years 100..9999
  }
  const size_t blank = t.find(' ');
  // A midnight value has no time part: "YYYY-MM-DD" becomes "YYYY-MM-DDT00:00:00".
  if (blank == std::string::npos) return t + "T00:00:00";
  t[blank] = 'T';
  return t;
}

std::string JsonString(const std::string& utf8) { return dlmsdump::JsonQuote(utf8); }

std::string JsonValue(const plat::Variant& v) {
  Kind k;
  std::string t = ValueText(v, k);
  if (k == Kind::Null) return "null";
  return k == Kind::Number ? t : JsonString(t);
}

void JsonLinesWriter::Write(const Row& row, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : row.Items) {
    if (!first) out += ',';
    first = false;
    out += JsonString(name);
    out += ':';
    out += JsonValue(value);
  }
  out += "}\n";
}

std::string CsvWriter::Field(const std::string& t) {
  // Quoted for a comma, quote, CR or LF, or a leading or trailing space or tab; inner quotes
  // doubled: a"b becomes "a""b".
  const bool quote = t.find_first_of(",\"\r\n") != std::string::npos ||
                     (!t.empty() && (t.front() == ' ' || t.back() == ' ' || t.front() == '\t' || t.back() == '\t'));
  if (!quote) return t;
  std::string q = "\"";
  for (char c : t) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

void CsvWriter::Write(const Row& row, std::string& out) {
  std::vector<std::string> names;
  names.reserve(row.Items.size());
  for (const auto& it : row.Items) names.push_back(it.first);
  // A header line is written before the first row and again whenever a row's names or their order
  // differ from the last header.
  if (!HaveHeader_ || names != Header_) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ',';
      out += Field(names[i]);
    }
    out += '\n';
    Header_ = std::move(names);
    HaveHeader_ = true;
  }
  for (size_t i = 0; i < row.Items.size(); ++i) {
    if (i) out += ',';
    Kind k;
    const std::string t = ValueText(row.Items[i].second, k);
    // A null value leaves the field empty.
    if (k != Kind::Null) out += Field(t);
  }
  out += '\n';
}

}  // namespace host
