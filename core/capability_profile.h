// CapabilityProfile: a named bundle of the engine's main sizing decisions (canvas, rate, live
// inputs, preview size, overlay anti-aliasing). The four profiles live in ProfileCatalog. Plain
// immutable value, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/rational.h"

namespace brenic::engine {

enum class ProfileLevel : int32_t {
  Economy = 0,
  Balanced = 1,
  High = 2,
  Ultra = 3,
};

// "Economy", "Balanced", "High", "Ultra".
std::string_view ProfileLevelName(ProfileLevel level);

struct CapabilityProfile {
  ProfileLevel Level = ProfileLevel::Balanced;
  int32_t Width = 0;   // canvas pixels
  int32_t Height = 0;  // canvas pixels
  Rational Fps{0, 1};
  int32_t Inputs = 0;          // live inputs the profile is built for
  int32_t PreviewDivisor = 1;  // preview = canvas / divisor in both directions
  bool OverlayAntialias = false;
  std::string_view Description;

  bool operator==(const CapabilityProfile&) const = default;

  std::string_view Name() const { return ProfileLevelName(Level); }
  // "1920x1080@30".
  std::string Canvas() const;
};

}  // namespace brenic::engine
