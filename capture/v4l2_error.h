// V4l2Error: a failed device call, carrying the call's name and errno. what() reads
// "VIDIOC_S_FMT: Device or resource busy"; code().value() is the errno, which decides how the
// camera source reports it (EBUSY: the camera is in use elsewhere).
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace brenic::engine::capture {

class V4l2Error : public std::system_error {
 public:
  V4l2Error(int error, const std::string& what) : std::system_error(error, std::generic_category(), what) {}

  int Errno() const { return code().value(); }

  // The current errno with the call's name.
  [[noreturn]] static void Throw(const std::string& what) { throw V4l2Error(errno, what); }
};

}  // namespace brenic::engine::capture
