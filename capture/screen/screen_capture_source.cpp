/*
 * Implements the screen and window video source. Parse turns the device text into a kind and an
 * id, and Validate and Supported each probe a freshly opened X connection. Start opens an
 * XcbCapture and hands it to a Run, together with a cancel source and a stopped flag; the Run is
 * shared by run_ and the capture thread. The thread's Loop pumps X events and grabs on damage or
 * on pointer movement, at most once per frame period. Each grab is fitted through a FitPublisher
 * into the ring, the last picture is re-published when due, and the thread sleeps in poll on the
 * cancel and connection descriptors. Stop raises the stopped flag under the Run's lock before it
 * cancels and joins, so Report sets no state once Stop has taken that lock.
 */
#include "capture/screen/screen_capture_source.h"

#include <poll.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/screen/capture_targets.h"
#include "capture/screen/fit_publisher.h"
#include "capture/screen/xcb_capture.h"
#include "core/mono_clock.h"
#include "platform/base/ascii.h"
#include "platform/base/cancel_source.h"
#include "platform/x11/displays.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace brenic::engine::capture::screen {

namespace {

// Upper bound on each poll sleep while the capture is open, so the loop runs again at least this
// often even when nothing is due.
constexpr int64_t kPollMs = 50;
// The Alive probe runs at most once per this interval, in addition to any Closed event that Pump
// reports.
constexpr int64_t kAliveMs = 250;
// Every path that sets closed reports this same text, whether the window, the monitor or the whole
// server went away.
constexpr const char* kClosed = "the window was closed";

// Only the exact value "1" turns on the stderr lines for start and frame failures; unset or any
// other value leaves them off.
bool DebugCapture() {
  const char* v = std::getenv("BRENIC_DEBUG_CAPTURE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// xcb_get_extension_data can return null, so both the pointer and its present flag are tested;
// lacking either extension makes capture unsupported.
bool HasCaptureExtensions(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  return composite && composite->present && damage && damage->present;
}

}  // namespace

// Held by shared_ptr in run_ and in the thread's lambda, so it lives until the later of Stop's
// reset and the thread's end.
struct ScreenCaptureSource::Run {
  std::unique_ptr<XcbCapture> capture;
  platform::CancelSource cancel;
  std::mutex state_mu;   // orders the thread's state reports against Stop
  bool stopped = false;  // guarded by state_mu
};

// Tries each prefix in turn. The prefix matches in any case, but "://" must match exactly; the
// rest is trimmed, one leading '+' is dropped, and the whole remainder must parse as a
// non-negative int64. An empty Device means no match.
ScreenCaptureSource::Device ScreenCaptureSource::Parse(std::string_view device) {
  for (const std::string_view prefix : {std::string_view("screen"), std::string_view("window")}) {
    // Prefix plus "://", e.g. 9 for "screen"; shorter text cannot hold it.
    const size_t head = prefix.size() + 3;
    if (device.size() < head || !platform::EqualsIgnoreCase(device.substr(0, prefix.size()), prefix) ||
        device.substr(prefix.size(), 3) != "://") {
      continue;
    }
    std::string_view rest = platform::TrimAscii(device.substr(head));
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || id < 0) return {};
    return {std::string(prefix), id};
  }
  return {};
}

// Checks run in order: parse, then display with both extensions, then window existence or screen
// index. Only a window or screen that exists right now passes.
std::optional<std::string> ScreenCaptureSource::Validate(const std::string& device) {
  const Device d = Parse(device);
  if (d.Kind.empty()) return "screen://N or window://HANDLE";
  std::optional<platform::x11::XcbConnection> conn = platform::x11::XcbConnection::Open();
  if (!conn || !HasCaptureExtensions(conn->Get())) return std::string(XcbCapture::kNotSupported);
  xcb_connection_t* c = conn->Get();
  if (d.Kind == "window") {
    // X window ids are 32-bit and 0 is None, so 0 or anything above UINT32_MAX is reported as
    // closed without asking the server.
    if (d.Id <= 0 || d.Id > UINT32_MAX) return "the window is closed";
    // A reply proves the window exists; an error leaves the reply null.
    platform::x11::XcbReply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(d.Id)), nullptr));
    if (!a) return "the window is closed";
    return std::nullopt;
  }
  if (d.Id >= static_cast<int64_t>(platform::x11::ListDisplays(c, conn->Screen()).size())) return "no such screen";
  return std::nullopt;
}

