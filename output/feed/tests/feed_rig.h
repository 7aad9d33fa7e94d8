// Shared pieces of the preview-feed tests: one headless software device for the whole run, the
// events a feed raises, a stand-in render thread that taps frame-coded pictures, and a folder of
// fake encoders (symlinks to the test helper, which acts on the name it is started under).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/frame_code.h"
#include "core/mono_clock.h"
#include "core/video_format.h"
#include "output/encoder/tests/temp_dir.h"
#include "platform/base/tests/beside_test_program.h"
#include "platform/base/tests/eventually.h"
#include "platform/gl/gl_texture.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::output::testing {

using Packet = std::shared_ptr<const std::vector<uint8_t>>;

// The device every feed test shares (made once, never freed: Mesa keeps its globals anyway).
inline render::GpuDevice& Device() {
  static render::GpuDevice* device = render::testing::HeadlessDevice().release();
  return *device;
}

using ::brenic::testing::Eventually;

struct FrameEvent {
  int32_t stream;
  Packet packet;  // null: reset
  bool key;
};

// Records a feed's events; Wait blocks until a predicate over them holds.
class EventLog {
 public:
  void OnFrame(int32_t stream, Packet packet, bool key) {
    {
      std::lock_guard lock(mu_);
      frames_.push_back({stream, std::move(packet), key});
      order_.push_back(frames_.back().packet ? 'P' : 'R');
    }
    cv_.notify_all();
  }
  void OnConfig() {
    {
      std::lock_guard lock(mu_);
      ++configs_;
      order_.push_back('C');
    }
    cv_.notify_all();
  }
  std::vector<FrameEvent> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<Packet> Packets(int32_t stream) const {
    std::vector<Packet> out;
    for (const auto& f : Frames()) {
      if (f.stream == stream && f.packet) out.push_back(f.packet);
    }
    return out;
  }
  int Configs() const {
    std::lock_guard lock(mu_);
    return configs_;
  }
  // 'P' packet, 'R' reset, 'C' configuration change, in raise order.
  std::string Order() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
    order_.clear();
    configs_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FrameEvent> frames_;  // guarded by mu_
  std::string order_;               // guarded by mu_
  int configs_ = 0;                 // guarded by mu_
};

// A stand-in render thread: its own context, one BGRA picture of the source size with the tick's
// number burned in (FrameCode), tapped at fps until stopped or count ticks are done. after, when
// given, runs after each tap (a test waits there for the writer to take the picture).
class TapDriver {
 public:
  using TapFn = std::function<void(const platform::gl::GlTexture&, int64_t due)>;

  TapDriver(int width, int height, double fps, int count, TapFn tap, std::function<void()> after = nullptr)
      : thread_([=, this] { Run(width, height, fps, count, tap, after); }) {}
  ~TapDriver() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(); }
  // due (MonoClock ticks) -> code of every tap made.
  std::map<int64_t, int64_t> Tapped() const {
    std::lock_guard lock(mu_);
    return tapped_;
  }

 private:
  void Run(int width, int height, double fps, int count, const TapFn& tap, const std::function<void()>& after) {
    auto context = Device().CreateContext("test-render");
    context->MakeCurrent();
    {
      platform::gl::GlTexture texture(GL_RGBA8, width, height);
      const VideoFormat format{width, height, PixelFormat::Bgra};
      std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 96);
      const int64_t period = static_cast<int64_t>(MonoClock::Frequency / fps);
      int64_t next = MonoClock::Now();
      for (int i = 0; i < count && !stop_.load(); ++i) {
        FrameCode::Write(pixels, format, i);
        texture.Upload(GL_BGRA, pixels.data());
        const int64_t due = MonoClock::Now();
        tap(texture, due);
        {
          std::lock_guard lock(mu_);
          tapped_[due] = i;
        }
        if (after) after();
        next += period;
        const int64_t wait = next - MonoClock::Now();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      }
      glFinish();
    }
    context->Release();
    done_.store(true);
  }

  mutable std::mutex mu_;
  std::map<int64_t, int64_t> tapped_;  // guarded by mu_
  std::atomic<bool> stop_{false}, done_{false};
  std::thread thread_;
};

// A folder with the fake encoder under each of its names; runs.log lists "<pid> <encoder>".
class FakeEncoders {
 public:
  FakeEncoders() {
    for (const char* name : {"exit3", "errline", "silent", "stuck", "echo"}) {
      std::filesystem::create_symlink(BRENIC_FAKE_FEED_ENCODER, dir_ / name);
    }
  }
  std::string Path(const std::string& mode) const { return dir_ / mode; }
  // (pid, encoder) of every start so far.
  std::vector<std::pair<int, std::string>> Runs() const {
    std::vector<std::pair<int, std::string>> runs;
    std::istringstream lines(ReadFile(dir_ / "runs.log"));
    int pid;
    std::string encoder;
    while (lines >> pid >> encoder) runs.emplace_back(pid, encoder);
    return runs;
  }
  // Started processes still alive (not yet reaped counts as alive).
  std::vector<int> Alive() const {
    std::vector<int> alive;
    for (const auto& [pid, encoder] : Runs()) {
      if (::kill(pid, 0) == 0) alive.push_back(pid);
    }
    return alive;
  }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace brenic::engine::output::testing
