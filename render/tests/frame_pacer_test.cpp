/*
 * Tests the frame pacer three ways. `Describe` turns six time marks into per-phase milliseconds,
 * the pacer caps unfinished frames at three on a headless device, and an injected wait function
 * drives its polling. Each pacer is released inside its block before the device is disposed.
 */
#include "render/frame_pacer.h"

#include <gtest/gtest.h>

#include <array>

#include "core/mono_clock.h"
#include "platform/gl/gpu_error.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render {
namespace {

TEST(FramePacerTest, DescribesTheLastFramesMarks) {
  const int64_t ms = MonoClock::Frequency / 1000;
  // Mark differences in ticks give 0.1, 2.3, 0.0, 1.2 and 0.5 ms for the five phases.
  const std::array<int64_t, 6> marks = {0, ms / 10, ms * 24 / 10, ms * 24 / 10, ms * 36 / 10, ms * 41 / 10};
  EXPECT_EQ(FramePacer::Describe(marks, 3), "setup 0.1, draw 2.3, flush 0.0, gpuWait 1.2 (3 polls), readback 0.5");
}

TEST(FramePacerTest, KeepsAtMostThreeFramesUnfinished) {
  auto device = testing::HeadlessDevice();
  {
    FramePacer pacer;
    for (int i = 0; i < 300; ++i) {
      pacer.Begin();
      pacer.SetupDone();
      const float c[4] = {0, 0, 0, 1};
      glClearNamedFramebufferfv(0, GL_COLOR, 0, c);
      pacer.DrawDone();
      pacer.End();
      ASSERT_LE(pacer.Unfinished(), 3) << i;
    }
    EXPECT_EQ(pacer.Frames(), 300);
    EXPECT_EQ(pacer.WaitMs().Count(), 298);
    EXPECT_NE(pacer.DescribeLastRender().find("polls), readback "), std::string::npos);
    pacer.Release();
  }
  device->Dispose();
}

TEST(FramePacerTest, CountsPollsAndStopsOnAFailedWait) {
  auto device = testing::HeadlessDevice();
  {
    int calls = 0;
    GLenum fail_at = 0;
    // Calls 1 to 3 time out and call 4 signals, repeating every four calls. Once `fail_at` is set,
    // every call returns it.
    FramePacer pacer([&](GLsync) -> GLenum {
      ++calls;
      if (fail_at) return fail_at;
      return calls % 4 == 0 ? GL_ALREADY_SIGNALED : GL_TIMEOUT_EXPIRED;
    });
    for (int i = 0; i < 3; ++i) {
      pacer.Begin();
      pacer.DrawDone();
      pacer.End();
    }
    EXPECT_NE(pacer.DescribeLastRender().find("(3 polls)"), std::string::npos) << pacer.DescribeLastRender();
    fail_at = GL_WAIT_FAILED;
    pacer.Begin();
    pacer.DrawDone();
    // `GL_WAIT_FAILED` from the wait surfaces from `End` as a `GpuError`.
    EXPECT_THROW(pacer.End(), platform::gl::GpuError);
    pacer.Release();
  }
  device->Dispose();
}

}  // namespace
}  // namespace brenic::engine::render
