// A sound server that is missing, killed or frozen while the engine runs: every device reports
// it and recovers, Stop and Dispose stay prompt, and the mixer clock never stops. Each test runs
// its own daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "audio/audio_engine.h"
#include "audio/tests/audio_source_contract.h"
#include "audio/tests/pulse/pulse_audio_test_util.h"
#include "audio/wasapi_render.h"
#include "audio/wasapi_source.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_error.h"
#include "platform/pulse/testing/pulse_test_server.h"

namespace brenic::engine::audio {
namespace {

using namespace std::chrono_literals;
using platform::testing::PulseDaemon;
using testing::CountThreadsNamed;
using testing::Eventually;

const std::vector<std::string> kSinkModule = {
    "module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le "
    "sink_properties=device.description=Speakers"};

// Every wait below is the shared hang guard's, generous for a shared, loaded machine: it only
// bounds a wait for an event, never a measured duration. An open is three steps bounded at 2 s each
// plus a 2 s retry pause when one of them runs out; a notice needs the client's main loop and the
// device thread to be scheduled after the daemon went away.

std::string ErrorOf(const IAudioSource& source) {
  auto e = source.LastError();
  return e ? *e : "";
}

TEST(SoundServerLoss, AMissingServerIsAnErrorUntilItStartsAndTheMixerKeepsGoing) {
  const std::string dir = PulseDaemon::MakeFolder();
  auto source = std::make_shared<WasapiSource>("Late", "speakers", true, PulseDaemon::ServerIn(dir));
  AudioEngine engine;
  engine.GetMixer().Add(source);
  engine.Start();
  source->Start();
  ASSERT_TRUE(Eventually([&] { return source->State() == AudioSourceState::Error; }));
  EXPECT_EQ(ErrorOf(*source), "audio device not found (Connection refused)");
  const int64_t blocks = engine.GetMixer().Blocks();
  EXPECT_TRUE(Eventually([&] { return engine.GetMixer().Blocks() > blocks + 10; }));

  PulseDaemon daemon(kSinkModule, dir);
  EXPECT_TRUE(Eventually([&] { return source->State() == AudioSourceState::Running; }));
  EXPECT_EQ(source->DeviceName(), "Speakers");
  source->Stop();
  engine.Stop();
  std::filesystem::remove_all(dir);
}

TEST(SoundServerLoss, AKilledServerIsAnErrorForEveryDevice) {
  PulseDaemon daemon(kSinkModule);
  WasapiSource source("Killed", "speakers", true, daemon.Server());
  WasapiRender render("speakers", daemon.Server());
  source.Start();
  render.Start();
  ASSERT_TRUE(Eventually([&] { return source.State() == AudioSourceState::Running && render.Running(); }));
  daemon.Kill();
  EXPECT_TRUE(Eventually([&] { return source.State() == AudioSourceState::Error; }));
  EXPECT_TRUE(Eventually([&] { return !render.Running(); }));
  // The retry then finds no server.
  EXPECT_TRUE(Eventually([&] { return ErrorOf(source) == "audio device not found (Connection refused)"; }));
  EXPECT_TRUE(Eventually(
      [&] {
        auto e = render.LastError();
        return e && *e == "headphone device not found (Connection refused)";
      }));
  source.Stop();
  render.Dispose();
}

TEST(SoundServerLoss, AFrozenServerNeverHoldsStopOrDispose) {
  PulseDaemon daemon(kSinkModule);
  WasapiSource source("Frozen", "speakers", true, daemon.Server());
  WasapiRender render("speakers", daemon.Server());
  source.Start();
  render.Start();
  ASSERT_TRUE(Eventually([&] { return source.State() == AudioSourceState::Running && render.Running(); }));
  daemon.Freeze();
  std::this_thread::sleep_for(200ms);  // the threads are now polling a server that never answers
  EXPECT_EQ(source.State(), AudioSourceState::Running);  // no data, no error: nothing tells them
  source.Stop();
  render.Dispose();
  // Joined, not left behind: the bounded joins ended with the threads.
  EXPECT_EQ(CountThreadsNamed("wasapi-Frozen"), 0);
  EXPECT_EQ(CountThreadsNamed(WasapiRender::kThreadName), 0);
  EXPECT_EQ(source.State(), AudioSourceState::Stopped);

  // Opening against the frozen server ends at the step bound, and Stop cuts it short.
  source.Start();
  ASSERT_TRUE(Eventually([&] { return source.State() == AudioSourceState::Error; }));
  EXPECT_EQ(ErrorOf(source), "audio device not found (Timeout)");
  source.Stop();
  EXPECT_EQ(CountThreadsNamed("wasapi-Frozen"), 0);
  daemon.Thaw();
}

TEST(SoundServerLoss, ConnectingToAFrozenServerEndsAtTheStepBound) {
  PulseDaemon daemon;
  daemon.Freeze();
  try {
    platform::PulseConnection c(daemon.Server(), "pa-test", false, nullptr, 300ms);
    FAIL() << "connected to a frozen server";
  } catch (const platform::PulseError& e) {
    EXPECT_STREQ(e.what(), "Timeout");
  }
  daemon.Thaw();
}

}  // namespace
}  // namespace brenic::engine::audio
