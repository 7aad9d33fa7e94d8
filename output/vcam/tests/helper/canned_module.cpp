// A stand-in camera module with canned answers, for the engine's binding: VcamSupported answers
// $CANNED_SUPPORTED, VcamRegistered copies $CANNED_REGISTERED (absent: not registered),
// VcamInstall answers 0x12345678, or 0x80004005 while $CANNED_FAILURE is set, and VcamLastError
// then copies that text (an empty one: the module cannot say why). It has no VcamRemove, so a
// missing export shows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

__attribute__((visibility("default"))) int32_t VcamSupported() {
  const char* v = std::getenv("CANNED_SUPPORTED");
  return v ? std::atoi(v) : 0;
}

namespace {

int32_t CopyText(const char* v, char* buffer, int32_t capacity) {
  if (!v) return 0;
  if (buffer && capacity > 0) {
    const std::size_t n = std::min<std::size_t>(std::strlen(v), static_cast<std::size_t>(capacity) - 1);
    std::memcpy(buffer, v, n);
    buffer[n] = '\0';
  }
  return 1;
}

}  // namespace

__attribute__((visibility("default"))) int32_t VcamRegistered(char* buffer, int32_t capacity) {
  return CopyText(std::getenv("CANNED_REGISTERED"), buffer, capacity);
}

__attribute__((visibility("default"))) int32_t VcamInstall() {
  return std::getenv("CANNED_FAILURE") ? static_cast<int32_t>(0x80004005u) : 0x12345678;
}

__attribute__((visibility("default"))) int32_t VcamLastError(char* buffer, int32_t capacity) {
  const char* why = std::getenv("CANNED_FAILURE");
  return CopyText(why && *why ? why : nullptr, buffer, capacity);
}

}  // extern "C"
