/*
 * Draws the engine's text graphics (ticker, clock, title card, title bars, multiview labels and
 * the no-signal slate) with Cairo and Pango into a CPU TextImage of premultiplied BGRA bytes, and
 * uploads such images into RGBA GL textures whose swizzle puts the channels back. Impl owns one
 * Pango context over a Cairo font map with fixed font options, and one Format per text style, each
 * with a layout that is reused for every string. Format::Prepare sets the shared context's base
 * direction, the alignment and the wrap width, then works out where the layout's origin goes
 * inside a box. Raster* methods clear and draw into an image the caller has sized; Draw* methods
 * size the shared scratch image to the texture, raster into it and Upload it. Every method that
 * goes through Get throws std::logic_error after Dispose.
 */
#include "render/text_overlay.h"

#include <cairo.h>
#include <epoxy/gl.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/base/utf8.h"

namespace brenic::engine::render {
namespace {

// Straight (not premultiplied) colour, each part 0..1, as cairo_set_source_rgba takes it.
struct Rgba {
  double R, G, B, A;
};

// Colours are straight; cairo premultiplies them into the target.
constexpr Rgba kGold{0.851, 0.706, 0.353, 1};
constexpr Rgba kWhite{1, 1, 1, 1};
constexpr Rgba kPanel{0.04, 0.04, 0.05, 0.82};
constexpr Rgba kLightGrey{0.7, 0.7, 0.72, 1};
constexpr Rgba kBlack{0, 0, 0, 1};
constexpr Rgba kShadow{0, 0, 0, 0.55};
constexpr Rgba kSlateBackground{0.08, 0.08, 0.1, 1};

// A rectangle in canvas pixels, X and Y at its top-left corner, row 0 on top.
struct Box {
  double X, Y, W, H;
};

// Leading is left for left-to-right text and right for right-to-left text (see Prepare); Centre
// ignores the direction.
enum class Align { Leading, Centre };

// Px is an absolute pixel size; Language tags the whole text for shaping; Wrap makes the layout as
// wide as the box, otherwise the layout has no width limit.
struct FormatSpec {
  double Px;
  const char* Language;
  int Weight;  // the regular and bold faces are all there are: 600 draws bold
  Align Alignment;
  bool Wrap;
};

// "Noto Sans" alone would send Arabic to whatever fallback fontconfig picks.
constexpr const char* kFamilies = "Noto Sans,Noto Sans Arabic";

constexpr FormatSpec kTitleSpec{54, "ar-eg", 600, Align::Leading, true};
constexpr FormatSpec kSubtitleSpec{30, "en-us", 400, Align::Leading, true};
constexpr FormatSpec kSlateEnglishSpec{64, "en-us", 700, Align::Centre, true};
constexpr FormatSpec kSlateArabicSpec{40, "ar-eg", 600, Align::Centre, true};
// Unwrapped, so a ticker string of any length stays on one line; MeasureTicker gives its width.
constexpr FormatSpec kTickerSpec{40, "ar-eg", 600, Align::Leading, false};
constexpr FormatSpec kClockSpec{46, "en-us", 700, Align::Centre, true};
constexpr FormatSpec kCardTitleSpec{96, "ar-eg", 700, Align::Centre, true};
constexpr FormatSpec kCardSubtitleSpec{52, "ar-eg", 400, Align::Centre, true};
constexpr FormatSpec kLabelSpec{24, "ar-eg", 600, Align::Centre, false};

// Centre and Edge are the card gradient's two stops; Title, Bar and Subtitle colour the card's
// text and rule.
struct Theme {
  Rgba Centre, Edge, Title, Bar, Subtitle;
};

constexpr Theme kGoldTheme{{0.62, 0.48, 0.2, 1}, {0.85, 0.71, 0.35, 1}, kBlack, kBlack, kBlack};
constexpr Theme kWhiteTheme{{0.88, 0.88, 0.86, 1}, {0.97, 0.97, 0.96, 1}, kBlack, kGold, kBlack};
constexpr Theme kBlackTheme{{0.03, 0.03, 0.03, 1}, {0, 0, 0, 1}, kWhite, kWhite, kLightGrey};
constexpr Theme kDarkTheme{{0.11, 0.12, 0.15, 1}, {0.05, 0.06, 0.08, 1}, kWhite, kGold, kGold};

// Any other name, the empty one included, gets 3, the dark theme; the indices must match the order
// of kThemes in ThemeAt.
int ThemeIndex(std::string_view theme) {
  if (theme == "gold") return 0;
  if (theme == "white") return 1;
  if (theme == "black") return 2;
  return 3;
}

// No range check: the index is expected from ThemeIndex, so 0..3.
const Theme& ThemeAt(int index) {
  static constexpr const Theme* kThemes[] = {&kGoldTheme, &kWhiteTheme, &kBlackTheme, &kDarkTheme};
  return *kThemes[index];
}

// Deleter for GObject-based Pango objects: a GPtr holds and finally drops one reference.
struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Deleters that let unique_ptr release each Pango or Cairo object with its own free function.
struct FontDescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct AttrListUnref {
  void operator()(PangoAttrList* list) const { pango_attr_list_unref(list); }
};
struct FontOptionsDestroy {
  void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct PatternDestroy {
  void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
};

// Valid UTF-8 without NUL: Pango lays out nothing else (names come from command lines and clients).
std::string Repair(std::string_view text) {
  // Only text that still holds a NUL after sanitising is rebuilt; otherwise the sanitised string
  // is returned as it is.
  std::string out = platform::SanitizeUtf8(text);
  if (out.find('\0') == std::string::npos) return out;
  std::string clean;
  for (char c : out) {
    // Each NUL byte is replaced by the replacement character's UTF-8 bytes, so the string can
    // grow.
    if (c == '\0') {
      platform::AppendUtf8(clean, platform::kReplacementChar);
    } else {
      clean.push_back(c);
    }
  }
  return clean;
}

// True for the empty string too, since the loop never runs; every code point must be whitespace by
// GLib's test.
bool IsBlank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    platform::NextCodePoint(text, pos, cp);
    if (!g_unichar_isspace(static_cast<gunichar>(cp))) return false;
  }
  return true;
}

// One text format: a layout made once with its font, language, alignment and wrapping.
class Format {
 public:
  // The layout is made on the shared context; the layout keeps its own copy of the font
  // description and its own reference to the attribute list, so the local owners free theirs when
  // the constructor ends.
  Format(PangoContext* context, const FormatSpec& spec) : context_(context), spec_(spec) {
    layout_.reset(pango_layout_new(context));
    std::unique_ptr<PangoFontDescription, FontDescriptionFree> font(pango_font_description_new());
    pango_font_description_set_family(font.get(), kFamilies);
    pango_font_description_set_weight(font.get(), static_cast<PangoWeight>(spec.Weight));
    pango_font_description_set_style(font.get(), PANGO_STYLE_NORMAL);
    pango_font_description_set_stretch(font.get(), PANGO_STRETCH_NORMAL);
    // Pixels, not points: points would draw a third larger.
    pango_font_description_set_absolute_size(font.get(), spec.Px * PANGO_SCALE);
    pango_layout_set_font_description(layout_.get(), font.get());
    std::unique_ptr<PangoAttrList, AttrListUnref> attributes(pango_attr_list_new());
    // One language attribute with default bounds, so it covers the whole text whatever is set
    // later.
    pango_attr_list_insert(attributes.get(), pango_attr_language_new(pango_language_from_string(spec.Language)));
    pango_layout_set_attributes(layout_.get(), attributes.get());
    // The direction comes from IsRtl through the context; with auto-dir off LEFT stays left.
    pango_layout_set_auto_dir(layout_.get(), FALSE);
    pango_layout_set_ellipsize(layout_.get(), PANGO_ELLIPSIZE_NONE);
    // Word-and-character wrapping breaks inside a word only when the word alone is wider than the
    // line; with no ellipsis, overlong text is never cut short.
    pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
  }

