// Recordings through the real ffmpeg, read back with ffprobe: every container and end.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "output/destinations/destination.h"
#include "output/destinations/recording_paths.h"
#include "output/destinations/tests/ts_fixture.h"
#include "platform/base/tests/eventually.h"
#include "output/encoder/tests/temp_dir.h"
#include "platform/base/numbers.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace std::chrono_literals;
using ::brenic::testing::Eventually;
namespace fs = std::filesystem;

// Children of this process whose command line holds text (the remuxer of one test).
std::vector<pid_t> ChildrenWith(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) {
      const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");  // empty once gone
      if (line.find(text) != std::string::npos) found.push_back(pid);
    }
  }
  return found;
}

struct Container {
  const char* name;
  const char* container;
  bool fragmented;
  int segment_minutes;
  bool survives_kill;  // a killed remuxer leaves a playable file
};

void PrintTo(const Container& c, std::ostream* os) { *os << c.name; }

enum class End { Stop, Recycle, KillRemuxer };

struct Param {
  Container c;
  End end;
};

std::string Name(const Param& p) {
  static const char* ends[] = {"Stop", "Recycle", "KillRemuxer"};
  return std::string(p.c.name) + "_" + ends[static_cast<int>(p.end)];
}
std::string ParamName(const ::testing::TestParamInfo<Param>& info) { return Name(info.param); }
void PrintTo(const Param& p, std::ostream* os) { *os << Name(p); }

class RecordTest : public ::testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() {
    fixture_dir_ = new TempDir();
    chunks_ = new std::vector<test_ts::Chunk>(test_ts::CutFile(test_ts::MakeTs(fixture_dir_->Path(), 8)));
  }
  static void TearDownTestSuite() {
    delete chunks_;
    delete fixture_dir_;
  }
  void Feed(Destination& d, int from, int to) {
    test_ts::Feed(*chunks_, from, to, 250, [&](const test_ts::Chunk& c) { d.Offer(c.Bytes, c.Key); });
  }
  // Everything offered so far has reached the remuxer.
  bool Drained(Destination& d, int to) {
    int64_t total = 0;
    for (const auto& c : *chunks_) total += c.Gop < to ? static_cast<int64_t>(c.Bytes->size()) : 0;
    return Eventually([&] { return d.BytesWritten() >= total * 9 / 10; });
  }

  static TempDir* fixture_dir_;
  static std::vector<test_ts::Chunk>* chunks_;
  TempDir dir_;
};

TempDir* RecordTest::fixture_dir_ = nullptr;
std::vector<test_ts::Chunk>* RecordTest::chunks_ = nullptr;

