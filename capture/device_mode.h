// DeviceMode: one picture mode a camera offers (pixel code, size, rate, position in the camera's
// flat mode list), and the choice of the mode that best fits a requested size and rate. Value
// type and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brenic::engine::capture {

struct DeviceMode {
  uint32_t Fourcc = 0;  // V4L2 pixel code
  int32_t Width = 0;
  int32_t Height = 0;
  double Rate = 0;    // frames per second; 0 when the camera names none
  int32_t Index = 0;  // position in the camera's flat mode list

  bool operator==(const DeviceMode&) const = default;

  // NV12 0, YUYV 1, MJPG (and JPEG) 2, anything else 3.
  int Rank() const;
  // Rank at most 2 and a positive size.
  bool Usable() const;
  // "NV12 1920x1080@29.97": the subtype name, the size and the rate with at most `decimals`
  // decimals.
  std::string Text(int decimals) const;

  // The mode for a request of width x height at rate, in four passes (the first mode found wins
  // a tie that the pass's order leaves):
  //   1. exact size, rate >= rate - 0.5: lowest rank, then lowest rate;
  //   2. no larger than the request, rate >= rate - 0.5: largest area, then lowest rank;
  //   3. no larger than the request, any rate: largest area, highest rate, lowest rank;
  //   4. any usable mode: smallest area, then highest rate.
  // None when no mode is usable.
  static std::optional<DeviceMode> Choose(std::span<const DeviceMode> modes, int32_t width, int32_t height,
                                          double rate);
  // "the camera offers no picture format the program can use: " and every mode (usable or not)
  // with one decimal of rate, duplicates removed, joined by ", ".
  static std::string NoFormatText(std::span<const DeviceMode> modes);
};

}  // namespace brenic::engine::capture
