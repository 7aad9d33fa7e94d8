// Console: the program's standard output, written by its own thread "console" from a bounded
// queue, so the main thread never blocks on stdout. A launcher that reads only the first line
// lets the pipe fill; a main thread blocked in write() would then never see SIGINT/SIGTERM, stop
// nothing in order and never finalise a recording. Here a full queue drops the new line instead,
// and a failed write (EPIPE: the reader went away; SIGPIPE is ignored) ends printing while the
// program runs on.
// Threads: Print from any thread (never blocks on the descriptor); Finish and the destructor from
// the owner. The writer thread co-owns the queue, so one left blocked in write() by Finish uses
// nothing freed. The descriptor is not owned and must stay open for the process's life (stdout).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/thread.h"

namespace brenic::engine::host {

class Console {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;  // lines waiting to be written

  explicit Console(int fd, std::size_t capacity = kDefaultCapacity);
  // Finish with a 2 s bound.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Queues line + "\n". Dropped (and counted) when the queue is full or Finish has begun.
  void Print(std::string line);
  // Waits up to timeout for the queued lines to be written, then lets the thread go. True when
  // every queued line was written (or printing had ended on a failed write). Repeatable.
  bool Finish(std::chrono::milliseconds timeout);

  int64_t Dropped() const;
  // A write failed; nothing more is printed.
  bool Broken() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  platform::Thread thread_;
};

}  // namespace brenic::engine::host
