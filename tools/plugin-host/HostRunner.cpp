/*
 * Runs the meter-reading host. Start reads every configuration, may start the spool and publisher,
 * assigns data source ids and writes private settings files. It then loads the plug-in and, for
 * each source, creates an instance, sends "LOAD" and "SET-STATE", and finally creates the
 * channels. Step is one poll pass: channel callbacks become "EVENT" commands or ProcessData calls,
 * result rows go to the row writer and the spool, and plug-in sends come back through RouteSend.
 * Stop undoes this in a fixed order and runs only once. Start returns 1 for file failures, 2 for
 * spool, broker or library failures and 3 for failed plug-in calls.
 */
#include "tools/plugin-host/HostRunner.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/Messages.h"
#include "platform/Tick.h"
#include "plugin/lumoParamLstAnsi.h"
#include "tools/plugin-host/HostServices.h"
#include "tools/plugin-host/HostSettings.h"

namespace host {

namespace {

constexpr uint8_t kStatesReading = 0x03;  // state 0 (events, clients) and 1 (data processing)

// Note prefixes each line with this word, so level 1 from "host" reads "warning host: ...".
const char* LevelWord(int level) {
  switch (level) {
    case 0: return "error";
    case 1: return "warning";
    case 2: return "info";
    default: return "log";
  }
}

// The id as a data source id when it is a plain decimal number (no sign, no leading zero).
bool NumericId(const std::string& id, uint32_t& out) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  // "7" gives 7. "07" fails the round trip through to_string, and "+7" or "7a" fail parsing. 0 is
  // refused because Start treats a zero id as not yet assigned, and UINT32_MAX is refused as well.
  if (ec != std::errc() || end != id.data() + id.size() || v == 0 || v == UINT32_MAX || std::to_string(v) != id)
    return false;
  out = v;
  return true;
}

bool ReadConfig(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  text.clear();
  char buf[65536];
  // Keeps going while full 64 KiB reads succeed; the final short read still delivers its gcount
  // bytes. The size check runs per chunk, so a file of exactly 1 MiB is accepted.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) {
      error = "the configuration file " + path + " is larger than 1 MiB";
      return false;
    }
  }
  // bad() marks a real read error; the fail state left by reaching end of file is normal here.
  if (in.bad()) {
    error = "cannot read the configuration file " + path;
    return false;
  }
  return true;
}

std::string FileStem(const std::string& path) {
  // With no slash, npos + 1 wraps to 0 and the whole path is kept. "/opt/meter.v2.so" gives
  // "meter", because the cut is at the first dot.
  std::string f = path.substr(path.find_last_of('/') + 1);
  const size_t dot = f.find('.');
  // A dot at position 0 is not cut, so ".hidden" stays whole. A path ending in '/' gives an empty
  // stem and falls back to "plugin".
  if (dot != std::string::npos && dot > 0) f.resize(dot);
  return f.empty() ? "plugin" : f;
}

}  // namespace

std::string DefaultSpoolDir(const RunArgs& args) {
  std::string base;
  if (const char* v = std::getenv("DLMS_COMMON_APPDATA"); v && *v) base = v;
  else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.local/share";
  else base = "/tmp";
  // Each branch above sets a non-empty base, so back() is valid. Example: HOME=/home/u, plug-in
  // "/p/meter.so", first source "m1" gives "/home/u/.local/share/meter/spool-m1".
  if (base.back() != '/') base += '/';
  return base + FileStem(args.Plugin) + "/spool-" + (args.Sources.empty() ? std::string("rows") : args.Sources[0].Id);
}

std::string SourceStats::Line(const std::string& id) const {
  uint64_t failed = 0;
  std::string kinds;
  // Failure kinds come out in the map's sorted order of status text, and their counts are summed
  // into the failures total.
  for (const auto& [kind, n] : Failures) {
    failed += n;
    kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  }
  std::string line = "stats " + id + ": polls " + std::to_string(Polls) + ", rows " + std::to_string(Rows) +
                     ", failures " + std::to_string(failed);
  if (!kinds.empty()) line += " (" + kinds + ")";
  return line;
}

