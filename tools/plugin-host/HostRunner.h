// The meter-reading host: one plug-in file, one instance and one channel per data source, one
// event loop on the calling thread.
//
// Start (in this order, per source):
//   - the configuration text goes into a private settings file (see HostSettings.h);
//   - CreatePluginInstance (host id = source index + 1, "TEMPORARY-LOAD" = 0, so the instance
//     creates its clients beforehand), "LOAD" (language, host handle, message window,
//     "REGISTRY-PATH" \Software\plugin-host\<plug-in file stem>, "INI-FILE",
//     "INI-SECTION-PREFIX" {ID}), "SET-STATE" ("DATA-SOURCES-IN-CFG" = "<ds id>;ID;CHANNEL",
//     "RESULT" 1, states 0 and 1);
//   - the channel starts connecting.
//
// Loop (Step): poll the channels (bounded by the next plug-in timer and the next channel
// deadline), hand received bytes to ProcessData (data flag 0x02, client id 0, the peer as client
// name; rows from the call's Result list go to the row writer), pump the plug-in's messages,
// write what the plug-in queued, collect the logs that the plug-in announced (message 1809).
// A channel that opens raises "EVENT" "PORT-OPEN" with "PORTSTR" = ID; one that drops raises
// "PORT-CLOSE".
//
// The plug-in's sends arrive through the exported Vantor_SendDataEx and are routed by host id to
// the source's channel (see Channel.h for the answers and the port command).
//
// Rows: the packet fields get their bytes back (RecoverPacketBytes), then each row goes to standard
// output (--rows, or always without --publish) and, with --publish, into the spool as its JSON
// text for the topic TOPIC/<source ID>; the publisher's thread takes it from there
// (MqttPublisher.h). With --stats N, every N seconds one line per source on standard error:
//   info host: stats m1: polls 12, rows 11, failures 1 (timeout 1)
// polls and failures counted from the plug-in's "Request ended (STATUS)" log lines.
//
// Stop: "UNLOAD", FreePluginInstance, output still queued is written for up to 1 s, channels
// closed, the library unload notice, the settings files removed; the publisher gets up to
// FlushAtStopMs more to publish what the spool holds (the rest stays for the next start).
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tools/plugin-host/Channel.h"
#include "tools/plugin-host/HostArgs.h"
#include "tools/plugin-host/MqttPublisher.h"
#include "tools/plugin-host/PluginHost.h"
#include "tools/plugin-host/RowWriter.h"

namespace host {

struct SentData;

// Largest configuration text a source accepts.
inline constexpr size_t kMaxConfigBytes = 1u << 20;

struct RunnerOptions {
  ChannelTiming Timing;
  uint32_t MaxPollMs = 50;        // the loop looks at the clock and the stop flag at least this often
  uint32_t FlushAtStopMs = 1000;  // how long queued output may take to leave at stop
  uint32_t PublishAtStopMs = 2000;  // how long the publisher may go on publishing the spool at stop
};

// The spool folder used without --spool: "spool-<first source ID>" in the module's data folder
// (the folder of common application data, $DLMS_COMMON_APPDATA, else $XDG_DATA_HOME, else
// ~/.local/share, then the plug-in file's stem).
std::string DefaultSpoolDir(const RunArgs& args);

// Per-source counters of --stats.
struct SourceStats {
  uint64_t Polls = 0;  // requests that ended
  uint64_t Rows = 0;   // rows delivered
  std::map<std::string, uint64_t> Failures;  // status text -> count
  // The line (without the level prefix): "stats ID: polls P, rows R, failures F (KIND n, ...)".
  std::string Line(const std::string& id) const;
  // Counts a log line of the plug-in when it ends a request.
  void CountLog(const std::string& text);
};

// What the host did, for tests and diagnostics.
struct HostTrace {
  enum class Kind { Command, Data, Send };
  Kind What = Kind::Command;
  std::string Source;  // source id
  std::string Name;    // command (and event type for "EVENT"), or empty
  int32_t Result = 0;  // the plug-in's (commands, data) or the host's (sends) answer
  std::string Bytes;   // data and sends
};

class HostRunner : private ChannelEvents {
 public:
  // rows: where rows go (standard output); log: receives each standard-error line (without '\n').
  HostRunner(RunArgs args, RunnerOptions options, FILE* rows, std::function<void(const std::string&)> log);
  ~HostRunner() override;
  HostRunner(const HostRunner&) = delete;
  HostRunner& operator=(const HostRunner&) = delete;

