// Engine-to-consumer latency of the virtual camera, and the camera host's cost. Needs the camera
// services (a session bus, pipewire, wireplumber: scripts/services.sh) and is never run by CI.
// This program registers the built module, starts brenic-vcam-host, taps a 1080p canvas carrying
// a frame code (core FrameCode) into VirtualCamOutput at 30 fps, and reads the camera with a
// libpipewire consumer in the same process. Latency = the moment a code first reaches the
// consumer - the moment its canvas was tapped. Several consumer starts, since the module's 30 Hz
// grid has its own phase each time.
//   vcam_latency <bin/vcam folder> [starts=5] [seconds per start=10] [cpu seconds=30]
// Prints per start and overall p50/p99/max ms; host CPU (% of one core) and RSS at 1080p30,
// 360p30 and idle; the placeholder's build time at 1080p and 360p.
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/gpu_bench_util.h"
#include "bench/percentile.h"
#include "core/frame_code.h"
#include "output/vcam/virtual_cam_output.h"
#include "platform/base/mono_time.h"
#include "platform/gl/gl_texture.h"
#include "vcam-module/placeholder.h"

extern char** environ;

namespace {

using brenic::platform::MonoNowNs;
using namespace std::chrono_literals;

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// utime + stime in clock ticks, and VmRSS in kB.
std::pair<long, long> ProcessUse(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(f);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {ticks, rss};
}

// A libpipewire consumer of the camera at one size: the code of each new picture and its time.
class Consumer {
 public:
  Consumer(uint32_t w, uint32_t h) : w_(w), h_(h) {
    loop_ = pw_thread_loop_new("bench-consumer", nullptr);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT,
                                             "brenic-live-camera", nullptr);
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "vcam-latency", props, &events_, this);
    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_rectangle size = SPA_RECTANGLE(w, h);
    spa_fraction rate = SPA_FRACTION(30, 1);
    const spa_pod* params[1] = {static_cast<spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
    pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(loop_);
  }
  ~Consumer() {
    pw_thread_loop_lock(loop_);
    pw_stream_destroy(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
  }
  // (code, ns) of every picture whose code differs from the one before.
  std::vector<std::pair<int64_t, int64_t>> Arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  static void OnProcess(void* data) { static_cast<Consumer*>(data)->Process(); }

  void Process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    const int64_t now = MonoNowNs();
    const spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk->size >= w_ * h_) {
      const auto* luma = static_cast<const uint8_t*>(d.data);
      const int64_t code = Decode(luma);
      std::lock_guard lock(mu_);
      if (code >= 0 && (arrivals_.empty() || arrivals_.back().first != code)) arrivals_.emplace_back(code, now);
    }
    pw_stream_queue_buffer(stream_, b);
  }
  // The canvas's 16-pixel cells at 1080p, sampled at their centres in the camera's size.
  int64_t Decode(const uint8_t* luma) const {
    const auto at = [&](int cell) {
      const uint32_t x = static_cast<uint32_t>((cell * 16 + 8) * static_cast<double>(w_) / 1920);
      const uint32_t y = static_cast<uint32_t>(8 * static_cast<double>(h_) / 1080);
      return luma[y * w_ + x] > 128;
    };
    if (!at(0) || at(1)) return -1;  // no code: the placeholder
    int64_t code = 0;
    for (int cell = 2; cell < brenic::engine::FrameCode::kCells; ++cell) code = code << 1 | (at(cell) ? 1 : 0);
    return code;
  }

  uint32_t w_, h_;
  pw_thread_loop* loop_;
  pw_stream* stream_;
  pw_stream_events events_{PW_VERSION_STREAM_EVENTS, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, OnProcess, nullptr, nullptr, nullptr};
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> arrivals_;
};

// Taps a coded 1080p canvas at 30 fps on this thread (the render thread's part).
class Engine {
 public:
  Engine() : output_(brenic::bench::Device(), 1920, 1080, 30) {}

