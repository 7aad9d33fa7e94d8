/*
 * Keeps the command table as one constexpr array. FindCommand answers lookups by binary search
 * over an index of pointers sorted by name, built on its first call. AllCommands exposes the array
 * in declared order, and FindCommand returns pointers into that same array, so both stay valid for
 * the whole program. The array's size is written out as 84, so adding a command means raising it:
 * more initialisers than the size fail to compile, and fewer leave trailing entries with an empty
 * name.
 */
#include "host/commands/command_table.h"

#include <algorithm>
#include <array>

namespace brenic::engine::host {
namespace {

using F = CommandFamily;
// These fill CommandInfo::ReadOnly: kRead lets a command run after the engine's Stop has begun,
// and kChange does not.
constexpr bool kRead = true;
constexpr bool kChange = false;

// Each entry is name, family, read flag. Names must be unique, because FindCommand returns only
// the first match in sorted order.
constexpr std::array<CommandInfo, 84> kCommands{{
    {"ping", F::Queries, kRead},
    {"state", F::Queries, kRead},
    {"caps", F::Queries, kRead},
    {"stats", F::Queries, kRead},
    {"meters", F::Queries, kRead},
    {"scenes", F::Queries, kRead},
    {"inputs", F::Queries, kRead},
    {"audio", F::Queries, kRead},
    {"media", F::Queries, kRead},
    // Creates the output manager on first use, so not answered while stopping.
    {"outputs", F::Queries, kChange},
    {"recStatus", F::Outputs, kRead},
    {"encoderGet", F::Outputs, kRead},
    {"encoders", F::Outputs, kChange},
    {"thumbsStatus", F::Feeds, kRead},
    {"previewFeedStatus", F::Feeds, kChange},
    {"devices", F::Queries, kChange},
    {"audioDevices", F::Queries, kChange},
    {"captureTargets", F::Queries, kChange},
    {"displays", F::Screens, kChange},
    {"marks", F::Replay, kChange},
    {"vcam", F::Vcam, kChange},
    {"preview", F::Switcher, kChange},
    {"take", F::Switcher, kChange},
    {"tbar", F::Switcher, kChange},
    {"tbarEnd", F::Switcher, kChange},
    {"stingerSet", F::Switcher, kChange},
    {"stingerClear", F::Switcher, kChange},
    {"layoutAdd", F::Scenes, kChange},
    {"sceneRemove", F::Scenes, kChange},
    {"pip", F::Scenes, kChange},
    {"title", F::Scenes, kChange},
    {"titleStyle", F::Scenes, kChange},
    {"card", F::Scenes, kChange},
    {"ticker", F::Scenes, kChange},
    {"clock", F::Scenes, kChange},
    {"logo", F::Scenes, kChange},
    {"ftb", F::Scenes, kChange},
    {"adjust", F::Scenes, kChange},
    {"cameraSet", F::Scenes, kChange},
    {"chroma", F::Chroma, kChange},
    {"audioAdd", F::Audio, kChange},
    {"audioRemove", F::Audio, kChange},
    {"audioSet", F::Audio, kChange},
    {"duck", F::Audio, kChange},
    {"voiceClean", F::Audio, kChange},
    {"audioMonitor", F::Audio, kChange},
    {"monitorDevice", F::Audio, kChange},
    {"mediaLoad", F::Media, kChange},
    {"mediaPlay", F::Media, kChange},
    {"mediaPause", F::Media, kChange},
    {"mediaStop", F::Media, kChange},
    {"mediaEject", F::Media, kChange},
    {"mediaSeek", F::Media, kChange},
    {"mediaSet", F::Media, kChange},
    {"playlistSet", F::Playlists, kChange},
    {"playlistPlay", F::Playlists, kChange},
    {"playlistNext", F::Playlists, kChange},
    {"playlistPrev", F::Playlists, kChange},
    {"playlistStop", F::Playlists, kChange},
    {"replaySet", F::Replay, kChange},
    {"mark", F::Replay, kChange},
    {"replay", F::Replay, kChange},
    {"playMark", F::Replay, kChange},
    {"removeMark", F::Replay, kChange},
    {"replayStop", F::Replay, kChange},
    {"replaySpeed", F::Replay, kChange},
    {"encoderSet", F::Outputs, kChange},
    {"outputAdd", F::Outputs, kChange},
    {"outputStart", F::Outputs, kChange},
    {"outputStop", F::Outputs, kChange},
    {"outputStatus", F::Outputs, kChange},
    {"outputRemove", F::Outputs, kChange},
    {"recStart", F::Outputs, kChange},
    {"recStop", F::Outputs, kChange},
    {"screenOpen", F::Screens, kChange},
    {"screenClose", F::Screens, kChange},
    {"snapshot", F::Scenes, kChange},
    {"vcamSet", F::Vcam, kChange},
    {"vcamInstall", F::Vcam, kChange},
    {"vcamRemove", F::Vcam, kChange},
    {"thumbsStart", F::Feeds, kChange},
    {"thumbsStop", F::Feeds, kChange},
    {"previewFeedStart", F::Feeds, kChange},
    {"previewFeedStop", F::Feeds, kChange},
}};

// The names sorted once, for a binary search.
struct SortedIndex {
  // The index stores pointers, not copies, so every lookup hands back an address inside kCommands.
  std::array<const CommandInfo*, kCommands.size()> entries{};
  SortedIndex() {
    for (size_t i = 0; i < kCommands.size(); ++i) entries[i] = &kCommands[i];
    // string_view's operator< compares bytes, so the order is case-sensitive and a prefix sorts
    // first: "audio" precedes "audioAdd".
    std::sort(entries.begin(), entries.end(), [](const CommandInfo* a, const CommandInfo* b) { return a->Name < b->Name; });
  }
};

}  // namespace

// Returns the array itself in declared order, not the sorted index.
std::span<const CommandInfo> AllCommands() { return kCommands; }

const CommandInfo* FindCommand(std::string_view name) {
  // A function-local static is built once, on the first call; C++ makes that first initialisation
  // safe when several threads call at once.
  static const SortedIndex index;
  // Finds the first entry not below name, and the equality test then rejects near misses. "audi"
  // lands on "audio" and yields null, and a name past the last entry reaches end and also yields
  // null.
  const auto it = std::lower_bound(index.entries.begin(), index.entries.end(), name,
                                   [](const CommandInfo* entry, std::string_view key) { return entry->Name < key; });
  return it != index.entries.end() && (*it)->Name == name ? *it : nullptr;
}

}  // namespace brenic::engine::host