  // Lays the text out for box and returns where its layout's origin goes: wrapped formats
  // align inside the box width; unwrapped ones are placed by their logical width. Vertically
  // centred on the logical height in Pango units.
  void Prepare(std::string_view text, bool rtl, const Box& box, double& x, double& y) {
    // The base direction lives on the context that every Format shares, so each Prepare sets it
    // again; pango_layout_context_changed makes this layout pick up the change before its text is
    // set.
    pango_context_set_base_dir(context_, rtl ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
    pango_layout_context_changed(layout_.get());
    const bool centre = spec_.Alignment == Align::Centre;
    pango_layout_set_alignment(layout_.get(), centre ? PANGO_ALIGN_CENTER : rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    // -1 turns wrapping off; a negative box width is clamped to 0.
    pango_layout_set_width(layout_.get(), spec_.Wrap ? pango_units_from_double(std::max(0.0, box.W)) : -1);
    const std::string repaired = Repair(text);
    pango_layout_set_text(layout_.get(), repaired.data(), static_cast<int>(repaired.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout_.get(), nullptr, &logical);
    const double lx = static_cast<double>(logical.x) / PANGO_SCALE;
    const double ly = static_cast<double>(logical.y) / PANGO_SCALE;
    const double lw = static_cast<double>(logical.width) / PANGO_SCALE;
    const double lh = static_cast<double>(logical.height) / PANGO_SCALE;
    // Centres the logical rectangle vertically: box Y 0 and H 100 with a logical height 60 at
    // offset 0 gives y = 20.
    y = box.Y + (box.H - lh) / 2 - ly;
    if (spec_.Wrap) {
      // Wrapped formats start at the box's left edge because Pango already aligns each line inside
      // the box width.
      x = box.X;
    } else if (centre) {
      x = box.X + (box.W - lw) / 2 - lx;
    } else {
      // Unwrapped leading text is right-aligned when right-to-left: box X 0, W 500 and logical
      // width 300 give x = 200.
      x = rtl ? box.X + box.W - lw - lx : box.X - lx;
    }
  }

  // Sets the colour and moves to the origin Prepare found; pango_cairo_show_layout draws from the
  // current point with the current source.
  void Draw(cairo_t* cr, std::string_view text, bool rtl, const Box& box, const Rgba& colour) {
    double x = 0;
    double y = 0;
    Prepare(text, rtl, box, x, y);
    cairo_set_source_rgba(cr, colour.R, colour.G, colour.B, colour.A);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout_.get());
  }

  // Prepare only returns the origin, so the extents are read again here; the empty box is fine for
  // the unwrapped formats callers use (ticker and label), whose width is not limited by it.
  double LogicalWidth(std::string_view text, bool rtl) {
    double x = 0;
    double y = 0;
    Prepare(text, rtl, Box{0, 0, 0, 0}, x, y);
    PangoRectangle logical{};
    pango_layout_get_extents(layout_.get(), nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
  }

  // The layout as the last Prepare left it; Fonts reads its lines and runs.
  PangoLayout* Layout() const { return layout_.get(); }

 private:
  PangoContext* context_;
  FormatSpec spec_;
  GPtr<PangoLayout> layout_;
};

// A cairo context drawing straight into a TextImage's bytes.
class Canvas {
 public:
  // The surface draws into the image's own bytes without copying them, so the image must outlive
  // the Canvas and must not be resized while it exists.
  explicit Canvas(TextImage& image) {
    if (image.Width < 1 || image.Height < 1 || image.Bgra.size() != image.Stride() * static_cast<size_t>(image.Height)) {
      throw std::invalid_argument("text canvas is not sized");
    }
    surface_.reset(cairo_image_surface_create_for_data(image.Bgra.data(), CAIRO_FORMAT_ARGB32, image.Width,
                                                       image.Height, static_cast<int>(image.Stride())));
    cr_.reset(cairo_create(surface_.get()));
    // Cairo returns error objects rather than null when creation fails, so the status is checked
    // at once.
    Check();
  }
  cairo_t* Cr() const { return cr_.get(); }
  // Cairo reports failures as status, never by returning null.
  void Check() const {
    cairo_status_t status = cairo_surface_status(surface_.get());
    // The context's status is read only when the surface's is fine, so the first failure is the
    // one reported.
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_status(cr_.get());
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string("text drawing failed: ") + cairo_status_to_string(status));
  }
  // Flushes Cairo's pending drawing into the bytes before they are read or uploaded, then checks
  // for any failure during drawing.
  void Finish() const {
    cairo_surface_flush(surface_.get());
    Check();
  }

 private:
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface_;
  std::unique_ptr<cairo_t, CairoDestroy> cr_;
};

// All zero bytes are fully transparent in premultiplied BGRA.
void Clear(TextImage& image) { std::fill(image.Bgra.begin(), image.Bgra.end(), uint8_t{0}); }

void FillRect(cairo_t* cr, const Box& box, const Rgba& colour) {
  // Zero or negative sizes draw nothing.
  if (box.W <= 0 || box.H <= 0) return;
  cairo_set_source_rgba(cr, colour.R, colour.G, colour.B, colour.A);
  cairo_rectangle(cr, box.X, box.Y, box.W, box.H);
  cairo_fill(cr);
}

void FillRoundedRect(cairo_t* cr, const Box& box, double radius, const Rgba& colour) {
  if (box.W <= 0 || box.H <= 0) return;
  // The radius is capped at half the shorter side: radius 18 on a box 30 high becomes 15, so the
  // short ends turn into half circles.
  const double r = std::min({radius, box.W / 2, box.H / 2});
  const double x = box.X;
  const double y = box.Y;
  cairo_new_sub_path(cr);
  // Four quarter arcs clockwise from the top-right corner; close_path joins the straight edges
  // between them.
  cairo_arc(cr, x + box.W - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + box.W - r, y + box.H - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + box.H - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, colour.R, colour.G, colour.B, colour.A);
  cairo_fill(cr);
}

void FillCircle(cairo_t* cr, double cx, double cy, double radius, const Rgba& colour) {
  // A zero or negative radius draws nothing.
  if (radius <= 0) return;
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, colour.R, colour.G, colour.B, colour.A);
  cairo_fill(cr);
}

}  // namespace

struct TextOverlay::Impl {
  GPtr<PangoFontMap> font_map;
  GPtr<PangoContext> context;
  std::unique_ptr<Format> title, subtitle, slate_english, slate_arabic, ticker, clock, card_title, card_subtitle, label;

