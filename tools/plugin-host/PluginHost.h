// One plug-in file driven by this host: the loaded library, at most one instance of it, the host's
// message window and the instance's collected log.
//
// The host talks to the plug-in only through the eight entry points and the call record. Typical use:
//
//   PluginHost h(path);                      // load the file, resolve the entry points, open a window
//   h.CreateInstance();                       // CreatePluginInstance
//   h.Load(ParamsMode::Native);               // "LOAD" with host handle, window, language
//   auto r = h.Command("ITEMS", {}, mode);    // any command; r.Code and the "RESULT" value
//   h.Pump();                                 // dispatch timers and notifications of this thread
//   auto lines = h.CollectLog();              // GetLogEx until the log is empty
//   // destructor: FreePluginInstance, unload notice, unload the file
//
// The window and the pumping belong to the thread that constructed the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Messages.h"
#include "platform/Variant.h"
#include "tools/plugin-host/HostCallRec.h"
#include "tools/plugin-host/HostParams.h"
#include "tools/plugin-host/PluginLibrary.h"

namespace host {

// Window messages a plug-in posts to the host's window.
inline constexpr uint32_t kMsgLogLines = 1809;
inline constexpr uint32_t kMsgOptionsChanged = 1812;

// One collected log line: level 0 errors, 1 warnings, 2 progress; text in UTF-8 without the level
// character. A line whose first byte is no level character gets level -1 and keeps all its text.
struct LogLine {
  int Level = -1;
  std::string Text;
  bool operator==(const LogLine&) const = default;
};

// Splits a GetLogEx text (ANSI, each line ended by CR LF) into lines.
std::vector<LogLine> ParseLogText(const std::string& ansi);

struct CommandOutcome {
  int32_t Code = 0;
  plat::Variant Result;  // the "RESULT" value after the call (empty when absent)
};

// Result of one raw GetLogEx call.
struct LogCall {
  int32_t Returned = 0;
  Slot Result;
  std::string Bytes;  // the bytes copied into the buffer (Returned of them)
};

// One instance of the loaded plug-in as the host addresses it.
struct InstanceRef {
  uint32_t Instance = 0;
  uint32_t HostID = 0;
};

class PluginHost {
 public:
  explicit PluginHost(const std::string& pluginPath, uint32_t hostId = 1);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  const EntryPoints& Entry() const { return Lib_.Entry(); }
  PluginLibrary& Library() { return Lib_; }
  uint32_t Instance() const { return Instance_; }
  uint32_t HostID() const { return HostID_; }
  plat::WindowHandle Window() const { return Window_; }
  // Handle of the host program handed to the plug-in as "HANDLE".
  uint32_t HostModuleHandle() const;

  // A record of the right size for this instance (Instance and HostID filled).
  CallRec NewRecord() const;

  // CreatePluginInstance; on success the handle is kept for later calls. params may be null.
  int32_t CreateInstance(const HostParams* params = nullptr);
  // A further instance with its own host id (for hosts that run several); the caller frees it.
  int32_t CreateInstanceFor(uint32_t hostId, const HostParams* params, InstanceRef& out);
  int32_t FreeInstance(const InstanceRef& target);
  // FreePluginInstance of the kept handle (the handle is forgotten whatever the answer).
  int32_t FreeInstance();
  // FreePluginInstance with the library unload notice.
  int32_t SendUnloadNotice();

  // GetModuleInfo with a null buffer for the size, then with a buffer of that size. Empty when the
  // plug-in refuses either call.
  std::optional<ModuleInfo> GetModuleInfo();

  // ExecutePluginCommand with "COMMAND" = name, the inputs, and "RESULT" (Null unless given).
  CommandOutcome Command(const std::string& name, const NamedValues& inputs, ParamsMode mode,
                         uint8_t dataFlags = 0);
  CommandOutcome Command(const InstanceRef& target, const std::string& name, const NamedValues& inputs,
                         ParamsMode mode, uint8_t dataFlags = 0);
  // "LOAD" with language, host module handle, application name and message window.
  CommandOutcome Load(ParamsMode mode, const std::string& language = "EN", const NamedValues& extra = {});
  CommandOutcome Load(const InstanceRef& target, ParamsMode mode, const std::string& language = "EN",
                      const NamedValues& extra = {});

  // ProcessData with the record as given (Instance filled in when zero).
  int32_t ProcessData(CallRec& rec);
  // Takes a kind-4 output block out of the Data slot: its bytes, and the block freed.
  static std::string TakeDataBlock(CallRec& rec);

  // One GetLogEx call with a buffer of `capacity` bytes.
  LogCall GetLogRaw(int32_t capacity);
  LogCall GetLogRaw(const InstanceRef& target, int32_t capacity);
  // Collects the whole log, growing the buffer when the plug-in reports a larger length.
  std::vector<LogLine> CollectLog();
  std::vector<LogLine> CollectLog(const InstanceRef& target);

  // Dispatches the messages of the calling thread; returns how many.
  size_t Pump();
  // Number of "log lines waiting" notifications the window received.
  int LogNotices() const { return LogNotices_.load(); }
  // Called on the window's thread for every message the plug-in sends to the host window
  // (message number, first parameter: the instance's host id).
  void SetMessageHandler(std::function<void(uint32_t msg, uint32_t wParam)> handler) {
    MessageHandler_ = std::move(handler);
  }

 private:
  static plat::LRESULT WindowProc(void* ctx, plat::WindowHandle w, uint32_t msg, plat::WPARAM wp, plat::LPARAM lp);

  PluginLibrary Lib_;
  uint32_t HostID_;
  uint32_t Instance_ = 0;
  plat::WindowHandle Window_ = 0;
  std::atomic<int> LogNotices_{0};
  std::atomic<int> OptionNotices_{0};
  std::function<void(uint32_t, uint32_t)> MessageHandler_;

  InstanceRef Own() const { return {Instance_, HostID_}; }
};

}  // namespace host
