// Lines::Pump: the named line-reader thread for one child stream (usually stderr). It reads the
// fd to EOF, splits it with LineSplitter, decodes each line as UTF-8 (invalid sequences -> U+FFFD) and
// calls the callback with it on that thread. When the callback throws, the thread stops calling
// it but keeps reading and discarding to EOF, so the child never blocks on a full pipe; a read
// error ends the thread quietly.
// The returned Thread owns the fd; the owner joins it after reaping the child (EOF is then
// certain). The callback must do its own locking for anything status readers see.
#pragma once

#include <functional>
#include <string>

#include "platform/base/thread.h"
#include "platform/base/unique_fd.h"

namespace brenic::platform {

class Lines {
 public:
  using Callback = std::function<void(const std::string& line)>;
  // thread_name: the full name, e.g. "out-stderr-rtmp-1" (the OS keeps 15 bytes of it).
  [[nodiscard]] static Thread Pump(UniqueFd fd, Callback callback, std::string thread_name);
};

}  // namespace brenic::platform
