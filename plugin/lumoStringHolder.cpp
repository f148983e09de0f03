/*
 * Keeps a component's string list and moves it to and from a form resource, with each line
 * XOR-scrambled by a key and hex-encoded. Reading runs in two steps: ReadProperty only stores
 * InternalVer, Sorted, Duplicates, Capacity and the raw StrData list, and then Loaded decodes that
 * list with the version it read. WriteToForm always writes version 2 through EncodeLine. Each
 * editing method wraps its change in Changing and Changed, whose callbacks stay silent while the
 * component is loading.
 */
#include "plugin/lumoStringHolder.h"

#include <algorithm>

#include "platform/CodePage.h"
#include "plugin/lumoPluginText.h"

namespace lumo {
namespace {

constexpr int kInternalVer = 2;

// Hex pairs to bytes; odd counts and non-hex characters are refused.
std::string HexToBytes(const std::string& hex) {
    if (hex.size() % 2) throw EFormReadError("string holder line with an odd number of hexadecimal digits");
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        // Example: "3f" gives hi 3 and lo 15, so the byte is 3*16+15 = 63.
        const int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw EFormReadError("string holder line with a character that is not hexadecimal");
        out[i] = static_cast<char>(hi * 16 + lo);
    }
    return out;
}

void XorWith(std::string& bytes, const std::string& key) {
    // An empty key leaves the bytes unchanged, and returning here also avoids a modulo by zero
    // below.
    if (key.empty()) return;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
}

}  // namespace

// While the component is being read from its form, both callbacks are suppressed.
void TlumoStrHolder::Changing() {
    if (OnChanging && !Loading()) OnChanging(*this);
}

void TlumoStrHolder::Changed() {
    if (OnChange && !Loading()) OnChange(*this);
}

// Copies the lines in their given order without consulting Duplicates, then sorts once if Sorted
// is set; a single Changing/Changed pair brackets the whole replacement.
void TlumoStrHolder::SetStrings(const std::vector<std::string>& lines) {
    Changing();
    FLines.clear();
    const bool sorted = FSorted;
    FSorted = false;
    for (const std::string& l : lines) FLines.push_back(l);
    FSorted = sorted;
    if (FSorted) std::stable_sort(FLines.begin(), FLines.end());
    Changed();
}

int TlumoStrHolder::Add(const std::string& line) {
    size_t at = FLines.size();
    // Duplicates is consulted only for a sorted list; an unsorted list appends at the end and
    // accepts any line.
    if (FSorted) {
        auto it = std::lower_bound(FLines.begin(), FLines.end(), line);
        if (it != FLines.end() && *it == line) {
            if (Duplicates == dupIgnore) return -1;
            if (Duplicates == dupError) throw std::invalid_argument("String list does not allow duplicates");
        }
        // With dupAccept the new line goes in before its equal, at the lower bound. Example:
        // {"a","c"} plus "b" gives index 1.
        at = static_cast<size_t>(it - FLines.begin());
    }
    // Events fire only after the duplicate check, so an ignored or refused line raises none.
    Changing();
    FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(at), line);
    Changed();
    return static_cast<int>(at);
}

void TlumoStrHolder::Clear() {
    if (FLines.empty()) return;
    Changing();
    FLines.clear();
    Changed();
}

void TlumoStrHolder::SetSorted(bool v) {
    // Switching sorting off keeps the present order and fires no events; switching it on sorts
    // stably, so equal lines keep their relative order.
    if (v == FSorted) return;
    FSorted = v;
    if (v) {
        Changing();
        std::stable_sort(FLines.begin(), FLines.end());
        Changed();
    }
}

