/*
 * Opens a V4L2 capture node, settles a mode, size and rate with the driver, maps the driver's
 * buffers and moves each frame into a FrameRing. Open builds the object and runs Configure, which
 * keeps a fixed order: choose a mode, SetFormat (granted size, pitch_, raw_bytes_), SetRate
 * (granted rate), fill format_, then StartStreaming, whose buffer checks need raw_bytes_ and
 * jpeg_. Read waits, dequeues, copies or decodes, and queues the buffer again on each path that
 * keeps the stream. Close undoes streaming, mappings and descriptor, and runs from the destructor,
 * so a throw inside Configure still releases everything.
 */
#include "capture/camera_stream.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "capture/mf.h"
#include "capture/v4l2_error.h"
#include "core/mono_clock.h"
#include "core/rational.h"
#include "platform/base/fd_wait.h"
#include "platform/base/numbers.h"

namespace brenic::engine::capture {

namespace {

// The driver may grant a different count; StartStreaming maps however many it grants but refuses
// fewer than kMinBuffers.
constexpr uint32_t kBuffers = 4;
constexpr uint32_t kMinBuffers = 2;

// Throws V4l2Error labelled with `what` when the ioctl returns nonzero; used for setup steps where
// any failure ends the open.
void Call(V4l2Io& io, int fd, unsigned long request, void* arg, const char* what) {
  if (io.Ioctl(fd, request, arg) != 0) V4l2Error::Throw(what);
}

}  // namespace

CameraStream::CameraStream(std::shared_ptr<V4l2Io> io, V4l2Fd fd) : io_(std::move(io)), fd_(std::move(fd)) {}

CameraStream::~CameraStream() { Close(); }

std::unique_ptr<CameraStream> CameraStream::Open(std::shared_ptr<V4l2Io> io, const std::string& path,
                                                 const Request& request) {
  // O_NONBLOCK makes VIDIOC_DQBUF return EAGAIN instead of blocking, which Read turns into Idle.
  const int fd = io->Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) V4l2Error::Throw("cannot open " + path);
  // Taken before the call because the order in which the arguments are evaluated is unspecified,
  // and `io` may already be empty when V4l2Fd is built.
  V4l2Io& seam = *io;
  std::unique_ptr<CameraStream> stream(new CameraStream(std::move(io), V4l2Fd(seam, fd)));
  stream->Configure(request);  // on a throw, the destructor closes what was opened
  return stream;
}

void CameraStream::Configure(const Request& request) {
  std::vector<DeviceMode> modes;
  MF::NativeTypes(*io_, fd_.Get(), modes, MF::Wish{request.Width, request.Height, request.Rate});
  const std::optional<DeviceMode> chosen = DeviceMode::Choose(modes, request.Width, request.Height, request.Rate);
  if (!chosen) throw std::runtime_error(DeviceMode::NoFormatText(modes));
  mode_ = *chosen;
  // Never asks above the mode's listed rate, and a mode with no rate (0) uses the request: asking
  // 60 of a 30 mode gives 30, asking 25 gives 25.
  const double rate = std::min(request.Rate, mode_.Rate > 0 ? mode_.Rate : request.Rate);
  jpeg_ = MF::IsJpeg(mode_.Fourcc);

  // SetFormat overwrites mode_'s size with the granted one, and SetRate's answer replaces
  // mode_.Rate.
  DeviceMode asked = mode_;
  asked.Rate = rate;
  SetFormat(asked);
  mode_.Rate = SetRate(rate);

  format_.Width = mode_.Width;
  format_.Height = mode_.Height;
  // MJPEG is decoded to NV12, so it is NV12 too; any raw fourcc other than NV12 is treated as
  // YUY2.
  format_.Pixel = jpeg_ || mode_.Fourcc == V4L2_PIX_FMT_NV12 ? PixelFormat::Nv12 : PixelFormat::Yuy2;
  format_.Fps = Rational::Fps(mode_.Rate);
  // JPEG carries BT.601 full-range samples; raw modes follow the size.
  format_.Matrix = jpeg_ || mode_.Height < 720 ? ColorMatrix::Bt601 : ColorMatrix::Bt709;
  format_.FullRange = jpeg_;
  format_.CheckSize();
  native_mode_ = mode_.Text(2);
  // Only MJPEG gets a decoder; Read dereferences decoder_ only when jpeg_ is set.
  if (jpeg_) decoder_ = std::make_unique<MjpegNv12Decoder>();

  StartStreaming();
}

