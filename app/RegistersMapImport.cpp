/*
 * Turns a register-map XML file, plain or packed in a password-protected zip, into list entries, a
 * plain-text list, a poll request in XML, normalised export names and a sorted menu of the map
 * files found in two folders. LoadMapTree reads and unpacks the file and ParseMapFile flattens
 * each Device's groups and registers into TListRec entries. SelectMapEntries checks those entries,
 * and TMapItemList gathers them into TModbusDataItem items whose Data links point into the parsed
 * document. That document must outlive the items until BuildMapRequest has walked up to the Device
 * node. Every failure goes to the optional TMapLog as text, and the calls go on with an empty
 * result instead of throwing.
 */
#include "app/RegistersMapImport.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/MapArchivePassword.h"
#include "app/PluginDM.h"
#include "dlms/objects/ObjectType.h"
#include "platform/CodePage.h"
#include "plugin/lumoPluginText.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// Does nothing when no log callback is set, so callers may pass an empty TMapLog.
void Report(const TMapLog& log, const std::string& path, const std::string& what) {
    if (log) log("Register map \"" + path + "\": " + what);
}

// Changes only a to z, so UTF-8 multi-byte sequences keep their length and bytes.
std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Gives the extension with its dot, lower-cased in ASCII, or an empty string when the name has
// none.
std::string LowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// ---- attribute readers ----

std::string TextAttr(const pugi::xml_node& n, const char* name, const char* def = "") {
    const pugi::xml_attribute a = n.attribute(name);
    return a ? a.value() : def;
}

// Falls back to def when the attribute is missing or its trimmed text is not an int32.
std::int32_t IntAttr(const pugi::xml_node& n, const char* name, std::int32_t def) {
    const pugi::xml_attribute a = n.attribute(name);
    if (!a) return def;
    return lumo::ParseInt32(lumo::TrimBlanks(a.value())).value_or(def);
}

// Only "1", "Y" or "True" (case-insensitive for the letters) count as true; a missing attribute or
// a null node gives "" and so false.
bool BoolAttr(const pugi::xml_node& n, const char* name) {
    const std::string v = lumo::TrimBlanks(TextAttr(n, name));
    return v == "1" || plat::SameText(v, "Y") || plat::SameText(v, "True");
}

// "." or "," as the decimal mark; 0 when the text is not a finite number.
long double FloatAttr(const pugi::xml_node& n, const char* name) {
    // Only the first comma is turned into a dot, so "1,5" parses as 1.5 but "1,000,5" fails and
    // gives 0.
    std::string v = lumo::TrimBlanks(TextAttr(n, name));
    if (const auto p = v.find('.'); p != std::string::npos) v[p] = '.';
    if (const auto p = v.find(','); p != std::string::npos) v[p] = '.';
    double d = 0;
    const char* first = v.data();
    const char* last = v.data() + v.size();
    // from_chars takes no leading '+', so one is skipped first: "+2.5" gives 2.5.
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || ptr != last || !std::isfinite(d)) return 0;
    return d;
}

// ---- loading ----

// Parses map bytes: UTF-8 (or UTF-16/32 with a byte-order mark) as they are, anything else as text in the
// system code page.
bool ParseMapBytes(const std::string& bytes, pugi::xml_document& doc, const TMapLog& log, const std::string& path) {
    pugi::xml_parse_result r;
    // The three byte-order marks checked here are left for pugixml to detect; without a mark the
    // text is tested as UTF-8 before the code-page fallback.
    const bool bom16or32 = bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                                 (bytes[0] == '\xFE' && bytes[1] == '\xFF') ||
                                                 (bytes.size() >= 4 && bytes.compare(0, 4, std::string("\0\0\xFE\xFF", 4)) == 0));
    if (bom16or32) {
        r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    } else if (plat::IsValidUtf8(bytes)) {
        r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
    } else {
        // Bytes that are not valid UTF-8 are converted first, so pugixml always gets UTF-8 in this
        // branch.
        const std::string utf8 = plat::AnsiToUtf8(bytes);
        r = doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
    }
    if (!r) {
        // A failed parse can leave a partial tree, so the document is emptied to keep callers from
        // seeing half a map.
        doc.reset();
        Report(log, path, std::string("not a readable XML document (") + r.description() + " at offset " +
                              std::to_string(r.offset) + ")");
        return false;
    }
    return true;
}

