/*
 * Generates a test signal on its own thread and writes it into a stereo ring sized for 2 s.
 * Options are checked before anything is built. Shared holds the options, ring, time source and
 * generator state, and the running thread co-owns it. Each wake of Loop works out how many frames
 * the simulated clock owes since start, capped at one block. Generate renders those frames from a
 * frame counter that carries across wakes, so tone phase and beep timing continue without a break.
 */
#include "audio/synthetic_audio_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "audio/db.h"
#include "core/mono_clock.h"
#include "core/precision_waiter.h"
#include "platform/base/numbers.h"
#include "platform/base/thread_priority.h"

namespace brenic::engine::audio {

namespace {
constexpr int64_t kMaxWaitSlice = MonoClock::Frequency / 10;  // 100 ms between looks at the stop flag
// The 2 s ring must count its frames in 32 bits.
constexpr int32_t kMaxSampleRate = std::numeric_limits<int32_t>::max() / 2;

const SyntheticAudioOptions& Checked(const SyntheticAudioOptions& o) {
  if (o.SampleRate <= 0 || o.SampleRate > kMaxSampleRate) {
    throw std::invalid_argument("synthetic audio: SampleRate must be 1..1073741823");
  }
  if (!(o.BlockMs > 0 && o.BlockMs <= 10000)) throw std::invalid_argument("synthetic audio: BlockMs must be 0..10000");
  // Bounded like the period, so a jittered due time stays far from overflow.
  if (!(o.JitterMs >= 0 && o.JitterMs <= 10000)) throw std::invalid_argument("synthetic audio: JitterMs must be 0..10000");
  // A ClockPpm of -1e6 or below would make the frame rate in Loop zero or negative.
  if (!std::isfinite(o.ClockPpm) || o.ClockPpm <= -1e6) throw std::invalid_argument("synthetic audio: invalid ClockPpm");
  // The negated test also rejects a NaN product. A beep period of at least one frame keeps the
  // modulo in Generate from dividing by zero; for example, 48000 Hz x 0.00001 s floors to 0 and is
  // rejected.
  if (!(std::floor(o.SampleRate * o.BeepEverySeconds) >= 1) || !std::isfinite(o.BeepEverySeconds)) {
    throw std::invalid_argument("synthetic audio: BeepEverySeconds must be positive");
  }
  return o;
}
}  // namespace

struct SyntheticAudioSource::Shared {
  Shared(const SyntheticAudioOptions& o, std::shared_ptr<platform::ITimeSource> t)
      : options(o),
        ring(o.SampleRate * 2),
        time(t ? std::move(t) : PrecisionWaiter::SystemTime()),
        random(o.Seed),
        block_frames(std::max(1, static_cast<int32_t>(std::floor(o.SampleRate * 0.1)))),
        block(static_cast<size_t>(block_frames) * 2) {}

  double Uniform() { return std::generate_canonical<double, 53>(random); }
  // Writes k frames stamped with stamp, in pieces of at most one block.
  void Generate(int64_t k, int64_t stamp);

  const SyntheticAudioOptions options;
  AudioRing ring;
  std::shared_ptr<platform::ITimeSource> time;
  std::atomic<AudioSourceState> state{AudioSourceState::Stopped};
  // Generator state: the running thread only (runs never overlap).
  std::mt19937_64 random;
  const int32_t block_frames;
  std::vector<float> block;
  int64_t frame_index = 0;  // frames generated since the source started
};

void SyntheticAudioSource::Shared::Generate(int64_t k, int64_t stamp) {
  const SyntheticAudioOptions& o = options;
  const double gain = Db::ToGain(o.LevelDb);
  const double omega = 2.0 * std::numbers::pi * o.FrequencyHz / o.SampleRate;
  const int64_t beep_period = platform::ToInt64(std::floor(o.SampleRate * o.BeepEverySeconds));
  // Each beep lasts a twentieth of a second: at 48000 Hz with a 1 s period, frames 0..2399 of
  // every 48000 sound.
  const int64_t beep_length = o.SampleRate / 20;
  while (k > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(k, block_frames));
    for (int32_t i = 0; i < piece; ++i) {
      const int64_t e = frame_index + i;
      double v = 0.0;
      switch (o.Signal) {
        case SyntheticSignal::Tone: v = std::sin(omega * static_cast<double>(e)) * gain; break;
        case SyntheticSignal::WhiteNoise: v = (2.0 * Uniform() - 1.0) * gain; break;
        case SyntheticSignal::Beep:
          if (e % beep_period < beep_length) v = std::sin(omega * static_cast<double>(e)) * gain;
          break;
        case SyntheticSignal::Silence: break;
      }
      block[static_cast<size_t>(i) * 2] = static_cast<float>(v);
      block[static_cast<size_t>(i) * 2 + 1] = static_cast<float>(v);
    }
    ring.Write(std::span<const float>(block.data(), static_cast<size_t>(piece) * 2), stamp);
    frame_index += piece;
    k -= piece;
  }
}

