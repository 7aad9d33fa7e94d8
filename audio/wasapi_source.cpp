/*
 * Captures a device or a sink's monitor into a ring through a reconnecting thread. Loop calls
 * RunOpen again after each failure and turns the exception text into LastError and the Error
 * state. RunOpen opens the device, then polls it and hands each packet through CapturePump into
 * the ring. Shared holds everything that the thread and the owner both see, and the thread keeps
 * it alive through its own shared_ptr copy. Each failure text gets a suffix chosen from the
 * server's error code and from whether the device was ever opened.
 */
#include "audio/wasapi_source.h"

#include <pulse/error.h>

#include <stdexcept>

#include "audio/capture_pump.h"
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

// A failed open or poll, its text ready for LastError.
class DeviceFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the user can do about a failure, in plain words.
std::string Suffix(int code, bool opened_before) {
  // A missing entity means unplugged only after an earlier successful open. On a first open it was
  // simply not found and gets no suffix, so NOENTITY with opened_before false yields "".
  if (code == PA_ERR_KILLED || (code == PA_ERR_NOENTITY && opened_before)) return " (device unplugged)";
  if (code == PA_ERR_ACCESS) return " (access denied)";
  if (code == PA_ERR_BUSY) return " (device in use by another app)";
  return "";
}

DeviceFailure NotFound(int code, bool opened_before) {
  return DeviceFailure("audio device not found (" + platform::PulseErrorText(code) + ")" + Suffix(code, opened_before));
}

DeviceFailure StepFailed(const char* step, int code, bool opened_before) {
  return DeviceFailure(std::string(step) + " failed: " + platform::PulseErrorText(code) + Suffix(code, opened_before));
}

// Adapts the stream's Peek and Drop to the packet interface that CapturePump reads from.
class StreamPackets final : public ICapturePackets {
 public:
  explicit StreamPackets(PulseStream& stream) : stream_(stream) {}
  int Peek(const void** data, size_t* bytes) override { return stream_.Peek(data, bytes); }
  int Drop() override { return stream_.Drop(); }

 private:
  PulseStream& stream_;
};
}  // namespace

struct WasapiSource::Shared {
  Shared(std::string n, std::optional<std::string> id, bool lb, std::string srv)
      : name(std::move(n)), device_id(std::move(id)), loopback(lb), server(std::move(srv)), ring(kRingFrames) {}

  void SetError(const std::string& text, const std::atomic<bool>& stop) {
    if (stop.load()) return;  // Stop has the last word on the state
    last_error.Emplace(text);
    state.store(AudioSourceState::Error);
  }

  const std::string name;
  const std::optional<std::string> device_id;
  const bool loopback;
  const std::string server;
  AudioRing ring;
  std::atomic<AudioSourceState> state{AudioSourceState::Stopped};
  std::atomic<int32_t> sample_rate{48000};
  platform::SharedSlot<std::string> last_error;
  platform::SharedSlot<std::string> device_name;
  bool opened_before = false;  // capture thread only: a first open succeeded
};

WasapiSource::WasapiSource(std::string name, std::optional<std::string> device_id, bool loopback, std::string server)
    : name_(std::move(name)),
      device_id_(std::move(device_id)),
      loopback_(loopback),
      shared_(std::make_shared<Shared>(name_, device_id_, loopback_, std::move(server))) {}

WasapiSource::~WasapiSource() { Stop(); }

int32_t WasapiSource::SampleRate() const { return shared_->sample_rate.load(); }
AudioRing& WasapiSource::Ring() { return shared_->ring; }
AudioSourceState WasapiSource::State() const { return shared_->state.load(); }
std::shared_ptr<const std::string> WasapiSource::LastError() const { return shared_->last_error.Load(); }

std::string WasapiSource::DeviceName() const {
  auto name = shared_->device_name.Load();
  return name ? *name : std::string();
}

void WasapiSource::Start() {
  std::lock_guard lock(lifecycle_mu_);
  // The copied shared_ptr lets the thread keep Shared alive after this object is gone.
  thread_.Start("wasapi-" + name_, [shared = shared_](const std::atomic<bool>& stop) { Loop(*shared, stop); });
}

