// MediaState: a media player's transport state, and its name in status documents.
#pragma once

#include <cstdint>
#include <string_view>

namespace brenic::engine::media {

enum class MediaState : int32_t { Empty = 0, Loading = 1, Playing = 2, Paused = 3, Ended = 4, Error = 5 };

// "empty", "loading", "playing", "paused", "ended", "error".
std::string_view MediaStateName(MediaState state);

}  // namespace brenic::engine::media
