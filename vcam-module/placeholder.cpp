#include "vcam-module/placeholder.h"

#include <cmath>
#include <cstring>

namespace brenic::vcam::module {

namespace {

struct Chevron {
  double Size, CentreX, Top, HalfSpread, HalfStroke;

  // True when the point (x, y), in pixel-centre coordinates, lies on the stroke.
  bool Covers(double x, double y) const {
    if (y < Top || y > Top + Size) return false;
    const double t = (y - Top) / Size;
    const double d = std::fabs(x - CentreX) - (1 - t) * HalfSpread;
    return std::fabs(d) < (1 - 0.35 * t) * HalfStroke + 0.5;
  }
};

}  // namespace

void MakePlaceholder(uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  const std::size_t luma = std::size_t{width} * height;
  out.assign(luma * 3 / 2, 22);
  uint8_t* chroma = out.data() + luma;
  for (std::size_t i = 0; i < luma / 2; i += 2) {
    chroma[i] = 130;
    chroma[i + 1] = 127;
  }
  const double s = 0.36 * height;
  const Chevron v{s, 0.5 * width, 0.5 * height - 0.5 * s, s * 0.9 * 0.5, s * 0.13 * 0.5};
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = out.data() + std::size_t{y} * width;
    for (uint32_t x = 0; x < width; ++x) {
      if (v.Covers(x + 0.5, y + 0.5)) row[x] = 165;
    }
  }
  for (uint32_t j = 0; j < height / 2; ++j) {
    uint8_t* row = chroma + std::size_t{j} * width;
    for (uint32_t i = 0; i < width / 2; ++i) {
      if (v.Covers(2.0 * i + 1, 2.0 * j + 1)) {
        row[2 * i] = 72;
        row[2 * i + 1] = 149;
      }
    }
  }
}

}  // namespace brenic::vcam::module