TEST_P(RecordTest, EveryFilePlaysAndIsListed) {
  const Param p = GetParam();
  OutputSpec spec;
  spec.Id = "rec";
  spec.FileBase = dir_ / "day 1/show 50%";
  spec.Container = p.c.container;
  spec.Fragmented = p.c.fragmented;
  spec.SegmentMinutes = p.c.segment_minutes;
  OutputOptions options;
  options.BackoffBaseMs = 200;
  auto log = std::make_shared<RollingLog>(dir_ / "ffmpeg.log");
  Destination d(spec, test_ts::Ffmpeg(), log, options);
  d.Start();
  ASSERT_TRUE(Eventually([&] { return d.Accepting(); }));
  Feed(d, 0, 4);
  ASSERT_TRUE(Eventually([&] { return d.State() == DestinationState::Connected; })) << ReadFile(dir_ / "ffmpeg.log");
  ASSERT_TRUE(Drained(d, 4)) << ReadFile(dir_ / "ffmpeg.log");
  switch (p.end) {
    case End::Stop: break;
    case End::Recycle:
      d.Recycle();
      ASSERT_TRUE(Eventually([&] { return d.Files().size() == 2 && d.Accepting(); }));
      break;
    case End::KillRemuxer: {
      // What ffmpeg has taken may still sit in its probe and output buffers: kill it once the
      // file itself holds the first groups.
      ASSERT_TRUE(Eventually([&] { return RecordingPaths::SizeOnDisk(d.Files()[0], p.c.segment_minutes > 0) > 100000; }));
      const auto pids = ChildrenWith("file:" + dir_.Path());
      ASSERT_EQ(pids.size(), 1u);
      kill(pids[0], SIGKILL);
      ASSERT_TRUE(Eventually([&] { return d.Files().size() == 2 && d.Accepting(); }));
      EXPECT_EQ(d.LastError(), "ffmpeg exit 137");
      break;
    }
  }
  Feed(d, 4, 8);
  ASSERT_TRUE(Drained(d, 8)) << ReadFile(dir_ / "ffmpeg.log");
  d.Stop();
  ASSERT_FALSE(d.Finishing());

  const auto files = d.Files();
  ASSERT_EQ(files.size(), p.end == End::Stop ? 1u : 2u);
  EXPECT_EQ(files[0], RecordingPaths::PathFor(spec, 0));
  if (files.size() == 2) {
    EXPECT_EQ(files[1], RecordingPaths::PathFor(spec, 1));
  }
  // What is on disk is exactly what the status lists, and its size.
  std::set<std::string> on_disk;
  int64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "day 1")) {
    on_disk.insert(e.path().string());
    bytes += static_cast<int64_t>(e.file_size());
  }
  std::set<std::string> listed;
  for (const auto& f : files) {
    std::string path = f;
    if (p.c.segment_minutes > 0) path.replace(path.find("%03d"), 4, "000");
    listed.insert(path);
  }
  EXPECT_EQ(on_disk, listed);
  EXPECT_EQ(d.Status().at("sizeMB").as_double(), platform::RoundHalfEven(bytes / 1048576.0, 2));

  // Part by part: the duration fed (4 s per part after an end, 8 s without), within a GOP.
  double total = 0;
  for (const auto& path : files) {
    std::string first = path;
    if (p.c.segment_minutes > 0) first.replace(first.find("%03d"), 4, "000");
    SCOPED_TRACE(first);
    const bool killed_part = p.end == End::KillRemuxer && path == files[0];
    const auto probe = test_ts::ProbeFile(first);
    if (killed_part && !p.c.survives_kill) {
      EXPECT_FALSE(probe.ok);  // faststart writes its index last
      continue;
    }
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.video, 1);
    EXPECT_EQ(probe.audio, 1);
    if (killed_part) {
      // The fragment or cluster being written is lost; what was complete plays.
      EXPECT_GE(test_ts::CountVideoFrames(first), 60);
      continue;
    }
    EXPECT_NEAR(probe.duration, files.size() == 1 ? 8.0 : 4.0, 1.0);
    total += probe.duration;
  }
  if (p.end != End::KillRemuxer) {
    EXPECT_NEAR(total, 8.0, 1.0);
  }
}

const Container kContainers[] = {
    {"FragmentedMp4", "mp4", true, 0, true}, {"FaststartMp4", "mp4", false, 0, false},
    {"Mkv", "mkv", true, 0, true},           {"FaststartMov", "mov", false, 0, false},
    {"FragmentedMov", "mov", true, 0, true}, {"SegmentedMp4", "mp4", true, 1, true},
    {"SegmentedMkv", "mkv", false, 1, true},
};

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (const auto& c : kContainers) {
    for (End e : {End::Stop, End::Recycle, End::KillRemuxer}) out.push_back({c, e});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Containers, RecordTest, ::testing::ValuesIn(AllParams()), ParamName);

// A recording that survives a kill writes every fragment or cluster as soon as it is complete,
// while ffmpeg still waits for more: killed at any moment, it keeps all but the piece it was
// filling (half a second).
class KillAnyTimeTest : public ::testing::TestWithParam<Container> {
 protected:
  TempDir dir_;
};

TEST_P(KillAnyTimeTest, EveryCompletePieceIsOnDiskBeforeTheKill) {
  const Container c = GetParam();
  const auto chunks = test_ts::CutFile(test_ts::MakeTs(dir_.Path(), 8));
  OutputSpec spec;
  spec.Id = "rec";
  spec.FileBase = dir_ / "show";
  spec.Container = c.container;
  spec.Fragmented = c.fragmented;
  spec.SegmentMinutes = c.segment_minutes;
  auto log = std::make_shared<RollingLog>(dir_ / "ffmpeg.log");
  Destination d(spec, test_ts::Ffmpeg(), log, OutputOptions{});
  d.Start();
  ASSERT_TRUE(Eventually([&] { return d.Accepting(); }));
  // Three seconds of media, then nothing more: 2.5 s of it are complete pieces.
  test_ts::Feed(chunks, 0, 3, 0, [&](const test_ts::Chunk& chunk) { d.Offer(chunk.Bytes, chunk.Key); });
  std::string first = RecordingPaths::PathFor(spec, 0);
  if (c.segment_minutes > 0) first.replace(first.find("%03d"), 4, "000");
  ASSERT_TRUE(Eventually([&] { return test_ts::CountVideoFrames(first) >= 72; })) << ReadFile(dir_ / "ffmpeg.log");
  const auto pids = ChildrenWith("file:" + dir_.Path());
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGKILL);
  ASSERT_TRUE(Eventually([&] { return d.Reconnects() == 1; }));
  d.Stop();
  EXPECT_GE(test_ts::CountVideoFrames(first), 72);
  EXPECT_EQ(d.Files(), std::vector<std::string>{RecordingPaths::PathFor(spec, 0)});  // the next part got nothing
}

