/*
 * Holds one registry root in memory and converts it to and from a line-based text file. Open
 * checks folder and file access, takes the root's lock file for the store's lifetime, reads the
 * file and lets Parse fill FKeys. Queries and changes then work only on that map and set FChanged.
 * Flush writes Serialize's text atomically, and only when something changed. Keys are mapped by
 * their lower-cased normalised path, while Key::Path keeps the spelling used at first creation.
 * Each key holds its values in insertion order, with names compared by SameText.
 */
#include "platform/Registry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/CodePage.h"

namespace plat {

namespace {

// Indexed by RegRoot's numeric value, so the order must match the enum's values 0 to 4.
constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                      "HKEY_CURRENT_CONFIG"};

// Kind words used in the file; a kind missing here is written as "k" followed by its number.
const struct {
    uint32_t Kind;
    const char* Word;
} kKindWords[] = {{REG_SZ, "sz"},       {REG_EXPAND_SZ, "expand"}, {REG_BINARY, "binary"},
                  {REG_DWORD, "dword"}, {REG_MULTI_SZ, "multi"},   {REG_QWORD, "qword"}};

bool IsTextKind(uint32_t k) { return k == REG_SZ || k == REG_EXPAND_SZ || k == REG_MULTI_SZ; }

const char kHex[] = "0123456789ABCDEF";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // Escaping space and every control byte keeps spaces out of all fields, so Parse can split
        // a line at its first two spaces. Escaping '%' lets Unescape reverse the encoding exactly,
        // e.g. "a b%" becomes "a%20b%25". Bytes above 0x7F pass through unchanged.
        if (c == '%' || c <= ' ' || c == 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' not followed by two hexadecimal digits is kept literally, and lower-case digits
        // are accepted when reading.
        if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string EscapeName(const std::string& name) {
    // The default value's empty name is written "@". A real name "@" is written "%40", and Parse
    // tests for "@" before unescaping, so the two stay distinct.
    if (name.empty()) return "@";
    if (name == "@") return "%40";
    return Escape(name);
}

std::string HexOf(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

bool FromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int a = HexDigit(hex[i]), b = HexDigit(hex[i + 1]);
        if (a < 0 || b < 0) return false;
        out += static_cast<char>(a * 16 + b);
    }
    return true;
}

std::string KindWord(uint32_t kind) {
    for (const auto& k : kKindWords)
        if (k.Kind == kind) return k.Word;
    return "k" + std::to_string(kind);
}

bool KindOfWord(const std::string& w, uint32_t& kind) {
    for (const auto& k : kKindWords)
        if (w == k.Word) {
            kind = k.Kind;
            return true;
        }
    // Accepts "k" followed by 1 to 10 digits, which cannot overflow uint64_t; values above 32 bits
    // are rejected, e.g. "k4294967296".
    if (w.size() < 2 || w[0] != 'k' || w.size() > 11) return false;
    uint64_t v = 0;
    for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] < '0' || w[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(w[i] - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    kind = static_cast<uint32_t>(v);
    return true;
}

std::string DWordBytes(uint32_t v) {
    std::string b(4, '\0');
    // Little-endian byte order: 326 gives the bytes 0x46, 0x01, 0x00, 0x00.
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

// Map key of a path: "\Software\\Host\" and "software\host" both fold to "software\host".
std::string FoldedKey(const std::string& path) { return LowerCase(NormaliseKeyPath(path)); }

}  // namespace

std::string NormaliseKeyPath(const std::string& path) {
    std::string out;
    size_t start = 0;
    // The "<=" also processes the part after the last backslash; empty parts are skipped, so
    // "\A\\B\" becomes "A\B".
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            if (!out.empty()) out += '\\';
            out.append(path, start, end - start);
        }
        start = end + 1;
    }
    return out;
}

const char* RegistryRootName(RegRoot root) {
    auto i = static_cast<size_t>(root);
    return i < 5 ? kRootNames[i] : "HKEY_NONE";
}

