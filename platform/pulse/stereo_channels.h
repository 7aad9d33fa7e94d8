// StereoChannels: which channels of a device's channel map carry left and right. Picked by
// position, never by index: PulseAudio's default 6-channel order is FL, FLC, FC, FR, FRC, RC, so
// index 1 is not the right channel there. Pure; any thread.
#pragma once

#include <pulse/channelmap.h>

namespace brenic::platform {

struct StereoChannels {
  int Left = 0;
  int Right = 1;

  // Left: FRONT_LEFT (or MONO), else index 0. Right: FRONT_RIGHT (or MONO), else index 1, or 0
  // with one channel.
  static StereoChannels Of(const pa_channel_map& map);
  bool operator==(const StereoChannels&) const = default;
};

}  // namespace brenic::platform
