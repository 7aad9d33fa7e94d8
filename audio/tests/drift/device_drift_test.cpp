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
using testing::Eventually;

double Seconds(int64_t since_ns) { return static_cast<double>(platform::MonoNowNs() - since_ns) / 1e9; }

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// A drift run's samples (one per 10-ms block, after the settling seconds) and the quiet stretch
// its judgement waits for. A stall of the daemon or of this process on a loaded machine leaves a
// backlog or a gap (a trim, a jump of the level) that the controller drains over several seconds,
// and meanwhile the correction says nothing about the clocks. Quiet: 14 s in which every whole
// second's median level stayed within 28-55 ms (single samples swing by a period either way) and
// nothing was cut or starved, with the level flat over the last 8 s, which are judged. Without drift
// correction no stretch is flat: the level moves 1 ms per second. A quiet machine gives one at the
// first chance (40 s); on a loaded VM stalls came every ten to twenty seconds, which left no 20 s
// without one in five minutes, so the stretch is as short as the controller's settling allows.
class DriftRun {
 public:
  static constexpr double kSettle = 10, kQuiet = 14, kJudged = 8, kLimit = 300;
  // Drift moves the level about 1 ms a second; a bigger step from one second to the next is a
  // late thread on a loaded machine, and the correction then answers the step, not the drift.
  static constexpr double kStepMs = 4;
  // The level's trend over the judged seconds: drift uncorrected is 1 ms a second, and a
  // controller that has settled holds it within noise.
  static constexpr double kFlatMsPerS = 0.5;

  void Add(double t, double level_ms, double correction) {
    if (!samples_.empty() && static_cast<int>(samples_.back().t) != static_cast<int>(t)) {
      const double median = Median(second_);
      if (median < 28 || median > 55) disturbed_ = t;
      if (!medians_.empty() && std::fabs(median - medians_.back()) > kStepMs) disturbed_ = t;
      medians_.push_back(median);
      second_.clear();
    }
    second_.push_back(level_ms);
    samples_.push_back({t, level_ms, correction});
  }
  void Disturb(double t) { disturbed_ = t; }
  // Go on sampling: neither quiet long enough nor out of time.
  bool Waiting(double t) const { return t < kLimit && !Found(t); }
  bool Found(double t) const { return t >= 40 && t - disturbed_ >= kQuiet && std::fabs(Trend()) <= kFlatMsPerS; }

  // Over the judged seconds before t.
  double MedianLevel(double t) const { return Median(Judged(t, &Sample::level_ms)); }
  double MedianCorrection(double t) const { return Median(Judged(t, &Sample::correction)); }
  double HeldFraction(double t, double lo_ms, double hi_ms) const {
    const std::vector<double> levels = Judged(t, &Sample::level_ms);
    return static_cast<double>(std::count_if(levels.begin(), levels.end(),
                                              [&](double l) { return l >= lo_ms && l <= hi_ms; })) /
           static_cast<double>(levels.size());
  }

