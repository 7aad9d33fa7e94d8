// LineSplitter: cuts a child's text stream into lines. A line ends at LF, at CR, or at CRLF
// (ffmpeg's progress lines end in a lone CR), also when CR ends one chunk and LF starts the next.
// Lines are capped at kMaxLine bytes: the rest up to the line end is dropped, so a stream that
// never ends a line holds bounded memory. Bytes are passed through as they are (decoding is the
// caller's). One thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brenic::platform {

class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  using Emit = std::function<void(std::string_view line)>;

  void Feed(std::string_view chunk, const Emit& emit);
  // End of stream: delivers an unterminated last line.
  void Finish(const Emit& emit);

 private:
  std::string line_;
  bool after_cr_ = false;  // the previous byte was a CR: an LF now belongs to that end
};

}  // namespace brenic::platform
