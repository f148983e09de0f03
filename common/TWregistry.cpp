/*
 * Loads and saves a TPersistent's published properties through a list of text lines. Each line
 * pairs a property path with a stored value name and an optional subkey. Run picks one backend per
 * call: an INI file held under a named lock, or the first usable registry root. For each line it
 * parses the line, resolves the path to a TPropInfo, selects the key or section, and reads or
 * writes through that backend. Text and string lists are percent-escaped on save and unescaped on
 * load, and values the property or store rejects are skipped without ending the run.
 */
#include "common/TWregistry.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/lumoIniFile.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/Registry.h"

namespace common {

namespace {

// When INIFile equals this marker, Run returns false without touching any store.
constexpr const char* kCustomStore = "$CUSTOM$";

// Strips every byte up to and including space, so tabs and line-break characters are removed too.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

const char kHex[] = "0123456789ABCDEF";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string FloatText(double d) {
    char buf[64];
    // Gives the shortest text that reads back to the same double, independent of locale.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// Decimal (optional sign) or hexadecimal ("$1F", "0x1F") 32-bit integer; nothing when the text is no
// such number.
std::optional<int32_t> ParseInteger(const std::string& text) {
    std::string t = Trim(text);
    if (t.empty()) return std::nullopt;
    bool neg = false;
    size_t i = 0;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    int base = 10;
    if (i < t.size() && t[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= t.size()) return std::nullopt;
    uint64_t v = 0;
    // from_chars accepts no sign or prefix, which is why both are consumed above. Any trailing
    // character makes the whole text invalid.
    auto r = std::from_chars(t.data() + i, t.data() + t.size(), v, base);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    // Unsigned hex wraps into the signed range, so "$FFFFFFFF" gives -1. A signed or decimal value
    // must fit int32: "-2147483648" passes and "2147483648" gives nothing.
    if (base == 16 && !neg && v <= 0xFFFFFFFFu) return static_cast<int32_t>(static_cast<uint32_t>(v));
    if (neg ? v > 0x80000000u : v > 0x7FFFFFFFu) return std::nullopt;
    return neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
}

std::optional<double> ParseFloat(const std::string& text) {
    std::string t = Trim(text);
    // A comma is read as the decimal point, so "1,5" gives 1.5. A leading '+' is skipped because
    // from_chars rejects it.
    for (char& c : t)
        if (c == ',') c = '.';
    if (t.empty()) return std::nullopt;
    double d = 0;
    const char* first = t.data() + (t[0] == '+' ? 1 : 0);
    auto r = std::from_chars(first, t.data() + t.size(), d);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return d;
}

// One store for one operation.
class TBackend {
public:
    virtual ~TBackend() = default;
    // Selects the key or section of a line; false skips the line.
    virtual bool Select(const TWreg::TListLine& line, bool save) = 0;
    // Each read gives nothing when the value is missing or of a kind that cannot be read so.
    virtual std::optional<int32_t> ReadInteger(const std::string& name) = 0;
    virtual std::optional<double> ReadFloat(const std::string& name) = 0;
    virtual std::optional<std::string> ReadText(const std::string& name) = 0;
    virtual void WriteInteger(const std::string& name, int32_t v) = 0;
    virtual void WriteFloat(const std::string& name, double v) = 0;
    virtual void WriteText(const std::string& name, const std::string& v) = 0;
    virtual void Delete(const std::string& name) = 0;
    // Writes what changed; false when that failed (the stored file is then unchanged).
    virtual bool Commit() = 0;
};

class TRegistryBackend : public TBackend {
public:
    TRegistryBackend(std::unique_ptr<plat::RegistryRootStore> root, std::string base)
        : FRoot(std::move(root)), FBase(std::move(base)) {}

    bool Select(const TWreg::TListLine& line, bool save) override {
        // The key is the base path plus the line's subkey. Saving creates the key, while loading
        // skips lines whose key is missing.
        FKey = line.SubKey.empty() ? FBase : FBase + "\\" + line.SubKey;
        if (save) {
            FRoot->CreateKey(FKey);
            return true;
        }
        return FRoot->KeyExists(FKey);
    }
    std::optional<int32_t> ReadInteger(const std::string& name) override {
        const plat::RegValue* v = FRoot->Find(FKey, name);
        // Only a REG_DWORD of exactly 4 bytes reads as an integer, taken in host byte order.
        if (!v || v->Kind != plat::REG_DWORD || v->Data.size() != 4) return std::nullopt;
        uint32_t d;
        std::memcpy(&d, v->Data.data(), 4);
        return static_cast<int32_t>(d);
    }
    std::optional<double> ReadFloat(const std::string& name) override {
        const plat::RegValue* v = FRoot->Find(FKey, name);
        // Only a REG_BINARY of exactly 8 bytes reads as a double.
        if (!v || v->Kind != plat::REG_BINARY || v->Data.size() != 8) return std::nullopt;
        double d;
        std::memcpy(&d, v->Data.data(), 8);
        return d;
    }
    std::optional<std::string> ReadText(const std::string& name) override {
        const plat::RegValue* v = FRoot->Find(FKey, name);
        if (!v) return std::nullopt;
        if (v->Kind == plat::REG_SZ || v->Kind == plat::REG_EXPAND_SZ) {
            std::string s = v->Data;
            // Registry string data may carry a terminating NUL, so the text ends at the first one.
            if (size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
            return s;
        }
        // A number stored where a text is read: its decimal text.
        if (auto i = ReadInteger(name)) return std::to_string(*i);
        // A float is turned into text with %.15g, so a stored 0.1 reads as "0.1".
        if (auto d = ReadFloat(name)) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.15g", *d);
            return std::string(buf);
        }
        return std::nullopt;
    }
    void WriteInteger(const std::string& name, int32_t v) override {
        std::string bytes(4, '\0');
        std::memcpy(bytes.data(), &v, 4);
        FRoot->Set(FKey, name, {plat::REG_DWORD, bytes});
    }
    void WriteFloat(const std::string& name, double v) override {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &v, 8);
        FRoot->Set(FKey, name, {plat::REG_BINARY, bytes});
    }
    void WriteText(const std::string& name, const std::string& v) override { FRoot->Set(FKey, name, {plat::REG_SZ, v}); }
    void Delete(const std::string& name) override { FRoot->Delete(FKey, name); }
    bool Commit() override { return FRoot->Flush(); }

private:
    std::unique_ptr<plat::RegistryRootStore> FRoot;
    std::string FBase;
    std::string FKey;
};

class TIniBackend : public TBackend {
public:
    TIniBackend(const TWreg& owner, std::string path) : FOwner(owner), FPath(std::move(path)) {}

    // Takes the lock and reads the file; false when the file exists but cannot be read.
    bool Open() {
        // The lock name comes from LockNameOf, so path spellings that map to the same name share
        // one lock. The lock is kept in FLock for as long as this backend lives.
        FLock = plat::NamedLock(TWreg::LockNameOf(FPath));
        std::string text;
        // Only a Failed status aborts; any other status parses whatever text was read.
        if (plat::ReadWholeFile(FPath, text) == plat::FileReadStatus::Failed) return false;
        FIni.Parse(text);
        return true;
    }
    bool Select(const TWreg::TListLine& line, bool) override {
        // Every line is accepted. The section comes from the owner's INIFileSectionPrefix and the
        // line's subkey, and the save flag is ignored.
        FSection = FOwner.SectionOf(line);
        return true;
    }
    std::optional<int32_t> ReadInteger(const std::string& name) override {
        auto s = FIni.ReadString(FSection, name);
        // INI values are text, so numbers go through ParseInteger and ParseFloat: "$10" reads as
        // 16 and "2,5" as 2.5.
        return s ? ParseInteger(*s) : std::nullopt;
    }
    std::optional<double> ReadFloat(const std::string& name) override {
        auto s = FIni.ReadString(FSection, name);
        return s ? ParseFloat(*s) : std::nullopt;
    }
    std::optional<std::string> ReadText(const std::string& name) override { return FIni.ReadString(FSection, name); }
    void WriteInteger(const std::string& name, int32_t v) override { FIni.WriteString(FSection, name, std::to_string(v)); }
    void WriteFloat(const std::string& name, double v) override { FIni.WriteString(FSection, name, FloatText(v)); }
    void WriteText(const std::string& name, const std::string& v) override { FIni.WriteString(FSection, name, v); }
    void Delete(const std::string& name) override { FIni.DeleteKey(FSection, name); }
    // An unchanged file is not rewritten. Otherwise the whole text is replaced through
    // WriteFileAtomic.
    bool Commit() override { return !FIni.Changed() || plat::WriteFileAtomic(FPath, FIni.Text()); }

private:
    const TWreg& FOwner;
    std::string FPath;
    plat::FileLock FLock;
    TlumoIniFile FIni;
    std::string FSection;
};

// The property a path names on the settings object, or null.
const TPropInfo* Resolve(TPersistent& root, const std::string& path) {
    // A settings object takes the path as one flattened name: "OpenDialog.FileName" looks up
    // OpenDialog_FileName.
    if (root.IsSettingsObject()) {
        std::string name = path;
        for (char& c : name)
            if (c == '.') c = '_';
        return root.FindProperty(name);
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // A component path needs at least a component and a property: "OpenDialog.FileName" finds
    // component OpenDialog, then its FileName property. A middle part must be an Object property
    // whose GetObject leads on, and a null object ends the walk with no result.
    if (parts.size() < 2) return nullptr;
    TPersistent* obj = root.FindComponent(parts[0]);
    for (size_t i = 1; obj && i < parts.size(); ++i) {
        const TPropInfo* p = obj->FindProperty(parts[i]);
        if (!p) return nullptr;
        if (i + 1 == parts.size()) return p;
        if (p->Kind != TPropKind::Object || !p->GetObject) return nullptr;
        obj = p->GetObject();
    }
    return nullptr;
}

// Loads one line; true when a value was read and set.
bool LoadLine(TBackend& store, const TPropInfo& prop, const std::string& name) {
    if (!prop.Set) return false;  // no setter: left alone
    try {
        switch (prop.Kind) {
            case TPropKind::Integer:
                if (auto v = store.ReadInteger(name)) {
                    prop.Set(plat::Variant(*v));
                    return true;
                }
                return false;
            case TPropKind::Float:
                if (auto v = store.ReadFloat(name)) {
                    prop.Set(plat::Variant(*v));
                    return true;
                }
                return false;
            case TPropKind::Text:
            case TPropKind::StringList:
                if (auto v = store.ReadText(name)) {
                    // Text and string lists are unescaped before the setter sees them, undoing
                    // EncodeText.
                    prop.Set(plat::Variant(TWreg::DecodeText(*v)));
                    return true;
                }
                return false;
            case TPropKind::Enumeration:
                // An empty identifier counts as no value, so the property keeps its current one.
                if (auto v = store.ReadText(name); v && !v->empty()) {
                    prop.Set(plat::Variant(*v));
                    return true;
                }
                return false;
            case TPropKind::Variant:
                if (auto v = store.ReadText(name)) {
                    prop.Set(plat::Variant(*v));
                    return true;
                }
                return false;
            case TPropKind::Object:
                return false;
        }
    } catch (...) {
        // A value the property does not take: the property keeps its value, the stored one stays.
    }
    return false;
}

void SaveLine(TBackend& store, const TPropInfo& prop, const std::string& name) {
    if (!prop.Get) return;
    try {
        plat::Variant v = prop.Get();
        // An empty or null value removes the stored value instead of writing one.
        if (v.IsEmptyOrNull()) {
            store.Delete(name);
            return;
        }
        switch (prop.Kind) {
            case TPropKind::Integer: store.WriteInteger(name, v.AsInt32()); break;
            case TPropKind::Float: store.WriteFloat(name, v.AsDouble()); break;
            case TPropKind::Text:
            // Only Text and StringList are escaped; enumeration and variant text is written as it
            // is.
            case TPropKind::StringList: store.WriteText(name, TWreg::EncodeText(v.AsString())); break;
            case TPropKind::Enumeration:
            case TPropKind::Variant: store.WriteText(name, v.AsString()); break;
            case TPropKind::Object: break;
        }
    } catch (...) {
        // A value that cannot be stored leaves the stored one as it was.
    }
}

}  // namespace

// Values 0 to 4 map directly onto TRegistryRoot; anything larger gives rrNone.
TRegistryRoot RegistryRootOf(uint8_t value) { return value <= 4 ? static_cast<TRegistryRoot>(value) : rrNone; }

std::optional<TWreg::TListLine> TWreg::ParseListLine(const std::string& raw) {
    std::string t = Trim(raw);
    // Blank lines and lines starting with ';' are skipped. The path ends at the first ',' or, when
    // there is no comma, at the first ';'.
    if (t.empty() || t[0] == ';') return std::nullopt;
    size_t sep = t.find(',');
    if (sep == std::string::npos) sep = t.find(';');
    if (sep == std::string::npos) return std::nullopt;
    TListLine line;
    line.PropertyPath = Trim(t.substr(0, sep));
    std::string setting = t.substr(sep + 1);
    // After the separator, a ';' starts a trailing comment.
    if (size_t c = setting.find(';'); c != std::string::npos) setting.resize(c);
    setting = Trim(setting);
    if (line.PropertyPath.empty() || setting.empty()) return std::nullopt;
    std::string collapsed;
    // Doubled backslashes collapse to one and a leading backslash is dropped. The last backslash
    // then splits subkey from value name: "Left, \Window\\Pos\Left" gives SubKey "Window\Pos" and
    // ValueName "Left".
    for (size_t i = 0; i < setting.size(); ++i) {
        collapsed += setting[i];
        if (setting[i] == '\\' && i + 1 < setting.size() && setting[i + 1] == '\\') ++i;
    }
    if (!collapsed.empty() && collapsed[0] == '\\') collapsed.erase(0, 1);
    size_t last = collapsed.rfind('\\');
    if (last == std::string::npos) {
        line.ValueName = collapsed;
    } else {
        line.SubKey = collapsed.substr(0, last);
        line.ValueName = collapsed.substr(last + 1);
    }
    return line;
}

std::string TWreg::SectionOf(const TListLine& line) const {
    std::string p = INIFileSectionPrefix;
    bool ownPart = true;
    // A prefix ending in '/' or '\' loses that character and gets no default part. With no subkey,
    // prefix "App" gives "App.Common", "App\" gives "App", and an empty prefix gives "Common".
    // Subkey "Win\Pos" under "App" gives "App.Win.Pos".
    if (!p.empty() && (p.back() == '/' || p.back() == '\\')) {
        p.pop_back();
        ownPart = false;
    }
    std::string part = line.SubKey;
    if (part.empty() && ownPart) part = "Common";
    std::string section = p.empty() ? part : (part.empty() ? p : p + "." + part);
    for (char& c : section)
        if (c == '\\') c = '.';
    return section;
}

std::string TWreg::LockNameOf(const std::string& iniFile) {
    std::string out;
    // Works per UTF-16 unit: ASCII letters are lowered, digits and a-z are kept, and every other
    // unit becomes '_'. "C:\A.ini" gives "c__a_ini".
    for (char16_t u : plat::Utf8ToUtf16(iniFile)) {
        char16_t c = (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 32) : u;
        out += ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z')) ? static_cast<char>(c) : '_';
    }
    return out;
}

std::string TWreg::EncodeText(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size() + utf8.size() / 4);
    // '%' doubles, and a space in the leading run or followed by another space becomes '+'.
    // Printable ASCII other than '+' is kept, and every other byte, '+' included, becomes %XX: "
    // a  b" encodes as "++a+ b".
    bool leading = true;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        if (b != ' ') leading = false;
        if (b == '%') {
            out += "%%";
        } else if (b == ' ') {
            out += (leading || (i + 1 < utf8.size() && utf8[i + 1] == ' ')) ? '+' : ' ';
        } else if (b >= 0x21 && b <= 0x7F && b != '+') {
            out += static_cast<char>(b);
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::string TWreg::DecodeText(const std::string& stored) {
    std::string out;
    out.reserve(stored.size());
    // high records whether the stored text holds raw bytes of 0x80 or more. When it holds none and
    // the unescaped result is not valid UTF-8, as with a lone "%E9", the result is converted from
    // the code page.
    bool high = false;
    for (size_t i = 0; i < stored.size(); ++i) {
        char c = stored[i];
        if (static_cast<unsigned char>(c) >= 0x80) high = true;
        if (c == '%' && i + 1 < stored.size() && stored[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (c == '%' && i + 2 < stored.size() && HexDigit(stored[i + 1]) >= 0 && HexDigit(stored[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(stored[i + 1]) * 16 + HexDigit(stored[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    // Escaped bytes are UTF-8; text stored by a writer that did not encode it comes from the code page.
    if (!high && !plat::IsValidUtf8(out)) return plat::AnsiToUtf8(out);
    return out;
}

bool TWreg::LoadInto(TPersistent& settings) { return Run(settings, false); }

bool TWreg::SaveFrom(TPersistent& settings) { return Run(settings, true); }

bool TWreg::Run(TPersistent& settings, bool save) {
    // FCurrent points at settings for the whole run, and this guard's destructor resets it to null
    // on every return path.
    struct TCurrent {
        TPersistent*& Slot;
        TCurrent(TPersistent*& s, TPersistent* v) : Slot(s) { Slot = v; }
        ~TCurrent() { Slot = nullptr; }
    } current(FCurrent, &settings);

    if (INIFile == kCustomStore) return false;
    std::unique_ptr<TBackend> store;
    // An INI file is used for any save, but for a load only when the file exists. Loading with a
    // missing INI file therefore reads the registry.
    if (!INIFile.empty() && (save || plat::FileExists(INIFile))) {
        auto ini = std::make_unique<TIniBackend>(*this, INIFile);
        if (!ini->Open()) return false;
        store = std::move(ini);
    } else {
        std::string base = RegistryPath;
        // One trailing backslash is removed from RegistryPath before it becomes the base key.
        if (!base.empty() && base.back() == '\\') base.pop_back();
        // RegistryRoot is tried before SecondRegistryRoot. A root is skipped when it is rrNone,
        // cannot be opened or, when loading, lacks the base key; FUsedRoot records the root
        // chosen.
        for (TRegistryRoot root : {RegistryRoot, SecondRegistryRoot}) {
            if (root == rrNone) continue;
            auto opened = plat::RegistryRootStore::Open(static_cast<plat::RegRoot>(root), save);
            if (!opened) continue;
            if (save)
                opened->CreateKey(base);
            else if (!opened->KeyExists(base))
                continue;
            FUsedRoot = root;
            store = std::make_unique<TRegistryBackend>(std::move(opened), base);
            break;
        }
        if (!store) return false;
    }

    int handled = 0;
    for (const std::string& raw : Components) {
        std::optional<TListLine> line = ParseListLine(raw);
        if (!line) continue;
        const TPropInfo* prop = Resolve(settings, line->PropertyPath);
        // Unparsable lines, unknown paths and Object properties are skipped without failing the
        // run.
        if (!prop || prop->Kind == TPropKind::Object) continue;
        if (!store->Select(*line, save)) continue;
        // A save counts every line it reaches, whether or not SaveLine wrote it; a load counts
        // only values actually set.
        if (save) {
            SaveLine(*store, *prop, line->ValueName);
            ++handled;
        } else if (LoadLine(*store, *prop, line->ValueName)) {
            ++handled;
        }
    }
    // Commit runs even when no line was handled. The save reports success only when it committed
    // and handled at least one line.
    if (save) return store->Commit() && handled > 0;
    return handled > 0;
}

}  // namespace common
