// OutputsTarget: what the recording, encoder and output commands need of the engine, and nothing
// more: the output manager's registry and encoder, the engine's settings records, the canvas, the
// replay buffer's wiring and the state notification. The live engine's implementation is
// LiveOutputsTarget; tests give a fake that records every changing call.
// Calls that change something are marked; the commands make every argument check before the
// first of them. Threads: any command thread; the implementation guards its own state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "host/commands/canvas_info.h"
#include "host/commands/output_claims.h"
#include "output/encoder/audio_encoder_settings.h"
#include "output/encoder/output_definition.h"
#include "output/encoder/probe_result.h"
#include "output/encoder/recorder_settings.h"
#include "output/encoder/video_encoder_settings.h"

namespace brenic::engine::host {

// The three settings records, read and stored together.
struct EncoderRecords {
  output::VideoEncoderSettings Video;
  output::AudioEncoderSettings Audio;
  output::RecorderSettings Recorder;
};

// A registered output as the commands see it.
struct OutputInfo {
  bool Running = false;
  std::string Path;  // its current file ("path" of its status); empty for a stream
};

class OutputsTarget {
 public:
  virtual ~OutputsTarget() = default;

  // The claims of the output-changing commands (shared with the replay buffer's wiring).
  virtual OutputClaims& Claims() = 0;

  // The output manager: created on first use (throws what its creation throws).
  virtual void EnsureManager() = 0;
  virtual bool HasManager() const = 0;
  // Without creating the manager: the output of that id, or nothing.
  virtual std::optional<OutputInfo> Find(const std::string& id) const = 0;
  // Registered outputs (creates the manager).
  virtual size_t OutputCount() = 0;
  virtual bool DestinationsActive() const = 0;
  // The output's status document; the output must exist.
  virtual boost::json::object Status(const std::string& id) const = 0;
  // The "rec" section; the manager's encoder status (nothing without a manager).
  virtual boost::json::object RecStatus() const = 0;
  virtual std::optional<boost::json::object> EncoderStatus() const = 0;
  virtual std::vector<output::ffmpeg::ProbeResult> Probe(bool refresh) = 0;
  virtual std::string FfmpegPath() = 0;

  // Changing calls. Add: the new output's status; OutputError::Argument for a bad spec.
  virtual boost::json::object Add(const output::ffmpeg::OutputSpec& spec) = 0;
  virtual bool Remove(const std::string& id) = 0;
  // OutputError (KeyNotFound, Io, InvalidOperation), std::system_error, anything the encoder throws.
  virtual void Start(const std::string& id) = 0;
  // Before a stop, outside the commands mutex: when the output is a running recording, waits
  // (bounded, seconds) until the encoder has put out the frames due up to now, so they reach it.
  virtual void AwaitEncoded(const std::string& /*id*/) {}
  // Stops the output when it is still registered; its status then, else nothing.
  virtual std::optional<boost::json::object> Stop(const std::string& id) = 0;
  virtual void StopEncoderIfIdle() = 0;

  virtual EncoderRecords Settings() const = 0;
  virtual void StoreSettings(const EncoderRecords& records) = 0;
  virtual CanvasInfo Canvas() const = 0;
  // The manager's Configure: false when it refuses because its encoder runs for an output, a
  // start or the replay buffer; throws when a record is refused.
  virtual bool Configure(const EncoderRecords& records) = 0;
  // The replay buffer's length in seconds while one exists (never creates the manager).
  virtual std::optional<double> ReplaySeconds() const = 0;
  // Drops the replay buffer (its content is lost) and stops the encoder when idle.
  virtual void DropReplay() = 0;
  virtual void EnableReplay(double seconds) = 0;

  // The recorder's name pattern formatted with the local time now.
  virtual std::string NameNow(std::string_view pattern) const = 0;
  virtual void Raise(const std::vector<std::string>& keys) = 0;
};

}  // namespace brenic::engine::host
