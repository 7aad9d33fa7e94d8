// ThumbFeed: JPEG thumbnails of the scenes. The render thread taps a 320 x 180 picture of one
// scene with its tag (the scene's name); the picture is copied into one of four staging buffers,
// read back by the writer and fed as raw BGRA to one long-running ffmpeg that answers every
// picture with one JPEG; the reader pairs each JPEG with the tag of the picture that made it, in
// submission order, and raises Picture(tag, JPEG).
//
// Ownership: made with std::make_shared (its threads co-own it); the device and the log belong to
// the engine and outlive it. Threads: "thumbs" (supervisor), per run "thumbs-stderr",
// "thumbs-write", "thumbs-read". Tap: render thread only, never waits, copies the tag. Start,
// Dispose: the owner's thread; Dispose is blocking (bounded) and repeatable, and no Picture is
// raised after it returns. Counters and LastError: any thread.
// Locks, in this order: gpu_mu_, map_mu_, queue_mu_; raise_mu_ (shared per Picture, exclusive
// once in Dispose) nests with none.
// The encoder runs with "-threads 1" and input queue 0: otherwise each JPEG is held back until the
// next picture arrives (a whole thumbnail period).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "output/encoder/rolling_log.h"
#include "output/feed/thumb_timings.h"
#include "platform/base/cancel_source.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/staging_buffer.h"

namespace brenic::platform {
class ChildProcess;
}
namespace brenic::engine::render {
class GpuDevice;
}

namespace brenic::engine::output {


class ThumbFeed : public std::enable_shared_from_this<ThumbFeed> {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 180;
  static constexpr int kBuffers = 4;
  static constexpr int kQuality = 6;
  static constexpr std::size_t kPictureBytes = static_cast<std::size_t>(kWidth) * kHeight * 4;

  using PictureHandler = std::function<void(const std::string& tag, std::vector<uint8_t> jpeg)>;
  // Tests: runs on the writer before each read-back; blocking holds the writer, false makes the
  // read-back fail as if it had timed out.
  using ReadHook = std::function<bool(const std::string& tag)>;
  using RestartObserver = std::function<void(int64_t pause_ms)>;

  ThumbFeed(render::GpuDevice& device, std::string ffmpeg_path, ffmpeg::RollingLog& log, ThumbTimings timings = {});
  ~ThumbFeed();
  ThumbFeed(const ThumbFeed&) = delete;
  ThumbFeed& operator=(const ThumbFeed&) = delete;

  void SetPictureHandler(PictureHandler handler) { picture_.Emplace(std::move(handler)); }
  void SetReadHook(ReadHook hook) { read_hook_.Emplace(std::move(hook)); }
  void SetRestartObserver(RestartObserver observer) { restart_observer_.Emplace(std::move(observer)); }

  // Makes the staging buffers and starts the supervisor; nothing the second time. Throws when a
  // buffer cannot be made.
  void Start();
  // Render thread: scene index (unused), tag, the 320 x 180 picture.
  void Tap(int32_t scene, const std::string& tag, const platform::gl::GlTexture& picture);
  void Dispose();

  // The encoder's process id; 0 when none runs or it has exited.
  int32_t Pid() const;
  bool Running() const { return running_.load(); }
  int64_t TapsDone() const { return taps_done_.load(); }
  int64_t TapsDropped() const { return taps_dropped_.load(); }
  int64_t Written() const { return written_.load(); }
  int64_t Pictures() const { return pictures_.load(); }
  int64_t Restarts() const { return restarts_.load(); }
  std::shared_ptr<const std::string> LastError() const { return last_error_.Load(); }

  static std::vector<std::string> Args();

 private:
  struct Queued {
    platform::gl::StagingBuffer* buffer;
    std::string tag;
  };

  void Supervise();
  // One encoder run; returns how long the encoder lived (0 when it could not start).
  int64_t RunOnce();
  void Writer(std::shared_ptr<platform::ChildProcess> child);
  void Reader(platform::UniqueFd out);
  bool ReadBack(platform::gl::StagingBuffer& buffer, uint8_t* dst);
  void Log(const std::string& text) const;

  render::GpuDevice& device_;
  const std::string ffmpeg_;
  ffmpeg::RollingLog& log_;
  const ThumbTimings timings_;

  std::mutex life_mu_;           // Start and Dispose
  platform::Thread supervisor_;  // guarded by life_mu_
  bool started_ = false;         // guarded by life_mu_
  platform::CancelSource cancel_;

  std::mutex gpu_mu_;
  std::mutex map_mu_;
  std::vector<std::unique_ptr<platform::gl::StagingBuffer>> buffers_;  // freed under all three locks
  bool gpu_freed_ = false;                                           // guarded by map_mu_

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::vector<platform::gl::StagingBuffer*> free_;  // guarded by queue_mu_
  std::deque<Queued> queued_;                       // guarded by queue_mu_; oldest first

  std::mutex tags_mu_;
  std::deque<std::string> pending_;  // guarded by tags_mu_; one per picture written, oldest first

  mutable std::mutex proc_mu_;
  std::shared_ptr<platform::ChildProcess> process_;  // guarded by proc_mu_

  std::shared_mutex raise_mu_;

  platform::SharedSlot<PictureHandler> picture_;
  platform::SharedSlot<ReadHook> read_hook_;
  platform::SharedSlot<RestartObserver> restart_observer_;
  platform::SharedSlot<std::string> last_error_;
  std::atomic<int64_t> taps_done_{0}, taps_dropped_{0}, written_{0}, pictures_{0}, restarts_{0};
  std::atomic<bool> disposed_{false}, running_{false};
};

}  // namespace brenic::engine::output
