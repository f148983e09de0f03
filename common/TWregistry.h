// The settings store: copies the published properties of a settings object to and from the registry
// stand-in (plat::RegistryRootStore) or an INI file, as a property list says.
//
// Property list lines, e.g. for the options dialog:
//
//   ; position of the dialog
//   Left,Left                      property Left      -> value "Left" under the base key / section "<p>.Common"
//   lblParams.Caption,Parser config                   -> value "Parser config"
//   OpenDialog.FileName,Files\Open ; last file        -> sub-key "Files", value "Open"
//   spMinInt.Value,Sub\\Key\Name                      -> sub-key "Sub\Key", value "Name"
//
// Stored forms:        registry                         INI file
//   integer            32-bit integer (DWORD)            decimal entry
//   float              8-byte binary (IEEE double, LE)   entry in the shortest form that reads back exactly
//   text, string list  string, encoded (EncodeText)      entry, encoded
//   enumeration        string: the identifier            entry: the identifier
//   variant            string: its text, not encoded     entry: its text, not encoded
//
// Text encoding: "a%" CR LF "b" is stored as "a%%%0D%0Ab"; "  two  words" as "++two+ words".
//
// Which store: INIFile "$CUSTOM$" -> none (nothing read or written); another INIFile that exists, or any
// non-empty INIFile when saving -> the INI file, under the named inter-process lock LockNameOf(INIFile)
// for the whole operation; otherwise the registry, under RegistryRoot, else SecondRegistryRoot (the first
// root that can be opened with full access holding the base key; when saving, creating it).
//
// Nothing is lost on bad input: a stored value of the wrong kind, a number that does not parse or an
// identifier the enumeration does not have leaves the property as it was and the stored value where it
// is; a damaged file yields every entry that can be read; files are replaced whole (plat::WriteFileAtomic),
// so an interrupted save leaves the old file as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/CfgOptionsProxy.h"

namespace common {

enum TRegistryRoot : uint8_t {
    rrHKEY_CLASSES_ROOT = 0,
    rrHKEY_CURRENT_USER = 1,
    rrHKEY_LOCAL_MACHINE = 2,
    rrHKEY_USERS = 3,
    rrHKEY_CURRENT_CONFIG = 4,
    rrNone = 5,
};
// A root selector from the host (0..4); anything else is rrNone.
TRegistryRoot RegistryRootOf(uint8_t value);

class TWreg {
public:
    TRegistryRoot RegistryRoot = rrHKEY_LOCAL_MACHINE;
    TRegistryRoot SecondRegistryRoot = rrHKEY_CURRENT_USER;
    std::string RegistryPath = "\\Software\\Company name\\App name";
    std::string INIFile;
    std::string INIFileSectionPrefix;
    std::vector<std::string> Components;  // the property list

    // Sets each listed property whose stored value exists; true when at least one value was read.
    bool LoadInto(TPersistent& settings);
    // Stores each listed property that exists; true when at least one line was processed and the store
    // was written.
    bool SaveFrom(TPersistent& settings);

    // Root used by the last operation (rrNone until one was opened).
    TRegistryRoot UsedRoot() const { return FUsedRoot; }
    // Settings object of the current operation (null outside one).
    TPersistent* Current() const { return FCurrent; }

    // One parsed property list line.
    struct TListLine {
        std::string PropertyPath;
        std::string SubKey;     // empty when the setting has none
        std::string ValueName;
    };
    static std::optional<TListLine> ParseListLine(const std::string& line);
    // INI section of a line under INIFileSectionPrefix.
    std::string SectionOf(const TListLine& line) const;
    // Name of the inter-process lock of an INI file: lower-cased, every character other than 0..9 and a..z
    // replaced by "_".
    static std::string LockNameOf(const std::string& iniFile);

    static std::string EncodeText(const std::string& utf8);
    static std::string DecodeText(const std::string& stored);

private:
    bool Run(TPersistent& settings, bool save);

    TRegistryRoot FUsedRoot = rrNone;
    TPersistent* FCurrent = nullptr;
};

}  // namespace common
