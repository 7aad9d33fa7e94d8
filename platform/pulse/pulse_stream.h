// PulseStream: one record or playback stream on a PulseConnection (RAII over pa_stream), always
// in 32-bit float at the device's own rate, channel count and channel map: PulseAudio then only
// converts the sample format, never the rate or the channels. Connected with
// PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE: a removed device ends the stream ("Entity
// killed") instead of moving it silently to another device.
// Threads: the connection's owner thread. Every method except the constructor and destructor
// runs with a PulseConnection::Lock held; the constructor waits for PA_STREAM_READY (step bound)
// and the destructor disconnects; both take the lock themselves. The stream must be destroyed
// before its connection.
#pragma once

#include <pulse/stream.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_device_info.h"

namespace brenic::platform {

enum class PulseDirection { Record, Playback };

struct PulseStreamSpec {
  PulseDirection Direction = PulseDirection::Record;
  std::string Device;         // the source (record) or sink (playback) name
  uint32_t Rate = 48000;      // Hz, the device's
  pa_channel_map ChannelMap{};
  // Buffer sizes in ms (converted to bytes of this format); 0 = the server's choice.
  double FragmentMs = 0;      // record: fragsize
  double TargetMs = 0;        // playback: tlength
  double MinRequestMs = 0;    // playback: minreq
};

class PulseStream {
 public:
  // Creates and connects the stream and waits for it to be ready. Throws PulseError (an unknown
  // or vanished device gives "No such entity", a refused format "Invalid argument") or
  // PulseStopped.
  PulseStream(PulseConnection& connection, const std::string& name, const PulseStreamSpec& spec);
  ~PulseStream();
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  uint32_t Rate() const { return rate_; }
  int Channels() const { return channels_; }
  size_t FrameBytes() const { return frame_bytes_; }

  // Lock held. 0 while the stream is ready; else the error that ended it (a removed device gives
  // PA_ERR_KILLED, a lost server PA_ERR_CONNECTIONTERMINATED).
  int Failure() const;
  // Lock held, record. Bytes waiting; 0 when none (also on error).
  size_t ReadableSize() const;
  // Lock held, record: the next fragment. Returns 0 or the error code. bytes == 0: nothing to
  // read (do not Drop); data == null with bytes > 0: a hole of that size (silence).
  int Peek(const void** data, size_t* bytes);
  // Lock held, record: releases the fragment Peek gave.
  int Drop();
  // Lock held, playback: bytes the server takes now; 0 on error.
  size_t WritableSize() const;
  // Lock held, playback: a server buffer to fill (bytes may come back smaller). 0 or the error.
  int BeginWrite(void** data, size_t* bytes);
  // Lock held, playback: gives back a BeginWrite buffer unused.
  void CancelWrite();
  // Lock held, playback: hands over bytes of the buffer BeginWrite gave. 0 or the error.
  int Write(const void* data, size_t bytes);
  // Lock held: the buffer sizes the server granted, in frames (target: tlength; fragment:
  // fragsize).
  int64_t GrantedTargetFrames() const;
  int64_t GrantedFragmentFrames() const;

  static void OnState(pa_stream* stream, void* user);

 private:
  PulseConnection& connection_;
  pa_stream* stream_ = nullptr;
  uint32_t rate_;
  int channels_;
  size_t frame_bytes_;
};

}  // namespace brenic::platform
