// compositor_vs_anchors: the 4-input reference scene (one full-frame layer and three 960 x 540
// picture-in-picture layers, 1920 x 1080 BGRA, "over" on black) through our compositor with
// upload and PBO readback, side by side in the same run with its anchors: a bare-GL floor
// (4 uploads as GL_RGBA + swizzle, 4 quads, blending, PBO readback), GStreamer's `compositor`
// and ffmpeg's scale + overlay. Then per-tick costs of ours with preview, a transition, a key and
// every overlay on.
//
// Usage: compositor_vs_anchors [frames=150] [cores list, default "8,2"]
// Each core count runs in a child pinned with taskset (llvmpipe sizes its thread pool from the
// CPUs it may use), so the anchors run on the same CPUs in the same minute. The anchors make their
// own synthetic inputs; the same sources into fakesinks are measured and subtracted, so their
// figure is compositing only. CPU is user + sys of the process (ours) or the child tree (anchors)
// per output frame.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/mono_time.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/staging_buffer.h"
#include "render/compositor.h"
#include "render/gpu_device.h"
#include "render/shaders.h"
#include "render/text_overlay.h"

namespace {

using namespace brenic;
using engine::render::Compositor;

// Frame size shared by our compositor, the bare-GL floor, the readback buffers and the input
// patterns; the GStreamer and ffmpeg command lines spell 1920x1080, 960x540 and their offsets out
// in their own text, so changing these constants alone leaves the anchors at the old size.
constexpr int kW = 1920;
constexpr int kH = 1080;

// One printed row: CPU milliseconds per output frame and wall-clock frames per second over the
// measured frames only.
struct Figure {
  double cpu_ms = 0;  // per frame
  double fps = 0;
};

// Sums user and system time of the rusage target in nanoseconds (seconds times 1e9 plus
// microseconds times 1e3); callers only ever take differences of two readings.
double CpuNs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3;
}

// Runs a shell command line (ours, fixed text) and returns CPU and wall of its whole tree.
Figure RunChild(const std::string& command, int frames) {
  // The wall clock starts before fork, so the child's fps includes shell and tool start-up, not
  // just steady frames.
  const double wall0 = static_cast<double>(platform::MonoNowNs());
  const pid_t pid = fork();
  if (pid == 0) {
    // The child goes through sh -c so the quoted filter graph and the "!" links are parsed by the
    // shell; if exec fails, _exit(127) leaves without flushing stdio buffers copied from the
    // parent.
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 blocks until the shell exits and hands back its resource usage, which becomes the CPU
  // figure below.
  wait4(pid, &status, 0, &usage);
  const double wall = (static_cast<double>(platform::MonoNowNs()) - wall0) / 1e9;
  // Milliseconds: seconds times 1e3 plus microseconds divided by 1e3; for example 1.5 s user and
  // 0.5 s system over 150 frames gives 2000 / 150, about 13.3 ms per frame.
  const double cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  // A failed run is only reported on stderr; its figure is still returned and printed like any
  // other.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return {cpu / frames, frames / wall};
}

// Four distinct patterns, two frames each so every upload moves new bytes.
std::vector<std::vector<uint8_t>> Inputs() {
  std::vector<std::vector<uint8_t>> out;
  // Eight buffers indexed input * 2 + frame parity, each 1920 * 1080 * 4 = 8,294,400 bytes.
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
        // The byte casts wrap, which is what turns the coordinates into repeating gradients.
        p[0] = static_cast<uint8_t>(x * (i + 1) + y);
        p[1] = static_cast<uint8_t>(y * (i % 4 + 1));
        p[2] = static_cast<uint8_t>((x ^ y) + i * 30);
        // Opaque alpha, so blending "over" shows each layer's picture unchanged.
        p[3] = 255;
      }
    }
    out.push_back(std::move(px));
  }
  return out;
}

