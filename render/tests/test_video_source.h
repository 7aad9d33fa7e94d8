// TestVideoSource: a source the test drives by hand. Write() puts one frame of a solid colour
// into the ring from the calling thread (the test is the producer), so a test decides exactly
// which frames exist when the consumer looks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/mono_clock.h"
#include "core/video_source_base.h"

namespace brenic::engine::render::testing {

class TestVideoSource : public VideoSourceBase {
 public:
  explicit TestVideoSource(std::string name, std::string kind = "synthetic", int32_t slots = 4)
      : VideoSourceBase(std::move(name), slots), kind_(std::move(kind)) {}
  ~TestVideoSource() override { Stop(); }

  std::string Kind() const override { return kind_; }
  void Start() override { SetState(SourceState::Connected); }
  void Stop() override { SetState(SourceState::Stopped); }
  using VideoSourceBase::SetState;

  // One Bgra frame of (b, g, r, 255) everywhere (other formats: every byte = b). Returns its Seq.
  int64_t Write(const VideoFormat& format, uint8_t b, uint8_t g = 0, uint8_t r = 0, int64_t arrival = 0) {
    if (!(format == Format())) ChangeFormat(format);
    uint8_t* data = Ring()->BeginWrite(format);
    const int64_t bytes = format.BufferSize();
    if (format.Pixel == PixelFormat::Bgra) {
      for (int64_t i = 0; i + 3 < bytes; i += 4) {
        data[i] = b;
        data[i + 1] = g;
        data[i + 2] = r;
        data[i + 3] = 255;
      }
    } else {
      std::memset(data, b, static_cast<size_t>(bytes));
    }
    const int64_t when = arrival ? arrival : MonoClock::Now();
    Ring()->EndWrite(when, ++frames_);
    NoteArrival(when, format.Fps);
    return Ring()->Base() + frames_;
  }

 private:
  std::string kind_;
  int64_t frames_ = 0;
};

inline VideoFormat Bgra(int w, int h, int num = 30, int den = 1) {
  return {.Width = w, .Height = h, .Pixel = PixelFormat::Bgra, .Fps = {num, den}};
}

}  // namespace brenic::engine::render::testing