  // The card's gradient is nearly all of its cost: the last one is kept and copied under new text.
  struct CardBackground {
    bool valid = false;
    int theme = 0;
    int32_t canvas_w = 0, canvas_h = 0, w = 0, h = 0;
    std::vector<uint8_t> pixels;
  } card;

  // Reused by every Draw* call, so drawing at the same size or smaller allocates nothing.
  TextImage scratch;  // Draw*'s canvas

  Impl() {
    // Pango would otherwise load the font configuration on a helper thread of its own and hand
    // it over through locks no race checker can see; once here, before any font map exists.
    static std::once_flag fontconfig_once;
    // If FcInit fails, the exception leaves the once_flag unset, so the next Impl tries again.
    std::call_once(fontconfig_once, [] {
      if (!FcInit()) throw std::runtime_error("fontconfig could not load its configuration");
    });
    // Each creation is checked because nothing below could work without it.
    font_map.reset(pango_cairo_font_map_new());
    if (!font_map) throw std::runtime_error("no font map for text");
    context.reset(pango_font_map_create_context(font_map.get()));
    if (!context) throw std::runtime_error("no text context");
    // Fixed options, so a desktop's fontconfig settings cannot change the pictures: subpixel
    // antialiasing would fringe a transparent overlay, and hinting would round the widths.
    std::unique_ptr<cairo_font_options_t, FontOptionsDestroy> options(cairo_font_options_create());
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context.get(), options.get());
    // Glyph positions keep their fractions, so measured widths and drawn widths agree.
    pango_context_set_round_glyph_positions(context.get(), FALSE);
    PangoContext* c = context.get();
    // Every Format's layout is made on the same context c, which is why Prepare has to reset the
    // base direction each time.
    title = std::make_unique<Format>(c, kTitleSpec);
    subtitle = std::make_unique<Format>(c, kSubtitleSpec);
    slate_english = std::make_unique<Format>(c, kSlateEnglishSpec);
    slate_arabic = std::make_unique<Format>(c, kSlateArabicSpec);
    ticker = std::make_unique<Format>(c, kTickerSpec);
    clock = std::make_unique<Format>(c, kClockSpec);
    card_title = std::make_unique<Format>(c, kCardTitleSpec);
    card_subtitle = std::make_unique<Format>(c, kCardSubtitleSpec);
    label = std::make_unique<Format>(c, kLabelSpec);
  }
};

