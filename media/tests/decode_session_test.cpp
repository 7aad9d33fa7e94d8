/*
 * Runs real DecodeSession instances through ffmpeg on files the fixture generates and checks what
 * the SessionRecording sink received. Each file type must play to one clean end with its pictures
 * in order and the expected sound length, and a cue must land on the asked frame in four
 * containers. The clicks in the sound must fall on their second's picture, and the end must come
 * after the sound tail. Failures must carry their error text, Stop must kill the process and
 * remove the pipe folder, and colours and alpha must come out as BT.709 and premultiplied BGRA.
 * Decode parks a virtual clock, so a session runs as fast as ffmpeg decodes.
 */
#include "media/decode_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/media_probe.h"
#include "media/tests/media_fixture.h"
#include "media/tests/session_recording.h"
#include "output/encoder/log_mask.h"
#include "platform/base/virtual_time_source.h"

namespace brenic::engine::media {
namespace {

using namespace test_media;
namespace fs = std::filesystem;

constexpr int64_t kRate = 48000;
constexpr int64_t kSyncFrames = kRate / 50;  // 20 ms

// 320x180, so Centre samples pixel (160, 90) and the alpha test's byte offset uses rows of 320
// pixels.
VideoFormat SmallCanvas(PixelFormat pixel = PixelFormat::Nv12) { return test_media::Canvas(320, 180, pixel); }

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One session on a parked virtual clock: it runs as fast as ffmpeg decodes, and every picture and
// sample is recorded.
struct Decode {
  // Without info the file is probed here; tests pass a MediaInfo to probe once for many sessions,
  // or to describe a path that a script run as ffmpeg never reads.
  Decode(const std::string& file, double start = 0, bool loop = false, bool paused = false,
         PixelFormat pixel = PixelFormat::Nv12, std::string ffmpeg = Ffmpeg(), std::optional<MediaInfo> info = {})
      : recording(std::make_shared<SessionRecording>(SmallCanvas(pixel))) {
    time.Park();
    SessionParams p;
    p.name = "test";
    p.ffmpeg = std::move(ffmpeg);
    p.request.file = file;
    p.request.info = info ? *info : MediaProbe::Run(Ffmpeg(), file, kProbeTimeoutMs);
    p.request.start = start;
    p.request.loop = loop;
    p.request.format = SmallCanvas(pixel);
    p.paused = paused;
    p.time = &time;
    session = std::make_unique<DecodeSession>(recording, std::move(p));
  }
  platform::VirtualTimeSource time;
  std::shared_ptr<SessionRecording> recording;
  // Declared last, so the session is destroyed first, while the clock it points to and the
  // recording still exist.
  std::unique_ptr<DecodeSession> session;
};

// MPEG-TS with a key frame every 60 pictures and AAC sound; the length is part of the name, as in
// ts-2.000000.
std::string Ts(double seconds) {
  return Media("ts-" + std::to_string(seconds), ".ts",
               With(With(CodedVideo(seconds), Clicks(seconds)), {"-c:v", "libx264", "-g", "60", "-c:a", "aac"}));
}

// A Matroska file cut off at 60 % of its bytes.
std::string CutMkv(const TempDir& dir) {
  // The whole file is written first, then only its first 60 % of bytes are copied, so the streams
  // stop partway through.
  const std::string whole =
      Media("whole", ".mkv", With(With(CodedVideo(2), Clicks(2)), {"-c:v", "libx264", "-c:a", "aac"}));
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string cut = dir.Path() + "/cut.mkv";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
  return cut;
}

// One kind of file, played whole on a free-running clock.
struct FileCase {
  const char* name;
  std::function<std::string(const TempDir&)> file;
  int64_t frames;  // -1: some, fewer than 60 (a cut file)
  // -1: the sound length is not checked.
  double sound_seconds;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class DecodeFileTest : public ::testing::TestWithParam<FileCase> {};

// 2 s at 30 fps gives 60 pictures; sound-only files, including an MP3 with a cover picture, give
// none; a PNG gives one picture and no sound.
const FileCase kFiles[] = {
    {"H264AacMp4", [](const TempDir&) { return AvMp4(2); }, 60, 2},
    {"Vp9OpusWebm",
     [](const TempDir&) {
       return Media("vp9", ".webm",
                    With(With(CodedVideo(2), Clicks(2)), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used",
                                                          "8", "-b:v", "2M", "-g", "60", "-c:a", "libopus"}));
     },
     60, 2},
    {"MpegTs", [](const TempDir&) { return Ts(2); }, 60, 2},
    {"VideoOnly",
     [](const TempDir&) {
       return Media("video-only", ".mp4", With(CodedVideo(2), {"-c:v", "libx264"}));
     },
     60, 0},
    {"OpusSoundOnly",
     [](const TempDir&) {
       return Media("opus", ".ogg", With(Clicks(2), {"-c:a", "libopus"}));
     },
     0, 2},
    {"Mp3WithCoverIsSoundOnly", [](const TempDir&) { return CoverMp3(); }, 0, 3},
    {"Png",
     [](const TempDir&) {
       return Media("frame0", ".png", With(CodedVideo(1), {"-frames:v", "1"}));
     },
     1, 0},
    {"MatroskaCutAt60Percent", [](const TempDir& dir) { return CutMkv(dir); }, -1, -1},
};

TEST_P(DecodeFileTest, PlaysToItsEnd) {
  const FileCase& c = GetParam();
  TempDir dir;
  Decode run(c.file(dir));
  ASSERT_TRUE(run.recording->WaitEnded());
  const SessionRecording& r = *run.recording;
  EXPECT_FALSE(r.failed) << r.text;
  EXPECT_EQ(r.ends, 1);
  // Every frame in order, none skipped. A picture that starts a frame after the sound
  // (MPEG-TS) is held for that frame. At a cut, frames stored after the cut (B-frames come
  // after the frame they precede) may be missing.
  ASSERT_FALSE(r.codes.empty() && c.frames != 0);
  int64_t repeats = 0;
  // For whole files the first code must be 0 and each next one equal or one higher, so no frame is
  // skipped; the cut file only has to be non-decreasing.
  for (size_t i = 0; i < r.codes.size(); ++i) {
    const int64_t step = i == 0 ? r.codes[0] : r.codes[i] - r.codes[i - 1];
    if (c.frames >= 0) {
      ASSERT_TRUE(step == 0 || (step == 1 && i > 0)) << "frame " << i << " code " << r.codes[i];
    } else {
      ASSERT_GE(step, 0) << "frame " << i;
    }
    repeats += i > 0 && step == 0;
  }
  // The last code plus one is the number of distinct frames; whole files may repeat one picture,
  // the held first one when the pictures start after the sound.
  const int64_t frames = r.codes.empty() ? 0 : r.codes.back() + 1;
  if (c.frames >= 0) {
    EXPECT_EQ(frames, c.frames);
    EXPECT_LE(repeats, 1);
  } else {
    EXPECT_GT(frames, 10);
    EXPECT_LT(frames, 60);
  }
  // Samples are interleaved stereo, so half the floats are frames at 48 kHz: 192000 floats make 2
  // s.
  const double seconds = static_cast<double>(r.sound.size() / 2) / kRate;
  if (c.sound_seconds >= 0) {
    EXPECT_NEAR(seconds, c.sound_seconds, 0.05);
  }
  // With no pictures, FramesShown must still advance at 30 per second of sound: 2 s of sound gives
  // 60, within one.
  if (c.frames == 0) {  // the position follows the sound
    EXPECT_NEAR(static_cast<double>(run.session->FramesShown()), seconds * 30, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DecodeFileTest, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// Cued at a point of a 10-s file with a key frame every 2 s, each container shows that frame.
class DecodeSeekTest : public ::testing::TestWithParam<const char*> {};

// Each session starts paused, yet its first picture arrives. With key frames only every 60
// pictures, its code must still be within one of round(30 x at): 7.3 s gives 219, not the key
// frame at 180.
TEST_P(DecodeSeekTest, CueLandsOnTheAskedFrame) {
  const std::string ext = GetParam();
  const auto source = With(CodedVideo(10), Clicks(10));
  // x264 gets -keyint_min 60 and -sc_threshold 0, so no key frames appear besides every 60th; VP9
  // relies on -g 60 alone.
  const std::vector<std::string> codecs =
      ext == ".webm" ? std::vector<std::string>{"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                                                "-b:v", "2M",         "-g",        "60",       "-c:a",      "libopus"}
                     : std::vector<std::string>{"-c:v", "libx264",       "-g", "60",   "-keyint_min",
                                                "60",   "-sc_threshold", "0",  "-c:a", "aac"};
  const std::string file = Media("gop2", ext, With(source, codecs));
  // Probed once; every cue point reuses the result.
  const MediaInfo info = MediaProbe::Run(Ffmpeg(), file, kProbeTimeoutMs);
  for (double at : {1.0, 2.5, 4.2, 7.3, 9.9}) {
    Decode run(file, at, false, true, PixelFormat::Nv12, Ffmpeg(), info);
    ASSERT_TRUE(run.recording->WaitUntil([&] { return !run.recording->codes.empty(); })) << at;
    const int64_t code = run.recording->Locked([&] { return run.recording->codes.front(); });
    EXPECT_NEAR(static_cast<double>(code), std::round(30 * at), 1) << "at " << at;
  }
}

// The test name drops the extension's dot: .mp4 becomes mp4.
INSTANTIATE_TEST_SUITE_P(Containers, DecodeSeekTest, ::testing::Values(".mp4", ".ts", ".mkv", ".webm"),
                         [](const auto& info) { return std::string(info.param + 1); });

// The recorded frame index at which each pass of the picture starts over (code 0 after another
// code), or at which each second begins (code 30k) for a single pass.
std::vector<size_t> SecondStarts(const std::vector<int64_t>& codes, bool loop) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < codes.size(); ++i) {
    const bool start = loop ? codes[i] == 0 && (i == 0 || codes[i - 1] != 0)
                            : codes[i] % 30 == 0 && (i == 0 || codes[i - 1] != codes[i]);
    if (start) starts.push_back(i);
  }
  return starts;
}

// The click of each second must fall on the picture of that second (plus the sound's offset in
// the file), within 20 ms, judged from the recorded streams: frame i is at i / 30 s, sample j at
// j / 48000 s, both counted from the session's start.
void ExpectInSync(const SessionRecording& r, bool loop, double offset_seconds, size_t at_least) {
  // Each click is paired with the k-th start, so there must be at least at_least clicks and no
  // fewer starts than clicks.
  const std::vector<size_t> seconds = SecondStarts(r.codes, loop);
  const std::vector<int64_t> clicks = ClickFrames(r.sound);
  ASSERT_GE(clicks.size(), at_least);
  ASSERT_GE(seconds.size(), clicks.size());
  for (size_t k = 0; k < clicks.size(); ++k) {
    // For the late sound: a click at sample 72000 (1.5 s) matches the start at picture 30 (1 s)
    // plus the 0.5 s offset.
    const double picture = static_cast<double>(seconds[k]) / 30 + offset_seconds;
    const double sound = static_cast<double>(clicks[k]) / kRate;
    EXPECT_NEAR(sound - picture, 0, 0.020) << "second " << k;
  }
}

TEST(DecodeSessionTest, SoundStaysWithThePictures) {
  {
    Decode run(AvMp4(2));
    ASSERT_TRUE(run.recording->WaitEnded());
    ExpectInSync(*run.recording, false, 0, 2);
  }
  {
    SCOPED_TRACE("sound starting 0.5 s after the picture");
    const std::string late =
        Media("late-sound", ".ts",
              With(With(CodedVideo(3), {"-itsoffset", "0.5"}), With(Clicks(2.5), {"-c:v", "libx264", "-c:a", "aac"})));
    Decode run(late);
    ASSERT_TRUE(run.recording->WaitEnded());
    ExpectInSync(*run.recording, false, 0.5, 2);
  }
  {
    SCOPED_TRACE("a 1-s clip looping for 20 passes");
    Decode run(AvMp4(1), 0, true);
    // 21 s of sound from a 1-s clip goes past 20 passes; resetting the session stops it, and a
    // stopped loop reports no end.
    ASSERT_TRUE(run.recording->WaitUntil([&] { return run.recording->sound.size() / 2 >= 21 * kRate; }));
    run.session.reset();
    EXPECT_EQ(run.recording->ends, 0);
    ExpectInSync(*run.recording, true, 0, 20);
  }
}

// One second of pictures and three of sound: 30 pictures, and the end is reported only after at
// least 2.9 s of sound has been delivered.
TEST(DecodeSessionTest, TheEndComesAfterTheSoundTail) {
  const std::string file =
      Media("short-picture", ".mp4", With(With(CodedVideo(1), Clicks(3)), {"-c:v", "libx264", "-c:a", "aac"}));
  Decode run(file);
  ASSERT_TRUE(run.recording->WaitEnded());
  EXPECT_FALSE(run.recording->failed);
  EXPECT_EQ(run.recording->codes.size(), 30u);
  EXPECT_GE(run.recording->sound_at_end, static_cast<int64_t>(2.9 * kRate));
}

TEST(DecodeSessionTest, FailuresEndTheSessionWithTheirText) {
  TempDir dir;
  // 55 lines of 90 zero-padded digits plus a newline, 5005 characters on stderr, then exit 1; only
  // 2000 to 2100 of them may reach the end text.
  const std::string lines = "i=0; while [ $i -lt 55 ]; do printf '%090d\\n' $i >&2; i=$((i+1)); done; exit 1";
  struct Case {
    const char* what;
    std::string script;
    bool video;
    size_t min_text, max_text;
    std::string text;
  };
  // ffmpeg is a shell script from dir.Script; short error lines must arrive whole, and a line with
  // a stream key must arrive as LogMask::Mask renders it.
  const Case cases[] = {
      {"gone before opening the sound pipe, sound only", "echo '/m/a.mp4: No such file or directory' >&2; exit 1",
       false, 0, 0, "/m/a.mp4: No such file or directory"},
      {"gone before opening the sound pipe, with pictures", "echo 'gone' >&2; exit 1", true, 0, 0, "gone"},
      {"5000 characters of errors", lines, true, 2000, 2100, ""},
      {"a secret in the error", "echo 'rtmp://h/live/KEY123: Input/output error' >&2; exit 1", true, 0, 0,
       output::ffmpeg::LogMask::Mask("rtmp://h/live/KEY123: Input/output error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MediaInfo info;
    info.HasVideo = c.video;
    info.HasAudio = true;
    // The path is never opened: info is supplied so no probe runs, and the script does not read
    // its arguments.
    Decode run("/m/a.mp4", 0, false, false, PixelFormat::Nv12, dir.Script("ffmpeg", c.script), info);
    ASSERT_TRUE(run.recording->WaitEnded());
    EXPECT_TRUE(run.recording->failed);
    if (c.max_text > 0) {
      EXPECT_GE(run.recording->text.size(), c.min_text);
      EXPECT_LE(run.recording->text.size(), c.max_text);
    } else {
      EXPECT_EQ(run.recording->text, c.text);
    }
  }
}

TEST(DecodeSessionTest, StopKillsFfmpegAndLeavesNothing) {
  auto recording = std::make_shared<SessionRecording>(SmallCanvas());
  SessionParams p;
  p.name = "stop";
  p.ffmpeg = Ffmpeg();
  p.request.file = Ts(2);
  p.request.info = MediaProbe::Run(Ffmpeg(), p.request.file, kProbeTimeoutMs);
  p.request.loop = true;  // never ends by itself: still playing when stopped
  p.request.format = SmallCanvas();
  auto session = std::make_unique<DecodeSession>(recording, p);
  // Pid and PipeFolder are read while running, to check afterwards that both are gone.
  const pid_t pid = session->Pid();
  const std::string folder = session->PipeFolder();
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_TRUE(recording->WaitUntil([&] { return recording->codes.size() >= 3; }));
  session->Stop();
  EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped by Stop
  session.reset();
  // The pipe folder goes with the session object, after Stop has already killed the process.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(recording->ends, 0);
}

// The centre pixel of the first picture.
capture::testing_frames::Samples Centre(const Decode& run, PixelFormat pixel) {
  return capture::testing_frames::At(run.recording->first, SmallCanvas(pixel), 160, 90);
}

// The three samples must match for RGB pictures, an SD file converted with BT.601 and tagged
// smpte170m, and an untagged 720p file. Each source's matrix must therefore convert to the same
// output, and the untagged file is read as BT.709 because of its height.
TEST(DecodeSessionTest, ColoursComeOutInBt709) {
  const std::pair<const char*, std::string> files[] = {
      {"PNG", Media("red", ".png", {"-f", "lavfi", "-i", "color=red:s=320x180", "-frames:v", "1"})},
      {"JPEG", Media("red", ".jpg", {"-f", "lavfi", "-i", "color=red:s=320x180", "-frames:v", "1"})},
      {"BT.601 SD", Media("red-601", ".mp4",
                          {"-f", "lavfi", "-i", "color=red:s=640x480:d=1", "-vf", "scale=out_color_matrix=bt601",
                           "-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-c:v", "libx264"})},
      {"untagged 720p", Media("red-720", ".mp4",
                              {"-f", "lavfi", "-i", "color=red:s=1280x720:d=1", "-vf", "scale=out_color_matrix=bt709",
                               "-pix_fmt", "yuv420p", "-c:v", "libx264"})},
  };
  for (const auto& [what, file] : files) {
    // Paused: only the first picture is needed.
    Decode run(file, 0, false, true);
    ASSERT_TRUE(run.recording->WaitUntil([&] { return !run.recording->first.empty(); })) << what;
    const auto yuv = run.recording->Locked([&] { return Centre(run, PixelFormat::Nv12); });
    EXPECT_NEAR(yuv.a, 63, 2) << what;
    EXPECT_NEAR(yuv.b, 102, 2) << what;
    EXPECT_NEAR(yuv.c, 240, 2) << what;
  }
}

TEST(DecodeSessionTest, AlphaVp9KeepsItsTransparency) {
  const std::string file = Media("alpha", ".webm",
                                 {"-f", "lavfi", "-i", "color=c=0xBD0000@0.25:s=320x180:d=1,format=yuva420p", "-c:v",
                                  "libvpx-vp9", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0"});
  // With a BGRA canvas the VP9 file goes to libvpx-vp9, as the argument tests expect; 25 % opacity
  // should read as about 64 of 255.
  Decode run(file, 0, false, true, PixelFormat::Bgra);
  ASSERT_TRUE(run.recording->WaitUntil([&] { return !run.recording->first.empty(); }));
  const auto& f = run.recording->first;
  // Byte offset of pixel (160, 90) in BGRA rows of 320: (90 x 320 + 160) x 4 = 115840; +3 is
  // alpha, +2 red, +1 green.
  const size_t centre = (90 * 320 + 160) * 4;
  EXPECT_NEAR(f[centre + 3], 64, 2);  // alpha
  EXPECT_NEAR(f[centre + 2], 47, 3);  // red, premultiplied: 189 x 64 / 255
  EXPECT_LE(f[centre + 1], 3);
}

}  // namespace
}  // namespace brenic::engine::media
