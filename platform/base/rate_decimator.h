// RateDecimator: keeps an output at its own rate below the canvas rate. Each canvas frame adds
// min(1, output rate / canvas rate); a frame is taken once the sum reaches 0.999 (so rates that
// are almost equal, 29.97 on 30, still take every frame), and 1 is then subtracted. The sum starts at
// 1, so the first frame is always taken. Take: one thread (the tap's); the owner hands the ratio over.
#pragma once

#include <algorithm>

namespace brenic::platform {

class RateDecimator {
 public:
  static double Ratio(double output_fps, double canvas_fps) { return std::min(1.0, output_fps / std::max(1.0, canvas_fps)); }

  bool Take(double ratio) {
    accumulator_ += ratio;
    if (accumulator_ < 0.999) return false;
    accumulator_ -= 1;
    return true;
  }

 private:
  double accumulator_ = 1.0;
};

}  // namespace brenic::platform
