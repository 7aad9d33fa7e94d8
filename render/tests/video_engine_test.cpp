// The video engine driving a real compositor on llvmpipe: by hand (OnTick) for the cadence, and on
// its own clock for the end-to-end and resilience cases.
#include "render/video_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/alloc_counter.h"
#include "platform/gl/gl_names.h"
#include "platform/gl/gpu_context.h"
#include "platform/gl/staging_buffer.h"
#include "platform/gl/tests/gl_test_env.h"
#include "render/compositor.h"
#include "render/gpu_scaler.h"
#include "render/nv12_converter.h"
#include "render/tests/gpu_test_util.h"
#include "render/tests/test_video_source.h"

namespace brenic::engine::render {
namespace {

using platform::gl::GlTexture;
using testing::Bgra;
using testing::TestVideoSource;
using testing::WaitFor;

ScenePtr FullScene(std::string name, int32_t input) {
  return std::make_shared<Scene>(Scene{std::move(name), "full", {Layer::FullFrame(input)}});
}

// Blue byte of the texture's centre pixel, read on the calling (render) thread.
int CentreBlue(const GlTexture& texture) {
  auto px = testing::ReadBack(texture, GL_RGBA);
  if (px.empty()) return -1;
  const size_t i = static_cast<size_t>(((texture.Height() / 2) * texture.Width() + texture.Width() / 2) * 4);
  return px[i + 2];
}

struct EngineFixture {
  std::unique_ptr<GpuDevice> device = testing::HeadlessDevice();
  std::unique_ptr<Compositor> compositor = std::make_unique<Compositor>(*device, 64, 36, 2);
  std::vector<std::shared_ptr<TestVideoSource>> sources;
  std::unique_ptr<Switcher> switcher;
  std::shared_ptr<VideoEngine> engine;

