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

// A drift run's samples (one per 10-ms block, after the settling seconds) and the settled seconds
// its judgement waits for. A stall of the daemon or of this process on a loaded machine leaves a
// backlog or a gap (a trim, a jump of the level) that the controller drains over several seconds,
// and meanwhile the correction says nothing about the clocks. A second is settled when its median
// level stayed within 28-55 ms (single samples swing by a period either way), did not jump from the
// last one, and nothing was cut or starved in it or in the 6 s before. The judgement takes runs of
// at least 4 settled seconds, newest first (at most the last 8 of each), until they hold 8 seconds
// and enough spread to fit a slope, and asks the level to be flat within each run. Without drift
// correction no run is flat: the level moves 1 ms per second. A quiet machine gives 8 settled
// seconds in a row at the first chance (40 s); on a loaded VM stalls of about 100 ms came every
// three to twenty seconds, which left no long stretch without one, and in five minutes sometimes
// 11 settled seconds in short runs, so the run waits up to ten.
class DriftRun {
 public:
  static constexpr double kSettle = 10, kRecover = 6, kLimit = 600;
  static constexpr int kShortestRun = 4, kLongestRun = 8, kJudgedSeconds = 8;
  // Spread of the judged seconds (sum of squares about each run's middle): 8 in a row give 42, and
  // a per-second median that wobbles by 1 ms then leaves the slope within 0.2 ms a second.
  static constexpr double kSpread = 30;
  // Drift moves the level about 1 ms a second; a bigger step from one second to the next is a
  // late thread on a loaded machine, and the correction then answers the step, not the drift.
  static constexpr double kStepMs = 4;
  // The level's trend over the judged seconds: drift uncorrected is 1 ms a second, and a
  // controller that has settled holds it within noise.
  static constexpr double kFlatMsPerS = 0.5;

  void Add(double t, double level_ms, double correction, int64_t starved = 0) {
    if (!samples_.empty() && static_cast<int>(samples_.back().t) != static_cast<int>(t)) CloseSecond(t);
    second_.push_back(level_ms);
    samples_.push_back({t, level_ms, correction, starved});
  }
  void Disturb(double t) { disturbed_ = t; }
  // Go on sampling: neither judged nor out of time.
  bool Waiting(double t) const { return t < kLimit && !Found(t); }
  bool Found(double t) const {
    if (t < 40) return false;
    const Fit fit = Judge();
    return fit.seconds.size() >= kJudgedSeconds && fit.spread >= kSpread && std::fabs(fit.slope) <= kFlatMsPerS;
  }

  // Over the judged seconds.
  double MedianLevel() const { return Median(Judged(&Sample::level_ms)); }
  double MedianCorrection() const { return Median(Judged(&Sample::correction)); }
  double HeldFraction(double lo_ms, double hi_ms) const {
    const std::vector<double> levels = Judged(&Sample::level_ms);
    return static_cast<double>(
               std::count_if(levels.begin(), levels.end(), [&](double l) { return l >= lo_ms && l <= hi_ms; })) /
           static_cast<double>(levels.size());
  }
  int64_t Starved() const {
    const std::vector<int> judged = Judge().seconds;
    int64_t sum = 0;
    for (const Sample& s : samples_) {
      if (std::find(judged.begin(), judged.end(), static_cast<int>(s.t)) != judged.end()) sum += s.starved;
    }
    return sum;
  }
  size_t JudgedSeconds() const { return Judge().seconds.size(); }

