// The video engine's pure rules: status decisions, frozen threshold, delay limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/mono_clock.h"
#include "render/tests/test_video_source.h"
#include "render/video_engine.h"

namespace brenic::engine::render {
namespace {

using testing::Bgra;
using testing::TestVideoSource;

// Clock ticks per millisecond, used to turn the table's ages in milliseconds into the clock's
// units for LastArrival.
constexpr int64_t kMs = MonoClock::Frequency / 1000;

// The expected statuses pin the order of the rules: Disconnected, Stopped and Error map straight
// to their statuses and Starting passes as Ok; a Connected input never delivered is NoSignal; an
// arrival older than 500 ms plus the input's delay is NoSignal (499/501 and 699/701 bracket that
// edge); a black picture reads as Black only for the "webcam" kind.
TEST(VideoEngineRulesTest, StatusFollowsStateAgeKindAndPicture) {
  struct Case {
    const char* name;
    const char* kind;
    SourceState state;
    int64_t age_ms;  // -1: never delivered
    int32_t delay_ms;
    bool black;
    InputStatus want;
  };
  const Case cases[] = {
      {"disconnected at once", "webcam", SourceState::Disconnected, 1, 0, false, InputStatus::NoSignal},
      {"stopped", "webcam", SourceState::Stopped, 1, 0, false, InputStatus::Stopped},
      {"error", "webcam", SourceState::Error, 1, 0, false, InputStatus::Error},
      {"starting goes on", "webcam", SourceState::Starting, 1, 0, false, InputStatus::Ok},
      {"never delivered", "webcam", SourceState::Connected, -1, 0, false, InputStatus::NoSignal},
      {"499 ms old", "webcam", SourceState::Connected, 499, 0, false, InputStatus::Ok},
      {"501 ms old", "webcam", SourceState::Connected, 501, 0, false, InputStatus::NoSignal},
      {"699 ms with a 200 ms delay", "webcam", SourceState::Connected, 699, 200, false, InputStatus::Ok},
      {"701 ms with a 200 ms delay", "webcam", SourceState::Connected, 701, 200, false, InputStatus::NoSignal},
      {"black camera", "webcam", SourceState::Connected, 1, 0, true, InputStatus::Black},
      {"black media", "media", SourceState::Connected, 1, 0, true, InputStatus::Ok},
      {"black screen", "screen", SourceState::Connected, 1, 0, true, InputStatus::Ok},
      {"black web page", "web", SourceState::Connected, 1, 0, true, InputStatus::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<TestVideoSource>("in", c.kind);
    // Black cases write every channel as 0 and the others 200, so only the picture content differs
    // between otherwise equal cases.
    source->Write(Bgra(32, 32), c.black ? 0 : 200, c.black ? 0 : 200, c.black ? 0 : 200);
    source->SetState(c.state);
    InputRuntime input(source);
    input.SetDelayMs(c.delay_ms);
    // A fixed now 1000 seconds into the clock, so subtracting even the 701 ms age stays well above
    // zero.
    const int64_t now = 1000 * MonoClock::Frequency;
    // Left untouched for age -1, so the input keeps the never-delivered arrival it was built with.
    if (c.age_ms >= 0) input.LastArrival = now - c.age_ms * kMs;
    EXPECT_EQ(VideoEngine::Decide(input, now), c.want);
    source->Dispose();
  }
}

// N identical writes leave a run of N-1 repeats, because the first frame only starts the run; at
// 30 fps the threshold is 30, so 31 frames (run 30) turn Frozen while 30 frames (run 29) stay Ok.
TEST(VideoEngineRulesTest, FrozenAfterThirtyRepeatsAtThirtyFps) {
  for (int identical : {30, 31}) {
    SCOPED_TRACE(identical);
    auto source = std::make_shared<TestVideoSource>("cam", "webcam");
    source->Start();
    InputRuntime input(source);
    InputStatus status = InputStatus::NoSignal;
    for (int i = 0; i < identical; ++i) {
      source->Write(Bgra(32, 32, 30, 1), 120, 80, 40);
      // Arrival is stamped now on every write, so freshness never forces NoSignal and only the
      // repetition decides.
      input.LastArrival = MonoClock::Now();
      status = VideoEngine::Decide(input, MonoClock::Now());
    }
    EXPECT_EQ(input.FrozenRun.load(), identical - 1);
    EXPECT_EQ(status, identical == 31 ? InputStatus::Frozen : InputStatus::Ok);
    // A different frame ends the run.
    source->Write(Bgra(32, 32, 30, 1), 10, 80, 40);
    EXPECT_EQ(VideoEngine::Decide(input, MonoClock::Now()), InputStatus::Ok);
    EXPECT_EQ(input.FrozenRun.load(), 0);
    source->Dispose();
  }
  struct Rate {
    Rational rate;
    int64_t threshold;
  };
  // The threshold is the rate rounded half to even with a floor of 2: 30000/1001 is 29.97 so 30,
  // 5/2 is 2.5 so 2, 1/1 gives 1 raised to 2; a zero denominator, zero or negative rate also gives
  // 2.
  const Rate rates[] = {{{30, 1}, 30}, {{1, 1}, 2}, {{30000, 1001}, 30}, {{5, 2}, 2}, {{30, 0}, 2}, {{0, 1}, 2},
                        {{-30, 1}, 2}, {{61, 2}, 30}};  // 30.5 to even
  for (const Rate& r : rates) EXPECT_EQ(VideoEngine::FrozenThreshold(r.rate), r.threshold) << r.rate.Num << "/" << r.rate.Den;
}

// Delays round to the nearest millisecond with ties to even (0.5 to 0, 1.5 and 2.5 to 2), NaN and
// negatives become 0, and 2000 is the cap. For nv12_120 at 1033 ms the reserve is ceil(123.96) + 4
// = 128, the ring's size; 1034 would need 129. For bgra2160, 466 ms reserves ceil(27.96) + 4 = 32
// frames, well inside the ring, so that limit comes from the memory budget.
TEST(VideoEngineRulesTest, DelayIsClampedToTheRingAndTheMemoryBudget) {
  const VideoFormat bgra1080{1920, 1080, PixelFormat::Bgra, {30, 1}};
  const VideoFormat bgra2160{3840, 2160, PixelFormat::Bgra, {60, 1}};
  const VideoFormat nv12_120{1920, 1080, PixelFormat::Nv12, {120, 1}};
  const VideoFormat unknown{};
  const VideoFormat rate0{1920, 1080, PixelFormat::Bgra, {0, 1}};
  const VideoFormat den0{1920, 1080, PixelFormat::Bgra, {30, 0}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double ms;
    VideoFormat format;
    int32_t want;
  };
  const Case cases[] = {
      {-5, bgra1080, 0},     {2500, bgra1080, 2000}, {0.5, bgra1080, 0},     {1.5, bgra1080, 2},
      {2.5, bgra1080, 2},    {nan, bgra1080, 0},     {1e300, bgra1080, 2000}, {-1e300, bgra1080, 0},
      {2000, bgra2160, 466}, {2000, nv12_120, 1033}, {2500, unknown, 2000},  {2000, rate0, 2000},
      {2000, den0, 2000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoEngine::LimitDelay(c.ms, c.format), c.want) << c.ms << " " << c.format.ToString();
  }
  // Reserve = ceil(fps x d / 1000) + 4, never above the ring's 128.
  EXPECT_EQ(VideoEngine::ReserveFrames(bgra1080, 2000), 64);
  // No delay reserves nothing; the 4 extra frames come only with a delay.
  EXPECT_EQ(VideoEngine::ReserveFrames(bgra1080, 0), 0);
  EXPECT_EQ(VideoEngine::ReserveFrames(nv12_120, 1033), 128);
  // ceil(60 x 0.1) + 4 = 10.
  EXPECT_EQ(VideoEngine::ReserveFrames(rate0, 100), 10);  // 60 assumed
  // ceil(30 x 0.01) = ceil(0.3) = 1, plus 4 is 5.
  EXPECT_EQ(VideoEngine::ReserveFrames(bgra1080, 10), 5);
}

}  // namespace
}  // namespace brenic::engine::render
