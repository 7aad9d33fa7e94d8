// FitScaler: fits a grabbed picture into the canvas on the CPU with pixman, keeping its aspect
// ratio on opaque black bars. The grab is already in memory, so this costs no upload, readback or
// GL context (a software GPU would spend the same CPU).
// Geometry: s = min(W / sw, H / sh); the fitted rectangle is sw*s x sh*s, centred at
// x0 = (W - sw*s) / 2, y0 = (H - sh*s) / 2. A canvas pixel whose centre lies inside it samples the
// source bilinearly (edges clamped) at (centre - x0) * sw / (sw*s); every other pixel is black.
// Alpha is 255 everywhere.
// The target is the kept last picture: W x H, a8r8g8b8 (bytes B, G, R, A), tightly packed.
// One thread at a time (the owning source's thread).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

union pixman_image;

namespace brenic::engine::capture::screen {

class FitScaler {
 public:
  // W, H > 0. The target starts opaque black.
  FitScaler(int32_t width, int32_t height);
  ~FitScaler();
  FitScaler(const FitScaler&) = delete;
  FitScaler& operator=(const FitScaler&) = delete;

  // src: sw x sh pixels of x8r8g8b8 (bytes B, G, R, X), rows stride bytes apart. The source is only
  // read. Sizes below 1 leave the picture black.
  void Draw(const uint8_t* src, int32_t sw, int32_t sh, int32_t stride);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  const uint8_t* Picture() const { return reinterpret_cast<const uint8_t*>(pixels_.data()); }
  size_t PictureBytes() const { return pixels_.size() * 4; }

  // The fitted rectangle for a source size (left, top, width, height in canvas pixels, doubles).
  struct Rect {
    double X, Y, W, H;
  };
  static Rect Fit(int32_t width, int32_t height, int32_t sw, int32_t sh);

 private:
  const int32_t width_, height_;
  std::vector<uint32_t> pixels_;
  std::unique_ptr<pixman_image, void (*)(pixman_image*)> target_;
  int32_t last_sw_ = 0, last_sh_ = 0;  // the geometry the bars were painted for
};

}  // namespace brenic::engine::capture::screen
