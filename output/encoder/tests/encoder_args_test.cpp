/*
 * Builds the whole encoder command line with EncoderArgs::Build for five rows of settings and
 * checks it against a golden string. The expected line is written with spaces and split into words
 * by Golden, and both sides are joined with "|" by Joined, so the two sides are compared argument
 * by argument. Shared pieces (head, filters, colour flags, tail) are concatenated into each row's
 * golden text.
 */
#include "output/encoder/encoder_args.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brenic::engine::output::ffmpeg {
namespace {

// Each argument is joined with "|", so {"-b:v", "4500k"} becomes "-b:v|4500k". A mismatch then
// shows where argument boundaries differ, not just where the text differs.
std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : "|") + a;
  return s;
}

// Splits on any run of white space, so golden text may carry extra spaces freely. The catch is
// that it cannot express an argument that itself contains a space.
std::string Golden(const std::string& spaced) {
  std::istringstream in(spaced);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return Joined(words);
}

const char* kHead = "-hide_banner -loglevel info -stats -stats_period 1 ";
// kNv12Filter is used by the rows with nv12 true, and kBgraFilter by the rows with nv12 false.
const char* kNv12Filter = "setparams=colorspace=bt709:range=tv:color_primaries=bt709:color_trc=bt709,format=nv12";
const char* kBgraFilter = "scale=out_color_matrix=bt709:out_range=tv,format=nv12";
// Leading and trailing spaces keep the concatenated words apart; Golden drops any duplicates.
const char* kColour = " -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv ";
const char* kTail = " -c:a aac -b:a 160k -f mpegts -muxdelay 0 -flush_packets 1 -mpegts_flags +resend_headers "
                    "-pat_period 0.2 pipe:1";

// Rows chosen so every encoder, preset column, rate control, profile, latency, feed mode, extra
// argument form, GOP length and frame-rate form appears at least once.
TEST(EncoderArgsTest, WholeCommandLineMatchesTheGoldenRows) {
  // One set of inputs to Build plus the full command line it must produce.
  struct Row {
    std::string encoder, preset;
    RateControl rate;
    int32_t kbps;
    H264Profile profile;
    bool low_latency, nv12;
    std::string extra;
    double gop;
    int32_t num, den;
    std::string golden;
  };
  const std::string in30 = "-framerate 30/1 -thread_queue_size 4 -i pipe:0 ";
  const std::string in2997 = "-framerate 30000/1001 -thread_queue_size 4 -i pipe:0 ";
  // The input path here matches the audio path passed to Build below.
  const std::string audio = "-f f32le -ar 48000 -ac 2 -thread_queue_size 1024 -i file:/run/a ";
  const std::string maps = "-map 0:v -map 1:a ";
  // The goldens fix the derived numbers. With Cbr, maxrate and minrate equal the bitrate and
  // bufsize is twice it. With Vbr, 4501 gives a maxrate of 6751k and a bufsize of 13503k. For -g,
  // 0.5 s at 30000/1001 gives 15, and 2 s at either rate gives 60.
  const Row rows[] = {
      {"libx264", "economy", RateControl::Cbr, 4500, H264Profile::High, true, true, "", 2, 30, 1,
       std::string(kHead) + "-f rawvideo -pix_fmt nv12 -video_size 1280x720 " + in30 + audio + maps + "-vf " +
           kNv12Filter + " -c:v libx264" + kColour +
           "-preset veryfast -tune zerolatency -profile:v high -b:v 4500k -maxrate 4500k -minrate 4500k "
           "-bufsize 9000k -g 60 -bf 0 -force_key_frames expr:gte(t,n_forced*2)" + kTail},
      {"h264_nvenc", "balanced", RateControl::Vbr, 4501, H264Profile::Main, false, false, "  -x  y ", 0.5, 30000,
       1001,
       std::string(kHead) + "-f rawvideo -pix_fmt bgra -video_size 1280x720 " + in2997 + audio + maps + "-vf " +
           kBgraFilter + " -c:v h264_nvenc" + kColour +
           "-preset p4 -tune hq -rc vbr -profile:v main -forced-idr 1 -rc-lookahead 0 -b:v 4501k -maxrate 6751k "
           "-bufsize 13503k -g 15 -bf 0 -force_key_frames expr:gte(t,n_forced*0.5) -x y" + kTail},
      {"h264_qsv", "high", RateControl::Cbr, 3000, H264Profile::High, true, true, "", 2, 30000, 1001,
       std::string(kHead) + "-f rawvideo -pix_fmt nv12 -video_size 1280x720 " + in2997 + audio + maps + "-vf " +
           kNv12Filter + " -c:v h264_qsv" + kColour +
           "-preset medium -look_ahead 0 -profile:v high -b:v 3000k -maxrate 3000k -minrate 3000k -bufsize 6000k "
           "-g 60 -bf 0 -force_key_frames expr:gte(t,n_forced*2)" + kTail},
      {"h264_vaapi", "studio", RateControl::Vbr, 4500, H264Profile::Main, false, false, "", 2, 30, 1,
       std::string(kHead) + "-init_hw_device vaapi=va -filter_hw_device va -f rawvideo -pix_fmt bgra "
                            "-video_size 1280x720 " + in30 + audio + maps + "-vf " + kBgraFilter +
           ",hwupload -c:v h264_vaapi" + kColour +
           "-rc_mode VBR -profile:v main -b:v 4500k -maxrate 6750k -bufsize 13500k -g 60 -bf 0 "
           "-force_key_frames expr:gte(t,n_forced*2)" + kTail},
      {"libx264", "studio", RateControl::Cbr, 4500, H264Profile::Main, false, true, "", 2, 30, 1,
       std::string(kHead) + "-f rawvideo -pix_fmt nv12 -video_size 1280x720 " + in30 + audio + maps + "-vf " +
           kNv12Filter + " -c:v libx264" + kColour +
           "-preset slow -profile:v main -b:v 4500k -maxrate 4500k -minrate 4500k -bufsize 9000k -g 60 -bf 0 "
           "-force_key_frames expr:gte(t,n_forced*2)" + kTail},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.encoder + " " + r.preset);
    // Width and Height stay at their defaults, which every golden expects as 1280x720.
    VideoEncoderSettings v;
    v.Preset = r.preset;
    v.Rate = r.rate;
    v.BitrateKbps = r.kbps;
    v.Profile = r.profile;
    v.LowLatency = r.low_latency;
    v.ExtraArgs = r.extra;
    v.GopSeconds = r.gop;
    v.FpsNum = r.num;
    v.FpsDen = r.den;
    AudioEncoderSettings a;
    // This matches the "-b:a 160k" in kTail for every row.
    a.BitrateKbps = 160;
    EXPECT_EQ(Joined(EncoderArgs::Build(r.encoder, v, a, r.nv12, "file:/run/a")), Golden(r.golden));
  }
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
