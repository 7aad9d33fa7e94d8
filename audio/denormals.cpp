/*
 * Sets or clears the MXCSR flush-to-zero and denormals-are-zero bits of the calling thread; the
 * scoped form saves the whole register and writes it back on destruction.
 */
#include "audio/denormals.h"

#include <xmmintrin.h>

namespace brenic::engine::audio {

namespace {
constexpr uint32_t kFlushToZero = 0x8000;
constexpr uint32_t kDenormalsAreZero = 0x0040;
}  // namespace

void EnableFlushDenormals() { _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero); }

ScopedDenormalMode::ScopedDenormalMode(bool flush) : saved_(_mm_getcsr()) {
  if (flush) {
    EnableFlushDenormals();
  } else {
    _mm_setcsr(saved_ & ~(kFlushToZero | kDenormalsAreZero));
  }
}

ScopedDenormalMode::~ScopedDenormalMode() { _mm_setcsr(saved_); }

}  // namespace brenic::engine::audio