bool ScreenCaptureSource::Supported() {
  std::optional<platform::x11::XcbConnection> conn = platform::x11::XcbConnection::Open();
  return conn && HasCaptureExtensions(conn->Get());
}

std::vector<CaptureTarget> ScreenCaptureSource::Targets() { return ListCaptureTargets(); }

ScreenCaptureSource::ScreenCaptureSource(std::string name, std::string device, int32_t canvas_width,
                                         int32_t canvas_height, Rational rate)
    : VideoSourceBase(std::move(name), 4),
      device_(std::move(device)),
      format_(FitPublisher::CanvasFormat(canvas_width, canvas_height, rate)) {
  // The format is fixed at construction. It is announced once here, and the thread never changes
  // it.
  ChangeFormat(format_);
}

// Stop joins the thread before the members it uses are destroyed.
ScreenCaptureSource::~ScreenCaptureSource() { Stop(); }

void ScreenCaptureSource::Start() {
  std::lock_guard lock(life_mu_);
  // A second Start while a thread runs is a no-op.
  if (thread_.Running()) return;
  // Drops any earlier thread object that has already ended before a new run is set up.
  thread_ = platform::Thread();
  auto run = std::make_shared<Run>();
  try {
    const Device d = Parse(device_);
    // A bad device text is thrown as a CaptureError, so it takes the same Error path as a failed
    // open.
    if (d.Kind.empty()) throw CaptureError("bad device " + device_);
    run->capture = XcbCapture::Open(d.Kind == "screen" ? XcbCapture::Target::Screen : XcbCapture::Target::Window, d.Id);
  } catch (const std::exception& e) {
    if (DebugCapture()) std::fprintf(stderr, "screen capture %s: start failed: %s\n", Name().c_str(), e.what());
    // run_ stays empty on failure, so a later Stop only sets Stopped.
    SetState(SourceState::Error, std::string("screen capture: ") + e.what());
    return;
  }
  // Starting is set before the thread exists, so the thread's later Connected report cannot be
  // overwritten by it.
  SetState(SourceState::Starting);
  run_ = run;
  // The lambda holds its own reference to run, so the Run outlives run_.reset() in Stop.
  thread_ = platform::Thread("screen-" + Name(), [this, run] { Loop(*run); });
}

void ScreenCaptureSource::Stop() {
  std::lock_guard lock(life_mu_);
  if (run_) {
    {
      std::lock_guard state_lock(run_->state_mu);
      // Once this is set under the lock, every later Report is a no-op. A Report that already
      // holds the lock finishes before Stop goes on.
      run_->stopped = true;
    }
    // Wakes the thread's poll through the cancel descriptor.
    run_->cancel.Cancel();
    if (!thread_.Join(std::chrono::milliseconds(1000))) {
      // A reply wait on a hung server: break it, then the thread ends at once.
      run_->capture->Interrupt();
      // Once the capture is interrupted, this wait returns as soon as the thread ends.
      thread_.Join(std::chrono::hours(1));
    }
    thread_ = platform::Thread();
    run_.reset();  // Release: the connection closes, the server drops the redirect and damage
  }
  // Stopped is set even when no run existed, e.g. after a failed Start.
  SetState(SourceState::Stopped);
}

void ScreenCaptureSource::Report(Run& run, SourceState state, std::optional<std::string> error) {
  std::lock_guard lock(run.state_mu);
  if (!run.stopped) SetState(state, std::move(error));
}

