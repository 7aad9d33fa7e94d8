// FeedStream: one preview-feed stream ("pgm" = 0, "pvw" = 1) with fixed params. The render thread
// hands it pictures through Tap; each encoder run is one ffmpeg child fed raw NV12 by the writer
// and read back as FLV by the reader, which raises one packet per access unit, stamped with the
// due time of the picture that made it. A supervisor restarts ended runs with backoff and walks
// the encoder candidates when a run fails at start.
//
// Ownership: shared_ptr, made by PreviewFeed. Its threads ("feed-<name>", per run
// "feed-write-<name>", "feed-read-<name>", "feed-stderr") co-own it, so bounded joins never free
// state in use. Threads:
// - Tap: render thread only. Takes the queue lock briefly and only tries the GPU lock; never
//   waits, never allocates.
// - Begin, Dispose, Status, ConfigJson, Pid, Params: any thread (the feed serialises Begin and
//   Dispose). Dispose is blocking (bounded) and repeatable; after it returns no packet of this
//   stream is raised any more.
// Locks, in this order: gpu_mu_ (GPU objects), map_mu_ (reading a staging buffer against freeing
// it), queue_mu_ (the slot containers; the writer waits on it). raise_mu_ is shared by every
// packet raise and taken exclusively once by Dispose; it nests with none of the others.
// GPU: converter, scaler and slots are made by the supervisor through the device's loader; Tap
// draws with the render thread's context; the writer reads back on its own context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "output/feed/feed_host.h"
#include "output/feed/feed_params.h"
#include "platform/base/cancel_source.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/staging_buffer.h"

namespace brenic::platform {
class ChildProcess;
}
namespace brenic::engine::render {
class GpuScaler;
class Nv12Converter;
}  // namespace brenic::engine::render

namespace brenic::engine::output {

class FeedStream : public std::enable_shared_from_this<FeedStream> {
 public:
  static constexpr int kSlots = 3;
  static constexpr const char* kStallError = "feed encoder produced no output for 5 s";

  // engine_fps: the canvas rate the taps come at.
  FeedStream(std::shared_ptr<FeedHost> host, int32_t index, FeedParams params, int32_t source_width,
             int32_t source_height, double engine_fps);
  ~FeedStream();
  FeedStream(const FeedStream&) = delete;
  FeedStream& operator=(const FeedStream&) = delete;

  static const char* NameOf(int32_t index) { return index == 0 ? "pgm" : "pvw"; }
  const char* Name() const { return NameOf(index_); }
  int32_t Index() const { return index_; }
  const FeedParams& Params() const { return params_; }
  // The encoder's process id; 0 when none runs or it has exited.
  int32_t Pid() const;

  // Starts the supervisor.
  void Begin();
  // Render thread: picture (the canvas or preview texture, at least the source size) due at the
  // tick's due time (MonoClock ticks).
  void Tap(const platform::gl::GlTexture& picture, int64_t due);
  void Dispose();

  // {"id","name","codec","w","h","fps","kbps","encoder","running"}
  boost::json::object ConfigJson() const;
  // ConfigJson and the run's figures.
  boost::json::object Status() const;

  // Figures for tests and benchmarks.
  int64_t TapsDone() const { return taps_done_.load(); }
  int64_t TapsDropped() const { return taps_dropped_.load(); }
  int64_t FramesWritten() const { return frames_written_.load(); }
  int64_t AccessUnits() const { return access_units_.load(); }
  // Pictures tapped but not yet written or given up (queued, or in the writer's hands).
  int64_t PicturesPending() const;
  int32_t Restarts() const { return restarts_.load(); }
  bool Running() const { return running_.load(); }
  std::shared_ptr<const std::string> LastError() const { return last_error_.Load(); }
  std::shared_ptr<const std::string> FallbackReason() const { return fallback_.Load(); }
  std::shared_ptr<const std::string> Encoder() const { return encoder_.Load(); }

 private:
  struct Slot {
    std::unique_ptr<platform::gl::StagingBuffer> Y, UV;
    int64_t Due = 0;  // MonoClock ticks; guarded by queue_mu_ while queued
  };

  void Supervise();
  void PrepareGpu();
  // One encoder run; returns how long the encoder lived (0 when it could not start).
  int64_t RunOnce(const std::string& encoder);
  void Writer(std::shared_ptr<platform::ChildProcess> child);
  void Reader(platform::UniqueFd out);
  void OnAu(std::vector<uint8_t> unit, bool key);
  void OnStderrLine(const std::string& line);
  bool ReadPlane(Slot& slot, bool luma, uint8_t* dst);
  void WaitDisposed(int64_t ms);
  void SetError(std::string text);
  void SetErrorIfNone(std::string text);
  void Log(const std::string& text) const;

  const std::shared_ptr<FeedHost> host_;
  const int32_t index_;
  const FeedParams params_;
  const int32_t source_width_, source_height_;
  const double ratio_;
  const int64_t created_ns_;
  const std::string tag_;  // "feed-<name>"

  platform::Thread supervisor_;  // started by Begin, joined by Dispose
  platform::CancelSource cancel_;  // cancelled by Dispose: wakes the supervisor's waits

  std::mutex gpu_mu_;
  std::unique_ptr<render::GpuScaler> scaler_;        // guarded by gpu_mu_
  std::unique_ptr<render::Nv12Converter> converter_;  // guarded by gpu_mu_

  std::mutex map_mu_;
  std::vector<std::unique_ptr<Slot>> slots_;  // freed under gpu_mu_ and map_mu_
  bool gpu_freed_ = false;                    // guarded by map_mu_

  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::vector<Slot*> free_;   // guarded by queue_mu_
  bool writing_ = false;      // the writer holds a picture; guarded by queue_mu_
  std::vector<Slot*> ready_;  // guarded by queue_mu_; oldest first (a vector: no allocation per tap)
  bool queued_since_watch_ = false;  // guarded by queue_mu_: a tap queued a picture since the last watch step

  std::mutex due_mu_;
  std::deque<int64_t> dues_;  // guarded by due_mu_; µs, one per picture written

  std::mutex au_mu_;
  std::optional<std::vector<uint8_t>> config_;  // guarded by au_mu_; Annex B SPS + PPS

  mutable std::mutex proc_mu_;
  std::shared_ptr<platform::ChildProcess> process_;  // guarded by proc_mu_; the current run's

  std::shared_mutex raise_mu_;

  double accumulator_ = 1.0;  // render thread only

  platform::SharedSlot<std::string> encoder_, last_error_, fallback_, codec_;
  std::atomic<int64_t> taps_done_{0}, taps_dropped_{0}, frames_written_{0}, access_units_{0}, keyframes_{0},
      bytes_{0}, tap_ns_{0}, last_ts_us_{0};
  std::atomic<int32_t> restarts_{0};
  std::atomic<bool> disposed_{false}, hardware_{false}, running_{false}, begun_{false};
};

}  // namespace brenic::engine::output