// Rejects a changed fourcc and sizes of 0 or above 65536, which keeps the int32_t casts below
// exact. MJPEG stops after the size; for raw modes NV12 counts 1.5 times the height in rows, so a
// pitch of 1920 over 1080 lines gives raw_bytes_ = 1920 x 1620 = 3110400.
void CameraStream::SetFormat(const DeviceMode& asked) {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = uint32_t(asked.Width);
  f.fmt.pix.height = uint32_t(asked.Height);
  f.fmt.pix.pixelformat = asked.Fourcc;
  f.fmt.pix.field = V4L2_FIELD_NONE;
  Call(*io_, fd_.Get(), VIDIOC_S_FMT, &f, "VIDIOC_S_FMT");
  const std::string refused = "the camera refused " + asked.Text(2);
  const v4l2_pix_format& granted = f.fmt.pix;
  if (granted.pixelformat != asked.Fourcc) throw std::runtime_error(refused);
  if (granted.width == 0 || granted.height == 0 || granted.width > 65536 || granted.height > 65536) {
    throw std::runtime_error(refused + " (it gave " + std::to_string(granted.width) + "x" +
                             std::to_string(granted.height) + ")");
  }
  mode_.Width = int32_t(granted.width);
  mode_.Height = int32_t(granted.height);
  if (MF::IsJpeg(asked.Fourcc)) return;
  const VideoFormat packed{mode_.Width, mode_.Height,
                           asked.Fourcc == V4L2_PIX_FMT_NV12 ? PixelFormat::Nv12 : PixelFormat::Yuy2};
  const int64_t stride = packed.Stride();
  const int64_t rows = packed.Pixel == PixelFormat::Nv12 ? mode_.Height + mode_.Height / 2 : mode_.Height;
  // A bytesperline of 0 is read as tightly packed rows.
  pitch_ = granted.bytesperline == 0 ? stride : int64_t(granted.bytesperline);
  raw_bytes_ = pitch_ * rows;
  // A pitch below the packed stride cannot hold a row, so CopyRaw would read short.
  if (pitch_ < stride) {
    throw std::runtime_error(refused + " (rows of " + std::to_string(pitch_) + " bytes)");
  }
  if (int64_t(granted.sizeimage) < raw_bytes_) {
    throw std::runtime_error(refused + " (frames of " + std::to_string(granted.sizeimage) + " bytes)");
  }
}

// A driver that keeps no rate returns the asked rate. With V4L2_CAP_TIMEPERFRAME the period is the
// inverse of the rate: an fps of Num/Den becomes Den/Num seconds per frame.
double CameraStream::SetRate(double rate) {
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io_->Ioctl(fd_.Get(), VIDIOC_G_PARM, &parm) != 0) {
    if (errno == ENOTTY || errno == EINVAL) return rate;  // the driver keeps no rate
    V4l2Error::Throw("VIDIOC_G_PARM");
  }
  if (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) {
    const Rational fps = Rational::Fps(rate);
    parm.parm.capture.timeperframe = {uint32_t(fps.Den), uint32_t(fps.Num)};
    Call(*io_, fd_.Get(), VIDIOC_S_PARM, &parm, "VIDIOC_S_PARM");
  }
  // What the driver grants (it writes it back), which the picture will really run at.
  const double granted = MF::Rate(parm.parm.capture.timeperframe);
  // A granted value that is not positive or not finite falls back to the asked rate.
  return granted > 0 && std::isfinite(granted) ? granted : rate;
}

void CameraStream::StartStreaming() {
  v4l2_requestbuffers req{};
  req.count = kBuffers;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  Call(*io_, fd_.Get(), VIDIOC_REQBUFS, &req, "VIDIOC_REQBUFS");
  if (req.count < kMinBuffers) {
    throw std::runtime_error("VIDIOC_REQBUFS: the camera gave " + std::to_string(req.count) + " buffers");
  }
  // Mapped in index order, so buffers_[i] is driver buffer i, which Read relies on; after a throw
  // part way, Close unmaps the buffers mapped so far.
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    Call(*io_, fd_.Get(), VIDIOC_QUERYBUF, &b, "VIDIOC_QUERYBUF");
    // Raw buffers must hold a whole frame; MJPEG ones only need to be non-empty.
    if (int64_t(b.length) < (jpeg_ ? 1 : raw_bytes_)) {
      throw std::runtime_error("VIDIOC_QUERYBUF: buffer of " + std::to_string(b.length) + " bytes");
    }
    void* data = io_->Mmap(b.length, PROT_READ, MAP_SHARED, fd_.Get(), off_t(b.m.offset));
    if (data == MAP_FAILED) V4l2Error::Throw("mmap");
    buffers_.push_back({static_cast<const uint8_t*>(data), b.length});
  }
  for (uint32_t i = 0; i < buffers_.size(); ++i) {
    v4l2_buffer b{};
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    Call(*io_, fd_.Get(), VIDIOC_QBUF, &b, "VIDIOC_QBUF");
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  Call(*io_, fd_.Get(), VIDIOC_STREAMON, &type, "VIDIOC_STREAMON");
  // Set only after STREAMON succeeds, so Close issues STREAMOFF only for a stream that started.
  streaming_ = true;
}

