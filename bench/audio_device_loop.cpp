// Timing program (not a test): the sound device loop on PulseAudio, run by hand under the test
// daemon (scripts/services.sh brenic_start_pulse, PULSE_SERVER set).
// A feeder plays a 2 ms click every 0.5 s into mic_feed (its amplitude codes its number modulo 4,
// so a click is told from the ones 0.5-1.5 s around it; a delay beyond 1.5 s would be misread). The
// click enters through WasapiSource on virtual_mic, goes through a mixer channel routed to the
// monitor, leaves through WasapiRender on test_out and is read back from test_out.monitor.
// Reports, p50/p99: click write -> mixer block, mixer block -> readback, the whole loop; then
// the same loop through module-loopback (latency_msec=40), the anchor, in the same run; the CPU
// share of each device thread and its "pa-" thread; allocations per capture poll and per
// headphone period (operator new on the polling thread, libpulse included where it uses new).
//   audio_device_loop [seconds per phase = 15]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/capture_pump.h"
#include "audio/monitor_period.h"
#include "audio/wasapi_render.h"
#include "audio/wasapi_source.h"
#include "bench/percentile.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"
#include "platform/base/thread_priority.h"
#include "platform/process/captured_run.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_stream.h"

using namespace brenic;
using namespace brenic::engine::audio;
using platform::MonoNowNs;

namespace {

constexpr int kClickFrames = 96;      // 2 ms
constexpr int64_t kClickEveryNs = 500'000'000;
constexpr int kCodes = 4;             // amplitudes 0.2 .. 0.8: interpolation overshoot stays inside a code

int CodeOf(float v) {
  const int code = static_cast<int>(std::lround(std::fabs(v) * 5.0)) - 1;
  return code >= 0 && code < kCodes ? code : -1;
}

// Times of the clicks by number: written, seen by the mixer, read back.
struct Clicks {
  std::mutex mu;
  std::map<int64_t, int64_t> written, mixed, back;
  int64_t next = 0;
  // The click with this code that was written last and not yet seen at this stage.
  void Seen(std::map<int64_t, int64_t>& stage, int code, int64_t when) {
    std::lock_guard lock(mu);
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      if (it->first % kCodes == code) {
        stage.emplace(it->first, when);
        return;
      }
    }
  }
};

// Finds click onsets in float stereo blocks: a sample above 0.05 after at least 100 ms of quiet.
// The code is read from the peak of the next 24 frames (an interpolated onset rises over a few).
class OnsetFinder {
 public:
  template <typename F>
  void Scan(const float* frames, int n, int64_t when, F&& found) {
    for (int i = 0; i < n; ++i) {
      const float v = std::fabs(frames[2 * i]);
      if (pending_ > 0) {
        peak_ = std::max(peak_, v);
        if (--pending_ == 0) found(CodeOf(peak_), onset_);
      }
      if (v > 0.05f) {
        if (quiet_ > 4800) {
          pending_ = 24;
          peak_ = v;
          onset_ = when;
        }
        quiet_ = 0;
      } else {
        quiet_ += 1;
      }
    }
  }

 private:
  int64_t quiet_ = 1 << 30;
  int pending_ = 0;
  float peak_ = 0;
  int64_t onset_ = 0;
};

// Plays silence and the clicks into mic_feed through our own playback stream (10 ms target).
void Feeder(Clicks& clicks, const std::atomic<bool>& stop) {
  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  platform::PulseConnection c("", "pa-feeder", true, &stop);
  platform::PulseStreamSpec spec;
  spec.Direction = platform::PulseDirection::Playback;
  spec.Device = "mic_feed";
  pa_channel_map_init_stereo(&spec.ChannelMap);
  spec.TargetMs = 10;
  spec.MinRequestMs = 2;
  platform::PulseStream stream(c, "feeder", spec);
  int64_t next_click = MonoNowNs() + kClickEveryNs;
  int remaining = 0;
  float amplitude = 0;
  while (!stop) {
    platform::SleepForNs(2'000'000);
    platform::PulseConnection::Lock lock(c);
    size_t bytes = stream.WritableSize();
    if (bytes < 8) continue;
    void* data = nullptr;
    if (stream.BeginWrite(&data, &bytes) != 0) break;
    float* f = static_cast<float*>(data);
    const int frames = static_cast<int>(bytes / 8);
    const int64_t now = MonoNowNs();
    for (int i = 0; i < frames; ++i) {
      if (remaining == 0 && now >= next_click) {
        std::lock_guard g(clicks.mu);
        const int64_t n = clicks.next++;
        clicks.written[n] = now;
        amplitude = 0.2f * static_cast<float>(n % kCodes + 1);
        remaining = kClickFrames;
        next_click += kClickEveryNs;
      }
      const float v = remaining > 0 ? amplitude : 0.0f;
      remaining -= remaining > 0;
      f[2 * i] = f[2 * i + 1] = v;
    }
    stream.Write(data, static_cast<size_t>(frames) * 8);
  }
}

