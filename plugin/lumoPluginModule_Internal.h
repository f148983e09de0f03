// Module-internal operations shared by the entry points, the registry and the commands.
#pragma once

#include <cstdint>
#include <vector>

class TlumoPlugin;

namespace lumo {

bool RegistryExists();
// A new instance handle: a counter that is never reused while the library is loaded (so a stale handle
// can never come to name a later instance, even one built in the freed memory of the old); 0 once the
// counter is used up.
uint32_t NewInstanceHandle();
// Adds a constructed instance; false when the registry is gone.
bool AddInstance(TlumoPlugin* p);
// Takes the instance with that handle out of the registry (without destroying it); null when unknown.
TlumoPlugin* RemoveInstance(uint32_t handle);
// Destroys an instance taken out of the registry: at once when no call is in flight (waiting up to
// waitMs for calls on other threads, dispatching the calling thread's messages meanwhile), otherwise
// when the last call leaves. Returns -3 when the destruction hook raised, else 0.
int32_t FreeInstance(TlumoPlugin* p, uint32_t waitMs);
// Destruction hook and delete, errors swallowed.
void DestroyInstance(TlumoPlugin* p);
// Takes the shutdown procedure list out of its global (owner receives it; null when there was none).
std::vector<void (*)()>* TakeShutdownList(void** owner);
// Runs every procedure in registration order (errors swallowed) and frees the list.
void RunShutdownList(void* owner);

}  // namespace lumo
