/*
 * Drives one loaded plug-in through its entry points, each call built as a CallRec carrying
 * instance handle and host id. The constructor binds a message window to this object. WindowProc
 * counts the plug-in's notifications and forwards them. CreateInstance keeps the handle that
 * Command, Load, ProcessData and log collection use by default; the InstanceRef overloads address
 * other instances. Commands pass a HostParams with COMMAND and RESULT and read RESULT back.
 * CollectLog grows its buffer when the plug-in reports a longer log, and ParseLogText splits the
 * text into leveled UTF-8 lines. The destructor frees the instance, sends the unload notice and
 * destroys the window.
 */
#include "tools/plugin-host/PluginHost.h"

#include "platform/CodePage.h"
#include "platform/HostMemory.h"
#include "platform/Module.h"

namespace host {

namespace {

// Largest log text the host accepts from one GetLogEx call.
constexpr uint32_t kMaxLogBytes = 64u << 20;
// First guess for the log buffer; CollectLog grows it from the length the plug-in reports.
constexpr int32_t kFirstLogBuffer = 4096;

}  // namespace

std::vector<LogLine> ParseLogText(const std::string& ansi) {
  std::vector<LogLine> lines;
  size_t pos = 0;
  while (pos < ansi.size()) {
    size_t end = ansi.find("\r\n", pos);
    if (end == std::string::npos) end = ansi.size();
    std::string raw = ansi.substr(pos, end - pos);
    // Skips the CR LF. For the last line, pos passes the end, so a trailing CR LF adds no empty
    // line.
    pos = end + 2;
    LogLine l;
    // Bytes 1..3 map to levels 0..2. For example, "\x01Disk full" gives level 0 "Disk full";
    // "plain" keeps level -1.
    if (!raw.empty() && raw[0] >= 1 && raw[0] <= 3) {
      l.Level = raw[0] - 1;
      raw.erase(0, 1);
    }
    l.Text = plat::AnsiToUtf8(raw);
    lines.push_back(std::move(l));
  }
  return lines;
}

PluginHost::PluginHost(const std::string& pluginPath, uint32_t hostId) : Lib_(pluginPath), HostID_(hostId) {
  Window_ = plat::CreateMessageWindow(&PluginHost::WindowProc, this);
  // A host without its window cannot receive the plug-in's notices, so construction fails
  // outright.
  if (!Window_) throw HostError("cannot create the host's message window");
}

PluginHost::~PluginHost() {
  try {
    // The instance is freed before the library-wide unload notice. Exceptions are swallowed
    // because a destructor must not throw.
    if (Instance_) FreeInstance();
    SendUnloadNotice();
  } catch (...) {
  }
  if (Window_) plat::DestroyMessageWindow(Window_);
}

plat::LRESULT PluginHost::WindowProc(void* ctx, plat::WindowHandle, uint32_t msg, plat::WPARAM wp, plat::LPARAM) {
  auto* self = static_cast<PluginHost*>(ctx);
  if (msg == kMsgLogLines) ++self->LogNotices_;
  if (msg == kMsgOptionsChanged) ++self->OptionNotices_;
  // The counters are updated before the handler, so a handler sees its own notice counted.
  if (self->MessageHandler_) self->MessageHandler_(msg, static_cast<uint32_t>(wp));
  return 0;
}

uint32_t PluginHost::HostModuleHandle() const { return AddrOf(plat::GetModuleHandleByName("")); }

CallRec PluginHost::NewRecord() const {
  CallRec r;
  r.SetInstance(Instance_);
  r.SetHostID(HostID_);
  return r;
}

int32_t PluginHost::CreateInstance(const HostParams* params) {
  InstanceRef made;
  const int32_t rc = CreateInstanceFor(HostID_, params, made);
  // On failure the previously kept handle stays unchanged.
  if (rc == 0) Instance_ = made.Instance;
  return rc;
}

int32_t PluginHost::CreateInstanceFor(uint32_t hostId, const HostParams* params, InstanceRef& out) {
  CallRec r;
  r.SetHostID(hostId);
  if (params) r.SetParams(params->RecordValue());
  const int32_t rc = Entry().CreatePluginInstance(r.Raw());
  // The instance is read back only on success, so a failed call yields Instance 0.
  out = InstanceRef{rc == 0 ? r.Instance() : 0, hostId};
  return rc;
}

int32_t PluginHost::FreeInstance() {
  const InstanceRef own = Own();
  // The handle is cleared before the call, so a failing or throwing free still forgets it and the
  // destructor does not free it again.
  Instance_ = 0;
  return FreeInstance(own);
}

int32_t PluginHost::FreeInstance(const InstanceRef& target) {
  CallRec r;
  r.SetInstance(target.Instance);
  r.SetHostID(target.HostID);
  return Entry().FreePluginInstance(r.Raw());
}

int32_t PluginHost::SendUnloadNotice() {
  CallRec r;
  // Carries no instance or host id; only the data slot marks it as the unload notice.
  r.SetData(Slot{0, 0, kKindUnloadNotice, kUnloadNoticeCode});
  return Entry().FreePluginInstance(r.Raw());
}

std::optional<ModuleInfo> PluginHost::GetModuleInfo() {
  CallRec r = NewRecord();
  uint32_t required = 0;
  Entry().GetModuleInfo(r.Raw(), nullptr, &required);
  // The first call only reports a size. Sizes below the header or above kMaxLogBytes are rejected
  // before allocating.
  if (required < kModuleInfoHeaderSize || required > kMaxLogBytes) return std::nullopt;
  std::vector<uint8_t> buf(required, 0);
  // The buffer's first four bytes carry its own size to the second call.
  std::memcpy(buf.data(), &required, 4);
  uint32_t again = 0;
  if (Entry().GetModuleInfo(r.Raw(), buf.data(), &again) != 1) return std::nullopt;
  return DecodeModuleInfo(buf);
}

CommandOutcome PluginHost::Command(const std::string& name, const NamedValues& inputs, ParamsMode mode,
                                   uint8_t dataFlags) {
  return Command(Own(), name, inputs, mode, dataFlags);
}

CommandOutcome PluginHost::Command(const InstanceRef& target, const std::string& name, const NamedValues& inputs,
                                   ParamsMode mode, uint8_t dataFlags) {
  HostParams p(mode);
  p.Set("COMMAND", plat::Variant(name));
  bool hasResult = false;
  for (const auto& [n, v] : inputs) {
    p.Set(n, v);
    // The check is case-insensitive, so a caller's "result" input is not followed by a second
    // RESULT entry.
    hasResult = hasResult || lumo::AnsiLowerCase(n) == "result";
  }
  // RESULT is always present, so the plug-in has a value to fill and the read after the call finds
  // it.
  if (!hasResult) p.Set("RESULT", plat::Variant::Null());
  CallRec r;
  r.SetInstance(target.Instance);
  r.SetHostID(target.HostID);
  r.SetDataFlags(dataFlags);
  r.SetParams(p.RecordValue());
  CommandOutcome out;
  out.Code = Entry().ExecutePluginCommand(r.Raw());
  out.Result = p.Get("RESULT");
  return out;
}

CommandOutcome PluginHost::Load(ParamsMode mode, const std::string& language, const NamedValues& extra) {
  return Load(Own(), mode, language, extra);
}

CommandOutcome PluginHost::Load(const InstanceRef& target, ParamsMode mode, const std::string& language,
                                const NamedValues& extra) {
  NamedValues in = {
      {"LANGUAGE", plat::Variant(language)},
      {"HANDLE", plat::Variant(static_cast<int32_t>(HostModuleHandle()))},
      {"APPLICATION-NAME", plat::Variant("plugin-host")},
      {"MSG-PROC-HANDLE", plat::Variant(static_cast<int32_t>(Window_))},
  };
  // Extra values are appended after the four standard ones.
  in.insert(in.end(), extra.begin(), extra.end());
  return Command(target, "LOAD", in, mode);
}

int32_t PluginHost::ProcessData(CallRec& rec) {
  if (rec.Instance() == 0) rec.SetInstance(Instance_);
  return Entry().ProcessData(rec.Raw());
}

std::string PluginHost::TakeDataBlock(CallRec& rec) {
  Slot d = rec.Data();
  // Only a host block with a non-zero address is taken; any other slot yields empty without
  // freeing.
  if (d.Kind != kKindHostBlock || d.Value == 0) return {};
  void* block = PtrOf<void>(d.Value);
  const uint32_t have = HostMemSize(block);
  // The copy is bounded by the block's real size. Size 100 on a 64-byte block copies 64; a
  // negative size copies nothing.
  const uint32_t n = d.Size < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(d.Size), have);
  std::string bytes(static_cast<const char*>(block), n);
  HostMemFree(block);
  // The slot is cleared after freeing, so a second call returns empty instead of freeing the block
  // again.
  d.Value = 0;
  d.Size = 0;
  rec.SetData(d);
  return bytes;
}

