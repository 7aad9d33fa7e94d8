#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/media_player.h"
#include "media/tests/media_fixture.h"

namespace brenic::engine::media {
namespace {

using namespace test_media;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Our children named ffmpeg that are alive: listed under any of our threads, and still there
// (same name, our child) once the whole list is read, so one that was reaped meanwhile is not
// counted beside its successor.
std::vector<pid_t> FfmpegChildren() {
  std::set<pid_t> seen;
  const std::string tasks = "/proc/" + std::to_string(getpid()) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::istringstream children(ReadFile(tasks + "/" + e->d_name + "/children"));
      pid_t pid;
      while (children >> pid) seen.insert(pid);
    }
    closedir(dir);
  }
  std::vector<pid_t> alive;
  for (pid_t pid : seen) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (stat.find("(ffmpeg)") == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == getpid() && state != 'Z') alive.push_back(pid);
  }
  return alive;
}

// Four threads drive one player at random for a while: it never runs two ffmpegs, and none
// once disposed.
TEST(MediaPlayerThreadsTest, RandomOperationsNeverRunTwoDecoders) {
  const std::vector<std::string> files = {AvMp4(1), AvMp4(2), TextFile(), "/nonexistent/clip.mp4"};
  MediaPlayer player(
      "Media 1", 320, 180, {30, 1}, [] { return std::optional<std::string>(Ffmpeg()); }, false, {kProbeTimeoutMs});
  std::atomic<bool> stop{false};
  std::atomic<int> most{0};
  std::atomic<int64_t> changes{0};
  player.SubscribeChanged([&] { ++changes; });
  std::thread monitor([&] {
    while (!stop) {
      const int n = static_cast<int>(FfmpegChildren().size());
      if (n > most) most = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The render thread's view: read without the player's lock while the callers change it.
  std::atomic<bool> playhead_sane{true};
  std::thread reader([&] {
    while (!stop) {
      const MediaPlayer::Playhead head = player.PublishedPlayhead();
      if (!(head.Position >= 0 && head.Position < 1e6)) playhead_sane = false;
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      while (!stop) {
        try {
          switch (rng() % 11) {
            case 0:
              player.Load(files[rng() % files.size()], rng() % 2, rng() % 2 == 0, (rng() % 16) / 10.0,
                          rng() % 2 ? std::optional<double>(0.5 + (rng() % 4) * 0.5) : std::nullopt,
                          rng() % 2 ? 300 : 0);
              break;
            case 1:
              player.Play();
              break;
            case 2:
              player.Pause();
              break;
            case 3:
              player.Stop();
              break;
            case 4:
              player.Seek((rng() % 30) / 10.0);
              break;
            case 5:
              player.SetSpeed(0.5 + (rng() % 4) * 0.5);
              break;
            case 6:
              player.Eject();
              break;
            case 7:
              player.OnAir(rng() % 2);
              break;
            case 8:
              player.SetLoop(rng() % 2);
              break;
            case 9:
              (void)player.ToJson();
              break;
            default:
              (void)player.Position();
              break;
          }
        } catch (const std::exception&) {
          // "ffmpeg missing" and start failures are the callers' to answer
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  player.Dispose();
  stop = true;
  for (auto& c : callers) c.join();
  monitor.join();
  reader.join();
  EXPECT_TRUE(playhead_sane.load());
  EXPECT_LE(most.load(), 1);
  EXPECT_GT(changes.load(), 0);
  EXPECT_TRUE(FfmpegChildren().empty());
  EXPECT_EQ(player.SessionPid(), std::nullopt);
}

}  // namespace
}  // namespace brenic::engine::media
