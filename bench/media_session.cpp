// Timing program (not a test) for media playback at 1080p30 H.264, each figure beside its anchor
// from the same run:
//   1. Publish (two copies) and the cross-fade Lerp per 1080p frame, NV12 and BGRA, allocations
//      once a fade has run;
//   2. paced playback: ffmpeg's CPU and the engine's CPU as % of one core, against a plain
//      "ffmpeg -i f -f null -" of the same file; publish lateness, sound lead;
//   3. first frame and cue latency (GOP 2 s and 8.3 s) against "ffmpeg [-ss X] -i f -frames:v 1";
//      the player's Load (probe + first frame) and the probe alone;
//   4. sound - picture on the real AudioEngine and FrameClock, per second, over a 2-s pause.
// Test media are made once and kept in $BRENIC_BENCH_CACHE (default ~/.cache/brenic-bench).
//   media_session [--quick] [faces] [playback] [latency] [sync]   (no section named: all)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_engine.h"
#include "bench/percentile.h"
#include "capture/tests/frame_reader.h"
#include "core/frame_clock.h"
#include "core/mono_clock.h"
#include "media/decode_session.h"
#include "media/frame_lerp.h"
#include "media/media_player.h"
#include "media/media_probe.h"
#include "media/media_video_source.h"
#include "output/encoder/ffmpeg_locator.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"
#include "platform/process/captured_run.h"

using namespace brenic::engine;
using namespace brenic::engine::media;
namespace fs = std::filesystem;
using brenic::bench::Percentile;
using brenic::platform::MonoNowNs;

