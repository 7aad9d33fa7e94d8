// Test media made with ffmpeg's lavfi sources on first use and kept in $BRENIC_MEDIA_FIXTURES or
// the build tree, so test processes share them (a lock file serialises their making). Pictures carry
// the frame number as a FrameCode (read back with ReadCode); sound has a 5-ms click at the start
// of every second of its own time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/video_format.h"

namespace brenic::engine::media::test_media {

// A face format: width x height at 30/1 (the fixtures' rate).
VideoFormat Canvas(int32_t width, int32_t height, PixelFormat pixel = PixelFormat::Nv12);

// The ffmpeg under test (BRENIC_FFMPEG, else PATH); fails the test when there is none.
std::string Ffmpeg();

// Inputs for the argument lists below.
// Coded 320x180@30 picture of the given length (w x h when given).
std::vector<std::string> CodedVideo(double seconds, int width = 320, int height = 180);
// Stereo 48 kHz clicks, one per second.
std::vector<std::string> Clicks(double seconds);

// Makes (once) the file named name + ext from ffmpeg arguments (inputs and encoding, without the
// output), returns its path.
std::string Media(const std::string& name, const std::string& ext, const std::vector<std::string>& args);

// How long a test lets a probe of a file run: the engine's own deadline is for a user's machine,
// and a two-core test machine under load once took longer than that for a one-second file.
constexpr int kProbeTimeoutMs = 120000;

// Common files.
std::string AvMp4(double seconds = 2);  // H.264 + AAC, GOP 2 s
std::string TextFile();                 // not media at all
std::string CoverMp3();                 // 3 s of clicks with a cover picture (attached_pic)

// A fresh private folder for one test (removed by the caller's TempDir).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  // Writes an executable sh script.
  std::string Script(const std::string& name, const std::string& body) const;

 private:
  std::string path_;
};

// Clicks found in interleaved stereo: the first frame above 0.4 of each, clicks at least 0.5 s apart.
std::vector<int64_t> ClickFrames(std::span<const float> interleaved);

}  // namespace brenic::engine::media::test_media