  using SourceMaker = std::function<std::shared_ptr<TestVideoSource>(int index)>;
  EngineFixture(int inputs, Rational fps, VideoEngineOptions options, SceneList scenes = {},
                const SourceMaker& make = nullptr) {
    std::vector<std::shared_ptr<IVideoSource>> list;
    for (int i = 0; i < inputs; ++i) {
      sources.push_back(make ? make(i)
                             : std::make_shared<TestVideoSource>("cam " + std::to_string(i + 1), "webcam"));
      list.push_back(sources.back());
    }
    if (scenes.empty()) scenes = {FullScene("A", 0)};
    switcher = std::make_unique<Switcher>(scenes, fps);
    engine = std::make_shared<VideoEngine>(*device, *compositor, list, *switcher, fps, options);
  }
  ~EngineFixture() {
    engine->Stop(true);
    engine.reset();
    device->Context()->MakeCurrent();
    compositor->Dispose();
    for (auto& s : sources) s->Dispose();
    device->Dispose();
  }
  static VideoEngineOptions Options(bool async) {
    VideoEngineOptions o;
    o.AsyncUpload = async;
    // The fixture frees the device and compositor right after Stop, so Stop must see the clock
    // end: on a loaded machine one software-rendered tick can outlast the 5 s a show waits.
    o.ClockStopTimeout = std::chrono::seconds(120);
    return o;
  }
  TickInfo Tick(int64_t n) { return TickInfo{n, MonoClock::Now(), MonoClock::Now(), 0}; }
};

TEST(VideoEngineTest, AtMostSixteenInputs) {
  auto device = testing::HeadlessDevice();
  {
    Compositor compositor(*device, 64, 36, 2);
    Switcher switcher({FullScene("A", 0)}, {30, 1});
    std::vector<std::shared_ptr<IVideoSource>> many;
    for (int i = 0; i < 17; ++i) many.push_back(std::make_shared<TestVideoSource>("s" + std::to_string(i)));
    try {
      VideoEngine engine(*device, compositor, many, switcher, {30, 1}, {});
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "at most 16 inputs");
    }
    compositor.Dispose();
  }
  device->Dispose();
}

TEST(VideoEngineTest, ThumbnailsVisitTheScenesInTurnAtTheirRate) {
  EngineFixture f(1, {30, 1}, EngineFixture::Options(false), {FullScene("A", 0), FullScene("B", 0), FullScene("C", 0)});
  std::vector<std::pair<int64_t, int32_t>> thumbs;  // (tick, scene)
  int64_t tick = 0;
  f.engine->ThumbnailTap.Emplace([&](int32_t index, const std::string& name, const GlTexture& texture) {
    thumbs.emplace_back(tick, index);
    EXPECT_EQ(name, std::string(1, static_cast<char>('A' + index)));
    EXPECT_EQ(texture.Width(), 320);
  });
  for (tick = 0; tick < 20; ++tick) f.engine->OnTick(f.Tick(tick));
  ASSERT_EQ(thumbs.size(), 4u);
  const std::pair<int64_t, int32_t> want[] = {{4, 0}, {9, 1}, {14, 2}, {19, 0}};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(thumbs[i], want[i]);
  EXPECT_EQ(f.engine->ThumbnailsRendered(), 4);
  EXPECT_EQ(f.engine->TickCount(), 20);
}

TEST(VideoEngineTest, PreviewIsRenderedOnlyOnDemand) {
  EngineFixture f(1, {30, 1}, EngineFixture::Options(false));
  int preview_taps = 0;
  f.engine->PreviewTap.Emplace([&](const GlTexture&, int64_t) { ++preview_taps; });
  for (int64_t n = 0; n < 10; ++n) f.engine->OnTick(f.Tick(n));
  EXPECT_EQ(preview_taps, 0);
  EXPECT_EQ(f.engine->PreviewRenders(), 0);
  f.engine->PreviewWanted = true;
  for (int64_t n = 10; n < 20; ++n) f.engine->OnTick(f.Tick(n));
  EXPECT_GT(preview_taps, 0);
  EXPECT_EQ(f.engine->PreviewRenders(), preview_taps);
  f.engine->PreviewWanted = false;
  f.engine->PreviewOnDemand = false;
  const int before = preview_taps;
  for (int64_t n = 20; n < 30; ++n) f.engine->OnTick(f.Tick(n));
  EXPECT_GT(preview_taps, before);
}

// The step-down thins the preview out by ticks handled, whatever the clock's index does: under a
// steady overrun the index skips the missed ticks with a fixed stride, and counting by index gave
// every tick or none. The fixture's ticks wake 1000 s in the past, so every governor window is
// bad, and a window closes only when a tick wakes a second after the one that opened it.
TEST(VideoEngineTest, StepDownThinsThePreviewOutByTicksHandled) {
  EngineFixture f(1, {30, 1}, EngineFixture::Options(false));
  f.engine->PreviewWanted = true;
  int preview_taps = 0;
  f.engine->PreviewTap.Emplace([&](const GlTexture&, int64_t) { ++preview_taps; });
  const int64_t base = MonoClock::Now() - 1000 * MonoClock::Frequency;
  int64_t woke = base;
  int64_t n = 0;
  auto tick = [&](int64_t index, int64_t woke_at) {
    n = index;
    f.engine->OnTick(TickInfo{index, woke_at, woke_at, 0});
  };
  tick(0, woke);  // opens the first window
  struct Level {
    int32_t level;
    int64_t stride;  // of the tick index, chosen to alias with the level's cadence
    int taps;        // of 20 ticks handled
  };
  for (const Level& want : {Level{1, 2, 10}, Level{2, 4, 5}, Level{3, 2, 0}}) {
    SCOPED_TRACE(want.level);
    for (int window = 0; window < 2; ++window) {  // two bad windows step down once
      woke += MonoClock::Frequency + MonoClock::Frequency / 10;
      tick(n + 1, woke);
    }
    ASSERT_EQ(f.engine->Governor().Level(), want.level);
    preview_taps = 0;
    const int64_t odd = n % 2 == 0 ? 1 : 0;  // never a multiple of the stride
    for (int i = 0; i < 20; ++i) tick(n + want.stride + (i == 0 ? odd : 0), woke + i + 1);
    EXPECT_EQ(preview_taps, want.taps);
  }
}

// Frames painted with their number show up in the program picture in order, with upload
// threads on and off; a producer that stops turns the input NoSignal.
// An output that starts and stops again and again (a preview feed): its scaler and converter are
// made and freed on command threads but draw in the render thread's context, whose framebuffers
// keep their pictures alive until the render thread deletes them. Nothing it made may outlive it.
TEST(VideoEngineTest, WhatAStoppedOutputMadeIsFreedByTheRenderThread) {
  EngineFixture f(1, {30, 1}, EngineFixture::Options(false));
  std::mutex mu;
  std::unique_ptr<GpuScaler> scaler;         // guarded by mu
  std::unique_ptr<Nv12Converter> converter;  // guarded by mu
  f.engine->FeedTap.Emplace([&](const GlTexture& program, int64_t) {
    std::lock_guard lock(mu);
    if (!converter) return;
    scaler->Scale(program);
    converter->Convert(scaler->Output());
  });
  auto elsewhere = [](const std::function<void()>& job) { std::thread(job).join(); };  // no context there
  int64_t n = 0;
  auto cycle = [&] {
    elsewhere([&] {
      std::lock_guard lock(mu);
      scaler = std::make_unique<GpuScaler>(*f.device, 32, 18);
      converter = std::make_unique<Nv12Converter>(*f.device, 32, 18);
    });
    for (int i = 0; i < 3; ++i) f.engine->OnTick(f.Tick(n++));
    elsewhere([&] {
      std::lock_guard lock(mu);
      scaler.reset();
      converter.reset();
    });
    for (int i = 0; i < 2; ++i) f.engine->OnTick(f.Tick(n++));
    elsewhere([&] { f.device->RunWithContext([] {}); });  // the loader has done the deletes queued before
  };
  cycle();  // warm-up: programs and per-size caches stay
  const int64_t live = platform::gl::GlObjectsLive();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    cycle();
    EXPECT_EQ(platform::gl::GlObjectsLive(), live);
  }
}

