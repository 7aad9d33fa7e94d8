/*
 * Picks the left and right channels of a channel map by position, falling back to a mono channel
 * and then to fixed indices.
 */
#include "platform/pulse/stereo_channels.h"

namespace brenic::platform {

namespace {
// An exact position wins over MONO, so "front-center,mono" gives 1 for both sides.
int Find(const pa_channel_map& map, pa_channel_position_t wanted) {
  for (int i = 0; i < map.channels; ++i) {
    if (map.map[i] == wanted) return i;
  }
  for (int i = 0; i < map.channels; ++i) {
    if (map.map[i] == PA_CHANNEL_POSITION_MONO) return i;
  }
  return -1;
}
}  // namespace

StereoChannels StereoChannels::Of(const pa_channel_map& map) {
  StereoChannels s;
  const int left = Find(map, PA_CHANNEL_POSITION_FRONT_LEFT);
  const int right = Find(map, PA_CHANNEL_POSITION_FRONT_RIGHT);
  s.Left = left >= 0 ? left : 0;
  s.Right = right >= 0 ? right : (map.channels > 1 ? 1 : 0);
  return s;
}

}  // namespace brenic::platform