std::string RegistryFolder() {
    std::string dir;
    // The environment variables are tried in order, and the first non-empty one wins. Every branch
    // leaves dir non-empty, so back() is valid.
    if (const char* v = std::getenv("DLMS_REGISTRY_DIR"); v && *v)
        dir = v;
    else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        dir = std::string(x) + "/dlmscosem/registry";
    else if (const char* h = std::getenv("HOME"); h && *h)
        dir = std::string(h) + "/.config/dlmscosem/registry";
    else
        dir = "/tmp/dlmscosem-registry";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string RegistryRootFile(RegRoot root) { return RegistryFolder() + RegistryRootName(root) + ".reg"; }

RegistryRootStore::RegistryRootStore(RegRoot root, FileLock lock) : FRoot(root), FLock(std::move(lock)) {}

RegistryRootStore::~RegistryRootStore() = default;

std::unique_ptr<RegistryRootStore> RegistryRootStore::Open(RegRoot root, bool create) {
    // Rejects a root outside the five named ones before any file name is built from it.
    if (static_cast<size_t>(root) >= 5) return nullptr;
    const std::string folder = RegistryFolder();
    const std::string file = RegistryRootFile(root);
    // A missing folder is created only when create is true; otherwise Open fails.
    if (!DirectoryExists(folder) && (!create || !ForceDirectories(folder))) return nullptr;
    // Full access: the folder must take the new file, an existing file must be a writable regular file.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return nullptr;
    // The lock moves into FLock, so it stays held until the store is destroyed.
    FileLock lock(folder + RegistryRootName(root) + ".lock");
    if (!lock.Locked()) return nullptr;
    std::string text;
    switch (ReadWholeFile(file, text)) {
        case FileReadStatus::Ok:
            // An existing file must be writable, because Flush replaces it.
            if (::access(file.c_str(), W_OK) != 0) return nullptr;
            break;
        // A missing file yields an empty store; the file is written at the first Flush after a
        // change.
        case FileReadStatus::Missing:
            break;
        case FileReadStatus::Failed:
            return nullptr;
    }
    std::unique_ptr<RegistryRootStore> store(new RegistryRootStore(root, std::move(lock)));
    // Parse clears FChanged, so a store that is only read is never rewritten.
    store->Parse(text);
    return store;
}

RegistryRootStore::Key* RegistryRootStore::FindKey(const std::string& path) {
    auto it = FKeys.find(FoldedKey(path));
    return it == FKeys.end() ? nullptr : &it->second;
}

const RegistryRootStore::Key* RegistryRootStore::FindKey(const std::string& path) const {
    auto it = FKeys.find(FoldedKey(path));
    return it == FKeys.end() ? nullptr : &it->second;
}

bool RegistryRootStore::KeyExists(const std::string& path) const {
    // Every prefix of a stored key exists as well.
    const std::string folded = FoldedKey(path);
    // An empty path names the root itself, which always exists.
    if (folded.empty()) return true;
    // Keys are sorted, so every key with the folded prefix follows lower_bound. A key counts only
    // when it is equal or continues with '\', so "soft" does not match "software", while
    // "software" exists through "software\x" without an entry of its own.
    for (auto it = FKeys.lower_bound(folded); it != FKeys.end() && it->first.compare(0, folded.size(), folded) == 0; ++it)
        if (it->first.size() == folded.size() || it->first[folded.size()] == '\\') return true;
    return false;
}

void RegistryRootStore::CreateKey(const std::string& path) {
    const std::string norm = NormaliseKeyPath(path);
    // The root itself is never stored, and an existing key keeps its first spelling.
    if (norm.empty() || FindKey(norm)) return;
    FKeys[LowerCase(norm)].Path = norm;
    FChanged = true;
}

const RegValue* RegistryRootStore::Find(const std::string& path, const std::string& name) const {
    const Key* k = FindKey(path);
    if (!k) return nullptr;
    for (const auto& [n, v] : k->Values)
        if (SameText(n, name)) return &v;
    return nullptr;
}

void RegistryRootStore::Set(const std::string& path, const std::string& name, const RegValue& value) {
    CreateKey(path);
    Key* k = FindKey(path);
    // A path that normalises to empty creates no key, so the value is dropped.
    if (!k) return;  // the root itself holds no values here
    // Marked as changed even when the new value equals the old one.
    FChanged = true;
    for (auto& [n, v] : k->Values)
        if (SameText(n, name)) {
            v = value;
            return;
        }
    k->Values.emplace_back(name, value);
}

bool RegistryRootStore::Delete(const std::string& path, const std::string& name) {
    Key* k = FindKey(path);
    if (!k) return false;
    for (auto it = k->Values.begin(); it != k->Values.end(); ++it)
        if (SameText(it->first, name)) {
            k->Values.erase(it);
            FChanged = true;
            return true;
        }
    return false;
}

std::string RegistryRootStore::Serialize() const {
    std::string out = std::string("# registry stand-in: ") + RegistryRootName(FRoot) + "\n";
    // Keys are written in folded-path order, not in creation order.
    for (const auto& [folded, k] : FKeys) {
        out += "[" + Escape(k.Path) + "]\n";
        for (const auto& [name, v] : k.Values) {
            out += KindWord(v.Kind) + " " + EscapeName(name) + " ";
            if (IsTextKind(v.Kind)) {
                out += Escape(v.Data);
            } else if (v.Kind == REG_DWORD && v.Data.size() == 4) {
                uint32_t d = 0;
                for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.Data[static_cast<size_t>(i)]);
                out += std::to_string(d);
            } else {
                out += HexOf(v.Data);
            }
            out += "\n";
        }
    }
    return out;
}

