// Identities of the parser clients of a data source: client identifier and name from the host's call record,
// the host part of a network name, and the placeholder names of clients created before any peer called.
//
//   client name "192.168.0.5:4059"          -> host "192.168.0.5"
//   client name "COM3"                      -> host ""              (neither "." nor ":")
//   placeholder "__UT__0000002A"            instance 0x2A, no instance identifier
//   placeholder "__UT__0000002A_00000007"   instance 0x2A, instance identifier 7
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/lumoPluginCallRec.h"

namespace parser {

constexpr char kPlaceholderPrefix[] = "__UT__";
// Client lifetime that never runs out.
constexpr std::uint32_t kLifetimeForever = 0xFFFFFFFF;
// Values of a connection event (Data slot of kind 7).
constexpr std::uint32_t kConnectionOpened = 0x101;
constexpr std::uint32_t kConnectionClosed = 0x102;

std::string PlaceholderName(std::uint32_t pluginInstance, std::optional<std::uint32_t> instanceId = std::nullopt);
// True when the first six characters are exactly "__UT__".
bool IsPlaceholderName(const std::string& name);
// The name up to (not including) its last "." or ":"; empty when it has neither.
std::string ClientHostOf(const std::string& clientName);

// Fields of a call record (read byte-wise: the record may sit at any address).
std::uint32_t RecClientId(const lumo::TPluginCallRec* rec);
std::uint32_t RecDataSourceId(const lumo::TPluginCallRec* rec);
// The client name: at most 50 bytes up to the first zero, ANSI converted to UTF-8.
std::string RecClientName(const lumo::TPluginCallRec* rec);
std::uint8_t RecDataKind(const lumo::TPluginCallRec* rec);
std::uint32_t RecDataValue(const lumo::TPluginCallRec* rec);
std::int32_t RecDataSize(const lumo::TPluginCallRec* rec);
// Writes a client name (UTF-8, converted to ANSI and cut to 49 bytes) into a record.
void SetRecClientName(lumo::TPluginCallRec* rec, const std::string& name);

}  // namespace parser