// The whole file when it is a regular file of at most kMaxMapFileSize bytes.
bool ReadMapFile(const std::string& path, std::string& out, const TMapLog& log) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        Report(log, path, "no such file");
        return false;
    }
    // The size check comes before reading, so an oversized file is never loaded into memory.
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxMapFileSize) {
        Report(log, path, ec ? "cannot be read" : "larger than " + std::to_string(kMaxMapFileSize) + " bytes");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Report(log, path, "cannot be read");
        return false;
    }
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    // Shrinks to what was actually read, in case the file got shorter between the size query and
    // the read.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return true;
}

// An entry name that would lead out of its folder if it were ever extracted: absolute, a drive, or a ".."
// component.
bool UnsafeEntryName(const std::string& name) {
    // Any colon counts as unsafe, not only a drive letter such as "C:".
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return true;
    const std::vector<std::string> parts = lumo::SplitFieldsAny(name, "/\\");
    return std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == ".."; });
}

// The first entry of a packed map, extracted into memory.
bool ExtractFirstEntry(std::string& archive, std::string& out, const TMapLog& log, const std::string& path) {
    // Shorter input cannot take the four-byte overwrite below.
    if (archive.size() < 4) {
        Report(log, path, "not a packed map");
        return false;
    }
    // The first four bytes are overwritten with fixed values before libzip opens the buffer, so
    // whatever the file holds there does not affect the open.
    archive[0] = 0x50;
    archive[1] = 0x4B;
    archive[2] = 0x03;
    archive[3] = 0x04;

    zip_error_t ze;
    zip_error_init(&ze);
    // The buffer is not copied or freed by libzip (freep is 0), so archive must stay alive until
    // zip_discard.
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze) : nullptr;
    if (!za) {
        Report(log, path, std::string("the archive cannot be opened (") + zip_error_strerror(&ze) + ")");
        // On a failed open the source is still owned here and must be freed; after a successful
        // open the archive owns it.
        if (src) zip_source_free(src);
        zip_error_fini(&ze);
        return false;
    }
    zip_error_fini(&ze);

    std::string error;
    zip_stat_t st;
    zip_stat_init(&st);
    // Only entry 0 is used; any further entries are ignored.
    if (zip_get_num_entries(za, 0) < 1 || zip_stat_index(za, 0, 0, &st) != 0) {
        error = "the archive holds no entry";
    } else if (!(st.valid & ZIP_STAT_NAME) || UnsafeEntryName(st.name)) {
        error = "the archive's entry name leads out of its folder";
    } else if (!(st.valid & ZIP_STAT_SIZE) || st.size > kMaxMapFileSize) {
        error = "the archive's entry is larger than " + std::to_string(kMaxMapFileSize) + " bytes";
    } else {
        // The local copy of the password is passed to WipeText as soon as the open call has used
        // it.
        std::string password = MapArchivePassword();
        zip_file_t* zf = zip_fopen_index_encrypted(za, 0, 0, password.c_str());
        WipeText(password);
        if (!zf) {
            error = std::string("the archive's entry cannot be opened (") + zip_strerror(za) + ")";
        } else {
            const auto size = static_cast<std::size_t>(st.size);
            out.assign(size, '\0');
            std::size_t got = 0;
            zip_int64_t n = 1;
            while (got < size && (n = zip_fread(zf, out.data() + got, size - got)) > 0) got += static_cast<std::size_t>(n);
            // One more byte is read after the announced size: 0 means the entry ended where its
            // header said.
            char extra = 0;
            if (n < 0) {
                error = std::string("the archive's entry cannot be read (") + zip_file_strerror(zf) + ")";
            } else if (got < size) {
                error = "the archive's entry is shorter than announced";
            } else if ((n = zip_fread(zf, &extra, 1)) != 0) {
                // More data than the entry announced (an inflating bomb), or a broken stream: stop here.
                error = n > 0 ? "the archive's entry is larger than announced"
                              : std::string("the archive's entry cannot be read (") + zip_file_strerror(zf) + ")";
            }
            // A close error counts only when nothing failed before, so the first message wins.
            if (zip_fclose(zf) != 0 && error.empty()) error = "the archive's entry is damaged";
        }
    }
    // Frees the archive and its source without writing anything back.
    zip_discard(za);
    if (!error.empty()) {
        out.clear();
        Report(log, path, error);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<pugi::xml_document> LoadMapTree(const std::string& path, const TMapLog& log) {
    auto doc = std::make_unique<pugi::xml_document>();
    try {
        std::string bytes;
        // Every failure returns an empty document rather than null, so callers can always
        // dereference the result.
        if (!ReadMapFile(path, bytes, log)) return doc;
        if (LowerExtension(path) == ".xmlz") {
            std::string text;
            if (!ExtractFirstEntry(bytes, text, log, path)) return doc;
            // An empty entry is left unparsed, so it gives an empty document and no log message.
            if (!text.empty()) ParseMapBytes(text, *doc, log, path);
        } else {
            ParseMapBytes(bytes, *doc, log, path);
        }
    } catch (const std::exception& e) {
        // Catches filesystem and allocation exceptions and turns them into a log line and an empty
        // document.
        doc->reset();
        Report(log, path, e.what());
    }
    return doc;
}

std::unique_ptr<pugi::xml_document> ParseMapFile(const std::string& source, bool isPath, bool keepDocument,
                                                 TListRecArray& entries, std::string& name, const TMapLog& log) {
    // name is set only when a Device element is found; otherwise it keeps whatever the caller
    // passed.
    entries.clear();
    std::unique_ptr<pugi::xml_document> doc;
    if (isPath) {
        doc = LoadMapTree(source, log);
    } else {
        doc = std::make_unique<pugi::xml_document>();
        ParseMapBytes(source, *doc, log, "(text)");
    }
    // find_node searches the whole tree depth-first, so only the first Device element in document
    // order is used.
    const pugi::xml_node device = doc->find_node([](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && std::string_view(n.name()) == "Device";
    });
    if (device) {
        name = TextAttr(device, "name");
        const std::string where = isPath ? source : std::string("(text)");
        std::int64_t g = 0;
        bool full = false;
        for (const pugi::xml_node group : device.children()) {
            if (group.type() != pugi::node_element) continue;
            // Keeps (g + 1) * 10000 within int32: groups past index 214747 are dropped.
            if ((g + 1) * 10000 > INT32_MAX) {
                Report(log, where, "too many register groups; the rest is ignored");
                break;
            }
            std::int32_t r = 0;
            for (const pugi::xml_node reg : group.children()) {
                if (reg.type() != pugi::node_element) continue;
                // NodeIndex is (group + 1) * 10000 + position among the group's elements; the
                // third register of the second group gives 20002. r counts left-out registers too,
                // so positions stay fixed.
                const std::int32_t index = static_cast<std::int32_t>((g + 1) * 10000 + r);
                ++r;
                const std::int32_t count = IntAttr(reg, "count", -1);
                const std::string regName = TextAttr(reg, "name");
                // The count is checked before any entry is made, so an oversized register adds
                // nothing.
                if (count > kMaxRegisterCount) {
                    Report(log, where, "register \"" + regName + "\" has a count of " + std::to_string(count) +
                                           " (at most " + std::to_string(kMaxRegisterCount) + "); it is left out");
                    continue;
                }
                // A missing or unreadable count gives -1 and one entry named without a number;
                // count 3 gives "Name 1" to "Name 3", all sharing one NodeIndex. Counts of 0 or
                // below give none.
                const std::int32_t n = count == -1 ? 1 : count;
                for (std::int32_t k = 1; k <= n; ++k) {
                    // Hitting the entry cap ends the register, group and device loops together
                    // through full.
                    if (entries.size() >= kMaxMapEntries) {
                        full = true;
                        break;
                    }
                    TListRec e;
                    e.Caption = TextAttr(reg, "type") + "/" + TextAttr(reg, "obis");
                    e.SubItems0 = count == -1 ? regName : regName + " " + std::to_string(k);
                    e.SubItems1 = TextAttr(reg, "unit");
                    e.SubItems2 = TextAttr(reg, "datatype");
                    e.Data = reg;
                    e.NodeIndex = index;
                    entries.push_back(std::move(e));
                }
                if (full) break;
            }
            if (full) {
                Report(log, where, "more than " + std::to_string(kMaxMapEntries) + " registers; the rest is ignored");
                break;
            }
            ++g;
        }
    }
    // When the document is not kept it is freed on return, so every Data link is reset first.
    if (!keepDocument) {
        // The entries must not point into a freed document.
        for (TListRec& e : entries) e.Data = pugi::xml_node();
        return nullptr;
    }
    return doc;
}

std::string MapListText(const std::string& path, const TMapLog& log) {
    TListRecArray entries;
    std::string name;
    ParseMapFile(path, true, false, entries, name, log);
    // A line break inside a field would start a false line of the list.
    auto field = [](std::string s) {
        for (char& c : s)
            if (c == '\r' || c == '\n') c = ' ';
        return s;
    };
    // The text is the device name, then one CRLF-separated line per entry:
    // "NodeIndex||Caption||SubItems0||SubItems1||SubItems2".
    std::string out = field(name);
    for (const TListRec& e : entries) {
        out += "\r\n" + std::to_string(e.NodeIndex) + "||" + field(e.Caption) + "||" + field(e.SubItems0) + "||" +
               field(e.SubItems1) + "||" + field(e.SubItems2);
    }
    return out;
}

void SelectMapEntries(const std::string& selection, TListRecArray& entries) {
    // emplace keeps the first position for each NodeIndex, so selecting a counted register checks
    // only its first copy.
    std::unordered_map<std::int32_t, std::size_t> first;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].Checked = false;
        first.emplace(entries[i].NodeIndex, i);
    }
    for (const std::string& line : lumo::SplitLines(selection)) {
        const std::optional<std::int32_t> v = lumo::ParseInt32(lumo::TrimBlanks(line));
        // Lines that are not integers, and negative values, are skipped; numbers with no matching
        // entry do nothing.
        if (!v || *v < 0) continue;
        if (const auto it = first.find(*v); it != first.end()) entries[it->second].Checked = true;
    }
}

