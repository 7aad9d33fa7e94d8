/*
 * Turns loosely written transition names, directions and colours into TransitionSpec values,
 * writes a spec back as a canonical id, and shapes transition progress. Parse trims and lowercases
 * the name, strips a "_transition" suffix, and splits a direction off the name when none is given.
 * It then hands dips to ParseDip and directional kinds to ParseDirectional. Id reads the same two
 * name tables by enum value, so their order must follow TransitionKind and TransitionDir.
 */
#include "core/transition.h"

#include <algorithm>

#include "core/clamp_keep_nan.h"
#include "platform/base/ascii.h"
#include "platform/base/numbers.h"

namespace brenic::engine {

namespace {

// Id indexes this table with static_cast of TransitionKind, so entries must stay in enum order.
constexpr std::array<std::string_view, 9> kKindNames{"cut",  "fade", "dip",   "wipe",   "slide",
                                                     "push", "zoom", "sweep", "stinger"};
// Each name's position is its TransitionDir value in both ParseDirectional and Id.
constexpr std::array<std::string_view, 6> kDirNames{"left", "right", "up", "down", "in", "out"};

using platform::TrimAscii;

// Every keyword is ASCII, so only ASCII letters are folded.
std::string TrimLower(std::string_view s) {
  std::string out(TrimAscii(s));
  for (char& c : out) {
    c = platform::AsciiLower(c);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One colour pair: white space around the digits is allowed, at least one digit is needed.
std::optional<float> HexPair(std::string_view pair) {
  // Trimmed first, so " 8" reads as 08 and an all-space pair is refused.
  pair = TrimAscii(pair);
  if (pair.empty()) return std::nullopt;
  int value = 0;
  for (char c : pair) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + digit;
  }
  // Dividing by 255 makes ff exactly 1, which Id needs in order to name dip_white.
  return static_cast<float>(value) / 255.0f;
}

std::optional<TransitionSpec> ParseDip(std::string_view text) {
  const std::string colour = TrimLower(text);
  TransitionSpec spec{TransitionKind::Dip, TransitionDir::Left, 0, 0, 0, 0.5f};
  if (colour == "black") return spec;
  if (colour == "white") {
    spec.R = spec.G = spec.B = 1;
    return spec;
  }
  // The length is checked after trimming the ends but with inner spaces kept. So "#ff 800" passes,
  // and HexPair trims each fixed two-character slice.
  if (colour.size() != 7 || colour[0] != '#') return std::nullopt;
  const std::string_view hex = std::string_view(colour).substr(1);
  const auto r = HexPair(hex.substr(0, 2)), g = HexPair(hex.substr(2, 2)), b = HexPair(hex.substr(4, 2));
  if (!r || !g || !b) return std::nullopt;
  spec.R = *r;
  spec.G = *g;
  spec.B = *b;
  return spec;
}

std::optional<TransitionSpec> ParseDirectional(TransitionKind kind, std::string_view dir_text) {
  const std::string dir = TrimLower(dir_text);
  const auto found = std::find(kDirNames.begin(), kDirNames.end(), dir);
  if (found == kDirNames.end()) return std::nullopt;
  const auto d = static_cast<TransitionDir>(found - kDirNames.begin());
  const bool zoom_dir = d == TransitionDir::In || d == TransitionDir::Out;
  // In and out belong only to zoom, and zoom accepts only them, so wipe with in and zoom with left
  // both fail.
  if (zoom_dir != (kind == TransitionKind::Zoom)) return std::nullopt;
  return TransitionSpec{kind, d, 0, 0, 0, 0.5f};
}

void AppendHexByte(std::string& out, float component) {
  constexpr char kDigits[] = "0123456789abcdef";
  // Clamped so a colour set outside 0..1 still prints as two digits.
  const int32_t v = std::clamp(platform::RoundHalfEvenToInt32(255.0 * component), 0, 255);
  out += kDigits[v >> 4];
  out += kDigits[v & 15];
}

}  // namespace

std::optional<TransitionSpec> TransitionSpec::Parse(std::optional<std::string_view> name_in,
                                                    std::optional<std::string_view> dir,
                                                    std::optional<std::string_view> color) {
  // A null or blank name is a cut, whatever the direction or colour.
  if (!name_in || TrimAscii(*name_in).empty()) return CutSpec();
  std::string name = TrimLower(*name_in);
  constexpr std::string_view kSuffix = "_transition";
  if (name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  std::string dir_from_name;
  const size_t underscore = name.find('_');
  // Splits at the first underscore, and only when it does not lead and no direction was given. So
  // "dip_#ff8000" becomes dip with "#ff8000", while "_wipe" stays whole and fails.
  if (underscore != std::string::npos && underscore > 0 && !dir) {
    dir_from_name = name.substr(underscore + 1);
    name.resize(underscore);
    // dir now views dir_from_name, which lives until Parse returns.
    dir = dir_from_name;
  }

  if (name == "cut") return CutSpec();
  if (name == "fade" || name == "mix") return FadeSpec();
  if (name == "stinger") return TransitionSpec{TransitionKind::Stinger, TransitionDir::Left, 0, 0, 0, 0.5f};
  // Colour wins over direction, which wins over black, so "dip_white" and dip with direction
  // "white" both reach ParseDip.
  if (name == "dip") return ParseDip(color ? *color : dir ? *dir : "black");
  if (name == "wipe" || name == "sweep") {
    const auto kind = name == "wipe" ? TransitionKind::Wipe : TransitionKind::Sweep;
    return ParseDirectional(kind, dir.value_or("right"));
  }
  if (name == "slide" || name == "push") {
    const auto kind = name == "slide" ? TransitionKind::Slide : TransitionKind::Push;
    return ParseDirectional(kind, dir.value_or("left"));
  }
  if (name == "zoom") return ParseDirectional(TransitionKind::Zoom, dir.value_or("in"));
  return std::nullopt;
}

std::string TransitionSpec::Id() const {
  switch (Kind) {
    case TransitionKind::Cut:
    case TransitionKind::Fade:
    case TransitionKind::Stinger:
      return std::string(kKindNames[static_cast<size_t>(Kind)]);
    case TransitionKind::Dip: {
      // These are exact float compares, so a colour such as 0.999 falls through to hex.
      if (R == 0 && G == 0 && B == 0) return "dip_black";
      if (R == 1 && G == 1 && B == 1) return "dip_white";
      std::string id = "dip_#";
      for (float c : {R, G, B}) AppendHexByte(id, c);
      return id;
    }
    default:
      break;
  }
  // Sweep's default direction is written without a suffix, and Parse's default gives the same spec
  // back.
  if (Kind == TransitionKind::Sweep && Dir == TransitionDir::Right) return "sweep";
  const auto kind = static_cast<size_t>(Kind);
  const auto dir = static_cast<size_t>(Dir);
  // Enum values beyond the tables give "unknown".
  if (kind >= kKindNames.size() || dir >= kDirNames.size()) return "unknown";
  return std::string(kKindNames[kind]) + "_" + std::string(kDirNames[dir]);
}

float TransitionSpec::Ease(float t) const {
  // Clamps to 0..1 but lets NaN through, and the NaN then survives either curve.
  t = ClampKeepNaN(t, 0, 1);
  switch (Kind) {
    case TransitionKind::Wipe:
    case TransitionKind::Slide:
    case TransitionKind::Push:
    case TransitionKind::Zoom:
    case TransitionKind::Sweep: {
      // A cubic ease-in-out. Both halves give 0.5 at t = 0.5, so the curve is continuous.
      if (t < 0.5f) return 4 * t * t * t;
      const float u = 2 - 2 * t;
      return 1 - u * u * u / 2;
    }
    default:
      return t;
  }
}

}  // namespace brenic::engine
