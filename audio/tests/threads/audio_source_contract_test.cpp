// The lifecycle every IAudioSource must keep, typed over the implementations.
#include <gtest/gtest.h>

#include <memory>
#include <chrono>
#include <string>
#include <thread>

#include "audio/audio_source.h"
#include "audio/synthetic_audio_source.h"
#include "platform/base/thread_name.h"

namespace brenic::engine::audio {
namespace {

struct SyntheticFactory {
  static std::shared_ptr<IAudioSource> Make(const std::string& name) {
    return std::make_shared<SyntheticAudioSource>(name, SyntheticAudioOptions{});
  }
  static constexpr const char* kThreadPrefix = "audio-";
};

int CountThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& [tid, full] : platform::RegisteredThreads()) count += full == name;
  return count;
}

template <typename Factory>
class AudioSourceContract : public ::testing::Test {};

using Factories = ::testing::Types<SyntheticFactory>;
TYPED_TEST_SUITE(AudioSourceContract, Factories);

TYPED_TEST(AudioSourceContract, LifecycleIsRepeatableAndKeepsOneThread) {
  auto source = TypeParam::Make("Contract Source");
  const std::string thread = std::string(TypeParam::kThreadPrefix) + "Contract Source";
  EXPECT_EQ(source->State(), AudioSourceState::Stopped);
  EXPECT_EQ(source->LastError(), nullptr);
  source->Stop();
  source->Stop();
  EXPECT_EQ(source->State(), AudioSourceState::Stopped);

  AudioRing* ring = &source->Ring();
  source->Start();
  source->Start();
  EXPECT_EQ(source->State(), AudioSourceState::Running);
  // Wait for the thread to show itself (bounded by iterations, not time).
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
  EXPECT_EQ(source->State(), AudioSourceState::Running);
  source->Dispose();
  source->Dispose();
  EXPECT_EQ(source->State(), AudioSourceState::Stopped);
  EXPECT_EQ(&source->Ring(), ring);
  EXPECT_GE(ring->FramesWritten(), written);
}

TEST(AudioSourceState, Names) {
  EXPECT_EQ(AudioSourceStateName(AudioSourceState::Stopped), "stopped");
  EXPECT_EQ(AudioSourceStateName(AudioSourceState::Running), "running");
  EXPECT_EQ(AudioSourceStateName(AudioSourceState::Disconnected), "disconnected");
  EXPECT_EQ(AudioSourceStateName(AudioSourceState::Error), "error");
}

}  // namespace
}  // namespace brenic::engine::audio