TEST(VideoEngineTest, SourceFramesReachTheProgramInOrder) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "upload threads" : "render-thread upload");
    EngineFixture f(1, {100, 1}, EngineFixture::Options(async));
    std::mutex mu;
    std::vector<int> codes;
    std::vector<InputStatus> statuses;
    f.engine->ProgramTap.Emplace([&](const GlTexture& program, int64_t) {
      // Only ticks that show the input (else the slate is on air).
      if (f.engine->Inputs()[0]->Status.load() != InputStatus::Ok) return;
      const int code = CentreBlue(program);
      std::lock_guard lock(mu);
      codes.push_back(code);
    });
    f.engine->AddInputStatusChanged([&](int32_t input, InputStatus status) {
      EXPECT_EQ(input, 0);
      std::lock_guard lock(mu);
      statuses.push_back(status);
    });
    f.engine->Start(true);
    EXPECT_EQ(f.engine->Pipes() != nullptr, async);
    const auto& fresh = f.engine->Inputs()[0]->FreshFrames;
    for (int i = 1; i <= 60; ++i) {
      const int64_t taken = fresh.load();
      f.sources[0]->Write(Bgra(64, 36, 100, 1), static_cast<uint8_t>(i * 4), 30, 30);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Paced by the engine: starved on loaded cores, it took 4 of 60 frames written in 600 ms, too
      // few to judge the order by.
      ASSERT_TRUE(WaitFor([&] { return fresh.load() > taken; })) << "frame " << i << " was never taken";
    }
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return !codes.empty() && codes.back() == 240;
    }));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return !statuses.empty() && statuses.back() == InputStatus::NoSignal;
    }));
    f.engine->Stop(true);
    f.engine->Stop(true);
    {
      // Not held across the restart below: the render clock reports status changes under it.
      std::lock_guard lock(mu);
      int previous = 0, distinct = 0;
      for (int code : codes) {
        EXPECT_EQ(code % 4, 0) << code;
        EXPECT_GE(code, previous);
        if (code != previous) ++distinct;
        previous = code;
      }
      EXPECT_GT(distinct, 10);
      ASSERT_GE(statuses.size(), 2u);
      EXPECT_EQ(statuses.front(), InputStatus::Ok);
    }
    const auto& input = *f.engine->Inputs()[0];
    EXPECT_GT(input.FreshFrames.load(), 10);
    EXPECT_GT(input.NoPictureTicks.load(), 0);
    EXPECT_EQ(f.engine->Clock()->Failure(), nullptr);
    // Again after a stop.
    f.engine->Start(false);
    ASSERT_TRUE(WaitFor([&] { return f.engine->TickCount() > 0; }));
    f.engine->Stop(false);
  }
}

