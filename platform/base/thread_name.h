// Thread names. The OS keeps 15 bytes (pthread_setname_np fails with ERANGE at 16), so the OS
// name is cut at a UTF-8 boundary while the full name stays in our own registry for diagnostics.
// Any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenic::platform {

constexpr size_t kOsThreadNameBytes = 15;

// The longest prefix of name that fits 15 bytes without splitting a UTF-8 sequence.
std::string CutThreadName(std::string_view name);
// Names the calling thread (OS name cut, full name registered). Returns 0 or the OS error.
int SetCurrentThreadName(std::string_view full_name);
// Forgets the calling thread's registry entry (done by the thread wrapper at thread exit).
void UnregisterCurrentThread();
// The kernel thread id (gettid) of the calling thread.
int CurrentThreadId();
// The full name registered for a thread id, or empty.
std::string ThreadFullName(int tid);
// Every registered (tid, full name), for diagnostics.
std::vector<std::pair<int, std::string>> RegisteredThreads();

}  // namespace brenic::platform
