// The table of the engine's control commands: each of the 84 command names, the family that
// handles it, and whether it is a read-only query (those still run while the engine stops).
// Names are matched exactly and case-sensitively; there is no alias and no prefix match.
// Immutable data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brenic::engine::host {

enum class CommandFamily : uint8_t {
  Queries,    // documents and device lists
  Switcher,   // preview, take, T-bar, stinger
  Scenes,     // scenes, picture-in-picture, graphics, input adjustments, cameras, snapshot
  Chroma,     // chroma key
  Audio,      // sound channels, ducking, monitor
  Media,      // media players
  Playlists,  // media playlists
  Replay,     // instant replay and marks
  Outputs,    // recording, encoder settings, outputs
  Feeds,      // preview feeds and scene thumbnails
  Screens,    // output windows
  Vcam,       // virtual camera
};
inline constexpr size_t kCommandFamilyCount = 12;

struct CommandInfo {
  std::string_view Name;
  CommandFamily Family;
  bool ReadOnly;  // answered also once the engine's Stop has begun
};

// Every command, in the order of the family index.
std::span<const CommandInfo> AllCommands();
// The command of exactly that name; null for an unknown one.
const CommandInfo* FindCommand(std::string_view name);

}  // namespace brenic::engine::host
