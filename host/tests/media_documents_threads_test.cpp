// The player sections over real players (ffmpeg probes a real file for the stinger).
#include "host/media_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "media/tests/media_fixture.h"
#include "output/encoder/ffmpeg_locator.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// Each player is 320x180 at 30 fps and finds ffmpeg through the locator with no explicit path;
// alpha is set only for the stinger.
std::shared_ptr<media::MediaPlayer> Player(const std::string& name, bool alpha = false) {
  return std::make_shared<media::MediaPlayer>(name, 320, 180, Rational{30, 1},
                                              [] { return output::ffmpeg::FfmpegLocator::Find(std::nullopt); }, alpha);
}

// The lookup returns a playlist only for the second player, so only that entry gains a "playlist"
// member; a null lookup leaves each entry as the player's own document.
TEST(MediaDocumentsTest, MediaListAddsTheBoundPlaylistOnly) {
  auto one = Player("Media 1");
  auto two = Player("Media 2");
  auto playlist = std::make_shared<media::Playlist>("Media 2", two);
  const json::array list = MediaJson({one, two}, [&](const media::MediaPlayer& player) {
    return &player == two.get() ? std::shared_ptr<const media::Playlist>(playlist) : nullptr;
  });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].as_object(), one->ToJson());
  EXPECT_FALSE(list[0].as_object().contains("playlist"));
  EXPECT_EQ(list[1].at("playlist"), json::value(playlist->ToJson()));
  EXPECT_EQ(MediaJson({one}, nullptr).size(), 1u);
  playlist->Dispose();
  one->Dispose();
  two->Dispose();
}

// The stinger section is null with no player and also with a player that has loaded nothing;
// autoplay is turned off so the loaded file stays paused.
TEST(MediaDocumentsTest, StingerIsNullWithoutAFileAndDescribesALoadedOne) {
  EXPECT_TRUE(StingerJson(nullptr, 500).is_null());
  auto stinger = Player("Stinger", true);
  stinger->SetAutoPlay(false);
  EXPECT_TRUE(StingerJson(stinger, 500).is_null());

  const std::string file = media::test_media::AvMp4(2);
  // A nullopt result means the load was accepted.
  ASSERT_EQ(stinger->Load(file, false, std::nullopt, 0, std::nullopt, 0), std::nullopt);
  const json::value doc = StingerJson(stinger, 750);
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> keys;
  for (const auto& member : doc.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "path", "durationMs", "cutMs", "state", "error"}));
  EXPECT_EQ(doc.at("file"), json::value(std::filesystem::path(file).filename().string()));
  EXPECT_EQ(doc.at("path"), json::value(*stinger->File()));
  // The two-second clip's duration must be within 100 ms and a whole number of milliseconds; cutMs
  // echoes the cut given to StingerJson.
  EXPECT_NEAR(doc.at("durationMs").as_double(), 2000, 100);
  EXPECT_EQ(doc.at("durationMs").as_double(), std::nearbyint(doc.at("durationMs").as_double()));
  EXPECT_EQ(doc.at("cutMs"), 750.0);
  EXPECT_EQ(doc.at("state"), "paused");
  EXPECT_TRUE(doc.at("error").is_null());
  stinger->Dispose();
}

}  // namespace
}  // namespace brenic::engine::host
