// The lifecycle every IAudioSource must keep, as a typed test suite. Each test file instantiates
// it with its factories: struct { static std::shared_ptr<IAudioSource> Make(name) (null after
// GTEST_SKIP); static constexpr const char* kThreadPrefix; }.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/audio_source.h"
#include "platform/base/tests/eventually.h"
#include "platform/base/thread_name.h"

namespace brenic::engine::audio::testing {

inline int CountThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& [tid, full] : platform::RegisteredThreads()) count += full == name;
  return count;
}

template <typename Factory>
class AudioSourceContract : public ::testing::Test {};

TYPED_TEST_SUITE_P(AudioSourceContract);

TYPED_TEST_P(AudioSourceContract, LifecycleIsRepeatableAndKeepsOneThread) {
  auto source = TypeParam::Make("Contract Source");
  if (!source) return;  // the factory skipped (no device here)
  const std::string thread = std::string(TypeParam::kThreadPrefix) + "Contract Source";
  EXPECT_EQ(source->State(), AudioSourceState::Stopped);
  EXPECT_EQ(source->LastError(), nullptr);
  source->Stop();
  source->Stop();
  EXPECT_EQ(source->State(), AudioSourceState::Stopped);

  // Device sources turn Running once their device is open.
  auto wait_running = [&] {
    ::brenic::testing::Eventually([&] { return source->State() == AudioSourceState::Running; });
    return source->State();
  };
  AudioRing* ring = &source->Ring();
  source->Start();
  source->Start();
  EXPECT_EQ(wait_running(), AudioSourceState::Running);
  ::brenic::testing::Eventually([&] { return ring->FramesWritten() > 0; });
  EXPECT_GT(ring->FramesWritten(), 0);
  EXPECT_EQ(CountThreadsNamed(thread), 1);

  source->Stop();
  EXPECT_EQ(source->State(), AudioSourceState::Stopped);
  EXPECT_EQ(CountThreadsNamed(thread), 0);
  const int64_t written = ring->FramesWritten();
  source->Stop();
  source->Start();  // a new run after a stop
  EXPECT_EQ(wait_running(), AudioSourceState::Running);
  source->Dispose();
  source->Dispose();
  EXPECT_EQ(source->State(), AudioSourceState::Stopped);
  EXPECT_EQ(&source->Ring(), ring);
  EXPECT_GE(ring->FramesWritten(), written);
}

REGISTER_TYPED_TEST_SUITE_P(AudioSourceContract, LifecycleIsRepeatableAndKeepsOneThread);

}  // namespace brenic::engine::audio::testing