void CameraStream::Close() {
  // The descriptor check makes a second Close do nothing.
  if (!fd_.Valid()) return;
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    io_->Ioctl(fd_.Get(), VIDIOC_STREAMOFF, &type);  // a dead device refuses; closing still frees it
    streaming_ = false;
  }
  // Unmapped after STREAMOFF, so the driver is no longer filling them.
  for (const Buffer& b : buffers_) io_->Munmap(const_cast<uint8_t*>(b.Data), b.Length);
  buffers_.clear();
  fd_.Reset();
}

CameraStream::ReadResult CameraStream::Lose(std::string text) {
  error_ = std::move(text);
  return {Outcome::Lost, 0};
}

// Callers turn false into Lost; error_ then holds the errno text.
bool CameraStream::Requeue(uint32_t index) {
  v4l2_buffer b{};
  b.index = index;
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  if (io_->Ioctl(fd_.Get(), VIDIOC_QBUF, &b) == 0) return true;
  error_ = std::string("read failed: VIDIOC_QBUF: ") + std::strerror(errno);
  return false;
}

void CameraStream::CopyRaw(const uint8_t* src, uint8_t* dst) const {
  const int64_t stride = format_.Stride();
  // For NV12 this count includes the chroma rows. A pitch equal to the packed stride takes one
  // memcpy; otherwise each row drops its padding, e.g. a pitch of 1984 over a stride of 1920 skips
  // 64 bytes per row.
  const int64_t rows = raw_bytes_ / pitch_;
  if (pitch_ == stride) {
    std::memcpy(dst, src, size_t(stride * rows));
    return;
  }
  for (int64_t r = 0; r < rows; ++r) std::memcpy(dst + r * stride, src + r * pitch_, size_t(stride));
}

CameraStream::ReadResult CameraStream::Read(FrameRing& ring, const platform::CancelSource& cancel,
                                            int64_t deadline_ns) {
  switch (platform::WaitFd(fd_.Get(), POLLIN, {&cancel}, deadline_ns)) {
    case platform::IoStatus::Cancelled: return {Outcome::Cancelled, 0};
    case platform::IoStatus::TimedOut: return {Outcome::Idle, 0};
    case platform::IoStatus::Failed: return Lose(std::string("read failed: poll: ") + std::strerror(errno));
    default: break;
  }
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  // With the non-blocking descriptor, EAGAIN means a wake with nothing ready.
  if (io_->Ioctl(fd_.Get(), VIDIOC_DQBUF, &b) != 0) {
    switch (errno) {
      case EAGAIN: return {Outcome::Idle, 0};
      case EIO: return Lose("device stopped (Error)");  // the queue failed for good
      case EPIPE: return Lose("device stopped (EndOfStream)");
      default: return Lose(std::string("read failed: VIDIOC_DQBUF: ") + std::strerror(errno));
    }
  }
  // Neither an unknown index nor a LAST buffer is queued again; the stream is over.
  if (b.index >= buffers_.size()) return Lose("read failed: VIDIOC_DQBUF: buffer index out of range");
  if (b.flags & V4L2_BUF_FLAG_LAST) return Lose("device stopped (EndOfStream)");
  const Buffer& buffer = buffers_[b.index];
  // Clamped to the mapped length so the decoder never reads past the mapping.
  const size_t used = std::min<size_t>(b.bytesused, buffer.Length);
  // A flagged frame may be corrupt (lost packets); a short raw frame would show stale rows.
  if ((b.flags & V4L2_BUF_FLAG_ERROR) || (!jpeg_ && int64_t(used) < raw_bytes_)) {
    return Requeue(b.index) ? ReadResult{Outcome::Skipped, 0} : ReadResult{Outcome::Lost, 0};
  }
  // Stamped at dequeue, before the copy or decode, so their time is not counted in the arrival.
  const int64_t now = MonoClock::Now();
  uint8_t* dst = nullptr;
  MjpegNv12Decoder::Result decoded = MjpegNv12Decoder::Result::Ok;
  try {
    dst = ring.BeginWrite(format_);
    if (dst != nullptr) {
      if (jpeg_) {
        decoded = decoder_->Decode({buffer.Data, used}, dst, format_.Width, format_.Height);
      } else {
        CopyRaw(buffer.Data, dst);
      }
    }
  } catch (...) {
    ring.AbortWrite();  // also after a failed allocation inside BeginWrite, which keeps the write open
    Requeue(b.index);
    throw;
  }
  if (dst == nullptr) {  // the ring is disposed: the source is going away
    Requeue(b.index);
    return {Outcome::Cancelled, 0};
  }
  if (decoded == MjpegNv12Decoder::Result::Failed) {
    ring.AbortWrite();
    error_ = decoder_->Error();
    return Requeue(b.index) ? ReadResult{Outcome::Skipped, 0} : ReadResult{Outcome::Lost, 0};
  }
  ring.EndWrite(now, -1);
  // Clearing here makes a decoder text last until the next good frame.
  if (!error_.empty()) error_.clear();
  // The frame is already in the ring, but a refused requeue ends the stream.
  if (!Requeue(b.index)) return {Outcome::Lost, 0};
  return {Outcome::Frame, now};
}

}  // namespace brenic::engine::capture