// Example: line "A" (0x41) with an empty key gives "41".
std::string TlumoStrHolder::EncodeLine(const std::string& line, const std::string& key) {
    static const char kHex[] = "0123456789abcdef";
    std::string bytes = line;
    XorWith(bytes, key);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string TlumoStrHolder::DecodeLine(const TFormValue& stored, const std::string& key, int version) {
    if (!stored.IsString()) throw EFormReadError("string holder line that is not a string");
    // Versions above 2 are read as version 2.
    if (version >= 2) {
        std::string bytes = HexToBytes(stored.Text);
        XorWith(bytes, key);
        return plat::IsValidUtf8(bytes) ? bytes : plat::Utf16ToUtf8(plat::Utf8ToUtf16(bytes));
    }
    // Each decoded byte becomes one UTF-16 unit from 0 to 255, and the whole is then converted to
    // UTF-8.
    if (version == 1) {
        const std::string bytes = HexToBytes(stored.Text);
        const std::u16string k = plat::Utf8ToUtf16(key);
        std::u16string chars;
        for (size_t i = 0; i < bytes.size(); ++i) {
            unsigned char b = static_cast<unsigned char>(bytes[i]);
            if (!k.empty()) b = static_cast<unsigned char>(b ^ (k[i % k.size()] & 0xFF));
            chars += static_cast<char16_t>(b);
        }
        return plat::Utf16ToUtf8(chars);
    }
    // Version 0: the stored bytes themselves, XOR-ed with the key's ANSI bytes.
    std::string bytes = stored.Type == vaString || stored.Type == vaLString ? stored.Raw : plat::Utf8ToAnsi(stored.Text);
    XorWith(bytes, plat::Utf8ToAnsi(key));
    return plat::AnsiToUtf8(bytes);
}

// Kinds that do not match for InternalVer or StrData abort the read. A Duplicates that is not an
// identifier, or a Capacity that is not an integer, falls through to TComponent.
void TlumoStrHolder::ReadProperty(const std::string& name, const TFormValue& value) {
    if (name == "InternalVer") {
        if (value.Kind != TFormValue::kInteger) throw EFormReadError("InternalVer is not an integer");
        FReadVersion = static_cast<int>(value.Int);
    } else if (name == "StrData") {
        if (value.Kind != TFormValue::kList) throw EFormReadError("StrData is not a list");
        FStrData = value.Items;
        FHasStrData = true;
    } else if (name == "Sorted") {
        FSorted = value.Kind == TFormValue::kBoolean && value.Int != 0;
    } else if (name == "Duplicates" && value.Kind == TFormValue::kIdent) {
        Duplicates = value.Text == "dupAccept" ? dupAccept : value.Text == "dupError" ? dupError : dupIgnore;
    } else if (name == "Capacity" && value.Kind == TFormValue::kInteger) {
        Capacity = static_cast<int32_t>(value.Int);
    } else {
        TComponent::ReadProperty(name, value);
    }
}

void TlumoStrHolder::Loaded() {
    // Without a StrData property, the list and key keep their current values.
    if (!FHasStrData) return;
    std::vector<TFormValue> data;
    data.swap(FStrData);
    FHasStrData = false;
    std::string key;
    std::vector<std::string> lines;
    // An empty StrData list yields an empty key and no lines. The version comes from InternalVer,
    // or is 0 when that property was absent.
    if (!data.empty()) {
        if (!data[0].IsString()) throw EFormReadError("string holder key that is not a string");
        key = data[0].Text;
        for (size_t i = 1; i < data.size(); ++i) lines.push_back(DecodeLine(data[i], key, FReadVersion));
    }
    // Key and lines are assigned directly, so loading raises no change events.
    FKey = key;
    FLines = std::move(lines);
    if (FSorted) std::stable_sort(FLines.begin(), FLines.end());
}

TFormObject TlumoStrHolder::WriteToForm(const TlumoStrHolder* ancestor) const {
    TFormObject o;
    o.ClassName = ClassName();
    o.Name = Name;
    if (Tag) o.Props.push_back({"Tag", TFormValue::Integer(Tag)});
    if (Capacity) o.Props.push_back({"Capacity", TFormValue::Integer(Capacity)});
    if (Duplicates != dupIgnore)
        o.Props.push_back({"Duplicates", TFormValue::Ident(Duplicates == dupAccept ? "dupAccept" : "dupError")});
    if (FSorted) o.Props.push_back({"Sorted", TFormValue::Boolean(true)});
    o.Props.push_back({"InternalVer", TFormValue::Integer(kInternalVer)});
    // When an ancestor has the same lines and key, StrData is omitted, and Loaded's early return
    // then leaves the inherited list in place.
    if (!ancestor || ancestor->FLines != FLines || ancestor->FKey != FKey) {
        std::vector<TFormValue> items;
        items.push_back(TFormValue::String(FKey));
        for (const std::string& l : FLines) items.push_back(TFormValue::String(EncodeLine(l, FKey)));
        o.Props.push_back({"StrData", TFormValue::List(std::move(items))});
    }
    return o;
}

}  // namespace lumo
