/*
 * Gathers bytes into line_ across chunks, emits a line at each terminator, and carries a trailing
 * CR into the next Feed.
 */
#include "platform/process/line_splitter.h"

#include <algorithm>

namespace brenic::platform {

void LineSplitter::Feed(std::string_view chunk, const Emit& emit) {
  size_t i = 0;
  // A CR that ended the previous chunk already emitted its line, so a leading LF only completes
  // that CRLF.
  if (after_cr_ && !chunk.empty()) {
    if (chunk[0] == '\n') i = 1;
    after_cr_ = false;
  }
  while (i < chunk.size()) {
    const size_t end = chunk.find_first_of("\r\n", i);
    const size_t stop = end == std::string_view::npos ? chunk.size() : end;
    // Past kMaxLine the bytes are dropped, but the line still ends at its terminator.
    if (line_.size() < kMaxLine) line_.append(chunk.substr(i, std::min(stop - i, kMaxLine - line_.size())));
    if (end == std::string_view::npos) return;
    emit(line_);
    line_.clear();
    i = end + 1;
    if (chunk[end] == '\r') {
      // A CR as the chunk's last byte leaves the LF check to the next Feed.
      if (i == chunk.size()) {
        after_cr_ = true;
      } else if (chunk[i] == '\n') {
        ++i;
      }
    }
  }
}

void LineSplitter::Finish(const Emit& emit) {
  if (!line_.empty()) emit(line_);
  line_.clear();
  after_cr_ = false;
}

}  // namespace brenic::platform
