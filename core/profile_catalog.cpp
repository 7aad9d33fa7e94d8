#include "core/profile_catalog.h"

#include <array>

namespace brenic::engine {

namespace {

constexpr std::array<CapabilityProfile, 4> kProfiles{{
    {ProfileLevel::Economy, 1280, 720, {30, 1}, 2, 2, false, "720p30, 2 live inputs, half-size preview"},
    {ProfileLevel::Balanced, 1920, 1080, {30, 1}, 4, 2, true, "1080p30, 4 live inputs, half-size preview"},
    {ProfileLevel::High, 1920, 1080, {60, 1}, 4, 2, true, "1080p60, 4 live inputs, half-size preview"},
    {ProfileLevel::Ultra, 1920, 1080, {60, 1}, 8, 1, true, "1080p60, 8 live inputs, full-size preview"},
}};

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const CapabilityProfile> ProfileCatalog::All() { return kProfiles; }

std::optional<CapabilityProfile> ProfileCatalog::Parse(std::string_view name) {
  for (const CapabilityProfile& profile : kProfiles) {
    if (EqualsIgnoreCase(profile.Name(), name)) return profile;
  }
  return std::nullopt;
}

}  // namespace brenic::engine
