// The lifecycle every IAudioSource must keep, as a typed test suite. Each test file instantiates
// it with its factories: struct { static std::shared_ptr<IAudioSource> Make(name) (null after
// GTEST_SKIP); static constexpr const char* kThreadPrefix; }.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "audio/audio_source.h"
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

  // Device sources turn Running once their device is open: wait (bounded by iterations, not time).
  auto wait_running = [&] {
    for (int i = 0; i < 10000 && source->State() != AudioSourceState::Running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return source->State();
  };
  AudioRing* ring = &source->Ring();
  source->Start();
  source->Start();
  EXPECT_EQ(wait_running(), AudioSourceState::Running);
  for (int i = 0; i < 10000 && ring->FramesWritten() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