  // Per second: the level's range and median and the median correction, for a failure.
  std::string Trace() const {
    const std::vector<int> judged = Judge().seconds;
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
      std::snprintf(line, sizeof line, "%3d s: level %.0f..%.0f (median %.0f) ms, correction %+.5f%s\n", second, *lo,
                    *hi, Median(levels), Median(corrections),
                    std::find(judged.begin(), judged.end(), second) != judged.end() ? ", judged" : "");
      out += line;
    }
    return out;
  }

 private:
  struct Sample {
    double t;  // s since the feed started
    double level_ms;
    double correction;
    int64_t starved;  // periods starved since the last sample
  };
  struct Second {
    int s;
    double median;
    bool settled;
  };
  struct Fit {
    std::vector<int> seconds;
    double spread = 0, slope = 0;
  };

  // Called with the first sample of the next second.
  void CloseSecond(double t) {
    const int s = static_cast<int>(samples_.back().t);
    const double median = Median(second_);
    if (median < 28 || median > 55) disturbed_ = t;
    if (!seconds_.empty() && seconds_.back().s == s - 1 && std::fabs(median - seconds_.back().median) > kStepMs) {
      disturbed_ = t;
    }
    seconds_.push_back({s, median, s - disturbed_ >= kRecover});
    second_.clear();
  }

  // Runs of settled seconds, newest first, within-run least squares of the median level on time.
  Fit Judge() const {
    Fit fit;
    double sxy = 0;
    size_t end = seconds_.size();
    while (end > 0 && (fit.seconds.size() < kJudgedSeconds || fit.spread < kSpread)) {
      if (!seconds_[end - 1].settled) {
        --end;
        continue;
      }
      size_t begin = end - 1;
      while (begin > 0 && seconds_[begin - 1].settled && seconds_[begin - 1].s == seconds_[begin].s - 1) --begin;
      const size_t from = std::max(begin, end - std::min<size_t>(end - begin, kLongestRun));
      const size_t n = end - from;
      if (n >= kShortestRun) {
        double mean = 0;
        for (size_t i = from; i < end; ++i) mean += seconds_[i].median;
        mean /= static_cast<double>(n);
        const double mid = static_cast<double>(n - 1) / 2;
        for (size_t i = from; i < end; ++i) {
          const double x = static_cast<double>(i - from) - mid;
          fit.spread += x * x;
          sxy += x * (seconds_[i].median - mean);
          fit.seconds.push_back(seconds_[i].s);
        }
      }
      end = begin;
    }
    fit.slope = fit.spread > 0 ? sxy / fit.spread : 0;
    return fit;
  }

  std::vector<double> Judged(double Sample::*field) const {
    const std::vector<int> judged = Judge().seconds;
    std::vector<double> out;
    for (const Sample& s : samples_) {
      if (std::find(judged.begin(), judged.end(), static_cast<int>(s.t)) != judged.end()) out.push_back(s.*field);
    }
    return out;
  }

  std::vector<Sample> samples_;
  std::vector<double> second_;   // levels of the second being sampled
  std::vector<Second> seconds_;  // whole seconds, oldest first
  double disturbed_ = kSettle;   // when the level last left its band, jumped, or was cut or starved
};

TEST(DeviceDrift, CaptureFromAFastDeviceHoldsTheMixersBuffer) {
  const std::string name = "pipe_src";
  const std::string dir = PulseDaemon::MakeFolder();  // the daemon removes it
  const std::string fifo = dir + "/source.fifo";
  PulseDaemon daemon(
      {"module-pipe-source source_name=" + name + " file=" + fifo + " rate=44100 channels=2 format=float32le"}, dir);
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
  ASSERT_TRUE(run.Found(t)) << "no settled, flat seconds enough in " << t << " s; underruns " << channel->Underruns()
                            << "\n"
                            << run.Trace();
  EXPECT_GE(run.HeldFraction(20, 80), 0.9) << run.Trace();
  // The source's clock is fast: the mixer takes more of its frames per block.
  EXPECT_GT(run.MedianCorrection(), 0.0) << run.Trace();
  source->Stop();
}

// Reads the pipe sink's output without blocking every 10 ms at rate x (1 + ppm) frames per second.
void PipeSinkDrift(double ppm) {
  const std::string name = "pipe_sink";
  const std::string dir = PulseDaemon::MakeFolder();  // the daemon removes it
  const std::string fifo = dir + "/sink.fifo";
  PulseDaemon daemon(
      {"module-pipe-sink sink_name=" + name + " file=" + fifo + " rate=48000 channels=2 format=float32le"}, dir);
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
  int64_t shorts = render.ShortReads();
  double t = 0;
  for (int64_t k = 1; run.Waiting(t); ++k) {
    platform::SleepUntilNs(start + k * 10'000'000);
    render.Feed(block);
    t = Seconds(start);
    if (t < DriftRun::kSettle) continue;
    run.Add(t, render.Ring().Count() / 48.0, render.Correction(), render.ShortReads() - shorts);
    if (render.Trims() != trims) run.Disturb(t);
    trims = render.Trims();
    shorts = render.ShortReads();
  }
  platform::RevertThreadPriority();
  device.request_stop();
  device.join();
  render.Dispose();

  ASSERT_TRUE(run.Found(t)) << "no settled, flat seconds enough in " << t << " s; trims " << render.Trims()
                            << ", short reads " << render.ShortReads() << "\n"
                            << run.Trace();
  const double median_ms = run.MedianLevel();
  EXPECT_GE(median_ms, 25.0) << run.Trace();
  EXPECT_LE(median_ms, 60.0) << run.Trace();
  // A device that reads fast needs more of its frames per ring frame: a smaller step.
  const double median_c = run.MedianCorrection();
  EXPECT_EQ(median_c<0, ppm> 0) << median_c << "\n" << run.Trace();
  // A daemon that is late now and then may starve a period; steady drift would do it all the time.
  EXPECT_LE(run.Starved(), 40) << "short reads in " << run.JudgedSeconds()
                               << " judged seconds (~200 periods a second)\n"
                               << run.Trace();
}

TEST(DeviceDrift, HeadphonesReadFastHoldTheirBuffer) { PipeSinkDrift(1000); }
TEST(DeviceDrift, HeadphonesReadSlowHoldTheirBuffer) { PipeSinkDrift(-1000); }

}  // namespace
}  // namespace brenic::engine::audio
