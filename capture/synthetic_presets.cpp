/*
 * Holds two fixed tables of named SyntheticOptions, one for capture cards and one for webcams,
 * each built once on first use. Find searches both tables by name, ignoring ASCII case.
 */
#include "capture/synthetic_presets.h"

#include <vector>

#include "platform/base/ascii.h"

namespace brenic::engine::capture {

namespace {

using Preset = SyntheticPresets::Preset;

// Only size, rate, pixel format, wire and jitter are set. Content, matrix, seed, ring slots and
// the other options keep their defaults.
Preset Make(std::string name, int32_t w, int32_t h, Rational fps, PixelFormat pixel,
                     SyntheticWire wire, double jitter_ms, std::string imitates) {
  Preset p{std::move(name), std::move(imitates), {}};
  p.Options.Width = w;
  p.Options.Height = h;
  p.Options.Fps = fps;
  p.Options.Pixel = pixel;
  p.Options.Wire = wire;
  p.Options.JitterMs = jitter_ms;
  return p;
}

std::vector<Preset> BuildCaptureCards() {
  using P = PixelFormat;
  using W = SyntheticWire;
  std::vector<Preset> list;
  // 60000/1001 is the exact 59.94 frame rate.
  list.push_back(Make("hdmi-1080p59.94-yuy2", 1920, 1080, {60000, 1001}, P::Yuy2, W::Raw, 1,
                      "USB 3 uncompressed HDMI card (MS2130 / Cam Link class) fed by a camcorder at 59.94"));
  list.push_back(Make("hdmi-1080p50-nv12", 1920, 1080, {50, 1}, P::Nv12, W::Raw, 1,
                      "USB 3 HDMI card, PAL-region camera at 50 fps, NV12"));
  list.push_back(Make("hdmi-1080p30-mjpeg", 1920, 1080, {30, 1}, P::Yuy2, W::Mjpeg, 3,
                      "USB 2 HDMI dongle (MS2109 class): MJPEG 1080p30, decoded on the CPU"));
  // back() is the MJPEG preset just pushed; it alone loses a frame with chance 0.002, about one in
  // 500.
  list.back().Options.DropoutProbability = 0.002;
  list.push_back(Make("hdmi-1080p29.97-nv12", 1920, 1080, {30000, 1001}, P::Nv12, W::Raw, 1,
                      "USB 3 HDMI card fed at 29.97 (NTSC-region camcorder)"));
  list.push_back(Make("hdmi-720p60-mjpeg", 1280, 720, {60, 1}, P::Nv12, W::Mjpeg, 2,
                      "USB 2 HDMI dongle: MJPEG 720p60 decoded to NV12"));
  list.push_back(Make("hdmi-1080p60-uyvy", 1920, 1080, {60, 1}, P::Uyvy, W::Raw, 0.3,
                      "Pro card delivering UYVY 4:2:2 (Magewell / AVerMedia style)"));
  list.push_back(Make("hdmi-4k30-nv12", 3840, 2160, {30, 1}, P::Nv12, W::Raw, 1,
                      "4K30 card (Cam Link 4K class) NV12"));
  return list;
}

std::vector<Preset> BuildWebcams() {
  std::vector<Preset> list;
  list.push_back(Make("webcam-720p30-nv12", 1280, 720, {30, 1}, PixelFormat::Nv12, SyntheticWire::Raw, 4,
                      "Integrated laptop webcam, good light"));
  list.push_back(Make("webcam-720p-lowlight", 1280, 720, {15, 1}, PixelFormat::Nv12, SyntheticWire::Raw, 6,
                      "Laptop webcam in low light: auto-exposure halves the rate to ~15 fps (seen on the "
                      "owner's laptop in M0)"));
  // Both webcams switch to BT.601, while the capture cards keep the BT.709 default.
  for (auto& p : list) p.Options.Matrix = ColorMatrix::Bt601;
  return list;
}

}  // namespace

std::span<const Preset> SyntheticPresets::CaptureCards() {
  // The function-local static is built once, and thread-safely, on the first call. The span stays
  // valid for the rest of the program.
  static const std::vector<Preset> list = BuildCaptureCards();
  return list;
}

std::span<const Preset> SyntheticPresets::Webcams() {
  static const std::vector<Preset> list = BuildWebcams();
  return list;
}

const SyntheticPresets::Preset* SyntheticPresets::Find(std::string_view name) {
  // Capture cards are searched first. The returned pointer points into the static tables, so it
  // never dangles.
  for (auto list : {CaptureCards(), Webcams()})
    for (const auto& p : list)
      if (platform::EqualsIgnoreCase(p.Name, name)) return &p;
  return nullptr;
}

}  // namespace brenic::engine::capture
