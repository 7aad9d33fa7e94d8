// Every preset through a real source on virtual time (large frames: kept out of the TSan tree).
#include <gtest/gtest.h>

#include <vector>

#include "capture/synthetic_presets.h"
#include "capture/tests/source_rig.h"

namespace brenic::engine::capture {
namespace {

using testing_source::kMs;
using testing_source::kT0;
using testing_source::Rig;

// Checks every capture-card preset and then every webcam preset, three frames each.
TEST(SyntheticPresetSourceTest, EveryPresetDeliversItsFormatAtItsRate) {
  std::vector<SyntheticPresets::Preset> presets;
  for (const auto& p : SyntheticPresets::CaptureCards()) presets.push_back(p);
  for (const auto& p : SyntheticPresets::Webcams()) presets.push_back(p);
  for (const auto& preset : presets) {
    SCOPED_TRACE(preset.Name);
    Rig rig(preset.Options);
    EXPECT_EQ(rig.source->Kind(), "synthetic");
    EXPECT_EQ(rig.source->Format(), preset.Options.Format());
    EXPECT_EQ(rig.source->Describe(), preset.Options.Describe());
    rig.source->Start();
    const Rational fps = preset.Options.Fps;
    int delivered = 0;
    for (int64_t k = 0; k < 3; ++k) {
      ASSERT_TRUE(rig.Step(k));
      const auto f = rig.Next();
      // Dropout presets may skip a frame, so at least two of the three must arrive.
      if (!f) continue;  // a dropout
      ++delivered;
      EXPECT_EQ(f->format, preset.Options.Format());
      // Codes count every due frame from 1, dropped or not.
      EXPECT_EQ(f->code, uint32_t(k + 1));
      // The offset in ms from frame k's grid time must stay within the jitter, with 1 ms more for
      // the waiter's last step.
      const double offset_ms = double(f->arrival - (kT0 + fps.QpcAt(k))) / kMs;
      EXPECT_GE(offset_ms, -preset.Options.JitterMs);
      EXPECT_LE(offset_ms, preset.Options.JitterMs + 1);
    }
    EXPECT_GE(delivered, 2);
    EXPECT_EQ(rig.source->State(), SourceState::Connected);
  }
}

}  // namespace
}  // namespace brenic::engine::capture
