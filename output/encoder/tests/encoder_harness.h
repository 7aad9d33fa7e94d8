// Test fixtures for the shared encoder session: a CPU GpuSet (frames of one luma value, set by
// the test, no GL), a setup against real or fake ffmpeg that collects the chunks, a real-time
// driver for frames and audio blocks, and helpers that decode the transport stream.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "output/encoder/encoder_session.h"
#include "output/encoder/gpu_set.h"
#include "output/encoder/gpu_set_cache.h"
#include "output/encoder/tests/temp_dir.h"
#include "output/encoder/ts_chunker.h"
#include "platform/base/event.h"
#include "platform/base/mono_time.h"
#include "platform/gl/gl_texture.h"

namespace brenic::engine::output::ffmpeg::testing {

inline const std::string kRealFfmpeg = "/usr/bin/ffmpeg";

// Frames of one luma value (NV12: chroma neutral; BGRA: grey). Luma is read at Stage time.
class CpuSet final : public GpuSet {
 public:
  CpuSet(int w, int h, bool nv12) : GpuSet(w, h, nv12) {
    for (auto& s : slots_) s.resize(FrameBytes());
  }
  void Stage(int slot, const platform::gl::GlTexture&) override {
    const uint8_t y = static_cast<uint8_t>(luma.load());
    auto& s = slots_.at(static_cast<size_t>(slot));
    const size_t pixels = static_cast<size_t>(Width()) * static_cast<size_t>(Height());
    if (Nv12()) {
      std::memset(s.data(), y, pixels);
      std::memset(s.data() + pixels, 128, pixels / 2);
    } else {
      for (size_t i = 0; i < pixels; ++i) {
        s[4 * i] = s[4 * i + 1] = s[4 * i + 2] = y;
        s[4 * i + 3] = 255;
      }
    }
    staged_[static_cast<size_t>(slot)] = true;
    stages.fetch_add(1);
  }
  ReadResult Read(int slot, std::span<uint8_t> dst, uint64_t) override {
    if (!staged_.at(static_cast<size_t>(slot))) return ReadResult::Empty;
    if (hold.load()) {
      held_luma.store(slots_[static_cast<size_t>(slot)][0]);
      entered.Set();
      release.Wait();
      held_luma.store(-1);
    }
    std::memcpy(dst.data(), slots_[static_cast<size_t>(slot)].data(), FrameBytes());
    reads.fetch_add(1);
    return ReadResult::Ok;
  }
  void Free() noexcept override { frees.fetch_add(1); }

  std::atomic<int> luma{16};
  std::atomic<int> stages{0};
  std::atomic<int> frees{0};
  std::atomic<int> reads{0};
  // While hold is set, Read signals entered and waits for release (a writer stuck in readback);
  // held_luma is the held frame's luma meanwhile, else -1.
  std::atomic<bool> hold{false};
  platform::Event entered, release;
  std::atomic<int> held_luma{-1};

 private:
  std::array<std::vector<uint8_t>, kSlots> slots_;
  std::array<bool, kSlots> staged_{};
};

struct Collected {
  std::mutex mu;
  std::vector<EncoderChunk> chunks;
  std::vector<uint8_t> Bytes() {
    std::lock_guard lock(mu);
    std::vector<uint8_t> all;
    for (const auto& c : chunks) all.insert(all.end(), c.Bytes->begin(), c.Bytes->end());
    return all;
  }
  std::vector<EncoderChunk> Chunks() {
    std::lock_guard lock(mu);
    return chunks;
  }
};

struct Harness {
  explicit Harness(std::string ffmpeg = kRealFfmpeg, int width = 320, int height = 180, bool nv12 = true) {
    setup.FfmpegPath = std::move(ffmpeg);
    setup.Encoder = "libx264";
    setup.Video.Width = width;
    setup.Video.Height = height;
    setup.Video.BitrateKbps = 500;
    setup.Video.GopSeconds = 1;
    setup.Video.Preset = "economy";
    setup.Nv12 = nv12;
    setup.Log = std::make_shared<RollingLog>(tmp / "ffmpeg.log");
    setup.Counters = std::make_shared<EncoderCounters>();
    setup.GpuSets = std::make_shared<GpuSetCache>([this](int w, int h, bool n) {
      auto s = std::make_shared<CpuSet>(w, h, n);
      std::lock_guard lock(sets_mu);
      sets.push_back(s);
      return s;
    });
    setup.Fanout = [c = collected](const EncoderChunk& chunk) {
      std::lock_guard lock(c->mu);
      c->chunks.push_back(chunk);
    };
  }
  std::shared_ptr<CpuSet> Set(size_t i = 0) {
    std::lock_guard lock(sets_mu);
    return i < sets.size() ? sets[i] : nullptr;
  }
  std::string Log() const { return ReadFile(tmp / "ffmpeg.log"); }

