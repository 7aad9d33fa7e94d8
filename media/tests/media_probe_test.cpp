#include "media/media_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>

#include "media/media_error.h"
#include "media/tests/media_fixture.h"
#include "output/encoder/log_mask.h"

namespace brenic::engine::media {
namespace {

using namespace test_media;

// Turns a MediaError into its message so the tables can compare strings, and returns "(no error)"
// when Run succeeds. Other exception types are not caught, so they fail the test.
std::string ProbeError(const std::string& ffmpeg, const std::string& file, int timeout_ms = kProbeTimeoutMs) {
  try {
    MediaProbe::Run(ffmpeg, file, timeout_ms);
  } catch (const MediaError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(MediaProbeTest, ParsesWhatFfprobePrints) {
  struct Case {
    const char* what;
    const char* json;
    MediaInfo want;
  };
  MediaInfo av{3, true, true, 320, 180, 30, "h264", "bt709"};
  // Stream 0 is null and is skipped. The video stream has attached_pic 1, so it counts as a cover,
  // not as video, and its size stays 0. " 3.03 " still parses once trimmed.
  MediaInfo cover{3.03, false, true, 0, 0, 0, std::nullopt, std::nullopt};
  // A rate of "0/0" gives 0, "N/A" gives a duration of 0, and a missing width or height gives 0.
  MediaInfo odd{0, true, false, 0, 0, 0, std::nullopt, std::nullopt};
  // The first video stream is used and the 1920x1080 stream after it is ignored. 30000/1001 is
  // kept as a fraction, about 29.97.
  MediaInfo ntsc{1.5, true, false, 720, 480, 30000.0 / 1001, "mpeg2video", std::nullopt};
  const Case cases[] = {
      {"video and sound",
       R"({"streams":[{"codec_name":"h264","codec_type":"video","width":320,"height":180,"color_space":"bt709",
           "avg_frame_rate":"30/1","disposition":{"attached_pic":0}},{"codec_type":"audio"}],
           "format":{"duration":"3.000000"}})",
       av},
      {"cover picture is not video",
       R"({"streams":[null,{"codec_type":"audio"},{"codec_type":"video","codec_name":"mjpeg","width":320,
           "height":240,"disposition":{"attached_pic":1}}],"format":{"duration":" 3.03 "}})",
       cover},
      {"missing fields, bad rate and duration", R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0"}],
           "format":{"duration":"N/A"}})",
       odd},
      {"first video stream wins; fractional rate",
       R"({"format":{"duration":"1.5"},"streams":[{"codec_type":"video","codec_name":"mpeg2video","width":720,
           "height":480,"avg_frame_rate":"30000/1001"},{"codec_type":"video","width":1920,"height":1080}]})",
       ntsc},
      {"nothing at all", "{}", MediaInfo{}},
  };
  for (const Case& c : cases) EXPECT_EQ(MediaProbe::Parse(c.json), c.want) << c.what;
}

// 16385 wide is refused on width alone. 8193x8193 (67,125,249 pixels) is refused, but 16384x4096
// (67,108,864) is accepted at the end, so the total area is capped as well as each side.
TEST(MediaProbeTest, RefusesBrokenOutputAndHugePictures) {
  const std::pair<const char*, const char*> cases[] = {
      {"}", "invalid ffprobe output"},
      {"{\n\n}\nextra", "invalid ffprobe output"},
      {R"({"streams":[{"codec_type":"video","width":16385,"height":10}]})", "picture too large"},
      {R"({"streams":[{"codec_type":"video","width":8193,"height":8193}]})", "picture too large"},
  };
  for (const auto& [json, want] : cases) {
    try {
      MediaProbe::Parse(json);
      ADD_FAILURE() << json;
    } catch (const MediaError& e) {
      EXPECT_STREQ(e.what(), want) << json;
    }
  }
  EXPECT_EQ(MediaProbe::Parse(R"({"streams":[{"codec_type":"video","width":16384,"height":4096}]})").Width, 16384);
}