TextOverlay::TextOverlay() : impl_(std::make_unique<Impl>()) {}
TextOverlay::~TextOverlay() = default;

// Every method that needs the fonts comes through here, so after Dispose they throw instead of
// using freed objects.
TextOverlay::Impl& TextOverlay::Get() {
  if (!impl_) throw std::logic_error("text overlay disposed");
  return *impl_;
}

// Frees the Pango objects, the cached card and the scratch image; a second call does nothing.
void TextOverlay::Dispose() { impl_.reset(); }

// The first letter decides: a code point in 0x0590..0x08FF or 0xFB1D..0xFEFC (Hebrew, Arabic and
// neighbouring right-to-left blocks and their presentation forms) returns true; any other
// alphabetic character returns false; digits, spaces and punctuation are skipped. Text with no
// letters is left-to-right.
bool TextOverlay::IsRtl(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    platform::NextCodePoint(text, pos, cp);
    if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFEFC)) return true;
    if (g_unichar_isalpha(static_cast<gunichar>(cp))) return false;
  }
  return false;
}

// The ticker format does not wrap, so this is the width of the whole line; it is what RasterTicker
// takes as textWidth.
double TextOverlay::MeasureTicker(std::string_view text) { return Get().ticker->LogicalWidth(text, IsRtl(text)); }

