// A stand-in camera module with canned answers, for the engine's binding: VcamSupported answers
// $CANNED_SUPPORTED, VcamRegistered copies $CANNED_REGISTERED (absent: not registered),
// VcamInstall answers 0x12345678. It has no VcamRemove, so a missing export shows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

__attribute__((visibility("default"))) int32_t VcamSupported() {
  const char* v = std::getenv("CANNED_SUPPORTED");
  return v ? std::atoi(v) : 0;
}

__attribute__((visibility("default"))) int32_t VcamRegistered(char* buffer, int32_t capacity) {
  const char* v = std::getenv("CANNED_REGISTERED");
  if (!v) return 0;
  if (buffer && capacity > 0) {
    const std::size_t n = std::min<std::size_t>(std::strlen(v), static_cast<std::size_t>(capacity) - 1);
    std::memcpy(buffer, v, n);
    buffer[n] = '\0';
  }
  return 1;
}

__attribute__((visibility("default"))) int32_t VcamInstall() { return 0x12345678; }

}  // extern "C"