// A PNG that declares a size and holds a few bytes of pixels: ffprobe takes the size from the
// header.
std::string PngHeader(const std::string& path, uint32_t w, uint32_t h) {
  // Writes a 32-bit value as four bytes, most significant first.
  auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // Builds a chunk as length, then type and data, then a CRC-32 taken over the type and data only.
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be(uint32_t(data.size())) + body +
           be(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  // Width and height come first, so ffprobe reads whatever size the caller asked for.
  const std::string ihdr = be(w) + be(h) + std::string{8, 2, 0, 0, 0};
  Bytef packed[64];
  // Holds the buffer's capacity going in and the compressed length coming out.
  uLongf packed_size = sizeof packed;
  const Bytef row[16] = {};
  // Only 16 zero bytes of pixel data, far fewer than the header's size needs.
  compress(packed, &packed_size, row, sizeof row);
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr)
                                        << chunk("IDAT", std::string(reinterpret_cast<char*>(packed), packed_size))
                                        << chunk("IEND", "");
  return path;
}

TEST(MediaProbeTest, RealFiles) {
  const std::string ffmpeg = Ffmpeg();
  // The duration is checked with a tolerance and then set exactly, so the remaining fields can be
  // compared in one EXPECT_EQ.
  MediaInfo av = MediaProbe::Run(ffmpeg, AvMp4(2), kProbeTimeoutMs);
  EXPECT_NEAR(av.Duration, 2, 0.05);
  av.Duration = 2;
  // The generated clip has no colour space field, so that field is expected to be empty.
  EXPECT_EQ(av, (MediaInfo{2, true, true, 320, 180, 30, "h264", std::nullopt}));

  const MediaInfo cover = MediaProbe::Run(ffmpeg, CoverMp3(), kProbeTimeoutMs);
  EXPECT_FALSE(cover.HasVideo);
  EXPECT_TRUE(cover.HasAudio);
  EXPECT_NEAR(cover.Duration, 3, 0.1);

  auto wav_args = Clicks(1);
  wav_args.insert(wav_args.end(), {"-c:a", "pcm_s16le"});
  MediaInfo wav = MediaProbe::Run(ffmpeg, Media("clicks", ".wav", wav_args), kProbeTimeoutMs);
  EXPECT_NEAR(wav.Duration, 1, 0.01);
  wav.Duration = 1;
  EXPECT_EQ(wav, (MediaInfo{1, false, true, 0, 0, 0, std::nullopt, std::nullopt}));

  const MediaInfo png =
      MediaProbe::Run(ffmpeg, Media("red", ".png", {"-f", "lavfi", "-i", "color=red:s=320x180", "-frames:v", "1"}),
                      kProbeTimeoutMs);
  EXPECT_TRUE(png.HasVideo);
  // A single still frame has no duration, so it reads as 0.
  EXPECT_EQ(png.Duration, 0);
  EXPECT_EQ(png.Codec, "png");
}

// A copy of the file without its first third (MPEG-TS packets stay whole): it starts between
// key frames.
std::string CutTs(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Rounds a third of the size down to whole 188-byte packets. For example, 100000 bytes gives
  // 33333 / 188 = 177 packets, so the cut is at 33276.
  const size_t cut = bytes.size() / 3 / 188 * 188;
  std::ofstream(to, std::ios::binary) << bytes.substr(cut);
  return to;
}