// Lays the text out with the label format and reports each run's font family and weight; glyphs
// carrying the unknown flag are characters no loaded font covers. A missing family name shows as
// "?".
TextOverlay::FontUse TextOverlay::Fonts(std::string_view text) {
  Format& format = *Get().label;
  format.LogicalWidth(text, IsRtl(text));
  FontUse use;
  for (GSList* l = pango_layout_get_lines_readonly(format.Layout()); l; l = l->next) {
    const auto* line = static_cast<PangoLayoutLine*>(l->data);
    for (GSList* r = line->runs; r; r = r->next) {
      const auto* run = static_cast<PangoGlyphItem*>(r->data);
      std::unique_ptr<PangoFontDescription, FontDescriptionFree> described(pango_font_describe(run->item->analysis.font));
      const char* family = pango_font_description_get_family(described.get());
      use.Runs.push_back(std::string(family ? family : "?") + " " +
                         std::to_string(static_cast<int>(pango_font_description_get_weight(described.get()))));
      for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
        if (run->glyphs->glyphs[i].glyph & PANGO_GLYPH_UNKNOWN_FLAG) ++use.UnknownGlyphs;
      }
    }
  }
  return use;
}

// w goes unused: the canvas must already be sized, or Canvas throws. With h 50 the dot area d is
// 60: right-to-left text starts at x 60 with the dot centred at 30; left-to-right text starts at 0
// with the dot at 30 + textWidth, radius 4.5. The shadow is drawn 2 px right and down first, then
// the white text over it.
void TextOverlay::RasterTicker(TextImage& canvas, int32_t w, int32_t h, std::string_view text, double textWidth) {
  Impl& impl = Get();
  (void)w;
  Clear(canvas);
  Canvas c(canvas);
  const bool rtl = IsRtl(text);
  // The separator dot's area sits before right-to-left text and after left-to-right text.
  const double d = 1.2 * h;
  const double x0 = rtl ? d : 0;
  impl.ticker->Draw(c.Cr(), text, rtl, Box{x0 + 2, 2, textWidth + 4, static_cast<double>(h)}, kShadow);
  impl.ticker->Draw(c.Cr(), text, rtl, Box{x0, 0, textWidth + 4, static_cast<double>(h)}, kWhite);
  FillCircle(c.Cr(), rtl ? 0.5 * d : 0.5 * d + textWidth, 0.5 * h, 0.09 * h, kGold);
  c.Finish();
}

