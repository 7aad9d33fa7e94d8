/*
 * Runs a worker thread that drains a fixed ring of (program, preview) pairs into the handler. Post
 * fills the ring under the shared mutex and wakes the worker; Dispose sets stop and wakes it so
 * the loop ends.
 */
#include "host/program_events.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace brenic::engine::host {

struct ProgramEvents::Shared {
  explicit Shared(Handler h) : handler(std::move(h)) {}

  const Handler handler;
  std::mutex mu;
  std::condition_variable wake;
  std::array<std::pair<std::string, std::string>, kCapacity> ring;  // guarded by mu
  int head = 0;                                                     // guarded by mu
  int count = 0;                                                    // guarded by mu
  bool stop = false;                                                // guarded by mu

  void Run() {
    std::unique_lock lock(mu);
    while (!stop) {
      wake.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop || count > 0; });
      // Stop is checked before each entry, so entries still queued when Dispose runs are dropped,
      // not handled.
      while (!stop && count > 0) {
        // The exchange empties the slot so the ring keeps no stale strings. The lock is released
        // before the handler runs so that Post never waits on it.
        std::pair<std::string, std::string> entry = std::exchange(ring[head], {});
        head = (head + 1) % kCapacity;
        --count;
        lock.unlock();
        try {
          handler(entry.first, entry.second);
        } catch (...) {
          // A failing handler loses this change only.
        }
        lock.lock();
      }
    }
  }
};

ProgramEvents::ProgramEvents(Handler handler) : shared_(std::make_shared<Shared>(std::move(handler))) {
  thread_ = platform::Thread("program-events", [shared = shared_] { shared->Run(); });
}

ProgramEvents::~ProgramEvents() { Dispose(); }

void ProgramEvents::Post(const std::string& program, const std::string& preview) {
  {
    std::lock_guard lock(shared_->mu);
    // When full, the oldest entry is dropped by advancing head: head 5 with count 64 becomes head
    // 6, count 63, and the new entry lands at (6+63)%64 = 5.
    if (shared_->count == kCapacity) {
      shared_->head = (shared_->head + 1) % kCapacity;
      --shared_->count;
    }
    auto& slot = shared_->ring[(shared_->head + shared_->count) % kCapacity];
    slot.first = program;
    slot.second = preview;
    ++shared_->count;
  }
  shared_->wake.notify_one();
}

bool ProgramEvents::Dispose(std::chrono::milliseconds join) {
  // A repeated call does not wait again; it only reports whether the thread has ended.
  if (std::exchange(disposed_, true)) return !thread_.Running();
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  return thread_.Join(join);
}

bool ProgramEvents::Join(std::chrono::milliseconds timeout) { return thread_.Join(timeout); }

}  // namespace brenic::engine::host
