/*
 * Reads a meter's object list into a register map file and uploads a map to a support endpoint.
 * ReadObjectList picks the instance that owns the connections and one of its clients, builds a
 * one-off request with CreateReadListRequest and runs it through RunSpecialRequest, which pauses
 * the client's queue and pumps messages until the request finishes or goes silent. While it runs,
 * TDlmsClient::ObjectsToXml builds the first result text and its response items, and
 * CompleteReadListResult patches that text with units, types and the device name. BuildMapFile
 * then wraps the result in a Device element, and the file is written. ReadDlmsObjectListProgress
 * reads progress through the client stored in ReadObjectListClient, which is set only during the
 * run.
 */
#include "app/PluginDM_ObjectList.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "app/DlmsConst.h"
#include "app/HttpPost.h"
#include "app/PluginDM.h"
#include "app/RegistersMapImport.h"
#include "dlms/objects/ObjectType.h"
#include "dlms/objects/QxDLMSConverter.h"
#include "parser/parser_DataSourceDM.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/Messages.h"
#include "plugin/lumoPluginText.h"

namespace app {

namespace {

// Logical name whose value, once read, becomes the text of the leading Name element; it is also
// the first identification item.
const char* const kDeviceIdObis = "0.0.42.0.0.255";
constexpr std::uint32_t kUploadTimeoutMs = 15000;
// Maps larger than this are refused before they are read for upload.
constexpr std::uintmax_t kMaxMapFileBytes = 16u * 1024u * 1024u;
// At most this many code points of the name part after the three-character manufacturer code go
// into the map name.
constexpr std::size_t kMaxNameRest = 255;

// Encodes code as one byte below 0x80, otherwise as a two-byte sequence, which covers every value
// up to 0x7FF and so every byte DecodeHexText passes in. For example, 0xE9 gives 0xC3 0xA9.
std::string AppendUtf8(std::string s, unsigned code) {
    if (code < 0x80) {
        s += static_cast<char>(code);
    } else {
        s += static_cast<char>(0xC0 | (code >> 6));
        s += static_cast<char>(0x80 | (code & 0x3F));
    }
    return s;
}

// ASCII case-insensitive prefix test: a text shorter than the prefix fails, and an empty prefix
// always matches.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Builds ` name="value"` with a leading blank; value is not escaped here, so callers escape text
// that came from the meter.
std::string Quoted(const std::string& name, const std::string& value) { return " " + name + "=\"" + value + "\""; }

// Replaces every occurrence of from by to in one pass (text inserted is not searched again).
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    // An empty pattern would match at the same place forever, so the text is left unchanged.
    if (from.empty()) return;
    std::string out;
    std::size_t at = 0;
    for (std::size_t p; (p = s.find(from, at)) != std::string::npos; at = p + from.size()) {
        out.append(s, at, p - at);
        out += to;
    }
    // Each match moves at past it, so at still being 0 means no match, and s is kept without
    // copying.
    if (at == 0) return;
    out.append(s, at, std::string::npos);
    s.swap(out);
}

// Two uppercase hex digits of the low byte, e.g. 0xA0 gives "A0".
std::string HexPair(unsigned v) {
    static const char* d = "0123456789ABCDEF";
    return {d[(v >> 4) & 15], d[v & 15]};
}

// The first code points of a UTF-8 text (at most n).
std::string Utf8Prefix(const std::string& s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte: 2 for 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx. A
        // stray continuation byte or invalid byte counts as one code point of one byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off at the end of the text stops at the text's end instead of running
        // past it.
        i = std::min(s.size(), i + len);
        ++count;
    }
    return s.substr(0, i);
}

// Only a to z change; bytes above 0x7F stay as they are, so UTF-8 text passes through intact.
std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Texts

std::uint64_t ObisToNumber(const std::string& text) {
    // Each dot-separated group is parsed on its own and the groups are then folded in base 256.
    // For example, "1.0.1.8.0.255" gives ((((1·256+0)·256+1)·256+8)·256+0)·256+255, so sorting by
    // the number orders logical names group by group.
    std::vector<std::uint64_t> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t dot = text.find('.', at);
        const std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        std::uint64_t v = 0;
        // At most 19 digits keeps v below 10^19, which fits in 64 bits; an empty or longer group,
        // or any non-digit, gives 0.
        bool ok = !part.empty() && part.size() <= 19;
        for (char c : part) ok = ok && c >= '0' && c <= '9';
        if (ok)
            for (char c : part) v = v * 10 + static_cast<std::uint64_t>(c - '0');
        parts.push_back(v);
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    std::uint64_t result = 0;
    for (std::uint64_t p : parts) result = result * 256 + p;  // wraps for absurd inputs, never traps
    return result;
}