  TempDir tmp;
  EncoderSessionSetup setup;
  std::shared_ptr<Collected> collected = std::make_shared<Collected>();
  std::mutex sets_mu;
  std::vector<std::shared_ptr<CpuSet>> sets;
};

// Feeds frames at the video rate and 10 ms blocks of silence (or a click) in real time.
// flash(t) / click(t): whether the frame or block due at seconds t carries the mark. Frames are
// not fed between stall_from and stall_to (seconds); audio goes on.
struct Driver {
  double seconds = 2;
  double stall_from = -1, stall_to = -1;
  std::function<bool(int64_t frame)> flash = [](int64_t) { return false; };
  int64_t fps_num = 30, fps_den = 1;
  // Runs on past `seconds` (up to 120 s) until this holds: ffmpeg may start slowly on a loaded
  // machine, and frames before it are dropped.
  std::function<bool()> until;
  // Called right after each frame is handed to the session (not during a stall).
  std::function<void(int64_t frame)> after_frame;

  void Run(EncoderSession& session, CpuSet* set) const {
    const platform::gl::GlTexture none;
    const int64_t start = platform::MonoNowNs();
    const int64_t frame_ns = 1'000'000'000 * fps_den / fps_num;
    const int64_t block_ns = 10'000'000;
    std::vector<float> block(960);
    int64_t next_frame = 0, next_block = 0;
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    const int64_t limit = start + 120 * platform::kNsPerSecond;
    for (;;) {
      const int64_t frame_due = start + next_frame * frame_ns;
      const int64_t block_end = start + (next_block + 1) * block_ns;
      const int64_t due = std::min(frame_due, block_end);
      if (due >= end && (!until || until() || due >= limit)) break;
      platform::SleepUntilNs(due);
      if (frame_due <= block_end) {
        const double t = static_cast<double>(frame_due - start) / 1e9;
        const bool stalled = t >= stall_from && t < stall_to;
        if (!stalled) {
          const bool mark = flash(next_frame);
          // A different grey per frame, so repeated frames show as runs in the decoded stream.
          if (set) set->luma.store(mark ? 235 : 16 + static_cast<int>(next_frame % 40));
          session.OnFrame(none, frame_due);
          if (after_frame) after_frame(next_frame);
        }
        ++next_frame;
      } else {
        // The click sits at the block's frame whose time equals a flashed frame's due time.
        std::fill(block.begin(), block.end(), 0.0f);
        const int64_t block_start = block_end - block_ns;
        for (int64_t f = (block_start - start + frame_ns - 1) / frame_ns; start + f * frame_ns < block_end; ++f) {
          if (!flash(f)) continue;
          const int64_t at = (start + f * frame_ns - block_start) * 48000 / 1'000'000'000;
          for (int64_t i = at; i < std::min<int64_t>(at + 48, 480); ++i) block[2 * i] = block[2 * i + 1] = 0.9f;
        }
        session.OnAudio(block, block_end);
        ++next_block;
      }
    }
  }
};

// Polls done every 5 ms; false when it still does not hold after the given seconds (by default
// long enough for ffmpeg to start on a loaded machine).
template <typename F>
bool WaitUntil(F done, int64_t seconds = 60) {
  const int64_t end = platform::MonoNowNs() + seconds * platform::kNsPerSecond;
  while (!done()) {
    if (platform::MonoNowNs() > end) return false;
    platform::SleepForNs(5 * platform::kNsPerMs);
  }
  return true;
}

// Every 188-byte packet of a TS.
inline size_t PacketCount(const std::vector<uint8_t>& ts) { return ts.size() / TsChunker::kPacket; }

// A key chunk starts with the key packet, or with at most two tables right before it.
inline bool KeyChunkStartsRight(const EncoderChunk& c) {
  const auto& b = *c.Bytes;
  for (size_t p = 0; p < 3 && (p + 1) * 188 <= b.size(); ++p) {
    if (TsChunker::IsKey(b.data() + p * 188)) return true;
    if (!TsChunker::IsTable(b.data() + p * 188)) return false;
  }
  return false;
}

inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Pids of this process's children whose command name is comm.
inline std::vector<pid_t> ChildrenNamed(const std::string& comm) {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc"), closedir);
  if (!d) return pids;
  while (dirent* e = readdir(d.get())) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    // ReadFile, not a stream iterator: a process that exits meanwhile fails the read (ESRCH),
    // which an iterator would throw.
    const std::string text = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && text.substr(open + 1, close - open - 1) == comm) pids.push_back(pid);
  }
  return pids;
}

}  // namespace brenic::engine::output::ffmpeg::testing