// Full-frame layer 0 under three quarter-frame layers, matching the sink positions in Gstreamer
// and the overlay offsets in Ffmpeg.
engine::Scene Reference() {
  using engine::Layer;
  return engine::Scene{"ref",
                       "grid",
                       {Layer::FullFrame(0), Layer{1, {0.5f, 0, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false},
                        Layer{2, {0, 0.5f, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false},
                        Layer{3, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false}}};
}

// One readback per frame into a reused buffer, as an output's reader would.
struct Readback {
  platform::gl::StagingBuffer staging{static_cast<size_t>(kW) * kH * 4};
  std::vector<uint8_t> out = std::vector<uint8_t>(static_cast<size_t>(kW) * kH * 4);
  void Read(const platform::gl::GlTexture& texture) {
    staging.CopyFrom(texture, GL_RGBA, kW, kH);
    // Retries while the read reports Busy; any other result ends the loop, so a failed read is
    // neither retried nor reported.
    while (staging.TryRead(out.data(), kW * 4, kH, 50'000'000) == platform::gl::StagingBuffer::ReadResult::Busy) {
    }
  }
};

// Reference renders the program alone; every other setup turns preview on (see the Render call in
// Ours) and adds its own feature on top.
enum class Setup { Reference, WithPreview, Transition, Keyed, AllOverlays };

Figure Ours(engine::render::GpuDevice& device, const std::vector<std::vector<uint8_t>>& inputs, int frames,
            Setup setup) {
  // A fresh compositor per call, so keys, adjusts and overlays set for one setup never carry into
  // the next.
  Compositor comp(device, kW, kH, 2);
  auto scene = std::make_shared<engine::Scene>(Reference());
  engine::SwitcherFrame frame;
  frame.Program = scene;
  frame.Preview = scene;
  if (setup == Setup::Transition) {
    auto other = std::make_shared<engine::Scene>(Reference());
    // Swapping two inputs makes the preview scene a different picture, so the fade blends two
    // distinct frames rather than one with itself.
    std::swap(other->Layers[0].Input, other->Layers[1].Input);
    frame.Preview = other;
    frame.Style = engine::TransitionSpec::FadeSpec();
  }
  if (setup == Setup::Keyed) {
    engine::ChromaKey key;
    key.On = true;
    comp.SetKey(1, key);
    engine::InputAdjust adjust;
    adjust.Brightness = 0.2f;
    comp.SetAdjust(2, adjust);
  }
  if (setup == Setup::AllOverlays) {
    std::vector<uint8_t> logo(200 * 100 * 4, 200);
    comp.SetLogoImage(std::as_bytes(std::span(logo)), 200, 100);
    comp.SetLogo(true, std::nullopt, std::nullopt, std::nullopt);
    comp.SetCard(true, "Card", "line", "dark");
    comp.SetClock(true, "clock", std::nullopt, std::nullopt);
    comp.SetTicker(true, "A ticker text that scrolls across the frame", std::nullopt);
    comp.SetTitle(true, "Title", "Subtitle", 300, 30);
    comp.SetFtb(true, 100000);  // a slow fade keeps it drawing
    // All four PiP slots show the reference scene at 0.2 size.
    for (int slot = 1; slot <= 4; ++slot) comp.SetPip(slot, true, scene, engine::render::Corner::TopLeft, 0.2f);
  }
  Readback readback;
  engine::FrameView view;
  view.Format.Width = kW;
  view.Format.Height = kH;
  view.Format.Fps = engine::Rational{30, 1};
  // One tick: upload four inputs, alternating between each input's two buffers so every upload
  // moves new bytes, then render and read back; uploads and readback are inside the measured time.
  auto one = [&](int i) {
    for (int input = 0; input < 4; ++input) {
      view.Data = inputs[static_cast<size_t>(input * 2 + i % 2)].data();
      comp.Upload(input, view);
      comp.InputHasPicture[input] = true;
    }
    // Mix cycles through 0, 1/30 ... 29/30; for example frame 45 gives 15 / 30 = 0.5.
    if (setup == Setup::Transition) frame.Mix = static_cast<float>(i % 30) / 30;
    comp.Render(frame, setup != Setup::Reference);
    readback.Read(comp.ProgramTexture());
  };
  // Warm-up ticks are excluded from both CPU and wall time.
  for (int i = 0; i < 15; ++i) one(i);  // warm-up: first uploads, text rasters
  // RUSAGE_SELF covers every thread of this process, so the renderer's worker threads count toward
  // our CPU.
  const double cpu0 = CpuNs(RUSAGE_SELF);
  const int64_t wall0 = platform::MonoNowNs();
  for (int i = 0; i < frames; ++i) one(i);
  const double wall = static_cast<double>(platform::MonoNowNs() - wall0) / 1e9;
  // Nanosecond difference divided by 1e6 gives milliseconds, then per frame.
  return {(CpuNs(RUSAGE_SELF) - cpu0) / 1e6 / frames, frames / wall};
}

Figure BareGl(engine::render::GpuDevice& device, const std::vector<std::vector<uint8_t>>& inputs, int frames) {
  engine::render::Shaders shaders(device);
  std::vector<platform::gl::GlTexture> textures;
  for (int i = 0; i < 4; ++i) textures.push_back(engine::render::TextOverlay::CreateTexture(kW, kH));
  platform::gl::GlTexture target(GL_RGBA8, kW, kH);
  platform::gl::GlFramebuffer fbo(target);
  Readback readback;
  engine::render::DrawCB cb;
  // The four rows place the full-frame quad and the three quarters in the same layout as
  // Reference, in -1..1 coordinates.
  const float dst[4][4] = {{-1, 1, 1, -1}, {0, 1, 1, 0}, {-1, 0, 0, -1}, {0, 0, 1, -1}};
  auto one = [&](int i) {
    // Unbinding any unpack buffer and resetting row length makes the uploads below read tightly
    // packed rows from the client pointers; with a buffer bound, GL would treat those pointers as
    // offsets into it.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // BGRA bytes are uploaded as GL_RGBA, as the header describes for this floor.
    for (int t = 0; t < 4; ++t) textures[static_cast<size_t>(t)].Upload(GL_RGBA, inputs[static_cast<size_t>(t * 2 + i % 2)].data());
    fbo.Bind();
    const float black[4] = {0, 0, 0, 1};
    // Cleared to opaque black every frame: the background the layers are drawn over.
    glClearNamedFramebufferfv(fbo.Name(), GL_COLOR, 0, black);
    engine::render::Shaders::SetPremultiplied();
    for (int t = 0; t < 4; ++t) {
      std::memcpy(cb.dst, dst[t], sizeof cb.dst);
      cb.prm[0] = 1;
      shaders.Draw(shaders.PSTex(), cb, textures[static_cast<size_t>(t)].Name());
    }
    readback.Read(target);
  };
  for (int i = 0; i < 15; ++i) one(i);
  const double cpu0 = CpuNs(RUSAGE_SELF);
  const int64_t wall0 = platform::MonoNowNs();
  for (int i = 0; i < frames; ++i) one(i);
  const double wall = static_cast<double>(platform::MonoNowNs() - wall0) / 1e9;
  return {(CpuNs(RUSAGE_SELF) - cpu0) / 1e6 / frames, frames / wall};
}

// Four videotestsrc branches of the given frame count; with to_mixer each feeds compositor pad
// sink_i, otherwise each ends in its own fakesink so the second run measures sources alone.
std::string GstSources(int frames, bool to_mixer) {
  const char* patterns[] = {"smpte", "ball", "zone-plate kx2=20 ky2=20 kt=1", "checkers-8"};
  std::ostringstream s;
  for (int i = 0; i < 4; ++i) {
    s << " videotestsrc num-buffers=" << frames << " pattern=" << patterns[i]
      << " ! video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1 ! ";
    if (to_mixer) {
      s << "m.sink_" << i;
    } else {
      s << "fakesink sync=false";
    }
  }
  return s.str();
}

Figure Gstreamer(int frames) {
  const std::string mixer =
      "gst-launch-1.0 -q compositor name=m background=black "
      "sink_0::xpos=0 sink_0::ypos=0 sink_0::width=1920 sink_0::height=1080 "
      "sink_1::xpos=960 sink_1::ypos=0 sink_1::width=960 sink_1::height=540 "
      "sink_2::xpos=0 sink_2::ypos=540 sink_2::width=960 sink_2::height=540 "
      "sink_3::xpos=960 sink_3::ypos=540 sink_3::width=960 sink_3::height=540 "
      "! video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1 ! fakesink sync=false" +
      GstSources(frames, true);
  const Figure all = RunChild(mixer, frames);
  const Figure sources = RunChild("gst-launch-1.0 -q" + GstSources(frames, false), frames);
  // Net CPU is the mixer run minus the sources-only run; fps comes from the mixer run alone.
  return {all.cpu_ms - sources.cpu_ms, all.fps};
}

std::string FfmpegInputs(int frames) {
  std::ostringstream s;
  const char* sources[] = {"testsrc2", "smptebars", "testsrc", "rgbtestsrc"};
  for (const char* src : sources) {
    // Each lavfi source is converted to bgra and trimmed to the requested frame count.
    s << " -f lavfi -i " << src << "=size=1920x1080:rate=30,format=bgra,trim=end_frame=" << frames;
  }
  return s.str();
}

Figure Ffmpeg(int frames) {
  const std::string base = "ffmpeg -nostdin -hide_banner -loglevel error" + FfmpegInputs(frames);
  const std::string overlay =
      base +
      " -filter_complex \"[1]scale=960:540:flags=bilinear[a];[2]scale=960:540:flags=bilinear[b];"
      "[3]scale=960:540:flags=bilinear[c];[0][a]overlay=960:0:format=rgb[x];[x][b]overlay=0:540:format=rgb[y];"
      "[y][c]overlay=960:540:format=rgb\" -f null -";
  const Figure all = RunChild(overlay, frames);
  // Mapping all four inputs to the null muxer decodes the same sources without scale or overlay,
  // giving the amount to subtract.
  const Figure sources = RunChild(base + " -map 0 -map 1 -map 2 -map 3 -f null -", frames);
  return {all.cpu_ms - sources.cpu_ms, all.fps};
}

int RunOne(int cores, int frames) {
  const auto inputs = Inputs();
  auto device = std::make_unique<engine::render::GpuDevice>(0, true, [] {
    engine::render::GpuDeviceOptions o;
    o.Display = platform::gl::DisplayKind::Headless;
    return o;
  }());
  // Load average is printed with the results to show how busy the machine was during the run.
  double load[3] = {};
  getloadavg(load, 3);
  const Figure ours = Ours(*device, inputs, frames, Setup::Reference);
  const Figure bare = BareGl(*device, inputs, frames);
  const Figure gst = Gstreamer(frames);
  const Figure ff = Ffmpeg(frames);
  std::printf("\n== %d cores, %d frames, load average %.1f %.1f %.1f ==\n", cores, frames, load[0], load[1], load[2]);
  std::printf("%-34s %12s %9s %18s\n", "", "CPU ms/frame", "wall fps", "ours / this (CPU)");
  auto row = [&](const char* name, const Figure& f) {
    // Last column is our CPU over this row's; it prints 0 when the divisor is not positive, which
    // a net figure can be after subtraction.
    std::printf("%-34s %12.1f %9.1f %18.2f\n", name, f.cpu_ms, f.fps, f.cpu_ms > 0 ? ours.cpu_ms / f.cpu_ms : 0.0);
  };
  row("ours: compositor + readback", ours);
  row("bare GL floor", bare);
  row("GStreamer compositor (net)", gst);
  row("ffmpeg scale+overlay (net)", ff);
  std::printf("fps ratios: ours / ffmpeg %.2f\n", ff.fps > 0 ? ours.fps / ff.fps : 0.0);
  std::printf("-- per tick, ours --\n");
  const struct {
    const char* name;
    Setup setup;
  } setups[] = {{"program + preview", Setup::WithPreview},
                {"+ fade transition", Setup::Transition},
                {"+ keyed and adjusted layer", Setup::Keyed},
                {"+ every overlay", Setup::AllOverlays}};
  for (const auto& s : setups) {
    const Figure f = Ours(*device, inputs, frames, s.setup);
    std::printf("%-34s %12.1f %9.1f\n", s.name, f.cpu_ms, f.fps);
  }
  // Disposed only after every Ours and BareGl run has finished with the device.
  device->Dispose();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 150;
  // At least 10 measured frames; a missing or non-numeric argument gives 150 or, via atoi, 10.
  if (frames < 10) frames = 10;
  // The "--one" form is how the parent re-invokes itself; argv[3] only labels the output, the
  // pinning comes from taskset.
  if (argc > 3 && std::strcmp(argv[2], "--one") == 0) return RunOne(std::atoi(argv[3]), frames);
  const std::string cores = argc > 2 ? argv[2] : "8,2";
  std::stringstream list(cores);
  std::string item;
  while (std::getline(list, item, ',')) {
    const int n = std::atoi(item.c_str());
    // atoi yields 0 for empty or non-numeric items, so those are skipped.
    if (n < 1) continue;
    // For example n = 2 and frames = 150 gives "taskset -c 0-1 <argv[0]> 150 --one 2", pinning the
    // child to CPUs 0 and 1.
    const std::string command = "taskset -c 0-" + std::to_string(n - 1) + " " + argv[0] + " " +
                                std::to_string(frames) + " --one " + std::to_string(n);
    // Flushing first keeps the parent's buffered output ahead of the child's in a shared stdout.
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "run with %d cores failed\n", n);
  }
  return 0;
}
