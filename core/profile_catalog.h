// ProfileCatalog: the four capability profiles, in order Economy, Balanced, High, Ultra. There is
// no profile file; the program entry picks one by name and the capability document lists all.
// Static and immutable: any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/capability_profile.h"

namespace brenic::engine {

class ProfileCatalog {
 public:
  static std::span<const CapabilityProfile> All();
  // The profile whose Name equals name ignoring ASCII letter case; nullopt for any other name
  // (the caller reports it).
  static std::optional<CapabilityProfile> Parse(std::string_view name);
};

}  // namespace brenic::engine