SyntheticAudioSource::SyntheticAudioSource(std::string name, SyntheticAudioOptions options,
                                           std::shared_ptr<platform::ITimeSource> time)
    : name_(std::move(name)),
      options_(Checked(options)),
      shared_(std::make_shared<Shared>(options_, std::move(time))) {}

SyntheticAudioSource::~SyntheticAudioSource() { Stop(); }

AudioRing& SyntheticAudioSource::Ring() { return shared_->ring; }

AudioSourceState SyntheticAudioSource::State() const { return shared_->state.load(); }

bool SyntheticAudioSource::ThreadRunning() const { return thread_.Running(); }

void SyntheticAudioSource::Start() {
  std::lock_guard lock(lifecycle_mu_);
  // The lambda copies shared_, so the thread keeps Shared alive. State turns Running only when
  // thread_.Start returns true.
  if (thread_.Start("audio-" + name_, [shared = shared_](const std::atomic<bool>& stop) { Loop(*shared, stop); })) {
    shared_->state.store(AudioSourceState::Running);
  }
}

void SyntheticAudioSource::Stop() noexcept {
  std::lock_guard lock(lifecycle_mu_);
  thread_.Stop();
  shared_->state.store(AudioSourceState::Stopped);
}

void SyntheticAudioSource::Loop(Shared& s, const std::atomic<bool>& stop) {
  const SyntheticAudioOptions& o = s.options;
  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  PrecisionWaiter waiter(s.time);
  platform::ITimeSource& time = *s.time;
  const int64_t start = time.Now();
  // Due times count from start, not from the last wake, so a late wake does not push the later
  // ones back.
  const int64_t period = MonoClock::FromMs(o.BlockMs);
  const double frames_per_second = o.SampleRate * (1.0 + o.ClockPpm * 1e-6);
  int64_t n = 0;
  int64_t produced = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    n += 1;
    int64_t due = start + period * n;
    // Jitter moves each due time on its own by a uniform amount in +-JitterMs. It is not carried
    // into the next due time.
    if (o.JitterMs > 0) due += MonoClock::FromMs((2.0 * s.Uniform() - 1.0) * o.JitterMs);
    // Long periods are waited in slices so Stop never waits for a whole one.
    while (time.Now() + kMaxWaitSlice < due && !stop.load(std::memory_order_relaxed)) {
      waiter.WaitUntil(time.Now() + kMaxWaitSlice);
    }
    if (stop.load(std::memory_order_relaxed)) break;
    waiter.WaitUntil(due);
    const int64_t now = time.Now();
    const double elapsed = static_cast<double>(now - start) / MonoClock::Frequency;
    // Saturating: an absurd clock error makes full blocks, never an out-of-range cast.
    const int64_t owed = platform::ToInt64(std::floor(elapsed * frames_per_second)) - produced;
    // At most one block is written per wake. After a long stall, the backlog is made up over the
    // following wakes, one block each.
    const int64_t k = std::min<int64_t>(s.block_frames, owed);
    // A wake can owe nothing, for example when jitter puts it before the previous one; nothing is
    // written then.
    if (k < 1) continue;
    produced += k;
    s.Generate(k, now);
  }
  platform::RevertThreadPriority();
}

}  // namespace brenic::engine::audio