namespace {

constexpr double kNsPerMsD = 1e6;

std::string g_ffmpeg;
std::string g_cache;

double Ms(int64_t ns) { return static_cast<double>(ns) / kNsPerMsD; }

struct Figures {
  Figures() { v.reserve(4096); }  // no allocation while a measured loop adds
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double P(double p) {
    std::sort(v.begin(), v.end());
    return Percentile(v, p);
  }
};

double ChildrenCpuMs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double SelfCpuMs() { return static_cast<double>(brenic::platform::ProcessCpuNs()) / kNsPerMsD; }

// The frame number burned in 16-px cells (FrameCode's layout at 1080p), on a moving test picture,
// with a 5-ms click at the start of every second.
std::string MakeFile(const std::string& name, int seconds, int gop) {
  const std::string path = g_cache + "/" + name;
  if (fs::exists(path)) return path;
  fs::create_directories(g_cache);
  const std::string d = std::to_string(seconds);
  const std::string graph =
      "testsrc2=size=1920x1080:rate=30:duration=" + d +
      ",format=yuv420p[bg];nullsrc=size=416x16:rate=30:duration=" + d +
      ",format=gray,geq=lum='if(lt(X,16),255,if(lt(X,32),0,255*mod(floor(N/pow(2,25-floor(X/16))),2)))'[code];"
      "[bg][code]overlay=0:0:format=auto";
  const std::string part = path + ".part.mp4";
  std::printf("making %s (once)...\n", path.c_str());
  std::fflush(stdout);
  const auto run = brenic::platform::RunCaptured(
      g_ffmpeg,
      {"-hide_banner",
       "-loglevel",
       "error",
       "-y",
       "-f",
       "lavfi",
       "-i",
       graph,
       "-f",
       "lavfi",
       "-i",
       "aevalsrc=if(lt(mod(t\\,1)\\,0.005)\\,0.8\\,0)|if(lt(mod(t\\,1)\\,0.005)\\,0.8\\,0):s=48000:d=" + d,
       "-c:v",
       "libx264",
       "-preset",
       "veryfast",
       "-crf",
       "20",
       "-g",
       std::to_string(gop),
       "-keyint_min",
       std::to_string(gop),
       "-sc_threshold",
       "0",
       "-pix_fmt",
       "yuv420p",
       "-c:a",
       "aac",
       "-shortest",
       part},
      30 * 60 * 1000);
  if (run.exit_code != 0) {
    std::fprintf(stderr, "cannot make %s: %s\n", name.c_str(), run.err.c_str());
    std::exit(1);
  }
  fs::rename(part, path);
  return path;
}

VideoFormat Canvas(PixelFormat pixel = PixelFormat::Nv12) {
  VideoFormat f;
  f.Width = 1920;
  f.Height = 1080;
  f.Pixel = pixel;
  f.Fps = {30, 1};
  return f;
}

// 1. Publish and Lerp.
void FaceFigures(int frames) {
  for (bool alpha : {false, true}) {
    MediaVideoSource face("bench", 1920, 1080, {30, 1}, alpha);
    const size_t size = static_cast<size_t>(face.Format().BufferSize());
    std::vector<uint8_t> frame(size, 90);
    Figures publish, faded, simd, scalar;
    int64_t t = MonoNowNs();
    for (int i = 0; i < frames; ++i) {
      const int64_t a = MonoNowNs();
      face.Publish(frame, t += 33'333'333);
      publish.Add(Ms(MonoNowNs() - a));
    }
    face.ArmFade(5000);
    face.Publish(frame, t += 33'333'333);  // the fade starts
    const uint64_t allocs = brenic::platform::ThreadAllocationCount();
    for (int i = 0; i < frames; ++i) {
      const int64_t a = MonoNowNs();
      face.Publish(frame, t += 1'000'000);
      faded.Add(Ms(MonoNowNs() - a));
    }
    const uint64_t fade_allocs = brenic::platform::ThreadAllocationCount() - allocs;
    std::vector<uint8_t> b(size, 200), out(size);
    for (int i = 0; i < frames; ++i) {
      int64_t a = MonoNowNs();
      LerpBytes(frame.data(), b.data(), out.data(), size, 100);
      simd.Add(Ms(MonoNowNs() - a));
      a = MonoNowNs();
      LerpBytesScalar(frame.data(), b.data(), out.data(), size, 100);
      scalar.Add(Ms(MonoNowNs() - a));
    }
    std::printf("%s 1080p: Publish p50 %.3f p99 %.3f ms | fading Publish p50 %.3f p99 %.3f ms, %llu allocations\n",
                alpha ? "BGRA" : "NV12", publish.P(0.5), publish.P(0.99), faded.P(0.5), faded.P(0.99),
                static_cast<unsigned long long>(fade_allocs));
    std::printf("%s 1080p: Lerp SSE2 p50 %.3f p99 %.3f ms | scalar p50 %.3f p99 %.3f ms | ratio %.2f\n",
                alpha ? "BGRA" : "NV12", simd.P(0.5), simd.P(0.99), scalar.P(0.5), scalar.P(0.99),
                simd.P(0.5) / scalar.P(0.5));
  }
}

// Records publish and sound times; forwards frames into a real face, as the player does.
class BenchSink final : public ISessionSink {
 public:
  explicit BenchSink(std::shared_ptr<MediaVideoSource> face) : face_(std::move(face)) {}
  void Frame(std::span<const uint8_t> frame, int64_t time) override {
    face_->Publish(frame, time);
    std::lock_guard lock(mu_);
    frames.push_back(time);
    cv_.notify_all();
  }
  void Sound(std::span<const float> samples, int64_t time) override {
    std::lock_guard lock(mu_);
    sound.emplace_back(written, time);
    written += static_cast<int64_t>(samples.size() / 2);
  }
  void Ended(uint64_t, bool was_failed, const std::string& text) override {
    std::lock_guard lock(mu_);
    ended = true;
    failed = was_failed;
    if (failed) std::fprintf(stderr, "session failed: %s\n", text.c_str());
    cv_.notify_all();
  }
  template <typename Pred>
  bool Wait(Pred pred, std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(); });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> frames;                     // publish times
  std::vector<std::pair<int64_t, int64_t>> sound;  // (frames before the chunk, write time)
  int64_t written = 0;
  bool ended = false;
  bool failed = false;

 private:
  std::shared_ptr<MediaVideoSource> face_;
};

