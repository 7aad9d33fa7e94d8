// DriftController: the PI law that holds a buffer at its target level by nudging a playback rate.
// Each Update takes the measured level (ms), smooths it (exponential, 0.05 per update), and
// returns the rate correction c (the reader consumes 1 + c times its nominal rate):
// c = clamp(P x error + I x sum of errors, +-0.005), error = smoothed - 40 ms, P 0.0002/ms,
// I 2e-7 per update. Shared by the mixer's drift resampler (one update per 10 ms block) and the
// headphone output (one per device period), so both hold 40 ms the same way.
// Not thread-safe: one owner thread.
#pragma once

namespace brenic::engine::audio {

class DriftController {
 public:
  static constexpr double kTargetMs = 40.0;
  static constexpr double kMaxCorrection = 0.005;
  static constexpr double kProportionalGain = 0.0002;
  static constexpr double kIntegralGain = 2e-7;
  static constexpr double kSmoothing = 0.05;

  // Returns the new correction.
  double Update(double level_ms);
  // Forgets everything: the next Update starts from its own level.
  void Reset();
  // After a jump of the level (a cut backlog): restart smoothing at level_ms. keep_integral keeps
  // the learned clock difference (a backlog left by a stall says nothing about the clocks).
  void Resync(double level_ms, bool keep_integral = false);

  double Correction() const { return correction_; }

 private:
  double smoothed_ = -1.0;    // ms; negative = not yet set
  double integrator_ = 0.0;   // accumulated error, ms
  double correction_ = 0.0;
};

}  // namespace brenic::engine::audio