LogCall PluginHost::GetLogRaw(int32_t capacity) { return GetLogRaw(Own(), capacity); }

LogCall PluginHost::GetLogRaw(const InstanceRef& target, int32_t capacity) {
  // One spare zero byte is added, and a negative capacity allocates as 0.
  std::vector<char> buf(static_cast<size_t>(std::max(capacity, 0)) + 1, 0);
  CallRec r;
  r.SetInstance(target.Instance);
  r.SetHostID(target.HostID);
  r.SetData(Slot{0, capacity, 0, AddrOf(buf.data())});
  LogCall c;
  c.Returned = Entry().GetLogEx(r.Raw());
  c.Result = r.Result();
  // Bytes are kept only for a positive return within capacity; any other return leaves Bytes
  // empty.
  if (c.Returned > 0 && c.Returned <= capacity) c.Bytes.assign(buf.data(), static_cast<size_t>(c.Returned));
  return c;
}

std::vector<LogLine> PluginHost::CollectLog() { return CollectLog(Own()); }

std::vector<LogLine> PluginHost::CollectLog(const InstanceRef& target) {
  int32_t cap = kFirstLogBuffer;
  // The log may grow between the calls, so retry a few times with the reported length.
  for (int attempt = 0; attempt < 4; ++attempt) {
    LogCall c = GetLogRaw(target, cap);
    if (c.Returned > 0) return ParseLogText(c.Bytes);
    // A non-positive return with no status above the buffer size means the log is empty.
    if (c.Result.Kind != kKindStatus || c.Result.Value <= static_cast<uint32_t>(cap)) return {};
    if (c.Result.Value > kMaxLogBytes) throw HostError("plug-in log larger than the host accepts");
    // Example: a status of 10000 after a 4096-byte try retries with 14096 bytes.
    cap = static_cast<int32_t>(c.Result.Value) + 4096;
  }
  // After four tries that keep reporting larger lengths, the log is given up as empty.
  return {};
}

size_t PluginHost::Pump() { return plat::PumpMessages(); }

}  // namespace host
