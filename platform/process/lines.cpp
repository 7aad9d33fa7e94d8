/*
 * Runs a reader thread that feeds each read into a LineSplitter and passes sanitized lines to the
 * callback until EOF or a read error.
 */
#include "platform/process/lines.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/base/utf8.h"
#include "platform/process/line_splitter.h"

namespace brenic::platform {

Thread Lines::Pump(UniqueFd fd, Callback callback, std::string thread_name) {
  // Held through a shared_ptr so the thread's lambda owns the fd for its whole life; it is closed
  // after the last read.
  auto owned = std::make_shared<UniqueFd>(std::move(fd));
  return Thread(std::move(thread_name), [owned, callback = std::move(callback)] {
    LineSplitter splitter;
    bool calling = true;
    const LineSplitter::Emit emit = [&](std::string_view line) {
      if (!calling) return;
      try {
        callback(SanitizeUtf8(line));
      } catch (...) {
        calling = false;  // later lines are read and dropped
      }
    };
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(owned->Get(), buf, sizeof buf);
      if (n > 0) {
        splitter.Feed(std::string_view(buf, static_cast<size_t>(n)), emit);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    // Reached on EOF or on a read error alike, so an unterminated last line is still delivered.
    splitter.Finish(emit);
    owned->Reset();
  });
}

}  // namespace brenic::platform
