/*
 * Turns the configuration XML into DLMS request items. BuildRequestList stops and clears the
 * target queue, then walks the children of CONFIG. For each element, LoadTemplate reads the base
 * fields, the response items, the connection parameters and the optional security settings into a
 * template. The template is then copied once for every physical × logical × client address
 * combination. The helpers parse numbers, UTF-8 passwords, hexadecimal keys and mechanism or
 * policy names. Bad values throw invalid_argument naming the 1-based request position, and
 * attribute warnings are logged only when a master queue is given.
 */
#include "app/PluginDM_Config.h"
#include "plugin/lumoPluginText.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <stdexcept>

#include "parser/VirtualPropertyTreeXMLTypes.h"

namespace app {

namespace {

// A non-negative decimal number that fits 32 signed bits; false otherwise.
bool ParseNonNegative(const std::string& s, std::int32_t& value) {
    // More than 10 characters cannot fit 31 bits; 10 digits cannot overflow the 64-bit
    // accumulator, so "2147483648" passes this check and is rejected below.
    if (s.empty() || s.size() > 10) return false;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 0x7FFFFFFF) return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

// Next code point of UTF-8 text; a byte that does not start a valid sequence stands for itself.
std::uint32_t NextCodePoint(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Length from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4; ASCII gives
    // 1; a continuation byte or 11111xxx gives 0 and is returned as itself, as is a sequence cut
    // off by the end of the text.
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len <= 1 || i + len > s.size()) {
        ++i;
        return b0;
    }
    // 0x7F >> len keeps the payload bits of the lead byte (0x1F, 0x0F, 0x07); e.g. C3 A9: (C3 &
    // 1F) = 3, then 3 << 6 | 29 = 0xE9.
    std::uint32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // On a bad continuation byte only the lead byte is consumed, so the next byte is examined
        // again as a new start.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// Hexadecimal text with optional blanks between digit pairs; exactly size bytes, else an error naming the
// element (never its value: it may be a key).
dlms::TBytes HexElement(const pugi::xml_node& request, const char* element, std::size_t size, std::int32_t p) {
    const pugi::xml_node node = parser::FindConfigNode(request, element);
    if (!node) return {};
    const std::string text = node.text().get();
    dlms::TBytes out;
    // high holds the first digit of a pair, -1 when no digit is pending; a blank inside a pair ("A
    // B") makes the text invalid.
    int high = -1;
    bool ok = true;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (high >= 0) ok = false;
            continue;
        }
        const int d = lumo::HexDigitValue(c);
        if (d < 0) {
            ok = false;
            break;
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // Checked after the loop, so an element holding only blanks counts as absent, exactly like a
    // missing element, instead of raising an error.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};  // empty element: not given
    // An odd digit count leaves high set; the message gives digits, not bytes, e.g. 16 bytes ->
    // "32 hexadecimal digits".
    if (!ok || high >= 0 || out.size() != size)
        throw std::invalid_argument("Request #" + std::to_string(p) + ": " + element + " must be " +
                                    std::to_string(size * 2) + " hexadecimal digits");
    return out;
}

dlms::TAuthentication MechanismFromText(const std::string& text, std::int32_t p) {
    // Trimmed and lower-cased, so " SHA-256" matches; the SHA names are accepted with and without
    // the hyphen.
    const std::string t = plat::LowerCase(lumo::TrimBlanks(text));
    struct Name { const char* text; dlms::TAuthentication value; };
    static const Name kNames[] = {
        {"none", dlms::atNone},          {"low", dlms::atLow},           {"high", dlms::atHigh},
        {"md5", dlms::atHighMD5},        {"sha-1", dlms::atHighSHA1},    {"sha1", dlms::atHighSHA1},
        {"sha-256", dlms::atHighSHA256}, {"sha256", dlms::atHighSHA256}, {"gmac", dlms::atHighGMAC},
    };
    for (const Name& n : kNames)
        if (t == n.text) return n.value;
    throw std::invalid_argument("Request #" + std::to_string(p) + ": unknown authentication mechanism \"" + lumo::TrimBlanks(text) +
                                "\"");
}

dlms::TSecurity PolicyFromText(const std::string& text, std::int32_t p) {
    const std::string t = plat::LowerCase(lumo::TrimBlanks(text));
    // Each policy accepts its name, its decimal code or its hexadecimal code.
    if (t == "none" || t == "0") return dlms::TSecurity::None;
    if (t == "authentication" || t == "16" || t == "0x10") return dlms::TSecurity::Authentication;
    if (t == "encryption" || t == "32" || t == "0x20") return dlms::TSecurity::Encryption;
    if (t == "authenticationencryption" || t == "48" || t == "0x30") return dlms::TSecurity::AuthenticationEncryption;
    throw std::invalid_argument("Request #" + std::to_string(p) + ": unknown security policy \"" + lumo::TrimBlanks(text) + "\"");
}

std::vector<std::string> SplitAddressText(const std::string& text) {
    // Starts with one empty part, so "" gives {""} and "17;" gives {"17", ""};
    // NormalizeAddressList later drops the empty entries.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ';' || c == ',')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Response items of one request element.
void LoadResponseItems(const pugi::xml_node& request, TRequestItem& item, std::int32_t p,
                       std::vector<std::string>* warnings) {
    const pugi::xml_node response = parser::FindConfigNode(request, "Response");
    // Nothing is read when no Response node is found or when the search returns the request node
    // itself.
    if (!response || response == request) return;
    for (pugi::xml_node child = response.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        const std::string obis = parser::ReadConfigString(child, "OBIS", "");
        // "code:attr"; without a colon substr takes the whole text as the code. An attribute that
        // is not a number leaves attr 0 (not configured).
        const std::size_t colon = obis.find(':');
        const std::string code = lumo::TrimBlanks(obis.substr(0, colon));
        if (code.empty()) continue;
        std::uint8_t attr = 0;
        if (colon != std::string::npos) {
            const std::string part = lumo::TrimBlanks(obis.substr(colon + 1));
            std::int32_t v = 0;
            if (ParseNonNegative(part, v)) {
                // Casting would wrap, e.g. 258 into attribute 2, so such an item is skipped and
                // only reported.
                if (v > 255) {
                    // Would wrap into another attribute of the object: the value is not read at all.
                    if (warnings)
                        warnings->push_back("Request #" + std::to_string(p) + ": attribute index " + part +
                                            " out of range for OBIS " + code + ", value not read");
                    continue;
                }
                attr = static_cast<std::uint8_t>(v);
            }
        }
        TResponseItem* r = item.AddResponse();
        r->ObisCode = code;
        r->AttrId = attr;
        const std::int32_t objType = parser::ReadConfigInteger(child, "ObjType", 0);
        // A class number outside 0..65535 becomes 0, the value that makes the class come from the
        // meter's object list.
        r->ObjectType = objType >= 0 && objType <= 0xFFFF ? static_cast<std::uint16_t>(objType) : 0;
        // The default "D00" parses to 0 (Auto); an unparsable code also gives 0.
        r->DataType = static_cast<dlms::TDataType>(ParseDataTypeCode(parser::ReadConfigString(child, "DataType", "D00"), 0));
        r->Name = parser::ReadConfigString(child, "Name", "ITEM");
        // An empty Name element falls back to the code with dots replaced: "1.0.1.8.0.255" ->
        // "1_0_1_8_0_255"; a missing element gives "ITEM".
        if (r->Name.empty()) {
            r->Name = code;
            std::replace(r->Name.begin(), r->Name.end(), '.', '_');
        }
        // Only a configured default stands in for a value that could not be read: without one such a value
        // is left out of the row rather than delivered as 0.
        if (parser::FindConfigNode(child, "Default"))
            r->Default = plat::Variant(parser::ReadConfigString(child, "Default", "0"));
        r->Scale = parser::ReadConfigFloat(child, "Scale", 1);
    }
}

void LoadTemplate(const pugi::xml_node& request, std::int32_t p, TRequestItem& item, std::vector<std::string>* warnings) {
    // Enabled, description and schedule as for every request item.
    item.LoadFromXML(request, p);
    // Assigned after LoadFromXML, so the retry count is 3 whatever that call leaves.
    item.FMaxRetries = 3;
    LoadResponseItems(request, item, p, warnings);

    TRequestParameters& P = item.Params;
    P.sEp = parser::ReadConfigString(request, "EP", "");
    // Single-number address defaults; BuildRequestList overwrites all three addresses in each copy
    // from the address lists.
    P.nClientAddress = parser::ReadConfigInteger(request, "ClientAddr", 16);
    P.nServerPhysicalAddress = parser::ReadConfigInteger(request, "ServerAddr1", 1);
    P.nServerLogicalAddress = parser::ReadConfigInteger(request, "ServerAddr2", 1);
    const std::int32_t standard = parser::ReadConfigInteger(request, "DlmsStandard", 0);
    P.nStandard = standard >= 0 && standard <= 255 ? static_cast<std::uint8_t>(standard) : 0;
    const std::string mode = parser::ReadConfigString(request, "DlmsMode", "0");
    // DlmsMode "2" selects the wrapper; "1" selects HDLC with an IEC start; any other text selects
    // plain HDLC.
    P.aInterfaceType = mode == "2" ? dlms::TInterfaceType::WRAPPER : dlms::TInterfaceType::HDLC;
    P.bStartIec = mode == "1";
    if (parser::ReadConfigBoolean(request, "DlmsSecurityLow", false)) {
        P.aAuthentication = dlms::atLow;
        // Without a DlmsSecurityPass element the password is "31415926".
        item.SetPasswordFromStr(parser::ReadConfigString(request, "DlmsSecurityPass", "31415926"));
    } else {
        P.aAuthentication = dlms::atNone;
        P.aPassword.clear();
    }
    const std::int32_t size = parser::ReadConfigInteger(request, "DlmsAddressSize", 0);
    P.nAddrSize = size >= 0 && size <= 255 ? static_cast<std::uint8_t>(size) : 0;
    // Only "0" selects logical-name referencing; any other text clears bLogicalRef.
    P.bLogicalRef = parser::ReadConfigString(request, "DlmsRefType", "0") == "0";
    // A deadline of 0 (or less) would let a lost reply hold the queue for ever.
    const std::int32_t timeout = parser::ReadConfigInteger(request, "Timeout", 3000);
    P.dwResponseTimeout = timeout > 0 ? static_cast<std::uint32_t>(timeout) : 3000;

    // Optional high-level authentication and ciphering.
    if (const pugi::xml_node mech = parser::FindConfigNode(request, "DlmsAuthentication")) {
        P.aAuthentication = MechanismFromText(mech.text().get(), p);
        // DlmsAuthentication overrides DlmsSecurityLow; None and GMAC carry no password, every
        // other mechanism takes DlmsSecurityPass.
        if (P.aAuthentication == dlms::atNone || P.aAuthentication == dlms::atHighGMAC)
            P.aPassword.clear();
        else
            item.SetPasswordFromStr(parser::ReadConfigString(request, "DlmsSecurityPass", "31415926"));
    }
    if (const pugi::xml_node policy = parser::FindConfigNode(request, "DlmsSecurityPolicy"))
        P.aSecurity = PolicyFromText(policy.text().get(), p);
    // Each key stays empty when its element is absent or blank; wrong lengths throw.
    P.aBlockCipherKey = HexElement(request, "DlmsBlockCipherKey", 16, p);
    P.aAuthenticationKey = HexElement(request, "DlmsAuthenticationKey", 16, p);
    P.aSystemTitle = HexElement(request, "DlmsSystemTitle", 8, p);
    // Ciphering and GMAC run only with the meter's own keys: well-known default keys would let anyone read
    // and forge the conversation.
    if ((P.aSecurity != dlms::TSecurity::None || P.aAuthentication == dlms::atHighGMAC) &&
        (P.aBlockCipherKey.empty() || P.aAuthenticationKey.empty()))
        throw std::invalid_argument("Request #" + std::to_string(p) +
                                    ": a security policy or GMAC needs DlmsBlockCipherKey and DlmsAuthenticationKey");
}

}  // namespace

void TResponseItem::Assign(const TResponseItem& Source) {
    DataType = Source.DataType;
    Name = Source.Name;
    ObisCode = Source.ObisCode;
    AttrId = Source.AttrId;
    ObjectType = Source.ObjectType;
    Default = Source.Default;
    Scale = Source.Scale;
}

// Params are value-initialised by their member declaration; the retry count is set here.
TRequestItem::TRequestItem() { FMaxRetries = 3; }

void TRequestItem::Assign(const parser::TBasicRequestItem& ASource) {
    parser::TBasicRequestItem::Assign(ASource);
    // The base fields are copied for any source; response items and Params only from a
    // TRequestItem. Self-assignment returns early, because clearing the list would destroy the
    // items being copied.
    const auto* src = dynamic_cast<const TRequestItem*>(&ASource);
    if (!src || src == this) return;
    ResponseItems().Clear();
    for (int i = 0; i < src->ResponseCount(); ++i) AddResponse()->Assign(*src->Response(i));
    Params = src->Params;
}

TResponseItem* TRequestItem::AddResponse() {
    // The unique_ptr owns the item until the list takes it; the returned pointer is then owned by
    // ResponseItems.
    auto item = std::make_unique<TResponseItem>();
    TResponseItem* raw = item.get();
    ResponseItems().Add(item.release());
    return raw;
}

void TRequestItem::SetPasswordFromStr(const std::string& aPassword) { Params.aPassword = PasswordFromStr(aPassword); }

dlms::TBytes PasswordFromStr(const std::string& text) {
    const std::string s = lumo::TrimBlanks(text);
    dlms::TBytes out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // "##" -> '#', "#23" -> byte 0x23, so "1234#23" gives 31 32 33 34 23; "#4" at the end
        // gives '#' then '4'.
        if (s[i] == '#') {
            if (i + 1 < s.size() && s[i + 1] == '#') {
                out.push_back('#');
                i += 2;
                continue;
            }
            // i + 2 < size ensures both hexadecimal digits exist before they are read.
            if (i + 2 < s.size() && lumo::HexDigitValue(s[i + 1]) >= 0 && lumo::HexDigitValue(s[i + 2]) >= 0) {
                out.push_back(static_cast<std::uint8_t>(lumo::HexDigitValue(s[i + 1]) << 4 | lumo::HexDigitValue(s[i + 2])));
                i += 3;
                continue;
            }
            out.push_back('#');
            ++i;
            continue;
        }
        // Every other character gives the low byte of its code point: "é" -> E9, "€" (U+20AC) ->
        // AC.
        out.push_back(static_cast<std::uint8_t>(NextCodePoint(s, i) & 0xFF));
    }
    return out;
}

std::uint8_t ParseDataTypeCode(const std::string& text, std::uint8_t def) {
    if (text.size() < 2) return def;
    const std::string digits = text.substr(1, 2);
    int v = 0;
    for (char c : digits) {
        const int d = lumo::HexDigitValue(c);
        if (d < 0) return def;
        v = v * 16 + d;
    }
    // Values above 27 are outside the accepted type codes and give def.
    return v <= 27 ? static_cast<std::uint8_t>(v) : def;
}

std::vector<std::int32_t> NormalizeAddressList(std::vector<std::string> list) {
    // Trimmed before sorting, so that "16, 32" keeps 16 first.
    for (std::string& entry : list) entry = lumo::TrimBlanks(entry);
    // Sorted as text, so "10" comes before "9"; the set then drops repeats and keeps the first
    // occurrence.
    std::sort(list.begin(), list.end());
    std::vector<std::int32_t> out;
    std::set<std::int32_t> seen;
    for (const std::string& entry : list) {
        std::int32_t v = 0;
        if (ParseNonNegative(entry, v) && seen.insert(v).second) out.push_back(v);
    }
    return out;
}

std::vector<std::int32_t> AddressListFromText(const std::string& text, std::int32_t def) {
    std::vector<std::int32_t> out = NormalizeAddressList(SplitAddressText(text));
    // An empty or all-invalid list, such as "x;", falls back to the default address.
    if (out.empty()) out.push_back(def);
    return out;
}

void LoadRequestTemplate(const pugi::xml_node& request, std::int32_t p, TRequestItem& item) {
    LoadTemplate(request, p, item, nullptr);
}

void BuildRequestList(TlumoPlugin* module, const TDataSourceCfg* cfg, parser::TBasicRequestList& target,
                      parser::TQueueControllerTimer* masterQueue) {
    // The timer is stopped and the list cleared before any check, so every early return leaves a
    // stopped queue with no requests.
    if (masterQueue) masterQueue->SetEnabled(false);
    target.Clear();
    if (!cfg) return;
    // With a queue, nothing is built unless the module is loaded, not unloaded, and has state flag
    // 0 or 1 set.
    if (masterQueue && (!module || module->LoadCount() <= 0 || module->Unloaded() || !(module->State(0) || module->State(1))))
        return;
    if (masterQueue) {
        const double minInt = cfg->spMinInt_Value;
        // Rounded and clamped to 0..0x7FFFFFFF: 2.5 -> 3, a negative value -> 0.
        masterQueue->MinInt = minInt <= 0 ? 0 : minInt >= 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(minInt + 0.5);
        masterQueue->EventsStopAll();
    }

    // Nothing configured yet: no requests.
    if (lumo::TrimBlanks(cfg->lblParams_Caption).empty()) {
        if (masterQueue) masterQueue->Reinit();
        return;
    }
    pugi::xml_document doc;
    parser::ParseConfigXML(cfg->lblParams_Caption, doc);
    const pugi::xml_node config = parser::FindConfigNode(doc, "CONFIG");
    std::vector<std::string> warnings;
    std::int32_t p = 0;
    // The `config &&` test ends the loop when CONFIG is missing; p counts only element children,
    // so error positions match the request elements.
    for (pugi::xml_node request = config.first_child(); config && request; request = request.next_sibling()) {
        if (request.type() != pugi::node_element) continue;
        ++p;
        auto tmpl = std::make_unique<TRequestItem>();
        // Warnings are collected only for the master queue's list; scratch builds pass null and
        // drop them.
        LoadTemplate(request, p, *tmpl, masterQueue ? &warnings : nullptr);

        // Re-read as text so that lists such as "17;18" are honoured.
        const auto physical = AddressListFromText(parser::ReadConfigString(request, "ServerAddr1", "1"), 1);
        const auto logical = AddressListFromText(parser::ReadConfigString(request, "ServerAddr2", "1"), 1);
        const auto clients = AddressListFromText(parser::ReadConfigString(request, "ClientAddr", "16"), 16);

        // Only the template is scheduled, once per request element, not each address copy.
        if (masterQueue && (tmpl->FType == parser::rtAtTime || tmpl->FType == parser::rtCron))
            masterQueue->EventsSchedule(tmpl.get());

        // Physical address outermost, client address innermost: "17;18", "1", "16" gives two
        // items, 17/1/16 then 18/1/16.
        for (std::int32_t ph : physical)
            for (std::int32_t lo : logical)
                for (std::int32_t cl : clients) {
                    auto item = std::make_unique<TRequestItem>();
                    item->Assign(*tmpl);
                    item->Params.nServerPhysicalAddress = ph;
                    item->Params.nServerLogicalAddress = lo;
                    item->Params.nClientAddress = cl;
                    target.Add(item.release());
                }
    }
    // Warnings are logged at level 1 only after every element loaded; an exception earlier skips
    // them.
    if (module)
        for (const std::string& w : warnings) module->Log(1, w);
    if (masterQueue) masterQueue->Reinit();
}

}  // namespace app
