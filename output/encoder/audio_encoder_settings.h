// AudioEncoderSettings: the program sound's AAC encoding (48 kHz stereo only). A plain value;
// Validate returns nothing when acceptable, else one short English message. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brenic::engine::output {

struct AudioEncoderSettings {
  int32_t SampleRate = 48000;  // Hz
  int32_t Channels = 2;
  int32_t BitrateKbps = 160;   // requested, kbit/s

  // The first of 96, 128, 160, 192, 320 that is not below BitrateKbps; 320 above them all.
  int32_t EffectiveKbps() const;
  std::optional<std::string> Validate() const;

  friend bool operator==(const AudioEncoderSettings&, const AudioEncoderSettings&) = default;
};

}  // namespace brenic::engine::output