void SourceStats::CountLog(const std::string& text) {
  static const std::string kEnded = "Request ended (";
  // Uses the last occurrence. "Request ended (timeout)" adds one poll and one "timeout" failure,
  // while "success" adds only a poll. An empty status, or one over 64 characters, is ignored.
  const size_t at = text.rfind(kEnded);
  if (at == std::string::npos) return;
  const size_t from = at + kEnded.size();
  const size_t close = text.find(')', from);
  if (close == std::string::npos || close == from || close - from > 64) return;
  ++Polls;
  const std::string status = text.substr(from, close - from);
  if (status != "success") ++Failures[status];
}

HostRunner::HostRunner(RunArgs args, RunnerOptions options, FILE* rows, std::function<void(const std::string&)> log)
    : Args_(std::move(args)), Options_(options), Rows_(rows), Log_(std::move(log)) {
  // Writer_ is left null only when publishing without --rows, so rows then go only to the spool.
  if (Args_.Publish && !Args_.RowsGiven) Writer_.reset();
  else if (Args_.Rows == RowFormat::Csv) Writer_ = std::make_unique<CsvWriter>();
  else Writer_ = std::make_unique<JsonLinesWriter>();
}

HostRunner::~HostRunner() {
  try {
    // Stop may throw through the plug-in or channels, and a destructor must not let that escape.
    Stop();
  } catch (...) {
  }
}

void HostRunner::Note(int level, const std::string& who, const std::string& text) {
  // The publisher thread also logs through Note, so calls to Log_ are serialised.
  std::lock_guard lock(LogMutex_);
  if (Log_) Log_(std::string(LevelWord(level)) + " " + who + ": " + text);
}

int HostRunner::StartPublishing() {
  const std::string dir = Args_.SpoolDir.empty() ? DefaultSpoolDir(Args_) : Args_.SpoolDir;
  try {
    Spool_ = std::make_unique<RowSpool>(dir, Args_.SpoolBytes, [this](const std::string& t) { Note(1, "host", t); });
  } catch (const SpoolError& e) {
    Note(0, "host", e.what());
    return 2;
  }
  MqttPublisher::Options o;
  o.Broker = Args_.Broker;
  Publisher_ = std::make_unique<MqttPublisher>(o, *Spool_, [this](int level, const std::string& t) { Note(level, "host", t); });
  std::string error;
  // On a broker failure both objects are dropped, so Stop finds no publisher to drain.
  if (!Publisher_->Start(error)) {
    Note(0, "host", error);
    Publisher_.reset();
    Spool_.reset();
    return 2;
  }
  return 0;
}

void HostRunner::WriteStats() {
  for (const Source& s : Sources_) Note(2, "host", s.Stats.Line(s.Arg.Id));
}

void HostRunner::Trace(HostTrace t) {
  if (OnTrace) OnTrace(t);
}

