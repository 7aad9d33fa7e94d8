/*
 * Maps each AudioSourceState to a fixed lowercase name; a value outside the enum falls through the
 * switch to "stopped".
 */
#include "audio/audio_source.h"

namespace brenic::engine::audio {

std::string_view AudioSourceStateName(AudioSourceState state) {
  switch (state) {
    case AudioSourceState::Stopped: return "stopped";
    case AudioSourceState::Running: return "running";
    case AudioSourceState::Disconnected: return "disconnected";
    case AudioSourceState::Error: return "error";
  }
  return "stopped";
}

}  // namespace brenic::engine::audio