  // Loads everything; 0 when running, else the exit status (1, 2 or 3) after logging why.
  int Start();
  // One pass of the loop, waiting at most maxWaitMs (also bounded by MaxPollMs).
  void Step(uint32_t maxWaitMs);
  // Runs until *stop becomes non-zero, --seconds pass or standard output closes; then Stop.
  int Run(const volatile std::sig_atomic_t* stop);
  // Unloads cleanly (idempotent).
  void Stop();

  bool StopRequested() const { return StopRequested_; }
  std::function<void(const HostTrace&)> OnTrace;

  // Test access.
  size_t SourceCount() const { return Sources_.size(); }
  Channel& ChannelOf(size_t i) { return *Sources_[i].Chan; }
  uint32_t DataSourceIdOf(size_t i) const { return Sources_[i].DataSourceId; }
  InstanceRef InstanceOf(size_t i) const { return Sources_[i].Ref; }
  const std::string& SettingsFileOf(size_t i) const { return Sources_[i].IniFile; }
  const SourceStats& StatsOf(size_t i) const { return Sources_[i].Stats; }
  MqttPublisher* Publisher() { return Publisher_.get(); }

  // The routing behind Vantor_SendDataEx while this runner is started.
  int32_t RouteSend(const SentData& d);

 private:
  struct Source {
    SourceArg Arg;
    uint32_t DataSourceId = 0;
    InstanceRef Ref;
    bool Loaded = false;
    std::string IniFile;
    std::unique_ptr<Channel> Chan;
    bool LogPending = false;
    SourceStats Stats;
  };

  void OnOpen(Channel& ch) override;
  void OnClose(Channel& ch, const std::string& why) override;
  void OnData(Channel& ch, const uint8_t* bytes, size_t n) override;
  void OnNote(Channel& ch, int level, const std::string& text) override;

  Source* SourceOf(const Channel& ch);
  void RaiseEvent(Source& s, const std::string& type);
  int32_t Command(Source& s, const std::string& name, const NamedValues& in, uint8_t flags = 0);
  void CollectLogs(bool all);
  void WriteRows(const std::string& text);
  int StartPublishing();
  void WriteStats();
  void Note(int level, const std::string& who, const std::string& text);
  void Trace(HostTrace t);
  void FlushBeforeClose();
  void RemoveSettings();

  RunArgs Args_;
  RunnerOptions Options_;
  FILE* Rows_;
  std::function<void(const std::string&)> Log_;
  std::unique_ptr<RowWriter> Writer_;  // null: rows only go to the broker
  JsonLinesWriter PublishWriter_;
  std::unique_ptr<RowSpool> Spool_;
  std::unique_ptr<MqttPublisher> Publisher_;
  std::mutex LogMutex_;  // the publisher logs from its own thread
  uint64_t NextStats_ = 0;
  std::unique_ptr<PluginHost> Plugin_;
  std::vector<Source> Sources_;
  std::string WorkDir_;
  bool Started_ = false;
  bool Stopped_ = false;
  bool StopRequested_ = false;
  bool InPluginCall_ = false;
  uint64_t Deadline_ = 0;
  std::mt19937 FailRandom_{1};  // --fail-sends: which sends are refused
  bool FailClosed_ = false;     // the next refusal answers -12 (else -1)
};

}  // namespace host