int HostRunner::Start() {
  // Configuration texts first: nothing is loaded when one of them is unreadable.
  std::vector<std::string> texts;
  // All configuration texts are read before anything else happens, so an unreadable file leaves no
  // side effects.
  for (const SourceArg& a : Args_.Sources) {
    std::string text, err;
    if (!ReadConfig(a.ConfigFile, text, err)) {
      Note(0, "host", err);
      return 1;
    }
    texts.push_back(std::move(text));
  }
  // The broker next: a bad one ends the start before any meter is read.
  if (Args_.Publish)
    if (const int rc = StartPublishing(); rc != 0) return rc;
  // Data source ids: numeric ids as they are, the others numbered from 1 around them.
  std::vector<uint32_t> used;
  Sources_.resize(Args_.Sources.size());
  for (size_t i = 0; i < Sources_.size(); ++i) {
    Sources_[i].Arg = Args_.Sources[i];
    // Example: sources "5", "m1", "1", "m2". Ids 5 and 1 are taken as they are, then m1 gets 2 and
    // m2 gets 3.
    if (NumericId(Sources_[i].Arg.Id, Sources_[i].DataSourceId)) used.push_back(Sources_[i].DataSourceId);
  }
  uint32_t next = 1;
  for (Source& s : Sources_) {
    if (s.DataSourceId) continue;
    while (std::find(used.begin(), used.end(), next) != used.end()) ++next;
    s.DataSourceId = next++;
    used.push_back(s.DataSourceId);
  }
  // Private settings files, readable by this user only (a configuration may hold passwords).
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/plugin-host.XXXXXX";
  if (!mkdtemp(dir.data())) {
    Note(0, "host", "cannot create a settings folder under " + std::string(tmp && *tmp ? tmp : "/tmp") + ": " +
                        std::strerror(errno));
    return 1;
  }
  WorkDir_ = dir;
  for (size_t i = 0; i < Sources_.size(); ++i) {
    Source& s = Sources_[i];
    s.IniFile = WorkDir_ + "/" + s.Arg.Id + ".ini";
    std::ofstream out(s.IniFile, std::ios::binary | std::ios::trunc);
    out << IniFileText("{" + s.Arg.Id + "}.Common", "Parser config", EncodeSettingText(texts[i]));
    out.close();
    // Checked after close so that errors while flushing the buffered text are caught too.
    if (!out) {
      Note(0, "host", "cannot write the settings file " + s.IniFile);
      return 1;
    }
  }

  try {
    Plugin_ = std::make_unique<PluginHost>(Args_.Plugin);
  } catch (const std::exception& e) {
    Note(0, "host", e.what());
    return 2;
  }
  // Only flags the sources whose host id matches; the logs are read later, by CollectLogs in Step.
  Plugin_->SetMessageHandler([this](uint32_t msg, uint32_t hostId) {
    if (msg != kMsgLogLines) return;
    for (Source& s : Sources_)
      if (s.Ref.HostID == hostId) s.LogPending = true;
  });
  // Started_ tells Stop to remove this handler again before the plug-in is destroyed.
  HostServices::Get().SetSendHandler([this](const SentData& d) { return RouteSend(d); });
  Started_ = true;

  const std::string registryPath = "\\Software\\plugin-host\\" + FileStem(Args_.Plugin);
  for (size_t i = 0; i < Sources_.size(); ++i) {
    Source& s = Sources_[i];
    HostParams p(ParamsMode::Native);
    p.Set("TEMPORARY-LOAD", plat::Variant(int32_t{0}));
    // The host id is the source index + 1, which is how the message handler and RouteSend find the
    // source again.
    const int32_t created = Plugin_->CreateInstanceFor(static_cast<uint32_t>(i + 1), &p, s.Ref);
    if (created != 0) {
      Note(0, "host", "CreatePluginInstance for " + s.Arg.Id + " failed (" + std::to_string(created) + ")");
      return 3;
    }
    const CommandOutcome load =
        Plugin_->Load(s.Ref, ParamsMode::Native, "EN",
                      {{"REGISTRY-PATH", plat::Variant(registryPath)},
                       {"INI-FILE", plat::Variant(s.IniFile)},
                       {"INI-SECTION-PREFIX", plat::Variant("{" + s.Arg.Id + "}")}});
    Trace({HostTrace::Kind::Command, s.Arg.Id, "LOAD", load.Code, {}});
    // Runs before the status check, so the plug-in's log lines about a failed "LOAD" are still
    // shown.
    CollectLogs(true);
    if (load.Code != 0) {
      Note(0, "host", "\"LOAD\" of " + s.Arg.Id + " failed (" + std::to_string(load.Code) + ")");
      return 3;
    }
    s.Loaded = true;
    // For example "2;m1;" followed by the channel's text.
    const std::string line = std::to_string(s.DataSourceId) + ";" + s.Arg.Id + ";" + s.Arg.Channel.Text();
    const int32_t state = Command(s, "SET-STATE",
                                  {{"DATA-SOURCES-IN-CFG", plat::Variant(line)}, {"RESULT", plat::Variant(int32_t{1})}},
                                  kStatesReading);
    CollectLogs(true);
    if (state != 0) {
      Note(0, "host", "\"SET-STATE\" of " + s.Arg.Id + " failed (" + std::to_string(state) + ")");
      return 3;
    }
  }
  // Channels are made only after every source is loaded, so no data reaches an instance that has
  // not had "SET-STATE".
  for (Source& s : Sources_) s.Chan = std::make_unique<Channel>(s.Arg.Channel, static_cast<ChannelEvents&>(*this), Options_.Timing);
  // Tick values in milliseconds; 0 means the limit is off.
  if (Args_.Seconds) Deadline_ = plat::GetTickCount64() + uint64_t{Args_.Seconds} * 1000;
  if (Args_.StatsSeconds) NextStats_ = plat::GetTickCount64() + uint64_t{Args_.StatsSeconds} * 1000;
  return 0;
}

