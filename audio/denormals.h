// Flush-to-zero and denormals-are-zero for the calling thread (MXCSR is per thread). After a
// signal stops, filter histories, the limiter release and meter decays run into subnormal floats,
// which cost x86 tens of times more per sample. "audio-mixer" sets the mode at its top; tests and
// benchmarks that call Process directly use the scoped form.
#pragma once

#include <cstdint>

namespace brenic::engine::audio {

// Sets FTZ and DAZ on the calling thread.
void EnableFlushDenormals();

class ScopedDenormalMode {
 public:
  explicit ScopedDenormalMode(bool flush);
  ~ScopedDenormalMode();
  ScopedDenormalMode(const ScopedDenormalMode&) = delete;
  ScopedDenormalMode& operator=(const ScopedDenormalMode&) = delete;

 private:
  uint32_t saved_;
};

}  // namespace brenic::engine::audio
