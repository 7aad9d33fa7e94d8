// Playlist: plays a list of files one after another on one player: video and sound files to
// their end, still pictures (by extension) for ImageSeconds, with a cross-fade between items,
// optional looping of the list, and items that fail to load skipped after 1.5 s. It never
// decodes: it calls the player's Load and listens to its Ended.
//
// Advances run on the playlist's own thread "playlist <name>" (started by the first Play),
// which waits for the one pending advance {due time, generation}: a still picture's or failed
// item's timer, or the end the player reported. Every item start and every stop takes a new
// generation, and an advance acts only while its generation is current, so a late timer never
// skips the item that replaced its own. A late Ended is recognised by the player: the advance
// happens only when the player still holds the current item's file and reports Ended.
//
// Threads: Set, Play, Previous, Stop, Detach, ToJson from command threads; OnEnded on the
// player's decode thread. One lock guards the fields; the player is called outside it, and
// Changed is raised after it is released. Dispose unsubscribes, stops and joins the thread;
// no callback runs afterwards.
#pragma once

#include <boost/json/fwd.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/callback_list.h"
#include "media/playlist_player.h"
#include "platform/base/thread.h"
#include "platform/base/time_source.h"

namespace brenic::engine::media {

class Playlist {
 public:
  static constexpr size_t kMaxFiles = 500;
  static constexpr int64_t kRetryMs = 1500;

  // name: for the thread's name (the player's). time: null for the system clock.
  Playlist(std::string name, std::shared_ptr<IPlaylistPlayer> player, platform::ITimeSource* time = nullptr);
  Playlist(const Playlist&) = delete;
  Playlist& operator=(const Playlist&) = delete;
  ~Playlist();

  // "1..500 files", or "file_not_found: <name>" for the first missing file (nothing changes).
  // image_seconds is clamped to 1..600, fade_ms to 0..3000; a list shorter than the current
  // index leaves no current item (the running one plays on).
  std::optional<std::string> Set(const std::vector<std::string>& files, bool loop, double image_seconds,
                                 double fade_ms);
  // Starts the given item (past the end: the first; below 0: the last) or the next one.
  // "playlist_empty" without files. An item that fails to load is noted in "error" and skipped.
  std::optional<std::string> Play(std::optional<int32_t> index = std::nullopt);
  std::optional<std::string> Previous();
  // Stops the list and the player (which cues back to 0 s).
  void Stop();
  // Stops the list, leaving the player alone.
  void Detach();
  boost::json::object ToJson() const;
  // The number of files, the current index (-1: none) and whether the list is playing, read
  // together.
  struct Cursor {
    int32_t Files = 0;
    int32_t Index = -1;
    bool Playing = false;
  };
  Cursor Where() const;
  int SubscribeChanged(std::function<void()> handler);
  void UnsubscribeChanged(int id);
  void Dispose();

  // ".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff" in any case.
  static bool IsStillPicture(const std::string& path);

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace brenic::engine::media
