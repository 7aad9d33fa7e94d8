// SyntheticPresets: the fixed, named option sets that imitate particular capture cards and
// webcams. Immutable tables; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "capture/synthetic_options.h"

namespace brenic::engine::capture {

class SyntheticPresets {
 public:
  struct Preset {
    std::string Name;
    std::string Imitates;
    SyntheticOptions Options;  // every option not named by the preset keeps its default
  };

  static std::span<const Preset> CaptureCards();
  static std::span<const Preset> Webcams();
  // The first preset of the capture-card list, then of the webcam list, whose name equals name
  // with ASCII letters compared case-insensitively; null when none does.
  static const Preset* Find(std::string_view name);
};

}  // namespace brenic::engine::capture
