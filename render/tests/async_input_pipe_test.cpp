#include "render/async_input_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "render/tests/gpu_test_util.h"
#include "render/tests/test_video_source.h"

namespace brenic::engine::render {
namespace {

using testing::Bgra;
using testing::TestVideoSource;
using testing::WaitFor;

struct PipeFixture {
  std::unique_ptr<GpuDevice> device = testing::HeadlessDevice();
  std::shared_ptr<TestVideoSource> source = std::make_shared<TestVideoSource>("cam 1");
  std::unique_ptr<AsyncInputPipe> pipe = std::make_unique<AsyncInputPipe>(*device, source);

  ~PipeFixture() {
    pipe->Dispose();
    pipe.reset();
    source->Dispose();
    device->Dispose();
  }
  // Writes a frame and waits until the pipe has uploaded (or failed on) it.
  int64_t Feed(const VideoFormat& format, uint8_t b) {
    const int64_t before = pipe->Uploaded();
    const int64_t seq = source->Write(format, b);
    EXPECT_TRUE(WaitFor([&] { return pipe->Uploaded() > before; }));
    return seq;
  }
  // Blue byte of the held picture's top-left pixel (the producer's colour code).
  int HeldCode() {
    auto px = testing::ReadBack(*pipe->Picture(), GL_RGBA);
    return px.empty() ? -1 : px[2];
  }
};

TEST(AsyncInputPipeTest, RateDecidesBetweenFifoAndNewest) {
  struct Case {
    const char* name;
    int num, den;
    int ready;  // finished frames queued before the take
    bool newest;
  };
  const Case cases[] = {
      {"same rate, two queued: oldest first", 30, 1, 2, false},
      {"twice as fast: newest", 60, 1, 2, true},
      {"3 % faster: still in order", 31, 1, 2, false},
      {"29.97 against 30: in order", 30000, 1001, 3, false},
      {"rate with denominator 0: in order", 30, 0, 2, false},
      {"one queued: that one", 30, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFixture f;
    f.pipe->SetProgramFps(30.0);
    f.pipe->Start();
    const VideoFormat format = Bgra(16, 16, c.num, c.den);
    std::vector<int64_t> seqs;
    for (int i = 0; i < c.ready; ++i) seqs.push_back(f.Feed(format, static_cast<uint8_t>(10 + i)));
    int64_t seq = 0, arrival = 0, frame = 0;
    ASSERT_TRUE(f.pipe->TryTakeLatest(seq, arrival, frame));
    EXPECT_EQ(seq, c.newest ? seqs.back() : seqs.front());
    EXPECT_EQ(f.pipe->FifoPicks(), c.newest ? 0 : 1);
    EXPECT_EQ(f.HeldCode(), c.newest ? 10 + c.ready - 1 : 10);
    EXPECT_GT(arrival, 0);
    EXPECT_EQ(frame, c.newest ? c.ready : 1);
    // Nothing newer than what was taken in the newest case; the rest in order otherwise.
    if (c.newest) {
      EXPECT_FALSE(f.pipe->TryTakeLatest(seq, arrival, frame));
    } else {
      for (size_t i = 1; i < seqs.size(); ++i) {
        ASSERT_TRUE(f.pipe->TryTakeLatest(seq, arrival, frame));
        EXPECT_EQ(seq, seqs[i]);
      }
    }
  }
}

TEST(AsyncInputPipeTest, FasterThanIsAFivePercentMargin) {
  EXPECT_TRUE(AsyncInputPipe::FasterThan(60, 1, 30));
  EXPECT_TRUE(AsyncInputPipe::FasterThan(32, 1, 30));
  EXPECT_FALSE(AsyncInputPipe::FasterThan(31, 1, 30));
  EXPECT_FALSE(AsyncInputPipe::FasterThan(30, 0, 30));
  EXPECT_FALSE(AsyncInputPipe::FasterThan(0, 1, 30));
  EXPECT_FALSE(AsyncInputPipe::FasterThan(-60, -1, 30));
}

TEST(AsyncInputPipeTest, OverwritesTheOldestFinishedFrameWhenNoSlotIsFree) {
  PipeFixture f;
  f.pipe->Start();
  const VideoFormat format = Bgra(16, 16, 60, 1);
  int64_t last = 0;
  for (int i = 0; i < 7; ++i) last = f.Feed(format, static_cast<uint8_t>(i));
  EXPECT_EQ(f.pipe->Overwritten(), 3);  // four slots, seven frames, nothing taken
  int64_t seq, arrival, frame;
  ASSERT_TRUE(f.pipe->TryTakeLatest(seq, arrival, frame));
  EXPECT_EQ(seq, last);
  EXPECT_EQ(f.HeldCode(), 6);
}

TEST(AsyncInputPipeTest, DelayKeepsNewerFramesBack) {
  PipeFixture f;
  f.pipe->SetDelayTicks(3600 * MonoClock::Frequency);
  f.pipe->Start();
  const VideoFormat format = Bgra(16, 16);
  const int64_t old = f.source->Write(format, 1, 0, 0, MonoClock::Now() - 2 * 3600 * MonoClock::Frequency);
  f.source->Write(format, 2);
  ASSERT_TRUE(WaitFor([&] { return f.pipe->Uploaded() == 1; }));
  int64_t seq, arrival, frame;
  ASSERT_TRUE(f.pipe->TryTakeLatest(seq, arrival, frame));
  EXPECT_EQ(seq, old);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(f.pipe->TryTakeLatest(seq, arrival, frame));
  EXPECT_EQ(f.pipe->Uploaded(), 1);
}

// The producer paints each frame's number; every picture the render side takes must show the
// number of the frame TryTakeLatest returned, whatever the timing of both sides.
TEST(AsyncInputPipeTest, EveryTakenPictureIsItsOwnFrame) {
  PipeFixture f;
  f.pipe->Start();
  const VideoFormat format = Bgra(32, 16, 60, 1);
  std::thread producer([&] {
    std::mt19937 rng(7);
    for (int i = 1; i <= 600; ++i) {
      f.source->Write(format, static_cast<uint8_t>(i % 251), static_cast<uint8_t>(i / 251));
      if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
  });
  const int64_t base = f.source->Ring()->Base();
  int taken = 0;
  int64_t previous = 0;
  std::mt19937 rng(11);
  // The newest frame is always uploaded and taken in the end, so the loop ends on the last one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (previous - base < 600 && std::chrono::steady_clock::now() < deadline) {
    int64_t seq, arrival, frame;
    if (f.pipe->TryTakeLatest(seq, arrival, frame)) {
      ++taken;
      EXPECT_GT(seq, previous);
      previous = seq;
      auto px = testing::ReadBack(*f.pipe->Picture(), GL_RGBA);
      ASSERT_EQ(px.size(), 32u * 16u * 4u);
      const int64_t n = seq - base;
      EXPECT_EQ(px[2], n % 251) << "frame " << n;
      EXPECT_EQ(px[1], n / 251) << "frame " << n;
      EXPECT_EQ(px[px.size() - 2], n % 251) << "frame " << n;
    }
    if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  }
  EXPECT_EQ(previous - base, 600);
  producer.join();
  EXPECT_GT(taken, 0);
  EXPECT_EQ(f.pipe->Error(), "");
  EXPECT_EQ(f.pipe->AcquireFailures(), 0);
}

TEST(AsyncInputPipeTest, FormatChangeRebuildsOnlyTheSlotWritten) {
  PipeFixture f;
  f.pipe->Start();
  struct Step {
    int w, h;
  };
  const Step steps[] = {{320, 180}, {640, 360}, {320, 180}};
  int64_t seq, arrival, frame;
  for (const Step& s : steps) {
    f.Feed(Bgra(s.w, s.h), 50);
    ASSERT_TRUE(f.pipe->TryTakeLatest(seq, arrival, frame));
    ASSERT_NE(f.pipe->Picture(), nullptr);
    EXPECT_EQ(f.pipe->Picture()->Width(), s.w);
    EXPECT_EQ(f.pipe->Picture()->Height(), s.h);
    EXPECT_EQ(f.HeldCode(), 50);
  }
  // Slot 0 (320x180), slot 1 (640x360); the third frame went back into the freed slot 0, whose
  // size it has.
  EXPECT_EQ(f.pipe->SlotRecreates(), 2);
  EXPECT_EQ(f.pipe->PictureGeneration(), 1);
  // The next frame goes into slot 1, which still has the old size: only that slot rebuilds.
  f.Feed(Bgra(320, 180), 51);
  ASSERT_TRUE(f.pipe->TryTakeLatest(seq, arrival, frame));
  EXPECT_EQ(f.pipe->SlotRecreates(), 3);
  EXPECT_EQ(f.pipe->PictureGeneration(), 2);
  EXPECT_EQ(f.pipe->Picture()->Width(), 320);
}

TEST(AsyncInputPipeTest, OneBadFrameIsSkippedAndTheNextIsShown) {
  struct Case {
    const char* name;
    VideoFormat bad;
    bool hook_throws;
    int queued;  // finished frames nobody took before the bad one: 4 fills every slot
  };
  const Case cases[] = {
      {"upload throws", Bgra(16, 16), true, 0},
      {"zero-width frame", Bgra(0, 16), false, 0},
      {"upload throws on an overwrite", Bgra(16, 16), true, 4},
      {"zero-width frame on an overwrite", Bgra(0, 16), false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFixture f;
    std::atomic<int64_t> bad_seq{-1};
    if (c.hook_throws) {
      AsyncInputPipe::Hooks hooks;
      hooks.BeforeUpload = [&](const FrameView& v) {
        if (v.Seq == bad_seq.load()) throw std::runtime_error("bad frame");
      };
      f.pipe->SetHooks(std::move(hooks));
    }
    f.pipe->Start();
    std::map<int64_t, int> codes;  // seq -> colour code
    for (int i = 0; i < c.queued; ++i) codes[f.Feed(Bgra(16, 16), static_cast<uint8_t>(10 + i))] = 10 + i;
    bad_seq = f.source->Ring()->Base() + c.queued + 1;
    f.source->Write(c.bad, 1);
    ASSERT_TRUE(WaitFor([&] { return !f.pipe->Error().empty(); }));
    if (c.hook_throws) {
      EXPECT_EQ(f.pipe->Error(), "bad frame");
    }
    // Every finished frame still queued comes out as itself.
    int64_t seq = 0, arrival, frame;
    for (int take = 0; take < AsyncInputPipe::kSlots && f.pipe->TryTakeLatest(seq, arrival, frame); ++take) {
      ASSERT_TRUE(codes.count(seq)) << seq;
      EXPECT_EQ(f.HeldCode(), codes[seq]) << seq;
    }
    // The lease went back: the ring can still be written and read, and the next frame's slot
    // opens at once (a slot whose recorded key left its lock's would time out on every frame).
    const int64_t uploaded = f.pipe->Uploaded();
    const int64_t good = f.source->Write(Bgra(16, 16), 77);
    ASSERT_TRUE(WaitFor([&] { return f.pipe->Uploaded() > uploaded || f.pipe->AcquireFailures() > 0; }));
    EXPECT_EQ(f.pipe->AcquireFailures(), 0);
    ASSERT_TRUE(f.pipe->TryTakeLatest(seq, arrival, frame));
    EXPECT_EQ(seq, good);
    EXPECT_EQ(f.HeldCode(), 77);
    EXPECT_TRUE(f.pipe->ThreadRunning());
  }
}

TEST(AsyncInputPipeTest, StopStartAndDisposeInAnyOrder) {
  PipeFixture f;
  std::atomic<int> idles{0};
  AsyncInputPipe::Hooks hooks;
  hooks.Idle = [&] { ++idles; };
  f.pipe->SetHooks(std::move(hooks));
  f.pipe->Start();
  f.pipe->Start();  // running: nothing
  ASSERT_TRUE(WaitFor([&] { return idles.load() > 0; }));
  f.pipe->Stop();
  EXPECT_FALSE(f.pipe->ThreadRunning());
  f.pipe->Stop();
  f.pipe->Start();
  f.Feed(Bgra(16, 16), 3);
  int64_t seq, arrival, frame;
  ASSERT_TRUE(f.pipe->TryTakeLatest(seq, arrival, frame));
  f.pipe->Dispose();  // a slot is held
  f.pipe->Dispose();
  EXPECT_THROW(f.pipe->Start(), std::logic_error);
}

TEST(AsyncInputPipeTest, StopGivesUpOnAStuckThreadAndRefusesToStartBesideIt) {
  PipeFixture f;
  std::atomic<bool> release{false};
  std::atomic<bool> inside{false};
  AsyncInputPipe::Hooks hooks;
  hooks.BeforeUpload = [&](const FrameView&) {
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  f.pipe->SetHooks(std::move(hooks));
  f.pipe->Start();
  f.source->Write(Bgra(16, 16), 1);
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  f.pipe->Stop();  // gives up after its bound
  EXPECT_TRUE(f.pipe->ThreadRunning());
  EXPECT_THROW(f.pipe->Start(), std::logic_error);
  release = true;
  ASSERT_TRUE(WaitFor([&] { return !f.pipe->ThreadRunning(); }));
}

TEST(AsyncInputPipeTest, StatisticsLineKeepsItsForm) {
  Histogram h;
  h.Add(1.0);
  h.Add(2.0);
  h.Add(3.0);
  EXPECT_EQ(AsyncInputPipe::FormatStatistics(10, 2, 3, 1, 4, h, "", 0, 0x102),
            "upload pipe: uploaded=10 overwritten=2 fifoPicks=3 acquireFailures=1 recreates=4 uploadMs "
            "n=3 mean=2.00 p50=2.01 p95=3.00 p99=3.00 max=3.00 ms error= hr render=0x0 upload=0x102");
  EXPECT_EQ(AsyncInputPipe::FormatStatistics(0, 0, 0, 0, 0, Histogram(), "boom", 0xFFFFFFFFu, 1),
            "upload pipe: uploaded=0 overwritten=0 fifoPicks=0 acquireFailures=0 recreates=0 uploadMs "
            "n=0 mean=0.00 p50=0.00 p95=0.00 p99=0.00 max=0.00 ms error=boom hr render=0xFFFFFFFF upload=0x1");
}

}  // namespace
}  // namespace brenic::engine::render