// utime + stime (clock ticks) of every thread of this process, by name.
std::map<std::string, int64_t> ThreadTicks() {
  std::map<std::string, int64_t> ticks;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ticks;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    ticks[name] += utime + stime;
  }
  closedir(d);
  return ticks;
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-34s n=%-4zu p50 %7.1f ms  p99 %7.1f ms\n", what, ms.size(), bench::Percentile(ms, 0.5),
              bench::Percentile(ms, 0.99));
}

std::vector<double> Deltas(const std::map<int64_t, int64_t>& from, const std::map<int64_t, int64_t>& to) {
  std::vector<double> out;
  for (const auto& [n, t] : to) {
    auto it = from.find(n);
    if (it != from.end() && t > it->second) out.push_back(static_cast<double>(t - it->second) / 1e6);
  }
  return out;
}

// Runs the feeder and the readback for seconds; with_engine: our loop, else whatever routes
// virtual_mic to test_out (module-loopback).
void Phase(const char* title, double seconds, bool with_engine) {
  Clicks clicks;
  std::atomic<bool> stop{false};
  std::thread feeder([&] { Feeder(clicks, stop); });

  auto mic = std::make_shared<WasapiSource>("Mic", std::nullopt, false);
  auto render = std::make_shared<WasapiRender>(std::nullopt);
  AudioEngine engine;
  OnsetFinder mixer_onsets;
  if (with_engine) {
    auto channel = engine.GetMixer().Add(mic);
    channel->SetMonitoring(MonitorMode::Monitor);
    engine.GetMixer().SetMonitorSink([render](std::span<const float> block) { render->Feed(block); });
    engine.SetBlockSink([&](std::span<const float> block, int64_t) {
      mixer_onsets.Scan(block.data(), static_cast<int>(block.size() / 2), MonoNowNs(),
                        [&](int code, int64_t when) { clicks.Seen(clicks.mixed, code, when); });
    });
    mic->Start();
    render->Start();
    engine.Start();
  }
  WasapiSource readback("Readback", "test_out.monitor", false);
  readback.Start();

  // Devices open and buffers settle: a first burst from a device can leave the mixer's resampler
  // above its 40 ms for seconds (its correction is at most 0.5 %).
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const auto ticks0 = ThreadTicks();
  const int64_t wall0 = MonoNowNs();
  OnsetFinder back_onsets;
  std::vector<float> buf(9600);
  while (MonoNowNs() - wall0 < static_cast<int64_t>(seconds * 1e9)) {
    platform::SleepForNs(1'000'000);
    const int32_t n = readback.Ring().Read(buf);
    back_onsets.Scan(buf.data(), n, MonoNowNs(), [&](int code, int64_t when) { clicks.Seen(clicks.back, code, when); });
  }
  const auto ticks1 = ThreadTicks();
  const double wall_ticks = static_cast<double>(MonoNowNs() - wall0) / 1e9 * static_cast<double>(sysconf(_SC_CLK_TCK));

  stop = true;
  feeder.join();
  readback.Stop();
  if (with_engine) {
    engine.Stop();
    mic->Stop();
    render->Dispose();
  }

  std::printf("%s\n", title);
  std::lock_guard lock(clicks.mu);
  if (with_engine) {
    Report("click write -> mixer block", Deltas(clicks.written, clicks.mixed));
    Report("mixer block -> readback", Deltas(clicks.mixed, clicks.back));
  }
  Report("whole loop (write -> readback)", Deltas(clicks.written, clicks.back));
  if (with_engine) {
    for (const char* name : {"wasapi-Mic", "pa-Mic", "wasapi-monitor", "pa-monitor", "audio-mixer"}) {
      auto a = ticks0.find(name), b = ticks1.find(name);
      const double share = a != ticks0.end() && b != ticks1.end() ? 100.0 * (b->second - a->second) / wall_ticks : 0;
      std::printf("  CPU %-16s %5.2f %% of a core\n", name, share);
    }
  }
}

