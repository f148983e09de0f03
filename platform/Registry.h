#pragma once
// The registry stand-in: a file-backed key store with the registry's roots, key paths, value names and
// value kinds. Each root is one text file in the registry folder (DLMS_REGISTRY_DIR, else
// $XDG_CONFIG_HOME/dlmscosem/registry, else $HOME/.config/dlmscosem/registry):
//
//   # registry stand-in: HKEY_CURRENT_USER
//   [Software\Maker\Host\Meters]
//   sz Parser%20config ++two+%20words
//   dword Left 326
//   binary spMinInt_Value 000000000000F83F
//   sz @ default%20value
//
// A line "[path]" opens a key (components joined by "\"); each value line is "<kind> <name> <data>",
// kinds "sz" (1), "expand" (2), "binary" (3), "dword" (4, decimal), "multi" (7), "qword" (11) or "k<n>";
// text fields escape "%", blanks and control bytes as "%" and two hexadecimal digits, the default value's
// empty name is "@" (a name "@" is written "%40"); binary data is hexadecimal. Lines that do not parse are
// skipped, so a damaged file still yields every value that can be read.
//
// Key paths and value names compare without regard to case (plat::SameText). A root is opened for one
// operation: the root's lock file ("<root>.lock" in the folder) is held until it is closed, changes are
// written at Flush as a whole new file (plat::WriteFileAtomic), so a reader in another process sees either
// the old file or the new one.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/Files.h"

namespace plat {

enum class RegRoot : uint8_t { ClassesRoot = 0, CurrentUser = 1, LocalMachine = 2, Users = 3, CurrentConfig = 4 };

enum RegKind : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

// One value: its kind and its bytes (texts as UTF-8, a DWORD as 4 little-endian bytes).
struct RegValue {
    uint32_t Kind = REG_NONE;
    std::string Data;
};

PLAT_API const char* RegistryRootName(RegRoot root);  // "HKEY_CURRENT_USER", ...
// Folder of the root files, with a trailing '/'.
PLAT_API std::string RegistryFolder();
PLAT_API std::string RegistryRootFile(RegRoot root);

class PLAT_API RegistryRootStore {
public:
    // Opens the root with full access for one operation; null when it cannot be: its file exists but is
    // not a writable regular file (or cannot be read), or, when create is true, the folder cannot be made.
    static std::unique_ptr<RegistryRootStore> Open(RegRoot root, bool create);
    ~RegistryRootStore();
    RegistryRootStore(const RegistryRootStore&) = delete;
    RegistryRootStore& operator=(const RegistryRootStore&) = delete;

    RegRoot Root() const { return FRoot; }
    bool KeyExists(const std::string& path) const;
    void CreateKey(const std::string& path);
    // Null when the key or the value does not exist.
    const RegValue* Find(const std::string& path, const std::string& name) const;
    // Creates the key when missing.
    void Set(const std::string& path, const std::string& name, const RegValue& value);
    bool Delete(const std::string& path, const std::string& name);
    // Writes the root's file when something changed. False when writing failed (the file is unchanged).
    bool Flush();

    // Text form of the whole root, as written to its file.
    std::string Serialize() const;
    // Replaces the content by what text holds (lines that do not parse are skipped).
    void Parse(const std::string& text);

private:
    RegistryRootStore(RegRoot root, FileLock lock);
    struct Key {
        std::string Path;  // as first created
        std::vector<std::pair<std::string, RegValue>> Values;
    };
    Key* FindKey(const std::string& path);
    const Key* FindKey(const std::string& path) const;

    RegRoot FRoot;
    FileLock FLock;
    std::map<std::string, Key> FKeys;  // by folded, normalised path
    bool FChanged = false;
};

// Key path normalised: components split at "\", empty ones dropped, joined by "\".
PLAT_API std::string NormaliseKeyPath(const std::string& path);

}  // namespace plat
