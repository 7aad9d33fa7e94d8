// The headphone output's period step: rate steps, backlog, starvation, volume, channel layout and
// the quality of the conversion.
#include "audio/monitor_period.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace brenic::engine::audio {
namespace {

void WriteConstant(AudioRing& ring, int frames, float left, float right) {
  std::vector<float> v(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    v[2 * i] = left;
    v[2 * i + 1] = right;
  }
  ring.Write(v, 0);
}

TEST(MonitorPeriod, ConsumesOneRingFramePerStepOfTheDeviceRate) {
  for (const int rate : {48000, 44100, 96000}) {
    SCOPED_TRACE(rate);
    AudioRing ring(48000);
    MonitorPeriod period(rate, 2, 0, 1);
    period.Open();
    WriteConstant(ring, 1920, 0.5f, 0.5f);
    std::vector<float> out(240 * 2);
    period.Render(ring, out.data(), 240, 1.0f, 0.0);  // the open's period of held frames
    int64_t written = 1920;
    const int periods = 400;
    for (int p = 0; p < periods; ++p) {
      while (ring.Count() < 1920) {
        WriteConstant(ring, 480, 0.5f, 0.5f);
        written += 480;
      }
      period.Render(ring, out.data(), 240, 1.0f, 0.0);
    }
    // Played = written - what still waits (ring and work buffer) - the fraction.
    const double played = written - period.LevelMs(ring) * 48.0;
    EXPECT_NEAR(played / (periods * 240.0), 48000.0 / rate, 1e-9);
    EXPECT_EQ(period.ShortReads(), 0);
  }
}

TEST(MonitorPeriod, BacklogIsCutTo40MsAndEveryOpenStartsAt40Ms) {
  AudioRing ring(48000);
  MonitorPeriod period(48000, 2, 0, 1);
  std::vector<float> out(240 * 2);
  WriteConstant(ring, 9600, 0.1f, 0.1f);  // 200 ms
  period.Open();
  period.Render(ring, out.data(), 240, 1.0f, 0.0);
  EXPECT_EQ(out[0], 0.0f);                      // the open's first period plays the held frame
  EXPECT_NEAR(period.LevelMs(ring), 40.0, 1e-9);  // and leaves 40 ms
  period.Render(ring, out.data(), 240, 1.0f, 0.0);
  EXPECT_NEAR(period.LevelMs(ring), 40.0 - 5.0, 0.1);
  EXPECT_EQ(out[0], 0.1f);

  WriteConstant(ring, 9600, 0.1f, 0.1f);
  EXPECT_TRUE(period.Trim(ring));
  EXPECT_NEAR(ring.Count(), 1920, 1);
  EXPECT_FALSE(period.Trim(ring));
  EXPECT_EQ(period.Trims(), 1);

  // Reopened with too little: the held frame plays and nothing is read until 40 ms wait.
  period.Open();
  ring.Skip(ring.Count());
  WriteConstant(ring, 960, 0.7f, 0.7f);
  period.Render(ring, out.data(), 240, 1.0f, 0.0);
  EXPECT_EQ(ring.Count(), 960);
  EXPECT_EQ(out[0], 0.1f);
  EXPECT_TRUE(period.Leveling());
  WriteConstant(ring, 960, 0.7f, 0.7f);
  period.Render(ring, out.data(), 240, 1.0f, 0.0);
  EXPECT_FALSE(period.Leveling());
  EXPECT_EQ(ring.Count(), 1920);
  period.Render(ring, out.data(), 240, 1.0f, 0.0);
  EXPECT_EQ(out[2 * 239], 0.7f);
}

TEST(MonitorPeriod, StarvedRingRepeatsTheHeldFrameTimesTheVolume) {
  AudioRing ring(48000);
  MonitorPeriod period(48000, 2, 0, 1);
  period.Open();
  WriteConstant(ring, 1920, 0.8f, -0.4f);
  std::vector<float> out(960 * 2);
  for (int p = 0; p < 3; ++p) period.Render(ring, out.data(), 960, 1.0f, 0.0);  // drains it
  period.Render(ring, out.data(), 960, 0.5f, 0.0);
  for (int i = 0; i < 960; ++i) {
    ASSERT_EQ(out[2 * i], 0.4f);
    ASSERT_EQ(out[2 * i + 1], -0.2f);
  }
  EXPECT_GE(period.ShortReads(), 1);
}

TEST(MonitorPeriod, VolumeScalesAndChannelsGoByPosition) {
  struct Case {
    int channels, left, right;
    float volume;
  };
  // Stereo; PulseAudio's default 6-channel order (front-right at 3); mono takes the average.
  for (const Case c : {Case{2, 0, 1, 0.5f}, Case{6, 0, 3, 1.0f}, Case{1, 0, 0, 1.0f}}) {
    SCOPED_TRACE(c.channels);
    AudioRing ring(48000);
    MonitorPeriod period(48000, c.channels, c.left, c.right);
    period.Open();
    WriteConstant(ring, 1920, 0.5f, 0.25f);
    std::vector<float> out(static_cast<size_t>(240) * c.channels, 9.0f);
    period.Render(ring, out.data(), 240, c.volume, 0.0);  // held frames while levelling
    period.Render(ring, out.data(), 240, c.volume, 0.0);
    for (int i = 0; i < 240; ++i) {
      for (int ch = 0; ch < c.channels; ++ch) {
        float expected = 0.0f;
        if (c.left == c.right && ch == c.left) expected = 0.375f;
        else if (ch == c.left) expected = 0.5f * c.volume;
        else if (ch == c.right) expected = 0.25f * c.volume;
        ASSERT_EQ(out[static_cast<size_t>(i) * c.channels + ch], expected) << i << " " << ch;
      }
    }
  }
}

// RMS of the residual against the best-fitting sine of the expected frequency (least squares on
// sine and cosine, so linear interpolation's small gain loss does not count), relative to the
// signal, in dB.
double ResidualDb(int rate) {
  constexpr double kFreq = 1000.0;
  const double omega = 2.0 * std::numbers::pi * kFreq / 48000.0;
  AudioRing ring(48000);
  MonitorPeriod period(rate, 2, 0, 1);
  period.Open();
  int64_t fed = 0;
  auto feed = [&] {
    std::vector<float> block(480 * 2);
    for (int i = 0; i < 480; ++i) {
      const float v = static_cast<float>(std::sin(omega * static_cast<double>(fed + i)));
      block[2 * i] = v;
      block[2 * i + 1] = v;
    }
    ring.Write(block, 0);
    fed += 480;
  };
  for (int i = 0; i < 4; ++i) feed();  // exactly 40 ms: nothing skipped
  const int frames = rate / 200;        // 5 ms periods
  std::vector<float> out(static_cast<size_t>(frames) * 2);
  std::vector<double> played;
  period.Render(ring, out.data(), frames, 1.0f, 0.0);  // held frames while levelling
  for (int p = 0; p < 1000; ++p) {
    while (ring.Count() < 1920) feed();
    period.Render(ring, out.data(), frames, 1.0f, 0.0);
    for (int i = 0; i < frames; ++i) played.push_back(out[2 * i]);
  }
  EXPECT_EQ(period.ShortReads(), 0);
  const double theta = omega * 48000.0 / rate;
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t j = 0; j < played.size(); ++j) {
    const double s = std::sin(theta * j), c = std::cos(theta * j);
    ss += s * s, sc += s * c, cc += c * c, ys += played[j] * s, yc += played[j] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double err = 0, sig = 0;
  for (size_t j = 0; j < played.size(); ++j) {
    const double fit = a * std::sin(theta * j) + b * std::cos(theta * j);
    err += (played[j] - fit) * (played[j] - fit);
    sig += fit * fit;
  }
  return 10.0 * std::log10(std::max(err, 1e-30) / sig);
}

TEST(MonitorPeriod, KeepsTheFramesReadAheadSoASineStaysClean) {
  EXPECT_LT(ResidualDb(48000), -100.0);
  EXPECT_LT(ResidualDb(44100), -60.0);  // the limit of linear interpolation at 1 kHz
}

}  // namespace
}  // namespace brenic::engine::audio
