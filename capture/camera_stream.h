// CameraStream: one opened, configured and streaming camera node, and the per-frame step that
// moves its frames into a FrameRing. Open lists the camera's modes, chooses the one that fits the
// request, sets format and rate (the driver's answer is taken as granted), maps four buffers and
// starts streaming. Read waits for a frame, dequeues it, copies it (NV12, YUYV; one copy when the
// pitch matches) or decodes it (MJPEG -> NV12) into the ring and queues the buffer again.
//
// Owned and used by one thread (the camera's capture thread), which also closes it: the
// destructor stops streaming, unmaps the buffers and closes the descriptor through the seam.
// Every device call is non-blocking; the only wait is the poll in Read, which the cancel breaks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/device_mode.h"
#include "capture/mjpeg_nv12_decoder.h"
#include "capture/v4l2_fd.h"
#include "capture/v4l2_io.h"
#include "core/frame_ring.h"
#include "core/video_format.h"
#include "platform/base/cancel_source.h"

namespace brenic::engine::capture {

class CameraStream {
 public:
  struct Request {
    int32_t Width = 0;
    int32_t Height = 0;
    double Rate = 0;  // frames per second, positive
  };

  enum class Outcome {
    Frame,      // a frame went into the ring
    Skipped,    // the camera gave a frame that cannot be used (flagged, short, undecodable)
    Idle,       // nothing yet: the deadline passed or the wake was spurious
    Cancelled,  // the cancel source fired, or the ring is disposed
    Lost,       // the stream ended; Error() tells how
  };
  struct ReadResult {
    Outcome What = Outcome::Idle;
    int64_t Arrival = 0;  // counter ticks at dequeue, for Frame
  };

  // Opens and starts streaming. Throws V4l2Error for a failed device call (EBUSY: the camera is
  // in use elsewhere) and std::runtime_error with the texts "the camera offers no picture format
  // the program can use: ..." and "the camera refused <mode>".
  static std::unique_ptr<CameraStream> Open(std::shared_ptr<V4l2Io> io, const std::string& path,
                                            const Request& request);
  ~CameraStream();
  CameraStream(const CameraStream&) = delete;
  CameraStream& operator=(const CameraStream&) = delete;

  // The granted frame format (NV12 and BT.601 full range for MJPEG; for raw modes BT.601 below
  // 720 lines, else BT.709, limited range) and mode text ("YUY2 1920x1080@30", granted rate).
  const VideoFormat& Format() const { return format_; }
  const std::string& NativeMode() const { return native_mode_; }
  const DeviceMode& Mode() const { return mode_; }

  // Waits until deadline_ns (MonoNowNs; 0: no deadline) for a frame and handles one. Throws what
  // the ring throws (the pending write is abandoned and the buffer queued again first).
  ReadResult Read(FrameRing& ring, const platform::CancelSource& cancel, int64_t deadline_ns);
  // After Lost: "read failed: VIDIOC_DQBUF: No such device", "device stopped (Error)",
  // "device stopped (EndOfStream)". After an undecodable MJPEG frame: the decoder's text, kept
  // until the next good frame.
  const std::string& Error() const { return error_; }

 private:
  struct Buffer {
    const uint8_t* Data = nullptr;
    size_t Length = 0;
  };

  CameraStream(std::shared_ptr<V4l2Io> io, V4l2Fd fd);
  void Configure(const Request& request);
  void SetFormat(const DeviceMode& mode);
  double SetRate(double rate);
  void StartStreaming();
  void Close();
  // Queues buffer `index` again; false (and Error set) when the device refuses.
  bool Requeue(uint32_t index);
  ReadResult Lose(std::string text);
  void CopyRaw(const uint8_t* src, uint8_t* dst) const;

  const std::shared_ptr<V4l2Io> io_;
  V4l2Fd fd_;
  DeviceMode mode_;
  VideoFormat format_;
  std::string native_mode_;
  int64_t pitch_ = 0;     // bytes per row of the device's first plane (raw modes)
  int64_t raw_bytes_ = 0;  // pitch x rows: the least a raw frame fills
  bool jpeg_ = false;
  std::unique_ptr<MjpegNv12Decoder> decoder_;
  std::vector<Buffer> buffers_;
  bool streaming_ = false;
  std::string error_;
};

}  // namespace brenic::engine::capture
