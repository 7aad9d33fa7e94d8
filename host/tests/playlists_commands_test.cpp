// The playlist commands against fake players driven by real playlists: checks with their exact
// texts, which item each command plays, and that a refused command makes no playlist.
#include "host/commands/playlists_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/playlist_table.h"
#include "media/tests/fake_playlist_player.h"
#include "media/tests/media_fixture.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using media::test_media::FakePlaylistPlayer;

// Target with two fake players, "Media 1" and "Media 2"; each player's playlist comes from a real
// PlaylistTable, and every change the table reports increments changed.
class FakePlaylists final : public PlaylistsTarget {
 public:
  // The table's callback counts changes; the Refusals test expects it to stay at 0 when every
  // command is refused.
  FakePlaylists() : table([this] { ++changed; }) {
    players["Media 1"] = std::make_shared<FakePlaylistPlayer>();
    players["Media 2"] = std::make_shared<FakePlaylistPlayer>();
  }
  // Dispose runs in the destructor body, before any member is destroyed, so the callback's target
  // (changed) and the players still exist while the table shuts down.
  ~FakePlaylists() override { table.Dispose(); }

  // Only an exact "player" name is resolved: null or non-object args, a missing key, a non-string
  // value or an unknown name all give nullopt, and the match is case-sensitive, so "media 1" is
  // not found.
  std::optional<PlaylistPlayer> FindPlayer(const json::value* args) override {
    const json::object* o = args ? args->if_object() : nullptr;
    const json::value* name = o ? o->if_contains("player") : nullptr;
    // contains is checked before operator[], so an unknown name is never inserted into players as
    // a null entry.
    if (!name || !name->is_string() || !players.contains(std::string(name->get_string()))) return std::nullopt;
    const std::string text(name->get_string());
    return PlaylistPlayer{players[text], text};
  }
  // create is passed through unchanged; commands that only read an existing list can ask without
  // making one.
  std::shared_ptr<media::Playlist> PlaylistOf(const PlaylistPlayer& player, bool create) override {
    return table.Of(player.Player, player.Name, create);
  }

  std::map<std::string, std::shared_ptr<FakePlaylistPlayer>> players;
  std::atomic<int> changed{0};
  PlaylistTable table;
};

// commands owns the FakePlaylists; fake is a non-owning view of it and is valid only while
// commands lives.
struct PlaylistsFixture {
  PlaylistsFixture() {
    auto owned = std::make_unique<FakePlaylists>();
    fake = owned.get();
    commands = std::make_unique<PlaylistsCommands>(std::move(owned));
  }
  // The args text is parsed as JSON and handed to Handle by pointer, so cases can pass objects,
  // arrays or empty objects.
  control::ApiResult Run(const std::string& type, const std::string& args) {
    const json::value data = json::parse(args);
    return commands->Handle(type, &data);
  }
  // The files' paths as a JSON array.
  std::string Files(std::initializer_list<const char*> names) {
    // Each name is created as a one-byte file in the temp dir, and its full path is quoted into
    // the array; a comma is added only once the list holds more than the opening bracket. For
    // example, {"a.mp4","b.mp4"} gives ["<dir>/a.mp4","<dir>/b.mp4"].
    std::string list = "[";
    for (const char* n : names) {
      const std::string path = dir.Path() + "/" + n;
      std::ofstream(path) << "x";
      list += (list.size() > 1 ? ",\"" : "\"") + path + "\"";
    }
    return list + "]";
  }
  // Always player "Media 1", the player the tests drive.
  std::shared_ptr<FakePlaylistPlayer> Player() { return fake->players["Media 1"]; }
  // Find looks the list up without creating one, so nullptr here means no playlist was ever made.
  std::shared_ptr<media::Playlist> Playlist() { return fake->table.Find(*Player()); }

  media::test_media::TempDir dir;
  FakePlaylists* fake = nullptr;
  std::unique_ptr<PlaylistsCommands> commands;
};

