// The output manager with real remuxers: an encoder run that dies mid-stream leaves every
// recording's first part playable and the next part starts; Dispose finalises every file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "output/destinations/tests/ts_fixture.h"
#include "output/encoder/tests/temp_dir.h"
#include "output/manager/output_manager.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Plays a slice of a ready-made encoder stream into the manager's fan-out at 4x real time.
class TsRun final : public IEncoderRun {
 public:
  TsRun(const EncoderSessionSetup& setup, const std::vector<test_ts::Chunk>& chunks, int from, int to,
        size_t extra_chunks, bool then_wait, std::function<void()> before, std::function<void()> after)
      : setup_(setup), chunks_(chunks), from_(from), to_(to), extra_(extra_chunks), wait_(then_wait),
        before_(std::move(before)), after_(std::move(after)) {}
  bool Run() override {
    if (before_) before_();
    test_ts::Feed(chunks_, from_, to_, 250, [&](const test_ts::Chunk& c) { Offer(c); });
    // Then a few chunks of the next group, and the encoder dies in the middle of it.
    size_t extra = 0;
    for (const auto& c : chunks_) {
      if (c.Gop == to_ && extra++ < extra_) Offer(c);
    }
    if (after_) after_();
    if (!wait_) return false;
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
  std::optional<std::string> Error() const override { return std::string("encoder killed"); }
  int64_t OutputBytes() const override { return bytes_.load(); }

 private:
  void Offer(const test_ts::Chunk& c) {
    bytes_ += static_cast<int64_t>(c.Bytes->size());

    setup_.Fanout({c.Bytes, c.Key});
  }
  const EncoderSessionSetup setup_;
  const std::vector<test_ts::Chunk>& chunks_;
  const int from_, to_;
  const size_t extra_;
  const bool wait_;
  const std::function<void()> before_;
  const std::function<void()> after_;  // before the end: a real encoder runs long enough for this
  std::atomic<int64_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

TEST(ManagerMediaTest, EncoderDeathMidStreamThenDisposeLeavesEveryFilePlayable) {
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
  OutputManagerSetup setup;
  setup.LogPath = dir / "ffmpeg.log";
  setup.ProbeEncoders = [](bool) {
    ProbeResult r;
    r.Name = "libx264";
    r.Ok = true;
    return std::vector<ProbeResult>{r};
  };
  setup.FfmpegVersion = [] { return std::string("test"); };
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
      });
    };
  };
  setup.MakeRun = [&](const EncoderSessionSetup& s) -> std::shared_ptr<IEncoderRun> {
    if (runs++ == 0) {
      return std::make_shared<TsRun>(s, chunks, 0, 4, 3, false, [&] { Eventually(all_accepting); },
                                     [&, wrote = all_wrote(first)] { wrote(); });
    }
    return std::make_shared<TsRun>(s, chunks, 5, 10, 0, true, [&] { Eventually(all_fed); }, nullptr);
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
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));

  ASSERT_TRUE(Eventually(all_fed));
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