INSTANTIATE_TEST_SUITE_P(Containers, KillAnyTimeTest,
                         ::testing::Values(kContainers[0], kContainers[2], kContainers[5], kContainers[6]),
                         [](const ::testing::TestParamInfo<Container>& info) { return std::string(info.param.name); });

TEST(RecordNoOverwriteTest, AnExistingFileIsNeverTouched) {
  TempDir dir;
  const std::string kept = dir.Write("show.mp4", "an older recording");
  dir.Write("show-p2.mp4", "another one");
  const auto chunks = test_ts::CutFile(test_ts::MakeTs(dir.Path(), 2));
  OutputSpec spec;
  spec.Id = "rec";
  spec.FileBase = dir / "show";
  spec.Fragmented = false;
  Destination d(spec, test_ts::Ffmpeg(), nullptr, OutputOptions{});
  d.Start();
  ASSERT_TRUE(Eventually([&] { return d.Accepting(); }));
  test_ts::Feed(chunks, 0, 2, 0, [&](const test_ts::Chunk& c) { d.Offer(c.Bytes, c.Key); });
  ASSERT_TRUE(Eventually([&] { return d.BytesWritten() > 0; }));
  d.Stop();
  EXPECT_EQ(ReadFile(kept), "an older recording");
  EXPECT_EQ(ReadFile(dir / "show-p2.mp4"), "another one");
  ASSERT_EQ(d.Files(), std::vector<std::string>{dir / "show-p3.mp4"});
  EXPECT_TRUE(test_ts::ProbeFile(dir / "show-p3.mp4").ok);
  EXPECT_EQ(d.LastError(), std::nullopt);
}

TEST(RecordSlowStartTest, ARemuxerSlowToReadItsFirstBytesIsNotKilled) {
  // ffmpeg starved of CPU: nothing read for longer than the stall limit after its start.
  TempDir dir;
  const std::string slow = dir.Write("slow-ffmpeg", "#!/bin/sh\nsleep 12\nexec '" + test_ts::Ffmpeg() + "' \"$@\"\n", 0755);
  const auto chunks = test_ts::CutFile(test_ts::MakeTs(dir.Path(), 8));
  OutputSpec spec;
  spec.Id = "rec";
  spec.FileBase = dir / "show";
  spec.Fragmented = false;
  OutputOptions options;
  options.StallKillMs = 10000;
  auto log = std::make_shared<RollingLog>(dir / "ffmpeg.log");
  Destination d(spec, slow, log, options);
  d.Start();
  ASSERT_TRUE(Eventually([&] { return d.Accepting(); }));
  test_ts::Feed(chunks, 0, 8, 250, [&](const test_ts::Chunk& c) { d.Offer(c.Bytes, c.Key); });
  int64_t total = 0;
  for (const auto& c : chunks) total += static_cast<int64_t>(c.Bytes->size());
  ASSERT_GT(total, 4 * 65536);  // enough to fill the pipe while nothing reads it
  // As in Drained: all but the odd chunk the queue may still hold.
  ASSERT_TRUE(Eventually([&] { return d.BytesWritten() >= total * 9 / 10; }, 180s))
      << d.BytesWritten() << " of " << total << "\n" << ReadFile(dir / "ffmpeg.log");
  d.Stop();
  ASSERT_FALSE(d.Finishing());
  EXPECT_EQ(d.StallKills(), 0);
  EXPECT_EQ(d.LastError(), std::nullopt) << ReadFile(dir / "ffmpeg.log");
  ASSERT_EQ(d.Files(), std::vector<std::string>{dir / "show.mp4"});
  const auto probe = test_ts::ProbeFile(dir / "show.mp4");
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.video, 1);
  EXPECT_EQ(probe.audio, 1);
  EXPECT_NEAR(probe.duration, 8.0, 1.0);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