// Runs until cancelled or until poll fails with anything but EINTR. All X work happens here, on
// the capture's own connection.
void ScreenCaptureSource::Loop(Run& run) {
  XcbCapture& capture = *run.capture;
  FitPublisher publisher(format_);
  const auto ring = Ring();
  // Derived from the canvas rate, e.g. 30/1 gives about 33.3 ms; an invalid rate falls back to 30
  // fps.
  const int64_t period = format_.Fps.Num > 0 && format_.Fps.Den > 0 ? MonoClock::FromMs(format_.Fps.PeriodMs())
                                                                    : MonoClock::FromMs(1000.0 / 30);
  const int64_t alive_every = MonoClock::FromMs(kAliveMs);
  int64_t last_grab = 0;
  int64_t last_check = MonoClock::Now();
  // Sticky: once set, there is no more pumping, grabbing or re-publishing, and poll waits only for
  // cancel.
  bool closed = false;

  while (!run.cancel.IsCancelled()) {
    int64_t now = MonoClock::Now();
    XcbCapture::Events events;
    if (!closed) capture.Pump(events);
    if (!closed && now - last_check >= alive_every) {
      last_check = now;
      if (!capture.Alive()) events.Closed = true;
    }
    if (!closed && events.Closed) {
      closed = true;
      Report(run, SourceState::Disconnected, kClosed);
    }
    if (!closed) {
      // Damage that arrives early does not grab; the wake time below brings the loop back when the
      // period has passed.
      const bool grab_due = now - last_grab >= period;
      bool grab = events.Damaged && grab_due;
      // The cursor is no part of the picture the server damages: a moved pointer grabs anew.
      if (!grab && grab_due && publisher.RepublishDue(now) && capture.PointerMoved()) grab = true;
      if (grab) {
        last_grab = now;
        try {
          // An empty result publishes nothing and changes no state.
          if (const std::optional<XcbCapture::Image> image = capture.Grab()) {
            publisher.Fit(image->Data, image->Width, image->Height, image->Stride);
            // Connected before the picture is in the ring: whoever sees a picture sees the state too.
            const SourceState state = State();
            // Recovers from both Starting and a frame error. Disconnected cannot occur here,
            // because closed is false.
            if (state == SourceState::Starting || state == SourceState::Error) Report(run, SourceState::Connected);
            // Re-read after fitting, so the arrival time is the moment the frame enters the ring.
            now = MonoClock::Now();
            // A publish the ring refuses notes no arrival.
            if (publisher.Publish(*ring, now)) NoteArrival(now, format_.Fps);
          }
        } catch (const std::exception& e) {
          if (DebugCapture()) std::fprintf(stderr, "screen capture %s: frame failed: %s\n", Name().c_str(), e.what());
          // A failed frame sets Error; the next good grab turns it back to Connected through the
          // check above.
          Report(run, SourceState::Error, std::string("screen capture: ") + e.what());
        }
      } else if (publisher.RepublishDue(now) && State() != SourceState::Disconnected) {
        if (publisher.Republish(*ring, now)) NoteArrival(now, format_.Fps);
      }
    }

    // Sleep until the connection speaks, Stop, or the next grab, republish or check is due.
    int64_t wake = now + MonoClock::FromMs(static_cast<double>(kPollMs));
    if (!closed) {
      // The next grab time bounds the sleep only when damage is waiting.
      if (events.Damaged) wake = std::min(wake, last_grab + period);
      if (publisher.HasPicture()) wake = std::min(wake, publisher.RepublishAt());
      wake = std::min(wake, last_check + alive_every);
    }
    // Clamped at zero, so an overdue deadline polls without waiting.
    const int64_t wait_ns = std::max<int64_t>(0, wake - MonoClock::Now());
    // poll ignores a negative descriptor, so after closing only the cancel descriptor can wake the
    // thread.
    pollfd fds[2] = {{run.cancel.Fd(), POLLIN, 0}, {closed ? -1 : capture.Fd(), POLLIN, 0}};
    // Rounds up to whole milliseconds, so the thread never wakes before the deadline: 1 ns gives 1
    // ms. After closing, -1 waits without limit.
    const int timeout_ms = closed ? -1 : static_cast<int>((wait_ns + 999'999) / 1'000'000);
    const int rc = poll(fds, 2, timeout_ms);
    // EINTR just goes round again; any other poll error ends the loop without reporting a state.
    if (rc < 0 && errno != EINTR) break;
  }
}

}  // namespace brenic::engine::capture::screen
