// The output manager with real remuxers: an encoder run that dies mid-stream leaves every
// recording's first part playable and the next part starts; Dispose finalises every file.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <sstream>
#include <functional>
#include <thread>

#include "output/destinations/tests/ts_fixture.h"
#include "platform/base/tests/eventually.h"
#include "output/encoder/tests/temp_dir.h"
#include "output/manager/output_manager.h"
#include "output/manager/tests/ts_run.h"
#include "platform/base/tests/beside_test_program.h"
#include "platform/process/child_process.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace std::chrono_literals;
using ::brenic::testing::Eventually;

// An encoder run that offers a ready-made stream chunk by chunk and calls a hook before one of
// them, then runs until stopped.
class HookedRun final : public IEncoderRun {
 public:
  HookedRun(const EncoderSessionSetup& setup, const std::vector<test_ts::Chunk>& chunks, size_t hook_at,
            std::function<void()> hook)
      : setup_(setup), chunks_(chunks), hook_at_(hook_at), hook_(std::move(hook)) {}
  bool Run() override {
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (i == hook_at_) hook_();
      setup_.Fanout({chunks_[i].Bytes, chunks_[i].Key});
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return true;
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  std::optional<std::string> Error() const override { return std::nullopt; }
  int64_t OutputBytes() const override { return 1; }

 private:
  const EncoderSessionSetup setup_;
  const std::vector<test_ts::Chunk>& chunks_;
  const size_t hook_at_;
  const std::function<void()> hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

// A manager whose probe found libx264, logging into dir.
OutputManagerSetup Libx264Setup(const TempDir& dir) {
  OutputManagerSetup setup;
  setup.LogPath = dir / "ffmpeg.log";
  setup.ProbeEncoders = [](bool) {
    ProbeResult r;
    r.Name = "libx264";
    r.Ok = true;
    return std::vector<ProbeResult>{r};
  };
  setup.FfmpegVersion = [] { return std::string("test"); };
  return setup;
}

TEST(ManagerMediaTest, AnOutputStartedMidGroupBeginsAtItsKeyFrameWithNothingLostOrDoubled) {
  TempDir dir;
  const auto chunks = test_ts::CutFile(test_ts::MakeTs(dir.Path(), 4));
  // The start falls on the second chunk after the key chunk of a group in the middle.
  size_t key_at = 0;
  int keys = 0;
  for (size_t i = 0; i < chunks.size() && keys < 3; ++i) {
    if (chunks[i].Key && ++keys == 3) key_at = i;
  }
  ASSERT_GT(key_at, 0u);
  ASSERT_FALSE(chunks[key_at + 1].Key);
  const size_t start_at = key_at + 2;
  int64_t expected = 0;  // from that group's key chunk to the end
  for (size_t i = key_at; i < chunks.size(); ++i) expected += static_cast<int64_t>(chunks[i].Bytes->size());

  OutputManager* manager = nullptr;
  OutputManagerSetup setup = Libx264Setup(dir);
  setup.MakeRun = [&](const EncoderSessionSetup& s) -> std::shared_ptr<IEncoderRun> {
    return std::make_shared<HookedRun>(s, chunks, start_at, [&] { manager->StartOutput("late"); });
  };
  OutputManager m(setup);
  manager = &m;
  OutputSpec keep;  // keeps the encoder running from the first chunk on
  keep.Id = "keep";
  keep.FileBase = dir / "keep";
  m.Add(keep);
  OutputSpec late = keep;
  late.Id = "late";
  late.FileBase = dir / "late";
  m.Add(late);
  m.StartOutput("keep");
  ASSERT_TRUE(Eventually([&] { return m.Get("late")->BytesWritten() >= expected; }, 180s));
  m.Dispose();
  EXPECT_EQ(m.Get("late")->BytesWritten(), expected);
}

TEST(ManagerMediaTest, EncoderDeathMidStreamThenDisposeLeavesEveryFilePlayable) {
  // Each step waits on the remuxers' progress; on a loaded machine five ffmpeg start-ups alone can
  // take tens of seconds, so every wait is generous and run 1's own waits are checked in turn.
  constexpr auto kSlow = 180s;
  TempDir dir;
  const auto chunks = test_ts::CutFile(test_ts::MakeTs(dir.Path(), 10));
  OutputManager* manager = nullptr;
  std::atomic<int> runs{0};
  auto all_fed = [&] {
    for (const auto& d : manager->All()) {
      if (d->Files().size() != 2 || !d->Accepting()) return false;
    }
    return true;
  };
  auto all_accepting = [&] {
    for (const auto& d : manager->All()) {
      if (!d->Accepting()) return false;
    }
    return true;
  };
  OutputManagerSetup setup = Libx264Setup(dir);
  // What run 1 offers: groups 0-3 and three chunks of group 4; run 2: groups 5-9.
  int64_t first = 0, total = 0;
  size_t extra = 0;
  bool keyed = false;  // outputs drop what comes before the first keyframe
  for (const auto& c : chunks) {
    keyed = keyed || c.Key;
    if (!keyed) continue;
    const bool in_first = c.Gop < 4 || (c.Gop == 4 && extra++ < 3);
    if (in_first) first += static_cast<int64_t>(c.Bytes->size());
    if (in_first || c.Gop >= 5) total += static_cast<int64_t>(c.Bytes->size());
  }
  auto all_wrote = [&](int64_t bytes) {
    return [&, bytes] {
      return Eventually([&] {
        for (const auto& d : manager->All()) {
          if (d->BytesWritten() < bytes) return false;
        }
        return true;
      }, kSlow);
    };
  };
  std::atomic<bool> run1_accepted{false}, run1_wrote{false};
  setup.MakeRun = [&](const EncoderSessionSetup& s) -> std::shared_ptr<IEncoderRun> {
    if (runs++ == 0) {
      return std::make_shared<TsRun>(s, chunks, 0, 4, 3, false,
                                     [&] { run1_accepted = Eventually(all_accepting, kSlow); },
                                     [&, wrote = all_wrote(first)] { run1_wrote = wrote(); });
    }
    return std::make_shared<TsRun>(s, chunks, 5, 10, 0, true, [&] { Eventually(all_fed, kSlow); }, nullptr);
  };
  OutputManager m(std::move(setup));
  manager = &m;
  struct Kind {
    const char* id;
    const char* container;
    bool fragmented;
    int segments;
  };
  const Kind kinds[] = {{"fmp4", "mp4", true, 0}, {"faststart", "mp4", false, 0}, {"mkv", "mkv", true, 0},
                        {"mov", "mov", false, 0}, {"segments", "mp4", true, 1}};
  for (const auto& k : kinds) {
    OutputSpec spec;
    spec.Id = k.id;
    spec.FileBase = dir / (std::string("rec/") + k.id);
    spec.Container = k.container;
    spec.Fragmented = k.fragmented;
    spec.SegmentMinutes = k.segments;
    m.Add(spec);
  }
  for (const auto& k : kinds) m.StartOutput(k.id);
  // Run 1 waits up to kSlow for the remuxers to accept and again for them to write what it fed.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }, 2 * kSlow + 60s)) << ReadFile(dir / "ffmpeg.log");
  ASSERT_TRUE(run1_accepted.load()) << "run 1: a remuxer never accepted";
  ASSERT_TRUE(run1_wrote.load()) << "run 1: a remuxer never wrote what was fed\n" << ReadFile(dir / "ffmpeg.log");

  ASSERT_TRUE(Eventually(all_fed, kSlow));
  // Every remuxer has taken all that was fed; then shut down.
  ASSERT_TRUE(all_wrote(total)()) << ReadFile(dir / "ffmpeg.log");
  m.Dispose();

  for (const auto& d : m.All()) {
    SCOPED_TRACE(d->Spec().Id);
    EXPECT_FALSE(d->Finishing());
    const auto files = d->Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[1].find("-p2"), std::string::npos);
    double total = 0;
    for (std::string path : files) {
      if (d->Spec().SegmentMinutes > 0) path.replace(path.find("%03d"), 4, "000");
      const auto probe = test_ts::ProbeFile(path);
      ASSERT_TRUE(probe.ok) << path << ": " << probe.error;
      EXPECT_EQ(probe.video, 1);
      EXPECT_EQ(probe.audio, 1);
      total += probe.duration;
    }
    // Fed: groups 0-3 and part of 4, then 5-9: between 9 and 10 s, within a group.
    EXPECT_NEAR(total, 9.5, 1.0);
  }
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg

namespace brenic::engine::output::ffmpeg {
namespace {

// The driver engine's remuxer pids once it printed "ready".
std::vector<pid_t> StartDriver(const std::shared_ptr<platform::ChildProcess>& driver) {
  platform::UniqueFd out = driver->TakeStdout();
  std::string line;
  char c;
  while (::read(out.Get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  std::vector<pid_t> pids;
  std::istringstream words(line);
  std::string word;
  words >> word;
  EXPECT_EQ(word, "ready");
  for (pid_t pid; words >> pid;) pids.push_back(pid);
  return pids;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ManagerShutdownTest, SigtermFinalisesEveryFileAndLeavesNoRemuxer) {
  TempDir dir;
  const std::string ts = test_ts::MakeTs(dir.Path(), 30);
  platform::SpawnOptions o;
  o.capture_stderr = false;
  auto driver = platform::ChildProcess::Spawn(BRENIC_OUTPUT_DRIVER, {dir.Path(), ts}, o);
  const auto pids = StartDriver(driver);
  ASSERT_EQ(pids.size(), 4u);
  ::kill(driver->Pid(), SIGTERM);
  EXPECT_EQ(driver->WaitExit(60000), 0);
  for (pid_t pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  for (const char* name : {"fmp4.mp4", "faststart.mp4", "mkv.mkv", "mov.mov"}) {
    const auto probe = test_ts::ProbeFile(dir / (std::string("rec/") + name));
    EXPECT_TRUE(probe.ok) << name << ": " << probe.error;
    EXPECT_EQ(probe.video, 1) << name;
  }
}

TEST(ManagerShutdownTest, RemuxersOfAKilledEngineFinishTheirFilesAlone) {
  TempDir dir;
  const std::string ts = test_ts::MakeTs(dir.Path(), 30);
  platform::SpawnOptions o;
  o.capture_stderr = false;
  auto driver = platform::ChildProcess::Spawn(BRENIC_OUTPUT_DRIVER, {dir.Path(), ts}, o);
  const auto pids = StartDriver(driver);
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_EQ(driver->KillTree(), 137);  // the driver's own group: each remuxer has its own
  for (pid_t pid : pids) EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << pid;
  // Even the faststart files: stdin reached EOF, so each remuxer wrote its index.
  for (const char* name : {"fmp4.mp4", "faststart.mp4", "mkv.mkv", "mov.mov"}) {
    const auto probe = test_ts::ProbeFile(dir / (std::string("rec/") + name));
    EXPECT_TRUE(probe.ok) << name << ": " << probe.error;
    EXPECT_EQ(probe.video, 1) << name;
    EXPECT_GT(probe.duration, 0.5) << name;
  }
}

// A recording that fails on a small disk of its own (see the driver): how it ends, what it lists
// and what stays playable, per container. The driver mounts a tmpfs in a mount namespace of its
// own, which needs root (as CI runs): skipped only where mounting is impossible.
struct FailCase {
  const char* name;
  const char* what;  // the driver's case
  const char* container;
  bool fragmented;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ManagerFailTest : public ::testing::TestWithParam<FailCase> {
 protected:
  static void SetUpTestSuite() { fixture_ = new TempDir(); }
  static void TearDownTestSuite() { delete fixture_; }

  // The driver's "key value" lines.
  std::map<std::string, std::string> Run(const FailCase& c) {
    const std::string ts = test_ts::MakeTs(fixture_->Path(), 60);
    auto driver = platform::ChildProcess::Spawn(
        BRENIC_OUTPUT_DRIVER, {"--fail", c.what, c.container, c.fragmented ? "1" : "0", dir_.Path(), ts},
        {.capture_stderr = false});
    {
      platform::UniqueFd fd = driver->TakeStdout();
      char buf[4096];
      for (ssize_t n; (n = ::read(fd.Get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
        if (n > 0) out_.append(buf, static_cast<size_t>(n));
      }
    }
    code_ = driver->WaitExit(-1).value_or(-1);
    std::map<std::string, std::string> seen;
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);) {
      const size_t space = line.find(' ');
      seen[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return seen;
  }
  std::string Ext() const { return GetParam().container; }
  // The copy of a part the driver left, read back with ffprobe.
  test_ts::Probe Probe(const std::string& name) const { return test_ts::ProbeFile(dir_ / ("out/" + name)); }

  static TempDir* fixture_;
  TempDir dir_;
  std::string out_;
  int code_ = -1;
};

TempDir* ManagerFailTest::fixture_ = nullptr;

// The disk fills up under the recording: the room kept for the file's end lets every container
// finish its file (a faststart index, a Matroska duration), so what was recorded plays; the
// recording stops in "error" with "disk full", with no empty parts left behind.
TEST_P(ManagerFailTest, ADiskFullEndsTheRecordingWithAPlayableFile) {
  auto seen = Run(GetParam());
  if (code_ == 3) GTEST_SKIP() << "no tmpfs in a mount namespace here (needs root): " << out_;
  ASSERT_EQ(code_, 0) << out_;
  EXPECT_EQ(seen["state"], "error") << out_;
  if (std::string(GetParam().what) == "fills") {
    EXPECT_EQ(seen["lastError"], "disk full");
  } else {
    // Whichever the guard saw first: no room for the file's end, or the floor.
    EXPECT_TRUE(seen["lastError"] == "disk full" || seen["lastError"].rfind("disk nearly full: ", 0) == 0) << out_;
  }
  EXPECT_EQ(seen["running"], "0");
  EXPECT_EQ(seen["encoder"], "0");  // nothing else wanted it
  EXPECT_EQ(seen["reconnects"], "0");
  EXPECT_EQ(seen["files"], "rec/rec." + Ext());
  EXPECT_EQ(seen["disk"].rfind("rec/rec." + Ext() + ":", 0), 0u) << out_;
  EXPECT_EQ(seen["disk"].find(' '), std::string::npos) << out_;  // nothing but that part
  const auto probe = Probe("rec." + Ext());
  ASSERT_TRUE(probe.ok) << probe.error << "\n" << out_;
  EXPECT_EQ(probe.video, 1);
  EXPECT_EQ(probe.audio, 1);
  EXPECT_GT(test_ts::CountVideoFrames(dir_ / ("out/rec." + Ext())), 30);
  // It lasts as long as what the remuxer last reported having written: nothing of it lost.
  EXPECT_GT(probe.duration, 1.0);
  EXPECT_GE(probe.duration + 1.0, std::atof(seen["seconds"].c_str())) << out_;
}

const FailCase kDiskFull[] = {
    {"FillsFaststartMp4", "fills", "mp4", false},  {"FillsFragmentedMp4", "fills", "mp4", true},
    {"FillsFaststartMov", "fills", "mov", false},  {"FillsMkv", "fills", "mkv", true},
    {"FilledFaststartMp4", "filled", "mp4", false}, {"FilledFragmentedMp4", "filled", "mp4", true},
    {"FilledFaststartMov", "filled", "mov", false}, {"FilledMkv", "filled", "mkv", true},
};
INSTANTIATE_TEST_SUITE_P(Containers, ManagerFailTest, ::testing::ValuesIn(kDiskFull),
                         [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// The folder deleted under the recording, or made read-only so that the next part (after an
// encoder restart) cannot be made: "error" with the real reason, the part that had data still
// listed, no reconnecting for ever.
class ManagerLastingFailTest : public ManagerFailTest {};

TEST_P(ManagerLastingFailTest, ARecordingThatCannotGoOnEndsInErrorWithItsReason) {
  auto seen = Run(GetParam());
  if (code_ == 3) GTEST_SKIP() << "no tmpfs in a mount namespace here (needs root): " << out_;
  ASSERT_EQ(code_, 0) << out_;
  const std::string folder = dir_ / "small/rec";
  EXPECT_EQ(seen["state"], "error") << out_;
  EXPECT_EQ(seen["running"], "0");
  EXPECT_EQ(seen["encoder"], "0");
  EXPECT_EQ(seen["files"], "rec/rec." + Ext()) << out_;
  if (std::string(GetParam().what) == "deleted") {
    EXPECT_EQ(seen["lastError"], "recording folder deleted or moved: " + folder);
    EXPECT_EQ(seen["disk"], "");
    return;
  }
  EXPECT_EQ(seen["lastError"], "cannot write to " + folder + ": Read-only file system") << out_;
  EXPECT_EQ(seen["reconnects"], "1");  // the part after the restart, which could not be made
  EXPECT_EQ(seen["disk"].rfind("rec/rec." + Ext() + ":", 0), 0u) << out_;
  EXPECT_EQ(seen["disk"].find(' '), std::string::npos) << out_;
  // The part before the restart was finished as usual: what the first encoder run gave it (six
  // seconds, less what it offered before the recording took data).
  const auto probe = Probe("rec." + Ext());
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_GT(probe.duration, 2.0);
  EXPECT_LT(probe.duration, 6.5);
}

const FailCase kLasting[] = {
    {"DeletedFaststartMp4", "deleted", "mp4", false},
    {"DeletedMkv", "deleted", "mkv", true},
    {"ReadOnlyFaststartMp4", "readonly-mid", "mp4", false},
    {"ReadOnlyFragmentedMp4", "readonly-mid", "mp4", true},
};
INSTANTIATE_TEST_SUITE_P(Containers, ManagerLastingFailTest, ::testing::ValuesIn(kLasting),
                         [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// A read-only disk is known before the start: it fails at once and the encoder is not started.
TEST_F(ManagerFailTest, AReadOnlyDiskFailsTheStart) {
  auto seen = Run({"ReadOnly", "readonly-start", "mp4", false});
  if (code_ == 3) GTEST_SKIP() << "no tmpfs in a mount namespace here (needs root): " << out_;
  ASSERT_EQ(code_, 0) << out_;
  EXPECT_EQ(seen["start"], "cannot write to " + dir_ / "small/rec" + ": Read-only file system") << out_;
  EXPECT_EQ(seen["io"], "1");
  EXPECT_EQ(seen["encoder"], "0");
  EXPECT_EQ(seen["runs"], "0");
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