int32_t HostRunner::Command(Source& s, const std::string& name, const NamedValues& in, uint8_t flags) {
  const CommandOutcome r = Plugin_->Command(s.Ref, name, in, ParamsMode::Native, flags);
  std::string label = name;
  // For example "EVENT PORT-OPEN", taking the first named value as the event type.
  if (name == "EVENT" && !in.empty()) label += " " + in.front().second.AsStringOrEmpty();
  Trace({HostTrace::Kind::Command, s.Arg.Id, label, r.Code, {}});
  return r.Code;
}

void HostRunner::RaiseEvent(Source& s, const std::string& type) {
  const int32_t rc =
      Command(s, "EVENT", {{"EVENT-TYPE", plat::Variant(type)}, {"PORTSTR", plat::Variant(s.Arg.Id)}});
  // Only negative answers are reported.
  if (rc < 0) Note(1, "host", s.Arg.Id + ": the plug-in answered " + std::to_string(rc) + " to \"" + type + "\"");
}

HostRunner::Source* HostRunner::SourceOf(const Channel& ch) {
  for (Source& s : Sources_)
    if (s.Chan.get() == &ch) return &s;
  return nullptr;
}

void HostRunner::OnOpen(Channel& ch) {
  // Events are suppressed before "LOAD" succeeded and once Stop has begun.
  if (Source* s = SourceOf(ch); s && s->Loaded && !Stopped_) RaiseEvent(*s, "PORT-OPEN");
}

void HostRunner::OnClose(Channel& ch, const std::string&) {
  if (Source* s = SourceOf(ch); s && s->Loaded && !Stopped_) RaiseEvent(*s, "PORT-CLOSE");
}

void HostRunner::OnNote(Channel& ch, int level, const std::string& text) {
  const Source* s = SourceOf(ch);
  Note(level, "host", (s ? s->Arg.Id + " " : std::string()) + text);
}

void HostRunner::OnData(Channel& ch, const uint8_t* bytes, size_t n) {
  Source* s = SourceOf(ch);
  if (!s || !s->Loaded || Stopped_) return;
  CallRec r;
  r.SetInstance(s->Ref.Instance);
  r.SetHostID(s->Ref.HostID);
  r.SetDataSourceID(s->DataSourceId);
  r.SetClientID(0);
  r.SetClientName(ch.PeerName());
  r.SetDataFlags(kDfForParser);
  // The params list and the result list live on this stack frame, so they are valid only during
  // the ProcessData call.
  HostParams params(ParamsMode::Native);
  r.SetParams(params.RecordValue());
  r.SetData(Slot{0, static_cast<int32_t>(n), 0, AddrOf(bytes)});
  lumo::TlumoParamsList out;
  r.SetResult(Slot{0, 0, kKindNativeList, AddrOf(&out)});
  const int32_t rc = Plugin_->ProcessData(r);
  // The raw packets of the call: the packet fields of the rows get their bytes from them.
  const std::string raw = PluginHost::TakeDataBlock(r);
  // The received bytes are copied only when tracing is on.
  if (OnTrace) Trace({HostTrace::Kind::Data, s->Arg.Id, {}, rc, std::string(reinterpret_cast<const char*>(bytes), n)});
  std::vector<Row> rows = ExtractRows(out);
  if (rows.empty()) return;
  // Packet bytes are restored from the call's raw packets before any writer sees the rows.
  RecoverPacketBytes(rows, raw);
  s->Stats.Rows += rows.size();
  if (Writer_) {
    std::string text;
    for (const Row& row : rows) Writer_->Write(row, text);
    WriteRows(text);
  }
  if (Spool_) {
    const std::string topic = Args_.Broker.Topic + "/" + s->Arg.Id;
    for (const Row& row : rows) {
      std::string json;
      PublishWriter_.Write(row, json);
      json.pop_back();  // the line end
      Spool_->Append(topic, json);
    }
    if (Publisher_) Publisher_->Wake();
  }
}