std::string DecodeHexText(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 2);
    // Stepping in pairs while i+1 is in range drops an odd last digit. For example, "414" gives
    // "A".
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = lumo::HexDigitValue(text[i]), lo = lumo::HexDigitValue(text[i + 1]);
        out = AppendUtf8(std::move(out), hi < 0 || lo < 0 ? ' ' : static_cast<unsigned>(hi * 16 + lo));
    }
    return out;
}

std::string ScaleText(std::int32_t scaler) {
    scaler = std::clamp(scaler, -128, 127);  // a scaler is one signed byte
    // A negative scaler s gives "0." followed by -s-1 zeros and then "1": -3 gives "0.001", and 2
    // gives "100".
    if (scaler < 0) return "0." + std::string(static_cast<std::size_t>(-scaler - 1), '0') + "1";
    if (scaler > 0) return "1" + std::string(static_cast<std::size_t>(scaler), '0');
    return {};
}

std::uint8_t TReadListInputs::EffectiveAddressSize() const {
    // Any other size, including 0 or 3, falls back to 1.
    return AddressSize == 1 || AddressSize == 2 || AddressSize == 4 ? static_cast<std::uint8_t>(AddressSize) : 1;
}

// ---------------------------------------------------------------------------------------------------------
// The result text

std::string ObjectsToXmlText(const dlms::TQxDLMSObjectCollection& objects, TRequestItem* request) {
    // Appends one response item to request; Scale is always 1 here, and the map gets its scale
    // from the scaler-unit read instead.
    auto addItem = [&](const std::string& name, const std::string& obis, dlms::TDataType type, std::uint8_t attr,
                       std::uint16_t cls) {
        TResponseItem* i = request->AddResponse();
        i->Name = name;
        i->ObisCode = obis;
        i->DataType = type;
        i->AttrId = attr;
        i->ObjectType = cls;
        i->Scale = 1;
    };
    // With short-name referencing a value is addressed by its short name (decimal), which the completion
    // finds through the "sn" attribute of its line; objects without one cannot be read.
    const bool shortNames = request && !request->Params.bLogicalRef;
    auto address = [&](const dlms::TQxDLMSObject* o) {
        // An object with short name 0 gets an empty address, so no item is added for it and it
        // cannot be read.
        return shortNames ? (o->GetShortName() != 0 ? std::to_string(o->GetShortName()) : std::string())
                          : o->GetLogicalName();
    };
    if (request) {
        request->ResponseItems().Clear();
        // The identification is read even when the meter's list leaves these objects out: as data objects.
        static const std::pair<const char*, const char*> kIdentification[] = {
            {"DEVICE_ID", kDeviceIdObis}, {"DEVICE_TYPE", "0.0.96.1.1.255"}, {"DEVICE_LOGIC_NAME", "0.0.94.7.1.255"}};
        for (const auto& [name, ln] : kIdentification) {
            // With logical names the three items are always added at their fixed OBIS codes. With
            // short names an item is added only when the collection holds that logical name with a
            // nonzero short name.
            const dlms::TQxDLMSObject* o = shortNames ? objects.FindByLN(0, ln) : nullptr;
            const std::string at = shortNames ? (o ? address(o) : std::string()) : std::string(ln);
            if (!at.empty()) addItem(name, at, dlms::dtVisibleString, 0, dlms::otData);
        }
    }
    // Stable sort keeps collection order among equal keys, such as objects whose logical names are
    // not numeric.
    std::vector<std::pair<std::uint64_t, const dlms::TQxDLMSObject*>> sorted;
    sorted.reserve(objects.Count());
    for (const auto& o : objects) sorted.emplace_back(ObisToNumber(o->GetLogicalName()), o.get());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string text = " <Function num=\"1\" name=\"OBIS\">\r\n";
    int n = 0;
    for (const auto& [key, o] : sorted) {
        const std::uint16_t cls = o->GetObjectType();
        // Classes that HasObjectClass rejects get no line and no items.
        if (!dlms::HasObjectClass(cls)) continue;
        const std::string full = dlms::ObjectTypeToString(cls);
        // The type attribute is the class text without its first six characters; a class text of
        // six characters or fewer gives an empty type.
        const std::string type = full.size() > 6 ? full.substr(6) : std::string();
        // A clock's value is taken as date-time without asking the object. Any other object
        // reports the type of attribute 2, and null data when that fails.
        std::uint8_t dataType = dlms::dtDateTime;
        if (cls != dlms::otClock) {
            try {
                dataType = o->GetDataType(2);
            } catch (const std::exception&) {
                dataType = dlms::dtNullData;
            }
        }
        text += "  <Register" + Quoted("type", lumo::XmlEscape(type));
        // The short name is written as "$" plus four hex digits (0x01A0 gives "$01A0"), before
        // obis, which is where CompleteReadListText looks for it.
        if (o->GetShortName() != 0) {
            const unsigned sn = o->GetShortName();
            text += Quoted("sn", "$" + HexPair(sn >> 8) + HexPair(sn & 0xFF));
        }
        text += Quoted("obis", lumo::XmlEscape(o->GetLogicalName()));
        text += Quoted("datatype", app::DataTypeName(dataType));
        if (!o->GetDescription().empty()) text += Quoted("name", lumo::XmlEscape(o->GetDescription()));
        text += " />\r\n";
        // n numbers data and register objects in sorted order and also counts an object whose
        // address is empty, so the Value numbers can have gaps.
        if (request && (plat::SameText(type, "Data") || plat::SameText(type, "Register") ||
                        plat::SameText(type, "ExtendedRegister"))) {
            const std::string num = std::to_string(n);
            const std::string at = address(o);
            if (!at.empty()) {
                addItem("Value" + num, at, dlms::dtNullData, 0, cls);
                // Only Register and ExtendedRegister get the scaler-unit attribute 3; a Data
                // object has just its value.
                if (!plat::SameText(type, "Data")) addItem("Unit" + num, at, dlms::dtNullData, 3, cls);
            }
            ++n;
        }
    }
    text += " </Function>\r\n";
    return text;
}

