/*
 * Scales pictures of any size into a fixed canvas with the aspect ratio kept, centring the picture
 * between opaque black bars. The canvas owns its pixel buffer, and a pixman image wraps that same
 * buffer, so each composite writes straight into pixels_. Draw clears the whole canvas only when
 * the source size changes or the input is empty; otherwise it overwrites just the fitted rectangle
 * with a bilinear scale.
 */
#include "capture/screen/fit_scaler.h"

#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brenic::engine::capture::screen {

namespace {

void Unref(pixman_image* image) {
  if (image) pixman_image_unref(image);
}

constexpr uint32_t kOpaqueBlack = 0xFF000000u;

}  // namespace

FitScaler::FitScaler(int32_t width, int32_t height)
    : width_(width),
      height_(height),
      pixels_(width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0, kOpaqueBlack),
      target_(nullptr, &Unref) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("canvas size must be positive");
  target_.reset(pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, pixels_.data(), width * 4));
  if (!target_) throw std::bad_alloc();
}

FitScaler::~FitScaler() = default;

FitScaler::Rect FitScaler::Fit(int32_t width, int32_t height, int32_t sw, int32_t sh) {
  // The smaller of the two scales keeps the whole picture visible: 1920 x 1080 into 640 x 640
  // gives s = 1/3, a 640 x 360 rectangle at y 140.
  const double s = std::min(static_cast<double>(width) / sw, static_cast<double>(height) / sh);
  const double dw = sw * s, dh = sh * s;
  return {(width - dw) * 0.5, (height - dh) * 0.5, dw, dh};
}

void FitScaler::Draw(const uint8_t* src, int32_t sw, int32_t sh, int32_t stride) {
  if (sw < 1 || sh < 1 || src == nullptr) {
    std::fill(pixels_.begin(), pixels_.end(), kOpaqueBlack);
    last_sw_ = last_sh_ = 0;
    return;
  }
  if (sw != last_sw_ || sh != last_sh_) {
    // The bars change only with the geometry; the picture area is overwritten on every draw.
    std::fill(pixels_.begin(), pixels_.end(), kOpaqueBlack);
    last_sw_ = sw;
    last_sh_ = sh;
  }
  const Rect r = Fit(width_, height_, sw, sh);
  // Canvas pixels whose centres lie inside the fitted rectangle (edges included).
  const int32_t x_begin = std::max(0, static_cast<int32_t>(std::ceil(r.X - 0.5)));
  const int32_t x_end = std::min(width_ - 1, static_cast<int32_t>(std::floor(r.X + r.W - 0.5)));
  const int32_t y_begin = std::max(0, static_cast<int32_t>(std::ceil(r.Y - 0.5)));
  const int32_t y_end = std::min(height_ - 1, static_cast<int32_t>(std::floor(r.Y + r.H - 0.5)));
  // A fitted rectangle too thin to cover any pixel centre draws nothing.
  if (x_end < x_begin || y_end < y_begin) return;

  std::unique_ptr<pixman_image, void (*)(pixman_image*)> source(
      pixman_image_create_bits(PIXMAN_x8r8g8b8, sw, sh, reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(src)),
                               stride),
      &Unref);
  if (!source) throw std::bad_alloc();
  // pixman maps destination coordinates (pixel centres) to source coordinates.
  const double sx = sw / r.W, sy = sh / r.H;
  pixman_transform_t t;
  pixman_transform_init_identity(&t);
  t.matrix[0][0] = pixman_double_to_fixed(sx);
  t.matrix[0][2] = pixman_double_to_fixed(-r.X * sx);
  t.matrix[1][1] = pixman_double_to_fixed(sy);
  t.matrix[1][2] = pixman_double_to_fixed(-r.Y * sy);
  pixman_image_set_transform(source.get(), &t);
  pixman_image_set_filter(source.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
  // PAD repeats the edge pixels, so bilinear samples at the picture's border take no colour from
  // outside it.
  pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
  // SRC replaces the canvas pixels inside the covered rectangle without blending.
  pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, target_.get(), x_begin, y_begin, 0, 0, x_begin,
                           y_begin, x_end - x_begin + 1, y_end - y_begin + 1);
}

}  // namespace brenic::engine::capture::screen