void HostRunner::WriteRows(const std::string& text) {
  if (text.empty() || !Rows_) return;
  // After the first failed write, rows are no longer written and Run's loop ends on the stop
  // request.
  if (std::fwrite(text.data(), 1, text.size(), Rows_) != text.size() || std::fflush(Rows_) != 0) {
    Rows_ = nullptr;
    StopRequested_ = true;
    Note(1, "host", "standard output is closed; stopping");
  }
}

int32_t HostRunner::RouteSend(const SentData& d) {
  Source* s = nullptr;
  for (Source& c : Sources_)
    if (c.Ref.HostID == d.HostID && c.DataSourceId == d.DataSourceID) s = &c;
  int32_t rc = kSendRefused;
  if (s && s->Chan) {
    uint32_t baud = 0;
    // Port commands are never refused by --fail-sends. Refusals alternate between kSendRefused and
    // kSendClosed, starting with kSendRefused.
    if (Args_.FailSends > 0 && !ParsePortCommand(d.Bytes, baud) &&
        std::uniform_real_distribution<double>(0, 1)(FailRandom_) < Args_.FailSends) {
      rc = FailClosed_ ? kSendClosed : kSendRefused;
      FailClosed_ = !FailClosed_;
      Note(2, "host", s->Arg.Id + " refused a send (" + std::to_string(rc) + ")");
    } else if (ParsePortCommand(d.Bytes, baud)) {
      // A port command is answered with its full byte count and applied only while the channel is
      // open; otherwise the answer is kSendClosed.
      rc = s->Chan->IsOpen() ? static_cast<int32_t>(d.Bytes.size()) : kSendClosed;
      if (rc > 0) s->Chan->PortCommand(baud);
    } else {
      rc = s->Chan->Send(d.Bytes);
    }
  }
  if (OnTrace) Trace({HostTrace::Kind::Send, s ? s->Arg.Id : std::string(), {}, rc, d.Bytes});
  return rc;
}

void HostRunner::CollectLogs(bool all) {
  if (!Plugin_) return;
  for (Source& s : Sources_) {
    // With all == false only flagged instances are read, and freed instances (Instance 0) are
    // always skipped.
    if (!s.Ref.Instance || !(all || s.LogPending)) continue;
    s.LogPending = false;
    try {
      for (const LogLine& l : Plugin_->CollectLog(s.Ref)) {
        s.Stats.CountLog(l.Text);
        Note(l.Level, s.Arg.Id, l.Text);
      }
    } catch (const std::exception& e) {
      Note(1, "host", s.Arg.Id + ": " + e.what());
    }
  }
}

