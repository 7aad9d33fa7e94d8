/*
 * Implements the PI update with an integrator clamped to what the output limit can use.
 */
#include "audio/drift_controller.h"

#include <algorithm>

namespace brenic::engine::audio {

namespace {
// Caps the integrator where its term alone reaches the output limit: 0.005 / 2e-7 = 25,000 ms of
// accumulated error.
constexpr double kIntegratorLimit = DriftController::kMaxCorrection / DriftController::kIntegralGain;
}  // namespace

double DriftController::Update(double level_ms) {
  // A negative smoothed_ marks the first update, which takes the level as it is instead of easing
  // toward it from zero.
  smoothed_ = smoothed_ < 0 ? level_ms : smoothed_ + (level_ms - smoothed_) * kSmoothing;
  const double error = smoothed_ - kTargetMs;
  integrator_ = std::clamp(integrator_ + error, -kIntegratorLimit, kIntegratorLimit);
  correction_ = std::clamp(error * kProportionalGain + integrator_ * kIntegralGain, -kMaxCorrection, kMaxCorrection);
  return correction_;
}

void DriftController::Reset() {
  smoothed_ = -1.0;
  integrator_ = 0.0;
  correction_ = 0.0;
}

void DriftController::Resync(double level_ms, bool keep_integral) {
  smoothed_ = level_ms;
  if (!keep_integral) integrator_ = 0.0;
}

}  // namespace brenic::engine::audio
