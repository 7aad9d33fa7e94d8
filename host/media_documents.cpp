/*
 * Builds the state document's media list and stinger section from each player's own JSON and
 * getters. Each call reads the players afresh and keeps no state between calls.
 */
#include "host/media_documents.h"

#include <filesystem>

#include "host/document_numbers.h"

namespace brenic::engine::host {

namespace json = boost::json;

json::array MediaJson(const std::vector<std::shared_ptr<media::MediaPlayer>>& players, const PlaylistOf& playlist_of) {
  json::array list;
  for (const auto& player : players) {
    json::object o = player->ToJson();
    if (playlist_of) {
      if (const auto playlist = playlist_of(*player)) o["playlist"] = playlist->ToJson();
    }
    list.push_back(std::move(o));
  }
  return list;
}

json::value StingerJson(const std::shared_ptr<media::MediaPlayer>& stinger, double cut_ms) {
  if (!stinger) return nullptr;
  const auto file = stinger->File();
  if (!file) return nullptr;
  const auto info = stinger->Info();
  json::object o;
  o["file"] = std::filesystem::path(*file).filename().string();
  o["path"] = *file;
  // Duration is multiplied by 1000 for milliseconds, so 2.5 becomes 2500 after RoundWhole; a
  // player with no info yet reports 0.
  o["durationMs"] = info ? RoundWhole(info->Duration * 1000.0) : 0.0;
  o["cutMs"] = cut_ms;
  o["state"] = media::MediaStateName(stinger->State());
  // "error" is always present, holding null when there is no error.
  if (const auto error = stinger->LastError()) {
    o["error"] = *error;
  } else {
    o["error"] = nullptr;
  }
  return o;
}

}  // namespace brenic::engine::host
