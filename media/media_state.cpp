/*
 * Maps each transport state to its lower-case status name.
 */
#include "media/media_state.h"

namespace brenic::engine::media {

std::string_view MediaStateName(MediaState state) {
  switch (state) {
    case MediaState::Empty:
      return "empty";
    case MediaState::Loading:
      return "loading";
    case MediaState::Playing:
      return "playing";
    case MediaState::Paused:
      return "paused";
    case MediaState::Ended:
      return "ended";
    case MediaState::Error:
      return "error";
  }
  // Reached only for a value outside the enumerators, which reads as "empty".
  return "empty";
}

}  // namespace brenic::engine::media