void TextOverlay::RasterClock(TextImage& canvas, int32_t w, int32_t h, std::string_view text) {
  Impl& impl = Get();
  Clear(canvas);
  Canvas c(canvas);
  // A rounded panel with a 5 px gold strip along the bottom; the text box stops 4 px above the
  // bottom edge.
  FillRoundedRect(c.Cr(), Box{0, 0, double(w), double(h)}, 14, kPanel);
  FillRect(c.Cr(), Box{0, h - 5.0, double(w), 5}, kGold);
  impl.clock->Draw(c.Cr(), text, IsRtl(text), Box{0, 0, double(w), h - 4.0}, kWhite);
  c.Finish();
}

// A cache hit needs the same theme, canvas size, card size and buffer length; it copies the
// gradient back and only the text and rule are drawn anew.
void TextOverlay::RasterCard(TextImage& canvas, int32_t w, int32_t h, std::string_view title,
                             std::string_view subtitle, std::string_view theme) {
  Impl& impl = Get();
  const int index = ThemeIndex(theme);
  const Theme& colours = ThemeAt(index);
  auto& cache = impl.card;
  if (cache.valid && cache.theme == index && cache.canvas_w == canvas.Width && cache.canvas_h == canvas.Height &&
      cache.w == w && cache.h == h && cache.pixels.size() == canvas.Bgra.size()) {
    std::memcpy(canvas.Bgra.data(), cache.pixels.data(), cache.pixels.size());
  } else {
    // Invalidated first, so if drawing throws the cache is never left marked valid with pixels
    // that do not match its key.
    cache.valid = false;
    Clear(canvas);
    // A zero or negative card size keeps the cleared, transparent canvas, and that is what gets
    // cached.
    if (w > 0 && h > 0) {
      Canvas c(canvas);
      // Unit radial gradient stretched to radii 0.7 w and 0.9 h around (0.5 w, 0.45 h); the pad
      // extend gives the edge colour beyond the radius.
      std::unique_ptr<cairo_pattern_t, PatternDestroy> gradient(cairo_pattern_create_radial(0, 0, 0, 0, 0, 1));
      cairo_pattern_add_color_stop_rgba(gradient.get(), 0, colours.Centre.R, colours.Centre.G, colours.Centre.B, colours.Centre.A);
      cairo_pattern_add_color_stop_rgba(gradient.get(), 1, colours.Edge.R, colours.Edge.G, colours.Edge.B, colours.Edge.A);
      cairo_matrix_t matrix;
      // The matrix maps canvas points into the unit gradient: translate by the centre, then scale.
      // With w 1000, the point (1200, 0.45 h) maps to (1, 0) and takes the edge colour.
      cairo_matrix_init_scale(&matrix, 1 / (0.7 * w), 1 / (0.9 * h));
      cairo_matrix_translate(&matrix, -0.5 * w, -0.45 * h);
      cairo_pattern_set_matrix(gradient.get(), &matrix);
      cairo_set_source(c.Cr(), gradient.get());
      cairo_rectangle(c.Cr(), 0, 0, w, h);
      cairo_fill(c.Cr());
      c.Finish();
    }
    // The whole canvas is cached, including any part outside w x h, which stays transparent.
    cache.pixels = canvas.Bgra;
    cache.theme = index;
    cache.canvas_w = canvas.Width;
    cache.canvas_h = canvas.Height;
    cache.w = w;
    cache.h = h;
    cache.valid = true;
  }
  Canvas c(canvas);
  const bool has_subtitle = !IsBlank(subtitle);
  const double W = w;
  const double H = h;
  // s scales pixel sizes to a 1080-high reference: at h 540 the rule is 90 px wide and 2 px thick.
  const double s = H / 1080;
  // With a subtitle the title moves up from 0.36 H to 0.3 H, and the rule from 0.62 H to 0.545 H,
  // to make room below.
  impl.card_title->Draw(c.Cr(), title, IsRtl(title), Box{0.08 * W, (has_subtitle ? 0.3 : 0.36) * H, 0.84 * W, 0.22 * H},
                        colours.Title);
  FillRect(c.Cr(), Box{0.5 * W - 90 * s, (has_subtitle ? 0.545 : 0.62) * H, 180 * s, 4 * s}, colours.Bar);
  if (has_subtitle) {
    impl.card_subtitle->Draw(c.Cr(), subtitle, IsRtl(subtitle), Box{0.08 * W, 0.58 * H, 0.84 * W, 0.14 * H},
                             colours.Subtitle);
  }
  c.Finish();
}

