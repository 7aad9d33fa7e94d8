// InboundFifo: a PrivateFifo that the engine reads and a child process (ffmpeg) writes, e.g.
// "-f f32le file:<path>". The read end is opened O_RDONLY|O_NONBLOCK|O_CLOEXEC in the
// constructor, before the child is spawned, so the child's open for writing never blocks; the
// kernel buffer is raised to 1 MiB (F_SETPIPE_SZ, best effort).
//
// Until a writer has come, poll() on the read end waits but read() returns 0 at once, so
// nothing is read before poll reports the pipe ready. Read therefore also watches the child's
// pidfd until the writer has come: a child that exits without ever opening the pipe (a file
// gone, a bad argument) ends the wait instead of leaving the reader hanging. Once connected,
// read 0 after POLLHUP is the end, and whatever the child wrote before exiting is still read.
//
// Threads: one reader thread calls Read; the owner constructs and destroys (after the reader
// has ended). The destructor closes the read end and removes pipe and folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/fd_wait.h"
#include "platform/base/unique_fd.h"
#include "platform/process/private_fifo.h"

namespace brenic::platform {

struct FifoRead {
  // Done: bytes > 0 were read. Closed: the writer closed its end, or (Connected() false) the
  // child exited without opening it. Cancelled. Failed: errno in error.
  IoStatus status = IoStatus::Failed;
  size_t bytes = 0;
  int error = 0;
};

class InboundFifo {
 public:
  static constexpr int kPipeBytes = 1 << 20;

  // Throws std::system_error when the pipe cannot be made or opened.
  explicit InboundFifo(std::string_view stem);
  InboundFifo(InboundFifo&&) noexcept = default;
  InboundFifo& operator=(InboundFifo&&) noexcept = default;

  const std::string& Path() const { return fifo_.Path(); }
  const std::string& Folder() const { return fifo_.Folder(); }
  std::string Url() const { return fifo_.Url(); }
  // The kernel buffer in bytes (kPipeBytes unless the system limit is lower).
  int PipeBytes() const;
  // A writer has opened the pipe (seen by Read).
  bool Connected() const { return connected_; }

  // Reads what is there, up to buffer.size() bytes, waiting for it on one poll together with the
  // cancels and, until connected, child_pidfd (-1: none). An empty buffer fails with EINVAL.
  FifoRead Read(std::span<uint8_t> buffer, int child_pidfd, Cancels cancels);

 private:
  PrivateFifo fifo_;
  UniqueFd read_;
  bool connected_ = false;  // reader thread
};

}  // namespace brenic::platform
