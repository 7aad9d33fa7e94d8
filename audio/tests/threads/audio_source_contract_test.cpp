// The lifecycle every IAudioSource must keep, typed over the implementations.
#include <gtest/gtest.h>

#include <memory>
#include <chrono>
#include <string>
#include <thread>

#include "audio/audio_source.h"
#include "audio/tests/audio_source_contract.h"
#include "audio/synthetic_audio_source.h"
#include "platform/base/thread_name.h"

namespace brenic::engine::audio {
namespace {

// SyntheticFactory is the type argument for the typed contract suite. Make builds a synthetic
// source with default options under the given name, and kThreadPrefix is handed to the suite
// alongside it.
struct SyntheticFactory {
  static std::shared_ptr<IAudioSource> Make(const std::string& name) {
    return std::make_shared<SyntheticAudioSource>(name, SyntheticAudioOptions{});
  }
  static constexpr const char* kThreadPrefix = "audio-";
};


TEST(AudioSourceState, Names) {
  // The state names are lowercase.
  EXPECT_EQ(AudioSourceStateName(AudioSourceState::Stopped), "stopped");
  EXPECT_EQ(AudioSourceStateName(AudioSourceState::Running), "running");
  EXPECT_EQ(AudioSourceStateName(AudioSourceState::Disconnected), "disconnected");
  EXPECT_EQ(AudioSourceStateName(AudioSourceState::Error), "error");
}

}  // namespace

namespace testing {
// The contract suite runs once, over the synthetic source only, under the instance prefix
// Synthetic.
INSTANTIATE_TYPED_TEST_SUITE_P(Synthetic, AudioSourceContract, ::testing::Types<SyntheticFactory>);
}  // namespace testing
}  // namespace brenic::engine::audio
