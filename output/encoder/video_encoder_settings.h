// VideoEncoderSettings: how the program picture is encoded (size, rate, bit rate, GOP, encoder
// choice). A plain value: the host makes changed copies and hands them to the output manager.
// Validate returns nothing when acceptable, else one short English message; it never throws.
// Pure value type, any thread (no sharing without the owner's lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brenic::engine::output {

enum class RateControl { Cbr = 0, Vbr = 1 };
enum class H264Profile { Main = 0, High = 1 };

struct VideoEncoderSettings {
  int32_t Width = 1280;         // pixels
  int32_t Height = 720;         // pixels
  int32_t FpsNum = 30;
  int32_t FpsDen = 1;
  int32_t BitrateKbps = 4500;   // kbit/s
  double GopSeconds = 2.0;      // keyframe interval, s
  RateControl Rate = RateControl::Cbr;
  H264Profile Profile = H264Profile::High;
  bool LowLatency = true;
  std::string Encoder = "auto";
  std::string Preset = "balanced";
  std::string ExtraArgs;        // engine-internal; no command sets it
  bool ForceSoftware = false;

  double Fps() const { return static_cast<double>(FpsNum) / static_cast<double>(FpsDen); }
  // GopSeconds x Fps rounded half to even, saturated (NaN -> 0), then raised to 1 when below 2.
  int32_t GopFrames() const;
  std::optional<std::string> Validate() const;

  friend bool operator==(const VideoEncoderSettings& a, const VideoEncoderSettings& b);
};

}  // namespace brenic::engine::output
