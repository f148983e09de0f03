// The services this host offers back to a plug-in: the five functions the plug-in looks up by name
// in the host's module, and a record of what the plug-in sent through them.
//
// Only Vantor_SendDataEx is called by plug-ins; its seven 32-bit arguments are, in order:
//   host id of the instance, data source id, byte count, 0, 0x81, address of the bytes, client id
// and it returns the byte count queued, or a negative value (-12: the data source's channel is closed).
// The other four functions exist so the plug-in's lookup succeeds; they count calls and answer -1.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// One call of the send function, as received.
struct SentData {
  uint32_t HostID = 0;
  uint32_t DataSourceID = 0;
  int32_t Count = 0;
  uint32_t Reserved = 0;
  uint32_t Flags = 0;
  std::string Bytes;  // copy of the Count bytes (empty for a null address or negative count)
  uint32_t ClientID = 0;
};

// Process-wide record of the host functions' traffic. Thread-safe.
class HostServices {
 public:
  static HostServices& Get();

  std::vector<SentData> Sent() const;
  void ClearSent();
  // Answer of later send calls; by default the byte count (everything queued).
  void SetSendAnswer(std::function<int32_t(const SentData&)> answer);
  // A host that delivers what is sent (instead of recording it) installs its handler here; while
  // one is set, sends are passed to it and not recorded. Empty restores recording.
  void SetSendHandler(std::function<int32_t(const SentData&)> handler);
  int OtherCalls() const;

  // Bound on the bytes copied from one send call; a plug-in cannot make the host copy more.
  static constexpr int32_t kMaxSendBytes = 1 << 20;

  int32_t OnSend(SentData d);
  void OnOtherCall();

 private:
  mutable std::mutex Lock_;
  std::vector<SentData> Sent_;
  std::function<int32_t(const SentData&)> Answer_;
  std::function<int32_t(const SentData&)> Handler_;
  int Other_ = 0;
};

}  // namespace host

#define HOST_EXPORT extern "C" __attribute__((visibility("default"), stdcall))
HOST_EXPORT int32_t Vantor_SendDataEx(uint32_t hostId, uint32_t dataSourceId, int32_t count, uint32_t reserved,
                                      uint32_t flags, const void* bytes, uint32_t clientId);
HOST_EXPORT int32_t Vantor_SendNotify();
HOST_EXPORT int32_t Vantor_DataSourceData();
HOST_EXPORT int32_t Vantor_DataSourceState();
HOST_EXPORT int32_t Vantor_ManageDynForm();