void TextOverlay::RasterTitle(TextImage& canvas, int32_t w, int32_t h, std::string_view title,
                              std::string_view subtitle, std::string_view style) {
  Impl& impl = Get();
  Clear(canvas);
  Canvas c(canvas);
  cairo_t* cr = c.Cr();
  const double W = w;
  const double H = h;
  // The title's box takes the top 60% of the height.
  const double t = 0.6 * H;
  // An empty title still sets the title format right-to-left; the subtitle keeps its format's
  // left-to-right direction whatever its text.
  const bool rtl = title.empty() || IsRtl(title);
  Format& line1 = *impl.title;
  Format& line2 = *impl.subtitle;
  // "minimal" and "band" are named styles; any other value, empty included, gets the rounded panel
  // with the gold edge on the right.
  if (style == "minimal") {
    // Shadow first, 2 px right and down from the white title drawn over it.
    line1.Draw(cr, title, rtl, Box{32, 10, W - 64, t}, kShadow);
    line1.Draw(cr, title, rtl, Box{30, 8, W - 64, t}, kWhite);
    // A gold rule 35% of the width, ending 30 px from the right edge.
    FillRect(cr, Box{W - 30 - 0.35 * W, 0.64 * H, 0.35 * W, 4}, kGold);
    line2.Draw(cr, subtitle, false, Box{32, 0.68 * H + 2, W - 64, 0.3 * H}, kShadow);
    line2.Draw(cr, subtitle, false, Box{30, 0.68 * H, W - 64, 0.3 * H}, kGold);
  } else if (style == "band") {
    FillRect(cr, Box{0, 0, W, H}, kPanel);
    FillRect(cr, Box{0, 0, W, 5}, kGold);
    line1.Draw(cr, title, rtl, Box{60, 12, W - 120, 0.58 * H}, kWhite);
    line2.Draw(cr, subtitle, false, Box{60, 0.62 * H, W - 120, 0.32 * H}, kGold);
  } else {
    FillRoundedRect(cr, Box{0, 0, W, H}, 18, kPanel);
    FillRect(cr, Box{W - 14, 0, 14, H}, kGold);
    line1.Draw(cr, title, rtl, Box{30, 8, W - 80, t}, kWhite);
    line2.Draw(cr, subtitle, false, Box{30, 0.62 * H, W - 80, 0.32 * H}, kGold);
  }
  c.Finish();
}

// w and h go unused; each label is placed by its own X, Y, W and H. Only empty text is skipped, so
// a label of spaces still gets its bar. With label H 100 the bar is 24 px high and starts at Y +
// 72, inset 4 px on each side and at the bottom.
void TextOverlay::RasterLabels(TextImage& canvas, int32_t w, int32_t h, std::span<const MvLabel> labels) {
  Impl& impl = Get();
  (void)w;
  (void)h;
  Clear(canvas);
  Canvas c(canvas);
  for (const MvLabel& label : labels) {
    if (label.Text.empty()) continue;
    const double b = std::min(40.0, 0.24 * label.H);
    const Box bar{label.X + 4.0, label.Y + label.H - b - 4, label.W - 8.0, b};
    FillRect(c.Cr(), bar, kPanel);
    impl.label->Draw(c.Cr(), label.Text, IsRtl(label.Text), bar, label.Gold ? kGold : kWhite);
  }
  c.Finish();
}

