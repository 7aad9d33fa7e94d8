/*
 * Plays the mixer's monitor feed on a sink through a reconnecting thread. Loop keeps calling
 * RunOpen, records why each attempt ended and waits before the next one. RunOpen opens the sink,
 * then polls it and fills whatever the server will take from the ring through MonitorPeriod. The
 * owner-side methods touch only Shared, which the thread holds through its own shared_ptr copy.
 * The thread publishes its state, counters and correction there as atomics or slots, while Feed
 * writes into the ring.
 */
#include "audio/wasapi_render.h"

#include <pulse/error.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/drift_controller.h"
#include "audio/monitor_period.h"
#include "core/mono_clock.h"
#include "core/precision_waiter.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread_priority.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_error.h"
#include "platform/pulse/pulse_stream.h"
#include "platform/pulse/stereo_channels.h"

namespace brenic::engine::audio {

namespace {
using platform::PulseConnection;
using platform::PulseError;
using platform::PulseStream;

// Builds the step texts listed in the header: the step name plus the server's text for the code.
std::runtime_error StepFailed(const char* step, int code) {
  return std::runtime_error(std::string(step) + " failed: " + platform::PulseErrorText(code));
}

// The first line, without surrounding blanks.
std::string FirstLine(const std::string& text) {
  // Example: "  no sink \t\nmore" gives "no sink". An all-blank first line returns an empty string
  // before the substr call.
  std::string line = text.substr(0, text.find('\n'));
  const size_t begin = line.find_first_not_of(" \t\r");
  const size_t end = line.find_last_not_of(" \t\r");
  return begin == std::string::npos ? std::string() : line.substr(begin, end - begin + 1);
}
}  // namespace

struct WasapiRender::Shared {
  Shared(std::optional<std::string> id, std::string srv) : device_id(std::move(id)), server(std::move(srv)), ring(kRingFrames) {}

