/*
 * Implements the GOP length in frames, the range checks and field-wise equality for
 * VideoEncoderSettings.
 */
#include "output/encoder/video_encoder_settings.h"

#include <cmath>

#include "output/encoder/settings_numbers.h"
#include "platform/base/numbers.h"

namespace brenic::engine::output {

int32_t VideoEncoderSettings::GopFrames() const {
  // FpsDen 0 makes Fps infinite or NaN; the saturating conversion keeps that defined.
  const int32_t frames = platform::RoundHalfEvenToInt32(GopSeconds * Fps());
  // Rounding 0.5 frames gives 0, and NaN or negative products saturate to 0 or below, so
  // everything under 2 becomes 1.
  return frames < 2 ? 1 : frames;
}

std::optional<std::string> VideoEncoderSettings::Validate() const {
  // Size is checked first, so an odd width reports the size message even when other fields are
  // also out of range.
  if (Width < 128 || Height < 96 || Width > 4096 || Height > 2304 || Width % 2 != 0 || Height % 2 != 0) {
    return "width/height must be even, 128x96..4096x2304";
  }
  // Checking the signs first means Fps() is only divided out with a positive denominator; -30/-1
  // would be 30 but is rejected here.
  if (FpsNum <= 0 || FpsDen <= 0 || Fps() < 1 || Fps() > 120) return "fps must be 1..120";
  if (BitrateKbps < 250 || BitrateKbps > 100000) return "bitrate must be 250..100000 kbps";
  // Written as a negated range so NaN, for which both comparisons are false, fails.
  if (!(GopSeconds >= 0.5 && GopSeconds <= 10)) return "gop must be 0.5..10 seconds";
  return std::nullopt;
}

bool operator==(const VideoEncoderSettings& a, const VideoEncoderSettings& b) {
  // GopSeconds goes through SameDouble, which the tests rely on to compare two NaNs as equal.
  return a.Width == b.Width && a.Height == b.Height && a.FpsNum == b.FpsNum && a.FpsDen == b.FpsDen &&
         a.BitrateKbps == b.BitrateKbps && SameDouble(a.GopSeconds, b.GopSeconds) && a.Rate == b.Rate &&
         a.Profile == b.Profile && a.LowLatency == b.LowLatency && a.Encoder == b.Encoder &&
         a.Preset == b.Preset && a.ExtraArgs == b.ExtraArgs && a.ForceSoftware == b.ForceSoftware;
}

}  // namespace brenic::engine::output