// Each case covers one refusal reason. player_not_found covers a missing, unknown or wrongly cased
// player and args that are not an object. playlist_empty means no list has been set. bad_request
// covers files that are missing, not an array, relative, not strings, or written with a "."
// segment.
TEST(PlaylistsCommandsTest, Refusals) {
  PlaylistsFixture f;
  const std::string abc = f.Files({"a.mp4", "b.mp4", "c.mp4"});
  struct Case {
    std::string type;
    std::string args;
    std::string code;
    std::string message;
  };
  // Messages are compared as exact text, so any change to their wording breaks this test.
  const std::string no_player = R"(player ("Media 1"), its scene, or index 1..n required)";
  const std::string files = "files: [full paths]";
  const std::vector<Case> cases = {
      {"playlistSet", R"({"files":)" + abc + "}", "player_not_found", no_player},
      {"playlistPlay", R"({"player":"Media 9"})", "player_not_found", no_player},
      {"playlistNext", R"({})", "player_not_found", no_player},
      {"playlistPrev", R"({"player":"media 1"})", "player_not_found", no_player},
      {"playlistStop", R"([])", "player_not_found", no_player},
      {"playlistPlay", R"({"player":"Media 1"})", "playlist_empty", "set the list first"},
      {"playlistNext", R"({"player":"Media 1"})", "playlist_empty", "set the list first"},
      {"playlistPrev", R"({"player":"Media 1"})", "playlist_empty", "set the list first"},
      {"playlistStop", R"({"player":"Media 1"})", "playlist_empty", "set the list first"},
      {"playlistSet", R"({"player":"Media 1"})", "bad_request", files},
      {"playlistSet", R"({"player":"Media 1","files":")" + f.dir.Path() + R"(/a.mp4"})", "bad_request", files},
      {"playlistSet", R"({"player":"Media 1","files":[")" + f.dir.Path() + R"(/a.mp4","b.mp4"]})", "bad_request",
       files},
      {"playlistSet", R"({"player":"Media 1","files":[")" + f.dir.Path() + R"(/a.mp4",7]})", "bad_request", files},
      {"playlistSet", R"({"player":"Media 1","files":[")" + f.dir.Path() + R"(/./a.mp4"]})", "bad_request", files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.args);
    const control::ApiResult r = f.Run(c.type, c.args);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
  }
  // After all the refusals, no playlist exists, the player was never called, and the table
  // reported no change.
  EXPECT_EQ(f.Playlist(), nullptr);
  EXPECT_TRUE(f.Player()->Calls().empty());
  EXPECT_EQ(f.fake->changed, 0);

  // The playlist's own checks: its text, with file_not_found as the code for a missing file.
  const control::ApiResult gone =
      f.Run("playlistSet", R"({"player":"Media 1","files":[")" + f.dir.Path() + R"(/a.mp4",")" + f.dir.Path() +
                               R"(/gone.mp4"],"play":true})");
  // A missing file gets its own code, and the message names the file by its base name, not its
  // full path.
  EXPECT_EQ(gone.Code, "file_not_found");
  EXPECT_EQ(gone.Message, "file_not_found: gone.mp4");
  const control::ApiResult none = f.Run("playlistSet", R"({"player":"Media 1","files":[]})");
  EXPECT_EQ(none.Code, "bad_request");
  // An empty files array is refused with the allowed count range.
  EXPECT_EQ(none.Message, "1..500 files");
  // Even with "play":true, a refused set asks the player for nothing.
  EXPECT_TRUE(f.Player()->Calls().empty());
  // An empty list is no list to play.
  EXPECT_EQ(f.Run("playlistPlay", R"({"player":"Media 1"})").Code, "playlist_empty");
}

