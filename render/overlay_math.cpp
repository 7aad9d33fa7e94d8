/*
 * Implements the overlay arithmetic declared alongside it, using RoundHalfEvenToInt32 for fade
 * lengths.
 */
#include "render/overlay_math.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/base/numbers.h"

namespace brenic::engine::render {

int32_t FadeFrames(double ms, double fps) {
  // 500 ms at 50 fps is 500 / 20 = 25 frames.
  const double frames = ms / (1000.0 / fps);
  return std::max(1, platform::RoundHalfEvenToInt32(frames));
}

double StepOpacity(double value, bool on, int32_t ticks) {
  // A tick count below 1 counts as 1, so a single step covers the whole way.
  const double step = 1.0 / static_cast<double>(std::max(1, ticks));
  if (on) {
    value = std::min(1.0, value + step);
    // The snap absorbs rounding error: at 3 ticks, the third step from 0 lands within half a step
    // of 1 and returns exactly 1.
    return 1.0 - value < step / 2 ? 1.0 : value;
  }
  value = std::max(0.0, value - step);
  return value < step / 2 ? 0.0 : value;
}

std::string DurationText(int64_t seconds) {
  const int64_t n = std::max<int64_t>(0, seconds);
  char text[48];
  // 125 gives "02:05" and 3725 gives "1:02:05".
  if (n < 3600) {
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(n / 60), static_cast<long long>(n % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(n / 3600),
                  static_cast<long long>(n / 60 % 60), static_cast<long long>(n % 60));
  }
  return text;
}

std::string LocalTimeText(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  // A time that localtime_r cannot convert gives midnight's text.
  if (!localtime_r(&t, &local)) return "00:00:00";
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

int64_t CountdownSeconds(int64_t targetMs, int64_t nowMs) {
  if (targetMs <= nowMs) return 0;
  // No overflow: the difference of a later target and a non-negative now fits.
  const uint64_t left = static_cast<uint64_t>(targetMs) - static_cast<uint64_t>(nowMs);
  // Rounded up to whole seconds: with 2001 ms left this gives 3.
  return static_cast<int64_t>((left + 999) / 1000);
}

PointD CornerPos(Corner corner, double width, double height, double w, double h, double margin) {
  switch (corner) {
    case Corner::TopLeft: return {margin, margin};
    // On a 1920 x 1080 canvas, a 200 x 100 box with margin 20 goes to (1700, 20).
    case Corner::TopRight: return {width - margin - w, margin};
    case Corner::BottomLeft: return {margin, height - margin - h};
    default: return {width - margin - w, height - margin - h};
  }
}

}  // namespace brenic::engine::render
