// FeedParams: what one preview-feed stream encodes (size, rate, bit rate). A plain value, any
// thread; equal when all four fields are.
#pragma once

#include <cstdint>

namespace brenic::engine::output {

struct FeedParams {
  int32_t W = 0;     // encoded width, pixels
  int32_t H = 0;     // encoded height, pixels
  int32_t Fps = 0;   // encoded frames per second
  int32_t Kbps = 0;  // target bit rate, kbit/s

  friend bool operator==(const FeedParams&, const FeedParams&) = default;
};

}  // namespace brenic::engine::output
