/*
 * Checks DecodeArgs against literal expectations. It covers whole ffmpeg command lines for
 * combinations of start, loop, speed, pixel format and codec, the video and audio filter texts,
 * and the input colour matrix taken from the tag or the height. It also checks how a path becomes
 * the input name and how the start rounds to whole milliseconds. Each expected line is assembled
 * from the shared head, the input part, the picture output to pipe:1 and the sound output to the
 * pipe URL.
 */
#include "media/decode_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/tests/media_fixture.h"

namespace brenic::engine::media {
namespace {

using Args = std::vector<std::string>;

VideoFormat Canvas(PixelFormat pixel) { return test_media::Canvas(1920, 1080, pixel); }

// A 20-s probe result whose picture is 1920x1080 only when video is present; the bt709 tag is why
// the expected filters carry in_color_matrix=bt709.
MediaInfo Info(bool video, bool audio, const char* codec = "h264") {
  MediaInfo info;
  info.Duration = 20;
  info.HasVideo = video;
  info.HasAudio = audio;
  info.Width = video ? 1920 : 0;
  info.Height = video ? 1080 : 0;
  info.Codec = codec;
  info.ColorSpace = "bt709";
  return info;
}

// Spaces, braces and a percent sign in an absolute path; the expected lines pass it unchanged as
// the argument of -i.
const std::string kFile = "/media/clips/a b {x} 100%.mp4";
const std::string kPipe = "file:/run/user/0/brenic-AbC123/brenic-media-7-0123456789abcdef0123456789abcdef";
const Args kHead = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-max_pixels", "67108864"};
const std::string kNv12 =
    "scale=1920:1080:force_original_aspect_ratio=decrease:flags=bicubic:in_color_matrix=bt709:"
    "out_color_matrix=bt709:out_range=tv,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=black,fps=30/1,format=nv12";
const std::string kBgra =
    "scale=1920:1080:force_original_aspect_ratio=decrease:flags=bicubic:in_color_matrix=bt709,format=rgba,"
    "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=black@0,fps=30/1,premultiply=inplace=1,format=bgra";
const std::string kResample = "aresample=async=1:min_hard_comp=0.01:first_pts=0";

Args Join(std::initializer_list<Args> parts) {
  Args all = kHead;
  for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The first video stream as raw pictures on stdout; Sound sends the first audio stream as stereo
// 48 kHz 32-bit float to the pipe URL.
Args Video(const std::string& filter, const char* pix) {
  return {"-map", "0:V:0", "-vf", filter, "-f", "rawvideo", "-pix_fmt", pix, "pipe:1"};
}
Args Sound(const std::string& filter) {
  return {"-map", "0:a:0", "-af", filter, "-ac", "2", "-ar", "48000", "-f", "f32le", kPipe};
}

TEST(DecodeArgsTest, WholeCommandLines) {
  struct Case {
    const char* what;
    double start;
    bool loop;
    double speed;
    PixelFormat pixel;
    MediaInfo info;
    Args want;
  };
  // The expected seeks follow one rule: an input seek 3 s before the start in whole ms, and the
  // remainder as an output trim divided by the speed. So 12.3456 s at 0.25 gives -ss 9.346 before
  // -i and 3 / 0.25 = 12 after it, while 2 s at speed 2 gives only an output trim of 1. Only a
  // loop from 0 adds -stream_loop -1, and of the VP9 cases only the BGRA one selects libvpx-vp9.
  const Case cases[] = {
      {"plain", 0, false, 1, PixelFormat::Nv12, Info(true, true),
       Join({{"-i", kFile}, Video(kNv12, "nv12"), Sound(kResample)})},
      {"start below the pre-roll: output trim only, divided by the speed; a loop past 0 runs once", 2, true, 2,
       PixelFormat::Nv12, Info(true, false), Join({{"-i", kFile, "-ss", "1"}, Video("setpts=PTS/2," + kNv12, "nv12")})},
      {"two-stage seek in whole ms, slow speed", 12.3456, false, 0.25, PixelFormat::Bgra, Info(true, true),
       Join({{"-ss", "9.346", "-i", kFile, "-ss", "12"},
             Video("setpts=PTS/0.25," + kBgra, "bgra"),
             {"-ss", "12"},
             Sound(kResample + ",atempo=0.5,atempo=0.5")})},
      {"loop from 0, alpha VP9 decoder, slowest speed", 0, true, 0.1, PixelFormat::Bgra, Info(true, true, "vp9"),
       Join({{"-stream_loop", "-1", "-c:v", "libvpx-vp9", "-i", kFile},
             Video("setpts=PTS/0.1," + kBgra, "bgra"),
             Sound(kResample + ",atempo=0.5,atempo=0.5,atempo=0.5,atempo=0.8")})},
      {"sound only, looping past 0", 12.3456, true, 1, PixelFormat::Nv12, Info(false, true),
       Join({{"-ss", "9.346", "-i", kFile, "-ss", "3"}, Sound(kResample)})},
      {"VP9 without alpha keeps the native decoder", 0, false, 1, PixelFormat::Nv12, Info(true, false, "vp9"),
       Join({{"-i", kFile}, Video(kNv12, "nv12")})},
  };
  for (const Case& c : cases) {
    DecodeRequest r;
    r.file = kFile;
    r.info = c.info;
    r.start = c.start;
    r.loop = c.loop;
    r.speed = c.speed;
    r.format = Canvas(c.pixel);
    r.audio_url = kPipe;
    EXPECT_EQ(DecodeArgs::Build(r), c.want) << c.what;
  }
}

TEST(DecodeArgsTest, FilterTexts) {
  EXPECT_EQ(DecodeArgs::VideoFilter(Canvas(PixelFormat::Nv12), 1, "bt709"), kNv12);
  EXPECT_EQ(DecodeArgs::VideoFilter(Canvas(PixelFormat::Nv12), 1.0000001, "bt709"), kNv12);
  // A 720x480 canvas at 30000/1001 with a BT.601 source at 1.5x: setpts comes first, and only the
  // input matrix follows the source.
  VideoFormat ntsc = Canvas(PixelFormat::Nv12);
  ntsc.Width = 720;
  ntsc.Height = 480;
  ntsc.Fps = {30000, 1001};
  EXPECT_EQ(DecodeArgs::VideoFilter(ntsc, 1.5, "bt601"),
            "setpts=PTS/1.5,scale=720:480:force_original_aspect_ratio=decrease:flags=bicubic:in_color_matrix=bt601:"
            "out_color_matrix=bt709:out_range=tv,pad=720:480:(ow-iw)/2:(oh-ih)/2:color=black,fps=30000/1001,"
            "format=nv12");
  // Speeds below 0.5 become a chain of atempo=0.5 steps plus one remainder whose product is the
  // speed: 0.3 = 0.5 x 0.6, and 0.123456 is about 0.125 x 0.9876.
  const std::pair<double, std::string> sounds[] = {
      {1, kResample},
      {1.5, kResample + ",atempo=1.5"},
      {2, kResample + ",atempo=2"},
      {0.5, kResample + ",atempo=0.5"},
      {0.3, kResample + ",atempo=0.5,atempo=0.6"},
      {0.123456, kResample + ",atempo=0.5,atempo=0.5,atempo=0.5,atempo=0.9876"},
  };
  for (const auto& [speed, want] : sounds) EXPECT_EQ(DecodeArgs::AudioFilter(speed), want) << speed;
}

// bt470bg and smpte170m map to bt601, and bt2020nc maps to bt2020. Untagged files, like the
// unknown and gbr tags here, get bt709 at height 720 and above and bt601 below it.
TEST(DecodeArgsTest, InputMatrixFollowsTheTagElseTheHeight) {
  struct Case {
    std::optional<std::string> tag;
    int32_t height;
    const char* want;
  };
  const Case cases[] = {
      {"bt709", 480, "bt709"},      {"bt470bg", 1080, "bt601"},   {"smpte170m", 1080, "bt601"},
      {"bt2020nc", 2160, "bt2020"}, {std::nullopt, 720, "bt709"}, {std::nullopt, 719, "bt601"},
      {"unknown", 1080, "bt709"},   {"gbr", 180, "bt601"},
  };
  for (const Case& c : cases) {
    MediaInfo info;
    info.ColorSpace = c.tag;
    info.Height = c.height;
    EXPECT_EQ(DecodeArgs::InputMatrix(info), c.want) << c.tag.value_or("untagged") << " " << c.height;
  }
}

// A relative name gets a file: prefix, so ffmpeg reads -y as a file name rather than an option,
// and concat:/a|/b as a file name rather than its concat protocol.
TEST(DecodeArgsTest, OnlyAbsolutePathsGoInAsTheyAre) {
  EXPECT_EQ(DecodeArgs::InputName("/m/-x.mp4"), "/m/-x.mp4");
  EXPECT_EQ(DecodeArgs::InputName("-y"), "file:-y");
  EXPECT_EQ(DecodeArgs::InputName("concat:/a|/b"), "file:concat:/a|/b");
}

// Rounds to the nearest ms (12.3456 s gives 12346); negative and NaN starts give 0.
TEST(DecodeArgsTest, StartInWholeMilliseconds) {
  EXPECT_EQ(DecodeArgs::StartMs(12.3456), 12346);
  EXPECT_EQ(DecodeArgs::StartMs(0.0004), 0);
  EXPECT_EQ(DecodeArgs::StartMs(-3), 0);
  EXPECT_EQ(DecodeArgs::StartMs(std::nan("")), 0);
}

}  // namespace
}  // namespace brenic::engine::media
