/*
 * Runs the console's writer thread over a bounded queue shared with Print. Print appends a line
 * under mu and wakes the thread; Run takes one line at a time and writes it with mu released, so
 * Print never waits on the descriptor. Finish sets closing, after which Run drains what is queued
 * and returns. A failed write marks the console broken, counts the waiting lines as dropped and
 * ends the thread.
 */
#include "host/console.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/base/fd_wait.h"

namespace brenic::engine::host {

struct Console::Shared {
  const int fd;
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;  // guarded by mu
  bool closing = false;           // guarded by mu: Finish has begun
  std::atomic<int64_t> dropped{0};
  std::atomic<bool> broken{false};

  Shared(int fd_in, std::size_t capacity_in) : fd(fd_in), capacity(capacity_in) {}

  // False once a write failed.
  bool WriteLine(const std::string& line) const {
    // Done only when the whole line reached the descriptor.
    return platform::WriteAll(fd, line.data(), line.size(), {}, 0) == platform::IoStatus::Done;
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return closing || !lines.empty(); });
      // Closing with lines left keeps writing until the queue is empty.
      if (lines.empty()) return;  // closing and drained
      std::string line = std::move(lines.front());
      lines.pop_front();
      // Released during the write so Print and Finish never wait on a blocked descriptor.
      lock.unlock();
      const bool ok = WriteLine(line);
      lock.lock();
      if (!ok) {
        broken.store(true);
        // The lines still queued count as dropped; the line whose write failed is not counted.
        dropped.fetch_add(static_cast<int64_t>(lines.size()));
        lines.clear();
      }
      if (!ok) return;
    }
  }
};

Console::Console(int fd, std::size_t capacity) : shared_(std::make_shared<Shared>(fd, capacity)) {
  // The thread captures its own copy of the shared state, so a thread still in write() after
  // Finish gives up keeps it alive.
  thread_ = platform::Thread("console", [shared = shared_] { shared->Run(); });
}

Console::~Console() { Finish(std::chrono::seconds(2)); }

void Console::Print(std::string line) {
  line += '\n';
  {
    std::lock_guard lock(shared_->mu);
    // With the default capacity 256, a line arriving while 256 wait is dropped.
    if (shared_->closing || shared_->broken.load() || shared_->lines.size() >= shared_->capacity) {
      shared_->dropped.fetch_add(1);
      return;
    }
    shared_->lines.push_back(std::move(line));
  }
  // Notified after the lock is released, so the woken thread does not block on it at once.
  shared_->cv.notify_all();
}

bool Console::Finish(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
  }
  shared_->cv.notify_all();
  // The thread ends only once the queue is empty or a write failed.
  return thread_.Join(timeout);
}

int64_t Console::Dropped() const { return shared_->dropped.load(); }
bool Console::Broken() const { return shared_->broken.load(); }

}  // namespace brenic::engine::host
