// A stand-in camera module for the engine's install and remove checks: VcamSupported answers
// $STUB_SUPPORTED (absent: 0), VcamRegistered copies $STUB_REGISTERED (absent: not registered),
// VcamInstall and VcamRemove answer $STUB_CODE (absent: 0).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int32_t EnvCode(const char* name) {
  const char* v = std::getenv(name);
  return v ? static_cast<int32_t>(std::strtoll(v, nullptr, 0)) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t VcamSupported() { return EnvCode("STUB_SUPPORTED"); }

__attribute__((visibility("default"))) int32_t VcamRegistered(char* buffer, int32_t capacity) {
  const char* v = std::getenv("STUB_REGISTERED");
  if (!v || !buffer || capacity <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(std::strlen(v), static_cast<std::size_t>(capacity) - 1);
  std::memcpy(buffer, v, n);
  buffer[n] = '\0';
  return 1;
}

__attribute__((visibility("default"))) int32_t VcamInstall() { return EnvCode("STUB_CODE"); }

__attribute__((visibility("default"))) int32_t VcamRemove() { return EnvCode("STUB_CODE"); }

}  // extern "C"
