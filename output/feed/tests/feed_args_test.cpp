// The encoder argument lists, whole, against golden lists; the libx264 rows also run in ffmpeg.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/encoder/ffmpeg_locator.h"
#include "output/feed/preview_feed.h"
#include "platform/process/child_process.h"
#include "platform/process/stderr_collector.h"

namespace brenic::engine::output {
namespace {

// Joins with single spaces and no leading space, so whole golden strings compare exactly.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Each shared piece ends in a space so pieces concatenate directly.
const std::string kHead = "-hide_banner -loglevel info -nostats ";
// The colour tagging shared by every row except vaapi, whose filter chain ends in hwupload.
const std::string kColour =
    "-vf setparams=colorspace=bt709:range=tv:color_primaries=bt709:color_trc=bt709,format=nv12 -colorspace bt709 "
    "-color_primaries bt709 -color_trc bt709 -color_range tv ";
// Every list ends the same way: FLV without duration or size fields, flushed per packet, on
// stdout.
const std::string kTail =
    "-flags +low_delay -fps_mode passthrough -threads 1 -f flv -flvflags no_duration_filesize -flush_packets 1 pipe:1";

TEST(FeedArgsTest, GoldenLists) {
  // Raw NV12 pictures of the requested size and rate on stdin, with no audio.
  const std::string in360 = "-f rawvideo -pix_fmt nv12 -video_size 640x360 -framerate 30 -thread_queue_size 0 -i pipe:0 -an ";
  // For 1000 kbps at 30 fps: bitrate and maxrate equal the request, bufsize is half (500k), the
  // GOP equals the rate, and one key frame is forced per second.
  const std::string rate360 =
      "-b:v 1000k -maxrate 1000k -bufsize 500k -g 30 -bf 0 -force_key_frames expr:gte(t,n_forced*1) ";
  struct Case {
    const char* encoder;
    FeedParams params;
    std::string golden;
  };
  // An unknown encoder name such as foo gets only -c:v and the common options.
  const Case cases[] = {
      {"libx264", {640, 360, 30, 1000},
       kHead + in360 + kColour + "-c:v libx264 -preset superfast -tune zerolatency -profile:v main " + rate360 + kTail},
      {"h264_nvenc", {640, 360, 30, 1000},
       kHead + in360 + kColour +
           "-c:v h264_nvenc -preset p1 -tune ull -rc cbr -zerolatency 1 -forced-idr 1 -rc-lookahead 0 -profile:v main " +
           rate360 + kTail},
      {"h264_qsv", {640, 360, 30, 1000},
       kHead + in360 + kColour +
           "-c:v h264_qsv -preset veryfast -look_ahead 0 -async_depth 1 -forced_idr 1 -profile:v main " + rate360 + kTail},
      {"h264_vaapi", {640, 360, 30, 1000},
       kHead + "-init_hw_device vaapi=va -filter_hw_device va " + in360 +
           "-vf setparams=colorspace=bt709:range=tv:color_primaries=bt709:color_trc=bt709,format=nv12,hwupload "
           "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "
           "-c:v h264_vaapi -rc_mode CBR -profile:v main -async_depth 1 " + rate360 + kTail},
      {"foo", {640, 360, 30, 1000}, kHead + in360 + kColour + "-c:v foo " + rate360 + kTail},
      {"libx264", {852, 480, 25, 500},
       kHead + "-f rawvideo -pix_fmt nv12 -video_size 852x480 -framerate 25 -thread_queue_size 0 -i pipe:0 -an " +
           kColour + "-c:v libx264 -preset superfast -tune zerolatency -profile:v main " +
           "-b:v 500k -maxrate 500k -bufsize 250k -g 25 -bf 0 -force_key_frames expr:gte(t,n_forced*1) " + kTail},
      // The buffer never goes below 250k.
      {"foo", {852, 480, 25, 400},
       kHead + "-f rawvideo -pix_fmt nv12 -video_size 852x480 -framerate 25 -thread_queue_size 0 -i pipe:0 -an " +
           kColour + "-c:v foo -b:v 400k -maxrate 400k -bufsize 250k -g 25 -bf 0 " +
           "-force_key_frames expr:gte(t,n_forced*1) " + kTail},
  };
  // The encoder and width name the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(Joined(PreviewFeed::Args(c.encoder, c.params)), c.golden) << c.encoder << " " << c.params.W;
  }
}

// ffmpeg accepts the software rows as they are (queue size 0 included) and encodes a second.
TEST(FeedArgsTest, SoftwareRowsRunInFfmpeg) {
  // Looks for ffmpeg without an explicit path; the test fails when none is found.
  const auto ffmpeg = ffmpeg::FfmpegLocator::Find(std::nullopt);
  ASSERT_TRUE(ffmpeg) << ffmpeg::FfmpegLocator::kNotFound;
  // Only the two libx264 rows run, at 640x360/30 and 852x480/25.
  for (const FeedParams params : {FeedParams{640, 360, 30, 1000}, FeedParams{852, 480, 25, 500}}) {
    // Stdin carries the pictures; stdout is not captured.
    platform::SpawnOptions options;
    options.feed_stdin = true;
    options.capture_stdout = false;
    auto child = platform::ChildProcess::Spawn(*ffmpeg, PreviewFeed::Args("libx264", params), options);
    // Keeps the last 64 KiB of stderr for the failure messages.
    platform::StderrCollector err(platform::StderrCollector::Keep::Last, 65536);
    err.Start(child->TakeStderr(), "test-stderr");
    // An NV12 picture is W*H luma plus W*H/2 chroma bytes, so 640x360 gives 345600 bytes, all set
    // to 128.
    std::vector<uint8_t> picture(static_cast<size_t>(params.W * params.H * 3 / 2), 128);
    // Fps pictures make one second of input at the row's rate.
    for (int i = 0; i < params.Fps; ++i) ASSERT_EQ(child->WriteStdin(picture.data(), picture.size(), 30000), 0);
    // Closing stdin ends the input so ffmpeg can finish and exit.
    child->CloseStdin();
    const auto code = child->WaitExit(60000);
    // Joined before Text is read, so the collected stderr is complete.
    err.Join();
    // A missing exit code after the 60000 wait fails the row.
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << err.Text();
    // Checks the option text as well as the exit code.
    EXPECT_EQ(err.Text().find("Unrecognized option"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace brenic::engine::output