// Nothing that throws inside a tick stops the clock, and the other taps still run.
TEST(VideoEngineTest, FailuresInsideTheTickAreCountedAndTheClockGoesOn) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "upload threads" : "render-thread upload");
    EngineFixture f(1, {100, 1}, EngineFixture::Options(async));
    std::atomic<int> feeds{0}, vcams{0};
    std::atomic<bool> render_failed{false};
    f.engine->ProgramTap.Emplace([](const GlTexture&, int64_t) { throw std::runtime_error("tap down"); });
    f.engine->FeedTap.Emplace([&](const GlTexture&, int64_t) { ++feeds; });
    f.engine->VirtualCamTap.Emplace([&](const GlTexture&, int64_t) { ++vcams; });
    f.engine->AddInputStatusChanged([](int32_t, InputStatus) { throw std::runtime_error("handler down"); });
    f.engine->SetRenderHook([&] {
      if (!render_failed.exchange(true)) throw std::runtime_error("render down");
    });
    f.engine->Snapshots().SetReadHook([] { throw std::runtime_error("readback down"); });
    std::atomic<int> answers{0};
    std::string answer;
    f.engine->Start(true);
    f.engine->Snapshots().Request([&](SnapshotResult r) {
      answer = r.Error;
      ++answers;
    });
    // One malformed frame between good ones.
    f.sources[0]->Write(Bgra(64, 36, 100, 1), 40);
    ASSERT_TRUE(WaitFor([&] { return f.engine->Inputs()[0]->FreshFrames.load() >= 1; }));
    f.sources[0]->Write(Bgra(0, 36, 100, 1), 80);
    ASSERT_TRUE(WaitFor([&] {
      return async ? !(*f.engine->Pipes())[0]->Error().empty() : f.engine->Failures(VideoEngine::Site::Input) >= 1;
    }));
    f.sources[0]->Write(Bgra(64, 36, 100, 1), 120);
    ASSERT_TRUE(WaitFor([&] { return f.engine->Inputs()[0]->FreshFrames.load() >= 2; }));
    ASSERT_TRUE(WaitFor([&] { return feeds.load() > 20 && answers.load() == 1; }));
    EXPECT_EQ(answer, "readback down");
    EXPECT_GT(vcams.load(), 20);
    EXPECT_GT(f.engine->Failures(VideoEngine::Site::ProgramTap), 20);
    EXPECT_GE(f.engine->Failures(VideoEngine::Site::Handler), 1);
    EXPECT_EQ(f.engine->Failures(VideoEngine::Site::Render), 1);
    EXPECT_EQ(f.engine->Clock()->Failure(), nullptr);
    EXPECT_TRUE(f.engine->Clock()->ThreadRunning());
    f.engine->Stop(true);
    // No lease left behind: the ring hands out its newest frame again.
    FrameView view;
    auto ring = f.sources[0]->Ring();
    EXPECT_TRUE(ring->TryAcquireLatest(0, view));
    ring->Release(view);
  }
}