void CompleteReadListText(std::string& R, const std::vector<TReqObisCode>& entries) {
    // One register per line: the lines of each OBIS code are found once, so completing a list of n objects
    // costs time in proportion to the text, not n times the text.
    std::vector<std::string> lines;
    // Each line keeps its '\n', so joining the lines gives back the text exactly.
    for (std::size_t at = 0; at < R.size();) {
        const std::size_t nl = R.find('\n', at);
        const std::size_t next = nl == std::string::npos ? R.size() : nl + 1;
        lines.push_back(R.substr(at, next - at));
        at = next;
    }
    // Lines by logical name, and by short name in decimal (the address of reads with short names).
    std::unordered_map<std::string, std::vector<std::size_t>> byCode;
    std::unordered_map<std::string, std::string> lnOfSn;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t p = lines[i].find("obis=\"");
        if (p == std::string::npos) continue;
        const std::size_t close = lines[i].find('"', p + 6);
        if (close == std::string::npos) continue;
        const std::string ln = lines[i].substr(p + 6, close - p - 6);
        byCode[ln].push_back(i);
        // An sn counts only when it comes before obis on the same line. Its four hex digits become
        // the decimal address used by short-name reads ("$01A0" gives "416"), which finds the same
        // lines and the logical name.
        const std::size_t sn = lines[i].find(" sn=\"$");
        if (sn != std::string::npos && sn < p) {
            const std::string decimal = std::to_string(std::strtoul(lines[i].substr(sn + 6, 4).c_str(), nullptr, 16));
            byCode[decimal].push_back(i);
            lnOfSn[decimal] = ln;
        }
    }
    std::string deviceId;
    std::set<std::string> unitsDone;
    for (const TReqObisCode& e : entries) {
        if (!e.Received) continue;
        const auto found = byCode.find(e.Code);
        const auto sn = lnOfSn.find(e.Code);
        // A short-name entry is turned back into its logical name, so needle, the unit bookkeeping
        // and the device-id check all work on logical names.
        const std::string ln = sn != lnOfSn.end() ? sn->second : e.Code;
        const std::string needle = "obis=\"" + ln + "\"";
        if (StartsWithNoCase(e.name, "Unit")) {
            // The scaler-unit attribute may be read twice for a register (once on the way to its value):
            // a register gets its unit and scale once.
            if (!e.Value.IsArray() || e.Value.Elements().size() != 2 || !unitsDone.insert(ln).second) continue;
            std::int64_t scaler = 0, unit = 0;
            try {
                scaler = e.Value.Elements()[0].AsInt64();
                unit = e.Value.Elements()[1].AsInt64();
            } catch (const std::exception&) {
                continue;
            }
            if (found == byCode.end()) continue;
            std::string replacement =
                needle + Quoted("unit", lumo::XmlEscape(UnitSymbol(unit >= 0 && unit <= 0xFFFF ? static_cast<std::uint16_t>(unit) : 0)));
            const std::string scale = ScaleText(static_cast<std::int32_t>(std::clamp<std::int64_t>(scaler, -128, 127)));
            if (!scale.empty()) replacement += Quoted("scale", scale);
            // replacement itself contains needle, so the one-pass ReplaceAll inserts it once
            // instead of matching its own output again.
            for (std::size_t i : found->second) ReplaceAll(lines[i], needle, replacement);
            continue;
        }
        if (e.IgnoreExport) continue;  // a scaler and unit read on the way to the value
        // The device id is taken even when no line has that logical name, because the
        // identification item may have no register line.
        if (ln == kDeviceIdObis) {
            std::string text = e.Value.IsEmptyOrNull() ? std::string() : e.Value.AsString();
            // An octet string arrives as hexadecimal text unless it was read as a text type.
            if (e.ValueType == dlms::dtOctetString && e.DataType != dlms::dtVisibleString &&
                e.DataType != dlms::dtUtf8String)
                text = DecodeHexText(text);
            deviceId = text;
        }
        if (found == byCode.end()) continue;
        // Every register line of this object takes the type that arrived.
        const std::string typeAttr = " datatype=\"";
        // Every line of this object, including its short-name duplicates, gets the type of the
        // value that arrived.
        const std::string newType = app::DataTypeName(static_cast<std::uint8_t>(e.ValueType));
        for (std::size_t i : found->second) {
            std::string& line = lines[i];
            const std::size_t t = line.find(typeAttr);
            if (t == std::string::npos) continue;
            const std::size_t v = t + typeAttr.size();
            const std::size_t close = line.find('"', v);
            if (close != std::string::npos) line.replace(v, close - v, newType);
        }
    }
    // No device id gives an empty Name element, which BuildMapFile turns into "Unknown".
    std::string out = "<Name>" + lumo::XmlEscape(deviceId) + "</Name>";
    out.reserve(out.size() + R.size() + unitsDone.size() * 32);
    for (const std::string& l : lines) out += l;
    R.swap(out);
}