std::unique_ptr<DecodeSession> StartSession(const std::shared_ptr<BenchSink>& sink, const std::string& file,
                                            const MediaInfo& info, double start, bool paused) {
  SessionParams p;
  p.name = "bench";
  p.ffmpeg = g_ffmpeg;
  p.request.file = file;
  p.request.info = info;
  p.request.start = start;
  p.request.format = Canvas();
  p.paused = paused;
  return std::make_unique<DecodeSession>(sink, std::move(p));
}

// 2. Paced playback against a plain decode.
void PlaybackFigures(const std::string& file, double seconds) {
  const double frames = seconds * 30;
  double children = ChildrenCpuMs();
  const auto plain = brenic::platform::RunCaptured(
      g_ffmpeg, {"-hide_banner", "-loglevel", "error", "-i", file, "-f", "null", "-"}, 10 * 60 * 1000);
  const double plain_cpu = ChildrenCpuMs() - children;
  const MediaInfo info = MediaProbe::Run(g_ffmpeg, file);

  auto face = std::make_shared<MediaVideoSource>("bench", 1920, 1080, Rational{30, 1}, false);
  auto sink = std::make_shared<BenchSink>(face);
  children = ChildrenCpuMs();
  const double self = SelfCpuMs();
  const int64_t wall = MonoNowNs();
  auto session = StartSession(sink, file, info, 0, false);
  sink->Wait([&] { return sink->ended; }, std::chrono::seconds(static_cast<int>(seconds) * 3 + 60));
  session.reset();
  const double wall_ms = Ms(MonoNowNs() - wall);
  const double session_cpu = ChildrenCpuMs() - children;
  const double engine_cpu = SelfCpuMs() - self;

  std::printf("plain decode: %.2f CPU-ms per frame = %.1f %% of a core at 30 fps (%.0f ms wall for %.0f frames)\n",
              plain_cpu / frames, plain_cpu / frames * 30 / 10, plain.ms, frames);
  std::printf("paced playback over %.1f s: ffmpeg %.1f %% + engine %.1f %% of a core (ffmpeg/plain %.2f)\n",
              wall_ms / 1000, session_cpu / wall_ms * 100, engine_cpu / wall_ms * 100,
              (session_cpu / wall_ms) / (plain_cpu / frames * 30 / 1000));
  // The clock starts with whichever thread waits first: the first picture is due at once, the
  // first sound 40 ms before that, so the earlier of the two first writes is the origin.
  std::lock_guard lock(sink->mu_);
  if (sink->frames.empty() || sink->sound.empty()) return;
  const int64_t origin = std::min(sink->frames[0], sink->sound[0].second);
  Figures late, lead;
  int64_t over_period = 0;
  for (size_t k = 0; k < sink->frames.size(); ++k) {
    const double ms = Ms(sink->frames[k] - origin) - static_cast<double>(k) * 1000.0 / 30;
    late.Add(ms);
    over_period += ms > 1000.0 / 30;
  }
  for (const auto& [before, time] : sink->sound) {
    const double due = Ms(origin) + static_cast<double>(before) / 48.0;
    lead.Add(due - Ms(time));
  }
  std::printf("publish lateness ms: p50 %.2f p99 %.2f max %.2f, %lld of %zu frames later than a period\n", late.P(0.5),
              late.P(0.99), late.P(1), static_cast<long long>(over_period), sink->frames.size());
  std::printf("sound written ahead of due, ms: min %.1f p1 %.1f p50 %.1f\n", lead.P(0), lead.P(0.01), lead.P(0.5));
}

