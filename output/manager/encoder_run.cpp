/*
 * Adapts EncoderSession to IEncoderRun, so the supervisor drives real encoder runs through the
 * same factory type that tests fill with scripted runs.
 */
#include "output/manager/encoder_run.h"

namespace brenic::engine::output::ffmpeg {

namespace {

// Each call goes straight to the one session it owns, which replaces the interface defaults (Ready
// always true, FramesOut at the maximum) with the session's real figures.
class SessionRun final : public IEncoderRun {
 public:
  explicit SessionRun(const EncoderSessionSetup& setup) : session_(setup) {}
  bool Run() override { return session_.Run(); }
  void Stop() override { session_.Stop(true); }
  std::optional<std::string> Error() const override { return session_.Error(); }
  int64_t OutputBytes() const override { return session_.OutputBytes(); }
  double TapMsAvg() const override { return session_.TapMsAvg(); }
  double ReadbackMsAvg() const override { return session_.ReadbackMsAvg(); }
  int64_t SilenceMs() const override { return session_.SilenceMs(); }
  bool Ready() const override { return session_.Ready(); }
  int64_t WrittenSince(int64_t due_ns) const override { return session_.WrittenSince(due_ns); }
  bool OutputEnded() const override { return session_.OutputEnded(); }
  int64_t FramesOut() const override { return session_.FramesOut(); }
  void OnFrame(const platform::gl::GlTexture& program, int64_t due_ns) override { session_.OnFrame(program, due_ns); }
  void OnAudio(std::span<const float> samples, int64_t deadline_ns) override {
    session_.OnAudio(samples, deadline_ns);
  }

 private:
  EncoderSession session_;
};

}  // namespace

// Fits EncoderRunFactory and is the output manager's default when its setup gives no MakeRun; each
// call builds a fresh session.
std::shared_ptr<IEncoderRun> MakeSessionRun(const EncoderSessionSetup& setup) {
  return std::make_shared<SessionRun>(setup);
}

}  // namespace brenic::engine::output::ffmpeg
