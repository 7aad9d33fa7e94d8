// Shared by the encoder timing programs: 1080p NV12 frames from a file, the plain ffmpeg +
// libx264 anchor on them, and the shared encoder session fed the same frames as fast as it
// encodes (with AAC silence, each frame copied once into a staging slot as the GPU tap would).
// CPU is user + system time of this process and its reaped children. One thread each.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "output/encoder/encoder_session.h"
#include "output/encoder/gpu_set.h"
#include "platform/base/mono_time.h"
#include "platform/gl/gl_texture.h"

namespace brenic::bench {

using namespace brenic::engine::output::ffmpeg;


constexpr int kW = 1920, kH = 1080, kDistinct = 30;
constexpr size_t kFrame = kW * kH * 3 / 2;

inline int64_t ChildrenCpuNs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000'000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000LL;
}

// The frames from the file, staged by copying (the GPU tap's CPU stand-in).
class FileSet final : public GpuSet {
 public:
  explicit FileSet(const std::vector<uint8_t>& frames) : GpuSet(kW, kH, true), frames_(frames) {
    for (auto& s : slots_) s.resize(kFrame);
  }
  void Stage(int slot, const platform::gl::GlTexture&) override {
    std::memcpy(slots_[static_cast<size_t>(slot)].data(), frames_.data() + (next_++ % kDistinct) * kFrame, kFrame);
  }
  ReadResult Read(int slot, std::span<uint8_t> dst, uint64_t) override {
    std::memcpy(dst.data(), slots_[static_cast<size_t>(slot)].data(), kFrame);
    return ReadResult::Ok;
  }
  void Free() noexcept override {}

 private:
  const std::vector<uint8_t>& frames_;
  std::array<std::vector<uint8_t>, kSlots> slots_;
  size_t next_ = 0;
};

struct Figures {
  double wall_s = 0, cpu_ms_per_frame = 0, fps = 0, child_ms_per_frame = 0;
};

// Writes kDistinct frames of a moving test picture to file and returns them.
inline std::vector<uint8_t> MakeFrames(const std::string& ffmpeg, const std::string& file) {
  std::system((ffmpeg + " -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " + std::to_string(kDistinct) +
               " -pix_fmt nv12 -f rawvideo " + file).c_str());
  std::vector<uint8_t> data(kFrame * kDistinct);
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

inline Figures Anchor(const std::string& ffmpeg, const std::string& file, int frames) {
  std::string cat = "cat";
  for (int i = 0; i < frames / kDistinct; ++i) cat += " " + file;
  const std::string cmd = cat + " | " + ffmpeg +
                          " -v error -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -i - -c:v libx264 -preset veryfast "
                          "-tune zerolatency -g 60 -f mpegts - >/dev/null";
  const int64_t cpu0 = ChildrenCpuNs(), t0 = platform::MonoNowNs();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "anchor failed\n");
  Figures f;
  f.wall_s = static_cast<double>(platform::MonoNowNs() - t0) / 1e9;
  f.cpu_ms_per_frame = static_cast<double>(ChildrenCpuNs() - cpu0) / 1e6 / frames;
  f.child_ms_per_frame = f.cpu_ms_per_frame;
  f.fps = frames / f.wall_s;
  return f;
}

// fanout: what receives the TS chunks (empty: they are dropped).
inline Figures Session(const std::string& ffmpeg, const std::vector<uint8_t>& frames_data, int frames,
                std::function<void(const EncoderChunk&)> fanout = {}) {
  EncoderSessionSetup setup;
  setup.FfmpegPath = ffmpeg;
  setup.Encoder = "libx264";
  setup.Video.Width = kW;
  setup.Video.Height = kH;
  setup.Video.BitrateKbps = 6000;
  setup.Video.Preset = "economy";  // veryfast, zerolatency
  setup.Nv12 = true;
  setup.Counters = std::make_shared<EncoderCounters>();
  setup.Fanout = std::move(fanout);
  setup.GpuSets = std::make_shared<GpuSetCache>(
      [&](int, int, bool) { return std::make_shared<FileSet>(frames_data); });
  const int64_t cpu0 = ChildrenCpuNs(), own0 = platform::ProcessCpuNs(), t0 = platform::MonoNowNs();
  EncoderSession session(setup);
  std::thread run([&] { session.Run(); });
  const platform::gl::GlTexture none;
  const std::vector<float> silence(960);
  const int64_t start = t0 + platform::kNsPerSecond;
  int64_t block = 0;
  while (!session.Ready()) platform::SleepForNs(1'000'000);
  for (int i = 0; i < frames; ++i) {
    // At most three frames in flight, so none is dropped: the encoder sets the pace.
    while (setup.Counters->FramesWritten.load() < i - 2) platform::SleepForNs(1'000'000);
    const int64_t due = start + i * platform::kNsPerSecond / 30;
    // Sound runs one second ahead: ffmpeg reads frames only while it has sound to interleave,
    // and in the engine the mixer never waits for the picture.
    for (; start + (block + 1) * 10'000'000 <= due + platform::kNsPerSecond; ++block) {
      session.OnAudio(silence, start + (block + 1) * 10'000'000);
    }
    session.OnFrame(none, due);
  }
  while (setup.Counters->FramesWritten.load() < frames && !session.Error()) platform::SleepForNs(1'000'000);
  session.Stop();
  run.join();
  Figures f;
  f.wall_s = static_cast<double>(platform::MonoNowNs() - t0) / 1e9;
  const double child = static_cast<double>(ChildrenCpuNs() - cpu0) / 1e6;
  const double own = static_cast<double>(platform::ProcessCpuNs() - own0) / 1e6;
  f.child_ms_per_frame = child / frames;
  f.cpu_ms_per_frame = (child + own) / frames;
  f.fps = frames / f.wall_s;
  if (session.Error()) std::fprintf(stderr, "session: %s\n", session.Error()->c_str());
  return f;
}

inline void Pin(int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

}  // namespace brenic::bench
