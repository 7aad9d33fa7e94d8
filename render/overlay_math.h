// Overlay arithmetic that needs no GPU: fade lengths, the per-frame opacity step, clock texts,
// corner placement and where the ticker strip's copies go. Pure functions, any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "render/corner.h"

namespace brenic::engine::render {

// max(1, ms / (1000 / fps) rounded half to even), saturating (1e300 ms gives INT32_MAX; NaN,
// negative or zero give 1).
int32_t FadeFrames(double ms, double fps);

// One frame's step of 1 / ticks toward 1 (on) or 0 (off). A value within half a step of its end
// lands on it, so n steps from 0 reach exactly 1 and n steps from 1 reach exactly 0.
double StepOpacity(double value, bool on, int32_t ticks);

// Seconds as "mm:ss" below an hour, "h:mm:ss" from an hour on; negative counts as 0.
std::string DurationText(int64_t seconds);
// Local wall time of a Unix second as "HH:mm:ss" (localtime_r, no locale).
std::string LocalTimeText(int64_t unixSeconds);
// Whole seconds left until targetMs, rounded up; 0 once passed.
int64_t CountdownSeconds(int64_t targetMs, int64_t nowMs);

struct PointD {
  double X = 0;
  double Y = 0;
};
// Top-left corner of a w x h box margin away from the corner of a width x height canvas; values
// outside the enum go bottom right.
PointD CornerPos(Corner corner, double width, double height, double w, double h, double margin);

// Calls f(x) for each copy of a strip sw wide that the ticker draws across width at scroll
// offset: left-to-right text moves left from the right edge, right-to-left text moves right from
// the left edge. No copy when sw <= 0; at most ceil(width / sw) + 1 copies.
template <typename F>
void ForEachTickerCopy(double width, double sw, double offset, bool rtl, F f) {
  if (!(sw > 0) || !(width > 0)) return;
  if (!rtl) {
    const double x0 = width - offset;
    const double first = std::max(0.0, std::floor(-x0 / sw));
    for (double x = x0 + first * sw; x < width; x += sw) f(x);
  } else {
    const double x0 = offset - sw;
    const double first = x0 + sw > width ? std::floor((x0 + sw - width) / sw) : 0.0;
    for (double x = x0 - first * sw; x > -sw; x -= sw) f(x);
  }
}

}  // namespace brenic::engine::render
