/*
 * Table-driven tests of the encoder settings records and of Timeline. For each rule set they check
 * which message Validate returns and in what order the rules are tried. They also check the
 * rounding and saturation of GopFrames, EffectiveKbps and FrameSlot, the record defaults, and
 * equality. Each case is built by setting fields on a default-constructed record, so any field not
 * set keeps its default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "output/encoder/audio_encoder_settings.h"
#include "output/encoder/output_definition.h"
#include "output/encoder/output_options.h"
#include "output/encoder/recorder_settings.h"
#include "output/encoder/timeline.h"
#include "output/encoder/video_encoder_settings.h"

namespace brenic::engine::output {
namespace {

// NaN is used to show that range checks fail on it, while equality still treats two NaNs as equal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The messages must match Validate's text exactly, because EXPECT_EQ compares whole optional
// strings.
const std::string kSize = "width/height must be even, 128x96..4096x2304";
const std::string kFps = "fps must be 1..120";
const std::string kBitrate = "bitrate must be 250..100000 kbps";
const std::string kGop = "gop must be 0.5..10 seconds";

TEST(VideoEncoderSettingsTest, ValidateReportsTheFirstFailingRule) {
  struct Case {
    int32_t w, h, num, den, kbps;
    double gop;
    std::optional<std::string> want;
  };
  // Width and height are checked before fps, fps before bit rate, and bit rate before GOP, so each
  // failing case breaks only one rule unless it says otherwise.
  const Case cases[] = {
      {1280, 720, 30, 1, 4500, 2.0, std::nullopt},
      {4096, 2304, 30, 1, 4500, 2.0, std::nullopt},
      {128, 96, 30, 1, 4500, 2.0, std::nullopt},
      {1281, 720, 30, 1, 4500, 2.0, kSize},
      {1280, 721, 30, 1, 4500, 2.0, kSize},
      {126, 96, 30, 1, 4500, 2.0, kSize},
      {128, 94, 30, 1, 4500, 2.0, kSize},
      {4098, 2304, 30, 1, 4500, 2.0, kSize},
      {4096, 2306, 30, 1, 4500, 2.0, kSize},
      {-1280, 720, 30, 1, 4500, 2.0, kSize},
      {1281, 720, 30, 1, 1, 2.0, kSize},  // size wins over bit rate
      {1280, 720, 30000, 1001, 4500, 2.0, std::nullopt},
      {1280, 720, 121, 1, 4500, 2.0, kFps},
      {1280, 720, 1, 2, 4500, 2.0, kFps},
      {1280, 720, 30, 0, 4500, 2.0, kFps},
      {1280, 720, 0, 1, 4500, 2.0, kFps},
      {1280, 720, -30, 1, 4500, 2.0, kFps},
      {1280, 720, -30, -1, 4500, 2.0, kFps},
      {1280, 720, 30, 1, 249, 2.0, kBitrate},
      {1280, 720, 30, 1, 100001, 2.0, kBitrate},
      {1280, 720, 30, 1, 250, 2.0, std::nullopt},
      {1280, 720, 30, 1, 100000, 2.0, std::nullopt},
      {1280, 720, 30, 1, 4500, 0.5, std::nullopt},
      {1280, 720, 30, 1, 4500, 10, std::nullopt},
      {1280, 720, 30, 1, 4500, 0.49, kGop},
      {1280, 720, 30, 1, 4500, 10.01, kGop},
      {1280, 720, 30, 1, 4500, kNaN, kGop},
  };
  for (const Case& c : cases) {
    VideoEncoderSettings s;
    s.Width = c.w;
    s.Height = c.h;
    s.FpsNum = c.num;
    s.FpsDen = c.den;
    s.BitrateKbps = c.kbps;
    s.GopSeconds = c.gop;
    // 30000/1001 gives about 29.97 fps and passes. 1/2 gives 0.5 and fails. -30/-1 divides out to
    // 30 but still fails, because a numerator and denominator of 0 or below are rejected before
    // Fps() is looked at.
    EXPECT_EQ(s.Validate(), c.want) << c.w << "x" << c.h << " " << c.num << "/" << c.den << " " << c.kbps
                                    << " gop " << c.gop;
  }
}

TEST(VideoEncoderSettingsTest, GopFramesRoundsHalfToEvenSaturatesAndFloorsAtOne) {
  struct Case {
    double gop;
    int32_t num, den;
    int32_t want;
  };
  // 0.5 s at 1 fps rounds to 0 and is raised to 1. 2.5 rounds down to 2 and 3.5 rounds up to 4.
  // NaN and -1e12 saturate to 0 or INT32_MIN and become 1. With a zero denominator the rate is
  // infinite, so 2.0 s saturates to INT32_MAX and -2.0 s becomes 1. 0/0 gives NaN and becomes 1.
  const Case cases[] = {
      {2.0, 30, 1, 60},     {0.5, 1, 1, 1},  {2.5, 1, 1, 2},        {3.5, 1, 1, 4},  {1.0, 1, 1, 1},
      {1e12, 30, 1, INT32_MAX}, {kNaN, 30, 1, 1}, {-1e12, 30, 1, 1}, {2.0, 30, 0, INT32_MAX},
      {-2.0, 30, 0, 1},     {0.0, 0, 0, 1},  // 0 x NaN
  };
  for (const Case& c : cases) {
    VideoEncoderSettings s;
    s.GopSeconds = c.gop;
    s.FpsNum = c.num;
    s.FpsDen = c.den;
    EXPECT_EQ(s.GopFrames(), c.want) << c.gop << " s at " << c.num << "/" << c.den;
  }
}

TEST(AudioEncoderSettingsTest, EffectiveKbpsClimbsTheLadder) {
  // Per these cases, a request is rounded up to the next ladder step: 0 gives 96, 97 gives 128,
  // and 193 jumps to 320. Anything above the top is held at 320.
  const std::pair<int32_t, int32_t> cases[] = {{0, 96},    {96, 96},   {97, 128},  {100, 128},
                                               {160, 160}, {193, 320}, {200, 320}, {1000, 320}};
  for (auto [kbps, want] : cases) {
    AudioEncoderSettings a;
    a.BitrateKbps = kbps;
    EXPECT_EQ(a.EffectiveKbps(), want) << kbps;
  }
}

TEST(AudioEncoderSettingsTest, ValidateChecksFormatBeforeBitrate) {
  struct Case {
    int32_t rate, channels, kbps;
    std::optional<std::string> want;
  };
  const std::string format = "AAC-LC 48 kHz stereo only";
  const std::string bitrate = "audio bitrate must be 96..320 kbps";
  // 44100 Hz with 1000 kbps reports the format message, which shows the sample rate and channels
  // are checked before the bit rate.
  const Case cases[] = {{48000, 2, 160, std::nullopt}, {48000, 2, 96, std::nullopt}, {48000, 2, 320, std::nullopt},
                        {44100, 2, 160, format},       {48000, 1, 160, format},     {44100, 2, 1000, format},
                        {48000, 2, 95, bitrate},       {48000, 2, 321, bitrate}};
  for (const Case& c : cases) {
    AudioEncoderSettings a{c.rate, c.channels, c.kbps};
    EXPECT_EQ(a.Validate(), c.want) << c.rate << " " << c.channels << " " << c.kbps;
  }
}

TEST(RecorderSettingsTest, ValidateChecksSegmentsContainerAndFreeSpaceInOrder) {
  struct Case {
    int32_t minutes;
    std::string container;
    int64_t min_free;
    std::optional<std::string> want;
  };
  const std::string segment = "segment minutes must be 0..1440";
  const std::string container = "container must be mp4|mkv|mov";
  // The container check is case-sensitive ("MP4" fails) and rejects an empty string. A bad segment
  // length is reported even when the container and free space are also bad.
  const Case cases[] = {{0, "mp4", 0, std::nullopt},   {1440, "mkv", 1, std::nullopt}, {5, "mov", 500, std::nullopt},
                        {-1, "mp4", 0, segment},       {1441, "MP4", -1, segment},     {0, "MP4", 0, container},
                        {0, "ts", -1, container},      {0, "", 0, container},
                        {0, "mp4", -1, "minFree must be >= 0"}};
  for (const Case& c : cases) {
    RecorderSettings r;
    r.SegmentMinutes = c.minutes;
    r.Container = c.container;
    r.MinFreeBytes = c.min_free;
    EXPECT_EQ(r.Validate(), c.want) << c.minutes << " " << c.container << " " << c.min_free;
  }
}

TEST(RecorderSettingsTest, DefaultsPointAtTheVideosFolder) {
  RecorderSettings r;
  EXPECT_EQ(r.Validate(), std::nullopt);
  EXPECT_TRUE(r.Directory.ends_with("/Brenic Live")) << r.Directory;
  EXPECT_EQ(r.NamePattern, "brenic-{0:yyyyMMdd-HHmmss}");
}

TEST(OutputSpecTest, IsListenerNeedsLowerCaseSrtKindAndTheModeWordInAnyCase) {
  struct Case {
    std::string kind;
    std::optional<std::string> url;
    bool want;
  };
  // The kind must be exactly "srt", while "mode=listener" in the query is matched without regard
  // to case. A missing URL is never a listener.
  const Case cases[] = {{"srt", "srt://0.0.0.0:9000?MODE=Listener", true},
                        {"srt", "srt://0.0.0.0:9000?mode=listener&latency=120000", true},
                        {"SRT", "srt://0.0.0.0:9000?mode=listener", false},
                        {"srt", "srt://host:9000?mode=caller", false},
                        {"rtmp", "rtmp://host/app?mode=listener", false},
                        {"srt", std::nullopt, false}};
  for (const Case& c : cases) {
    ffmpeg::OutputSpec s;
    s.Kind = c.kind;
    s.Url = c.url;
    EXPECT_EQ(s.IsListener(), c.want) << c.kind << " " << c.url.value_or("(null)");
  }
}

TEST(SettingsRecordsTest, EqualityTreatsNanAsEqualAndNullAsDistinctFromEmpty) {
  VideoEncoderSettings a;
  a.GopSeconds = kNaN;
  // b is a copy, so setting b.Preset must leave a unchanged; NaN GopSeconds on both sides still
  // compares equal.
  VideoEncoderSettings b = a;
  EXPECT_TRUE(a == b);
  b.Preset = "quality";
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Preset, "balanced");  // the copy changed, not the original

  ffmpeg::OutputSpec s1, s2;
  // An empty Url and an absent Url are different values for equality.
  s2.Url = "";
  EXPECT_FALSE(s1 == s2);
  s1.Url = "";
  EXPECT_TRUE(s1 == s2);

  ffmpeg::OutputOptions o;
  // The default queue limit is 6 × 1024 × 1024 bytes.
  EXPECT_EQ(o.MaxQueueBytes, 6291456);
  EXPECT_FALSE(o.FfmpegPath.has_value());
  EXPECT_TRUE(o == ffmpeg::OutputOptions{});
}

TEST(TimelineTest, FrameSlotRoundsHalfToEvenAndSaturates) {
  struct Case {
    int64_t ticks;
    int32_t num, den;
    int64_t want;
  };
  // Ticks are 100 ns, so 5,000,000 ticks is 0.5 s: 0.5 of a frame at 1 fps, which rounds to 0.
  // 10,010,000,000 ticks is 1001 s, which at 30000/1001 fps is exactly frame 30000.
  const Case cases[] = {
      {0, 30, 1, 0},
      {5'000'000, 1, 1, 0},   // 0.5 frames, ties to even
      {15'000'000, 1, 1, 2},  // 1.5
      {25'000'000, 1, 1, 2},  // 2.5
      {10'010'000'000, 30000, 1001, 30000},
      {9'000'000'000'000'000'000, INT32_MAX, 1, INT64_MAX},
      {-9'000'000'000'000'000'000, INT32_MAX, 1, INT64_MIN},
      {10'000'000, 0, 0, 0},  // NaN
      {10'000'000, 30, 0, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Timeline::FrameSlot(c.ticks, c.num, c.den), c.want) << c.ticks << " @ " << c.num << "/" << c.den;
  }
}

}  // namespace
}  // namespace brenic::engine::output