TEST(PlaylistsCommandsTest, SetAndPlay) {
  PlaylistsFixture f;
  const control::ApiResult set =
      f.Run("playlistSet", R"({"player":"Media 1","files":)" + f.Files({"a.mp4", "b.mp4", "c.png"}) +
                               R"(,"loop":true,"imageSeconds":1e400,"fadeMs":-3,"play":true})");
  ASSERT_TRUE(set.Ok) << set.Message.value_or("");
  // The reply lists files by base name and clamps the out-of-range settings: imageSeconds becomes
  // 600 and fadeMs -3 becomes 0. "play":true starts at index 0, so current is a.mp4.
  EXPECT_EQ(platform::ToJson(*set.Data),
            R"({"playlist":{"files":["a.mp4","b.mp4","c.png"],"index":0,"playing":true,"loop":true,)"
            R"("imageSeconds":600,"fadeMs":0,"current":"a.mp4","error":null}})");
  // Paths records each file the player was asked to play; only the first item has played so far.
  EXPECT_EQ(f.Player()->Paths(), std::vector<std::string>{"a.mp4"});
  EXPECT_GT(f.fake->changed, 0);
  // Another player's list is its own.
  EXPECT_EQ(f.Run("playlistNext", R"({"player":"Media 2"})").Code, "playlist_empty");

  struct Step {
    std::string type;
    std::string args;
    std::string played;  // the file the player was asked for; empty: none
    std::string error;   // the refusal's message; empty: success
  };
  // An index is cut toward zero: 2.7 plays 2 and -0.5 plays 0. Anything outside 0..2 is refused,
  // including ±1e300. A non-number index counts as absent, so the next item after a.mp4, b.mp4,
  // plays. Next then steps to c.png and wraps around to a.mp4, and Prev wraps back to c.png.
  const std::vector<Step> steps = {
      {"playlistPlay", R"({"player":"Media 1","index":2.7})", "c.png", ""},
      {"playlistPlay", R"({"player":"Media 1","index":3})", "", "index 0..2"},
      {"playlistPlay", R"({"player":"Media 1","index":-1})", "", "index 0..2"},
      {"playlistPlay", R"({"player":"Media 1","index":1e300})", "", "index 0..2"},
      {"playlistPlay", R"({"player":"Media 1","index":-1e300})", "", "index 0..2"},
      {"playlistPlay", R"({"player":"Media 1","index":-0.5})", "a.mp4", ""},
      {"playlistPlay", R"({"player":"Media 1","index":"2"})", "b.mp4", ""},  // no number: the next
      {"playlistNext", R"({"player":"Media 1"})", "c.png", ""},
      {"playlistNext", R"({"player":"Media 1"})", "a.mp4", ""},  // the list loops
      {"playlistPrev", R"({"player":"Media 1"})", "c.png", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.type + " " + s.args);
    // The call count is taken before each step, so every step is judged only by what it added.
    const size_t before = f.Player()->Calls().size();
    const control::ApiResult r = f.Run(s.type, s.args);
    if (s.error.empty()) {
      EXPECT_TRUE(r.Ok);
      EXPECT_TRUE(r.Data->at("playlist").is_object());
    } else {
      EXPECT_EQ(r.Code, "out_of_range");
      EXPECT_EQ(r.Message, s.error);
    }
    const auto paths = f.Player()->Paths();
    // A refused step adds no call; a successful one adds exactly one.
    ASSERT_EQ(paths.size(), before + (s.played.empty() ? 0 : 1));
    if (!s.played.empty()) {
      EXPECT_EQ(paths.back(), s.played);
    }
  }
  const int stops = f.Player()->Stops();
  const control::ApiResult stop = f.Run("playlistStop", R"({"player":"Media 1"})");
  ASSERT_TRUE(stop.Ok);
  EXPECT_EQ(stop.Data->at("playlist").at("playing"), json::value(false));
  // Stop reports playing false and makes exactly one Stop call on the player.
  EXPECT_EQ(f.Player()->Stops(), stops + 1);
}

TEST(PlaylistsCommandsTest, PlayWithoutIndexRepeatsWhenStoppedAndAdvancesWhenPlaying) {
  PlaylistsFixture f;
  ASSERT_TRUE(f.Run("playlistSet",
                    R"({"player":"Media 1","files":)" + f.Files({"0.mp4", "1.mp4", "2.mp4", "3.mp4", "4.mp4"}) + "}")
                  .Ok);
  // Stopped before anything played: the first item.
  ASSERT_TRUE(f.Run("playlistPlay", R"({"player":"Media 1"})").Ok);
  // An explicit index plays that item: 2.mp4.
  ASSERT_TRUE(f.Run("playlistPlay", R"({"player":"Media 1","index":2})").Ok);
  // While playing, a call without an index advances to 3.mp4.
  ASSERT_TRUE(f.Run("playlistPlay", R"({"player":"Media 1"})").Ok);  // playing: the next
  ASSERT_TRUE(f.Run("playlistStop", R"({"player":"Media 1"})").Ok);
  // While stopped, a call without an index replays the current item, 3.mp4 again.
  ASSERT_TRUE(f.Run("playlistPlay", R"({"player":"Media 1"})").Ok);  // stopped: the same again
  // The media commands detach the list; it is kept, and the next item follows the last one.
  f.Playlist()->Detach();
  ASSERT_TRUE(f.Run("playlistNext", R"({"player":"Media 1"})").Ok);
  // The sequence is 0.mp4 (first), 2 (index), 3 (next), 3 (replay) and 4, which Next picked after
  // the detached 3.
  EXPECT_EQ(f.Player()->Paths(), (std::vector<std::string>{"0.mp4", "2.mp4", "3.mp4", "3.mp4", "4.mp4"}));
}

}  // namespace
}  // namespace brenic::engine::host
