#include "audio/monitor_period.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace brenic::engine::audio {

MonitorPeriod::MonitorPeriod(int32_t device_rate, int32_t channels, int32_t left, int32_t right)
    : device_rate_(device_rate),
      channels_(channels),
      left_(left),
      right_(right),
      work_(new float[static_cast<size_t>(kWorkFrames) * 2]()) {
  if (device_rate <= 0 || channels <= 0 || left < 0 || right < 0 || left >= channels || right >= channels) {
    throw std::invalid_argument("monitor period: bad device format");
  }
}

void MonitorPeriod::Open() {
  filled_ = 0;
  position_ = 0.0;
  leveling_ = true;
}

bool MonitorPeriod::Trim(AudioRing& ring) {
  const int32_t held = ring.Count();
  if (held <= kTrimAboveFrames) return false;
  ring.Skip(std::min(held - kLevelFrames, kWorkFrames));
  trims_ += 1;
  return true;
}

double MonitorPeriod::LevelMs(const AudioRing& ring) const {
  return (ring.Count() + filled_ - position_) * 1000.0 / kSourceRate;
}

void MonitorPeriod::Render(AudioRing& ring, float* out, int32_t frames, float volume, double correction) {
  int32_t got = filled_;
  const double step = static_cast<double>(kSourceRate) / device_rate_ * (1.0 + correction);
  if (!leveling_) {
    const double need = std::min<double>(std::ceil(frames * step + position_) + 1, kWorkFrames);
    const int32_t more = static_cast<int32_t>(need) - filled_;
    if (more > 0) {
      got += ring.Read(std::span<float>(work_.get() + static_cast<size_t>(filled_) * 2, static_cast<size_t>(more) * 2));
    }
  }

  const float* w = work_.get();
  bool short_read = false;
  double pos = position_;
  for (int32_t i = 0; i < frames; ++i) {
    const int32_t r = static_cast<int32_t>(pos);
    const float f = static_cast<float>(pos - r);
    const float* a = r < got ? w + static_cast<size_t>(r) * 2 : held_;
    const float* b = r + 1 < got ? w + static_cast<size_t>(r + 1) * 2 : a;
    short_read |= r >= got;
    float* o = out + static_cast<size_t>(i) * channels_;
    std::fill(o, o + channels_, 0.0f);
    const float left = (a[0] + (b[0] - a[0]) * f) * volume;
    const float right = (a[1] + (b[1] - a[1]) * f) * volume;
    // Left first, so a MONO channel that serves both sides ends with the right (equal anyway).
    o[left_] = left;
    o[right_] = left_ == right_ ? 0.5f * (left + right) : right;
    pos += step;
  }
  if (short_read && !leveling_) short_reads_ += 1;

  const int32_t whole = static_cast<int32_t>(pos);
  const int32_t k = std::min(got, whole);
  if (k > 0) {
    held_[0] = w[static_cast<size_t>(k - 1) * 2];
    held_[1] = w[static_cast<size_t>(k - 1) * 2 + 1];
  }
  // Keep the frames read ahead at the front for the next period.
  const int32_t keep = got - k;
  if (keep > 0 && k > 0) {
    std::memmove(work_.get(), work_.get() + static_cast<size_t>(k) * 2, static_cast<size_t>(keep) * 2 * sizeof(float));
  }
  filled_ = keep;
  position_ = pos - whole;

  // Levelled only after a period of held frames: the first period of an open fills the empty
  // device buffer, and taking that from the ring would leave it 25 ms short of its target.
  if (leveling_ && ring.Count() >= kLevelFrames) {
    ring.Skip(ring.Count() - kLevelFrames);
    leveling_ = false;
    position_ = 0.0;
  }
}

}  // namespace brenic::engine::audio
