/*
 * Drives a real MediaPlayer with fixture files and a real ffmpeg, checking its transport (load,
 * cue, play, pause, stop, seek, speed, loop, eject), its events, its published playhead, its load
 * refusals and its JSON. Each test builds a Player bundle: Events records Changed and Ended
 * notifications in arrival order, and a RingWatcher reads the frame codes shown on the player's
 * video ring, so a test can wait for a given frame to appear. Events waits on a condition variable
 * fed by the player's callbacks and gives up after 60 s.
 */
#include "media/media_player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "media/tests/media_fixture.h"
#include "media/tests/ring_watcher.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::media {
namespace {

using namespace test_media;

// Changed and Ended in the order they came.
struct Events {
  // Subscribing in the constructor records events from construction on; the handlers may run on
  // the player's own threads, hence the mutex.
  explicit Events(MediaPlayer& player) {
    player.SubscribeChanged([this] { Add("changed"); });
    player.SubscribeEnded([this] { Add("ended"); });
  }
  void Add(const char* e) {
    std::lock_guard lock(mu);
    list.push_back(e);
    cv.notify_all();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Returns the events so far and empties the list, so each check sees only what happened since
    // the previous Take.
    return std::exchange(list, {});
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock lock(mu);
    // Waits until the event is in the list, that is, seen since the last Take, giving up after 60
    // s and returning false.
    return cv.wait_for(lock, std::chrono::seconds(60),
                       [&] { return std::find(list.begin(), list.end(), e) != list.end(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> list;
};

MediaPlayer::FfmpegPathProvider Provider(std::optional<std::string> path = Ffmpeg()) {
  // The path is captured by value, so every call of the provider gives the same answer; a nullopt
  // path stands for an ffmpeg that cannot be found.
  return [path] { return path; };
}

struct Player {
  // The player's canvas matches the fixtures, 320x180 at 30/1, and its probe deadline is the
  // test's longer kProbeTimeoutMs.
  explicit Player(MediaPlayer::FfmpegPathProvider provider = Provider())
      : player("Media 1", 320, 180, {30, 1}, std::move(provider), false, {kProbeTimeoutMs}),
        events(player),
        ring(player.Video()->Ring(), player.Video()->Format()) {}
  // Members are built in declaration order: player first, since events subscribes to it and ring
  // watches its video ring and format.
  MediaPlayer player;
  Events events;
  RingWatcher ring;
};

bool Seen(const std::vector<int64_t>& codes, int64_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST(MediaPlayerTest, CuePlayEndAndPlayAgain) {
  Player p;
  const std::string file = AvMp4(1);
  // With the first flag false the file is cued paused at 0, raising one Changed; the second Play
  // below adds no event.
  EXPECT_EQ(p.player.Load(file, false, std::nullopt, 0, std::nullopt, 0), std::nullopt);
  EXPECT_EQ(p.player.State(), MediaState::Paused);
  EXPECT_EQ(p.events.Take(), std::vector<std::string>{"changed"});
  ASSERT_TRUE(p.ring.WaitFor([](const auto& c) { return Seen(c, 0); }));  // the cued first frame
  EXPECT_EQ(p.player.Position(), 0);

  EXPECT_EQ(p.player.Play(), std::nullopt);
  EXPECT_EQ(p.player.State(), MediaState::Playing);
  EXPECT_EQ(p.player.Play(), std::nullopt);  // already playing: no event
  ASSERT_TRUE(p.events.WaitFor("ended"));
  EXPECT_EQ(p.events.Take(), (std::vector<std::string>{"changed", "changed", "ended"}));
  EXPECT_EQ(p.player.State(), MediaState::Ended);
  EXPECT_NEAR(p.player.Position(), p.player.Info()->Duration, 1e-9);
  EXPECT_EQ(p.player.Remaining(), 0);
  // A 1-s clip at 30 fps holds frames 0..29, so code 29 is its last frame.
  EXPECT_TRUE(p.ring.WaitFor([](const auto& c) { return Seen(c, 29); }));

  // Play after the end starts over: the clip shows again before its last frame (a restart at the
  // end would show that frame only).
  const size_t before = p.ring.Count();
  EXPECT_EQ(p.player.Play(), std::nullopt);
  EXPECT_EQ(p.player.State(), MediaState::Playing);
  // Only codes shown after the restart count: one below 29 shows the clip started over rather than
  // resting on its end.
  ASSERT_TRUE(p.ring.WaitFor([&](const auto& c) {
    return std::any_of(c.begin() + static_cast<std::ptrdiff_t>(before), c.end(), [](int64_t x) { return x < 29; });
  }));
}

// The playhead the render thread reads without the lock tells the same as the locked getters.
TEST(MediaPlayerTest, PublishedPlayheadFollowsTheTransport) {
  Player p;
  // Plays counts the Play calls: 0 before any, 1 after the first, 2 after the replay below.
  EXPECT_EQ(p.player.PublishedPlayhead().Plays, 0u);
  ASSERT_EQ(p.player.Load(AvMp4(1), false, std::nullopt, 0.5, std::nullopt, 0), std::nullopt);
  auto head = p.player.PublishedPlayhead();
  EXPECT_EQ(head.Position, p.player.Position());
  EXPECT_NEAR(head.Position, 0.5, 1e-9);
  EXPECT_FALSE(head.Ended);
  EXPECT_EQ(head.Plays, 0u);

  ASSERT_EQ(p.player.Play(), std::nullopt);
  EXPECT_EQ(p.player.PublishedPlayhead().Plays, 1u);
  ASSERT_TRUE(p.events.WaitFor("ended"));
  head = p.player.PublishedPlayhead();
  EXPECT_TRUE(head.Ended);
  EXPECT_EQ(head.Position, p.player.Position());
  // At the end the published position equals the file's duration, as the locked getter reports.
  EXPECT_NEAR(head.Position, p.player.Info()->Duration, 1e-9);

  // Stop cues the start: no longer ended. A paused play keeps its position.
  const auto shown_after = [&](size_t from, auto pred) {
    return p.ring.WaitFor([&](const auto& c) {
      // The from <= c.size() guard keeps the iterator offset within the codes.
      return from <= c.size() && std::any_of(c.begin() + static_cast<std::ptrdiff_t>(from), c.end(), pred);
    });
  };
  const size_t before_stop = p.ring.Count();
  ASSERT_EQ(p.player.Stop(), std::nullopt);
  head = p.player.PublishedPlayhead();
  EXPECT_FALSE(head.Ended);
  EXPECT_EQ(head.Position, 0);
  // The cued start (the first play began at 0.5 s and showed no frame 0), then any frame past it:
  // the watcher skips frames on a loaded machine, as the render side may.
  ASSERT_TRUE(shown_after(before_stop, [](int64_t x) { return x == 0; }));
  const size_t before = p.ring.Count();
  ASSERT_EQ(p.player.Play(), std::nullopt);
  EXPECT_EQ(p.player.PublishedPlayhead().Plays, 2u);
  // A code above 0 after the replay shows the picture moved on from the cued start.
  ASSERT_TRUE(shown_after(before, [](int64_t x) { return x > 0; }));
  ASSERT_EQ(p.player.Pause(), std::nullopt);
  head = p.player.PublishedPlayhead();
  // Pause keeps the position, so the published value is past 0 and equals the locked getter.
  EXPECT_GT(head.Position, 0);
  EXPECT_EQ(head.Position, p.player.Position());

  p.player.Eject();
  head = p.player.PublishedPlayhead();
  // After Eject the published playhead is back at 0 and not ended.
  EXPECT_EQ(head.Position, 0);
  EXPECT_FALSE(head.Ended);
}

TEST(MediaPlayerTest, ALoopFromAStartPointGoesOnFromZero) {
  Player p;
  // Looping is on and the start is 0.5 s, which at 30 fps is frame 15, hence the lower bound
  // checked over the first pass.
  EXPECT_EQ(p.player.Load(AvMp4(1), true, true, 0.5, std::nullopt, 0), std::nullopt);
  EXPECT_TRUE(p.player.Loop());
  // 15..29 of the first pass, then the whole clip again: the first code below its predecessor
  // starts the second pass (before the first frame, the cleared picture carries no code).
  const auto second_pass = [](const std::vector<int64_t>& c) {
    int64_t last = -1;
    for (auto it = c.begin(); it != c.end(); ++it) {
      // Negative codes come from the cleared picture and are skipped without touching last.
      if (*it < 0) continue;
      // The first code below its predecessor, for example 0 after 29, marks the start of the
      // second pass.
      if (*it < last) return it;
      last = *it;
    }
    return c.end();
  };
  ASSERT_TRUE(p.ring.WaitFor([&](const auto& c) { return second_pass(c) != c.end(); }));
  const std::vector<int64_t> codes = p.ring.Codes();
  for (auto it = codes.begin(); it != second_pass(codes); ++it) {
    if (*it >= 0) {
      EXPECT_GE(*it, 15);
    }
  }
  EXPECT_EQ(p.player.State(), MediaState::Playing);
  const auto events = p.events.Take();
  // Wrapping round the loop raises no Ended.
  EXPECT_EQ(std::count(events.begin(), events.end(), "ended"), 0);
}

TEST(MediaPlayerTest, SeekSpeedAndTheirLimits) {
  Player p;
  // With no file every transport call is refused with media_empty, while SetSpeed is accepted and
  // kept.
  EXPECT_EQ(p.player.Seek(1), "media_empty");
  EXPECT_EQ(p.player.Pause(), "media_empty");
  EXPECT_EQ(p.player.Stop(), "media_empty");
  EXPECT_EQ(p.player.Play(), "media_empty");
  EXPECT_EQ(p.player.SetSpeed(0.5), std::nullopt);  // kept for the next file
  EXPECT_EQ(p.player.Speed(), 0.5);
  // 0.05 lies below the accepted range, 2.0000001 just above the accepted 2, and NaN fails every
  // comparison; each is refused with out_of_range and raises no event.
  for (double bad : {0.05, 2.0000001, std::nan("")}) EXPECT_EQ(p.player.SetSpeed(bad), "out_of_range") << bad;
  EXPECT_TRUE(p.events.Take().empty());

  const std::string file = AvMp4(2);
  EXPECT_EQ(p.player.Load(file, false, std::nullopt, 12.5, 3.0, 0), std::nullopt);  // speed 3 ignored
  EXPECT_EQ(p.player.Speed(), 0.5);
  const double duration = p.player.Info()->Duration;
  // A start of 12.5 s in a 2-s file is held 0.04 s before the end; Seek(100) lands on the same
  // spot and a negative seek is held at 0.
  EXPECT_NEAR(p.player.Position(), duration - 0.04, 1e-9);
  EXPECT_EQ(p.player.Seek(100), std::nullopt);
  EXPECT_EQ(p.player.State(), MediaState::Paused);
  EXPECT_NEAR(p.player.Position(), duration - 0.04, 1e-9);
  EXPECT_EQ(p.player.Seek(-3), std::nullopt);
  EXPECT_EQ(p.player.Position(), 0);
  p.events.Take();
  EXPECT_EQ(p.player.SetSpeed(0.5), std::nullopt);  // the same speed: no event
  EXPECT_TRUE(p.events.Take().empty());
  EXPECT_EQ(p.player.SetSpeed(2), std::nullopt);
  EXPECT_EQ(p.player.Speed(), 2);
  // Changing the speed while paused does not start playback.
  EXPECT_EQ(p.player.State(), MediaState::Paused);
  EXPECT_EQ(p.player.Pause(), std::nullopt);  // not playing: nothing
  // Of all the calls since the last Take, only the speed change raised Changed.
  EXPECT_EQ(p.events.Take(), std::vector<std::string>{"changed"});

  // Stop cues the first frame again.
  EXPECT_EQ(p.player.Seek(1), std::nullopt);
  EXPECT_EQ(p.player.Stop(), std::nullopt);
  EXPECT_EQ(p.player.Position(), 0);
  EXPECT_EQ(p.player.State(), MediaState::Paused);
}

TEST(MediaPlayerTest, LoadFailuresLeaveThePlayingFileAlone) {
  Player p;
  TempDir dir;
  const std::string file = AvMp4(2);
  EXPECT_EQ(p.player.Load(file, true, true, 0, std::nullopt, 0), std::nullopt);
  p.events.Take();
  const auto session = p.player.SessionPid();
  ASSERT_TRUE(session.has_value());

  // Nothing changes and nothing is raised.
  EXPECT_EQ(p.player.Load(dir.Path() + "/missing.mp4", true, std::nullopt, 0, std::nullopt, 0), "file_not_found");
  EXPECT_EQ(p.player.Load(dir.Path(), true, std::nullopt, 0, std::nullopt, 0), "file_not_found");
  EXPECT_EQ(p.player.Load("", true, std::nullopt, 0, std::nullopt, 0), "file_not_found");
  EXPECT_TRUE(p.events.Take().empty());
  EXPECT_EQ(p.player.State(), MediaState::Playing);

  // Unreadable: Error with the probe's words, the old session still publishing.
  EXPECT_EQ(p.player.Load(TextFile(), true, std::nullopt, 0, std::nullopt, 0), "media_unreadable");
  // A file that exists but cannot be probed puts the player in Error with the probe's message, yet
  // File and SessionPid still name the earlier file and its session.
  EXPECT_EQ(p.player.State(), MediaState::Error);
  EXPECT_EQ(p.player.LastError(), TextFile() + ": Invalid data found when processing input");
  EXPECT_EQ(p.events.Take(), std::vector<std::string>{"changed"});
  EXPECT_EQ(p.player.File(), file);
  EXPECT_EQ(p.player.SessionPid(), session);
  // An MP4 cut before its index: the probe says so.
  std::ifstream in(AvMp4(1), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string cut = dir.Path() + "/cut.mp4";
  // Keeping only the first half of the bytes gives an MP4 the probe refuses.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_EQ(p.player.Load(cut, true, std::nullopt, 0, std::nullopt, 0), "media_unreadable");
  EXPECT_EQ(p.player.LastError(), cut + ": Invalid data found when processing input") << *p.player.LastError();
  EXPECT_EQ(p.player.SessionPid(), session);
  // Text named like a picture: ffprobe takes it for a PNG by its name, its decoder does not.
  const std::string fake_png = dir.Path() + "/notpic.png";
  std::ofstream(fake_png) << "hello, this is text\n";
  const auto refusal = p.player.LoadWithReason(fake_png, true, std::nullopt, 0, std::nullopt, 0);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Code, "media_unreadable");
  EXPECT_NE(refusal->Message.value_or("").find("Invalid PNG signature"), std::string::npos)
      << refusal->Message.value_or("(none)");
  // LoadWithReason hands back the same message that LastError now holds.
  EXPECT_EQ(p.player.LastError(), refusal->Message);
  EXPECT_EQ(p.player.File(), file);
  EXPECT_EQ(p.player.SessionPid(), session);
  // A refusal that set no error says so, whatever the player's last error still holds.
  const auto missing = p.player.LoadWithReason(dir.Path(), true, std::nullopt, 0, std::nullopt, 0);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Code, "file_not_found");
  // A file_not_found refusal carries no message even though LastError still holds the earlier
  // probe error.
  EXPECT_EQ(missing->Message, std::nullopt);
  EXPECT_TRUE(p.player.LastError().has_value());
  const size_t seen = p.ring.Count();
  // Five more frames on the ring show the first session still publishing after all the refusals.
  EXPECT_TRUE(p.ring.WaitFor([&](const auto& c) { return c.size() >= seen + 5; }));
}

TEST(MediaPlayerTest, AnFfmpegThatCannotStartEndsInError) {
  TempDir dir;
  std::string probe = Ffmpeg();
  probe.replace(probe.rfind('/') + 1, std::string::npos, "ffprobe");
  // The real ffprobe is linked next to a zero-byte executable named ffmpeg, so probing succeeds
  // but starting the decoder fails with Exec format error, reported as ffmpeg_missing in the Error
  // state.
  ASSERT_EQ(symlink(probe.c_str(), (dir.Path() + "/ffprobe").c_str()), 0);
  const std::string empty = dir.Path() + "/ffmpeg";
  std::ofstream(empty).close();
  chmod(empty.c_str(), 0755);
  {
    Player p(Provider(empty));
    EXPECT_EQ(p.player.Load(AvMp4(1), true, std::nullopt, 0, std::nullopt, 0), "ffmpeg_missing");
    EXPECT_EQ(p.player.State(), MediaState::Error);
    EXPECT_NE(p.player.LastError()->find("Exec format error"), std::string::npos) << *p.player.LastError();
    EXPECT_EQ(p.events.Take(), std::vector<std::string>{"changed"});
  }
  {
    // With no ffmpeg path at all the load is refused before the state changes: the player stays
    // Empty and raises no event.
    Player p(Provider(std::nullopt));
    EXPECT_EQ(p.player.Load(AvMp4(1), true, std::nullopt, 0, std::nullopt, 0), "ffmpeg_missing");
    EXPECT_EQ(p.player.State(), MediaState::Empty);
    EXPECT_TRUE(p.events.Take().empty());
  }
}

TEST(MediaPlayerTest, PositionWithinTheFile) {
  struct Case {
    double raw, duration;
    bool loop;
    double want;
  };
  const Case cases[] = {
      {25, 10, true, 5}, {25, 10, false, 10},          {100, 0, false, 100}, {-0.0, 10, false, 0},
      {-1, 10, true, 0}, {std::nan(""), 10, false, 0}, {9.5, 10, true, 9.5},
  };
  for (const Case& c : cases) {
    const double got = MediaPlayer::PositionWithin(c.raw, c.duration, c.loop);
    EXPECT_EQ(got, c.want) << c.raw << " of " << c.duration;
    // The sign bit is checked as well, since -0.0 compares equal to 0 and would pass the first
    // check.
    EXPECT_FALSE(std::signbit(got));
  }
}

TEST(MediaPlayerTest, EmptyPlayerJsonAndOnAir) {
  MediaPlayer player("Media 2", 320, 180, {30, 1}, Provider(), false, {kProbeTimeoutMs});
  // An empty player reports null for file, path, duration and the stream fields, with speed 1 and
  // both autoPlay and autoPause on.
  EXPECT_EQ(platform::ToJson(player.ToJson()),
            R"({"name":"Media 2","file":null,"path":null,"state":"empty","error":null,"position":0,)"
            R"("duration":null,"remaining":0,"loop":false,"speed":1,"autoPlay":true,"autoPause":true,)"
            R"("video":null,"audio":null,"w":null,"h":null})");
  player.OnAir(true);  // nothing to play
  EXPECT_EQ(player.State(), MediaState::Empty);

  EXPECT_EQ(player.Load(AvMp4(2), false, std::nullopt, 1.125, std::nullopt, 0), std::nullopt);
  player.SetAutoPlay(false);
  // With autoPlay off, going on air leaves the cued file paused; with it on, on air plays and off
  // air pauses.
  player.OnAir(true);
  EXPECT_EQ(player.State(), MediaState::Paused);
  player.SetAutoPlay(true);
  player.OnAir(true);
  EXPECT_EQ(player.State(), MediaState::Playing);
  player.OnAir(false);
  EXPECT_EQ(player.State(), MediaState::Paused);
  const boost::json::object json = player.ToJson();
  // The file field holds only the name after the last slash.
  EXPECT_EQ(json.at("file").as_string(), AvMp4(2).substr(AvMp4(2).rfind('/') + 1));
  EXPECT_EQ(json.at("state").as_string(), "paused");
  EXPECT_EQ(json.at("w").as_int64(), 320);
  EXPECT_EQ(json.at("video").as_bool(), true);
  const double position = json.at("position").as_double();
  // The position is reported rounded to hundredths: a start of 1.125 must come back with at most
  // two decimals.
  EXPECT_EQ(position, std::round(position * 100) / 100);
  player.Eject();
  EXPECT_EQ(player.State(), MediaState::Empty);
  EXPECT_EQ(player.File(), std::nullopt);
}

}  // namespace
}  // namespace brenic::engine::media