  const std::optional<std::string> device_id;
  const std::string server;
  AudioRing ring;
  std::atomic<double> volume{1.0};
  std::atomic<bool> running{false};
  platform::SharedSlot<std::string> last_error;
  platform::SharedSlot<std::string> device_name;
  // Published by the output thread.
  std::atomic<double> correction{0.0};
  std::atomic<int64_t> buffer_frames{0};
  std::atomic<int64_t> trims{0};
  std::atomic<int64_t> short_reads{0};
};

WasapiRender::WasapiRender(std::optional<std::string> device_id, std::string server)
    : device_id_(std::move(device_id)), shared_(std::make_shared<Shared>(device_id_, std::move(server))) {}

WasapiRender::~WasapiRender() { Dispose(); }

void WasapiRender::Feed(std::span<const float> block) { shared_->ring.Write(block, MonoClock::Now()); }

void WasapiRender::Start() {
  std::lock_guard lock(lifecycle_mu_);
  // The lambda copies shared_, so Shared stays alive for a thread that outlasts this object.
  thread_.Start(kThreadName, [shared = shared_](const std::atomic<bool>& stop) { Loop(*shared, stop); });
}

void WasapiRender::Dispose() noexcept {
  std::lock_guard lock(lifecycle_mu_);
  thread_.Stop();
  shared_->running.store(false);
}

double WasapiRender::Volume() const { return shared_->volume.load(std::memory_order_relaxed); }

void WasapiRender::SetVolume(double volume) {
  // NaN and infinities return early and keep the old volume. Finite values are clamped, so 1.5 is
  // stored as 1.0 and -0.2 as 0.0.
  if (!std::isfinite(volume)) return;
  shared_->volume.store(std::clamp(volume, 0.0, 1.0), std::memory_order_relaxed);
}

bool WasapiRender::Running() const { return shared_->running.load(); }
std::shared_ptr<const std::string> WasapiRender::LastError() const { return shared_->last_error.Load(); }
double WasapiRender::Correction() const { return shared_->correction.load(); }
int64_t WasapiRender::BufferFrames() const { return shared_->buffer_frames.load(); }
int64_t WasapiRender::Trims() const { return shared_->trims.load(); }
int64_t WasapiRender::ShortReads() const { return shared_->short_reads.load(); }
AudioRing& WasapiRender::Ring() { return shared_->ring; }

std::string WasapiRender::DeviceName() const {
  auto name = shared_->device_name.Load();
  return name ? *name : std::string();
}

void WasapiRender::Loop(Shared& s, const std::atomic<bool>& stop) {
  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  PrecisionWaiter waiter;
  while (!stop.load()) {
    try {
      RunOpen(s, stop);
    } catch (const platform::PulseStopped&) {
      break;
    } catch (const std::exception& e) {
      // A failure that comes in while stopping is not recorded.
      if (!stop.load()) s.last_error.Emplace(FirstLine(e.what()));
    }
    s.running.store(false);
    // The 2 s retry wait is split into twenty 100 ms sleeps, so a stop is noticed within about 100
    // ms.
    for (int64_t waited = 0; waited < kRetryMs && !stop.load(); waited += 100) waiter.Sleep(100);
  }
  s.running.store(false);
  platform::RevertThreadPriority();
}

void WasapiRender::RunOpen(Shared& s, const std::atomic<bool>& stop) {
  std::unique_ptr<PulseConnection> connection;
  platform::PulseDeviceInfo sink;
  try {
    connection = std::make_unique<PulseConnection>(s.server, "pa-monitor", true, &stop);
    const std::string wanted = s.device_id ? *s.device_id : connection->ServerInfo().DefaultSinkName;
    // An empty name, such as from a server without a default sink, is treated as a missing sink
    // and gets the not-found text.
    if (wanted.empty()) throw PulseError(PA_ERR_NOENTITY);
    sink = connection->Sink(wanted);
  } catch (const PulseError& e) {
    throw std::runtime_error(std::string("headphone device not found (") + e.what() + ")");
  }
  // This is published before the stream exists, so DeviceName can name a sink whose Initialize
  // then fails.
  s.device_name.Emplace(sink.Description);

  platform::PulseStreamSpec spec;
  spec.Direction = platform::PulseDirection::Playback;
  spec.Device = sink.Name;
  spec.Rate = sink.SampleSpec.rate;
  spec.ChannelMap = sink.ChannelMap;
  spec.TargetMs = kTargetMs;
  spec.MinRequestMs = kMinRequestMs;
  std::unique_ptr<PulseStream> stream;
  try {
    stream = std::make_unique<PulseStream>(*connection, kThreadName, spec);
  } catch (const PulseError& e) {
    throw StepFailed("Initialize", e.Code());
  }

  const platform::StereoChannels pick = platform::StereoChannels::Of(sink.ChannelMap);
  MonitorPeriod period(static_cast<int32_t>(spec.Rate), stream->Channels(), pick.Left, pick.Right);
  DriftController controller;
  period.Open();
  {
    PulseConnection::Lock lock(*connection);
    s.buffer_frames.store(stream->GrantedTargetFrames());
  }
  // A stop during the open returns without marking the output running.
  if (stop.load()) return;
  // The error is cleared only once a stream is open and just before running turns true.
  s.last_error.Reset();
  s.running.store(true);

  const size_t frame_bytes = stream->FrameBytes();
  int64_t trims_seen = 0, short_seen = 0;
  // A plain 5 ms sleep: the precision wait's final spin would cost a sixth of a core.
  PrecisionWaiter waiter;
  while (!stop.load(std::memory_order_relaxed)) {
    waiter.Sleep(kPollMs);
    PulseConnection::Lock lock(*connection);
    if (const int failure = stream->Failure(); failure != 0) throw StepFailed("GetCurrentPadding", failure);
    size_t bytes = stream->WritableSize();
    // Less than one frame is writable, so this poll does nothing. The scoped lock is released when
    // the iteration ends.
    if (bytes < frame_bytes) continue;

    // The correction is zero while MonitorPeriod is still leveling the ring. After that, the
    // controller turns the ring level in ms into a rate correction.
    const double correction = period.Leveling() ? 0.0 : controller.Update(period.LevelMs(s.ring));
    void* data = nullptr;
    if (const int rc = stream->BeginWrite(&data, &bytes); rc != 0) throw StepFailed("GetBuffer", rc);
    // The server may grant a different size than asked for. Only whole frames are rendered and
    // written.
    const int32_t frames = static_cast<int32_t>(bytes / frame_bytes);
    if (frames == 0) {
      // When no whole frame fits, the begun write is cancelled rather than committed empty.
      stream->CancelWrite();
      continue;
    }
    period.Render(s.ring, static_cast<float*>(data), frames, static_cast<float>(s.volume.load(std::memory_order_relaxed)),
                  correction);
    if (const int rc = stream->Write(data, static_cast<size_t>(frames) * frame_bytes); rc != 0) {
      throw StepFailed("ReleaseBuffer", rc);
    }
    // What is left above the trim level once the device has had what it asked for is a backlog
    // from a stall (the device or the mixer), not from the clocks: cut it, and keep what the
    // controller learned about them. Cut before the write, it took the sound that the device,
    // drained by the same stall, was about to ask for, and starved it.
    if (period.Trim(s.ring)) controller.Resync(period.LevelMs(s.ring), true);
    s.correction.store(correction, std::memory_order_relaxed);
    // MonitorPeriod's counters start at zero on each open. Adding only the growth since the last
    // poll keeps Shared's totals running across reopens.
    s.trims.fetch_add(period.Trims() - trims_seen, std::memory_order_relaxed);
    s.short_reads.fetch_add(period.ShortReads() - short_seen, std::memory_order_relaxed);
    trims_seen = period.Trims();
    short_seen = period.ShortReads();
  }
}

}  // namespace brenic::engine::audio
