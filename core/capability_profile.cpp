/*
 * Names profile levels and formats a profile's canvas as its width, its height and its frame rate.
 */
#include "core/capability_profile.h"

namespace brenic::engine {

std::string_view ProfileLevelName(ProfileLevel level) {
  switch (level) {
    case ProfileLevel::Economy: return "Economy";
    case ProfileLevel::Balanced: return "Balanced";
    case ProfileLevel::High: return "High";
    case ProfileLevel::Ultra: return "Ultra";
  }
  // A level outside the four enumerators, such as a cast integer, gets an empty name.
  return "";
}

std::string CapabilityProfile::Canvas() const {
  return std::to_string(Width) + "x" + std::to_string(Height) + "@" + Fps.ToString();
}

}  // namespace brenic::engine