void RegistryRootStore::Parse(const std::string& text) {
    FKeys.clear();
    Key* current = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Tolerates CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            current = nullptr;
            // A header without a closing bracket leaves current null, so the value lines after it
            // are skipped until the next valid header.
            if (line.size() < 2 || line.back() != ']') continue;  // a cut header: its values are dropped
            std::string path = NormaliseKeyPath(Unescape(line.substr(1, line.size() - 2)));
            if (path.empty()) continue;
            // A repeated header reopens the same key, and the spelling of its first occurrence is
            // kept.
            Key& k = FKeys[LowerCase(path)];
            if (k.Path.empty()) k.Path = path;
            current = &k;
            continue;
        }
        if (!current) continue;
        // The kind and the name end at the first two spaces; the data is the rest of the line, and
        // it may be empty for an empty text.
        size_t s1 = line.find(' ');
        if (s1 == std::string::npos) continue;
        size_t s2 = line.find(' ', s1 + 1);
        if (s2 == std::string::npos) continue;
        uint32_t kind;
        if (!KindOfWord(line.substr(0, s1), kind)) continue;
        std::string nameField = line.substr(s1 + 1, s2 - s1 - 1);
        std::string name = nameField == "@" ? std::string() : Unescape(nameField);
        std::string data = line.substr(s2 + 1);
        RegValue v;
        v.Kind = kind;
        if (IsTextKind(kind)) {
            v.Data = Unescape(data);
        } else if (kind == REG_DWORD) {
            // Accepts 1 to 10 decimal digits, then checks the range, so "4294967296" is skipped.
            if (data.empty() || data.size() > 10 || data.find_first_not_of("0123456789") != std::string::npos) continue;
            uint64_t d = std::strtoull(data.c_str(), nullptr, 10);
            if (d > 0xFFFFFFFFu) continue;
            v.Data = DWordBytes(static_cast<uint32_t>(d));
        } else if (!FromHex(data, v.Data)) {
            continue;
        }
        bool replaced = false;
        for (auto& [n, old] : current->Values)
            if (SameText(n, name)) {
                old = v;  // a repeated name: the later line wins
                replaced = true;
            }
        if (!replaced) current->Values.emplace_back(std::move(name), std::move(v));
    }
    // The map now matches the file, so there is nothing to write.
    FChanged = false;
}

bool RegistryRootStore::Flush() {
    if (!FChanged) return true;
    if (!WriteFileAtomic(RegistryRootFile(FRoot), Serialize())) return false;
    // On failure FChanged stays set, so a later Flush tries again.
    FChanged = false;
    return true;
}

}  // namespace plat
