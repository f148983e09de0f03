// Register maps: XML files that describe one meter model (how to address it and which COSEM objects it
// offers), listed as a menu, shown as a register list and turned into a configuration request.
//
// A map file (UTF-8, or the system code page when the bytes are not valid UTF-8):
//
//   <Device name="Three-phase meter" physicaladdr="17" logicaladdr="1" clientaddr="16" logicalref="1"
//           security="0" password="" addrsize="2">
//     <Function num="1" name="Energy">                                  group 0
//       <Register type="Register" obis="1.0.1.8.0.255" datatype="dword" name="Active energy import"
//                 unit="Wh" exportname="ENERGY_IMPORT" />                   NodeIndex 10000
//       <Register type="Data" obis="0.0.96.1.0.255" datatype="string" name="Serial number" const="1" />
//     </Function>                                                                NodeIndex 10001
//   </Device>
//
// Attributes of a register: type (interface class name: "Register", "Clock", "Data", ...), obis, datatype
// (a name of DataTypeName, optionally followed by "(" and anything), name, unit, scale ("." or ","), count
// (the register stands for that many values "name 1" .. "name n"), exportname, required (export name of a
// register read along with this one), const (always taken), formula (carried, unused), sn (unused).
//
// Packed maps (".xmlz") are a ZIP archive whose first four bytes were replaced: the loader restores the
// local-file-header signature 50 4B 03 04, opens the archive in memory with the fixed archive password
// (MapArchivePassword.h) and parses its first entry.
//
// Texts for the options dialog:
//   register list   "<map name>" then per entry CR LF "NodeIndex||type/obis||name||unit||datatype"
//   selection       one NodeIndex per line
//   map menu        "file name||full path" lines, each followed by CR LF; more than ten maps are grouped under
//                   one-letter header lines (and, for a letter with more than ten maps, under key lines), the
//                   depth given by leading blanks.
//
// Hostile input is bounded: a map file, an archive and its extracted entry hold at most kMaxMapFileSize
// bytes; an entry that inflates beyond its announced size, an entry name that leads out of its folder, a wrong
// password or XML that does not parse give an empty map and a line through the log callback; a "count" above
// kMaxRegisterCount drops its register, and a map yields at most kMaxMapEntries entries.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace app {

constexpr std::size_t kMaxMapFileSize = 16u << 20;
constexpr std::int32_t kMaxRegisterCount = 1024;
constexpr std::size_t kMaxMapEntries = 65536;
// Folders hold at most this many map files that count.
constexpr std::size_t kMaxMapFiles = 4096;

// Receives the reason a map could not be read (or a part of it was dropped); may be empty.
using TMapLog = std::function<void(const std::string& message)>;

// One selectable register of a map.
struct TListRec {
    std::string Caption;    // type "/" obis
    std::string SubItems0;  // display name (numbered when the register has a count)
    std::string SubItems1;  // unit
    std::string SubItems2;  // data type text
    pugi::xml_node Data;    // the register element; valid while the map's document lives
    std::int32_t NodeIndex = 0;  // (group + 1) * 10000 + register
    bool Checked = false;
};
using TListRecArray = std::vector<TListRec>;

// One value of a configuration request being built from a map.
struct TModbusDataItem {
    std::string Name;        // display name, with " (unit)" when the register has a unit
    std::string ExportName;  // "exportname"
    std::string DataType;    // "D" and two upper-case hexadecimal digits
    std::string OBIS;        // type "/" obis
    std::uint16_t ObjType = 0;  // stays 0: the class is worked out when the request is written
    long double Scale = 0;
    std::string Formula;
    std::string Required;
    bool IsConst = false;
    pugi::xml_node Node;     // the register element (the "Device" element for the default clock)
};
using TModbusDataItems = std::vector<TModbusDataItem>;

// The map document of a file: plain XML, or the first entry of a packed archive (".xmlz", any case). Never
// fails: on any error an empty document, and the reason goes to log.
std::unique_ptr<pugi::xml_document> LoadMapTree(const std::string& path, const TMapLog& log = {});

// Entries and name of a map read from a file (isPath) or from XML text. Without a "Device" element there
// are no entries and name is left as it was. Returns the document when keepDocument is set (the entries'
// Data point into it), else null.
std::unique_ptr<pugi::xml_document> ParseMapFile(const std::string& source, bool isPath, bool keepDocument,
                                                 TListRecArray& entries, std::string& name,
                                                 const TMapLog& log = {});

// The register list text of a map file.
std::string MapListText(const std::string& path, const TMapLog& log = {});

// Clears every Checked, then checks the first entry of each NodeIndex the selection names (one decimal
// number of 0 or more per line; other lines are ignored).
void SelectMapEntries(const std::string& selection, TListRecArray& entries);

// The configuration text with one request made from the map and the selection (interval in the unit of
// unitIndex: 0 ms, 1 s, 2 min, 3 h), or empty text. Constant registers make up the request when nothing is
// selected; otherwise the selected registers and those they require.
std::string CreateMapRequest(const std::string& path, const std::string& selection, std::int32_t interval,
                             std::int32_t unitIndex, const TMapLog& log = {});

// The items of one request being built, with what the "required" rule needs to look up quickly.
class TMapItemList {
public:
    // entries: the map's entries, already selected (the rule looks for unselected registers).
    explicit TMapItemList(const TListRecArray& entries);

    // Appends the item of an entry; its index.
    int AddMapItem(const TListRec& entry, bool isConst);
    // The "required" rule for the item just added at index: when it requires an export name that no item
    // has yet, the first unselected register with that export name is added and takes the requiring
    // item's place (so the required register is read first).
    void AddRequired(int index);
    // The configuration text with one request holding the items (empty text without items or without a
    // "Device" element); the items are emptied when a request was written.
    std::string BuildMapRequest(std::int32_t interval, std::int32_t unitIndex, const TMapLog& log = {});

    TModbusDataItems& Items() { return FItems; }
    void Clear() {
        FItems.clear();
        FExportNames.clear();
    }

private:
    TModbusDataItems FItems;
    std::unordered_set<std::string> FExportNames;              // folded export names of the items
    std::unordered_map<std::string, std::size_t> FCandidates;  // folded export name -> first unselected entry
    const TListRecArray& FEntries;
};

// The name a value is exported under: the export name, or one made from the display name ("Voltage L1 (V)"
// gives "VOLTAGE_L1", "Active power+ (QI+QIV)" gives "ACTIVE_POS_POWER_QI_QIV").
std::string NormalizeExportName(const TModbusDataItem& item);

// Adds "file name without extension||folder file name" for every ".xml" and ".xmlz" file of folder.
void ListMapFiles(const std::string& folder, std::vector<std::string>& list);
// The resolved path of a map file (".xml" or ".xmlz", any case, a regular file) that lies directly in one of
// folders, links and ".." resolved; empty for any other path (a link in a map folder that points elsewhere
// does not count).
std::string ResolveMapFile(const std::string& path, const std::vector<std::string>& folders);
// The map menu of the built-in folder and the instance's data folder (listed once when they are the same).
std::string BuildMapMenu(const std::string& builtinFolder, const std::string& dataFolder);
// The menu text of map lines (sorted without regard to case, then grouped when there are more than ten).
std::string MapMenuText(std::vector<std::string> lines);

}  // namespace app
