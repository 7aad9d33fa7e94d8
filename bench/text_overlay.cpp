// Text overlays: raster (Cairo + Pango on the CPU, the worker's part) and upload (the render
// thread's part) timed apart, p50/p99 per call. "first" draws on a fresh overlay (cold glyph
// caches; a new card theme also paints its gradient), "warm" repeats on a warm one (the card
// copies its cached gradient under new text). Upload times include glFinish. Operator-new calls
// per call are counted (Cairo and Pango allocate through malloc and are not).
// Only the card is rastered at the output size, so only it has 1080p and 2160p rows: the title
// (1920 x 170) and the ticker strip (64 high) are rastered at the same size for every output and
// scaled on the GPU, so their rows give their cost at 2160p too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench/gpu_bench_util.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"
#include "render/text_overlay.h"

namespace {

using brenic::bench::Device;
using brenic::bench::Samples;
using brenic::platform::MonoNowNs;
using namespace brenic::engine::render;

TextOverlay& Warm() {
  static auto* overlay = new TextOverlay();
  return *overlay;
}

const char* const kThemes[] = {"gold", "white", "black", "dark"};

template <typename Draw>
void RunRaster(benchmark::State& state, bool first, Draw draw) {
  Samples samples;
  uint64_t allocs = 0;
  int64_t i = 0;
  for (auto _ : state) {
    std::unique_ptr<TextOverlay> fresh;
    if (first) {
      state.PauseTiming();
      fresh = std::make_unique<TextOverlay>();
      state.ResumeTiming();
    }
    TextOverlay& overlay = first ? *fresh : Warm();
    const uint64_t a0 = brenic::platform::ThreadAllocationCount();
    const int64_t t0 = MonoNowNs();
    draw(overlay, i++);
    samples.Add(MonoNowNs() - t0);
    allocs += brenic::platform::ThreadAllocationCount() - a0;
    if (first) {
      state.PauseTiming();
      fresh.reset();
      state.ResumeTiming();
    }
  }
  samples.Report(state);
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_CardRaster(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const bool first = state.range(2) != 0;
  TextImage image;
  image.Resize(w, h);
  Warm().RasterCard(image, w, h, "warm", "", "dark");
  RunRaster(state, first, [&](TextOverlay& o, int64_t i) {
    o.RasterCard(image, w, h, "عنوان البطاقة " + std::to_string(i), "Second line", "dark");
  });
}
BENCHMARK(BM_CardRaster)->Args({1920, 1080, 1})->Args({1920, 1080, 0})->Args({3840, 2160, 1})->Args({3840, 2160, 0})
    ->ArgNames({"w", "h", "first"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// A new theme every call on a warm overlay: the gradient is painted each time.
void BM_CardRasterThemeChange(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  TextImage image;
  image.Resize(w, h);
  RunRaster(state, false, [&](TextOverlay& o, int64_t i) { o.RasterCard(image, w, h, "Title", "", kThemes[i % 4]); });
}
BENCHMARK(BM_CardRasterThemeChange)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_TitleRaster(benchmark::State& state) {
  TextImage image;
  image.Resize(1920, 170);
  RunRaster(state, state.range(0) != 0, [&](TextOverlay& o, int64_t i) {
    o.RasterTitle(image, 1100, 170, "مرحبا بكم في البث المباشر " + std::to_string(i), "Live from the studio", "classic");
  });
}
BENCHMARK(BM_TitleRaster)->Arg(1)->Arg(0)->ArgName("first")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_ClockRaster(benchmark::State& state) {
  TextImage image;
  image.Resize(300, 84);
  RunRaster(state, false, [&](TextOverlay& o, int64_t i) { o.RasterClock(image, 300, 84, "12:34:" + std::to_string(10 + i % 50)); });
}
BENCHMARK(BM_ClockRaster)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

void BM_LabelsRaster(benchmark::State& state) {
  TextImage image;
  image.Resize(1920, 1080);
  std::vector<MvLabel> labels;
  labels.push_back({0, 0, 960, 540, "معاينة · Scene 1", true});
  labels.push_back({960, 0, 960, 540, "على الهواء · Scene 2", true});
  for (int i = 0; i < 14; ++i) {
    labels.push_back({float(i % 8 * 240), float(540 + i / 8 * 135), 240, 135, std::to_string(i + 1) + "  Camera " + std::to_string(i + 1), false});
  }
  RunRaster(state, false, [&](TextOverlay& o, int64_t) { o.RasterLabels(image, 1920, 1080, labels); });
}
BENCHMARK(BM_LabelsRaster)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

std::string TickerText(size_t chars) {
  const std::string words = "Breaking news from the studio tonight ";
  std::string text;
  while (text.size() < chars) text += words;
  text.resize(chars);
  return text;
}

void BM_MeasureTicker(benchmark::State& state) {
  const std::string text = TickerText(static_cast<size_t>(state.range(0)));
  RunRaster(state, false, [&](TextOverlay& o, int64_t) { benchmark::DoNotOptimize(o.MeasureTicker(text)); });
}
BENCHMARK(BM_MeasureTicker)->Arg(100)->Arg(1000)->Arg(4096)->ArgName("chars")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// Measure plus raster of the strip, as the worker does for a new ticker text.
void BM_TickerStripRaster(benchmark::State& state) {
  const std::string text = TickerText(static_cast<size_t>(state.range(0)));
  const bool first = state.range(1) != 0;
  TextImage image;
  RunRaster(state, first, [&](TextOverlay& o, int64_t) {
    const double tw = o.MeasureTicker(text);
    const int w = static_cast<int>(std::ceil(std::min(16000.0, tw + 1.2 * 64 + 4)));
    image.Resize(w, 64);
    o.RasterTicker(image, w, 64, text, tw);
  });
}
BENCHMARK(BM_TickerStripRaster)->Args({100, 1})->Args({100, 0})->Args({1000, 0})->ArgNames({"chars", "first"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The render thread's share: putting a finished picture into its texture.
void BM_Upload(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  TextImage image;
  image.Resize(w, h);
  Warm().RasterCard(image, w, h, "Upload", "", "dark");
  auto texture = TextOverlay::CreateTexture(w, h);
  TextOverlay::Upload(texture, image);
  glFinish();
  Samples samples;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = brenic::platform::ThreadAllocationCount();
    const int64_t t0 = MonoNowNs();
    TextOverlay::Upload(texture, image);
    glFinish();
    samples.Add(MonoNowNs() - t0);
    allocs += brenic::platform::ThreadAllocationCount() - a0;
  }
  samples.Report(state);
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  Device().Context()->Release();
}
BENCHMARK(BM_Upload)->Args({300, 84})->Args({1920, 170})->Args({1920, 1080})->Args({3840, 2160})->ArgNames({"w", "h"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
