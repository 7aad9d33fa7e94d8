// The player sections of the state document: the media list (the ordinary players, each with its
// bound playlist) and the stinger document. Any thread (the players' getters are).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "media/media_player.h"
#include "media/playlist.h"

namespace brenic::engine::host {

// The playlist bound to a player, or null; binding one is no part of building the document.
using PlaylistOf = std::function<std::shared_ptr<const media::Playlist>(const media::MediaPlayer&)>;

// One player document per ordinary player (never the replay or stinger player), with "playlist"
// added when one is bound.
boost::json::array MediaJson(const std::vector<std::shared_ptr<media::MediaPlayer>>& players,
                             const PlaylistOf& playlist_of);
// null without a stinger player or without a file loaded; else {"file","path","durationMs",
// "cutMs","state","error"}.
boost::json::value StingerJson(const std::shared_ptr<media::MediaPlayer>& stinger, double cut_ms);

}  // namespace brenic::engine::host