TEST(VideoEngineTest, StopGivesUpOnAStuckTickAndStartWaitsForIt) {
  VideoEngineOptions options = EngineFixture::Options(true);
  options.ClockStopTimeout = std::chrono::milliseconds(200);
  EngineFixture f(1, {100, 1}, options);
  std::atomic<bool> release{false}, inside{false};
  f.engine->ProgramTap.Emplace([&](const GlTexture&, int64_t) {
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  f.engine->Start(true);
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  f.engine->Stop(true);
  EXPECT_TRUE(f.engine->Clock()->ThreadRunning());
  EXPECT_NE(f.engine->Pipes(), nullptr);  // left to the stuck tick
  EXPECT_THROW(f.engine->Start(true), std::logic_error);
  f.engine->ProgramTap.Reset();  // cleared mid-call: the running call keeps its callable
  release = true;
  ASSERT_TRUE(WaitFor([&] { return !f.engine->Clock()->ThreadRunning(); }));
  f.engine->Stop(true);
  EXPECT_EQ(f.engine->Pipes(), nullptr);
}

// Stops with an error once, then like any other source.
class StopFailsOnceSource final : public TestVideoSource {
 public:
  using TestVideoSource::TestVideoSource;
  void Stop() override {
    if (fail_.exchange(false)) throw std::runtime_error("device gone");
    TestVideoSource::Stop();
  }

 private:
  std::atomic<bool> fail_{true};
};

TEST(VideoEngineTest, ASourceFailingToStopKeepsNoOtherSourceNorPipeRunning) {
  EngineFixture f(3, {100, 1}, EngineFixture::Options(true), {}, [](int i) -> std::shared_ptr<TestVideoSource> {
    const std::string name = "cam " + std::to_string(i + 1);
    if (i == 1) return std::make_shared<StopFailsOnceSource>(name, "webcam");
    return std::make_shared<TestVideoSource>(name, "webcam");
  });
  f.engine->Start(true);
  ASSERT_TRUE(WaitFor([&] { return f.engine->TickCount() >= 2; }));
  ASSERT_NE(f.engine->Pipes(), nullptr);
  try {
    f.engine->Stop(true);
    ADD_FAILURE() << "the source's failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "device gone");
  }
  EXPECT_EQ(f.sources[0]->State(), SourceState::Stopped);
  EXPECT_EQ(f.sources[2]->State(), SourceState::Stopped);
  EXPECT_FALSE(f.engine->Clock()->ThreadRunning());
  EXPECT_EQ(f.engine->Pipes(), nullptr);
  f.engine->Stop(true);  // the failure was once: a second Stop is clean
  EXPECT_EQ(f.sources[1]->State(), SourceState::Stopped);
}

// A GPU that falls behind: once held, each frame's fence stays unsignalled for 150 ms. The
// pacer's wait is where the tick spends that time, and the slow wait counts as a stall.
TEST(VideoEngineTest, AGpuThatFallsBehindShowsAsGpuWaitAndCountsAStall) {
  std::atomic<bool> hold{false};
  GLsync held = nullptr;  // render thread only
  int64_t held_since = 0;
  VideoEngineOptions options = EngineFixture::Options(false);
  options.GpuPoll = [&](GLsync sync) -> GLenum {
    if (hold.load()) {
      if (sync != held) {
        held = sync;
        held_since = MonoClock::Now();
      }
      if (MonoClock::ToMs(MonoClock::Now() - held_since) < 150) return GL_TIMEOUT_EXPIRED;
    }
    return glClientWaitSync(sync, 0, 0);
  };
  EngineFixture f(1, {10, 1}, options);
  f.engine->Start(false);
  const int64_t warm_up = f.engine->Clock()->WarmUpTicks();
  ASSERT_TRUE(WaitFor([&] { return f.engine->TickCount() > warm_up; }));
  hold = true;
  // Every measured tick from here on overruns by its GPU wait.
  const std::regex gpu_wait(R"(gpuWait (\d+)\.\d \((\d+) polls\))");
  std::string stall;
  const bool seen = WaitFor(
      [&] {
        stall = f.engine->Clock()->Stall();
        std::smatch m;
        return f.engine->StallPeriods() > 0 && std::regex_search(stall, m, gpu_wait) && std::stoi(m[1]) >= 150 &&
               std::stoi(m[2]) > 0;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(seen) << "stall periods " << f.engine->StallPeriods() << ", overrun line: " << stall;
  EXPECT_GT(f.engine->Pacer().SlowSteps(), 0);
  f.engine->Stop(false);
}

// BRENIC_ALLOC_PROBE: the first 16 ticks from the end of the warm-up, phase by phase.
TEST(VideoEngineTest, AllocProbeSamplesEachPhaseOfTheFirstTicksAfterWarmUp) {
  const int64_t warm_up = FrameClock::WarmUpTicksFor({30, 1});
  {
    // Off by default: nothing recorded, nothing printed.
    EngineFixture off(1, {30, 1}, EngineFixture::Options(false));
    for (int64_t n = warm_up; n < warm_up + 3; ++n) off.engine->OnTick(off.Tick(n));
    EXPECT_EQ(off.engine->Allocations().Recorded(), 0);
    EXPECT_TRUE(off.engine->Allocations().Lines().empty());
  }
  VideoEngineOptions options = EngineFixture::Options(false);
  options.ProbeAllocations = true;
  EngineFixture f(1, {30, 1}, options);
  std::vector<std::unique_ptr<std::vector<char>>> kept;
  kept.reserve(200);  // the taps' own allocations are the only ones of their phases
  f.engine->ProgramTap.Emplace(
      [&](const GlTexture&, int64_t) { kept.push_back(std::make_unique<std::vector<char>>(4000)); });
  f.engine->FeedTap.Emplace(
      [&](const GlTexture&, int64_t) { kept.push_back(std::make_unique<std::vector<char>>(9000)); });
  const AllocProbe& probe = f.engine->Allocations();
  if (platform::AllocCounterLinked()) {
    EXPECT_EQ(probe.Lines(), std::vector<std::string>{"alloc probe: no tick after warm-up"});
  }
  for (int64_t n = 0; n < 3; ++n) f.engine->OnTick(f.Tick(n));
  EXPECT_EQ(probe.Recorded(), 0);
  for (int64_t n = warm_up; n < warm_up + 20; ++n) f.engine->OnTick(f.Tick(n));
  ASSERT_EQ(probe.Recorded(), AllocProbe::kSamples);
  const auto lines = probe.Lines();
  if (!platform::AllocCounterLinked()) {  // sanitizer trees
    EXPECT_EQ(lines, std::vector<std::string>{"alloc probe: allocations are not counted in this build"});
    return;
  }
  for (int i = 0; i < AllocProbe::kSamples; ++i) {
    const auto& bytes = probe.At(i);
    // make_unique of the vector object, then its 4000 or 9000 bytes.
    EXPECT_EQ(bytes[AllocProbe::kProgramTap], sizeof(std::vector<char>) + 4000) << i;
    EXPECT_EQ(bytes[AllocProbe::kOtherTaps], sizeof(std::vector<char>) + 9000) << i;
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(AllocProbe::kPhases));
  std::string want = "alloc probe programTap (bytes per tick):";
  for (int i = 0; i < AllocProbe::kSamples; ++i) want += " " + std::to_string(sizeof(std::vector<char>) + 4000);
  EXPECT_EQ(lines[AllocProbe::kProgramTap], want);
  EXPECT_EQ(lines[AllocProbe::kStatusEvents].rfind("alloc probe status events (bytes per tick): ", 0), 0u);
}

TEST(VideoEngineTest, SetDelayReachesThePipeAndTheRing) {
  EngineFixture f(1, {30, 1}, EngineFixture::Options(true));
  f.sources[0]->Write(Bgra(64, 36, 30, 1), 1);
  f.engine->Start(false);
  EXPECT_EQ(f.engine->SetDelay(0, 100.4), 100);
  EXPECT_EQ(f.engine->Inputs()[0]->DelayTicks(), 100 * 1'000'000);
  EXPECT_EQ((*f.engine->Pipes())[0]->DelayTicks(), 100 * 1'000'000);
  EXPECT_EQ(f.sources[0]->Ring()->ActiveSlots(), 7);  // ceil(30 x 0.1) + 4
  EXPECT_EQ(f.engine->SetDelay(3, 100), -1);
  EXPECT_EQ(f.engine->SetDelay(0, 0), 0);
  EXPECT_EQ(f.sources[0]->Ring()->ActiveSlots(), f.sources[0]->Ring()->MinSlots());
}

}  // namespace
}  // namespace brenic::engine::render
