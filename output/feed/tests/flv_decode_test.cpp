// The splitter on a real encoder's FLV: ffmpeg's libx264 with the feed's options writes two
// seconds of 320x180; the access units, cut from it however the bytes arrive, must decode again.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/tests/temp_dir.h"
#include "output/feed/annexb_splitter.h"
#include "output/feed/flv_splitter.h"
#include "platform/process/captured_run.h"

namespace brenic::engine::output {
namespace {

using Bytes = std::vector<uint8_t>;
using Unit = std::pair<Bytes, bool>;

// Reads the whole file through ReadFile and copies its characters into bytes.
Bytes ReadBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// "key=value" lines of ffprobe's default writer.
std::map<std::string, std::string> Probe(const std::string& ffprobe, const std::vector<std::string>& args) {
  // A failing run counts as a test failure, but its output is still parsed.
  const platform::CapturedRun run = platform::RunCaptured(ffprobe, args, 60000);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, std::string> fields;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    // Lines without '=' are skipped, and the value runs from the first '=' to the line's end. A
    // repeated key keeps its last value.
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

class FlvDecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The lookup runs once for the whole suite. When no ffmpeg is found the path is empty and the
    // assertion reports kNotFound.
    ffmpeg_ = new std::string(ffmpeg::FfmpegLocator::Find(std::nullopt).value_or(""));
    ASSERT_FALSE(ffmpeg_->empty()) << ffmpeg::FfmpegLocator::kNotFound;
  }
  static void TearDownTestSuite() { delete ffmpeg_; }

  // Feeds the stream to a fresh splitter in chunks of next_chunk() bytes, clamping the last one to
  // what remains. Every unit is collected in order with its key flag.
  std::vector<Unit> Split(const Bytes& stream, const std::function<std::size_t()>& next_chunk) {
    std::vector<Unit> units;
    FlvSplitter splitter;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min(next_chunk(), stream.size() - at);
      splitter.Push(std::span<const uint8_t>(stream).subspan(at, n),
                    [&](Bytes unit, bool key) { units.emplace_back(std::move(unit), key); });
      at += n;
    }
    return units;
  }

  static std::string* ffmpeg_;
  TempDir tmp_;
};

std::string* FlvDecodeTest::ffmpeg_ = nullptr;

TEST_F(FlvDecodeTest, AccessUnitsOfARealStreamDecodeAgainHoweverTheBytesArrive) {
  const std::string flv = tmp_ / "feed.flv";
  // Two seconds at 30 pictures a second gives 60 pictures. A key frame is forced every second and
  // -bf 0 leaves out B-frames, so each picture becomes one unit and two of them are key frames.
  const platform::CapturedRun encode = platform::RunCaptured(
      *ffmpeg_,
      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "2",
       "-vf", "format=nv12", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v",
       "main", "-b:v", "400k", "-maxrate", "400k", "-bufsize", "250k", "-g", "30", "-bf", "0",
       "-force_key_frames", "expr:gte(t,n_forced*1)", "-flags", "+low_delay", "-fps_mode", "passthrough",
       "-threads", "1", "-f", "flv", "-flvflags", "no_duration_filesize", "-flush_packets", "1", "-y", flv},
      60000);
  ASSERT_EQ(encode.exit_code, 0) << encode.err;
  const Bytes stream = ReadBytes(flv);
  ASSERT_GT(stream.size(), 1000u);

  // Splitting the whole stream in one push gives the reference. Pushing one byte at a time, and
  // pushing random chunks of 1 to 65536 bytes from a fixed seed, must both split it the same way.
  const std::vector<Unit> whole = Split(stream, [&] { return stream.size(); });
  EXPECT_EQ(Split(stream, [] { return std::size_t{1}; }), whole);
  std::mt19937 random(1726);
  EXPECT_EQ(Split(stream, [&] { return std::size_t{1} + random() % 65536; }), whole);

  ASSERT_EQ(whole.size(), 60u);  // one unit per picture
  int keys = 0;
  for (const auto& [unit, key] : whole) {
    if (!key) continue;
    ++keys;
    ASSERT_GT(unit.size(), 8u);
    // Bytes 0..3 are the 00 00 00 01 start code and byte 4 is the NAL header, whose low five bits
    // give the type. Type 7 is an SPS, 8 a PPS and 5 an IDR slice.
    EXPECT_EQ(unit[4] & 0x1F, 7) << "a key frame starts with its SPS";
    EXPECT_TRUE(AnnexBSplitter::FindNal(unit, 8)) << "and has its PPS";
    EXPECT_TRUE(AnnexBSplitter::FindNal(unit, 5)) << "and an IDR slice";
  }
  EXPECT_TRUE(whole[0].second);
  EXPECT_EQ(keys, 2);  // one a second

  const std::string h264 = tmp_ / "feed.h264";
  {
    std::ofstream out(h264, std::ios::binary);
    // The units are concatenated as they are: each already carries its start codes, so the file is
    // a raw H.264 stream.
    for (const auto& [unit, key] : whole) out.write(reinterpret_cast<const char*>(unit.data()), unit.size());
  }
  // Decoding into the null muxer must end with exit code 0 and nothing on the error output.
  const platform::CapturedRun decode =
      platform::RunCaptured(*ffmpeg_, {"-v", "error", "-f", "h264", "-i", h264, "-f", "null", "-"}, 60000);
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.err, "");
  const auto ffprobe = ffmpeg::FfmpegLocator::FfprobeFor(*ffmpeg_);
  ASSERT_TRUE(ffprobe);
  // -count_frames makes ffprobe decode every picture to report nb_read_frames, and default=nw=1
  // prints bare key=value lines that Probe reads.
  auto fields = Probe(*ffprobe, {"-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                                 "-show_entries", "stream=nb_read_frames,profile,level,width,height",
                                 "-of", "default=nw=1", h264});
  EXPECT_EQ(fields["nb_read_frames"], "60");
  EXPECT_EQ(fields["width"], "320");
  EXPECT_EQ(fields["height"], "180");

  const auto codec = AnnexBSplitter::CodecString(AnnexBSplitter::FindNal(whole[0].first, 7));
  ASSERT_TRUE(codec);
  // Maps ffprobe's profile names to profile_idc values. The encode asks for main, so 77 is
  // expected, printed as 4D.
  const std::map<std::string, int> profiles{{"Baseline", 66}, {"Constrained Baseline", 66}, {"Main", 77},
                                            {"High", 100}};
  ASSERT_TRUE(profiles.count(fields["profile"])) << fields["profile"];
  char want[16];
  std::snprintf(want, sizeof want, "avc1.%02X", profiles.at(fields["profile"]));
  EXPECT_EQ(codec->substr(0, 7), want);
  // The level comes after "avc1." and two pairs of hex digits, so it starts at index 9. For
  // example, an ffprobe level of 30 must appear there as 1E.
  std::snprintf(want, sizeof want, "%02X", std::stoi(fields["level"]));
  EXPECT_EQ(codec->substr(9), want);
}

}  // namespace
}  // namespace brenic::engine::output
