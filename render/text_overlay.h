// TextOverlay: every piece of text the engine shows (lower-third titles in three styles, the
// full-screen card in four themes, the clock box, the ticker strip, multiview labels and the
// "NO SIGNAL" slate), drawn with Cairo and Pango into premultiplied BGRA pictures.
// - Fonts: "Noto Sans" with "Noto Sans Arabic" behind it for every format; sizes are pixels.
//   Output does not depend on the desktop's font settings: grey antialiasing, no hinting,
//   fractional glyph positions. Reading direction follows the text (IsRtl).
// - Each drawing operation comes in two halves. Raster* draws into a TextImage on the CPU and
//   may run on any one thread at a time; Upload puts a finished image into a texture on the
//   calling thread's context. Draw* does both on the calling thread, as the compositor's
//   constructor does for the slate. On the render thread text goes through TextWorker instead,
//   so no tick waits for Cairo.
// - Every raster clears the whole canvas (the image's full size, which is the texture's size),
//   then draws within (0, 0, w, h); what falls outside the canvas is clipped, and text is not
//   clipped to its box.
// - Textures for text are RGBA8 with red and blue swapped by the texture's swizzle, so BGRA bytes
//   upload on GL's fast RGBA path and sample as RGBA (CreateTexture).
// Ownership: one instance, made on any thread and then used by one thread at a time (its font
// map and Pango context are its own, never the thread's default ones). Texts are repaired to
// valid UTF-8 before layout.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gl/gl_texture.h"
#include "render/mv_label.h"
#include "render/text_image.h"

namespace brenic::engine::render {

class TextOverlay {
 public:
  // Throws std::runtime_error when no font map can be made.
  TextOverlay();
  ~TextOverlay();
  TextOverlay(const TextOverlay&) = delete;
  TextOverlay& operator=(const TextOverlay&) = delete;

  // The first strong character decides: Hebrew, Arabic, Syriac, Thaana, N'Ko... (U+0590..U+08FF,
  // U+FB1D..U+FEFC) give true, any other letter false; digits, spaces and punctuation are
  // skipped; no letter at all gives false. Pure.
  static bool IsRtl(std::string_view text);

  // The ticker text's width in pixels, trailing white space included.
  double MeasureTicker(std::string_view text);

  // Diagnostics: the font family and weight of each run when the text is laid out in the label
  // format, and how many of its glyphs no installed font has.
  struct FontUse {
    std::vector<std::string> Runs;  // "Noto Sans Arabic 700", in visual order
    int UnknownGlyphs = 0;
  };
  FontUse Fonts(std::string_view text);

  // canvas: already sized (its size is the target's); cleared whole, then drawn.
  void RasterTicker(TextImage& canvas, int32_t w, int32_t h, std::string_view text, double textWidth);
  void RasterClock(TextImage& canvas, int32_t w, int32_t h, std::string_view text);
  // theme: "gold", "white", "black", anything else the dark card.
  void RasterCard(TextImage& canvas, int32_t w, int32_t h, std::string_view title, std::string_view subtitle,
                  std::string_view theme);
  // style: "minimal", "band", anything else the classic box.
  void RasterTitle(TextImage& canvas, int32_t w, int32_t h, std::string_view title, std::string_view subtitle,
                   std::string_view style);
  void RasterLabels(TextImage& canvas, int32_t w, int32_t h, std::span<const MvLabel> labels);
  void RasterSlate(TextImage& canvas, int32_t w, int32_t h);

  // Raster into a canvas of the texture's size and upload it, on the calling thread's context.
  void DrawTicker(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::string_view text, double textWidth);
  void DrawClock(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::string_view text);
  void DrawCard(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::string_view title,
                std::string_view subtitle, std::string_view theme);
  void DrawTitle(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::string_view title,
                 std::string_view subtitle, std::string_view style);
  void DrawLabels(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::span<const MvLabel> labels);
  void DrawSlate(platform::gl::GlTexture& texture, int32_t w, int32_t h);

  // An RGBA8 texture whose red and blue are swapped when sampled, for BGRA pictures. Current
  // context. Throws GpuError.
  static platform::gl::GlTexture CreateTexture(int32_t width, int32_t height);
  // Replaces the texture's whole picture (the image must be the texture's size, else
  // std::invalid_argument). Current context; sets its own unpack state.
  static void Upload(platform::gl::GlTexture& texture, const TextImage& image);

  // Releases the fonts and layouts; later calls throw std::logic_error. Repeatable.
  void Dispose();

 private:
  struct Impl;
  Impl& Get();
  std::unique_ptr<Impl> impl_;  // keeps Cairo and Pango out of the engine's headers
};

}  // namespace brenic::engine::render
