/*
 * Wraps one libpulse record or playback stream in native-endian 32-bit float. The constructor
 * checks the format, creates the stream under the connection lock, asks for buffer sizes converted
 * from milliseconds, connects, and blocks until the stream is ready. If anything throws, it tears
 * the stream down again. The other methods forward to pa_stream calls, turning failures into the
 * connection's last error code, or into 0 for sizes.
 */
#include "platform/pulse/pulse_stream.h"

#include <pulse/error.h>

#include <cmath>

#include "platform/pulse/pulse_error.h"

namespace brenic::platform {

namespace {
// Zero, negative or NaN ms give (uint32_t)-1, which leaves the size to the server. Otherwise
// frames are rounded and then scaled to bytes: 10 ms at 44100 Hz with 4-byte frames is 441 frames,
// or 1764 bytes.
uint32_t MsToBytes(double ms, uint32_t rate, size_t frame_bytes) {
  if (!(ms > 0)) return static_cast<uint32_t>(-1);
  return static_cast<uint32_t>(std::lround(ms * rate / 1000.0)) * static_cast<uint32_t>(frame_bytes);
}
}  // namespace

// The user pointer is the connection, so each stream state change calls its Notify while the
// constructor waits.
void PulseStream::OnState(pa_stream*, void* user) { static_cast<PulseConnection*>(user)->Notify(); }

PulseStream::PulseStream(PulseConnection& connection, const std::string& name, const PulseStreamSpec& spec)
    : connection_(connection), rate_(spec.Rate), channels_(spec.ChannelMap.channels) {
  const pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, spec.Rate, spec.ChannelMap.channels};
  // Checked before any server work, so a bad rate, channel count or map fails with PA_ERR_INVALID.
  if (!pa_sample_spec_valid(&ss) || !pa_channel_map_valid(&spec.ChannelMap)) throw PulseError(PA_ERR_INVALID);
  frame_bytes_ = pa_frame_size(&ss);

  PulseConnection::Lock lock(connection_);
  stream_ = pa_stream_new(connection_.Context(), name.c_str(), &ss, &spec.ChannelMap);
  if (!stream_) throw PulseError(connection_.LastErrorCode());
  pa_stream_set_state_callback(stream_, OnState, &connection_);

  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.fragsize = MsToBytes(spec.FragmentMs, rate_, frame_bytes_);
  attr.tlength = MsToBytes(spec.TargetMs, rate_, frame_bytes_);
  attr.minreq = MsToBytes(spec.MinRequestMs, rate_, frame_bytes_);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  const int rc = spec.Direction == PulseDirection::Record
                     ? pa_stream_connect_record(stream_, spec.Device.c_str(), &attr, flags)
                     : pa_stream_connect_playback(stream_, spec.Device.c_str(), &attr, flags, nullptr, nullptr);
  // On any exception, including a throw from the predicate or a PulseStopped from Wait, the stream
  // is unhooked, disconnected and released with the lock still held, and the exception then
  // propagates.
  try {
    if (rc < 0) throw PulseError(connection_.LastErrorCode());
    const bool ready = connection_.Wait(
        [this] {
          const pa_stream_state_t s = pa_stream_get_state(stream_);
          // A stream that failed or ended, for example on an unknown device, ends the wait at once
          // instead of running to the step timeout.
          if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED) throw PulseError(connection_.LastErrorCode());
          return s == PA_STREAM_READY;
        },
        PulseConnection::Clock::now() + connection_.StepTimeout());
    if (!ready) throw PulseError(PA_ERR_TIMEOUT);
  } catch (...) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    throw;
  }
}

PulseStream::~PulseStream() {
  if (!stream_) return;
  PulseConnection::Lock lock(connection_);
  // The callback is cleared first so that disconnecting does not call back into the connection
  // during teardown.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

int PulseStream::Failure() const {
  const pa_stream_state_t s = pa_stream_get_state(stream_);
  if (s == PA_STREAM_READY) return 0;
  const int code = connection_.LastErrorCode();
  // Never 0 for a stream that is not ready; PA_ERR_BADSTATE is returned when no error was
  // recorded.
  return code != PA_OK ? code : PA_ERR_BADSTATE;
}

size_t PulseStream::ReadableSize() const {
  const size_t n = pa_stream_readable_size(stream_);
  return n == static_cast<size_t>(-1) ? 0 : n;
}

int PulseStream::Peek(const void** data, size_t* bytes) {
  *data = nullptr;
  *bytes = 0;
  // Because the outputs were cleared first, a failed peek reports null data and 0 bytes along with
  // the code.
  return pa_stream_peek(stream_, data, bytes) < 0 ? connection_.LastErrorCode() : 0;
}

int PulseStream::Drop() { return pa_stream_drop(stream_) < 0 ? connection_.LastErrorCode() : 0; }

size_t PulseStream::WritableSize() const {
  const size_t n = pa_stream_writable_size(stream_);
  return n == static_cast<size_t>(-1) ? 0 : n;
}

int PulseStream::BeginWrite(void** data, size_t* bytes) {
  return pa_stream_begin_write(stream_, data, bytes) < 0 ? connection_.LastErrorCode() : 0;
}

void PulseStream::CancelWrite() { pa_stream_cancel_write(stream_); }

int PulseStream::Write(const void* data, size_t bytes) {
  return pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0 ? connection_.LastErrorCode() : 0;
}

int64_t PulseStream::GrantedTargetFrames() const {
  const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_);
  // Granted bytes are divided by the frame size: a tlength of 7680 with 8-byte stereo float frames
  // is 960 frames. The result is 0 when no attributes are available.
  return a ? static_cast<int64_t>(a->tlength / frame_bytes_) : 0;
}

int64_t PulseStream::GrantedFragmentFrames() const {
  const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_);
  return a ? static_cast<int64_t>(a->fragsize / frame_bytes_) : 0;
}

}  // namespace brenic::platform
