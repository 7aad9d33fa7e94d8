/*
 * Keeps a process-wide map from kernel thread id to full thread name, guarded by one mutex, while
 * giving the OS only a 15-byte prefix cut at a UTF-8 boundary. A thread registers itself when it
 * sets its name and removes its entry when it unregisters. Lookups and snapshots copy the data
 * under the lock, so callers never hold references into the map.
 */
#include "platform/base/thread_name.h"

#include <pthread.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace brenic::platform {

namespace {

struct Registry {
  std::mutex mu;
  std::map<int, std::string> names;  // guarded by mu
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may outlive statics
  return *registry;
}

}  // namespace

std::string CutThreadName(std::string_view name) {
  if (name.size() <= kOsThreadNameBytes) return std::string(name);
  size_t cut = kOsThreadNameBytes;
  // Step back over continuation bytes (10xxxxxx) so the sequence at `cut` is dropped whole.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

int SetCurrentThreadName(std::string_view full_name) {
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mu);
    // The entry is written before the OS call and stays even when pthread_setname_np fails;
    // operator[] overwrites whatever an earlier thread with a reused tid left behind.
    registry.names[CurrentThreadId()] = std::string(full_name);
  }
  const std::string os_name = CutThreadName(full_name);
  return pthread_setname_np(pthread_self(), os_name.c_str());
}

void UnregisterCurrentThread() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  registry.names.erase(CurrentThreadId());
}

int CurrentThreadId() { return static_cast<int>(gettid()); }

std::string ThreadFullName(int tid) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  auto it = registry.names.find(tid);
  return it == registry.names.end() ? std::string() : it->second;
}

std::vector<std::pair<int, std::string>> RegisteredThreads() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  return {registry.names.begin(), registry.names.end()};
}

}  // namespace brenic::platform