// Allocations of one capture poll and one headphone period on this thread, over real streams.
void Allocations() {
  std::atomic<bool> stop{false};
  platform::PulseConnection c("", "pa-alloc", false, &stop);
  const platform::PulseDeviceInfo mic = c.Source("virtual_mic");
  const platform::PulseDeviceInfo out = c.Sink("test_out");
  platform::PulseStreamSpec in_spec;
  in_spec.Device = mic.Name;
  in_spec.Rate = mic.SampleSpec.rate;
  in_spec.ChannelMap = mic.ChannelMap;
  in_spec.FragmentMs = 10;
  platform::PulseStream in(c, "alloc-in", in_spec);
  platform::PulseStreamSpec out_spec;
  out_spec.Direction = platform::PulseDirection::Playback;
  out_spec.Device = out.Name;
  out_spec.Rate = out.SampleSpec.rate;
  out_spec.ChannelMap = out.ChannelMap;
  out_spec.TargetMs = 40;
  out_spec.MinRequestMs = 5;
  platform::PulseStream play(c, "alloc-out", out_spec);

  struct Packets final : ICapturePackets {
    explicit Packets(platform::PulseStream& s) : s(s) {}
    int Peek(const void** d, size_t* b) override { return s.Peek(d, b); }
    int Drop() override { return s.Drop(); }
    platform::PulseStream& s;
  } packets(in);
  AudioRing ring(96000), monitor(48000);
  CapturePump pump(static_cast<int32_t>(in_spec.Rate), in.Channels(), 0, 1, false, MonoNowNs());
  MonitorPeriod period(static_cast<int32_t>(out_spec.Rate), play.Channels(), 0, 1);
  period.Open();
  std::vector<float> block(960, 0.1f);
  uint64_t poll_allocs = 0, period_allocs = 0;
  int polls = 0, periods = 0;
  for (int i = 0; i < 2000; ++i) {
    platform::SleepForNs(5'000'000);
    monitor.Write(block, 0);
    if (i % 2 == 0) monitor.Write(block, 0);
    platform::PulseConnection::Lock lock(c);
    const uint64_t a0 = platform::ThreadAllocationCount();
    pump.Step(packets, ring, MonoNowNs());
    const uint64_t a1 = platform::ThreadAllocationCount();
    ring.Skip(ring.Count());
    if (i >= 200) poll_allocs += a1 - a0, polls += 1;
    size_t bytes = play.WritableSize();
    if (bytes < play.FrameBytes()) continue;
    const uint64_t b0 = platform::ThreadAllocationCount();
    void* data = nullptr;
    if (play.BeginWrite(&data, &bytes) != 0) break;
    const int32_t frames = static_cast<int32_t>(bytes / play.FrameBytes());
    period.Render(monitor, static_cast<float*>(data), frames, 1.0f, 0.0);
    play.Write(data, static_cast<size_t>(frames) * play.FrameBytes());
    const uint64_t b1 = platform::ThreadAllocationCount();
    if (i >= 200) period_allocs += b1 - b0, periods += 1;
  }
  std::printf("allocations (operator new, counter %s): %.3f per capture poll (%d polls), %.3f per headphone period "
              "(%d periods)\n",
              platform::AllocCounterLinked() ? "linked" : "NOT linked", polls ? double(poll_allocs) / polls : 0.0,
              polls, periods ? double(period_allocs) / periods : 0.0, periods);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 15;
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "PULSE_SERVER is not set: start the test daemon (scripts/services.sh brenic_start_pulse)\n");
    return 2;
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  Phase("ours: WasapiSource -> mixer (monitor) -> WasapiRender", seconds, true);
  const platform::CapturedRun loaded = platform::RunCaptured(
      "/usr/bin/pactl", {"load-module", "module-loopback", "source=virtual_mic", "sink=test_out", "latency_msec=40"},
      10000);
  if (loaded.exit_code != 0) {
    std::fprintf(stderr, "module-loopback: %s\n", loaded.err.c_str());
    return 1;
  }
  Phase("anchor: module-loopback latency_msec=40", seconds, false);
  platform::RunCaptured("/usr/bin/pactl", {"unload-module", std::to_string(std::atoi(loaded.out.c_str()))}, 10000);
  Allocations();
  getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
