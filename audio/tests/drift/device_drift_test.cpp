// Clock drift between a sound device and the engine's clock, through pipe devices whose clock
// follows the test: a capture source whose writer runs 1000 ppm fast, and a headphone sink read
// 1000 ppm fast and slow. Long runs (label slow), each on its own daemon.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/drift_controller.h"
#include "audio/mixer.h"
#include "audio/tests/pulse/pulse_audio_test_util.h"
#include "audio/wasapi_render.h"
#include "audio/wasapi_source.h"
#include "platform/base/mono_time.h"
#include "platform/base/thread_priority.h"
#include "platform/base/unique_fd.h"
#include "platform/pulse/testing/pulse_test_server.h"

namespace brenic::engine::audio {
namespace {

using namespace std::chrono_literals;
using platform::testing::PulseDaemon;
using testing::WaitFor;

double Seconds(int64_t since_ns) { return static_cast<double>(platform::MonoNowNs() - since_ns) / 1e9; }

TEST(DeviceDrift, CaptureFromAFastDeviceHoldsTheMixersBuffer) {
  const std::string name = "pipe_src";
  const std::string dir = PulseDaemon::MakeFolder();  // the daemon removes it
  const std::string fifo = dir + "/source.fifo";
  PulseDaemon daemon({"module-pipe-source source_name=" + name + " file=" + fifo +
                      " rate=44100 channels=2 format=float32le"},
                     dir);
  EXPECT_GT(daemon.RaiseToRealtime(), 0);
  const std::string server = daemon.Server();
  // Non-blocking: a pipe source with no stream on it stops reading.
  platform::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.Valid());
  auto source = std::make_shared<WasapiSource>("Fast", name, false, server);
  Mixer mixer;
  auto channel = mixer.Add(source);
  source->Start();
  ASSERT_TRUE(WaitFor([&] { return source->State() == AudioSourceState::Running; }, 5s));
  EXPECT_EQ(source->SampleRate(), 44100);

  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  const double rate = 44100 * (1 + 1000e-6);
  std::vector<float> frames(4410 * 2, 0.25f), block(480 * 2);
  const int64_t start = platform::MonoNowNs();
  int64_t written = 0;
  int held = 0, blocks = 0;
  std::vector<double> ratios;  // the last 10 s
  for (int64_t k = 1; Seconds(start) < 30; ++k) {
    platform::SleepUntilNs(start + k * 10'000'000);
    // The writer: whole frames owed by its fast clock, as far as the pipe takes them (writes
    // below PIPE_BUF are all or nothing).
    const int64_t owed = std::min<int64_t>(static_cast<int64_t>(Seconds(start) * rate) - written, 500);
    if (owed > 0 && ::write(writer.Get(), frames.data(), static_cast<size_t>(owed) * 8) > 0) written += owed;
    mixer.Process(block);  // the mixer's 10 ms block
    const double t = Seconds(start);
    if (t >= 5) {
      blocks += 1;
      held += channel->BufferedMs() >= 20 && channel->BufferedMs() <= 80;
    }
    if (t >= 20) ratios.push_back(channel->Ratio());
  }
  platform::RevertThreadPriority();
  // A daemon thread that a loaded machine delays may cost an underrun now and then; the buffer
  // is held nearly all the time and the rate follows the fast writer.
  EXPECT_GE(held, blocks * 9 / 10) << "underruns " << channel->Underruns();
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  EXPECT_GT(ratios[ratios.size() / 2], 1.0) << "median ratio of the last 10 s";
  source->Stop();
}

// One output period as the test saw it after a feed.
struct SinkSample {
  double t;           // s since the feed started
  double level_ms;    // ring frames after the feed
  double correction;  // the output's rate correction
};

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Per second: the ring level's range and median and the median correction, for a failure.
std::string Trace(const std::vector<SinkSample>& samples) {
  std::string out;
  for (size_t i = 0; i < samples.size();) {
    const int second = static_cast<int>(samples[i].t);
    std::vector<double> levels, corrections;
    for (; i < samples.size() && static_cast<int>(samples[i].t) == second; ++i) {
      levels.push_back(samples[i].level_ms);
      corrections.push_back(samples[i].correction);
    }
    const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
    char line[128];
    std::snprintf(line, sizeof line, "%3d s: level %.0f..%.0f (median %.0f) ms, correction %+.5f\n", second, *lo, *hi,
                  Median(levels), Median(corrections));
    out += line;
  }
  return out;
}

// Reads the pipe sink's output without blocking every 10 ms at rate x (1 + ppm) frames per second.
// A stall of the daemon or of this process on a loaded machine leaves a backlog (or a gap) that
// the controller takes many seconds to drain, its integral wound up meanwhile; what is judged is
// the last 10 s of a 20-s quiet stretch, waited for up to 150 s.
// Without drift correction no stretch stays quiet: the level moves 1 ms per second.
void PipeSinkDrift(double ppm) {
  const std::string name = "pipe_sink";
  const std::string dir = PulseDaemon::MakeFolder();  // the daemon removes it
  const std::string fifo = dir + "/sink.fifo";
  PulseDaemon daemon({"module-pipe-sink sink_name=" + name + " file=" + fifo +
                      " rate=48000 channels=2 format=float32le"},
                     dir);
  EXPECT_GT(daemon.RaiseToRealtime(), 0);
  const std::string server = daemon.Server();
  platform::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  WasapiRender render(name, server);
  render.Start();
  std::vector<uint8_t> sink(65536);
  const double rate = 48000 * (1 + ppm * 1e-6);
  // Joined on every way out, a failed assertion too.
  std::jthread device([&](std::stop_token stop) {
    platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
    const int64_t start = platform::MonoNowNs();
    int64_t read = 0;
    for (int64_t k = 1; !stop.stop_requested(); ++k) {
      platform::SleepUntilNs(start + k * 10'000'000);
      int64_t owed = static_cast<int64_t>(Seconds(start) * rate) * 8 - read;
      while (owed > 0) {
        const ssize_t n = ::read(reader.Get(), sink.data(), static_cast<size_t>(std::min<int64_t>(owed, 65536)));
        if (n <= 0) break;
        read += n;
        owed -= n;
      }
    }
  });
  ASSERT_TRUE(WaitFor([&] { return render.Running(); }, 5s));
  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  std::vector<float> block(480 * 2, 0.1f);
  constexpr double kSettle = 10, kQuiet = 20, kJudged = 10, kLimit = 150;
  const int64_t start = platform::MonoNowNs();
  std::vector<SinkSample> samples;
  // The end of the last second whose median level left 28-55 ms, or of the last cut. Single
  // samples swing by a device period either way, so whole seconds are judged.
  double disturbed = kSettle;
  int64_t trims = render.Trims();
  std::vector<double> second_levels;
  // Short reads of the quiet stretch: the counts when each sample was taken.
  std::vector<std::pair<double, int64_t>> shorts;
  double t = 0;
  for (int64_t k = 1; t < kLimit && !(t >= 40 && t - disturbed >= kQuiet); ++k) {
    platform::SleepUntilNs(start + k * 10'000'000);
    render.Feed(block);
    t = Seconds(start);
    if (t < kSettle) continue;
    const double level_ms = render.Ring().Count() / 48.0;
    if (!samples.empty() && static_cast<int>(samples.back().t) != static_cast<int>(t)) {
      const double median = Median(second_levels);
      if (median < 28 || median > 55) disturbed = t;
      second_levels.clear();
    }
    if (render.Trims() != trims) disturbed = t;
    trims = render.Trims();
    second_levels.push_back(level_ms);
    samples.push_back({t, level_ms, render.Correction()});
    shorts.emplace_back(t, render.ShortReads());
  }
  platform::RevertThreadPriority();
  device.request_stop();
  device.join();
  render.Dispose();

  const std::string trace = Trace(samples);
  ASSERT_GE(t - disturbed, kQuiet) << "no quiet 20 s in " << kLimit << " s; trims " << render.Trims()
                                   << ", short reads " << render.ShortReads() << "\n"
                                   << trace;
  std::vector<double> levels, corrections;
  for (const SinkSample& s : samples) {
    if (s.t < t - kJudged) continue;
    levels.push_back(s.level_ms);
    corrections.push_back(s.correction);
  }
  const double median_ms = Median(levels);
  const double median_c = Median(corrections);
  EXPECT_GE(median_ms, 25.0) << trace;
  EXPECT_LE(median_ms, 60.0) << trace;
  // A device that reads fast needs more of its frames per ring frame: a smaller step.
  EXPECT_EQ(median_c < 0, ppm > 0) << median_c << "\n" << trace;
  // A daemon that is late now and then may starve a period; steady drift would do it all the time.
  const auto first = std::find_if(shorts.begin(), shorts.end(), [&](const auto& s) { return s.first >= t - kQuiet; });
  EXPECT_LE(shorts.back().second - first->second, 40) << "short reads of ~4000 periods\n" << trace;
}

TEST(DeviceDrift, HeadphonesReadFastHoldTheirBuffer) { PipeSinkDrift(1000); }
TEST(DeviceDrift, HeadphonesReadSlowHoldTheirBuffer) { PipeSinkDrift(-1000); }

}  // namespace
}  // namespace brenic::engine::audio
