// The synthetic source's thread on virtual time: schedule, faults, delivery, failure and restart.
#include "capture/synthetic_video_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "capture/tests/source_rig.h"

namespace brenic::engine::capture {
namespace {

using testing_source::Eventually;
using testing_source::kMs;
using testing_source::kT0;
using testing_source::Rig;
using testing_source::Small;

TEST(SyntheticVideoSourceTest, DueTimesFollowTheExactGrid) {
  // The arguments are rate, frame index and ppm, and the offset is in nanoseconds. 30000 frames at
  // 30000/1001 fps take 1001 s, and 30 frames at 30 fps with +150 ppm take 1e9 * 1.00015 =
  // 1,000,150,000.
  EXPECT_EQ(SyntheticVideoSource::DueOffset({30000, 1001}, 30000, 0), 1001 * 1'000'000'000LL);
  EXPECT_EQ(SyntheticVideoSource::DueOffset({30, 1}, 30, 150), 1'000'150'000);

  Rig rig(Small({30000, 1001}));
  rig.source->Start();
  for (int64_t k = 0; k < 40; ++k) {
    ASSERT_TRUE(rig.Step(k));
    const auto f = rig.Next();
    ASSERT_TRUE(f) << k;
    // The grid is built from the exact rational rate, so no rounding builds up over the 40 frames.
    const int64_t due = kT0 + Rational{30000, 1001}.QpcAt(k);
    EXPECT_GE(f->arrival, due) << k;
    EXPECT_LE(f->arrival, due + kMs) << k;  // the waiter's last stretch spins in small steps
    EXPECT_EQ(f->source_frame, k + 1);
    EXPECT_EQ(f->code, uint32_t(k + 1));
  }
  EXPECT_EQ(rig.source->State(), SourceState::Connected);
  // An arrival on every frame means none counted as late.
  EXPECT_EQ(rig.source->Stats()->Snapshot().Late, 0);
}

TEST(SyntheticVideoSourceTest, ClockErrorStretchesTheSchedule) {
  const struct {
    double ppm;
    int64_t frames;  // due within 1,000 simulated seconds at 30/1
  } cases[] = {{0, 30001}, {150, 29996}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppm);
    SyntheticOptions o = Small();
    o.Width = 32, o.Height = 16, o.Content = SyntheticContent::Black, o.ClockPpm = c.ppm;
    Rig rig(o);
    rig.source->Start();
    // 1000'000 ms is 1000 simulated seconds.
    ASSERT_TRUE(rig.time->RunUntil(kT0 + 1000'000 * kMs));
    EXPECT_EQ(rig.source->Delivered(), c.frames);
    EXPECT_EQ(rig.source->Stats()->Snapshot().Received, c.frames);
  }
}

TEST(SyntheticVideoSourceTest, AbsurdClockErrorsSaturateTheDeadline) {
  // Huge clock errors and jitter must not overflow the due time. The source stays connected and
  // still delivers at least one frame.
  for (auto [ppm, jitter] : {std::pair{1e300, 0.0}, std::pair{-1e300, 0.0}, std::pair{0.0, 1e300}}) {
    SCOPED_TRACE(::testing::Message() << ppm << " " << jitter);
    SyntheticOptions o = Small();
    o.Width = 32, o.Height = 16, o.ClockPpm = ppm, o.JitterMs = jitter, o.StopAfterFrames = 50;
    Rig rig(o);
    rig.source->Start();
    ASSERT_TRUE(rig.time->RunUntil(kT0 + 1000 * kMs));
    EXPECT_GE(rig.source->Delivered(), 1);
    EXPECT_EQ(rig.source->State(), SourceState::Connected);
  }
}

TEST(SyntheticVideoSourceTest, JitterMovesEachFrameWithinItsBound) {
  SyntheticOptions o = Small();
  o.JitterMs = 3;
  Rig rig(o);
  rig.source->Start();
  double widest = 0;
  for (int64_t k = 0; k < 60; ++k) {
    ASSERT_TRUE(rig.Step(k));
    const auto f = rig.Next();
    ASSERT_TRUE(f) << k;
    const double offset_ms = double(f->arrival - (kT0 + Rational{30, 1}.QpcAt(k))) / kMs;
    EXPECT_GE(offset_ms, -3) << k;
    // The upper bound adds the waiter's 1 ms last step.
    EXPECT_LE(offset_ms, 3 + 1) << k;
    widest = std::max(widest, std::abs(offset_ms));
  }
  // Over 60 frames, at least one offset exceeds 1.5 ms.
  EXPECT_GT(widest, 1.5);  // the jitter is really there
}

TEST(SyntheticVideoSourceTest, DropoutsSkipNumbersAndMoveTheMarkerOn) {
  for (double dropout : {0.0, 0.5}) {
    SCOPED_TRACE(dropout);
    SyntheticOptions o = Small();
    o.DropoutProbability = dropout;
    Rig rig(o);
    rig.source->Start();
    std::vector<uint32_t> codes;
    int64_t gaps = 0;
    // With a 0.5 dropout, between 70 and 130 of the 200 due frames are expected to arrive.
    for (int64_t k = 0; k < 200; ++k) {
      ASSERT_TRUE(rig.Step(k));
      const auto f = rig.Next();
      if (!f) continue;
      ASSERT_TRUE(f->code);
      EXPECT_EQ(*f->code, uint32_t(f->source_frame));
      EXPECT_EQ(*f->code, uint32_t(k + 1)) << "every due frame counts, lost or not";
      // The marker travels 8 pixels per frame, so it has moved 16 where one frame is missing.
      const auto m = SyntheticPicture::Marker(f->format, 8 * *f->code);
      // A frame's marker is expected where SyntheticPicture::Marker places it for 8 * code. If any
      // column is visible, the first white column is max(0, X); otherwise none is.
      EXPECT_EQ(f->marker_column, m.X + m.Width > 0 ? std::max(0, m.X) : -1) << "frame " << *f->code;
      if (!codes.empty() && *f->code != codes.back() + 1) ++gaps;
      codes.push_back(*f->code);
    }
    const auto stats = rig.source->Stats()->Snapshot();
    EXPECT_EQ(stats.Received, int64_t(codes.size()));
    // Here every gap in the codes counts as one late arrival.
    EXPECT_EQ(stats.Late, gaps);  // each gap is an arrival 2 or more periods after the previous
    if (dropout == 0) {
      EXPECT_EQ(codes.size(), 200u);
      EXPECT_EQ(gaps, 0);
    } else {
      EXPECT_GT(codes.size(), 70u);
      EXPECT_LT(codes.size(), 130u);
      EXPECT_GT(gaps, 20);
    }
  }
}

TEST(SyntheticVideoSourceTest, StopAfterFramesHangsLikeADevice) {
  SyntheticOptions o = Small();
  o.StopAfterFrames = 100;
  Rig rig(o);
  rig.source->Start();
  // Running to frame 120 shows that the count stops at 100.
  ASSERT_TRUE(rig.Step(120));
  EXPECT_EQ(rig.source->Delivered(), 100);
  const auto newest = rig.Next();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->code, 100u);
  const auto before = rig.source->Stats()->Snapshot();
  EXPECT_EQ(before.Received, 100);
  // A further minute of virtual time changes no statistic and the state stays Connected, like a
  // hung device.
  ASSERT_TRUE(rig.time->RunUntil(kT0 + 60'000 * kMs));
  EXPECT_EQ(rig.source->Stats()->Snapshot(), before);
  EXPECT_FALSE(rig.Next());
  EXPECT_EQ(rig.source->State(), SourceState::Connected);
}

TEST(SyntheticVideoSourceTest, BrokenWireEndsInErrorAndARestartRecovers) {
  std::atomic<bool> corrupt{false};
  SyntheticOptions o = Small();
  o.Wire = SyntheticWire::Mjpeg;
  o.Pixel = PixelFormat::Yuy2;
  Rig rig(o, [&](std::span<const uint8_t> jpeg) {
    // Once corrupt is set, each JPEG is cut to three quarters of its length before it is decoded.
    return corrupt.load() ? jpeg.first(jpeg.size() * 3 / 4) : jpeg;
  });
  rig.source->Start();
  ASSERT_TRUE(rig.Step(0));
  const auto first = rig.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, 1u);
  EXPECT_EQ(first->marker_column, 0);  // the decoded picture carries the overlays too

  corrupt = true;
  // Frees virtual time, so the thread runs on its own until decoding fails.
  rig.time->Release();
  ASSERT_TRUE(Eventually([&] { return rig.source->State() == SourceState::Error; }));
  // The error text comes from the JPEG decoder.
  EXPECT_THAT(rig.source->LastError().value_or(""), ::testing::HasSubstr("Premature end of JPEG file"));
  EXPECT_EQ(rig.source->Stats()->Snapshot().Disconnects, 1);
  rig.source->Start();  // the ended thread still counts: nothing until Stop
  EXPECT_EQ(rig.source->State(), SourceState::Error);

  // Only Stop clears the error state, so a later Start can run a new thread.
  rig.source->Stop();
  EXPECT_EQ(rig.source->State(), SourceState::Stopped);
  corrupt = false;
  const int64_t received = rig.source->Stats()->Snapshot().Received;
  rig.source->Start();
  // Also ends on Error, so a failed restart reports at once instead of timing out.
  ASSERT_TRUE(Eventually([&] {
    return rig.source->Stats()->Snapshot().Received > received + 3 || rig.source->State() == SourceState::Error;
  }));
  EXPECT_EQ(rig.source->State(), SourceState::Connected);
  EXPECT_TRUE(rig.Next());
}

// Threads of this process whose OS name is name.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(SyntheticVideoSourceTest, StartStopAndDisposeAreIdempotent) {
  Rig rig(Small());
  rig.source->Stop();  // never started
  EXPECT_EQ(rig.source->State(), SourceState::Stopped);
  rig.source->Start();
  rig.source->Start();  // one thread: a second producer would double the frames
  for (int64_t k = 0; k < 10; ++k) ASSERT_TRUE(rig.Step(k));
  EXPECT_EQ(rig.source->Delivered(), 10);
  EXPECT_EQ(ThreadsNamed("capture-Camera "), 1);  // "capture-Camera 1" cut to the OS's 15 bytes

  rig.time->Release();  // let the thread run free, then stop it mid-flight
  rig.source->Stop();
  rig.source->Stop();
  EXPECT_EQ(rig.source->State(), SourceState::Stopped);
  rig.source->Start();
  ASSERT_TRUE(Eventually([&] { return rig.source->Delivered() > 20; }));
  rig.source->Dispose();  // while running
  rig.source->Dispose();
  EXPECT_EQ(rig.source->State(), SourceState::Stopped);
  const int64_t delivered = rig.source->Delivered();
  rig.source->Start();  // disposed: stays stopped
  EXPECT_EQ(rig.source->State(), SourceState::Stopped);
  EXPECT_EQ(rig.source->Delivered(), delivered);
  // After Dispose the source's ring is disposed too.
  EXPECT_TRUE(rig.source->Ring()->Disposed());
}

// Real time: one frame per hour. Stop returns only because the thread's waits end on the flag;
// a wait for the whole period would outlast the test's time limit.
TEST(SyntheticVideoSourceTest, StopEndsALongWait) {
  // One frame per hour of real time.
  SyntheticOptions o = Small({1, 3600});
  o.Width = 32, o.Height = 16;
  SyntheticVideoSource source("slow", o);
  source.Start();
  // Frame 0 falls due at once. After it, the thread is inside its hour-long wait when Stop is
  // called.
  ASSERT_TRUE(Eventually([&] { return source.Delivered() == 1; }));
  source.Stop();
  EXPECT_EQ(source.State(), SourceState::Stopped);
  source.Dispose();
}

}  // namespace
}  // namespace brenic::engine::capture