// ---- building a request ----

TMapItemList::TMapItemList(const TListRecArray& entries) : FEntries(entries) {
    // Only unchecked entries with a node can be pulled in by AddRequired. They are keyed by their
    // lower-cased export name, and the first of any duplicate names wins.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TListRec& e = entries[i];
        if (!e.Data || e.Checked) continue;
        FCandidates.emplace(plat::LowerCase(TextAttr(e.Data, "exportname")), i);
    }
}

int TMapItemList::AddMapItem(const TListRec& entry, bool isConst) {
    static const char* d = "0123456789ABCDEF";
    TModbusDataItem item;
    // With a unit the name reads like "Voltage (V)"; without one it is SubItems0 alone.
    item.Name = entry.SubItems1.empty() ? entry.SubItems0 : entry.SubItems0 + " (" + entry.SubItems1 + ")";
    const std::uint8_t code = DataTypeFromName(lumo::TrimBlanks(entry.SubItems2.substr(0, entry.SubItems2.find('('))));
    // The type code becomes "D" plus two upper-case hex digits, so code 6 gives "D06" and 0x1A
    // gives "D1A". The name is trimmed and cut before any '(' first.
    item.DataType = std::string("D") + d[code >> 4] + d[code & 15];
    item.OBIS = entry.Caption;
    item.Node = entry.Data;
    if (entry.Data) {
        item.ExportName = TextAttr(entry.Data, "exportname");
        item.Required = TextAttr(entry.Data, "required");
        item.Formula = TextAttr(entry.Data, "formula");
        item.Scale = FloatAttr(entry.Data, "scale");
    }
    item.IsConst = isConst;
    // Records the item's export name so AddRequired never adds the same name twice; entries
    // without a node record an empty name.
    FExportNames.insert(plat::LowerCase(item.ExportName));
    FItems.push_back(std::move(item));
    // The returned index is what AddRequired expects.
    return static_cast<int>(FItems.size()) - 1;
}

