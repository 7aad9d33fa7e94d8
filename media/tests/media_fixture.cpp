/*
 * Builds and caches the media files the media tests share. CodedVideo and Clicks give ffmpeg input
 * lists for a frame-coded picture and a clicking stereo track, and AvMp4 and CoverMp3 join them
 * with encoding options. Media turns such a list into a named file, keyed on a hash of its
 * arguments and made under an exclusive lock on a shared lock file, so parallel test processes
 * build each file once. Beside these are a canvas format, the ffmpeg path, a private temp folder
 * that can hold scripts, and ClickFrames, which reads click onsets back from decoded interleaved
 * audio.
 */
#include "media/tests/media_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "output/encoder/ffmpeg_locator.h"
#include "platform/base/unique_fd.h"
#include "platform/process/captured_run.h"

namespace brenic::engine::media::test_media {

namespace fs = std::filesystem;

namespace {

// The frame number in 26 cells of 8 x 8 at the top left: white, black, then bits 23..0.
const char* kCodeFilter =
    "geq=lum='if(lt(Y,8)*lt(X,208),if(lt(X,8),255,if(lt(X,16),0,"
    "255*mod(floor(N/pow(2,25-floor(X/8))),2))),lum(X,Y))'"
    ":cb='if(lt(Y,4)*lt(X,104),128,cb(X,Y))':cr='if(lt(Y,4)*lt(X,104),128,cr(X,Y))'";

// $BRENIC_MEDIA_FIXTURES (the test script shares one folder between its build trees), else a
// folder in this build tree.
std::string FixtureDir() {
  const char* dir = std::getenv("BRENIC_MEDIA_FIXTURES");
  // Only an absolute path from the environment is taken; an empty or relative value falls back to
  // the build-time folder.
  return dir && dir[0] == '/' ? dir : BRENIC_MEDIA_FIXTURES;
}

std::string Num(double x) {
  char buf[32];
  // %g gives the shortest form, so 1 becomes "1" and 0.5 becomes "0.5"; these strings go both into
  // lavfi durations and into file names such as av-1.
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

}  // namespace

VideoFormat Canvas(int32_t width, int32_t height, PixelFormat pixel) {
  VideoFormat f;
  f.Width = width;
  f.Height = height;
  f.Pixel = pixel;
  f.Fps = {30, 1};
  return f;
}

std::string Ffmpeg() {
  const auto path = output::ffmpeg::FfmpegLocator::Find(std::nullopt);
  EXPECT_TRUE(path.has_value()) << "no ffmpeg";
  // After the failed expectation the fallback path still gives the caller a string, so the test
  // goes on and reports the missing ffmpeg.
  return path.value_or("/usr/bin/ffmpeg");
}

std::vector<std::string> CodedVideo(double seconds, int width, int height) {
  return {"-f", "lavfi", "-i",
          "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
              ":rate=30:duration=" + Num(seconds) + ",format=yuv420p," + kCodeFilter};
}

std::vector<std::string> Clicks(double seconds) {
  return {
      "-f", "lavfi", "-i",
      "aevalsrc=if(lt(mod(t\\,1)\\,0.005)\\,0.8\\,0)|if(lt(mod(t\\,1)\\,0.005)\\,0.8\\,0):s=48000:d=" + Num(seconds)};
}

std::string Media(const std::string& name, const std::string& ext, const std::vector<std::string>& args) {
  const fs::path dir = FixtureDir();
  fs::create_directories(dir);
  std::string key;
  // Every argument goes into the key, so a change to any input or encoding option gives a new file
  // name instead of reusing an older fixture.
  for (const auto& a : args) key += a + '\n';
  const std::string path =
      (dir / (name + "-" + std::to_string(std::hash<std::string>()(key) % 1000000007) + ext)).string();
  // Fast path without the lock; since only a finished run is renamed into place, a file found at
  // this path is complete.
  if (fs::exists(path)) return path;
  platform::UniqueFd lock(::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(lock.Valid());
  ::flock(lock.Get(), LOCK_EX);
  // Checked again under the lock: another process may have made the file while this one waited.
  if (!fs::exists(path)) {
    // ffmpeg writes to a side name that still ends in the real extension, so the container is
    // chosen from it; only a run that exits with 0 is renamed into place, and a failed one is made
    // again on the next call, -y letting it overwrite.
    const std::string part = path + ".part" + ext;
    std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(part);
    const platform::CapturedRun run = platform::RunCaptured(Ffmpeg(), full, 300000);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    if (run.exit_code == 0) fs::rename(part, path);
  }
  ::flock(lock.Get(), LOCK_UN);
  return path;
}

std::string AvMp4(double seconds) {
  std::vector<std::string> args = CodedVideo(seconds);
  const auto clicks = Clicks(seconds);
  args.insert(args.end(), clicks.begin(), clicks.end());
  args.insert(args.end(), {"-c:v", "libx264", "-crf", "18", "-g", "60", "-c:a", "aac", "-b:a", "128k"});
  return Media("av-" + Num(seconds), ".mp4", args);
}

std::string CoverMp3() {
  std::vector<std::string> args = Clicks(3);
  args.insert(args.end(), {"-f", "lavfi", "-i", "color=red:s=320x240:d=1", "-map", "0", "-map", "1", "-c:v", "mjpeg",
                           "-disposition:v", "attached_pic", "-c:a", "libmp3lame"});
  return Media("cover", ".mp3", args);
}

std::string TextFile() {
  const fs::path path = fs::path(FixtureDir()) / "notes.txt";
  fs::create_directories(path.parent_path());
  if (!fs::exists(path)) std::ofstream(path) << "just some words, not a picture\n";
  return path.string();
}

TempDir::TempDir() {
  char dir[] = "/tmp/brenic-media-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer in place, which is why the template is a writable
  // array.
  EXPECT_NE(mkdtemp(dir), nullptr);
  path_ = dir;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Script(const std::string& name, const std::string& body) const {
  const std::string path = path_ + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<int64_t> ClickFrames(std::span<const float> interleaved) {
  std::vector<int64_t> clicks;
  // Stepping by two reads the left channel only; i / 2 turns the sample index into a frame index.
  for (size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    if (std::fabs(interleaved[i]) <= 0.4f) continue;
    const int64_t frame = static_cast<int64_t>(i / 2);
    // A coded click rings for a few ms: its first sample above the threshold is the click.
    if (clicks.empty() || frame - clicks.back() > 24000) clicks.push_back(frame);
  }
  return clicks;
}

}  // namespace brenic::engine::media::test_media