// ---------------------------------------------------------------------------------------------------------
// The device client's part

void TDlmsClient::ObjectsToXml(TRequestItem& request, std::string& text) {
    try {
        // The descriptions of the standard OBIS table give the registers their names.
        dlms::TQxDLMSConverter converter;
        converter.UpdateOBISCodeInformation(FConn->GetObjects());
    } catch (const std::exception& e) {
        ConnLog(1, FConn->FormatLogPrefix(&request.Params) + ": " + e.what());
    }
    text = ObjectsToXmlText(FConn->GetObjects(), &request);
}

void TDlmsClient::CompleteReadListResult() {
    // With no last request there is no result text to complete.
    TRequestItem* r = FConn->LastRequest;
    if (!r) return;
    CompleteReadListText(r->ResultData, FConn->ReadReqObis());
}

// ---------------------------------------------------------------------------------------------------------
// The command

std::unique_ptr<TRequestItem> CreateReadListRequest(const TReadListInputs& in) {
    auto r = std::make_unique<TRequestItem>();
    r->FDesc = "Object list";
    r->Params.nClientAddress = in.ClientAddress;
    r->Params.nServerPhysicalAddress = in.PhysicalAddress;
    r->Params.nServerLogicalAddress = in.LogicalAddress;
    r->Params.nAddrSize = in.EffectiveAddressSize();
    // Index 0 selects logical-name referencing; any other value selects short names.
    r->Params.bLogicalRef = in.RefTypeIndex == 0;
    // Any positive security index selects low authentication and sets the password; otherwise no
    // password is set.
    r->Params.aAuthentication = in.SecurityIndex > 0 ? dlms::atLow : dlms::atNone;
    if (in.SecurityIndex > 0) r->SetPasswordFromStr(in.Password);
    r->FType = parser::rtOnce;
    r->FSubType = rstReadList;
    r->Params.dwResponseTimeout = kReadListResponseTimeoutMs;
    r->FCronSignalled = true;
    r->FIsSent = true;  // the queue never picks it on its own
    return r;
}