void TMapItemList::AddRequired(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= FItems.size()) return;
    const std::string required = plat::LowerCase(FItems[static_cast<std::size_t>(index)].Required);
    // Nothing is added when the item needs nothing, or when an item with that export name is
    // already in the list.
    if (required.empty() || FExportNames.count(required)) return;
    const auto it = FCandidates.find(required);
    if (it == FCandidates.end()) return;
    const int added = AddMapItem(FEntries[it->second], false);
    // The new item swaps places with the one that needed it, so it comes first. With [A], where A
    // requires "b", B is added at 1 and the list becomes [B, A]. The required item's own
    // requirement is not followed.
    std::swap(FItems[static_cast<std::size_t>(index)], FItems[static_cast<std::size_t>(added)]);
}

namespace {

// "<name />" for empty text, else "<name>text</name>", the text escaped.
std::string Elem(const char* name, const std::string& text) {
    if (text.empty()) return std::string("<") + name + " />";
    return std::string("<") + name + ">" + lumo::XmlEscape(text) + "</" + name + ">";
}

std::string ShortestDecimal(long double v) {
    char buf[64];
    // to_chars without a format gives the shortest text that reads back as the same double, such
    // as "0.1". Conversion failure gives "0".
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(v));
    return ec == std::errc() ? std::string(buf, ptr) : std::string("0");
}

}  // namespace

