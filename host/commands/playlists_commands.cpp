/*
 * Handles the five playlist commands over a PlaylistsTarget. Handle looks the player up first,
 * then sends "playlistSet" to Set, which checks the file list before a playlist is created. The
 * other four read the existing playlist's cursor, refuse an empty list, and then call Play,
 * Previous or Stop on it. Every success answers with the playlist's ToJson under "playlist".
 */
#include "host/commands/playlists_commands.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <utility>
#include <vector>

#include "host/commands/client_values.h"
#include "host/commands/live_playlists_target.h"
#include "platform/base/numbers.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;

// Used by Set when the request leaves out "imageSeconds" or "fadeMs".
constexpr double kDefaultImageSeconds = 6;
constexpr double kDefaultFadeMs = 500;

ApiResult Document(const media::Playlist& playlist) {
  return ApiResult::Success(json::object{{"playlist", playlist.ToJson()}});
}

// Every element of "files" a string holding a client path; none when "files" is no such array.
std::optional<std::vector<std::string>> ClientFiles(const json::value* data) {
  const json::object* args = data ? data->if_object() : nullptr;
  const json::value* files = args ? args->if_contains("files") : nullptr;
  const json::array* list = files ? files->if_array() : nullptr;
  if (!list) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(list->size());
  for (const json::value& item : *list) {
    const json::string* path = item.if_string();
    // One non-string or non-client path rejects the whole list, so Set never stores part of a
    // request.
    if (!path || !IsClientPath(*path)) return std::nullopt;
    paths.emplace_back(*path);
  }
  return paths;
}

}  // namespace

PlaylistsCommands::PlaylistsCommands(std::unique_ptr<PlaylistsTarget> target) : target_(std::move(target)) {}

ApiResult PlaylistsCommands::Handle(std::string_view type, const json::value* data) {
  if (type != "playlistSet" && type != "playlistPlay" && type != "playlistNext" && type != "playlistPrev" &&
      type != "playlistStop")
    return ApiResult::Fail("unknown_type", std::string(type));
  // The player is found before any per-type work, so every command, Set included, answers
  // "player_not_found" when the arguments name none.
  const auto player = target_->FindPlayer(data);
  if (!player) return ApiResult::Fail("player_not_found", R"(player ("Media 1"), its scene, or index 1..n required)");
  if (type == "playlistSet") return Set(*player, data);

  // create is false: navigating never makes a playlist, only "playlistSet" does.
  const auto playlist = target_->PlaylistOf(*player, false);
  // With no playlist the cursor is default-built and never read, because the check below tests the
  // pointer first.
  const media::Playlist::Cursor at = playlist ? playlist->Where() : media::Playlist::Cursor{};
  if (!playlist || at.Files == 0) return ApiResult::Fail("playlist_empty", "set the list first");
  if (type == "playlistPlay") {
    if (const auto index = platform::Num(data, "index")) {
      // The number is converted and then range-checked against the file count: with 3 files, index
      // 2 plays the last one and index 3 fails with "index 0..2".
      const int32_t wanted = platform::ToInt32(*index);
      if (wanted < 0 || wanted >= at.Files)
        return ApiResult::Fail("out_of_range", "index 0.." + std::to_string(at.Files - 1));
      playlist->Play(wanted);
    } else if (at.Playing) {
      playlist->Play();
    } else {
      playlist->Play(std::max(at.Index, 0));
    }
  } else if (type == "playlistNext") {
    playlist->Play();
  } else if (type == "playlistPrev") {
    playlist->Previous();
  } else {
    playlist->Stop();
  }
  // A load that fails shows as the document's "error".
  return Document(*playlist);
}

ApiResult PlaylistsCommands::Set(const PlaylistPlayer& player, const json::value* data) {
  // The file list is checked before PlaylistOf(player, true), so a malformed request never creates
  // an empty playlist.
  const auto files = ClientFiles(data);
  if (!files) return ApiResult::Fail("bad_request", "files: [full paths]");
  const auto playlist = target_->PlaylistOf(player, true);
  // Set answers with an error text or nothing; "loop" defaults to false.
  if (const auto error = playlist->Set(*files, platform::Bool(data, "loop").value_or(false),
                                       platform::Num(data, "imageSeconds").value_or(kDefaultImageSeconds),
                                       platform::Num(data, "fadeMs").value_or(kDefaultFadeMs))) {
    // The failure code comes from the text's prefix: a text starting with "file_not_found" keeps
    // that code, and any other refusal becomes "bad_request"; the full text is the message.
    return ApiResult::Fail(error->starts_with("file_not_found") ? "file_not_found" : "bad_request", *error);
  }
  // Playback from the first file starts only after the list was accepted.
  if (platform::Bool(data, "play").value_or(false)) playlist->Play(0);
  return Document(*playlist);
}

// Binds the commands to the live engine's players and playlists.
std::unique_ptr<CommandHandler> MakePlaylistsCommands(LiveEngine& engine) {
  return std::make_unique<PlaylistsCommands>(std::make_unique<LivePlaylistsTarget>(engine));
}

}  // namespace brenic::engine::host
