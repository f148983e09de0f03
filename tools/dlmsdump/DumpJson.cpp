/*
 * Builds, looks up and writes decoded records. The factory functions set a value's kind; Set and
 * Push turn any value into an object or an array as they fill it. Dump writes one line of JSON,
 * with every string passing through JsonQuote. RenderTree walks the same tree into indented text,
 * showing objects with a string "type" and a "value" as single data lines.
 */
#include "tools/dlmsdump/DumpJson.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dlmsdump {

TJson TJson::Bool(bool v) {
    TJson j;
    j.FKind = Kind::Bool;
    j.FBool = v;
    return j;
}

TJson TJson::Int(int64_t v) {
    TJson j;
    j.FKind = Kind::Int;
    j.FInt = v;
    return j;
}

TJson TJson::UInt(uint64_t v) {
    TJson j;
    j.FKind = Kind::UInt;
    j.FUInt = v;
    return j;
}

TJson TJson::Real(double v) {
    TJson j;
    j.FKind = Kind::Real;
    j.FReal = v;
    return j;
}

TJson TJson::Str(std::string v) {
    TJson j;
    j.FKind = Kind::String;
    j.FText = std::move(v);
    return j;
}

TJson TJson::Array() {
    TJson j;
    j.FKind = Kind::Array;
    return j;
}

TJson TJson::Object() {
    TJson j;
    j.FKind = Kind::Object;
    return j;
}

// A linear scan keeps one entry per key and the first insertion position, so setting "a", "b",
// then "a" again still writes a before b.
TJson& TJson::Set(const std::string& key, TJson value) {
    FKind = Kind::Object;
    for (auto& m : FMembers) {
        if (m.first == key) {
            m.second = std::move(value);
            return *this;
        }
    }
    FMembers.emplace_back(key, std::move(value));
    return *this;
}

const TJson* TJson::Find(const std::string& key) const {
    if (FKind != Kind::Object) return nullptr;
    for (const auto& m : FMembers)
        if (m.first == key) return &m.second;
    return nullptr;
}

// Like Set, this makes the value an array whatever it held before; earlier members are kept but no
// longer written.
TJson& TJson::Push(TJson value) {
    FKind = Kind::Array;
    FItems.push_back(std::move(value));
    return *this;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // Leads C0 and C1 would encode only overlong two-byte forms, and F5 and above exceed U+10FFFF,
    // so these are rejected together with lone continuation bytes 80 to BF. For example, E2 82 AC
    // decodes to U+20AC, n = 3.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    // E.g. ED A0 80 decodes to U+D800, a surrogate, and is rejected.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

void AppendU(std::string& out, unsigned v) {
    char buf[8];
    // Only called with byte values, so four hex digits and the terminator fit in buf.
    std::snprintf(buf, sizeof buf, "\\u%04X", v);
    out += buf;
}

// Tries 1 to 17 significant digits and takes the first text that strtod reads back as exactly v;
// %.17g is the fallback.
std::string RealText(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    // The shortest form that reads back the same value keeps 1.0 as "1" and 0.1 as "0.1".
    for (int digits = 1; digits <= 17; ++digits) {
        char shortBuf[40];
        std::snprintf(shortBuf, sizeof shortBuf, "%.*g", digits, v);
        if (std::strtod(shortBuf, nullptr) == v) return shortBuf;
    }
    return buf;
}

}  // namespace

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            AppendU(out, c);
            ++i;
            continue;
        }
        std::size_t n = Utf8Length(text, i);
        if (n == 0) {
            AppendU(out, c);  // not UTF-8: the byte's Latin-1 character
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    out += '"';
    return out;
}

std::string TJson::Dump() const {
    std::string out;
    DumpTo(out);
    return out;
}

