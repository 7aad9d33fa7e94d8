// Timing program for the whole render tick on llvmpipe: a grid of N synthetic BGRA inputs (their
// own producer threads) composited at the canvas size on the real frame clock, with or without
// upload threads, beside the bare-GL floor of the same scene (N BGRA uploads as GL_RGBA into
// swizzled textures, N blended quads, one PBO readback per frame, nothing else).
// Reports: tick work ms p50/p99, missed ticks, upload ms p50/p99 (upload threads), CPU ms per
// second of each engine thread, and process CPU per frame of the engine (producers excluded)
// against the floor's.
// Usage: render_tick [seconds=60] [canvas_height=1080] [inputs=4] [async=1]
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture/synthetic_video_source.h"
#include "core/mono_clock.h"
#include "core/switcher.h"
#include "platform/base/mono_time.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/gpu_context.h"
#include "platform/gl/staging_buffer.h"
#include "render/compositor.h"
#include "render/gpu_device.h"
#include "render/shaders.h"
#include "render/text_overlay.h"
#include "render/video_engine.h"

using namespace brenic::engine;
using namespace brenic::engine::render;
using brenic::platform::ProcessCpuNs;

namespace {

// CPU ns of every thread of the process by name (/proc/self/task/*/stat utime + stime).
std::map<std::string, int64_t> ThreadCpu() {
  // Returns one entry per thread name, so threads that share a name, and every llvmpipe worker,
  // are summed into a single figure.
  std::map<std::string, int64_t> out;
  // utime and stime are counted in clock ticks; at 100 ticks a second each tick is 1e7 ns.
  const double ns_per_tick = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries of the task folder.
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name sits in parentheses and may itself hold spaces or ')', so the last ')' marks
    // its end; a line that could not be read has neither and is skipped.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    // A prefix test: every thread whose name starts with "llvmpipe" is pooled under one key, so
    // the report shows the whole rasterizer pool as one row.
    if (name.rfind("llvmpipe", 0) == 0) name = "llvmpipe-*";
    // close + 2 steps over ") ", so the stream starts at stat field 3; the loop counter starts at
    // 3 to keep the kernel's field numbers, and fields 14 and 15 are utime and stime.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    // Adds rather than assigns, because several tasks can map to the same name.
    out[name] += static_cast<int64_t>((utime + stime) * ns_per_tick);
  }
  closedir(dir);
  return out;
}

// Grid side is 1 for one input, 2 for up to four, and 4 above that, in normalized canvas units.
// For n = 4 and i = 3: side 2, s = 0.5, x = 0.5, y = 0.5, the bottom-right quarter.
RectN Cell(int i, int n) {
  const int side = n <= 1 ? 1 : n <= 4 ? 2 : 4;
  const float s = 1.0f / static_cast<float>(side);
  return {static_cast<float>(i % side) * s, static_cast<float>(i / side) * s, s, s};
}

// The bare-GL floor: per frame N uploads, N blended quads into the canvas, one PBO readback.
double FloorCpuMsPerFrame(GpuDevice& device, int w, int h, int n, int frames) {
  // One buffer of constant bytes is uploaded into every input on every frame, so the floor pays
  // the same upload volume as the engine.
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 4, 90);
  std::vector<brenic::platform::gl::GlTexture> inputs;
  for (int i = 0; i < n; ++i) inputs.push_back(TextOverlay::CreateTexture(w, h));
  brenic::platform::gl::GlTexture canvas(GL_RGBA8, w, h);
  brenic::platform::gl::GlFramebuffer fbo(canvas);
  Shaders shaders(device);
  brenic::platform::gl::StagingBuffer staging(static_cast<size_t>(w) * h * 4);
  std::vector<uint8_t> out(bytes.size());
  // Only the frame loop is timed; creating textures, the framebuffer, the shaders and the staging
  // buffer is excluded.
  const int64_t cpu0 = ProcessCpuNs();
  for (int f = 0; f < frames; ++f) {
    for (auto& t : inputs) t.Upload(GL_RGBA, bytes.data());
    fbo.Bind();
    Shaders::SetPremultiplied();
    for (int i = 0; i < n; ++i) {
      const RectN r = Cell(i, n);
      DrawCB cb;
      // Maps the normalized cell to clip space, with y flipped. The cell (0.5, 0.5, 0.5, 0.5)
      // gives dst {0, 0, 1, -1}.
      cb.dst[0] = 2 * r.X - 1, cb.dst[1] = 1 - 2 * r.Y, cb.dst[2] = 2 * r.Right() - 1, cb.dst[3] = 1 - 2 * r.Bottom();
      cb.prm[0] = 1;
      shaders.Draw(shaders.PSTex(), cb, inputs[static_cast<size_t>(i)].Name());
    }
    // Each frame waits for its own readback before the next one starts. The loop spins while
    // TryRead reports Busy, and that spin is counted as CPU.
    staging.CopyFrom(canvas, GL_RGBA, w, h);
    while (staging.TryRead(out.data(), static_cast<size_t>(w) * 4, static_cast<size_t>(h), 10'000'000) ==
           brenic::platform::gl::StagingBuffer::ReadResult::Busy) {
    }
  }
  const int64_t cpu1 = ProcessCpuNs();
  shaders.Dispose();
  // Converts CPU ns into ms per frame, across all threads of the process.
  return static_cast<double>(cpu1 - cpu0) / 1e6 / frames;
}

}  // namespace

