// The device list on the test daemon.
#include "audio/audio_devices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/pulse/testing/pulse_test_server.h"

namespace brenic::engine::audio {
namespace {

using platform::testing::PulseModule;
using platform::testing::UniqueName;

// Linear search by Id; the pointer returned points into list, so it is valid only while that
// vector lives unchanged, and it is nullptr when nothing matches.
const AudioDeviceInfo* Find(const std::vector<AudioDeviceInfo>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const AudioDeviceInfo& d) { return d.Id == id; });
  return it == list.end() ? nullptr : &*it;
}

TEST(AudioDevicesPulse, ListsInputsThenOutputsWithoutMonitors) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  const std::string sink = UniqueName("listed");
  std::vector<AudioDeviceInfo> list;
  {
    // The module lives only inside this block, so leaving it unloads the null sink; the List call
    // after the block must then no longer find it, while the copy kept in list still serves the
    // checks below.
    PulseModule module(server, "module-null-sink sink_name=" + sink + " sink_properties=device.description=Listed");
    list = AudioDevices::List(server);
    const AudioDeviceInfo* added = Find(list, sink);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(*added, (AudioDeviceInfo{sink, "Listed", true, false}));
    EXPECT_EQ(AudioDevices::NameOf(sink, server), "Listed");
  }
  EXPECT_EQ(Find(AudioDevices::List(server), sink), nullptr);

  // These three devices are not created here and must already exist on the test server.
  const AudioDeviceInfo* mic = Find(list, "virtual_mic");
  const AudioDeviceInfo* out = Find(list, "test_out");
  const AudioDeviceInfo* feed = Find(list, "mic_feed");
  ASSERT_TRUE(mic && out && feed);
  EXPECT_EQ(*mic, (AudioDeviceInfo{"virtual_mic", "VirtualMic", false, true}));
  EXPECT_EQ(*out, (AudioDeviceInfo{"test_out", "TestOut", true, true}));
  EXPECT_EQ(*feed, (AudioDeviceInfo{"mic_feed", "MicFeed", true, false}));
  // Monitor sources of sinks, named with the ".monitor" suffix, are left out of the list.
  EXPECT_EQ(Find(list, "test_out.monitor"), nullptr);
  EXPECT_EQ(Find(list, "mic_feed.monitor"), nullptr);
  // Inputs first.
  const auto first_output = std::find_if(list.begin(), list.end(), [](const AudioDeviceInfo& d) { return d.IsRender; });
  // Everything from the first render device to the end must be render too, which holds only if all
  // inputs come first; with no outputs at all, first_output is end and the check passes.
  EXPECT_TRUE(std::all_of(first_output, list.end(), [](const AudioDeviceInfo& d) { return d.IsRender; }));

  EXPECT_EQ(AudioDevices::NameOf("virtual_mic", server), "VirtualMic");
  // An unknown id gives the fallback name instead of throwing.
  EXPECT_EQ(AudioDevices::NameOf("no_such_device_brenic", server), "audio device");
}

TEST(AudioDevices, AbsentServerThrowsWithItsText) {
  const std::string absent = "unix:/nonexistent-brenic/native";
  try {
    AudioDevices::List(absent);
    FAIL() << "listed";
  } catch (const std::runtime_error& e) {
    // List throws with the connection error in parentheses, while NameOf still returns the
    // fallback name.
    EXPECT_STREQ(e.what(), "audio device list failed (Connection refused)");
  }
  EXPECT_EQ(AudioDevices::NameOf("test_out", absent), "audio device");
}

}  // namespace
}  // namespace brenic::engine::audio
