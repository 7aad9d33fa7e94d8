// AsyncInputPipe: one input's upload thread. The thread "upload-<Name>" leases the source's newest
// frame, uploads and converts it on a shared context of its own into one of four RGBA8 slot
// textures, and the render thread takes the most suitable finished slot (TryTakeLatest) and
// samples it until its next successful take.
// - Slot states: Free -> Writing (upload thread) -> Ready -> InUse (render thread) -> Free when the
//   render thread moves on. The oldest Ready slot is overwritten when nothing is Free.
// - Each slot carries a KeyedLock: the upload side acquires with the key it was last released with
//   (0, or 1 when it overwrites a frame the render side never took) and releases with 1; the render
//   side acquires with 1 without waiting (the GPU waits on the upload fence) and releases with 0.
// - A frame whose upload throws is skipped (Error keeps the message); the thread carries on with
//   the next frame. The slot goes back to Free, or, when the throw came before its lock was taken,
//   to what it was (Ready with its older frame, like an acquire timeout): a slot's recorded key
//   always equals its lock's.
// Ownership: the thread co-owns the slots, its context and its GpuInput, so a Stop that gives up
// after 3 s never frees anything under it; FBOs and the GpuInput are made and deleted on the
// thread. The GpuDevice must outlive the pipe.
// Threads: Start, Stop, Dispose from the owner; TryTakeLatest and Picture on the render thread
// (the device's main context current); ProgramFps, DelayTicks from any thread; the counters,
// UploadMs, Error and StatisticsLine from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/frame_view.h"
#include "core/histogram.h"
#include "core/video_source.h"
#include "platform/base/thread.h"
#include "platform/gl/gl_texture.h"

namespace brenic::engine::render {

class GpuDevice;

class AsyncInputPipe {
 public:
  static constexpr int kSlots = 4;
  static constexpr uint32_t kUploadAcquireMs = 200;
  static constexpr int kStopTimeoutMs = 3000;

  // Test hooks, set before Start: BeforeUpload runs on the upload thread with each leased frame
  // before it is uploaded (a throw there is a failed upload); Idle after each empty wait.
  struct Hooks {
    std::function<void(const FrameView&)> BeforeUpload;
    std::function<void()> Idle;
  };

  AsyncInputPipe(GpuDevice& device, std::shared_ptr<IVideoSource> source);
  ~AsyncInputPipe();
  AsyncInputPipe(const AsyncInputPipe&) = delete;
  AsyncInputPipe& operator=(const AsyncInputPipe&) = delete;

  // Starts the thread unless it runs. Throws std::logic_error while a thread that outlived its
  // Stop still runs (two threads cannot hold one context), or after Dispose.
  void Start();
  // Wakes the thread and joins it for up to 3 s; one stderr line when it does not end. Repeatable.
  void Stop();
  // Stop, then drops the slots (their textures go to the loader; a held slot is not released:
  // nothing acquires it again). Repeatable.
  void Dispose();

  // Render thread. Takes the newest Ready slot newer than the last taken (the oldest while the
  // source runs at about the program's rate), releasing the one held before.
  bool TryTakeLatest(int64_t& seq, int64_t& arrival, int64_t& source_frame);
  // Render thread: the held slot's texture (RGBA8, the frame's size), or null before a take.
  const platform::gl::GlTexture* Picture() const;
  // Render thread: the Generation of the held slot (counts its texture rebuilds), -1 before a take.
  int32_t PictureGeneration() const;

  void SetProgramFps(double fps);
  double ProgramFps() const;
  void SetDelayTicks(int64_t ticks);
  int64_t DelayTicks() const;
  // The source's rate (from its format) exceeds ProgramFps by more than 5 %; false for a rate
  // with a numerator or denominator <= 0.
  bool SourceFasterThanProgram() const;
  static bool FasterThan(int32_t num, int32_t den, double program_fps);

  void SetHooks(Hooks hooks);

  int64_t Uploaded() const;
  int64_t Overwritten() const;
  int64_t AcquireFailures() const;
  int64_t SlotRecreates() const;
  int64_t FifoPicks() const;
  uint32_t RenderAcquireResult() const;
  uint32_t UploadAcquireResult() const;
  const Histogram& UploadMs() const;
  // The last upload failure's message, empty when none.
  std::string Error() const;
  bool ThreadRunning() const { return thread_.Running(); }
  const std::string& Name() const { return name_; }

  // "upload pipe: uploaded=... error=... hr render=0x0 upload=0x102".
  std::string StatisticsLine() const;
  static std::string FormatStatistics(int64_t uploaded, int64_t overwritten, int64_t fifo_picks,
                                      int64_t acquire_failures, int64_t recreates, const Histogram& upload_ms,
                                      const std::string& error, uint32_t render_result, uint32_t upload_result);

 private:
  struct State;
  static void Loop(const std::shared_ptr<State>& state);

  GpuDevice& device_;
  const std::shared_ptr<IVideoSource> source_;
  const std::string name_;
  std::shared_ptr<State> state_;
  platform::Thread thread_;
  int held_ = -1;  // render thread
  int64_t last_taken_ = 0;  // render thread
  bool disposed_ = false;
};

}  // namespace brenic::engine::render