std::string TMapItemList::BuildMapRequest(std::int32_t interval, std::int32_t unitIndex, const TMapLog& log) {
    if (FItems.empty()) return {};
    // The device settings come from the Device ancestor of the first item only; without a node or
    // such an ancestor the request is empty.
    pugi::xml_node device = FItems.front().Node;
    while (device && !(device.type() == pugi::node_element && plat::SameText(device.name(), "Device")))
        device = device.parent();
    if (!device) return {};

    std::string x = "<CONFIG><Request>";
    x += "<Enabled check=\"2\" />";
    x += Elem("ClientAddr", TextAttr(device, "clientaddr"));
    x += Elem("ServerAddr1", TextAttr(device, "physicaladdr"));
    x += Elem("ServerAddr2", TextAttr(device, "logicaladdr"));
    x += Elem("DlmsAddressSize", TextAttr(device, "addrsize", "1"));
    // A true "logicalref" writes 0, and anything else writes 1.
    x += Elem("DlmsRefType", BoolAttr(device, "logicalref") ? "0" : "1");
    x += "<DlmsSecurity>";
    if (IntAttr(device, "security", 0) != 0)
        x += "<DlmsSecurityLow check=\"2\">" + Elem("DlmsSecurityPass", TextAttr(device, "password")) +
             "</DlmsSecurityLow>";
    else
        x += "<DlmsSecurityNone check=\"2\" />";
    x += "</DlmsSecurity>";
    x += Elem("Timeout", "5000");
    // unitIndex 1 to 3 select S, M and H; any other value, 0 and negatives included, means MS.
    const char* units = unitIndex == 1 ? "S" : unitIndex == 2 ? "M" : unitIndex == 3 ? "H" : "MS";
    x += "<RequestMethod><MethodPoll check=\"2\">" + Elem("PollInterval", std::to_string(interval)) +
         Elem("PollUnits", units) + "</MethodPoll></RequestMethod>";
    x += "<Response>";
    for (const TModbusDataItem& item : FItems) {
        const std::size_t slash = item.OBIS.find('/');
        // Caption is "type/obis"; without a slash the whole text is the code and the type defaults
        // to "Register".
        const std::string type = slash == std::string::npos ? "Register" : item.OBIS.substr(0, slash);
        const std::string code = slash == std::string::npos ? item.OBIS : item.OBIS.substr(slash + 1);
        std::uint16_t classId = 0;
        try {
            // An unknown type name throws, and the item is then sent with class 0.
            classId = dlms::ObjectTypeValueOf("QxDLMS" + type);
        } catch (const std::exception&) {
            // Left to the meter's object list (class 0).
            if (!type.empty() && log)
                log("Register map: unknown interface class \"" + type + "\" of " + code + "; the meter's object list decides");
        }
        x += "<Item caption=\"" + lumo::XmlEscape(item.Name) + "\">";
        x += Elem("Name", NormalizeExportName(item));
        x += Elem("OBIS", code);
        x += Elem("ObjType", std::to_string(classId));
        x += Elem("DataType", item.DataType);
        // Scale is written only when it is not zero and the class is not 3, 4 or 5.
        if (classId != 3 && classId != 4 && classId != 5 && item.Scale != 0)
            x += Elem("Scale", ShortestDecimal(item.Scale));
        x += "</Item>";
    }
    x += "</Response></Request></CONFIG>";
    // The list is cleared once its request text is complete.
    Clear();
    return x;
}

