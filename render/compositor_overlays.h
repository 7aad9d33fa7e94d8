// Compositor::Overlays: the overlay settings (graphics lock and title lock) and the render
// thread's overlay state. Private to the compositor's sources.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/gl/gl_texture.h"
#include "render/compositor.h"

namespace brenic::engine::render {

// The overlays' fill colours (straight RGBA); the picture-in-picture border is the same gold.
inline constexpr float kFillGold[4] = {0.851f, 0.706f, 0.353f, 1};
inline constexpr float kFillBlack[4] = {0, 0, 0, 1};

struct Compositor::Overlays {
  struct Slot {
    ScenePtr scene;
    Corner corner = Corner::BottomRight;
    float size = 0.28f;
    bool on = false;
  };

  // Graphics lock.
  mutable std::mutex mu;
  platform::gl::GlTexture logo_pending;
  int32_t logo_pending_w = 0, logo_pending_h = 0;
  bool logo_is_pending = false;
  bool logo_has_current = false;  // mirrors the render thread's logo, for Graphics()
  bool logo_on = false;
  Corner logo_corner = Corner::TopRight;
  float logo_size = 0.14f;
  float logo_opacity = 1;
  std::string ticker_text;
  bool ticker_pending = false;
  bool ticker_on = false;
  float ticker_speed = 140;
  bool clock_on = false;
  std::string clock_mode = "clock";
  Corner clock_corner = Corner::TopLeft;
  int64_t clock_target = 0;
  int64_t clock_start_ns = 0;
  bool clock_dirty = false;  // mode, target or start changed: redraw even at an equal key
  bool card_on = false;
  std::string card_line1, card_line2, card_theme = "dark";
  bool card_redraw = false;
  bool ftb_on = false;
  int32_t ftb_ticks = 15;
  std::string title_style = "classic";
  bool style_changed = false;
  std::array<Slot, 4> pips;

  // Title lock.
  std::mutex title_mu;
  std::string title_line1, title_line2;
  bool title_pending = false;
  bool title_on = false;
  int32_t title_frames = 15;

  OverlayClocks clocks = OverlayClocks::System();  // set before the first frame

  // Render thread only.
  platform::gl::GlTexture logo;
  int32_t logo_w = 0, logo_h = 0;
  platform::gl::GlTexture strip, clock_tex, card_tex, title_tex;
  int32_t strip_w = 0;
  bool strip_rtl = false;
  double offset = 0;
  // A raster asked for and not yet swapped in: the element keeps its old picture and does not
  // fade up meanwhile (text shows a frame or a few late, no frame waits for it).
  bool strip_waiting = false, clock_waiting = false, card_waiting = false, title_waiting = false;
  // The generation of the newest raster asked for per element: only its picture is swapped in
  // (0: none wanted).
  uint64_t strip_asked = 0, clock_asked = 0, card_asked = 0, title_asked = 0;
  int64_t clock_key = INT64_MIN;
  std::string title_style_asked = "classic", title_style_shown = "classic";
  double logo_op = 0, ticker_op = 0, clock_op = 0, card_op = 0, ftb_op = 0, title_op = 0;
  std::array<double, 4> pip_op{};
  // Per-frame copies (strings assigned only when their flag is set, so a steady frame allocates
  // nothing).
  std::string ticker_copy, clock_mode_copy = "clock", card1_copy, card2_copy, theme_copy, title1_copy, title2_copy,
                           style_copy = "classic";
};

}  // namespace brenic::engine::render
