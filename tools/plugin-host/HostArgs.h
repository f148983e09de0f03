// Command line of the meter-reading form of plugin-host:
//
//   plugin-host PLUGIN --source ID=CHANNEL --config ID=FILE [--source ... --config ...]
//               [--seconds N] [--rows jsonl|csv] [--stats N]
//               [--publish mqtt://HOST[:PORT]/TOPIC] [--spool DIR] [--spool-mb N]
//
//   CHANNEL:  tcp:HOST:PORT   or   serial:DEVICE[:BAUD]
//
// Publishing: mqtt://broker.local/meters/site1 sends each row to meters/site1/<source ID> on
// broker.local:1883; mqtt://[::1]:1884/m the same over IPv6 to port 1884.
//
// Examples of channels:
//   tcp:127.0.0.1:4059      tcp:meter.local:4059      tcp:[::1]:4059
//   serial:/dev/ttyUSB0     serial:/dev/ttyUSB0:300
//
// Parsing is pure: no file is opened and nothing is resolved here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct ChannelAddress {
  enum class Kind { Tcp, Serial };
  Kind Type = Kind::Tcp;
  std::string Host;      // tcp: name or address (IPv6 without the brackets)
  uint16_t Port = 0;     // tcp: 1..65535
  std::string Device;    // serial: device path
  uint32_t Baud = 0;     // serial: line speed (kDefaultBaud when not given)

  static constexpr uint32_t kDefaultBaud = 9600;
  // The channel as written on the command line (normalised: the baud is always shown).
  std::string Text() const;
  bool operator==(const ChannelAddress&) const = default;
};

// Line speeds a serial channel accepts (and a "<<PORT=N>>" command may select).
bool IsSupportedBaud(uint32_t baud);

// Parses "tcp:HOST:PORT" or "serial:DEVICE[:BAUD]". On failure returns false with a message.
bool ParseChannel(const std::string& text, ChannelAddress& out, std::string& error);

enum class RowFormat { JsonLines, Csv };

// Where rows are published: an MQTT broker and the topic prefix (each row goes to TOPIC/<source ID>).
struct PublishTarget {
  std::string Host;   // name or address (IPv6 without the brackets)
  uint16_t Port = 0;  // 1883 when not given
  std::string Topic;  // without leading or trailing '/', no wildcards
  static constexpr uint16_t kDefaultPort = 1883;
  bool operator==(const PublishTarget&) const = default;
};

// Parses "mqtt://HOST[:PORT]/TOPIC". The topic may hold '/' levels but no '+', '#', NUL, empty
// level at either end, and at most 200 bytes of valid UTF-8. On failure returns false with a message.
bool ParsePublishUrl(const std::string& text, PublishTarget& out, std::string& error);

struct SourceArg {
  std::string Id;          // as given: letters, digits, '_', '-', '.'
  ChannelAddress Channel;
  std::string ConfigFile;  // path of the configuration text
};

struct RunArgs {
  std::string Plugin;
  std::vector<SourceArg> Sources;  // in the order of their --source options
  uint32_t Seconds = 0;            // 0: run until SIGINT/SIGTERM
  RowFormat Rows = RowFormat::JsonLines;
  bool RowsGiven = false;          // --rows was given (with --publish, rows go to standard output only then)
  uint32_t StatsSeconds = 0;       // --stats N: counters on standard error every N seconds (0: never)
  bool Publish = false;            // --publish was given
  PublishTarget Broker;
  std::string SpoolDir;            // --spool DIR; empty: the default folder (see HostRunner.h)
  uint64_t SpoolBytes = 64ull << 20;  // --spool-mb N
  bool Help = false;
  // Test option --fail-sends RATE: this share of the plug-in's sends is refused (alternately -1 and -12).
  double FailSends = 0;
};

// Longest source id; ids travel in the 50-byte client name field and in file names.
inline constexpr size_t kMaxSourceIdLength = 40;
// Largest --spool-mb value.
inline constexpr uint32_t kMaxSpoolMb = 1u << 20;
// Largest --seconds value (one year).
inline constexpr uint32_t kMaxSeconds = 366u * 24 * 3600;

// True when the arguments use the meter-reading form (any of --source, --config, --seconds, --rows,
// --publish, --stats).
bool IsRunForm(const std::vector<std::string>& args);

// Parses the arguments after the program name. "--help" anywhere sets Help and succeeds.
bool ParseRunArgs(const std::vector<std::string>& args, RunArgs& out, std::string& error);
// Exit status for a ParseRunArgs error: 2 for a bad --publish URL (an error about publishing), else 1.
inline int RunArgsErrorStatus(const std::string& error) { return error.rfind("--publish", 0) == 0 ? 2 : 1; }

// The --help text of both forms.
const char* HelpText();

}  // namespace host
