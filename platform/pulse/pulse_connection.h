// PulseConnection: one PulseAudio client connection, a pa_context on its own pa_threaded_mainloop,
// opened per device open or per device query (never shared between devices).
// - The constructor connects (PA_CONTEXT_NOAUTOSPAWN: the engine never starts a server) and waits
//   up to the step bound for READY; it throws PulseError ("Connection refused", "Timeout"...) or
//   PulseStopped. server empty = libpulse's default (PULSE_SERVER, then the user's socket).
// - The main-loop thread carries thread_name (cut to the OS limit) and, when realtime is set,
//   raises itself to ProAudio from its first callback: it is the thread that moves the data.
// - Locking: every pa_* call on our side holds a Lock; libpulse's callbacks run on the main-loop
//   thread with the lock held and only Notify. pa_threaded_mainloop_wait has no time-out, so Wait
//   drops the lock and waits on our own condition variable in slices of at most 50 ms, looking at
//   the deadline and the stop flag between slices.
// - Teardown (destructor, owner thread, no Lock held, every stream already destroyed) disconnects
//   and stops the main loop; it does not wait for the server, so a frozen daemon cannot hold it.
// Threads: one owner thread; Notify from libpulse callbacks.
#pragma once

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pulse/pulse_device_info.h"

namespace brenic::platform {

class PulseConnection {
 public:
  static constexpr std::chrono::milliseconds kStepTimeout{2000};
  using Clock = std::chrono::steady_clock;

  // Holds the main loop's (recursive) lock for its scope.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // stop: may be null; when it reads true every wait throws PulseStopped.
  PulseConnection(const std::string& server, const std::string& thread_name, bool realtime,
                  const std::atomic<bool>* stop, std::chrono::milliseconds step_timeout = kStepTimeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* Context() const { return context_; }
  std::chrono::milliseconds StepTimeout() const { return step_timeout_; }
  // Lock held: pa_context_errno.
  int LastErrorCode() const;

  // Lock held: waits until ready() is true (true), or the deadline passes (false). Throws
  // PulseStopped when the stop flag is set, and PulseError when the connection fails meanwhile.
  bool Wait(const std::function<bool()>& ready, Clock::time_point deadline);
  // From libpulse callbacks (or any thread): wakes Wait.
  void Notify();

  // Each takes the lock itself and waits up to the step bound; throws PulseError ("No such
  // entity" for an unknown name, "Timeout") or PulseStopped.
  PulseServerInfo ServerInfo();
  PulseDeviceInfo Source(const std::string& name);
  PulseDeviceInfo Sink(const std::string& name);
  std::vector<PulseDeviceInfo> Sources();
  std::vector<PulseDeviceInfo> Sinks();

  // Called by the layer's callbacks on the main-loop thread.
  void OnContextState();

 private:
  struct Query;
  void Teardown() noexcept;
  // Lock held: runs op (may be null on a failed request) to its end within the step bound.
  void Finish(pa_operation* op, Query& query);

  const std::atomic<bool>* stop_;
  const std::chrono::milliseconds step_timeout_;
  const bool realtime_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool raised_ = false;  // main-loop thread only: priority applied

  std::mutex notify_mu_;
  std::condition_variable notify_cv_;
  uint64_t generation_ = 0;  // guarded by notify_mu_; bumped by every Notify
};

}  // namespace brenic::platform