std::string CreateMapRequest(const std::string& path, const std::string& selection, std::int32_t interval,
                             std::int32_t unitIndex, const TMapLog& log) {
    TListRecArray entries;
    std::string name;
    const std::unique_ptr<pugi::xml_document> doc = ParseMapFile(path, true, true, entries, name, log);
    SelectMapEntries(selection, entries);
    TMapItemList items(entries);
    std::string result;

    // Constant registers.
    for (const TListRec& e : entries) {
        // A null Data node reads as not constant, because BoolAttr sees an empty attribute.
        if (!BoolAttr(e.Data, "const")) continue;
        items.AddRequired(items.AddMapItem(e, true));
    }
    // Constant registers go into a request of their own, built and cleared before the selected
    // registers are added.
    if (!items.Items().empty()) {
        result = items.BuildMapRequest(interval, unitIndex, log);
        items.Clear();
    }

    // A map without registers: the meter's clock (requested as a clock, class 8).
    if (entries.empty() && lumo::TrimBlanks(selection).empty() && doc) {
        const pugi::xml_node device = doc->find_node([](const pugi::xml_node& n) {
            return n.type() == pugi::node_element && std::string_view(n.name()) == "Device";
        });
        TModbusDataItem clock;
        clock.Name = "Clock";
        clock.ExportName = "CLOCK";
        clock.OBIS = "Clock/0.0.1.0.0.255";
        // The clock's node is the Device element; with no Device it is null, so BuildMapRequest
        // returns an empty string.
        clock.Node = device;
        items.Items().push_back(clock);
    }

    // Selected registers.
    for (const TListRec& e : entries) {
        // Constant registers were handled above, so here only checked, non-constant entries count.
        if (BoolAttr(e.Data, "const") || !e.Checked) continue;
        items.AddRequired(items.AddMapItem(e, false));
    }
    // A non-empty selected-register request replaces the constant one; result keeps the constant
    // request only when no selected item remains.
    if (!items.Items().empty()) result = items.BuildMapRequest(interval, unitIndex, log);
    return result;
}

// ---- export names ----

namespace {

// Every occurrence of from (compared without regard to ASCII case) replaced by to.
std::string ReplaceAllNoCase(const std::string& s, const std::string& from, const std::string& to) {
    // UpperAscii keeps lengths, so positions found in the upper-cased copies index the original
    // string too. Callers pass a non-empty from.
    const std::string ls = UpperAscii(s), lf = UpperAscii(from);
    std::string out;
    std::size_t pos = 0;
    // The search goes on after each match, so matches never overlap: "___" with "__" to "_" gives
    // "__".
    for (std::size_t hit; (hit = ls.find(lf, pos)) != std::string::npos; pos = hit + from.size())
        out += s.substr(pos, hit - pos) + to;
    return out + s.substr(pos);
}

}  // namespace

std::string NormalizeExportName(const TModbusDataItem& item) {
    std::string s;
    if (!item.ExportName.empty()) {
        s = UpperAscii(item.ExportName);
    } else {
        s = item.Name;
        // Only the first "(Q" group is unwrapped: "Energy (Q1) (Wh)" becomes "Energy  Q1  (Wh)",
        // so the Q number survives the cut at the next '('.
        if (const std::size_t q = s.find("(Q"); q != std::string::npos) {
            s[q] = ' ';
            if (const std::size_t c = s.find(')', q); c != std::string::npos) s[c] = ' ';
        }
        // Everything from the first '(' or ',' on is dropped, which removes unit suffixes.
        s = s.substr(0, s.find('('));
        s = s.substr(0, s.find(','));
        // "Ch. 2" becomes "Ch2", and "power-" and "power+" become "neg.power" and "pos.power",
        // before dots and signs turn into underscores. "Active power-" thus ends as
        // "ACTIVE_NEG_POWER".
        s = ReplaceAllNoCase(s, "Ch. ", "Ch");
        s = ReplaceAllNoCase(s, "power-", "neg.power");
        s = ReplaceAllNoCase(s, "power+", "pos.power");
        for (char& c : s)
            if (c == ' ' || c == '.' || c == '+' || c == '-') c = '_';
        s = ReplaceAllNoCase(s, "__", "_");
        // TrimBlanks is applied after underscores were made, so a trailing '_' from a trailing
        // space survives until the loop below.
        s = UpperAscii(lumo::TrimBlanks(s));
    }
    std::string out;
    // Separator runs collapse to one '_', and letters and digits are kept. For "Energy__Q1__" this
    // gives "ENERGY_Q1".
    for (char c : s) {
        if (c == ' ' || c == ',' || c == '-' || c == '_') {
            if (out.empty() || out.back() != '_') out += '_';
        } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
            out += c;
        } else {
            // The name ends at the first other character, so an export name "a.b" gives "A" and
            // non-ASCII text cuts the name short.
            break;
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// ---- the map menu ----

void ListMapFiles(const std::string& folder, std::vector<std::string>& list) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::size_t n = 0;
    // An iteration error ends the listing quietly, and at most kMaxMapFiles names are taken from
    // one folder.
    for (; !ec && it != fs::directory_iterator() && n < kMaxMapFiles; it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        const std::string file = it->path().filename().string();
        const std::string ext = LowerExtension(file);
        if (ext != ".xml" && ext != ".xmlz") continue;
        // Each line is "name without extension||folder + file", so folder must already end with a
        // separator.
        list.push_back(file.substr(0, file.size() - ext.size()) + "||" + folder + file);
        ++n;
    }
}

std::string ResolveMapFile(const std::string& path, const std::vector<std::string>& folders) {
    if (path.empty()) return {};
    std::error_code ec;
    // canonical resolves links and ".." first, so the parent-folder test below compares real
    // locations.
    const fs::path file = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(file, ec) || ec) return {};
    const std::string ext = LowerExtension(file.filename().string());
    if (ext != ".xml" && ext != ".xmlz") return {};
    for (const std::string& folder : folders) {
        if (folder.empty()) continue;
        std::error_code fe;
        const fs::path dir = fs::canonical(folder, fe);
        // Only files directly inside a listed folder are accepted; subfolders do not match.
        if (!fe && file.parent_path() == dir) return file.string();
    }
    return {};
}