void HostRunner::Step(uint32_t maxWaitMs) {
  if (!Started_ || Stopped_) return;
  uint64_t now = plat::GetTickCount64();
  for (Source& s : Sources_) s.Chan->Advance(now);

  std::vector<pollfd> fds;
  std::vector<size_t> owner;
  // The wait is the smallest of the caller's limit, MaxPollMs, the next plug-in timer, the
  // deadlines and each channel's wake time. Example: 50, 50 and a timer due in 10 give 10. Pending
  // messages make it 0.
  uint64_t wait = std::min<uint64_t>(maxWaitMs, Options_.MaxPollMs);
  wait = std::min(wait, plat::NextTimerDueInMs());
  if (plat::HasPendingMessages()) wait = 0;
  if (Deadline_) wait = std::min(wait, Deadline_ > now ? Deadline_ - now : 0);
  if (NextStats_) wait = std::min(wait, NextStats_ > now ? NextStats_ - now : 0);
  for (size_t i = 0; i < Sources_.size(); ++i) {
    Channel& ch = *Sources_[i].Chan;
    wait = std::min(wait, ch.NextWakeMs(now));
    if (ch.Fd() >= 0 && ch.PollEvents()) {
      fds.push_back(pollfd{ch.Fd(), ch.PollEvents(), 0});
      owner.push_back(i);
    }
  }
  // With no descriptors this only sleeps for the wait.
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
  now = plat::GetTickCount64();
  if (n > 0)
    for (size_t k = 0; k < fds.size(); ++k) Sources_[owner[k]].Chan->HandleIo(fds[k].revents, now);
  plat::PumpMessages();
  now = plat::GetTickCount64();
  // Runs after PumpMessages, so what the plug-in queued while handling its messages leaves in the
  // same pass.
  for (Source& s : Sources_) s.Chan->Flush(now);
  CollectLogs(false);
  if (NextStats_ && now >= NextStats_) {
    WriteStats();
    NextStats_ = now + uint64_t{Args_.StatsSeconds} * 1000;
  }
  if (Deadline_ && now >= Deadline_) StopRequested_ = true;
}

int HostRunner::Run(const volatile std::sig_atomic_t* stop) {
  while (!StopRequested_ && !(stop && *stop)) Step(Options_.MaxPollMs);
  // Run always returns 0; failures are reported through the log.
  Stop();
  return 0;
}

void HostRunner::FlushBeforeClose() {
  // Gives queued output up to FlushAtStopMs to leave, waiting for writability in slices of at most
  // 20 ms. It returns early when no open channel holds queued bytes.
  const uint64_t until = plat::GetTickCount64() + Options_.FlushAtStopMs;
  for (;;) {
    uint64_t now = plat::GetTickCount64();
    std::vector<pollfd> fds;
    std::vector<Channel*> chans;
    bool pending = false;
    for (Source& s : Sources_) {
      if (!s.Chan || !s.Chan->IsOpen() || s.Chan->QueuedBytes() == 0) continue;
      pending = true;
      s.Chan->Flush(now);
      if (s.Chan->IsOpen() && s.Chan->QueuedBytes() && s.Chan->Fd() >= 0) {
        fds.push_back(pollfd{s.Chan->Fd(), POLLOUT, 0});
        chans.push_back(s.Chan.get());
      }
    }
    if (!pending || now >= until) return;
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<uint64_t>(until - now, 20)));
  }
}

void HostRunner::RemoveSettings() {
  for (Source& s : Sources_)
    if (!s.IniFile.empty()) ::unlink(s.IniFile.c_str());
  // rmdir only succeeds once the folder is empty. Neither result is checked.
  if (!WorkDir_.empty()) ::rmdir(WorkDir_.c_str());
  WorkDir_.clear();
}

void HostRunner::Stop() {
  if (Stopped_) return;
  Stopped_ = true;
  if (Plugin_) {
    for (Source& s : Sources_) {
      if (!s.Ref.Instance) continue;
      // "UNLOAD" is sent while the channels are still open, and the instance's last log lines are
      // collected before it is freed.
      if (s.Loaded) {
        Command(s, "UNLOAD", {{"INI-FILE", plat::Variant(s.IniFile)}});
        s.Loaded = false;
      }
      CollectLogs(true);
      Plugin_->FreeInstance(s.Ref);
      // A zero Instance makes CollectLogs and later passes skip this source.
      s.Ref.Instance = 0;
    }
  }
  FlushBeforeClose();
  for (Source& s : Sources_)
    if (s.Chan) s.Chan->Stop();
  // Removed before the library is unloaded, so no send is routed to a freed runner.
  if (Started_) HostServices::Get().SetSendHandler(nullptr);
  Plugin_.reset();  // unload notice, library unloaded
  RemoveSettings();
  if (Publisher_) {
    Publisher_->Stop(Options_.PublishAtStopMs);
    if (Spool_ && Spool_->Count())
      Note(2, "host", std::to_string(Spool_->Count()) + " rows stay in the spool " + Spool_->Dir() +
                          " for the next start");
  }
  Publisher_.reset();
  Spool_.reset();
}

}  // namespace host
