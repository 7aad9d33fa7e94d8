// MfWebcamSource: the video input for a camera or USB capture device (a V4L2 capture node). Its
// thread "capture-<name>" finds the camera (by link, else by index in the camera list), opens it
// in the mode that best fits the requested size and rate, and moves every frame into the source's
// FrameRing (4 slots): NV12 and YUYV copied, MJPEG decoded to NV12. A camera that is unplugged,
// hung, busy elsewhere or failing is closed, its reason shown as the state and last error, and
// opened again every 2 s until it works; the thread never ends on a device failure.
//
// Texts: "no capture device #N", "the camera is not connected", "the camera offers no picture
// format the program can use: ...", "camera is in use by another application (<call>: Device or
// resource busy)", "read failed: ...", "device stopped (Error)", "device stopped (EndOfStream)",
// "read failed: no frame from the camera for 5 s" (or the MJPEG decoder's text when every frame
// of those 5 s was undecodable).
//
// Threads: Start, Stop and Dispose on command threads (serialised by a lock); only the capture
// thread opens, reads and closes the device. Any thread reads the getters.
// Ownership: hold it in a std::shared_ptr (Start refuses otherwise): the capture thread co-owns
// the source, so a thread that Stop could not join in 3 s (stuck inside the driver on a dead hub)
// still finds its source, ring and device alive, closes the device itself and then ends. Until it
// has ended, Start does nothing, so no second producer ever writes the ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/v4l2_io.h"
#include "core/video_source_base.h"
#include "platform/base/cancel_source.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread.h"

namespace brenic::engine::capture {

class CameraStream;

class MfWebcamSource final : public VideoSourceBase, public std::enable_shared_from_this<MfWebcamSource> {
 public:
  // The waits of the capture thread, in ms; tests shorten them.
  struct Timing {
    int64_t RetryMs = 2000;     // between a failure and the next open
    int64_t WatchdogMs = 5000;  // without a usable frame before the camera counts as lost
    int64_t JoinMs = 3000;      // Stop's wait for the thread
  };

  // The request: the camera at `index` in the camera list, or the one whose link equals `link`
  // (ignoring case) when a link is given; width x height at rate frames per second. The format
  // is the request (NV12, BT.601, limited range) until a camera is open. Throws
  // std::invalid_argument for a rate that is not positive and finite, and what ChangeFormat
  // throws for a size it refuses. io: the device seam (the real devices by default).
  MfWebcamSource(std::string name, int32_t index, std::optional<std::string> link, int32_t width, int32_t height,
                 double rate, std::shared_ptr<V4l2Io> io = nullptr);
  MfWebcamSource(std::string name, int32_t index, std::optional<std::string> link, int32_t width, int32_t height,
                 double rate, std::shared_ptr<V4l2Io> io, Timing timing);
  ~MfWebcamSource() override;

  std::string Kind() const override { return "webcam"; }
  // Starts the capture thread: nothing after Dispose or while a thread of an earlier run still
  // lives. Throws std::logic_error when the source is not held by a shared_ptr.
  void Start() override;
  // Cancels every wait of the thread and joins it for up to Timing::JoinMs; state Stopped.
  // The device is closed by the thread itself. Repeatable.
  void Stop() override;
  void Dispose() override;

  // The mode in use: "MJPG 1920x1080@30" with the rate the driver granted; "" until the first
  // open.
  std::string NativeMode() const;
  // Frames the camera delivered that could not be used (flagged, short or undecodable).
  int64_t BadFrames() const { return bad_frames_.load(std::memory_order_relaxed); }

 private:
  // Capture thread.
  void Run(const platform::CancelSource& cancel);
  void RunLoop(const platform::CancelSource& cancel);
  std::unique_ptr<CameraStream> OpenStream();
  void ReadFrames(CameraStream& stream, const platform::CancelSource& cancel);
  // SetState unless the run is cancelled: once Stop has cancelled it, a late thread (one that was
  // stuck in the driver) never overwrites Stopped.
  void Report(const platform::CancelSource& cancel, SourceState state,
              std::optional<std::string> error = std::nullopt);

  const int32_t index_;
  const std::optional<std::string> link_;
  const int32_t width_, height_;
  const double rate_;
  const std::shared_ptr<V4l2Io> io_;
  const Timing timing_;

  platform::SharedSlot<std::string> native_mode_;
  std::atomic<int64_t> bad_frames_{0};
  std::mutex report_mu_;  // orders the thread's state reports against Stop's cancel

  std::mutex life_mu_;  // serialises Start, Stop and Dispose
  platform::Thread thread_;                          // guarded by life_mu_; kept after a timed-out join
  std::shared_ptr<platform::CancelSource> cancel_;  // guarded by life_mu_; a fresh one per run
  bool disposed_ = false;                            // guarded by life_mu_
};

}  // namespace brenic::engine::capture