// The canvas is not cleared: the SOURCE operator writes the opaque background over every byte of
// the whole canvas, whatever w and h are. The strip and text use w and h.
void TextOverlay::RasterSlate(TextImage& canvas, int32_t w, int32_t h) {
  Impl& impl = Get();
  Canvas c(canvas);
  cairo_t* cr = c.Cr();
  // The whole canvas, as the clear of the target would be.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  FillRect(cr, Box{0, 0, double(canvas.Width), double(canvas.Height)}, kSlateBackground);
  // Back to OVER so the strip and text blend onto the background.
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const double W = w;
  const double H = h;
  FillRect(cr, Box{0, H - 10, W, 10}, kGold);
  constexpr std::string_view english = "NO SIGNAL";
  constexpr std::string_view arabic = "لا توجد إشارة";
  impl.slate_english->Draw(cr, english, IsRtl(english), Box{0, 0.18 * H, W, 0.4 * H}, kWhite);
  impl.slate_arabic->Draw(cr, arabic, IsRtl(arabic), Box{0, 0.55 * H, W, 0.3 * H}, kLightGrey);
  c.Finish();
}

namespace {

// Resize throws for sides outside 1..16384, so a texture of zero size fails here before anything
// is drawn.
TextImage& CanvasFor(TextImage& scratch, const platform::gl::GlTexture& texture) {
  scratch.Resize(texture.Width(), texture.Height());
  return scratch;
}

}  // namespace

// The canvas always matches the texture's size, while w and h set the layout inside it, which can
// be smaller.
void TextOverlay::DrawTicker(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::string_view text,
                             double textWidth) {
  TextImage& canvas = CanvasFor(Get().scratch, texture);
  RasterTicker(canvas, w, h, text, textWidth);
  Upload(texture, canvas);
}

void TextOverlay::DrawClock(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::string_view text) {
  TextImage& canvas = CanvasFor(Get().scratch, texture);
  RasterClock(canvas, w, h, text);
  Upload(texture, canvas);
}

void TextOverlay::DrawCard(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::string_view title,
                           std::string_view subtitle, std::string_view theme) {
  TextImage& canvas = CanvasFor(Get().scratch, texture);
  RasterCard(canvas, w, h, title, subtitle, theme);
  Upload(texture, canvas);
}

void TextOverlay::DrawTitle(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::string_view title,
                            std::string_view subtitle, std::string_view style) {
  TextImage& canvas = CanvasFor(Get().scratch, texture);
  RasterTitle(canvas, w, h, title, subtitle, style);
  Upload(texture, canvas);
}

void TextOverlay::DrawLabels(platform::gl::GlTexture& texture, int32_t w, int32_t h, std::span<const MvLabel> labels) {
  TextImage& canvas = CanvasFor(Get().scratch, texture);
  RasterLabels(canvas, w, h, labels);
  Upload(texture, canvas);
}

void TextOverlay::DrawSlate(platform::gl::GlTexture& texture, int32_t w, int32_t h) {
  TextImage& canvas = CanvasFor(Get().scratch, texture);
  RasterSlate(canvas, w, h);
  Upload(texture, canvas);
}

// Sampling swaps red and blue back: bytes B 10, G 20, R 30, A 255 are stored as r 10, g 20, b 30,
// a 255, and a sample then reads red from the stored b (30) and blue from the stored r (10).
platform::gl::GlTexture TextOverlay::CreateTexture(int32_t width, int32_t height) {
  platform::gl::GlTexture texture(GL_RGBA8, width, height);
  // BGRA bytes go up as RGBA (GL's fast path) and come back right when sampled.
  glTextureParameteri(texture.Name(), GL_TEXTURE_SWIZZLE_R, GL_BLUE);
  glTextureParameteri(texture.Name(), GL_TEXTURE_SWIZZLE_B, GL_RED);
  return texture;
}

// Checks that the image matches the texture and holds Width x 4 x Height bytes before anything is
// sent to GL.
void TextOverlay::Upload(platform::gl::GlTexture& texture, const TextImage& image) {
  if (!texture || image.Width != texture.Width() || image.Height != texture.Height() ||
      image.Bgra.size() != image.Stride() * static_cast<size_t>(image.Height)) {
    throw std::invalid_argument("text picture and texture differ in size");
  }
  // Unpack state is shared with every other uploader on this context.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // Row length 0 means rows are packed at the image's width; rows of 4-byte pixels also meet any
  // unpack alignment.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTextureSubImage2D(texture.Name(), 0, 0, 0, image.Width, image.Height, GL_RGBA, GL_UNSIGNED_BYTE, image.Bgra.data());
}

}  // namespace brenic::engine::render
