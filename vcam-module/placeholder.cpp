#include "vcam-module/placeholder.h"

#include <algorithm>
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

  // Calls mark(i) for every column i of a row at y whose sample point (i x scale + offset) the
  // stroke covers; only the columns around the two arms are tried.
  template <typename Mark>
  void Row(double y, uint32_t columns, double scale, double offset, Mark mark) const {
    if (y < Top || y > Top + Size) return;
    const double t = (y - Top) / Size;
    const double reach = (1 - 0.35 * t) * HalfStroke + 1.5;
    const double arms[2] = {CentreX - (1 - t) * HalfSpread, CentreX + (1 - t) * HalfSpread};
    for (const double arm : arms) {
      const double first = std::max(0.0, std::floor((arm - reach - offset) / scale));
      const double last = std::min(static_cast<double>(columns) - 1, std::ceil((arm + reach - offset) / scale));
      for (double i = first; i <= last; ++i) {
        if (Covers(i * scale + offset, y)) mark(static_cast<uint32_t>(i));
      }
    }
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
    v.Row(y + 0.5, width, 1.0, 0.5, [&](uint32_t x) { row[x] = 165; });
  }
  for (uint32_t j = 0; j < height / 2; ++j) {
    uint8_t* row = chroma + std::size_t{j} * width;
    v.Row(2.0 * j + 1, width / 2, 2.0, 1.0, [&](uint32_t i) {
      row[2 * i] = 72;
      row[2 * i + 1] = 149;
    });
  }
}

}  // namespace brenic::vcam::module
