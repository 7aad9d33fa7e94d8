// Timing program (not a test): runs the audio engine with the two start-up test sources for a
// number of seconds and reports how late each block reached its sink (sink call - due, which is
// the wake-up lateness plus the mix of the block), LateBlocks, the mixing thread's CPU share and
// whether real-time scheduling was granted.
//   audio_engine_timing [seconds=60] [--busy]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/synthetic_audio_source.h"
#include "core/histogram.h"
#include "platform/base/mono_time.h"

using namespace brenic::engine;
using namespace brenic::engine::audio;

int main(int argc, char** argv) {
  double seconds = 60;
  bool busy = false;
  // Arguments may come in any order; anything other than "--busy" goes to atof as the seconds, so
  // a later number overrides an earlier one and a non-number gives 0.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0) {
      busy = true;
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  std::atomic<bool> stop_busy{false};
  std::thread burner;
  if (busy) {
    burner = std::thread([&] {
      // The volatile keeps the loop from being optimised away, so the burner holds a core busy
      // until stop_busy is set.
      volatile double x = 1;
      while (!stop_busy.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
    });
  }

  AudioEngine engine;
  SyntheticAudioOptions noise;
  noise.SampleRate = 44100;
  noise.Signal = SyntheticSignal::WhiteNoise;
  noise.LevelDb = -30;
  // The second source runs at 44.1 kHz with a clock 150 ppm off; the last line prints that
  // channel's measured drift, buffer and underruns.
  noise.ClockPpm = 150;
  auto tone = std::make_shared<SyntheticAudioSource>("Tone 1k", SyntheticAudioOptions{});
  auto hiss = std::make_shared<SyntheticAudioSource>("Noise 44k1", noise);
  auto tone_channel = engine.GetMixer().Add(tone);
  auto hiss_channel = engine.GetMixer().Add(hiss);

  // Sized as 100 per second plus 100 spare, so 60 s reserves 6100 slots. Reserving up front keeps
  // the sink from allocating, and blocks past the capacity are simply not recorded.
  const size_t expected = static_cast<size_t>(seconds * 100) + 100;
  std::vector<int64_t> lateness;
  lateness.reserve(expected);
  int64_t cpu_first = 0, cpu_last = 0, wall_first = 0, wall_last = 0;
  // The sink runs on the mixing thread, so ThreadCpuNs there is that thread's CPU time. The first
  // and last calls bound the window for its CPU share.
  engine.SetBlockSink([&](std::span<const float>, int64_t due) {
    const int64_t now = brenic::platform::MonoNowNs();
    if (lateness.size() < lateness.capacity()) lateness.push_back(now - due);
    const int64_t cpu = brenic::platform::ThreadCpuNs();
    if (wall_first == 0) {
      wall_first = now;
      cpu_first = cpu;
    }
    wall_last = now;
    cpu_last = cpu;
  });
  tone->Start();
  hiss->Start();
  engine.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  engine.Stop();
  tone->Stop();
  hiss->Stop();
  // The burner is stopped only after the engine so the whole run stays loaded.
  stop_busy.store(true);
  if (burner.joinable()) burner.join();

  std::sort(lateness.begin(), lateness.end());
  // The index is q times the count, clamped to the last entry: with 1000 samples, 0.99 picks index
  // 990 and 1.0 picks 999, the max. Nanoseconds divided by 1000 give microseconds.
  auto pick = [&](double q) {
    if (lateness.empty()) return 0.0;
    const size_t i = std::min(lateness.size() - 1, static_cast<size_t>(q * static_cast<double>(lateness.size())));
    return static_cast<double>(lateness[i]) / 1000.0;
  };
  const char* sched = "none";
  switch (engine.Scheduling()) {
    case brenic::platform::PriorityOutcome::Realtime: sched = "SCHED_FIFO"; break;
    case brenic::platform::PriorityOutcome::Nice: sched = "nice"; break;
    case brenic::platform::PriorityOutcome::None: sched = "none"; break;
  }
  std::printf("blocks %zu (%s)\n", lateness.size(), busy ? "beside a busy thread" : "idle");
  std::printf("sink - due us: p50 %.1f  p99 %.1f  max %.1f\n", pick(0.5), pick(0.99), pick(1.0));
  std::printf("LateBlocks %lld  failed blocks %lld\n", static_cast<long long>(engine.LateBlocks()),
              static_cast<long long>(engine.FailedBlocks()));
  // The share is 0 when the sink was called fewer than twice.
  std::printf("audio-mixer CPU share %.3f %%\n",
              wall_last > wall_first ? 100.0 * static_cast<double>(cpu_last - cpu_first) / static_cast<double>(wall_last - wall_first) : 0.0);
  std::printf("scheduling %s\n", sched);
  // A ratio of 1.00015 prints as 150 ppm.
  std::printf("channels: tone driftPpm %.0f, noise driftPpm %.0f bufferMs %.1f underruns %lld\n",
              (tone_channel->Ratio() - 1) * 1e6, (hiss_channel->Ratio() - 1) * 1e6, hiss_channel->BufferedMs(),
              static_cast<long long>(hiss_channel->Underruns()));
  return 0;
}
