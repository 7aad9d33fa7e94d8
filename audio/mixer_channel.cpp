/*
 * Runs one mixer channel. Setters validate on the calling thread and store atomics, which the
 * mixer thread reads at the next block. Each block the mixer calls Duck first, then Mix. Mix
 * resamples the source ring to 48 kHz, zeroes non-finite samples, applies the lip-sync delay, the
 * optional voice chain and a ramp to fader, mute and duck gain, then meters the result. It stores
 * the block's RMS in level_ for channels ducked under this one and publishes the figures into
 * atomics.
 */
#include "audio/mixer_channel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/db.h"
#include "audio/sample_ops.h"

namespace brenic::engine::audio {

namespace {
constexpr int32_t kMixRate = DriftResampler::kOutputRate;
constexpr double kDuckLevel = 0.01;        // RMS above which a duck source counts as speaking
constexpr double kDuckHoldSeconds = 0.3;
constexpr double kDuckDownSeconds = 0.05;  // time constant going down
constexpr double kDuckUpSeconds = 0.4;     // time constant coming back

// A source reporting no positive rate starts at 48000; Mix resets the resampler once a positive,
// different rate appears.
int32_t InitialRate(const IAudioSource& source) {
  const int32_t rate = source.SampleRate();
  return rate > 0 ? rate : kMixRate;
}
}  // namespace

std::string_view MonitorModeName(MonitorMode mode) {
  switch (mode) {
    case MonitorMode::Off: return "off";
    case MonitorMode::Monitor: return "monitor";
    case MonitorMode::Only: return "only";
  }
  // Values outside the three enumerators read as "off".
  return "off";
}

MixerChannel::MixerChannel(std::shared_ptr<IAudioSource> source)
    : source_(source ? std::move(source) : throw std::invalid_argument("mixer channel needs a source")),
      resampler_(InitialRate(*source_)),
      delay_(kMixRate),
      voice_(kMixRate) {}

void MixerChannel::SetFaderDb(double db) {
  if (std::isnan(db)) return;
  fader_db_.store(std::clamp(db, kMinDb, kMaxDb), std::memory_order_relaxed);
}

void MixerChannel::SetSyncMs(double ms) {
  if (!(ms >= 0 && ms <= DelayLine::kMaxMs)) throw std::out_of_range("syncMs must be 0..5000 in M1");
  // For example, 10.01 ms gives 480.48, which rounds to 480 frames; the result never exceeds the
  // delay line's capacity minus one.
  const double frames = std::clamp(std::nearbyint(ms * (kMixRate / 1000.0)), 0.0, delay_.Capacity() - 1.0);
  sync_ms_.store(ms, std::memory_order_relaxed);
  delay_frames_.store(static_cast<int32_t>(frames), std::memory_order_relaxed);
}

void MixerChannel::SetDuckDb(double db) {
  if (std::isnan(db)) return;
  duck_db_.store(db, std::memory_order_relaxed);
}

std::shared_ptr<MixerChannel> MixerChannel::DuckUnder() const {
  auto slot = duck_under_.Load();
  // lock() can run here on a command thread; an expired or removed target reads as null.
  auto source = slot ? slot->lock() : nullptr;
  return source && !source->Removed() ? source : nullptr;
}

void MixerChannel::SetDuckUnder(const std::shared_ptr<MixerChannel>& source) {
  if (source) {
    duck_under_.Store(std::make_shared<const std::weak_ptr<MixerChannel>>(source));
  } else {
    duck_under_.Reset();
  }
}

void MixerChannel::Duck(const MixerChannel* src, double seconds) {
  // level_ of src is from the previous block. Speech above 0.01 RMS restarts the 0.3 s hold;
  // otherwise the hold counts down by the block length.
  if (src && !src->Muted() && src->level_ > kDuckLevel) {
    duck_hold_ = kDuckHoldSeconds;
  } else {
    duck_hold_ -= seconds;
  }
  const float target = src && duck_hold_ > 0 ? Db::ToGain(DuckDb()) : 1.0f;
  // For example, a 10 ms block closes 1 − exp(−0.2) ≈ 18% of the gap going down (50 ms) and about
  // 2.5% coming back (400 ms).
  const double tau = target < duck_gain_ ? kDuckDownSeconds : kDuckUpSeconds;
  duck_gain_ += static_cast<float>((target - duck_gain_) * (1.0 - std::exp(-seconds / tau)));
}

void MixerChannel::Mix(std::span<float> work) {
  const size_t n = work.size() / 2;
  const int32_t rate = source_->SampleRate();
  // Reset empties the resampler, so a rate change brings back the priming wait.
  if (rate > 0 && rate != resampler_.SourceRate()) resampler_.Reset(rate);
  resampler_.Process(source_->Ring(), work);
  ZeroNonFinite(work);

  delay_.SetDelayFrames(DelayFrames());
  delay_.Process(work);
  if (VoiceClean()) voice_.Process(work);

  const float fader = Db::ToGain(FaderDb());
  const float g = (Muted() ? 0.0f : fader) * duck_gain_;
  RampGain(work, applied_gain_, g);
  applied_gain_ = g;
  ZeroNonFinite(work);  // up to +12 dB can overflow a finite sample

  meter_.Process(work, kMixRate);
  double sum = 0;
  for (float s : work) sum += static_cast<double>(s) * s;
  // RMS over all samples of both channels; the max with 1 keeps an empty block at 0 instead of
  // 0/0.
  level_ = static_cast<float>(std::sqrt(sum / static_cast<double>(std::max<size_t>(1, 2 * n))));

  buffered_ms_.store(resampler_.BufferedMs(), std::memory_order_relaxed);
  ratio_.store(resampler_.Ratio(), std::memory_order_relaxed);
  underruns_.store(resampler_.Underruns(), std::memory_order_relaxed);
  peak_db_.store(meter_.PeakDb(), std::memory_order_relaxed);
  rms_db_.store(meter_.RmsDb(), std::memory_order_relaxed);
}

}  // namespace brenic::engine::audio
