// XcbReply<T>: owner of one reply (or error) that XCB allocated with malloc; frees it once.
// Check(): turns a reply's error into an XcbError naming the request. Any thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace brenic::platform::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// An X request failed: the request's name and the X error code (3 BadWindow, 8 BadMatch, ...).
class XcbError : public std::runtime_error {
 public:
  XcbError(const std::string& request, int code)
      : std::runtime_error(request + " failed (X error " + std::to_string(code) + ")"), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

}  // namespace brenic::platform::x11
