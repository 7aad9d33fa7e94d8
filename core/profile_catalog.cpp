/*
 * Holds the four capability profiles in a constant table and finds one by name, ignoring ASCII
 * case, with a linear scan in table order.
 */
#include "core/profile_catalog.h"

#include <array>

#include "platform/base/ascii.h"

namespace brenic::engine {

namespace {

// Rows follow the ProfileLevel order; All returns a span over this static table, so the view stays
// valid for the whole process.
constexpr std::array<CapabilityProfile, 4> kProfiles{{
    {ProfileLevel::Economy, 1280, 720, {30, 1}, 2, 2, false, "720p30, 2 live inputs, half-size preview"},
    {ProfileLevel::Balanced, 1920, 1080, {30, 1}, 4, 2, true, "1080p30, 4 live inputs, half-size preview"},
    {ProfileLevel::High, 1920, 1080, {60, 1}, 4, 2, true, "1080p60, 4 live inputs, half-size preview"},
    {ProfileLevel::Ultra, 1920, 1080, {60, 1}, 8, 1, true, "1080p60, 8 live inputs, full-size preview"},
}};

}  // namespace

std::span<const CapabilityProfile> ProfileCatalog::All() { return kProfiles; }

std::optional<CapabilityProfile> ProfileCatalog::Parse(std::string_view name) {
  for (const CapabilityProfile& profile : kProfiles) {
    // The first match is returned by value.
    if (platform::EqualsIgnoreCase(profile.Name(), name)) return profile;
  }
  return std::nullopt;
}

}  // namespace brenic::engine