  // Runs for the given time; tap_ns[code] = when the canvas with that code was tapped.
  void Run(std::chrono::seconds length, std::vector<int64_t>& tap_ns) {
    brenic::bench::Device().Context()->MakeCurrent();
    const brenic::engine::VideoFormat format{1920, 1080, brenic::engine::PixelFormat::Bgra, {30, 1}};
    std::vector<uint8_t> canvas(format.BufferSize(), 90);
    brenic::platform::gl::GlTexture texture(GL_RGBA8, 1920, 1080);
    const int64_t end = MonoNowNs() + std::chrono::nanoseconds(length).count();
    for (int64_t next = MonoNowNs(); next < end; next += 33'333'333) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, next - MonoNowNs())));
      const int64_t code = static_cast<int64_t>(tap_ns.size());
      brenic::engine::FrameCode::Write(canvas, format, code);
      texture.Upload(GL_BGRA, canvas.data());
      tap_ns.push_back(MonoNowNs());
      output_.Tap(texture, 0);
      glFlush();
    }
  }
  brenic::engine::output::VirtualCamOutput& Output() { return output_; }

 private:
  brenic::engine::output::VirtualCamOutput output_;
};

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: n=%zu p50=%.1f ms p99=%.1f ms max=%.1f ms\n", what, ms.size(), brenic::bench::Percentile(ms, 0.5),
              brenic::bench::Percentile(ms, 0.99), ms.empty() ? 0.0 : ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::getenv("XDG_RUNTIME_DIR")) {
    std::fprintf(stderr, "usage: vcam_latency <bin/vcam folder> [starts] [seconds] [cpu seconds]\n"
                         "(with the services of scripts/services.sh running)\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string bin = argv[1];
  const int starts = argc > 2 ? std::atoi(argv[2]) : 5;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const int cpu_seconds = argc > 4 ? std::atoi(argv[4]) : 30;
  const auto config = std::filesystem::temp_directory_path() / ("vcam-latency-" + std::to_string(::getpid()));
  std::filesystem::create_directories(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  int status = 0;
  ::waitpid(Spawn({bin + "/brenic-vcam-host", "--register", bin + "/BrenicVCam.so"}), &status, 0);
  const pid_t host = Spawn({bin + "/brenic-vcam-host"});
  std::this_thread::sleep_for(1s);
  pw_init(nullptr, nullptr);
  std::printf("load average at start: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");

  for (const int size : {1080, 360}) {
    const uint32_t w = size == 1080 ? 1920 : 640, h = size;
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
    std::vector<double> all;
    for (int start = 0; start < (size == 1080 ? starts : 1); ++start) {
      Consumer consumer(w, h);
      std::vector<int64_t> tap_ns;
      engine->Run(std::chrono::seconds(seconds), tap_ns);
      std::vector<double> ms;
      for (const auto& [code, at] : consumer.Arrivals()) {
        if (code < static_cast<int64_t>(tap_ns.size()) && at >= tap_ns[code]) ms.push_back((at - tap_ns[code]) / 1e6);
      }
      char label[64];
      std::snprintf(label, sizeof label, "%dp start %d", size, start + 1);
      Report(label, ms);
      all.insert(all.end(), ms.begin(), ms.end());
    }
    if (size == 1080) Report("1080p all starts", all);
    // Host CPU while a consumer streams this size and the engine taps at 30 fps.
    Consumer consumer(w, h);
    const auto before = ProcessUse(host);
    std::vector<int64_t> tap_ns;
    engine->Run(std::chrono::seconds(cpu_seconds), tap_ns);
    const auto after = ProcessUse(host);
    std::printf("host at %dp30: %.1f %% of a core, RSS %ld MB\n", size,
                100.0 * (after.first - before.first) / ::sysconf(_SC_CLK_TCK) / cpu_seconds, after.second / 1024);
  }
  const auto before = ProcessUse(host);
  std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
  const auto after = ProcessUse(host);
  std::printf("host idle: %.1f %% of a core, RSS %ld MB\n",
              100.0 * (after.first - before.first) / ::sysconf(_SC_CLK_TCK) / cpu_seconds, after.second / 1024);
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1920, 1080}, {640, 360}}) {
    std::vector<uint8_t> picture;
    const int64_t t0 = MonoNowNs();
    for (int i = 0; i < 10; ++i) brenic::vcam::module::MakePlaceholder(w, h, picture);
    std::printf("placeholder %ux%u: %.2f ms\n", w, h, (MonoNowNs() - t0) / 1e7);
  }
  ::kill(host, SIGTERM);
  ::waitpid(host, &status, 0);
  std::filesystem::remove_all(config);
  return 0;
}
