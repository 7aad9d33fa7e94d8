// audioAdd's device text against the test PulseAudio daemon, with two null sinks of its own:
// which texts capture a device, which loop an output back, and which name no device.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "audio/audio_devices.h"
#include "audio/tests/pulse/pulse_audio_test_util.h"
#include "audio/wasapi_source.h"
#include "host/commands/audio_commands.h"
#include "host/commands/headphone_monitor.h"
#include "host/tests/fake_audio_target.h"
#include "platform/pulse/testing/pulse_test_server.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using platform::testing::PulseModule;
using platform::testing::UniqueName;

// The fake target with the machine's real device list and sources.
class PulseTarget final : public testing::FakeAudioTarget {
 public:
  // The server address reaches both the device listing and every new source, so all of them talk
  // to the test daemon.
  explicit PulseTarget(std::string server) : server_(std::move(server)) {}
  std::vector<audio::AudioDeviceInfo> SoundDevices() override { return audio::AudioDevices::List(server_); }
  std::shared_ptr<audio::IAudioSource> NewDeviceSource(const std::string& name, const std::optional<std::string>& id,
                                                       bool loopback) override {
    // Every device source is a WasapiSource whose loopback flag is chosen by the caller; the
    // test's dynamic_cast on the channel source depends on this.
    return std::make_shared<audio::WasapiSource>(name, id, loopback, server_);
  }

 private:
  const std::string server_;
};

// Two null sinks of the test's own, A and B (described tag + "A", tag + "B"), unloaded at its end.
struct TwoSinks {
  TwoSinks(const std::string& server, const std::string& tag)
      : a(UniqueName(tag + "_a")),
        b(UniqueName(tag + "_b")),
        module_a(server, "module-null-sink sink_name=" + a + " sink_properties=device.description=" + tag + "A"),
        module_b(server, "module-null-sink sink_name=" + b + " sink_properties=device.description=" + tag + "B") {}
  // a and b are declared before the modules, so they are initialised first and the module
  // arguments can use them.
  const std::string a;
  const std::string b;
  PulseModule module_a;
  PulseModule module_b;
};

TEST(AudioAddPulseTest, DeviceTexts) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  const TwoSinks sinks(server, "Sink");
  const std::string& a = sinks.a;
  const std::string& b = sinks.b;
  auto target = std::make_shared<PulseTarget>(server);
  AudioCommands commands(target);

  struct Case {
    std::string device;
    const char* code;  // null: added
    std::string kind;
    std::optional<std::string> id;
  };
  // A bare "loopback" adds a loopback with no device id, and "loopback:" plus a sink loops that
  // sink. "virtual_mic" is captured under its own id. The capitalised "Loopback", a sink's
  // monitor, a loopback of a monitor, a sink captured directly, and a loopback of a capture device
  // all name no device.
  const Case cases[] = {
      {"loopback", nullptr, "loopback", std::nullopt},
      {"loopback:" + b, nullptr, "loopback", b},
      {"virtual_mic", nullptr, "wasapi", "virtual_mic"},
      {"Loopback", "device_not_found", "", std::nullopt},
      {a + ".monitor", "device_not_found", "", std::nullopt},
      {"loopback:" + a + ".monitor", "device_not_found", "", std::nullopt},
      {a, "device_not_found", "", std::nullopt},
      {"loopback:virtual_mic", "device_not_found", "", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    // Each case gets a distinct channel name, so Find only ever sees that case's own channel.
    const std::string name = "Device " + std::to_string(++n);
    const json::value args = {{"name", name}, {"device", c.device}};
    const auto r = commands.Handle("audioAdd", &args);
    if (c.code) {
      EXPECT_EQ(r.Code, c.code);
      EXPECT_EQ(r.Message, "the sound device is not connected");
      // A refused add leaves no channel in the mixer.
      EXPECT_EQ(target->mixer.Find(name), nullptr);
      continue;
    }
    ASSERT_TRUE(r.Ok) << r.Code.value_or("") << ": " << r.Message.value_or("");
    const auto channel = target->mixer.Find(name);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->Source().Kind(), c.kind);
    const auto& source = dynamic_cast<const audio::WasapiSource&>(channel->Source());
    EXPECT_EQ(source.DeviceId(), c.id);
    // The stream really opened on the daemon.
    EXPECT_TRUE(audio::testing::Eventually([&] { return source.State() == audio::AudioSourceState::Running; }))
        << (source.LastError() ? *source.LastError() : "no error");
  }
  // The three added cases own the three runtime sources, and Stop must stop each of them.
  EXPECT_EQ(commands.RuntimeAudio().size(), 3u);
  commands.Stop();
  for (const auto& source : commands.RuntimeAudio()) EXPECT_EQ(source->State(), audio::AudioSourceState::Stopped);
}

TEST(HeadphoneMonitorPulseTest, EnsureReplacesAndStopEnds) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  const TwoSinks sinks(server, "Phones");
  const std::string& a = sinks.a;
  const std::string& b = sinks.b;
  auto mixer = std::make_shared<audio::Mixer>();
  HeadphoneMonitor monitor(mixer, server);
  // Polls the JSON until it shows the output running on the sink's description (tag plus letter),
  // not on its sink name.
  const auto running_on = [&](const std::string& name) {
    return audio::testing::Eventually(
        [&] {
          const json::object o = monitor.Json();
          return o.at("running") == true && o.at("deviceName") == json::value(name);
        });
  };
  EXPECT_EQ(monitor.Json().at("on"), false);
  EXPECT_TRUE(monitor.Ensure(a, true));
  EXPECT_TRUE(running_on("PhonesA"));
  // An output exists: only a forced one replaces it.
  EXPECT_FALSE(monitor.Ensure(b, true));
  EXPECT_EQ(monitor.Json().at("device"), json::value(a));
  EXPECT_TRUE(monitor.Ensure(b, false));
  EXPECT_TRUE(running_on("PhonesB"));
  monitor.SetVolume(0.125);
  EXPECT_EQ(monitor.Json().at("volume"), 12);  // 12.5 to even
  monitor.Stop();
  EXPECT_EQ(monitor.Json().at("on"), false);
  // A second Stop on a stopped monitor must do no harm.
  monitor.Stop();
}

}  // namespace
}  // namespace brenic::engine::host
