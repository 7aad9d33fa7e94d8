// TransitionSpec: the style of a transition (kind, direction, dip colour, stinger cut point), its
// text form for commands and documents, and its easing. Value type, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenic::engine {

enum class TransitionKind : int32_t {
  Cut = 0,
  Fade = 1,
  Dip = 2,
  Wipe = 3,
  Slide = 4,
  Push = 5,
  Zoom = 6,
  Sweep = 7,
  Stinger = 8
};

// In and Out belong to Zoom alone; the other directional kinds use the four edges.
enum class TransitionDir : int32_t { Left = 0, Right = 1, Up = 2, Down = 3, In = 4, Out = 5 };

struct TransitionSpec {
  TransitionKind Kind = TransitionKind::Cut;
  TransitionDir Dir = TransitionDir::Left;
  float R = 0, G = 0, B = 0;  // dip colour, 0..1
  float CutAt = 0.5f;         // mix position where the picture under the effect changes scene

  bool operator==(const TransitionSpec&) const = default;

  static constexpr TransitionSpec CutSpec() { return {TransitionKind::Cut, TransitionDir::Left, 0, 0, 0, 0.5f}; }
  static constexpr TransitionSpec FadeSpec() { return {TransitionKind::Fade, TransitionDir::Left, 0, 0, 0, 0.5f}; }

  // The ids the capability document offers, in its order.
  static constexpr std::array<std::string_view, 19> Catalogue{
      "cut",        "fade",      "dip_black",  "dip_white", "slide_left", "slide_right", "slide_up",
      "slide_down", "push_left", "push_right", "push_up",   "push_down",  "wipe_right",  "wipe_left",
      "wipe_down",  "wipe_up",   "zoom_in",    "zoom_out",  "sweep"};

  // A transition from a command's name, direction and colour texts; nullopt means absent. A blank
  // or absent name is a cut; "wipe_left" style names carry their direction when dir is absent;
  // a trailing "_transition" is ignored. Nothing for an unknown name, a direction the kind does not
  // take, or a colour that is not "black", "white" or "#RRGGBB".
  static std::optional<TransitionSpec> Parse(std::optional<std::string_view> name,
                                             std::optional<std::string_view> dir = std::nullopt,
                                             std::optional<std::string_view> color = std::nullopt);

  // "cut", "fade", "dip_black", "dip_#ff8000", "wipe_left", "sweep" (to the right), ...
  std::string Id() const;

  // t clamped to 0..1 (NaN kept); cubic ease-in-out for wipe, slide, push, zoom and sweep,
  // unchanged for the others.
  float Ease(float t) const;
};

}  // namespace brenic::engine
