// Small pictures and measures shared by the capture tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace brenic::engine::capture::testing_pictures {

// The seven 75 % bars as (red, green, blue): white, yellow, cyan, green, magenta, red, blue.
inline constexpr int kBars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                    {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};

// Packed BGR: the seven bars over the top two thirds, a grey ramp below.
inline std::vector<uint8_t> Bars(int w, int h) {
  std::vector<uint8_t> bgr(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &bgr[(size_t(y) * w + x) * 3];
      if (y < 2 * h / 3) {
        const int* c = kBars[x * 7 / w];
        p[0] = uint8_t(c[2]), p[1] = uint8_t(c[1]), p[2] = uint8_t(c[0]);
      } else {
        p[0] = p[1] = p[2] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
      }
    }
  return bgr;
}

// (R + 2G + B) / 4 of each pixel of a packed BGR picture.
inline std::vector<uint8_t> Luma(const std::vector<uint8_t>& bgr) {
  std::vector<uint8_t> y(bgr.size() / 3);
  for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t((bgr[3 * i] + 2 * bgr[3 * i + 1] + bgr[3 * i + 2]) / 4);
  return y;
}

// Peak signal-to-noise ratio of two equal-length byte pictures, in dB.
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace brenic::engine::capture::testing_pictures
