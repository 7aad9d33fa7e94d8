/*
 * Ranks a camera's picture modes and picks the one for a requested size and rate. Choose runs up
 * to four passes of the Best scan, each with its own filter and strict order, and returns the
 * result of the first pass that finds a mode. Rank and Usable come from MF::Rank, so Best skips
 * every mode of rank 3, or without a positive size, before any filter runs. Text and NoFormatText
 * turn modes into the names shown in errors.
 */
#include "capture/device_mode.h"

#include <algorithm>
#include <vector>

#include "capture/mf.h"
#include "platform/base/numbers.h"

namespace brenic::engine::capture {

namespace {

// Computed in 64 bits so that large sides cannot overflow; 65536 x 65536 is 2^32, which does not
// fit in int32.
int64_t Area(const DeviceMode& m) { return int64_t{m.Width} * m.Height; }

// The first mode that passes the filter and is not beaten by a later one under `better` (a strict
// order, so equal modes keep list order).
template <typename Filter, typename Better>
std::optional<DeviceMode> Best(std::span<const DeviceMode> modes, Filter filter, Better better) {
  std::optional<DeviceMode> best;
  for (const DeviceMode& m : modes) {
    if (!m.Usable() || !filter(m)) continue;
    if (!best || better(m, *best)) best = m;
  }
  return best;
}

}  // namespace

int DeviceMode::Rank() const { return MF::Rank(Fourcc); }

bool DeviceMode::Usable() const { return Rank() <= 2 && Width > 0 && Height > 0; }

std::string DeviceMode::Text(int decimals) const {
  return MF::SubtypeName(Fourcc) + " " + std::to_string(Width) + "x" + std::to_string(Height) + "@" +
         platform::FormatUpTo(Rate, decimals);
}

std::optional<DeviceMode> DeviceMode::Choose(std::span<const DeviceMode> modes, int32_t width, int32_t height,
                                             double rate) {
  // Half a frame per second of slack lets a 29.97 mode satisfy a request for 30, since 29.97 >=
  // 29.5.
  const auto fast_enough = [rate](const DeviceMode& m) { return m.Rate >= rate - 0.5; };
  const auto fits = [width, height](const DeviceMode& m) { return m.Width <= width && m.Height <= height; };

  if (auto m = Best(
          modes, [&](const DeviceMode& m) { return m.Width == width && m.Height == height && fast_enough(m); },
          [](const DeviceMode& a, const DeviceMode& b) {
            // Within one rank the lower rate wins: for a 30 request, a 30 mode of the same format
            // beats a 60 mode.
            return a.Rank() != b.Rank() ? a.Rank() < b.Rank() : a.Rate < b.Rate;
          })) {
    return m;
  }
  if (auto m = Best(
          modes, [&](const DeviceMode& m) { return fits(m) && fast_enough(m); },
          [](const DeviceMode& a, const DeviceMode& b) {
            return Area(a) != Area(b) ? Area(a) > Area(b) : a.Rank() < b.Rank();
          })) {
    return m;
  }
  if (auto m = Best(modes, fits, [](const DeviceMode& a, const DeviceMode& b) {
        if (Area(a) != Area(b)) return Area(a) > Area(b);
        if (a.Rate != b.Rate) return a.Rate > b.Rate;
        return a.Rank() < b.Rank();
      })) {
    return m;
  }
  // Last resort when nothing fits inside the request: the smallest usable mode. A 640x480 request
  // against only 1280x720 and 1920x1080 picks 1280x720. The result is empty only when no mode is
  // usable.
  return Best(
      modes, [](const DeviceMode&) { return true; },
      [](const DeviceMode& a, const DeviceMode& b) { return Area(a) != Area(b) ? Area(a) < Area(b) : a.Rate > b.Rate; });
}

std::string DeviceMode::NoFormatText(std::span<const DeviceMode> modes) {
  std::vector<std::string> texts;
  for (const DeviceMode& m : modes) {
    std::string text = m.Text(1);
    // Modes that differ only in Index, or in rate digits past the first decimal, print the same
    // text; only the first in list order is kept.
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
  std::string out = "the camera offers no picture format the program can use: ";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
  return out;
}

}  // namespace brenic::engine::capture