// 3. First frame and cue latency.
void LatencyFigures(const std::string& gop2, const std::string& gop8, int runs) {
  for (const auto& [name, file] : {std::pair{"GOP 2 s", gop2}, std::pair{"GOP 8.3 s", gop8}}) {
    const MediaInfo info = MediaProbe::Run(g_ffmpeg, file);
    for (double at : {0.0, 7.3}) {
      Figures ours, anchor;
      for (int i = 0; i < runs; ++i) {
        auto face = std::make_shared<MediaVideoSource>("bench", 1920, 1080, Rational{30, 1}, false);
        auto sink = std::make_shared<BenchSink>(face);
        const int64_t t0 = MonoNowNs();
        auto session = StartSession(sink, file, info, at, true);
        sink->Wait([&] { return !sink->frames.empty() || sink->ended; }, std::chrono::seconds(60));
        {
          std::lock_guard lock(sink->mu_);
          if (!sink->frames.empty()) ours.Add(Ms(sink->frames[0] - t0));
        }
        session.reset();
        std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
        if (at > 0) args.insert(args.end(), {"-ss", std::to_string(at)});
        args.insert(args.end(), {"-i", file, "-frames:v", "1", "-f", "null", "-"});
        anchor.Add(brenic::platform::RunCaptured(g_ffmpeg, args, 60000).ms);
      }
      std::printf("%s, first frame at %.1f s: p50 %.0f ms | anchor ffmpeg%s -frames:v 1 p50 %.0f ms | ratio %.2f\n",
                  name, at, ours.P(0.5), at > 0 ? " -ss X" : "", anchor.P(0.5), ours.P(0.5) / anchor.P(0.5));
    }
  }
  Figures load, probe;
  for (int i = 0; i < runs; ++i) {
    int64_t t0 = MonoNowNs();
    MediaProbe::Run(g_ffmpeg, gop2);
    probe.Add(Ms(MonoNowNs() - t0));
    MediaPlayer player(
        "bench", 1920, 1080, {30, 1}, [] { return std::optional<std::string>(g_ffmpeg); }, false);
    const auto ring = player.Video()->Ring();
    int64_t after = 0;
    {
      FrameView v;
      while (ring->TryAcquireLatest(after, v)) {
        after = v.Seq;
        ring->Release(v);
      }
    }
    t0 = MonoNowNs();
    player.Load(gop2, false, std::nullopt, 0, std::nullopt, 0);
    // The first frame in the ring that carries a frame code (the cleared picture has none).
    for (;;) {
      ring->Written().WaitFor(std::chrono::milliseconds(20));
      FrameView v;
      bool coded = false;
      while (ring->TryAcquireLatest(after, v)) {
        after = v.Seq;
        coded = capture::testing_frames::ReadCode({v.Data, static_cast<size_t>(Canvas().BufferSize())}, Canvas())
                    .has_value();
        ring->Release(v);
      }
      if (coded || MonoNowNs() - t0 > 60'000'000'000) break;
    }
    load.Add(Ms(MonoNowNs() - t0));
  }
  std::printf("Load (probe + first frame) p50 %.0f ms; probe alone p50 %.0f ms\n", load.P(0.5), probe.P(0.5));
}

// 4. Sound against picture on the engine's own clocks.
class CodeWatcher final : public ITickHandler {
 public:
  explicit CodeWatcher(std::shared_ptr<FrameRing> ring) : ring_(std::move(ring)) {}
  void OnTick(const TickInfo& tick) override {
    FrameView v;
    if (!ring_->TryAcquireLatest(0, v)) return;
    const auto code = capture::testing_frames::ReadCode({v.Data, static_cast<size_t>(Canvas().BufferSize())}, Canvas());
    ring_->Release(v);
    if (!code || *code % 30 != 0 || static_cast<int64_t>(*code) == last_) return;
    last_ = *code;
    std::lock_guard lock(mu);
    seconds.emplace_back(*code / 30, tick.Due);
  }
  std::optional<std::string> DescribeLastTick() override { return std::nullopt; }
  void KeepAlive() override {}
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> seconds;  // (second, tick due ns)

 private:
  std::shared_ptr<FrameRing> ring_;
  int64_t last_ = -1;
};

void SyncFigures(const std::string& file, double seconds) {
  MediaPlayer player(
      "bench", 1920, 1080, {30, 1}, [] { return std::optional<std::string>(g_ffmpeg); }, false);
  audio::AudioEngine engine;
  auto channel = engine.GetMixer().Add(player.Audio());
  std::mutex mu;
  std::vector<int64_t> clicks;  // ns on the mixer's clock
  engine.SetBlockSink([&](std::span<const float> block, int64_t due) {
    for (size_t i = 0; i + 1 < block.size(); i += 2) {
      if (std::fabs(block[i]) <= 0.3f) continue;
      const int64_t at = due + static_cast<int64_t>(static_cast<double>(i / 2) * 1e9 / 48000);
      std::lock_guard lock(mu);
      // A coded click rings for a few ms: its first sample above the threshold is the click.
      if (clicks.empty() || at - clicks.back() > 500'000'000) clicks.push_back(at);
    }
  });
  auto watcher = std::make_shared<CodeWatcher>(player.Video()->Ring());
  FrameClock clock({30, 1}, watcher);
  engine.Start();
  clock.Start();
  player.Load(file, true, std::nullopt, 0, std::nullopt, 0);
  const double half = seconds / 2;
  std::this_thread::sleep_for(std::chrono::duration<double>(half));
  player.Pause();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  player.Play();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds - half + 1));
  player.Dispose();
  clock.Dispose();
  engine.Stop();

  std::lock_guard lock(mu);
  std::lock_guard lock2(watcher->mu);
  // Each second's picture is paired with the nearest click (one per second, so the nearest is
  // its own while the two are less than half a second apart; a click lost at the start then
  // costs one pair, not the order of all later ones).
  Figures diff;
  std::printf("sound - picture per second, ms:");
  const size_t n = watcher->seconds.size();
  size_t matched = 0;
  for (const auto& [second, due] : watcher->seconds) {
    const auto nearest = std::min_element(clicks.begin(), clicks.end(), [due = due](int64_t a, int64_t b) {
      return std::llabs(a - due) < std::llabs(b - due);
    });
    if (nearest == clicks.end() || std::llabs(*nearest - due) >= 500'000'000) {
      std::printf(" (%lld: none)", static_cast<long long>(second));
      continue;
    }
    const double d = Ms(*nearest - due);
    diff.Add(d);
    std::printf(" %.0f", d);
    ++matched;
  }
  std::printf("\n");
  const double lo = diff.P(0), hi = diff.P(1);
  std::printf(
      "sound - picture over %zu seconds (of %zu clicks, %zu seconds seen): min %.1f max %.1f ms -> %s "
      "(limit: 40 ms early, 60 ms late)\n",
      matched, clicks.size(), n, lo, hi, lo >= -40 && hi <= 60 ? "within" : "OUTSIDE");
  std::printf("mixer channel underruns %lld, render clock missed %lld\n", static_cast<long long>(channel->Underruns()),
              static_cast<long long>(clock.Missed()));
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      sections.emplace_back(argv[i]);
    }
  }
  const auto want = [&](const char* name) {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  const auto ffmpeg = output::ffmpeg::FfmpegLocator::Find(std::nullopt);
  if (!ffmpeg) {
    std::fprintf(stderr, "%s\n", output::ffmpeg::FfmpegLocator::kNotFound);
    return 1;
  }
  g_ffmpeg = *ffmpeg;
  const char* cache = std::getenv("BRENIC_BENCH_CACHE");
  const char* home = std::getenv("HOME");
  g_cache = cache ? cache : std::string(home ? home : "/tmp") + "/.cache/brenic-bench";
  const std::string gop2 = MakeFile("media-1080p30-20s-gop2.mp4", 20, 60);
  const std::string gop8 = MakeFile("media-1080p30-20s-gop8.mp4", 20, 249);
  const std::string clicks = MakeFile("media-1080p30-40s-gop2.mp4", 40, 60);
  if (!brenic::platform::AllocCounterLinked()) std::printf("(allocation counter not linked)\n");

  if (want("faces")) FaceFigures(quick ? 30 : 200);
  if (want("playback")) PlaybackFigures(gop2, 20);
  if (want("latency")) LatencyFigures(gop2, gop8, quick ? 3 : 5);
  if (want("sync")) SyncFigures(clicks, quick ? 12 : 40);
  return 0;
}
