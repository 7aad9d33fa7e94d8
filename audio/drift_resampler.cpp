/*
 * Feeds the mixer from a source ring at a slightly varied rate. Each Process measures the buffered
 * audio in ms, lets the DriftController choose a ratio, pulls enough frames into buffer_ and
 * interpolates the output with a 4-point cubic. position_ is the fractional read point in buffer_,
 * with one frame of history before it, which is why Reset puts it at 1.0. Until primed, Process
 * outputs silence, and an underrun unprimes it again.
 */
#include "audio/drift_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace brenic::engine::audio {

namespace {
constexpr double kResyncMs = 4 * DriftResampler::kTargetMs + 100;  // 260 ms
}  // namespace

DriftResampler::DriftResampler(int32_t source_rate)
    : buffer_(new float[static_cast<size_t>(kBufferFrames) * 2]()), source_rate_(source_rate) {
  if (source_rate <= 0) throw std::invalid_argument("source rate must be positive");
}

void DriftResampler::Reset(int32_t source_rate) {
  if (source_rate <= 0) throw std::invalid_argument("source rate must be positive");
  source_rate_ = source_rate;
  filled_ = 0;
  position_ = 1.0;
  controller_.Reset();
  ratio_ = 1.0;
  primed_ = false;
}

double DriftResampler::Measure(const AudioRing& ring) {
  // Counts the frames in buffer_ past position_ plus those still in the ring.
  buffered_ms_ = (filled_ - position_ + ring.Count()) * 1000.0 / source_rate_;
  return buffered_ms_;
}

// Drops the ring's oldest audio so that about the target stays buffered.
void DriftResampler::Discard(AudioRing& ring) {
  // Example at 48 kHz with 100 ms buffered: floor(60 x 48) = 2880 frames are skipped, leaving
  // about 40 ms.
  const double frames = std::floor((buffered_ms_ - kTargetMs) * source_rate_ / 1000.0);
  if (frames > 0) ring.Skip(static_cast<int64_t>(frames));
  Measure(ring);
  controller_.Resync(buffered_ms_);
}

bool DriftResampler::Process(AudioRing& ring, std::span<float> output) {
  const int32_t n = static_cast<int32_t>(output.size() / 2);
  Measure(ring);
  if (!primed_) {
    if (buffered_ms_ < kTargetMs) {
      std::fill(output.begin(), output.end(), 0.0f);
      return false;
    }
    primed_ = true;
    Discard(ring);
  }
  // More than 260 ms buffered is cut back to the target, since the bounded correction would drain
  // it only slowly.
  if (buffered_ms_ > kResyncMs) Discard(ring);

  ratio_ = 1.0 + controller_.Update(buffered_ms_);
  // step is the number of source frames advanced per output frame.
  const double step = static_cast<double>(source_rate_) / kOutputRate * ratio_;

  // Needs the frames the n positions will span plus the neighbours used by the interpolation,
  // capped at the buffer size.
  const int32_t need = static_cast<int32_t>(std::min<double>(std::floor(n * step + position_) + 3, kBufferFrames));
  if (filled_ < need) {
    filled_ += ring.Read(std::span<float>(buffer_.get() + static_cast<size_t>(filled_) * 2,
                                          static_cast<size_t>(need - filled_) * 2));
  }
  if (filled_ < need) {
    underruns_ += 1;
    primed_ = false;
  }

  const float* b = buffer_.get();
  int32_t produced = 0;
  for (; produced < n; ++produced) {
    const int32_t d = static_cast<int32_t>(std::floor(position_));
    // Stops when the frame two ahead, which the cubic needs, is missing; the output after that
    // point is zero-filled below.
    if (d + 2 >= filled_) break;
    const float t = static_cast<float>(position_ - d);
    for (int c = 0; c < 2; ++c) {
      const float p0 = b[(d - 1) * 2 + c];
      const float p1 = b[d * 2 + c];
      const float p2 = b[(d + 1) * 2 + c];
      const float p3 = b[(d + 2) * 2 + c];
      // Catmull-Rom cubic through p0..p3, evaluated at fraction t between p1 and p2.
      output[static_cast<size_t>(produced) * 2 + c] =
          p1 + t * (0.5f * (p2 - p0) +
                    t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) + t * (0.5f * (p3 - p0) + 1.5f * (p1 - p2))));
    }
    position_ += step;
  }
  std::fill(output.begin() + static_cast<ptrdiff_t>(produced) * 2, output.end(), 0.0f);

  // Drops the consumed frames but keeps the one before floor(position_) as p0 history: position_
  // 481.3 gives k 480, so frame 480 moves to index 0 and position_ becomes 1.3.
  const int32_t k = static_cast<int32_t>(std::floor(position_)) - 1;
  if (k > 0) {
    const int32_t keep = std::max(0, filled_ - k);
    if (keep > 0) std::memmove(buffer_.get(), buffer_.get() + static_cast<size_t>(k) * 2, static_cast<size_t>(keep) * 2 * sizeof(float));
    filled_ = keep;
    position_ -= k;
  }
  return produced == n;
}

}  // namespace brenic::engine::audio
