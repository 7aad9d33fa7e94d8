// IEncoderRun: one run of the shared encoder as the output manager's supervisor sees it. The real
// one is an EncoderSession; tests give scripted runs (a failing start, a long run, a run that
// feeds a ready-made stream) through OutputManagerSetup::MakeRun.
// Threads: Run on "ffmpeg-supervisor"; Stop from any thread; the status readers from any thread;
// OnFrame on "render-clock" and OnAudio on "audio-mixer" (never blocking).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "output/encoder/encoder_session.h"

namespace brenic::engine::output::ffmpeg {

class IEncoderRun {
 public:
  virtual ~IEncoderRun() = default;
  // Runs to the end; true when Stop asked for it. May throw when the run cannot start.
  virtual bool Run() = 0;
  virtual void Stop() = 0;
  virtual std::optional<std::string> Error() const = 0;
  virtual int64_t OutputBytes() const = 0;
  virtual double TapMsAvg() const { return 0; }
  virtual double ReadbackMsAvg() const { return 0; }
  virtual int64_t SilenceMs() const { return 0; }
  // OnFrame stages from now on (the run's staging is installed).
  virtual bool Ready() const { return true; }
  // EncoderSession::WrittenSince, FramesOut and OutputEnded. A run that does not count frames
  // has always put out everything.
  virtual int64_t WrittenSince(int64_t /*due_ns*/) const { return 0; }
  virtual int64_t FramesOut() const { return std::numeric_limits<int64_t>::max(); }
  virtual bool OutputEnded() const { return false; }
  virtual void OnFrame(const platform::gl::GlTexture& /*program*/, int64_t /*due_ns*/) {}
  virtual void OnAudio(std::span<const float> /*samples*/, int64_t /*deadline_ns*/) {}
};

// Makes the run for one encoder candidate; the setup carries the encoder name, settings, the
// counters and the fan-out that chunks must go to.
using EncoderRunFactory = std::function<std::shared_ptr<IEncoderRun>(const EncoderSessionSetup& setup)>;

// The real run: an EncoderSession.
std::shared_ptr<IEncoderRun> MakeSessionRun(const EncoderSessionSetup& setup);

}  // namespace brenic::engine::output::ffmpeg
