// The PI law shared by the mixer's resampler and the headphone output.
#include "audio/drift_controller.h"

#include <gtest/gtest.h>

namespace brenic::engine::audio {
namespace {

TEST(DriftController, CorrectsTowardTheTargetWithinItsLimit) {
  DriftController c;
  EXPECT_DOUBLE_EQ(c.Update(40.0), 0.0);
  EXPECT_GT(DriftController().Update(50.0), 0.0);  // too full: consume faster
  EXPECT_LT(DriftController().Update(30.0), 0.0);  // too empty: consume slower
  EXPECT_DOUBLE_EQ(DriftController().Update(1000.0), DriftController::kMaxCorrection);
  EXPECT_DOUBLE_EQ(DriftController().Update(-1000.0), -DriftController::kMaxCorrection);
}

TEST(DriftController, ResyncRestartsSmoothingAndKeepsTheIntegralOnlyWhenAsked) {
  struct Case {
    bool keep;
    bool correction_left;  // after a resync at the target
  };
  for (const Case k : {Case{false, false}, Case{true, true}}) {
    DriftController c;
    for (int i = 0; i < 2000; ++i) c.Update(45.0);  // a learned clock difference
    c.Resync(40.0, k.keep);
    const double after = c.Update(40.0);
    EXPECT_EQ(after > 1e-6, k.correction_left) << k.keep << " " << after;
  }
  DriftController c;
  c.Update(100.0);
  c.Reset();
  EXPECT_DOUBLE_EQ(c.Update(40.0), 0.0);
}

}  // namespace
}  // namespace brenic::engine::audio
