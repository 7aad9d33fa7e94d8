// SyntheticOptions: everything that describes one synthetic video source (picture, pixel format,
// rate and the timing faults it imitates). Plain value with value equality; built by the host's
// start-up configuration and commands, fixed once a source is constructed from it. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/color_matrix.h"
#include "core/pixel_format.h"
#include "core/rational.h"
#include "core/video_format.h"

namespace brenic::engine::capture {

enum class SyntheticContent : int32_t {
  Bars = 0,
  Solid = 1,
  Black = 2,
  Noise = 3,  // bars with a band of moving noise (NV12 frames only)
};

enum class SyntheticWire : int32_t {
  Raw = 0,    // frames painted directly in the target pixel format
  Mjpeg = 1,  // every frame travels as a JPEG decoded on the CPU, as with a USB 2 MJPEG device
};

struct Rgb8 {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const Rgb8&) const = default;
};

struct SyntheticOptions {
  int32_t Width = 1920;  // pixels
  int32_t Height = 1080;
  Rational Fps{30, 1};
  PixelFormat Pixel = PixelFormat::Nv12;
  ColorMatrix Matrix = ColorMatrix::Bt709;
  bool FullRange = false;
  SyntheticWire Wire = SyntheticWire::Raw;
  SyntheticContent Content = SyntheticContent::Bars;
  Rgb8 Color{255, 0, 0};          // colour of Solid
  double JitterMs = 0;            // each due time moves by a uniform amount in +-JitterMs
  double DropoutProbability = 0;  // chance that a due frame is lost
  double ClockPpm = 0;            // clock error; positive runs slow by that many parts per million
  int64_t StopAfterFrames = 0;    // stop delivering after this many frames (0 = never)
  int32_t Seed = 1;               // of the source's random generator
  int32_t Variant = 0;            // rotates the colour bars by this many bars
  int32_t RingSlots = 4;

  bool operator==(const SyntheticOptions&) const = default;

  VideoFormat Format() const { return {Width, Height, Pixel, Fps, Matrix, FullRange}; }
  // "MJPEG->" for the MJPEG wire, the format's text, then " +150ppm" / " -150ppm" (a whole
  // number, half to even, with its sign) when ClockPpm is not 0.
  std::string Describe() const;
};

}  // namespace brenic::engine::capture
