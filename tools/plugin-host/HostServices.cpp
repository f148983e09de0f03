/*
 * Process-wide singleton that receives the plug-in's exported host calls, with all state guarded
 * by Lock_. A send goes to the installed handler, which is the runner's RouteSend while it is
 * started. Without a handler the send is recorded in Sent_ and answered by Answer_, or else with
 * its byte count. The other exports are only counted.
 */
#include "tools/plugin-host/HostServices.h"

namespace host {

HostServices& HostServices::Get() {
  static HostServices s;
  return s;
}

std::vector<SentData> HostServices::Sent() const {
  std::lock_guard g(Lock_);
  return Sent_;
}

void HostServices::ClearSent() {
  std::lock_guard g(Lock_);
  Sent_.clear();
  Other_ = 0;
}

void HostServices::SetSendAnswer(std::function<int32_t(const SentData&)> answer) {
  std::lock_guard g(Lock_);
  Answer_ = std::move(answer);
}

void HostServices::SetSendHandler(std::function<int32_t(const SentData&)> handler) {
  std::lock_guard g(Lock_);
  Handler_ = std::move(handler);
}

int HostServices::OtherCalls() const {
  std::lock_guard g(Lock_);
  return Other_;
}

int32_t HostServices::OnSend(SentData d) {
  std::function<int32_t(const SentData&)> handler;
  {
    std::lock_guard g(Lock_);
    handler = Handler_;
  }
  // The handler is copied under the lock and called outside it, so it can be replaced concurrently
  // without being destroyed mid-call.
  if (handler) return handler(d);  // outside the lock: the handler may take its own
  std::lock_guard g(Lock_);
  // Example: no handler, no answer and Count 5 give 5, and the send is recorded.
  const int32_t r = Answer_ ? Answer_(d) : d.Count;
  Sent_.push_back(std::move(d));
  return r;
}

void HostServices::OnOtherCall() {
  std::lock_guard g(Lock_);
  ++Other_;
}

}  // namespace host

// The plug-in calls these across the binary interface: nothing may escape as an exception.
HOST_EXPORT int32_t Vantor_SendDataEx(uint32_t hostId, uint32_t dataSourceId, int32_t count, uint32_t reserved,
                                      uint32_t flags, const void* bytes, uint32_t clientId) {
  try {
    host::SentData d;
    d.HostID = hostId;
    d.DataSourceID = dataSourceId;
    d.Count = count;
    d.Reserved = reserved;
    d.Flags = flags;
    d.ClientID = clientId;
    // A count outside 0..kMaxSendBytes, or a positive count with null bytes, gives -1 and is not
    // recorded. A count of 0 passes on empty bytes.
    if (count < 0 || count > host::HostServices::kMaxSendBytes) return -1;
    if (bytes && count > 0) d.Bytes.assign(static_cast<const char*>(bytes), static_cast<size_t>(count));
    else if (count > 0) return -1;
    return host::HostServices::Get().OnSend(std::move(d));
  } catch (...) {
    return -1;
  }
}

// Each of these exports only counts the call and always answers -1.
#define HOST_OTHER(name)                          \
  HOST_EXPORT int32_t name() {                    \
    try {                                         \
      host::HostServices::Get().OnOtherCall();    \
    } catch (...) {                               \
    }                                             \
    return -1;                                    \
  }
HOST_OTHER(Vantor_SendNotify)
HOST_OTHER(Vantor_DataSourceData)
HOST_OTHER(Vantor_DataSourceState)
HOST_OTHER(Vantor_ManageDynForm)
