// Playlist commands from several clients at once on one player: one playlist is ever made for it,
// and commands racing the playlist's own thread stay consistent (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/commands/playlists_commands.h"
#include "host/playlist_table.h"
#include "media/tests/fake_playlist_player.h"
#include "media/tests/media_fixture.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using media::test_media::FakePlaylistPlayer;

// Target whose lookup always resolves to the same single fake player, whatever the args, so
// commands sent with nullptr args still find "Media 1". It records every distinct playlist object
// the table hands out.
class OnePlayer final : public PlaylistsTarget {
 public:
  explicit OnePlayer(PlaylistTable& table) : table_(table) {}
  std::optional<PlaylistPlayer> FindPlayer(const json::value*) override { return PlaylistPlayer{player, "Media 1"}; }
  std::shared_ptr<media::Playlist> PlaylistOf(const PlaylistPlayer& p, bool create) override {
    auto playlist = table_.Of(p.Player, p.Name, create);
    if (playlist) {
      // PlaylistOf is called from all eight client threads at once, so seen is only touched under
      // mu.
      std::lock_guard lock(mu);
      seen.insert(playlist.get());
    }
    return playlist;
  }

  std::shared_ptr<FakePlaylistPlayer> player = std::make_shared<FakePlaylistPlayer>();
  std::mutex mu;
  std::set<const media::Playlist*> seen;  // guarded by mu

 private:
  PlaylistTable& table_;
};

TEST(PlaylistsCommandsThreadsTest, ConcurrentClientsShareOnePlaylist) {
  media::test_media::TempDir dir;
  std::string files = "[";
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    std::ofstream(dir.Path() + "/" + name) << "x";
    files += std::string(files.size() > 1 ? "," : "") + "\"" + dir.Path() + "/" + name + "\"";
  }
  files += "]";

  std::atomic<int> changed{0};
  PlaylistTable table([&] { ++changed; });
  auto owned = std::make_unique<OnePlayer>(table);
  OnePlayer& target = *owned;
  PlaylistsCommands commands(std::move(owned));

  const json::value set = json::parse(R"({"files":)" + files + R"(,"play":true})");
  const json::value index = json::parse(R"({"index":1})");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads each run 40 commands, and (t + i) % 5 rotates every thread through the five
  // commands. Threads 0 and 5 start with playlistSet, while the others may reach the player before
  // any list exists and get playlist_empty.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        control::ApiResult r;
        switch ((t + i) % 5) {
          case 0:
            r = commands.Handle("playlistSet", &set);
            break;
          case 1:
            r = commands.Handle("playlistPlay", &index);
            break;
          case 2:
            r = commands.Handle("playlistNext", nullptr);
            break;
          case 3:
            r = commands.Handle("playlistPrev", nullptr);
            break;
          default:
            r = commands.Handle("playlistStop", nullptr);
            break;
        }
        // Before the first list is set the others are refused; afterwards everything succeeds.
        if (!r.Ok && r.Code != "playlist_empty") ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The table is disposed only after every client has joined and before the checks.
  table.Dispose();
  EXPECT_EQ(failures, 0);
  // Exactly one playlist object was ever returned, even though several threads may have raced to
  // make the first one.
  EXPECT_EQ(target.seen.size(), 1u);
  EXPECT_GT(changed, 0);
  EXPECT_FALSE(target.player->Calls().empty());
}

}  // namespace
}  // namespace brenic::engine::host
