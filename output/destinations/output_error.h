// OutputError: the one exception type of the output side, with the four kinds its callers tell
// apart: a bad argument, an operation the current state refuses, an unknown key (an output id),
// and an input/output failure (a missing ffmpeg, a full disk, a folder that cannot be made).
// The host maps them to its error codes ("bad_request", "output_not_found", "disk_full", ...).
// Filesystem errors are rethrown as Io. A plain value, any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace brenic::engine::output::ffmpeg {

class OutputError : public std::runtime_error {
 public:
  enum class Kind { Argument, InvalidOperation, KeyNotFound, Io };

  OutputError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind GetKind() const { return kind_; }

  static OutputError Argument(const std::string& m) { return {Kind::Argument, m}; }
  static OutputError InvalidOperation(const std::string& m) { return {Kind::InvalidOperation, m}; }
  static OutputError KeyNotFound(const std::string& m) { return {Kind::KeyNotFound, m}; }
  static OutputError Io(const std::string& m) { return {Kind::Io, m}; }

 private:
  Kind kind_;
};

}  // namespace brenic::engine::output::ffmpeg