void WasapiSource::Stop() noexcept {
  std::lock_guard lock(lifecycle_mu_);
  thread_.Stop();
  // SetError checks the stop flag before writing, so an open failing during shutdown does not turn
  // the state back to Error.
  shared_->state.store(AudioSourceState::Stopped);
}

void WasapiSource::Loop(Shared& s, const std::atomic<bool>& stop) {
  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  PrecisionWaiter waiter;
  while (!stop.load()) {
    try {
      RunOpen(s, stop);
    } catch (const platform::PulseStopped&) {
      break;
    } catch (const std::exception& e) {
      // The state stays Error through the retry wait and turns Running only when a later open
      // succeeds.
      s.SetError(e.what(), stop);
    }
    // The 2 s wait is split into twenty 100 ms sleeps, so a stop cuts it short within about 100
    // ms.
    for (int64_t waited = 0; waited < kRetryMs && !stop.load(); waited += 100) waiter.Sleep(100);
  }
  platform::RevertThreadPriority();
}

void WasapiSource::RunOpen(Shared& s, const std::atomic<bool>& stop) {
  std::unique_ptr<PulseConnection> connection;
  platform::PulseDeviceInfo device;
  std::string source_name;
  try {
    connection = std::make_unique<PulseConnection>(s.server, "pa-" + s.name, true, &stop);
    std::string wanted;
    if (s.device_id) {
      wanted = *s.device_id;
    } else {
      const platform::PulseServerInfo server = connection->ServerInfo();
      // In loopback mode the default sink is chosen, and its monitor source is captured below.
      // Otherwise the default source is used.
      wanted = s.loopback ? server.DefaultSinkName : server.DefaultSourceName;
    }
    // An empty name, such as from a server without a default, is reported as not found.
    if (wanted.empty()) throw PulseError(PA_ERR_NOENTITY);
    device = s.loopback ? connection->Sink(wanted) : connection->Source(wanted);
    source_name = s.loopback ? device.MonitorSourceName : device.Name;
  } catch (const PulseError& e) {
    // Every server error while connecting or resolving the device becomes the not-found text.
    throw NotFound(e.Code(), s.opened_before);
  }
  s.device_name.Emplace(device.Description);

  platform::PulseStreamSpec spec;
  spec.Direction = platform::PulseDirection::Record;
  spec.Device = source_name;
  spec.Rate = device.SampleSpec.rate;
  spec.ChannelMap = device.ChannelMap;
  spec.FragmentMs = kFragmentMs;
  std::unique_ptr<PulseStream> stream;
  try {
    stream = std::make_unique<PulseStream>(*connection, "wasapi-" + s.name, spec);
  } catch (const PulseError& e) {
    throw StepFailed("Initialize", e.Code(), s.opened_before);
  }

  const platform::StereoChannels pick = platform::StereoChannels::Of(device.ChannelMap);
  // The rate is stored before the state turns Running, so a reader that sees Running gets the
  // opened device's rate.
  s.sample_rate.store(static_cast<int32_t>(spec.Rate));
  CapturePump pump(static_cast<int32_t>(spec.Rate), stream->Channels(), pick.Left, pick.Right, s.loopback,
                   MonoClock::Now());
  StreamPackets packets(*stream);
  // This is set before the stop check, so from here on a missing device counts as unplugged.
  s.opened_before = true;
  if (stop.load()) return;
  s.last_error.Reset();
  s.state.store(AudioSourceState::Running);

  // A plain 5 ms sleep: the precision wait's final spin would cost a sixth of a core per device.
  PrecisionWaiter waiter;
  while (!stop.load(std::memory_order_relaxed)) {
    waiter.Sleep(kPollMs);
    PulseConnection::Lock lock(*connection);
    // Failures while polling always pass true, because the device was open.
    if (const int failure = stream->Failure(); failure != 0) throw StepFailed("GetNextPacketSize", failure, true);
    // A non-zero code from the pump ends this open, and Loop then puts the source in Error.
    if (const int rc = pump.Step(packets, s.ring, MonoClock::Now()); rc != 0) throw StepFailed("GetBuffer", rc, true);
  }
}

}  // namespace brenic::engine::audio