// A file is taken when it decodes, not when it has a media file's name; a file that starts
// between key frames still decodes, from its next one.
TEST(MediaProbeTest, AFileMustDecode) {
  const std::string ffmpeg = Ffmpeg();
  TempDir dir;
  // The gop argument is the spacing between key frames, and "-bf 0" turns off B-frames.
  const auto video_ts = [](const char* name, const char* gop) {
    auto args = CodedVideo(6);
    args.insert(args.end(), {"-c:v", "libx264", "-g", gop, "-bf", "0", "-f", "mpegts"});
    return Media(name, ".ts", args);
  };
  auto timecode_args = CodedVideo(1);
  // Adds a time code track, whose packet comes before any picture.
  timecode_args.insert(timecode_args.end(), {"-c:v", "libx264", "-timecode", "01:00:00:00"});
  const std::string text_png = dir.Path() + "/notpic.png";
  std::ofstream(text_png) << "hello, this is text\n";
  struct Case {
    const char* what;
    std::string file;
    const char* refusal;  // a part of the decoders' complaint; null: taken
  };
  const Case cases[] = {
      {"sound and picture", AvMp4(1), nullptr},
      {"sound with a cover picture", CoverMp3(), nullptr},
      {"a time code's packet first", Media("timecode", ".mov", timecode_args), nullptr},
      {"video only, cut between key frames", CutTs(video_ts("gop90", "90"), dir.Path() + "/cut.ts"), nullptr},
      {"text named like a picture", text_png, "Invalid PNG signature"},
      // Whichever part of ffmpeg complains first: the text is its "[name @ address] ..." line.
      {"video only, cut after its only key frame", CutTs(video_ts("gop900", "900"), dir.Path() + "/nokey.ts"),
       " @ 0x"},
  };
  for (const Case& c : cases) {
    const std::string error = ProbeError(ffmpeg, c.file);
    // A null refusal means the file must probe cleanly. Otherwise the error only has to contain
    // the given text.
    if (!c.refusal) {
      EXPECT_EQ(error, "(no error)") << c.what;
    } else {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.what << ": " << error;
    }
  }
}

TEST(MediaProbeTest, FailuresSayWhy) {
  const std::string ffmpeg = Ffmpeg();
  TempDir dir;
  // The last error line, not the "}" that ffprobe leaves on stdout.
  EXPECT_EQ(ProbeError(ffmpeg, TextFile()), TextFile() + ": Invalid data found when processing input");
  // The directory has an ffmpeg script but no ffprobe beside it.
  EXPECT_EQ(ProbeError(dir.Script("ffmpeg", "exit 0"), TextFile()), "ffprobe missing");
  TempDir slow;
  const std::string slow_ffmpeg = slow.Script("ffmpeg", "exit 0");
  slow.Script("ffprobe", "exec sleep 100");
  // ffprobe sleeps far longer than the 200 ms limit, so Run has to give up and report the timeout.
  EXPECT_EQ(ProbeError(slow_ffmpeg, TextFile(), 200), "timeout");
  // The decode run gets what is left of the time-out, and is killed at its end.
  TempDir stuck;
  // Prints a decoder complaint and JSON with no frames for a video stream. That sends Run on to a
  // decode run with ffmpeg, which then sleeps until the time left runs out.
  stuck.Script("ffprobe",
               "echo '[h264 @ 0x1] no frame!' >&2; echo '{\"frames\":[],\"streams\":[{\"codec_type\":\"video\"}]}'");
  EXPECT_EQ(ProbeError(stuck.Script("ffmpeg", "exec sleep 100"), TextFile(), 1000), "timeout");
  TempDir quiet;
  // Exit 3 with nothing on stderr gives only the generic failure.
  quiet.Script("ffprobe", "exit 3");
  EXPECT_EQ(ProbeError(quiet.Script("ffmpeg", "exit 0"), TextFile()), "ffprobe failed");
  TempDir secret;
  secret.Script("ffprobe", "echo 'rtmp://host/live/SECRETKEY: I/O error' >&2; exit 1");
  const std::string masked = ProbeError(secret.Script("ffmpeg", "exit 0"), TextFile());
  // The error text goes through LogMask::Mask, so the stream key in the URL never reaches the
  // message.
  EXPECT_EQ(masked, output::ffmpeg::LogMask::Mask("rtmp://host/live/SECRETKEY: I/O error"));
  EXPECT_EQ(masked.find("SECRETKEY"), std::string::npos) << masked;
  // Only the header claims 16000x16000, but that alone is enough for the size limit to refuse the
  // file.
  EXPECT_EQ(ProbeError(ffmpeg, PngHeader(dir.Path() + "/huge.png", 16000, 16000)), "picture too large");
}

}  // namespace
}  // namespace brenic::engine::media
