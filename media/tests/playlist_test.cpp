#include "media/playlist.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "media/media_player.h"
#include "media/tests/fake_playlist_player.h"
#include "media/tests/media_fixture.h"
#include "platform/base/mono_time.h"
#include "platform/base/virtual_time_source.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::media {
namespace {

using namespace test_media;
using platform::kNsPerMs;
using std::chrono_literals::operator""ms;

// Files that exist (contents do not matter to the playlist).
struct Files {
  std::vector<std::string> Make(std::initializer_list<const char*> names) {
    std::vector<std::string> paths;
    for (const char* n : names) {
      paths.push_back(dir.Path() + "/" + n);
      std::ofstream(paths.back()) << "x";
    }
    return paths;
  }
  TempDir dir;
};

struct Fixture {
  Fixture() : player(std::make_shared<FakePlaylistPlayer>()), playlist("Media 1", player, &time) {
    playlist.SubscribeChanged([this] { ++changed; });
  }
  std::string Json() { return platform::ToJson(playlist.ToJson()); }
  // Waits until the playlist's JSON shows text (an item's error is noted together with its
  // retry timer, so time may move on after it).
  bool WaitJson(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      if (Json().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Something that must not happen: give the playlist thread time to do it anyway.
  void Settle() { std::this_thread::sleep_for(200ms); }

  platform::VirtualTimeSource time;
  std::shared_ptr<FakePlaylistPlayer> player;
  Playlist playlist;
  std::atomic<int> changed{0};
  Files files;
};

TEST(PlaylistTest, SetChecksAndClamps) {
  Fixture f;
  const auto abc = f.files.Make({"a.mp4", "b.mp4", "c.png"});
  EXPECT_EQ(f.playlist.Set({}, false, 6, 500), "1..500 files");
  EXPECT_EQ(f.playlist.Set(std::vector<std::string>(501, abc[0]), false, 6, 500), "1..500 files");
  EXPECT_EQ(f.playlist.Set({abc[0], f.files.dir.Path() + "/gone.mp4", abc[1]}, false, 6, 500),
            "file_not_found: gone.mp4");
  EXPECT_EQ(f.playlist.Set({abc[0], f.files.dir.Path()}, false, 6, 500),
            "file_not_found: " + f.files.dir.Path().substr(f.files.dir.Path().rfind('/') + 1));
  EXPECT_EQ(f.changed, 0);
  EXPECT_EQ(f.Json(), R"({"files":[],"index":-1,"playing":false,"loop":false,"imageSeconds":6,"fadeMs":500,)"
                      R"("current":null,"error":null})");
  EXPECT_EQ(f.playlist.Set(std::vector<std::string>(500, abc[0]), false, 6, 500), std::nullopt);
  EXPECT_EQ(f.playlist.Set(abc, true, 0.5, -10), std::nullopt);
  EXPECT_EQ(f.Json(), R"({"files":["a.mp4","b.mp4","c.png"],"index":-1,"playing":false,"loop":true,"imageSeconds":1,)"
                      R"("fadeMs":0,"current":null,"error":null})");
  EXPECT_EQ(f.playlist.Set(abc, false, 1000, 5000), std::nullopt);
  EXPECT_NE(f.Json().find(R"("imageSeconds":600,"fadeMs":3000)"), std::string::npos) << f.Json();
  EXPECT_EQ(f.changed, 3);
}

TEST(PlaylistTest, WhichItemPlays) {
  Fixture f;
  EXPECT_EQ(f.playlist.Where().Files, 0);
  EXPECT_EQ(f.playlist.Where().Index, -1);
  EXPECT_EQ(f.playlist.Play(), "playlist_empty");
  EXPECT_EQ(f.playlist.Previous(), "playlist_empty");
  const auto abc = f.files.Make({"a.mp4", "b.mp4", "c.mp4"});
  ASSERT_EQ(f.playlist.Set(abc, false, 6, 500), std::nullopt);
  EXPECT_EQ(f.playlist.Play(7), std::nullopt);   // past the end: the first
  EXPECT_EQ(f.playlist.Play(-1), std::nullopt);  // below 0: the last
  EXPECT_EQ(f.playlist.Play(0), std::nullopt);
  EXPECT_EQ(f.playlist.Previous(), std::nullopt);  // from the first: the last
  EXPECT_EQ(f.player->Paths(), (std::vector<std::string>{"a.mp4", "c.mp4", "a.mp4", "c.mp4"}));
  // The first item of a newly started list comes without a fade, the rest with one.
  const auto calls = f.player->Calls();
  EXPECT_EQ(calls[0].fade, 0);
  EXPECT_EQ(calls[1].fade, 500);
  EXPECT_NE(f.Json().find(R"("index":2,"playing":true)"), std::string::npos) << f.Json();
  EXPECT_NE(f.Json().find(R"("current":"c.mp4")"), std::string::npos);
  const Playlist::Cursor at = f.playlist.Where();
  EXPECT_EQ(at.Files, 3);
  EXPECT_EQ(at.Index, 2);
  EXPECT_TRUE(at.Playing);
  f.playlist.Stop();
  EXPECT_FALSE(f.playlist.Where().Playing);
}

TEST(PlaylistTest, EndsAdvanceToTheEndOfTheList) {
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "looping" : "once");
    Fixture f;
    const auto ab = f.files.Make({"a.mp4", "b.mp4"});
    ASSERT_EQ(f.playlist.Set(ab, loop, 6, 250), std::nullopt);
    ASSERT_EQ(f.playlist.Play(), std::nullopt);
    f.player->End();
    ASSERT_TRUE(f.player->WaitCalls(2));
    EXPECT_EQ(f.player->Calls()[1].fade, 250);
    f.player->End();
    if (loop) {
      ASSERT_TRUE(f.player->WaitCalls(3));
      EXPECT_EQ(f.player->Paths(), (std::vector<std::string>{"a.mp4", "b.mp4", "a.mp4"}));
    } else {
      // The list stops on its last item; the player keeps its end.
      EXPECT_TRUE(f.WaitJson(R"("index":1,"playing":false)")) << f.Json();
      EXPECT_EQ(f.player->Calls().size(), 2u);
      EXPECT_EQ(f.player->Stops(), 0);
    }
  }
}

TEST(PlaylistTest, StillPicturesStayForTheirTimeOnly) {
  Fixture f;
  const auto files = f.files.Make({"a.mp4", "b.PNG", "c.mp4"});
  ASSERT_EQ(f.playlist.Set(files, false, 2, 500), std::nullopt);
  ASSERT_EQ(f.playlist.Play(1), std::nullopt);
  f.player->End();  // the player is done with the picture at once: the timer decides
  f.time.Advance(1900 * kNsPerMs);
  f.Settle();
  EXPECT_EQ(f.player->Calls().size(), 1u);
  f.time.Advance(100 * kNsPerMs);
  ASSERT_TRUE(f.player->WaitCalls(2));
  EXPECT_EQ(f.player->Paths().back(), "c.mp4");

  // Stop during a picture: no advance.
  ASSERT_EQ(f.playlist.Play(1), std::nullopt);
  f.playlist.Stop();
  EXPECT_EQ(f.player->Stops(), 1);
  f.time.Advance(10 * platform::kNsPerSecond);
  f.Settle();
  EXPECT_EQ(f.player->Calls().size(), 3u);
}

TEST(PlaylistTest, ALateEndNeverSkipsTheChosenItem) {
  Fixture f;
  const auto files = f.files.Make({"0.mp4", "1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4", "6.mp4"});
  ASSERT_EQ(f.playlist.Set(files, false, 6, 500), std::nullopt);
  ASSERT_EQ(f.playlist.Play(), std::nullopt);
  ASSERT_EQ(f.playlist.Play(5), std::nullopt);
  f.player->StaleEnd();  // item 0's end, arriving after the user chose item 5
  f.Settle();
  EXPECT_EQ(f.player->Paths(), (std::vector<std::string>{"0.mp4", "5.mp4"}));
  f.player->End();
  ASSERT_TRUE(f.player->WaitCalls(3));
  EXPECT_EQ(f.player->Paths().back(), "6.mp4");
}

TEST(PlaylistTest, UnplayableItemsAreSkippedAfterTheirPause) {
  Fixture f;
  const auto ab = f.files.Make({"a.mp4", "b.mp4"});
  ASSERT_EQ(f.playlist.Set(ab, true, 6, 500), std::nullopt);
  f.player->Fail(true);
  ASSERT_EQ(f.playlist.Play(), std::nullopt);
  EXPECT_NE(f.Json().find(R"("error":"media_unreadable: a.mp4")"), std::string::npos) << f.Json();
  // Every item failing with the loop on: one retry every 1.5 s, round and round.
  for (size_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(f.WaitJson(n % 2 == 0 ? "media_unreadable: a.mp4" : "media_unreadable: b.mp4"));
    f.time.Advance(1400 * kNsPerMs);
    f.Settle();
    EXPECT_EQ(f.player->Calls().size(), n - 1);
    f.time.Advance(100 * kNsPerMs);
    ASSERT_TRUE(f.player->WaitCalls(n));
  }
  EXPECT_EQ(f.player->Paths(), (std::vector<std::string>{"a.mp4", "b.mp4", "a.mp4", "b.mp4"}));
  // A load that throws is one more unplayable item, not the end of the thread.
  ASSERT_TRUE(f.WaitJson("media_unreadable: b.mp4"));
  f.player->Throw(true);
  f.time.Advance(1500 * kNsPerMs);
  ASSERT_TRUE(f.player->WaitCalls(5));
  ASSERT_TRUE(f.WaitJson(R"("error":"boom: a.mp4")")) << f.Json();
  f.player->Throw(false);
  f.player->Fail(false);
  f.time.Advance(1500 * kNsPerMs);
  ASSERT_TRUE(f.player->WaitCalls(6));
  EXPECT_EQ(f.player->Paths().back(), "b.mp4");
}

TEST(PlaylistTest, AShrunkListGoesOnWithItsFirstItem) {
  Fixture f;
  const auto abc = f.files.Make({"a.mp4", "b.mp4", "c.mp4"});
  ASSERT_EQ(f.playlist.Set(abc, false, 6, 500), std::nullopt);
  ASSERT_EQ(f.playlist.Play(2), std::nullopt);
  ASSERT_EQ(f.playlist.Set({abc[0], abc[1]}, false, 6, 500), std::nullopt);
  EXPECT_NE(f.Json().find(R"("index":-1,"playing":true)"), std::string::npos) << f.Json();
  f.player->End();  // the running item, no longer in the list, ends
  ASSERT_TRUE(f.player->WaitCalls(2));
  EXPECT_EQ(f.player->Paths().back(), "a.mp4");
}

TEST(PlaylistTest, DisposeCancelsADueAdvance) {
  Fixture f;
  const auto files = f.files.Make({"a.png", "b.mp4"});
  ASSERT_EQ(f.playlist.Set(files, false, 1, 500), std::nullopt);
  ASSERT_EQ(f.playlist.Play(), std::nullopt);
  const int changes = f.changed;
  f.playlist.Dispose();
  EXPECT_FALSE(f.player->Subscribed());
  f.time.Advance(5 * platform::kNsPerSecond);
  f.Settle();
  EXPECT_EQ(f.player->Calls().size(), 1u);
  EXPECT_EQ(f.playlist.Play(), std::nullopt);  // nothing happens any more
  EXPECT_EQ(f.player->Calls().size(), 1u);
  EXPECT_EQ(f.changed, changes);
  f.playlist.Dispose();
}

TEST(PlaylistTest, DetachLeavesThePlayerAlone) {
  Fixture f;
  const auto a = f.files.Make({"a.mp4"});
  ASSERT_EQ(f.playlist.Set(a, false, 6, 500), std::nullopt);
  f.playlist.Detach();  // not playing: no event
  const int changes = f.changed;
  ASSERT_EQ(f.playlist.Play(), std::nullopt);
  f.playlist.Detach();
  EXPECT_EQ(f.changed, changes + 2);
  EXPECT_EQ(f.player->Stops(), 0);
  f.player->End();
  f.Settle();
  EXPECT_EQ(f.player->Calls().size(), 1u);
}

// A command that takes the player over detaches its list while the list's thread is inside the
// player's load of the next item: Detach returns only after that load, and nothing plays after it.
TEST(PlaylistTest, DetachWaitsForALoadInFlight) {
  Fixture f;
  const auto ab = f.files.Make({"a.mp4", "b.mp4"});
  ASSERT_EQ(f.playlist.Set(ab, true, 6, 0), std::nullopt);
  ASSERT_EQ(f.playlist.Play(), std::nullopt);
  f.player->Hold(true);
  f.player->End();
  ASSERT_TRUE(f.player->WaitCalls(2));  // the thread is inside Load("b.mp4")
  std::atomic<bool> detached{false};
  std::thread detach([&] {
    f.playlist.Detach();
    detached = true;
  });
  f.Settle();
  EXPECT_FALSE(detached) << "Detach returned while the list was still loading";
  f.player->Hold(false);
  detach.join();
  EXPECT_TRUE(f.WaitJson(R"("playing":false)")) << f.Json();
  f.player->End();
  f.Settle();
  EXPECT_EQ(f.player->Calls().size(), 2u);
}

// Two short clips and a picture on a real player: they play in order, the picture for its time.
TEST(PlaylistTest, PlaysFilesAndAPictureOnARealPlayer) {
  auto player = std::make_shared<MediaPlayer>(
      "Media 1", 320, 180, Rational{30, 1}, [] { return std::optional<std::string>(Ffmpeg()); }, false,
      MediaPlayer::Options{kProbeTimeoutMs});
  const std::string clip = AvMp4(0.5);
  const std::string picture = Media("frame0", ".png", {"-f", "lavfi", "-i", "color=blue:s=320x180", "-frames:v", "1"});
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> starts;  // file, ns
  player->SubscribeChanged([&] {
    const auto file = player->File();
    std::lock_guard lock(mu);
    if (file && (starts.empty() || starts.back().first != *file || player->State() == MediaState::Loading)) {
      starts.emplace_back(*file, platform::MonoNowNs());
    }
  });
  Playlist playlist("Media 1", player);
  ASSERT_EQ(playlist.Set({clip, clip, picture}, false, 1, 0), std::nullopt);
  const int64_t begin = platform::MonoNowNs();
  ASSERT_EQ(playlist.Play(), std::nullopt);
  const auto done = [&] { return platform::ToJson(playlist.ToJson()).find(R"("playing":false)") != std::string::npos; };
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done()) << platform::ToJson(playlist.ToJson());
  const int64_t end = platform::MonoNowNs();
  playlist.Dispose();
  player->Dispose();
  std::lock_guard lock(mu);
  std::vector<std::string> order;
  for (const auto& s : starts) {
    if (order.empty() || order.back() != s.first) order.push_back(s.first);
  }
  EXPECT_EQ(order, (std::vector<std::string>{clip, picture}));  // the same clip twice in a row, then the picture
  // Neither clip nor picture can end early: 2 x 0.5 s of clips and 1 s of picture.
  EXPECT_GE(end - begin, 1900 * kNsPerMs);
  int64_t picture_start = 0;
  for (const auto& s : starts) {
    if (s.first == picture) picture_start = s.second;
  }
  EXPECT_GE(picture_start - begin, 900 * kNsPerMs);
  EXPECT_GE(end - picture_start, 1000 * kNsPerMs);
}

}  // namespace
}  // namespace brenic::engine::media
