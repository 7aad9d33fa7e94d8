/*
 * Runs one camera as a video source on its own thread. Start spawns a thread that calls Run, which
 * loops through OpenStream and ReadFrames until the run's CancelSource fires, waiting RetryMs
 * between attempts. Every state change from the thread goes through Report, which holds report_mu_
 * and drops the report once the run is cancelled. That way Stop's cancel and its Stopped state are
 * never overwritten by a late thread. Start, Stop and Dispose share life_mu_; the thread holds a
 * shared_ptr to the source and to its own CancelSource, so both outlive a join that times out.
 */
#include "capture/mf_webcam_source.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "capture/camera_stream.h"
#include "capture/capture_devices.h"
#include "capture/real_v4l2_io.h"
#include "capture/v4l2_error.h"
#include "core/mono_clock.h"
#include "core/rational.h"
#include "platform/base/ascii.h"
#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"

namespace brenic::engine::capture {

namespace {

double CheckedRate(double rate) {
  // The negated comparison also rejects NaN, which fails every comparison; infinity is rejected by
  // the isfinite test.
  if (!(rate > 0) || !std::isfinite(rate)) throw std::invalid_argument("frame rate must be positive");
  return rate;
}

// Waits until the deadline or the cancel; true when cancelled.
bool WaitCancelled(const platform::CancelSource& cancel, int64_t ms) {
  // The deadline is absolute, now plus ms. Any status other than TimedOut counts as cancelled.
  return platform::WaitFd(cancel.Fd(), POLLIN, {}, platform::MonoNowNs() + ms * platform::kNsPerMs) !=
         platform::IoStatus::TimedOut;
}

}  // namespace

MfWebcamSource::MfWebcamSource(std::string name, int32_t index, std::optional<std::string> link, int32_t width,
                               int32_t height, double rate, std::shared_ptr<V4l2Io> io)
    : MfWebcamSource(std::move(name), index, std::move(link), width, height, rate, std::move(io), Timing{}) {}

MfWebcamSource::MfWebcamSource(std::string name, int32_t index, std::optional<std::string> link, int32_t width,
                               int32_t height, double rate, std::shared_ptr<V4l2Io> io, Timing timing)
    : VideoSourceBase(std::move(name), 4),
      index_(index),
      link_(std::move(link)),
      width_(width),
      height_(height),
      rate_(CheckedRate(rate)),
      io_(io ? std::move(io) : RealV4l2Io::Instance()),
      timing_(timing) {
  // The format starts as the request itself, so consumers see a size before any camera opens;
  // OpenStream replaces it with the opened stream's format.
  ChangeFormat({width, height, PixelFormat::Nv12, Rational::Fps(rate), ColorMatrix::Bt601, false});
}

MfWebcamSource::~MfWebcamSource() { Stop(); }

std::string MfWebcamSource::NativeMode() const {
  const auto mode = native_mode_.Load();
  return mode ? *mode : std::string();
}

void MfWebcamSource::Start() {
  std::lock_guard lock(life_mu_);
  // Running() stays true for a thread whose join timed out, so Start does nothing until that
  // thread has ended.
  if (disposed_ || thread_.Running()) return;
  // weak_from_this yields nothing when the object was not created by a shared_ptr. The copy
  // captured by the thread keeps the source, its ring and io_ alive while the thread runs.
  auto self = weak_from_this().lock();
  if (!self) throw std::logic_error("MfWebcamSource must be held by a shared_ptr");
  cancel_ = std::make_shared<platform::CancelSource>();
  SetState(SourceState::Starting);
  thread_ = platform::Thread(
      "capture-" + Name(), [self = std::move(self), cancel = cancel_] { self->Run(*cancel); },
      platform::ThreadPriority::AboveNormal);
}

void MfWebcamSource::Stop() {
  std::lock_guard lock(life_mu_);
  if (cancel_) {
    // Taking report_mu_ around Cancel means a Report already past its IsCancelled check finishes
    // its SetState first, and any later Report sees the cancel and returns.
    std::lock_guard report(report_mu_);
    cancel_->Cancel();
  }
  // A thread still inside the driver after the bound keeps its handle here: it closes its own
  // device, and Start waits for it to end.
  thread_.Join(std::chrono::milliseconds(timing_.JoinMs));
  // Set after the cancel, so no Report from the thread can replace it.
  SetState(SourceState::Stopped);
}

void MfWebcamSource::Dispose() {
  {
    std::lock_guard lock(life_mu_);
    disposed_ = true;
  }
  VideoSourceBase::Dispose();
}

void MfWebcamSource::Report(const platform::CancelSource& cancel, SourceState state,
                            std::optional<std::string> error) {
  std::lock_guard lock(report_mu_);
  if (cancel.IsCancelled()) return;
  SetState(state, std::move(error));
}

std::unique_ptr<CameraStream> MfWebcamSource::OpenStream() {
  // Afresh on every attempt: a replugged camera comes back on another node.
  const std::vector<CaptureDevices::Node> nodes = CaptureDevices::Nodes(*io_);
  const CaptureDevices::Node* node = nullptr;
  if (link_) {
    for (const auto& n : nodes) {
      // When a link is given it decides alone and index_ is ignored; the first node whose link
      // matches wins.
      if (platform::EqualsIgnoreCase(n.Info.Link, *link_)) {
        node = &n;
        break;
      }
    }
    if (!node) throw std::runtime_error("the camera is not connected");
  } else {
    if (index_ < 0 || size_t(index_) >= nodes.size()) {
      throw std::runtime_error("no capture device #" + std::to_string(index_));
    }
    node = &nodes[size_t(index_)];
  }
  // Any exception thrown from here reaches RunLoop, which reports it and retries after RetryMs.
  auto stream = CameraStream::Open(io_, node->Path, {width_, height_, rate_});
  ChangeFormat(stream->Format());
  // Refreshed on every open, so a reconnect in another mode shows the new one.
  native_mode_.Emplace(stream->NativeMode());
  return stream;
}

void MfWebcamSource::Run(const platform::CancelSource& cancel) {
  try {
    RunLoop(cancel);
  } catch (const std::exception& e) {
    // Only the first line of the message becomes the error text.
    Report(cancel, SourceState::Error, std::string(platform::FirstLine(e.what())));
  } catch (...) {
    Report(cancel, SourceState::Error, "unknown error");
  }
}

void MfWebcamSource::RunLoop(const platform::CancelSource& cancel) {
  while (!cancel.IsCancelled()) {
    std::unique_ptr<CameraStream> stream;
    // Open failures are reported, not rethrown: the loop falls through to the retry wait with
    // stream still null.
    try {
      stream = OpenStream();
    } catch (const V4l2Error& e) {
      const std::string line(platform::FirstLine(e.what()));
      Report(cancel, SourceState::Error,
             e.Errno() == EBUSY ? "camera is in use by another application (" + line + ")" : line);
    } catch (const std::exception& e) {
      Report(cancel, SourceState::Error, std::string(platform::FirstLine(e.what())));
    }
    if (stream) {
      Report(cancel, SourceState::Connected);
      ReadFrames(*stream, cancel);
      stream.reset();  // STREAMOFF, munmap, close: here, on the capture thread
    }
    // Also reached after a stream ends, so a disconnect waits RetryMs before reopening; a cancel
    // during the wait ends the loop at once.
    if (WaitCancelled(cancel, timing_.RetryMs)) break;
  }
}

void MfWebcamSource::ReadFrames(CameraStream& stream, const platform::CancelSource& cancel) {
  const auto ring = Ring();
  const Rational fps = stream.Format().Fps;
  const int64_t watchdog = MonoClock::FromMs(double(timing_.WatchdogMs));
  // The watchdog counts from the last good frame, starting now, so a camera that never delivers
  // counts as lost after WatchdogMs.
  int64_t last_good = MonoClock::Now();
  for (;;) {
    CameraStream::ReadResult result;
    try {
      // Read is given the watchdog's expiry as its deadline.
      result = stream.Read(*ring, cancel, last_good + watchdog);
    } catch (const std::exception& e) {
      Report(cancel, SourceState::Disconnected, "read failed: " + std::string(platform::FirstLine(e.what())));
      return;
    }
    switch (result.What) {
      case CameraStream::Outcome::Frame:
        last_good = result.Arrival;
        NoteArrival(result.Arrival, fps);
        continue;
      case CameraStream::Outcome::Cancelled: return;
      case CameraStream::Outcome::Lost: Report(cancel, SourceState::Disconnected, stream.Error()); return;
      // Skipped and Idle fall through to the watchdog check. Skipped frames are counted but do not
      // move last_good, so a camera sending only broken frames is still dropped.
      case CameraStream::Outcome::Skipped: bad_frames_.fetch_add(1, std::memory_order_relaxed); break;
      case CameraStream::Outcome::Idle: break;
    }
    if (MonoClock::Now() - last_good >= watchdog) {
      // Hung, dark for too long, or every frame broken: close and open again.
      const std::string& decoder = stream.Error();
      Report(cancel, SourceState::Disconnected,
             "read failed: " + (decoder.empty() ? "no frame from the camera for " +
                                                      platform::FormatUpTo(double(timing_.WatchdogMs) / 1000, 1) + " s"
                                                : std::string(platform::FirstLine(decoder))));
      return;
    }
  }
}

}  // namespace brenic::engine::capture
