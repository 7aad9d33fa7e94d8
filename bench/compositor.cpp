// Compositor::Render on llvmpipe: ms per frame (p50/p99), full-frame fills per frame, and
// allocations and GL objects created per steady frame (expected 0 for both), at 720p and 1080p
// for full, pip, grid4, grid4 with a keyed and an adjusted layer, fade and zoom transitions and a
// stinger, preview on and off; then every overlay on. Inputs are uploaded once (this measures
// compositing, not upload). The 4-layer 1080p case is the project's comparison figure.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "bench/gpu_bench_util.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"
#include "platform/gl/gl_names.h"
#include "render/compositor.h"

namespace {

using namespace brenic;
using engine::Layer;
using engine::render::Compositor;

enum Case { kFull, kPip, kGrid4, kGrid4Keyed, kFade, kZoom, kStinger, kOverlays };

engine::ScenePtr SceneFor(Case c) {
  engine::Scene scene{"s", "grid4", {}};
  if (c == kFull) {
    scene.Layers = {Layer::FullFrame(0)};
  } else if (c == kPip) {
    scene.Layers = {Layer::FullFrame(0), Layer{1, {0.65f, 0.65f, 0.3f, 0.3f}, {0, 0, 1, 1}, 1, true}};
  } else {
    scene.Layers = {Layer{0, {0, 0, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false},
                    Layer{1, {0.5f, 0, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false},
                    Layer{2, {0, 0.5f, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false},
                    Layer{3, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false}};
  }
  return std::make_shared<engine::Scene>(std::move(scene));
}

// Full-frame fills of one program frame (preview excluded): clear + layer areas, scratch scenes
// and the mix for transitions.
double Fills(Case c) {
  switch (c) {
    case kFull: return 2;
    case kPip: return 2.2;  // clear, full layer, the PiP's border and picture
    case kFade:
    case kZoom: return 2 * 2 + 1;
    case kStinger: return 3;
    case kOverlays: return 0;  // not counted
    default: return 2;
  }
}

void BM_Render(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const int w = h * 16 / 9;
  const auto c = static_cast<Case>(state.range(1));
  const bool preview = state.range(2) != 0;
  auto& device = bench::Device();
  Compositor comp(device, w, h, 2);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 180);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  engine::FrameView view;
  view.Data = px.data();
  view.Format.Width = w;
  view.Format.Height = h;
  view.Format.Fps = engine::Rational{30, 1};
  for (int i = 0; i < 5; ++i) {
    comp.Upload(i, view);
    comp.InputHasPicture[i] = true;
  }
  engine::SwitcherFrame frame;
  frame.Program = SceneFor(c == kFull ? kFull : kGrid4);
  frame.Preview = SceneFor(c == kPip ? kPip : kFull);
  if (c == kPip) frame.Program = SceneFor(kPip);
  if (c == kGrid4Keyed) {
    engine::ChromaKey key;
    key.On = true;
    comp.SetKey(1, key);
    engine::InputAdjust adjust;
    adjust.Contrast = 0.2f;
    comp.SetAdjust(2, adjust);
  }
  if (c == kFade || c == kZoom || c == kStinger) {
    frame.Mix = 0.4f;
    frame.Style = c == kFade ? engine::TransitionSpec::FadeSpec()
                             : *engine::TransitionSpec::Parse(c == kZoom ? "zoom_in" : "fade");
    if (c == kStinger) {
      frame.Style.Kind = engine::TransitionKind::Stinger;
      comp.StingerInput = 4;
    }
  }
  if (c == kOverlays) {
    std::vector<uint8_t> logo(200 * 100 * 4, 200);
    comp.SetLogoImage(std::as_bytes(std::span(logo)), 200, 100);
    comp.SetLogo(true, std::nullopt, std::nullopt, std::nullopt);
    comp.SetCard(true, "Card", "line", "dark");
    comp.SetClock(true, "elapsed", std::nullopt, std::nullopt);
    comp.SetTicker(true, "A ticker text that scrolls across the frame", std::nullopt);
    comp.SetTitle(true, "Title", "Subtitle", 300, 30);
    comp.SetFtb(true, 1e9);
    for (int slot = 1; slot <= 4; ++slot) comp.SetPip(slot, true, SceneFor(kGrid4), std::nullopt, 0.2f);
  }
  for (int i = 0; i < 40; ++i) {  // warm-up: programs, text rasters, first fades
    comp.Render(frame, preview);
    if (i % 10 == 9) platform::SleepForNs(20'000'000);
  }
  glFinish();
  bench::Samples samples;
  uint64_t allocs = 0;  // counted around Render alone: the sample list grows too
  const uint64_t objects = platform::gl::GlObjectsCreated();
  int64_t frames = 0;
  for (auto _ : state) {
    const int64_t t0 = platform::MonoNowNs();
    const uint64_t a0 = platform::ThreadAllocationCount();
    comp.Render(frame, preview);
    allocs += platform::ThreadAllocationCount() - a0;
    glFinish();
    samples.Add(platform::MonoNowNs() - t0);
    ++frames;
  }
  samples.Report(state);
  state.counters["fills"] = Fills(c);
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / frames;
  state.counters["gl_objects_per_frame"] = static_cast<double>(platform::gl::GlObjectsCreated() - objects) / frames;
}

void Args(benchmark::internal::Benchmark* b) {
  for (int h : {720, 1080}) {
    for (int c = kFull; c <= kOverlays; ++c) {
      for (int preview : {0, 1}) b->Args({h, c, preview});
    }
  }
  b->ArgNames({"h", "case", "preview"});
  b->Unit(benchmark::kMillisecond);
  b->Iterations(60);
}

BENCHMARK(BM_Render)->Apply(Args);

// Caller ms of a 3840 x 2160 key or logo image from a command thread (no context: through the
// loader), as a chroma key or logo command pays it.
void BM_ImageFromCommandThread(benchmark::State& state) {
  const bool logo = state.range(0) != 0;
  auto& device = bench::Device();
  Compositor comp(device, 1280, 720, 2);
  const std::vector<uint8_t> picture(static_cast<size_t>(3840) * 2160 * 4, 128);
  const auto bytes = std::as_bytes(std::span(picture));
  bench::Samples samples;
  for (auto _ : state) {
    int64_t ns = 0;
    std::thread caller([&] {
      const int64_t t0 = platform::MonoNowNs();
      if (logo) {
        comp.SetLogoImage(bytes, 3840, 2160);
      } else {
        comp.SetKeyImage(0, bytes, 3840, 2160);
      }
      ns = platform::MonoNowNs() - t0;
    });
    caller.join();
    samples.Add(ns);
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  samples.Report(state);
}
BENCHMARK(BM_ImageFromCommandThread)->ArgName("logo")->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