  // Least-squares slope of the last judged whole seconds' median levels, in ms per second.
  double Trend() const {
    const size_t n = std::min(medians_.size(), static_cast<size_t>(kJudged));
    if (n < 2) return 0;
    const double mid = static_cast<double>(n - 1) / 2;
    double mean = 0;
    for (size_t i = medians_.size() - n; i < medians_.size(); ++i) mean += medians_[i];
    mean /= static_cast<double>(n);
    double num = 0, den = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(i) - mid;
      num += x * (medians_[medians_.size() - n + i] - mean);
      den += x * x;
    }
    return num / den;
  }

  // Per second: the level's range and median and the median correction, for a failure.
  std::string Trace() const {
    std::string out;
    for (size_t i = 0; i < samples_.size();) {
      const int second = static_cast<int>(samples_[i].t);
      std::vector<double> levels, corrections;
      for (; i < samples_.size() && static_cast<int>(samples_[i].t) == second; ++i) {
        levels.push_back(samples_[i].level_ms);
        corrections.push_back(samples_[i].correction);
      }
      const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
      char line[128];
      std::snprintf(line, sizeof line, "%3d s: level %.0f..%.0f (median %.0f) ms, correction %+.5f\n", second, *lo,
                    *hi, Median(levels), Median(corrections));
      out += line;
    }
    return out;
  }

 private:
  struct Sample {
    double t;  // s since the feed started
    double level_ms;
    double correction;
  };
  std::vector<double> Judged(double t, double Sample::*field) const {
    std::vector<double> out;
    for (const Sample& s : samples_) {
      if (s.t >= t - kJudged) out.push_back(s.*field);
    }
    return out;
  }

  std::vector<Sample> samples_;
  std::vector<double> second_;   // levels of the second being sampled
  std::vector<double> medians_;  // the level's median of each whole second
  double disturbed_ = kSettle;   // when the level last left its band, jumped, or was cut or starved
};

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
  ASSERT_TRUE(Eventually([&] { return source->State() == AudioSourceState::Running; }));
  EXPECT_EQ(source->SampleRate(), 44100);

  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  const double rate = 44100 * (1 + 1000e-6);
  std::vector<float> frames(4410 * 2, 0.25f), block(480 * 2);
  const int64_t start = platform::MonoNowNs();
  int64_t written = 0;
  DriftRun run;
  int64_t underruns = channel->Underruns();
  double t = 0;
  for (int64_t k = 1; run.Waiting(t); ++k) {
    platform::SleepUntilNs(start + k * 10'000'000);
    // The writer: whole frames owed by its fast clock, as far as the pipe takes them (writes
    // below PIPE_BUF are all or nothing).
    const int64_t owed = std::min<int64_t>(static_cast<int64_t>(Seconds(start) * rate) - written, 500);
    if (owed > 0 && ::write(writer.Get(), frames.data(), static_cast<size_t>(owed) * 8) > 0) written += owed;
    mixer.Process(block);  // the mixer's 10 ms block
    t = Seconds(start);
    if (t < DriftRun::kSettle) continue;
    run.Add(t, channel->BufferedMs(), channel->Ratio() - 1);
    if (channel->Underruns() != underruns) run.Disturb(t);
    underruns = channel->Underruns();
  }
  platform::RevertThreadPriority();
  ASSERT_TRUE(run.Found(t)) << "no quiet, flat stretch in " << t << " s; underruns " << channel->Underruns() << "\n"
                            << run.Trace();
  EXPECT_GE(run.HeldFraction(t, 20, 80), 0.9) << run.Trace();
  // The source's clock is fast: the mixer takes more of its frames per block.
  EXPECT_GT(run.MedianCorrection(t), 0.0) << run.Trace();
  source->Stop();
}

// Reads the pipe sink's output without blocking every 10 ms at rate x (1 + ppm) frames per second.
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
  ASSERT_TRUE(Eventually([&] { return render.Running(); }));
  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  std::vector<float> block(480 * 2, 0.1f);
  const int64_t start = platform::MonoNowNs();
  DriftRun run;
  int64_t trims = render.Trims();
  // Short reads until each sample, to count those of the quiet stretch.
  std::vector<std::pair<double, int64_t>> shorts;
  double t = 0;
  for (int64_t k = 1; run.Waiting(t); ++k) {
    platform::SleepUntilNs(start + k * 10'000'000);
    render.Feed(block);
    t = Seconds(start);
    if (t < DriftRun::kSettle) continue;
    run.Add(t, render.Ring().Count() / 48.0, render.Correction());
    if (render.Trims() != trims) run.Disturb(t);
    trims = render.Trims();
    shorts.emplace_back(t, render.ShortReads());
  }
  platform::RevertThreadPriority();
  device.request_stop();
  device.join();
  render.Dispose();

  ASSERT_TRUE(run.Found(t)) << "no quiet, flat stretch in " << t << " s; trims " << render.Trims() << ", short reads "
                            << render.ShortReads() << "\n"
                            << run.Trace();
  const double median_ms = run.MedianLevel(t);
  EXPECT_GE(median_ms, 25.0) << run.Trace();
  EXPECT_LE(median_ms, 60.0) << run.Trace();
  // A device that reads fast needs more of its frames per ring frame: a smaller step.
  const double median_c = run.MedianCorrection(t);
  EXPECT_EQ(median_c < 0, ppm > 0) << median_c << "\n" << run.Trace();
  // A daemon that is late now and then may starve a period; steady drift would do it all the time.
  const auto first = std::find_if(shorts.begin(), shorts.end(),
                                  [&](const auto& s) { return s.first >= t - DriftRun::kQuiet; });
  EXPECT_LE(shorts.back().second - first->second, 40) << "short reads of ~2800 periods\n" << run.Trace();
}

TEST(DeviceDrift, HeadphonesReadFastHoldTheirBuffer) { PipeSinkDrift(1000); }
TEST(DeviceDrift, HeadphonesReadSlowHoldTheirBuffer) { PipeSinkDrift(-1000); }

}  // namespace
}  // namespace brenic::engine::audio
