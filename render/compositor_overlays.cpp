// The compositor's graphics overlays: card, picture-in-picture, logo, clock, ticker, title and
// fade to black, drawn onto the program target after the scene or transition.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "render/compositor.h"
#include "render/compositor_overlays.h"
#include "render/image_texture.h"
#include "render/overlay_math.h"
#include "render/text_worker.h"

namespace brenic::engine::render {

namespace {

// Colour of the ticker's background band (straight RGBA, like kFillGold), drawn across the full
// width under the scrolling strip.
constexpr float kBand[4] = {0.04f, 0.05f, 0.06f, 0.86f};
// Title raster size at 1080 lines. For styles other than "band", only the left kTitleNarrow pixels
// carry text: RenderTitle samples 1100 / 1920 ≈ 0.573 of the texture's width.
constexpr int32_t kTitleWidth = 1920;
constexpr int32_t kTitleNarrow = 1100;
constexpr int32_t kTitleHeight = 170;
// Clock raster size at 1080 lines; on screen it is scaled by H / 1080.
constexpr int32_t kClockWidth = 300;
constexpr int32_t kClockHeight = 84;
// Ticker raster height; the band is drawn kStripHeight * s tall at the bottom.
constexpr int32_t kStripHeight = 64;

// std::clamp would pass NaN through, so NaN keeps the old value: ClampOr(NaN, 0.03, 0.5, 0.14)
// gives 0.14, and ClampOr(0.7, 0.03, 0.5, 0.14) gives 0.5.
float ClampOr(float v, float lo, float hi, float keep) { return std::isnan(v) ? keep : std::clamp(v, lo, hi); }

}  // namespace

// ---- setters (any thread) ----

int32_t Compositor::FadeTicks(double ms) const { return FadeFrames(ms, Fps.load(std::memory_order_relaxed)); }

// SetClock reads MonoNs from these clocks under the same lock.
void Compositor::SetClocks(OverlayClocks clocks) {
  std::lock_guard lock(overlays_->mu);
  overlays_->clocks = std::move(clocks);
}

// Uses the title lock, not the graphics lock. Without line1 the text is kept and only visibility
// and fade change; line1 without line2 clears line2. The frame count comes from the caller's fps,
// not Fps.
void Compositor::SetTitle(bool on, std::optional<std::string> line1, std::optional<std::string> line2, double fadeMs,
                          double fps) {
  const int32_t frames = FadeFrames(fadeMs, fps);
  Overlays& o = *overlays_;
  std::lock_guard lock(o.title_mu);
  if (line1) {
    o.title_line1 = std::move(*line1);
    o.title_line2 = line2 ? std::move(*line2) : std::string();
    o.title_pending = true;
  }
  o.title_on = on;
  o.title_frames = frames;
}

// An unchanged style sets no flag, so UpdateTitleTexture does not raster again.
void Compositor::SetTitleStyle(const std::string& style) {
  Overlays& o = *overlays_;
  std::lock_guard lock(o.mu);
  if (style == o.title_style) return;
  o.title_style = style;
  o.style_changed = true;
}

// Any given field marks a redraw, even one with the same value; fields left out keep their text.
// on applies either way.
void Compositor::SetCard(bool on, std::optional<std::string> line1, std::optional<std::string> line2,
                         std::optional<std::string> theme) {
  Overlays& o = *overlays_;
  std::lock_guard lock(o.mu);
  if (line1 || line2 || theme) {
    if (line1) o.card_line1 = std::move(*line1);
    if (line2) o.card_line2 = std::move(*line2);
    if (theme) o.card_theme = std::move(*theme);
    o.card_redraw = true;
  }
  o.card_on = on;
}

void Compositor::SetLogoImage(std::span<const std::byte> bgra, int32_t width, int32_t height) {
  platform::gl::GlTexture made = MakeImageBetweenFrames(bgra, width, height);
  platform::gl::GlTexture replaced;
  {
    Overlays& o = *overlays_;
    std::lock_guard lock(o.mu);
    replaced = std::move(o.logo_pending);
    o.logo_pending = std::move(made);
    o.logo_pending_w = width;
    o.logo_pending_h = height;
    // The render thread swaps at its next frame. An empty texture taken this way clears the
    // current logo, so logo_has_current becomes false.
    o.logo_is_pending = true;
  }
  // replaced dies outside the lock: the render thread takes it every frame.
}

// Options left out keep their value. size is a fraction of the target width (0.03–0.5); opacity
// ranges over 0.05–1.
void Compositor::SetLogo(std::optional<bool> on, std::optional<Corner> corner, std::optional<float> size,
                         std::optional<float> opacity) {
  Overlays& o = *overlays_;
  std::lock_guard lock(o.mu);
  if (on) o.logo_on = *on;
  if (corner) o.logo_corner = *corner;
  if (size) o.logo_size = ClampOr(*size, 0.03f, 0.5f, o.logo_size);
  if (opacity) o.logo_opacity = ClampOr(*opacity, 0.05f, 1.0f, o.logo_opacity);
}

void Compositor::SetTicker(bool on, std::optional<std::string> text, std::optional<float> speed) {
  Overlays& o = *overlays_;
  std::lock_guard lock(o.mu);
  // Equal text sets no flag, so the strip is neither rastered again nor restarted from its
  // beginning.
  if (text && *text != o.ticker_text) {
    o.ticker_text = std::move(*text);
    o.ticker_pending = true;
  }
  // Speed is in pixels per second at 1080 lines: 140 at 50 fps moves the strip 2.8 px per frame
  // when s = 1.
  if (speed) o.ticker_speed = ClampOr(*speed, 20, 600, o.ticker_speed);
  // An empty text keeps the ticker off even when on is asked for.
  o.ticker_on = on && !o.ticker_text.empty();
}

void Compositor::SetClock(bool on, std::optional<std::string> mode, std::optional<Corner> corner,
                          std::optional<int64_t> target) {
  Overlays& o = *overlays_;
  std::lock_guard lock(o.mu);
  // Turning on from off, or any given mode (even the same one), restarts the elapsed count.
  const bool restart = on && (!o.clock_on || mode.has_value());
  if (mode) o.clock_mode = std::move(*mode);
  if (corner) o.clock_corner = *corner;
  if (target) o.clock_target = *target;
  if (restart) o.clock_start_ns = o.clocks.MonoNs();
  o.clock_on = on;
  // Always set, so the next frame rasters the clock even at an unchanged key.
  o.clock_dirty = true;
}

void Compositor::SetFtb(bool on, double fadeMs) {
  const int32_t ticks = FadeTicks(fadeMs);
  Overlays& o = *overlays_;
  std::lock_guard lock(o.mu);
  o.ftb_on = on;
  o.ftb_ticks = ticks;
}

bool Compositor::FtbOn() const {
  std::lock_guard lock(overlays_->mu);
  return overlays_->ftb_on;
}

// Slots are numbered 1–4. A null scene keeps the slot's scene. The replaced scene moves into
// dropped, which outlives the lock, so its release happens after mu is free.
void Compositor::SetPip(int32_t slot, bool on, ScenePtr scene, std::optional<Corner> corner,
                        std::optional<float> size) {
  if (slot < 1 || slot > 4) throw std::out_of_range("slot 1..4");
  ScenePtr dropped;
  {
    Overlays& o = *overlays_;
    std::lock_guard lock(o.mu);
    Overlays::Slot& s = o.pips[static_cast<size_t>(slot - 1)];
    if (scene) {
      dropped = std::move(s.scene);
      s.scene = std::move(scene);
    }
    if (corner) s.corner = *corner;
    if (size) s.size = ClampOr(*size, 0.1f, 0.5f, s.size);
    // A slot without a scene cannot be on.
    s.on = on && s.scene != nullptr;
  }
}

std::array<PipInfo, 4> Compositor::Pips() const {
  std::array<PipInfo, 4> out;
  std::lock_guard lock(overlays_->mu);
  for (size_t i = 0; i < 4; ++i) {
    const Overlays::Slot& s = overlays_->pips[i];
    out[i].On = s.on;
    // SceneName stays default for an empty slot.
    if (s.scene) out[i].SceneName = s.scene->Name;
    out[i].Where = s.corner;
    out[i].Size = s.size;
  }
  return out;
}

// Lists only slots switched on; a slot switched off but still fading out is drawn yet not listed.
std::vector<ScenePtr> Compositor::PipScenesOnAir() const {
  std::vector<ScenePtr> out;
  std::lock_guard lock(overlays_->mu);
  for (const Overlays::Slot& s : overlays_->pips) {
    if (s.on && s.scene) out.push_back(s.scene);
  }
  return out;
}

// Rebinds each slot to the scene of the same Name in the new list (the first match). With no match
// the slot empties and turns off. dropped is declared before the lock, so the old scenes are
// released after it.
void Compositor::RefreshPipScenes(const SceneList& scenes) {
  std::array<ScenePtr, 4> dropped;
  std::lock_guard lock(overlays_->mu);
  for (size_t i = 0; i < 4; ++i) {
    Overlays::Slot& s = overlays_->pips[i];
    if (!s.scene) continue;
    auto same = std::find_if(scenes.begin(), scenes.end(),
                             [&](const ScenePtr& scene) { return scene && scene->Name == s.scene->Name; });
    // Moved only after the search, because the lambda reads s.scene->Name.
    dropped[i] = std::move(s.scene);
    if (same != scenes.end()) {
      s.scene = *same;
    } else {
      s.on = false;
    }
  }
}

GraphicsState Compositor::Graphics() const {
  const Overlays& o = *overlays_;
  std::lock_guard lock(o.mu);
  // A logo set but not yet taken by the render thread is reported at once.
  return GraphicsState{o.logo_is_pending ? static_cast<bool>(o.logo_pending) : o.logo_has_current,
                       o.logo_on,
                       o.logo_corner,
                       o.logo_size,
                       o.logo_opacity,
                       o.ticker_on,
                       o.ticker_text,
                       o.ticker_speed,
                       o.clock_on,
                       o.clock_mode,
                       o.clock_corner,
                       o.clock_target,
                       o.card_on,
                       o.card_line1,
                       o.card_line2,
                       o.card_theme,
                       o.ftb_on,
                       o.title_style};
}

// ---- render thread ----

void Compositor::FillPx(double x, double y, double w, double h, const float rgba[4], float opacity) {
  const float W = static_cast<float>(width_);
  const float H = static_cast<float>(height_);
  // Pixel rectangle (y down) to NDC (y up): at W = 1920, x = 0 → -1 and x = 1920 → 1; y = 0 → 1.
  const float ndc[4] = {static_cast<float>(2 * x / W - 1), static_cast<float>(1 - 2 * y / H),
                        static_cast<float>(2 * (x + w) / W - 1), static_cast<float>(1 - 2 * (y + h) / H)};
  // Opacity scales every channel, alpha included, which gives premultiplied colour for the
  // premultiplied blending the overlays set.
  Fill(ndc, rgba[0] * opacity, rgba[1] * opacity, rgba[2] * opacity, rgba[3] * opacity);
}

void Compositor::DrawPx(GLuint texture, double x, double y, double w, double h, float opacity, float u1) {
  const float W = static_cast<float>(width_);
  const float H = static_cast<float>(height_);
  const float ndc[4] = {static_cast<float>(2 * x / W - 1), static_cast<float>(1 - 2 * y / H),
                        static_cast<float>(2 * (x + w) / W - 1), static_cast<float>(1 - 2 * (y + h) / H)};
  // u1 is passed through; RenderTitle uses it as the fraction of the texture width to show.
  DrawTexture(texture, ndc, opacity, u1);
}

void Compositor::UpdateTitleTexture() {
  Overlays& o = *overlays_;
  bool lines = false;
  {
    // Each lock is held only to copy; the raster request runs with no lock held.
    std::lock_guard lock(o.title_mu);
    if (o.title_pending) {
      o.title1_copy = o.title_line1;
      o.title2_copy = o.title_line2;
      o.title_pending = false;
      lines = true;
    }
  }
  bool style = false;
  {
    std::lock_guard lock(o.mu);
    if (o.style_changed) {
      o.style_copy = o.title_style;
      o.style_changed = false;
      style = true;
    }
  }
  if (lines || style) {
    // "band" rasters text across the full width; other styles use the narrow area inside the same
    // 1920-wide texture.
    const bool band = o.style_copy == "band";
    o.title_asked = text_->DrawTitle(kTitleWidth, kTitleHeight, band ? kTitleWidth : kTitleNarrow, kTitleHeight,
                                     o.title1_copy, o.title2_copy, o.style_copy);
    o.title_style_asked = o.style_copy;
    o.title_waiting = true;
  }
  // Only the newest request's picture is taken, so the style drawn always matches the picture.
  if (text_->SwapIn(TextTarget::Title, o.title_tex, o.title_asked)) {
    // Updated only when the picture arrives, so RenderTitle lays out the style actually in the
    // texture.
    o.title_style_shown = o.title_style_asked;
    o.title_waiting = false;
  }
}

// Draws, in order, the card, picture-in-picture boxes, logo, clock and ticker. All settings are
// copied under one lock, and nothing else is touched under it. Returns the ticker band's height
// times its opacity, which RenderTitle uses to lift the title clear of the band.
double Compositor::RenderGraphicsUnder() {
  Overlays& o = *overlays_;
  const double W = width_;
  const double H = height_;
  // Pixel constants are for 1080 lines: at H = 720, s ≈ 0.667 and the 32 px margin becomes 21.3.
  const double s = H / 1080.0;
  bool logo_on, ticker_on, clock_on, card_on, card_redraw, ticker_new, clock_dirty;
  Corner logo_corner, clock_corner;
  float logo_size, logo_opacity, ticker_speed;
  int64_t clock_target, clock_start;
  platform::gl::GlTexture old_logo;
  {
    std::lock_guard lock(o.mu);
    if (o.logo_is_pending) {
      // The old logo is released at old_logo.Reset(), after the lock is released.
      old_logo = std::move(o.logo);
      o.logo = std::move(o.logo_pending);
      o.logo_w = o.logo_pending_w;
      o.logo_h = o.logo_pending_h;
      o.logo_is_pending = false;
      o.logo_has_current = static_cast<bool>(o.logo);
    }
    logo_on = o.logo_on;
    logo_corner = o.logo_corner;
    logo_size = o.logo_size;
    logo_opacity = o.logo_opacity;
    ticker_on = o.ticker_on;
    ticker_speed = o.ticker_speed;
    ticker_new = o.ticker_pending;
    if (ticker_new) {
      o.ticker_copy = o.ticker_text;
      o.ticker_pending = false;
    }
    clock_on = o.clock_on;
    clock_corner = o.clock_corner;
    clock_target = o.clock_target;
    clock_start = o.clock_start_ns;
    clock_dirty = o.clock_dirty;
    if (clock_dirty) {
      o.clock_mode_copy = o.clock_mode;
      o.clock_dirty = false;
    }
    card_on = o.card_on;
    card_redraw = o.card_redraw;
    if (card_redraw) {
      o.card1_copy = o.card_line1;
      o.card2_copy = o.card_line2;
      o.theme_copy = o.card_theme;
      o.card_redraw = false;
    }
  }
  old_logo.Reset();

  // Logo, ticker, clock and boxes fade over 300 ms; the card fades over 400 ms.
  const int32_t ticks300 = FadeTicks(300);
  const int32_t ticks400 = FadeTicks(400);
  // Text that is still being rastered does not fade up yet.
  auto step = [](double& v, bool on, int32_t ticks, bool waiting) {
    // Fading down always proceeds; only fading up waits for a raster.
    if (!(waiting && on)) v = StepOpacity(v, on, ticks);
  };

  // Card.
  if (card_redraw) {
    // The card is rastered at the full target size and drawn over the whole target.
    o.card_asked = text_->DrawCard(width_, height_, o.card1_copy, o.card2_copy, o.theme_copy);
    o.card_waiting = true;
  }
  if (text_->SwapIn(TextTarget::Card, o.card_tex, o.card_asked)) o.card_waiting = false;
  step(o.logo_op, logo_on && o.logo, ticks300, false);
  step(o.ticker_op, ticker_on, ticks300, o.strip_waiting);
  step(o.clock_op, clock_on, ticks300, o.clock_waiting);
  step(o.card_op, card_on, ticks400, o.card_waiting);

  program_.Bind();
  Shaders::SetPremultiplied();
  if (o.card_op > 0 && o.card_tex) DrawPx(o.card_tex.Name(), 0, 0, W, H, static_cast<float>(o.card_op));

  // Picture-in-picture.
  for (size_t i = 0; i < 4; ++i) {
    ScenePtr scene;
    bool on;
    Corner corner;
    float size;
    {
      std::lock_guard lock(o.mu);
      scene = o.pips[i].scene;
      on = o.pips[i].on;
      corner = o.pips[i].corner;
      size = o.pips[i].size;
    }
    o.pip_op[i] = StepOpacity(o.pip_op[i], on, ticks300);
    if (!(o.pip_op[i] > 0) || !scene) continue;
    const float op = static_cast<float>(o.pip_op[i]);
    // Both sides scale by size, so the box keeps the target's aspect: 0.28 at 1920×1080 gives
    // 537.6 × 302.4.
    const double w = W * size;
    const double h = H * size;
    const PointD p = CornerPos(corner, W, H, w, h, 32 * s);
    // A gold border 3 * s wide surrounds a black backdrop behind the scene.
    FillPx(p.X - 3 * s, p.Y - 3 * s, w + 6 * s, h + 6 * s, kFillGold, op);
    FillPx(p.X, p.Y, w, h, kFillBlack, op);
    DrawLayers(*scene, width_, height_,
               RectN{static_cast<float>(p.X / W), static_cast<float>(p.Y / H), static_cast<float>(w / W),
                     static_cast<float>(h / H)},
               op);
    // Rebinding makes the next overlay draw independent of what DrawLayers left bound.
    program_.Bind();
    Shaders::SetPremultiplied();
  }

  // Logo.
  if (o.logo_op > 0 && o.logo && o.logo_w >= 1) {
    const double w = logo_size * W;
    const double h = w * o.logo_h / o.logo_w;
    const PointD p = CornerPos(logo_corner, W, H, w, h, 32 * s);
    DrawPx(o.logo.Name(), p.X, p.Y, w, h, logo_opacity * static_cast<float>(o.logo_op));
  }

  // Clock: the key decides when its text is rastered again; a settings change always does.
  if (clock_on || o.clock_op > 0) {
    const std::string& mode = o.clock_mode_copy;
    int64_t key;
    if (mode == "countdown") {
      key = CountdownSeconds(clock_target, o.clocks.RealtimeMs());
    } else if (mode == "elapsed") {
      // Whole seconds since the restart, never below 0.
      key = std::max<int64_t>(0, (o.clocks.MonoNs() - clock_start) / 1'000'000'000);
    } else {
      const int64_t ms = o.clocks.RealtimeMs();
      // Floor division, so negative times round down: ms = -1500 gives -2 and ms = 1500 gives 1.
      key = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    }
    // The key changes once a second, so the clock is rastered once a second. Only a settings
    // change sets waiting; an ordinary tick keeps showing the old picture and keeps fading.
    if (key != o.clock_key || clock_dirty) {
      o.clock_key = key;
      o.clock_asked =
          text_->DrawClock(TextTarget::Clock, kClockWidth, kClockHeight,
                           mode == "countdown" || mode == "elapsed" ? DurationText(key) : LocalTimeText(key));
      if (clock_dirty) o.clock_waiting = true;
    }
  }
  if (text_->SwapIn(TextTarget::Clock, o.clock_tex, o.clock_asked)) o.clock_waiting = false;
  if (o.clock_op > 0 && o.clock_tex) {
    const PointD p = CornerPos(clock_corner, W, H, kClockWidth * s, kClockHeight * s, 32 * s);
    DrawPx(o.clock_tex.Name(), p.X, p.Y, kClockWidth * s, kClockHeight * s, static_cast<float>(o.clock_op));
  }

  // Ticker strip: a new text is rastered while the old strip scrolls on; its strip replaces the
  // old one, from the start, when it arrives. Only the newest text's strip is taken. An empty
  // text removes the strip at once and wants none.
  if (ticker_new) {
    if (o.ticker_copy.empty()) {
      // strip_asked = 0 means no raster already in flight is taken later.
      o.strip.Reset();
      o.strip_w = 0;
      o.offset = 0;
      o.strip_waiting = false;
      o.strip_asked = 0;
    } else {
      o.strip_asked = text_->DrawTickerStrip(o.ticker_copy, kStripHeight);
      o.strip_waiting = true;
    }
  }
  if (auto ready = text_->SwapIn(TextTarget::Ticker, o.strip, o.strip_asked)) {
    o.strip_w = ready->Width;
    o.strip_rtl = ready->Rtl;
    // A new strip starts scrolling from its beginning.
    o.offset = 0;
    o.strip_waiting = false;
  }
  double keep_free = 0;
  if (o.ticker_op > 0 && o.strip && o.strip_w > 0) {
    const float op = static_cast<float>(o.ticker_op);
    const double bh = kStripHeight * s;
    const double y = H - bh;
    FillPx(0, y, W, bh, kBand, op);
    FillPx(0, y, W, 3 * s, kFillGold, op);
    const double fps = Fps.load(std::memory_order_relaxed);
    // At fps 0 the strip stands still.
    if (fps > 0) o.offset += s * ticker_speed / fps;
    const double sw = s * o.strip_w;
    const GLuint strip = o.strip.Name();
    ForEachTickerCopy(W, sw, o.offset, o.strip_rtl, [&](double x) { DrawPx(strip, x, y, sw, bh, op); });
    // Scaled by the fade, so the title slides down as the ticker fades out.
    keep_free = bh * o.ticker_op;
  } else if (!(o.ticker_op > 0)) {
    // Reset only once the ticker has fully faded; a visible ticker waiting for its strip keeps its
    // offset.
    o.offset = 0;
  }
  glBindTextureUnit(0, 0);
  return keep_free;
}

// Only on/off and the fade length are read, under the title lock; the title texture comes from
// UpdateTitleTexture.
void Compositor::RenderTitle(double keepFree) {
  Overlays& o = *overlays_;
  bool on;
  int32_t frames;
  {
    std::lock_guard lock(o.title_mu);
    on = o.title_on;
    frames = o.title_frames;
  }
  // As in RenderGraphicsUnder, a title still being rastered does not fade up.
  if (!(o.title_waiting && on)) o.title_op = StepOpacity(o.title_op, on, frames);
  if (!(o.title_op > 0) || !o.title_tex) return;
  const double W = width_;
  const double H = height_;
  const double s = H / 1080.0;
  const bool band = o.title_style_shown == "band";
  const double tw = band ? W : kTitleNarrow * s;
  const double x = (W - tw) * 0.5;
  // At 1920×1080 in a narrow style with the ticker fully shown: x = (1920 - 1100) / 2 = 410 and y
  // = 1080 - 170 - 40 - 64 = 806.
  const double y = H - kTitleHeight * s - (band ? 0 : 40 * s) - keepFree;
  program_.Bind();
  Shaders::SetPremultiplied();
  DrawPx(o.title_tex.Name(), x, y, tw, kTitleHeight * s, static_cast<float>(o.title_op),
         band ? 1.0f : static_cast<float>(kTitleNarrow) / kTitleWidth);
  glBindTextureUnit(0, 0);
}

void Compositor::RenderFtb() {
  Overlays& o = *overlays_;
  bool on;
  int32_t ticks;
  {
    std::lock_guard lock(o.mu);
    on = o.ftb_on;
    ticks = o.ftb_ticks;
  }
  o.ftb_op = StepOpacity(o.ftb_op, on, ticks);
  if (!(o.ftb_op > 0)) return;
  program_.Bind();
  Shaders::SetPremultiplied();
  const float level = static_cast<float>(o.ftb_op);
  const float whole[4] = {-1, 1, 1, -1};
  // Black of alpha level over the whole target: under premultiplied blending this darkens the
  // picture by level.
  Fill(whole, 0, 0, 0, level);
}

}  // namespace brenic::engine::render
