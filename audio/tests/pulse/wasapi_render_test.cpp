// The headphone output on the test PulseAudio daemon: clean sound at the sink's rate, a lost sink.
#include "audio/wasapi_render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/tests/pulse/pulse_audio_test_util.h"
#include "audio/wasapi_source.h"
#include "core/mono_clock.h"
#include "platform/base/mono_time.h"
#include "platform/base/thread_priority.h"
#include "platform/pulse/testing/pulse_test_server.h"

namespace brenic::engine::audio {
namespace {

using namespace std::chrono_literals;
using platform::testing::PulseModule;
using platform::testing::UniqueName;
using testing::Eventually;

// Feeds a 1 kHz tone at 48 kHz in 10 ms blocks on absolute due times, like the mixer.
class ToneFeeder {
 public:
  explicit ToneFeeder(WasapiRender& render) : thread_([this, &render] { Run(render); }) {}
  ~ToneFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run(WasapiRender& render) {
    platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);  // as "audio-mixer" runs
    std::vector<float> block(480 * 2);
    const double omega = 2.0 * std::numbers::pi * 1000.0 / 48000.0;
    int64_t n = 0;
    const int64_t start = platform::MonoNowNs();
    for (int64_t k = 1; !stop_; ++k) {
      for (int i = 0; i < 480; ++i, ++n) {
        block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(omega * static_cast<double>(n % 48000)));
      }
      render.Feed(block);
      platform::SleepUntilNs(start + k * 10'000'000);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Residual (dB against the signal) of one window after fitting a sine of the given frequency.
double FitResidualDb(const std::vector<float>& x, double theta) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t j = 0; j < x.size(); ++j) {
    const double s = std::sin(theta * j), c = std::cos(theta * j);
    ss += s * s, sc += s * c, cc += c * c, ys += x[j] * s, yc += x[j] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double err = 0, sig = 0;
  for (size_t j = 0; j < x.size(); ++j) {
    const double fit = a * std::sin(theta * j) + b * std::cos(theta * j);
    err += (x[j] - fit) * (x[j] - fit);
    sig += fit * fit;
  }
  return 10.0 * std::log10(std::max(err, 1e-30) / std::max(sig, 1e-30));
}

// The best fit over frequencies within the drift correction's reach (+-0.6 %): the sink's clock
// is not the test's, and the output follows the sink.
double WindowResidualDb(const std::vector<float>& x, double theta) {
  double best = 1e9;
  for (int k = -60; k <= 60; ++k) best = std::min(best, FitResidualDb(x, theta * (1.0 + k * 1e-4)));
  return best;
}

TEST(WasapiRenderPulse, PlaysACleanToneAtTheSinksOwnRate) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  struct Case {
    int rate;
    const char* format;
  };
  for (const Case c : {Case{48000, "float32le"}, Case{44100, "s16le"}}) {
    SCOPED_TRACE(c.rate);
    const std::string sink = UniqueName("phones");
    PulseModule module(server, "module-null-sink sink_name=" + sink + " rate=" + std::to_string(c.rate) +
                                   " channels=2 format=" + c.format + " sink_properties=device.description=Phones");
    WasapiSource reader("Readback", sink + ".monitor", false, server);
    reader.Start();
    ASSERT_TRUE(Eventually([&] { return reader.State() == AudioSourceState::Running; }));
    WasapiRender render(sink, server);
    render.Start();
    ASSERT_TRUE(Eventually([&] { return render.Running(); }));
    EXPECT_EQ(render.DeviceName(), "Phones");
    EXPECT_EQ(render.LastError(), nullptr);
    EXPECT_GT(render.BufferFrames(), 0);

    std::vector<float> got;
    {
      ToneFeeder feeder(render);
      std::vector<float> buf(9600);
      // Collect 3 s of sound after the first non-silent frame.
      Eventually(
          [&] {
            const int32_t n = reader.Ring().Read(buf);
            for (int32_t i = 0; i < n; ++i) {
              if (got.empty() && buf[2 * i] == 0.0f) continue;
              got.push_back(buf[2 * i]);
            }
            return got.size() >= static_cast<size_t>(c.rate) * 3;
          });
    }
    ASSERT_GE(got.size(), static_cast<size_t>(c.rate) * 3);
    const double theta = 2.0 * std::numbers::pi * 1000.0 / c.rate;
    const size_t window = static_cast<size_t>(c.rate / 100);
    int bad = 0, windows = 0;
    double worst = -200;
    for (size_t start = static_cast<size_t>(c.rate); start + window <= got.size(); start += window, ++windows) {
      const double db = WindowResidualDb(std::vector<float>(got.begin() + start, got.begin() + start + window), theta);
      worst = std::max(worst, db);
      bad += db > -40.0;
    }
    // A machine loaded far past its cores delays the feeder, the daemon or the output now and
    // then (a starved period, a cut backlog); a conversion fault spoils nearly every window.
    EXPECT_LE(bad, windows / 4) << bad << " of " << windows << " windows worse than -40 dB, worst " << worst
                                 << "; short reads " << render.ShortReads() << ", trims " << render.Trims();
    render.Dispose();
    EXPECT_FALSE(render.Running());
  }
}

TEST(WasapiRenderPulse, ALostSinkIsReportedAndReopened) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  const std::string sink = UniqueName("lost_phones");
  const std::string args = "module-null-sink sink_name=" + sink + " rate=48000 channels=2 format=s16le";
  auto module = std::make_unique<PulseModule>(server, args);
  WasapiRender render(sink, server);
  render.Start();
  ASSERT_TRUE(Eventually([&] { return render.Running(); }));

  ASSERT_TRUE(module->Unload());
  EXPECT_TRUE(Eventually([&] { return !render.Running(); }));
  ASSERT_TRUE(Eventually(
      [&] {
        auto e = render.LastError();
        return e && *e == "headphone device not found (No such entity)";
      }));
  std::vector<float> block(480 * 2, 0.25f);
  for (int i = 0; i < 200; ++i) render.Feed(block);  // never blocks, even with nobody reading
  EXPECT_FALSE(render.Running());

  module = std::make_unique<PulseModule>(server, args);
  EXPECT_TRUE(Eventually([&] { return render.Running(); }));
  EXPECT_EQ(render.LastError(), nullptr);
  render.Dispose();
  render.Dispose();
}

TEST(WasapiRenderPulse, DefaultDeviceAndVolumeLimits) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  WasapiRender render(std::nullopt, server);
  EXPECT_EQ(render.Volume(), 1.0);
  for (const auto& [set, expected] : std::vector<std::pair<double, double>>{
           {0.5, 0.5}, {2.0, 1.0}, {-1.0, 0.0}, {NAN, 0.0}, {INFINITY, 0.0}, {0.25, 0.25}}) {
    render.SetVolume(set);
    EXPECT_EQ(render.Volume(), expected) << set;
  }
  render.Start();
  ASSERT_TRUE(Eventually([&] { return render.Running(); }));
  EXPECT_EQ(render.DeviceName(), "TestOut");
  render.Dispose();
}

}  // namespace
}  // namespace brenic::engine::audio
