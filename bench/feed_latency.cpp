// Timing program (not CI): glass to client. A real preview feed on the headless software device
// taps frame-coded 1080p program pictures at 30 fps; the control server sends its packets to the
// client page (clients/feed_client.html, in test mode) in headless Chromium, which decodes them
// with WebCodecs, draws them and reports each picture's code read back from its canvas.
// Glass-to-client = the tap's due time -> that report at the server, p50/p95, at 640x360 and
// 1280x720.
// Usage: feed_latency [seconds per case, default 20].
#include <epoxy/gl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "bench/percentile.h"
#include "control/control_server.h"
#include "control/testing/fake_engine.h"
#include "core/frame_code.h"
#include "core/mono_clock.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/rolling_log.h"
#include "output/feed/preview_feed.h"
#include "platform/process/child_process.h"
#include "render/gpu_device.h"

namespace {

using namespace brenic::engine;
namespace platform = brenic::platform;
namespace json = boost::json;
using brenic::bench::Percentile;

const std::string kToken = "latency-token-0123456789";

// The fake engine, with the arrival time of every picture the page reports.
class Engine : public control::testing::FakeEngine {
 public:
  control::ApiResult Handle(std::string_view type, const json::value* data) override {
    if (type == "decoded" && data && data->is_object()) {
      const int64_t now = MonoClock::Now();
      std::lock_guard lock(mu_);
      arrivals_[data->at("code").to_number<int64_t>()] = now;
    } else if (type == "ready") {
      ready_.store(true);
    }
    return control::ApiResult::Success();
  }
  std::map<int64_t, int64_t> Arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  bool Ready() const { return ready_.load(); }

 private:
  std::mutex mu_;
  std::map<int64_t, int64_t> arrivals_;  // guarded by mu_; code -> MonoClock ticks
  std::atomic<bool> ready_{false};
};

// The frame code with 24-pixel cells: scaled to 640x360 (a third) they are the 8 pixels and to
// 1280x720 (two thirds) the 16 pixels that the page reads at those heights.
void WriteCode(std::vector<uint8_t>& bgra, int width, int64_t code) {
  constexpr int kCell = 24;
  for (int cell = 0; cell < FrameCode::kCells; ++cell) {
    const bool white = cell == 0 || (cell >= 2 && ((code >> (25 - cell)) & 1));
    for (int y = 0; y < kCell; ++y) {
      std::fill_n(bgra.begin() + (static_cast<std::size_t>(y) * width + cell * kCell) * 4, kCell * 4,
                  uint8_t(white ? 255 : 0));
    }
  }
}

std::optional<std::string> Chromium() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/chromium";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

void RunCase(render::GpuDevice& device, const std::string& ffmpeg, const std::string& chromium,
             const output::FeedParams& params, int seconds) {
  Engine engine;
  control::ControlServer server(engine, kToken, 0);
  server.Start();
  output::ffmpeg::RollingLog log("/tmp/brenic-feed-latency.log");
  output::PreviewFeed feed(device, ffmpeg, [] {
    output::ffmpeg::ProbeResult r;
    r.Name = "libx264";
    r.Ok = true;
    return std::vector<output::ffmpeg::ProbeResult>{r};
  }, [] { return output::VideoEncoderSettings{}; }, log);
  feed.SetFrameHandler([&](int32_t stream, control::FeedPacket packet, bool key) {
    engine.RaiseFeedFrame(stream, std::move(packet), key);
  });
  feed.SetEngineFps(30);
  feed.SetProgramSize(1920, 1080);
  feed.Start(0, params);

  char profile_template[] = "/tmp/brenic-chromium-XXXXXX";
  if (!::mkdtemp(profile_template)) return;
  const std::string profile = profile_template;
  const std::string url = "file://" + std::filesystem::absolute(BRENIC_BROWSER_PAGE).string() +
                          "#url=ws://127.0.0.1:" + std::to_string(server.Port()) + "/v1&token=" + kToken + "&test=1";
  platform::SpawnOptions options;
  options.capture_stdout = false;
  options.capture_stderr = false;
  auto browser = platform::ChildProcess::Spawn(
      chromium, {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-quic", "--mute-audio", "--hide-scrollbars",
                 "--user-data-dir=" + profile, url},
      options);
  for (int i = 0; i < 6000 && !engine.Ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!engine.Ready()) std::fprintf(stderr, "the page never subscribed\n");

  std::map<int64_t, int64_t> due_of;  // code -> due
  std::thread render([&] {
    auto context = device.CreateContext("render-clock");
    context->MakeCurrent();
    {
      platform::gl::GlTexture program(GL_RGBA8, 1920, 1080);
      std::vector<uint8_t> pixels(1920u * 1080u * 4u, 80);
      const int64_t period = MonoClock::Frequency / 30;
      int64_t next = MonoClock::Now();
      for (int i = 0; i < seconds * 30; ++i) {
        WriteCode(pixels, 1920, i);
        program.Upload(GL_BGRA, pixels.data());
        glFinish();
        const int64_t due = MonoClock::Now();
        due_of[i] = due;
        feed.Tap(0, program, due);
        next += period;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, next - MonoClock::Now())));
      }
    }
    context->Release();
  });
  render.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  feed.Stop(0);
  browser->KillTree();
  std::filesystem::remove_all(profile);
  server.Dispose();

  std::vector<double> ms;
  for (const auto& [code, arrival] : engine.Arrivals()) {
    if (code >= 30 && due_of.count(code)) ms.push_back(MonoClock::ToMs(arrival - due_of[code]));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%dx%d: glass to client p50 %.1f ms p95 %.1f ms (%zu of %d pictures came back)\n", params.W, params.H,
              Percentile(ms, 0.5), Percentile(ms, 0.95), ms.size(), seconds * 30 - 30);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  const auto ffmpeg = output::ffmpeg::FfmpegLocator::Find(std::nullopt);
  const auto chromium = Chromium();
  if (!ffmpeg || !chromium) {
    std::fprintf(stderr, "needs ffmpeg and chromium\n");
    return 1;
  }
  render::GpuDeviceOptions options;
  options.Display = platform::gl::DisplayKind::Headless;
  render::GpuDevice device(0, true, options);
  device.Context()->Release();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f, %ld cores online\n", load[0], load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));
  for (const output::FeedParams params : {output::FeedParams{640, 360, 30, 1000}, output::FeedParams{1280, 720, 30, 3000}}) {
    RunCase(device, *ffmpeg, *chromium, params, seconds);
  }
  device.Dispose();
  return 0;
}