std::string BuildMapMenu(const std::string& builtinFolder, const std::string& dataFolder) {
    std::vector<std::string> lines;
    ListMapFiles(builtinFolder, lines);
    // The folders are compared as text without case, so two spellings of one folder would still
    // both be listed.
    if (!plat::SameText(dataFolder, builtinFolder)) ListMapFiles(dataFolder, lines);
    return MapMenuText(std::move(lines));
}

namespace {

std::string MenuName(const std::string& line) { return lumo::TrimBlanks(line.substr(0, line.find("||"))); }

// The first character (one UTF-8 code point), ASCII letters upper-cased.
std::string FirstLetter(const std::string& name) {
    if (name.empty()) return {};
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(name[0]);
    // The byte length comes from the lead byte alone: 0xC0 and up means 2 bytes, 0xE0 and up 3,
    // 0xF0 and up 4. It is clipped to the string length.
    if (b >= 0xC0) len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return UpperAscii(name.substr(0, std::min(len, name.size())));
}

}  // namespace

std::string MapMenuText(std::vector<std::string> lines) {
    // A stable sort keeps the listing order of lines that compare equal.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return plat::CompareText(a, b) < 0; });
    std::vector<std::string> out;
    // Up to ten maps are shown flat without headers.
    if (lines.size() <= 10) {
        out = std::move(lines);
    } else {
        std::string letter = "???", key = "???", indent;
        bool sub = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string name = MenuName(lines[i]);
            const std::string l = FirstLetter(name);
            if (l != letter) {
                indent = " ";
                letter = l;
                sub = false;
                key = "???";
                std::size_t n = 0;
                // Counts the run of following lines with this letter; a run over ten gets
                // sub-headers.
                for (std::size_t j = i; j < lines.size() && FirstLetter(MenuName(lines[j])) == l; ++j) ++n;
                sub = n > 10;
                out.push_back(l);
            }
            if (sub) {
                // The sub-header key is the name before '['; when that is empty, the text before
                // the first space is used. Keys are compared without case.
                std::string k = lumo::TrimBlanks(name.substr(0, name.find('[')));
                if (k.empty()) k = lumo::TrimBlanks(name.substr(0, name.find(' ')));
                indent = "  ";
                if (plat::LowerCase(k) != key) {
                    key = plat::LowerCase(k);
                    out.push_back(" " + k);
                }
            }
            // Lines under a letter are indented by one space and lines under a sub-header by two,
            // which MapMenuText's readers use to nest them.
            out.push_back(indent + lines[i]);
        }
    }
    std::string text;
    for (const std::string& l : out) text += l + "\r\n";
    return text;
}

}  // namespace app
