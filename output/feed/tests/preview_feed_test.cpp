// A preview feed end to end with Debian's ffmpeg on the headless software device: frame-coded
// pictures tapped at 30 fps come back as packets whose access units decode to the same codes in
// order, each stamped with the due time of the tap that made it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "capture/tests/frame_reader.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/rolling_log.h"
#include "output/feed/annexb_splitter.h"
#include "output/feed/feed_wire.h"
#include "output/feed/preview_feed.h"
#include "output/feed/tests/feed_rig.h"
#include "platform/process/captured_run.h"

namespace brenic::engine::output {
namespace {

using testing::Eventually;

// Reads a little-endian unsigned integer of `bytes` bytes at `at`, starting from the highest byte.
// For example, 0x80 0x02 at offset 16 gives 0x0280 = 640, the first case's width.
uint64_t Le(const std::vector<uint8_t>& p, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[at + static_cast<std::size_t>(i)];
  return v;
}

// Runs ffprobe with the raw h264 demuxer and collects its key=value lines, split at the first '='.
// Lines without '=' are skipped, so a failed probe gives an empty map and the later at() calls
// throw.
std::map<std::string, std::string> Probe(const std::string& ffprobe, const std::string& file) {
  const auto run = platform::RunCaptured(ffprobe,
                                         {"-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                                          "stream=profile,level", "-of", "default=nw=1", file},
                                         60000);
  std::map<std::string, std::string> fields;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (const auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

class PreviewFeedTest : public ::testing::Test {
 protected:
  // Looks up ffmpeg once for the whole suite. When none is found the path is empty, and each test
  // stops at its first assertion with the locator's message.
  static void SetUpTestSuite() {
    ffmpeg_ = new std::string(ffmpeg::FfmpegLocator::Find(std::nullopt).value_or(""));
  }
  static void TearDownTestSuite() { delete ffmpeg_; }
  static std::string* ffmpeg_;
  TempDir dir_;
  ffmpeg::RollingLog log_{dir_ / "ffmpeg.log"};
};
std::string* PreviewFeedTest::ffmpeg_ = nullptr;

TEST_F(PreviewFeedTest, TappedPicturesComeBackDecodableInOrderWithTheirDueTimes) {
  ASSERT_FALSE(ffmpeg_->empty()) << ffmpeg::FfmpegLocator::kNotFound;
  struct Case {
    int source_w, source_h;
    FeedParams params;
  };
  // The second scales a picture of twice the size (the code cells then keep their 8 pixels).
  for (const Case& c : {Case{640, 360, {640, 360, 30, 1000}}, Case{1704, 960, {852, 480, 30, 1000}}}) {
    SCOPED_TRACE(c.params.W);
    testing::EventLog events;
    // The probe callback reports libx264 as working and the settings callback returns defaults, so
    // the feed picks libx264, which the status check at the end expects.
    PreviewFeed feed(testing::Device(), *ffmpeg_, [] {
      ffmpeg::ProbeResult r;
      r.Name = "libx264";
      r.Ok = true;
      return std::vector<ffmpeg::ProbeResult>{r};
    }, [] { return VideoEncoderSettings{}; }, log_);
    feed.SetFrameHandler([&](int32_t s, testing::Packet p, bool key) { events.OnFrame(s, std::move(p), key); });
    feed.SetConfigChangedHandler([&] { events.OnConfig(); });
    feed.SetEngineFps(30);
    feed.SetProgramSize(c.source_w, c.source_h);
    feed.Start(0, c.params);
    auto stream = feed.Stream(0);
    ASSERT_TRUE(Eventually([&] { return stream->Running(); }));
    // Taps at 30 fps until 60 pictures came back rather than for a fixed count: on a loaded machine
    // ffmpeg may take seconds to read its first picture, and the taps meanwhile overwrite each other.
    testing::TapDriver driver(c.source_w, c.source_h, 30, 30 * 600,
                              [&](const auto& texture, int64_t due) { feed.Tap(0, texture, due); });
    // Waits up to 300 s for 60 access units. On failure, the dropped taps and written frames are
    // reported.
    ASSERT_TRUE(Eventually([&] { return stream->AccessUnits() >= 60; }, std::chrono::seconds(300)))
        << "tapDropped " << stream->TapsDropped() << " written " << stream->FramesWritten();
    driver.Stop();
    // Every queued picture written and encoded.
    ASSERT_TRUE(Eventually([&] {
      // Once nothing is pending and every written frame has come back, the packet count can be
      // compared exactly with FramesWritten.
      return stream->PicturesPending() == 0 && stream->AccessUnits() == stream->FramesWritten();
    }, std::chrono::seconds(120)));
    const auto status = stream->Status();
    feed.Stop(0);

    // Maps each tapped due time, converted the way the wire converts it, to the code drawn into
    // that picture, so each packet's timestamp finds the code its access unit must decode to.
    std::map<int64_t, int64_t> code_at;  // packet timestamp -> code
    for (const auto& [due, code] : driver.Tapped()) code_at[FeedWire::TimestampUs(due)] = code;
    const auto packets = events.Packets(0);
    ASSERT_GT(packets.size(), 45u) << "tapDropped " << stream->TapsDropped();
    EXPECT_EQ(static_cast<int64_t>(packets.size()), stream->FramesWritten());
    std::vector<int64_t> want;
    std::string h264;
    int64_t last_ts = 0;
    // For each packet, checks the header: magic, two fixed bytes, width at 16, height at 18, and
    // an 8-byte timestamp at 8 that must be a tapped due time and must rise strictly. The payload
    // after kHeaderBytes is then appended to one stream for decoding.
    for (const auto& p : packets) {
      ASSERT_GT(p->size(), FeedWire::kHeaderBytes);
      EXPECT_EQ(std::memcmp(p->data(), "QPNX", 4), 0);
      EXPECT_EQ((*p)[4], 1);
      EXPECT_EQ((*p)[5], 0);
      EXPECT_EQ(Le(*p, 16, 2), static_cast<uint64_t>(c.params.W));
      EXPECT_EQ(Le(*p, 18, 2), static_cast<uint64_t>(c.params.H));
      const auto ts = static_cast<int64_t>(Le(*p, 8, 8));
      ASSERT_TRUE(code_at.count(ts)) << "timestamp " << ts << " is no tapped due time";
      EXPECT_GT(ts, last_ts);
      last_ts = ts;
      want.push_back(code_at[ts]);
      h264.append(reinterpret_cast<const char*>(p->data()) + FeedWire::kHeaderBytes, p->size() - FeedWire::kHeaderBytes);
    }
    // The first packet must carry the key flag at offset 6 and begin with an SPS start code and a
    // PPS, so the joined stream can be decoded from its first byte.
    const auto& first = *packets.front();
    EXPECT_EQ(Le(first, 6, 2), 1u) << "the first packet is a key frame";
    const std::vector<uint8_t> start{0, 0, 0, 1, 0x67};
    EXPECT_TRUE(std::equal(start.begin(), start.end(), first.begin() + FeedWire::kHeaderBytes)) << "SPS first";
    EXPECT_TRUE(AnnexBSplitter::FindNal(std::span(first).subspan(FeedWire::kHeaderBytes), 8)) << "and a PPS";

    const std::string file = dir_ / "feed.h264", raw = dir_ / "feed.nv12";
    std::ofstream(file, std::ios::binary) << h264;
    const auto decode = platform::RunCaptured(
        *ffmpeg_, {"-v", "error", "-f", "h264", "-i", file, "-f", "rawvideo", "-pix_fmt", "nv12", "-y", raw}, 60000);
    ASSERT_EQ(decode.exit_code, 0) << decode.err;
    const std::string frames = ReadFile(raw);
    // One NV12 picture takes width × height × 3/2 bytes: 640×360 gives 345600 and 852×480 gives
    // 613440. The decoded file must hold exactly one picture per packet.
    const auto frame_bytes = static_cast<std::size_t>(c.params.W * c.params.H * 3 / 2);
    ASSERT_EQ(frames.size(), frame_bytes * want.size());
    const VideoFormat format{c.params.W, c.params.H, PixelFormat::Nv12};
    // Compares each decoded picture's code with the code tapped at its packet's timestamp, which
    // checks order and pairing together.
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto code = capture::testing_frames::ReadCode(
          std::span(reinterpret_cast<const uint8_t*>(frames.data()) + i * frame_bytes, frame_bytes), format);
      ASSERT_TRUE(code) << "frame " << i;
      EXPECT_EQ(*code, want[i]) << "frame " << i;
    }

    const auto fields = Probe(*ffmpeg::FfmpegLocator::FfprobeFor(*ffmpeg_), file);
    EXPECT_EQ(fields.at("profile"), "Main");
    char codec[32];
    // Builds the expected codec string from the probed level in two hex digits; for example, level
    // 30 gives avc1.4D401E.
    std::snprintf(codec, sizeof codec, "avc1.4D40%02X", std::stoi(fields.at("level")));
    EXPECT_EQ(status.at("codec"), codec);
    EXPECT_EQ(status.at("encoder"), "libx264");
    EXPECT_GE(events.Configs(), 2) << "start, then the codec from the first key frame";
  }
}

}  // namespace
}  // namespace brenic::engine::output