TSpecialRequestResult RunSpecialRequest(TDlmsConn& conn, parser::TQueueControllerTimer& queue,
                                        std::unique_ptr<TRequestItem> owned) {
    TSpecialRequestResult result;
    TRequestItem* request = owned.get();
    parser::TBasicRequestList& list = queue.RequestList();
    // The earlier pause state is kept so finish can restore it, even if it was already paused.
    const bool paused = queue.Paused();
    queue.SetPaused(true);  // the client's own schedule stays still meanwhile
    // The request takes the current last transaction id; the counter moves on only after a send
    // that did not fail.
    request->FTransactionID = queue.LastTransactionID();
    list.Add(owned.release());

    auto finish = [&] {
        // Released under the client's locks before it is freed: a reply being handled finishes first, and a
        // later one finds nothing to work on. A reload of the request list may have freed it already.
        common::TlumoIsolatedObjectList* l = list.LockList();
        try {
            // If a reload already removed the request, its text is not fetched, Text stays empty
            // and the result reports a timeout.
            if (l->IndexOf(request) >= 0) {
                result.Text = conn.ReleaseSpecialRequest(request);
                l->Remove(request);
            }
        } catch (...) {
            list.UnlockList();
            queue.SetPaused(paused);
            throw;
        }
        list.UnlockList();
        queue.SetPaused(paused);
    };
    try {
        conn.BeginSpecialRequest();
        // A negative send result ends the attempt at once with no wait.
        if (conn.SendRequestItem(request) < 0) {
            result.Message = "!MsgNoComm";
        } else {
            queue.SetLastTransactionID(queue.LastTransactionID() + 1);
            common::TTimeoutTimer timeout{};
            timeout.StartTimeout(kSpecialRequestTimeoutMs);
            std::uint64_t lastSent = 0;
            for (;;) {
                const TDlmsConn::TSpecialRequestState s = conn.SpecialRequestState(request);
                if (s.Finished) break;
                // The deadline restarts only when the sequencer is not busy and a new send tick
                // appears, so it counts from the last frame sent.
                if (!s.Busy && s.LastSentTick != 0 && s.LastSentTick != lastSent) {
                    // Another frame went out: the wait ends kSpecialRequestTimeoutMs after the last one.
                    lastSent = s.LastSentTick;
                    timeout.StartTimeout(kSpecialRequestTimeoutMs);
                }
                if (timeout.IsExpired()) break;
                // Waits at most 10 ms, then dispatches messages, so replies handled on this thread
                // can move the request on.
                plat::WaitMessageIgnoringQuit(10);
                plat::PumpMessages();
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    // A finished request with empty text still fails, and it is reported as a timeout because no
    // other message was set.
    result.Success = result.Message.empty() && !result.Text.empty();
    if (result.Message.empty() && !result.Success) result.Message = "!MsgReqTimeout";
    return result;
}

TSpecialRequestResult RunSpecialRequest(TDlmsClient& client, std::unique_ptr<TRequestItem> request) {
    return RunSpecialRequest(client.Conn(), *client.FQueue, std::move(request));
}

bool BuildMapFile(const std::string& result, const TReadListInputs& in, TMapFile& out) {
    // Everything from the first "<Function" on goes into the map, so the leading Name element is
    // read but not copied.
    const std::size_t group = result.find("<Function");
    if (group == std::string::npos) return false;
    pugi::xml_document doc;
    // A fragment parse accepts Name and Function side by side without a single root element.
    if (!doc.load_string(result.c_str(), pugi::parse_default | pugi::parse_fragment)) return false;
    if (!doc.find_node([](pugi::xml_node n) { return std::string(n.name()) == "Function"; })) return false;

    std::string name = "Unknown";
    if (pugi::xml_node n = doc.find_node([](pugi::xml_node x) { return std::string(x.name()) == "Name"; })) {
        std::string text = lumo::TrimBlanks(n.text().get());
        // The first three characters, uppercased, are looked up as a manufacturer code. A known
        // code turns "xyz42" into the maker's name followed by " [42]"; an unknown code keeps the
        // text as read.
        const std::string maker = ManufacturerName(UpperAscii(text.substr(0, 3)));
        if (!maker.empty()) {
            const std::string rest = Utf8Prefix(text.size() > 3 ? text.substr(3) : std::string(), kMaxNameRest);
            text = maker + (rest.empty() ? "" : " [" + rest + "]");
        }
        // A meter that gave no name still gets a usable file name.
        if (!text.empty()) name = text;
    }
    out.Name = name;
    // The Device attributes record the inputs the map was read with; logicalref is "1" exactly
    // when index 0 was chosen.
    out.Text = "<Device" + Quoted("name", lumo::XmlEscape(name)) + Quoted("logicaladdr", std::to_string(in.LogicalAddress)) +
               Quoted("physicaladdr", std::to_string(in.PhysicalAddress)) +
               Quoted("clientaddr", std::to_string(in.ClientAddress)) +
               Quoted("logicalref", in.RefTypeIndex == 0 ? "1" : "0") +
               Quoted("security", std::to_string(in.SecurityIndex)) +
               Quoted("addrsize", std::to_string(in.EffectiveAddressSize())) + ">\r\n" + result.substr(group) +
               "</Device>\r\n";
    return true;
}

namespace {

bool HasDataSource(TlumoPlugin& p) {
    return parser::TDataSourceScheduled::FindDataSource(&p, parser::TDataSourceScheduled::kAnyDataSource) != nullptr;
}

// The instance that owns the connections: another one sharing the settings store (the dialog runs on a
// temporary instance), unless only the caller has a data source (the running instance asking itself).
TlumoPlugin& TargetInstance(TlumoPlugin& module) {
    // No other instance gives module. Another instance without a data source, while module has
    // one, also gives module. Otherwise the found instance is used.
    TlumoPlugin* t = module.FindInstanceWithSameStore();
    if (!t || (t != &module && !HasDataSource(*t) && HasDataSource(module))) return module;
    return *t;
}

}  // namespace

std::string ReadObjectList(TlumoPlugin& module, const TReadListInputs& in) {
    TlumoPlugin& target = TargetInstance(module);
    auto* ds = dynamic_cast<TSerialPortDM*>(
        parser::TDataSourceScheduled::FindDataSource(&target, parser::TDataSourceScheduled::kAnyDataSource));
    if (!ds) return "!MsgNoDsCfg";
    // The read borrows the data source's least recently used client.
    auto* client = dynamic_cast<TDlmsClient*>(ds->ParserClients().FindLeastRecentClient());
    if (!client) return "!MsgNoDsCfg";
    if (!target.HasHostSend()) return "!MsgNoComm";  // no host to send through

    // Lets ReadObjectListProgress find the client while the read runs; it is cleared on every path
    // out, including exceptions.
    ds->ReadObjectListClient = client;
    // The old lifetime is restored afterwards, also when the run throws.
    const std::uint32_t lifetime = client->FLifetime.exchange(0xFFFFFFFF);  // cannot expire during the read
    TSpecialRequestResult r;
    try {
        r = RunSpecialRequest(*client, CreateReadListRequest(in));
    } catch (...) {
        client->FLifetime = lifetime;
        ds->ReadObjectListClient = nullptr;
        throw;
    }
    client->FLifetime = lifetime;
    ds->ReadObjectListClient = nullptr;
    if (!r.Success) return r.Message;

    TMapFile map;
    try {
        // A parser exception counts as an incompatible result just like a false return.
        if (!BuildMapFile(r.Text, in, map)) return "!MsgNotCompat";
    } catch (const std::exception&) {
        return "!MsgNotCompat";
    }
    target.ModuleDataPath("", true);
    const std::string folder = target.ModuleDataPath("*", true);
    std::string file = SafeFileName(map.Name);
    // A name that is empty or made only of dots, such as "..", would not name a file, so "Unknown"
    // is used.
    if (file.empty() || file.find_first_not_of('.') == std::string::npos) file = "Unknown";
    const std::string path = folder + file + ".xml";
    // Readable by its owner only: the map describes how to reach the meter.
    if (!plat::WriteFileAtomic(path, plat::Utf8ToAnsi(map.Text), 0600))
        throw std::runtime_error("Cannot write the register map " + path + ".");
    return path;
}

std::string ReadObjectListProgress(TlumoPlugin& module) {
    // The instance that sends is the running one (the dialog's own may not have looked up the host).
    TlumoPlugin& target = TargetInstance(module);
    if (!target.HasHostSend()) return "!";
    std::string answer = "!";
    parser::TDataSourceScheduled::WithDataSource(
        &target, parser::TDataSourceScheduled::kAnyDataSource, [&](parser::TDataSourceScheduled& d) {
            auto* ds = dynamic_cast<TSerialPortDM*>(&d);
            // answer stays "!" unless a data source has a read running.
            if (ds && ds->ReadObjectListClient) answer = ds->ReadObjectListClient->Conn().ProgressText();
        });
    return answer;
}

// ---------------------------------------------------------------------------------------------------------
// "SendRegMapInfo"

namespace {

// Matches by substring in lower case, so "Password" and "monkey" both count as secret names.
bool IsSecretName(const char* name) {
    const std::string n = plat::LowerCase(name);
    return n.find("pass") != std::string::npos || n.find("key") != std::string::npos ||
           n.find("secret") != std::string::npos;
}

void StripNode(pugi::xml_node node) {
    // next is taken before removal, because a removed attribute's handle no longer leads on.
    for (pugi::xml_attribute a = node.first_attribute(); a;) {
        pugi::xml_attribute next = a.next_attribute();
        if (IsSecretName(a.name())) node.remove_attribute(a);
        a = next;
    }
    for (pugi::xml_node c = node.first_child(); c;) {
        pugi::xml_node next = c.next_sibling();
        // Only elements are tested by name; everything else, and every element that is kept, is
        // searched recursively.
        if (c.type() == pugi::node_element && IsSecretName(c.name()))
            node.remove_child(c);
        else
            StripNode(c);
        c = next;
    }
}

}  // namespace

std::string StripMapSecrets(const std::string& text) {
    // Bytes of the system code page pass through unchanged: each byte is one character both ways.
    pugi::xml_document doc;
    // Whitespace text, the declaration and comments are kept, so the saved text loses only the
    // removed parts.
    const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration | pugi::parse_comments;
    if (!doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_latin1))
        throw std::runtime_error("The register map is no XML document.");
    StripNode(doc);
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_latin1);
    return out.str();
}

void SendRegMapInfo(const std::string& mapPath, const std::vector<std::string>& mapFolders) {
    // Only a register map leaves the machine: a file of a map folder, not any file the caller names. The
    // resolved path is what is read.
    const std::string path = ResolveMapFile(mapPath, mapFolders);
    if (path.empty()) throw std::runtime_error("The file " + mapPath + " is no register map of a map folder.");
    // The endpoint is read from the environment on each call; unset or empty raises before any
    // file is touched.
    const char* endpoint = std::getenv(kRegMapEndpointVar);
    if (!endpoint || !*endpoint)
        throw std::runtime_error(std::string("No support endpoint is configured (set ") + kRegMapEndpointVar +
                                 " to an http:// address).");
    THttpUrl url;
    if (!ParseHttpUrl(endpoint, url))
        throw std::runtime_error(std::string(kRegMapEndpointVar) + " is no http:// address.");
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // A size error or a path that is not a regular file raises before anything is read.
    if (ec || !std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("Cannot read the register map " + path + ".");
    if (size > kMaxMapFileBytes) throw std::runtime_error("The register map " + path + " is too large to send.");
    std::ifstream f(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Reaching end of file is the normal stop; only a failure other than end of file raises.
    if (!f && !f.eof()) throw std::runtime_error("Cannot read the register map " + path + ".");

    std::vector<TFormPart> parts;
    parts.push_back({"tpl", "", "", "eureka"});
    parts.push_back({"product", "", "", "MODBUS"});
    std::string fileName = std::filesystem::path(path).filename().string();
    std::string safe;
    // A double quote or control character in the file name becomes '_', e.g. a"b.xml gives
    // a_b.xml.
    for (char c : fileName) safe += c == '"' || static_cast<unsigned char>(c) < 0x20 ? '_' : c;
    // The file part carries the text with secrets removed, never the raw file.
    parts.push_back({"file", safe, "text/xml", StripMapSecrets(text)});
    std::string status;
    const int code = HttpPostMultipart(endpoint, parts, kUploadTimeoutMs, &status);
    // Any status outside 200..299 raises with the status text returned by the post.
    if (code < 200 || code > 299) throw std::runtime_error("The support endpoint refused the map: " + status);
}

}  // namespace app
