/*
 * Builds and recognises placeholder client names and reads and writes fields of a host call
 * record, converting the client name between the record's ANSI bytes and UTF-8.
 */
#include "parser/clientid_types.h"

#include <cstdio>
#include <cstring>

#include "platform/CodePage.h"

namespace parser {

using lumo::RecGet;
namespace rec = lumo::rec;

std::string PlaceholderName(std::uint32_t pluginInstance, std::optional<std::uint32_t> instanceId) {
    char buf[32];
    if (instanceId)
        std::snprintf(buf, sizeof buf, "%s%08X_%08X", kPlaceholderPrefix, static_cast<unsigned>(pluginInstance),
                      static_cast<unsigned>(*instanceId));
    else
        std::snprintf(buf, sizeof buf, "%s%08X", kPlaceholderPrefix, static_cast<unsigned>(pluginInstance));
    return buf;
}

// A name shorter than six characters compares only what it has and so never matches.
bool IsPlaceholderName(const std::string& name) { return name.compare(0, 6, kPlaceholderPrefix) == 0; }

std::string ClientHostOf(const std::string& clientName) {
    // The last separator wins: "a.b:4059" gives "a.b".
    const size_t p = clientName.find_last_of(".:");
    return p == std::string::npos ? std::string() : clientName.substr(0, p);
}

std::uint32_t RecClientId(const lumo::TPluginCallRec* r) { return RecGet<std::uint32_t>(r, rec::ClientID); }
std::uint32_t RecDataSourceId(const lumo::TPluginCallRec* r) { return RecGet<std::uint32_t>(r, rec::DataSourceID); }
std::uint8_t RecDataKind(const lumo::TPluginCallRec* r) { return RecGet<std::uint8_t>(r, rec::Data + rec::SlotKind); }
std::uint32_t RecDataValue(const lumo::TPluginCallRec* r) { return RecGet<std::uint32_t>(r, rec::Data + rec::SlotValue); }
std::int32_t RecDataSize(const lumo::TPluginCallRec* r) { return RecGet<std::int32_t>(r, rec::Data + rec::SlotSize); }

std::string RecClientName(const lumo::TPluginCallRec* r) {
    const char* p = reinterpret_cast<const char*>(r) + rec::ClientName;
    size_t n = 0;
    while (n < lumo::kClientNameMax && p[n] != 0) ++n;
    return plat::AnsiToUtf8(std::string_view(p, n));
}

void SetRecClientName(lumo::TPluginCallRec* r, const std::string& name) {
    std::string ansi = plat::Utf8ToAnsi(name);
    // One byte stays free so the zeroed field always ends with a zero after the copy.
    if (ansi.size() > lumo::kClientNameMax - 1) ansi.resize(lumo::kClientNameMax - 1);
    char* p = reinterpret_cast<char*>(r) + rec::ClientName;
    std::memset(p, 0, lumo::kClientNameMax);
    std::memcpy(p, ansi.data(), ansi.size());
}

}  // namespace parser
