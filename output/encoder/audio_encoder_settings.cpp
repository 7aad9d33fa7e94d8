/*
 * Rounds the requested audio bitrate up to a supported step, and rejects anything other than 48
 * kHz stereo at 96..320 kbps.
 */
#include "output/encoder/audio_encoder_settings.h"

namespace brenic::engine::output {

int32_t AudioEncoderSettings::EffectiveKbps() const {
  for (int32_t step : {96, 128, 160, 192, 320}) {
    // For example, 150 gives 160, and any request at or below 96 gives 96.
    if (step >= BitrateKbps) return step;
  }
  return 320;
}

std::optional<std::string> AudioEncoderSettings::Validate() const {
  if (SampleRate != 48000 || Channels != 2) return "AAC-LC 48 kHz stereo only";
  if (BitrateKbps < 96 || BitrateKbps > 320) return "audio bitrate must be 96..320 kbps";
  return std::nullopt;
}

}  // namespace brenic::engine::output