int main(int argc, char** argv) {
  // atof and atoi give 0 for text that is not a number.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const int height = argc > 2 ? std::atoi(argv[2]) : 1080;
  // Integer 16:9 width: 1080 gives 1920, and 720 gives 1280.
  const int width = height * 16 / 9;
  const int n = argc > 3 ? std::atoi(argv[3]) : 4;
  VideoEngineOptions options;
  // Only an explicit 0 turns the upload threads off.
  options.AsyncUpload = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  options.PreviewOnDemand = true;

  GpuDeviceOptions device_options;
  device_options.Display = brenic::platform::gl::DisplayKind::Headless;
  GpuDevice device(0, true, device_options);
  auto compositor = std::make_unique<Compositor>(device, width, height, 2);
  std::vector<std::shared_ptr<capture::SyntheticVideoSource>> sources;
  std::vector<std::shared_ptr<IVideoSource>> list;
  Scene scene{"grid", "grid", {}};
  for (int i = 0; i < n; ++i) {
    capture::SyntheticOptions o;
    o.Width = width;
    o.Height = height;
    o.Pixel = PixelFormat::Bgra;
    o.Fps = {30, 1};
    // Each source gets its own variant, so the inputs are not identical pictures.
    o.Variant = i;
    sources.push_back(std::make_shared<capture::SyntheticVideoSource>("in" + std::to_string(i + 1), o));
    list.push_back(sources.back());
    Layer layer = Layer::FullFrame(i);
    // Uses the same Cell as the floor, so the engine and the floor draw the same geometry.
    layer.Dst = Cell(i, n);
    scene.Layers.push_back(layer);
  }
  Switcher switcher({std::make_shared<Scene>(scene)}, {30, 1});
  auto engine = std::make_shared<VideoEngine>(device, *compositor, list, switcher, Rational{30, 1}, options);

  engine->Start(true);
  // The baselines are taken after the warm-up, so startup work stays out of every difference
  // below.
  std::this_thread::sleep_for(std::chrono::seconds(3));  // warm-up
  const auto cpu0 = ThreadCpu();
  const int64_t process0 = ProcessCpuNs();
  const int64_t ticks0 = engine->TickCount();
  const int64_t missed0 = engine->Clock()->Missed();
  const int64_t t0 = MonoClock::Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  const int64_t t1 = MonoClock::Now();
  const auto cpu1 = ThreadCpu();
  const int64_t process1 = ProcessCpuNs();
  const int64_t ticks = engine->TickCount() - ticks0;
  const int64_t missed = engine->Clock()->Missed() - missed0;
  // The real elapsed time is the divisor, not the requested seconds.
  const double wall_s = MonoClock::ToMs(t1 - t0) / 1000;

  double loadavg[3] = {};
  getloadavg(loadavg, 3);
  std::printf("render tick %dx%d, %d BGRA inputs %dx%d @30, upload threads %s, %.0f s, load %.2f %.2f %.2f\n", width,
              height, n, width, height, options.AsyncUpload ? "on" : "off", wall_s, loadavg[0], loadavg[1],
              loadavg[2]);
  // WorkMs is read as it stands, not differenced against a snapshot taken before the window.
  std::printf("  tick work ms: p50 %.2f p99 %.2f (n=%lld); missed %lld in %lld ticks\n", engine->WorkMs().Percentile(0.5),
              engine->WorkMs().Percentile(0.99), static_cast<long long>(engine->WorkMs().Count()),
              static_cast<long long>(missed), static_cast<long long>(ticks));
  // The upload rows are printed only when Pipes() yields a list.
  if (auto pipes = engine->Pipes()) {
    for (auto& pipe : *pipes) {
      std::printf("  upload %s ms: p50 %.2f p99 %.2f\n", pipe->Name().c_str(), pipe->UploadMs().Percentile(0.5),
                  pipe->UploadMs().Percentile(0.99));
    }
  }
  int64_t producers = 0;
  for (const auto& [name, ns] : cpu1) {
    // A thread that first appeared during the window counts from zero.
    const int64_t spent = ns - (cpu0.count(name) ? cpu0.at(name) : 0);
    if (spent <= 0) continue;
    // Threads whose names start with "capture-" are the producers; their CPU is summed and later
    // taken out of the engine's figure.
    const bool producer = name.rfind("capture-", 0) == 0;
    if (producer) producers += spent;
    std::printf("  cpu %-16s %7.1f ms/s%s\n", name.c_str(), spent / 1e6 / wall_s, producer ? " (producer)" : "");
  }
  // Gives engine CPU per tick. max(ticks, 1) keeps an empty window from dividing by zero. Example:
  // 3000 ms of process CPU, 600 ms of it producers, over 1800 ticks gives 1.33 ms.
  const double engine_ms = (process1 - process0 - producers) / 1e6 / std::max<int64_t>(ticks, 1);
  // The engine is stopped first so the floor runs alone. The device's context is then made current
  // on this thread for the direct GL calls.
  engine->Stop(true);
  device.Context()->MakeCurrent();
  const double floor_ms = FloorCpuMsPerFrame(device, width, height, n, 150);
  std::printf("  process CPU per frame: engine %.1f ms (producers excluded), bare-GL floor %.1f ms, ratio %.2f\n",
              engine_ms, floor_ms, engine_ms / floor_ms);
  compositor->Dispose();
  for (auto& s : sources) s->Dispose();
  device.Dispose();
  return 0;
}