// Recurses through arrays and objects, writing objects in insertion order with no spaces between
// tokens.
void TJson::DumpTo(std::string& out) const {
    switch (FKind) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += FBool ? "true" : "false"; break;
        case Kind::Int: out += std::to_string(FInt); break;
        case Kind::UInt: out += std::to_string(FUInt); break;
        case Kind::Real:
            // JSON has no NaN or infinity: those go out as text.
            if (std::isnan(FReal)) out += "\"NaN\"";
            else if (std::isinf(FReal)) out += FReal > 0 ? "\"Infinity\"" : "\"-Infinity\"";
            else out += RealText(FReal);
            break;
        case Kind::String: out += JsonQuote(FText); break;
        case Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < FItems.size(); ++i) {
                if (i) out += ',';
                FItems[i].DumpTo(out);
            }
            out += ']';
            break;
        case Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < FMembers.size(); ++i) {
                if (i) out += ',';
                out += JsonQuote(FMembers[i].first);
                out += ':';
                FMembers[i].second.DumpTo(out);
            }
            out += '}';
            break;
    }
}

namespace {

bool IsScalar(const TJson& j) {
    return j.GetKind() != TJson::Kind::Array && j.GetKind() != TJson::Kind::Object;
}

// Non-strings use their JSON text, so true and 5 appear as they would in the JSON output.
std::string ScalarText(const TJson& j) {
    if (j.GetKind() == TJson::Kind::String) {
        // Text for people: the JSON escapes without the quotes.
        std::string q = JsonQuote(j.Text());
        return q.substr(1, q.size() - 2);
    }
    return j.Dump();
}

// Both members must be present for the compact one-line form; the type must be a string because
// its text is printed directly.
bool IsDataNode(const TJson& j) {
    const TJson* type = j.Find("type");
    return type && type->GetKind() == TJson::Kind::String && j.Find("value");
}

void Render(std::string& out, const std::string& name, const TJson& j, int indent);

// Writes one line such as "count: uint16 5 (unit Wh)". Extra members show in parentheses only when
// they are scalars, and a list value shows its item count and then its items, indented two spaces
// more.
void RenderData(std::string& out, const std::string& name, const TJson& node, int indent) {
    std::string line(indent, ' ');
    if (!name.empty()) line += name + ": ";
    line += node.Find("type")->Text();
    const TJson& value = *node.Find("value");
    if (IsScalar(value)) {
        // A null value leaves just the type name on the line.
        if (!value.IsNull()) line += " " + ScalarText(value);
    } else {
        line += " [" + std::to_string(value.Items().size()) + "]";
    }
    for (const auto& m : node.Members()) {
        if (m.first == "type" || m.first == "value") continue;
        if (IsScalar(m.second)) line += " (" + m.first + " " + ScalarText(m.second) + ")";
    }
    out += line + "\n";
    if (!IsScalar(value))
        for (const auto& item : value.Items()) Render(out, "", item, indent + 2);
}

void Render(std::string& out, const std::string& name, const TJson& j, int indent) {
    if (IsDataNode(j)) {
        RenderData(out, name, j, indent);
        return;
    }
    std::string pad(indent, ' ');
    // Unnamed entries, such as list items, are labelled "-".
    std::string label = name.empty() ? "-" : name + ":";
    if (IsScalar(j)) {
        out += pad + (name.empty() ? "" : name + ": ") + ScalarText(j) + "\n";
    } else if (j.GetKind() == TJson::Kind::Array) {
        out += pad + label + " [" + std::to_string(j.Items().size()) + "]\n";
        for (const auto& item : j.Items()) Render(out, "", item, indent + 2);
    } else {
        out += pad + label + "\n";
        for (const auto& m : j.Members()) Render(out, m.first, m.second, indent + 2);
    }
}

}  // namespace

// The header line comes from kind and offset, e.g. "hdlc at offset 0", or "record" when there is
// no kind; every other member follows, indented by two spaces.
std::string RenderTree(const TJson& record) {
    std::string out;
    const TJson* kind = record.Find("kind");
    const TJson* offset = record.Find("offset");
    out += (kind ? kind->Text() : std::string("record"));
    if (offset) out += " at offset " + offset->Dump();
    out += "\n";
    for (const auto& m : record.Members()) {
        if (m.first == "kind" || m.first == "offset") continue;
        Render(out, m.first, m.second, 2);
    }
    return out;
}

}  // namespace dlmsdump
