// The PulseAudio layer against the shared test daemon (and a private one for a missing server).
#include <pulse/error.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_error.h"
#include "platform/pulse/pulse_stream.h"
#include "platform/pulse/stereo_channels.h"
#include "platform/base/tests/eventually.h"
#include "platform/base/unique_fd.h"
#include "platform/process/captured_run.h"
#include "platform/pulse/testing/pulse_test_server.h"

namespace brenic::platform {
namespace {

using testing::PulseModule;
using testing::UniqueName;

// Each case parses a channel map in PulseAudio's text form and checks the chosen pair.
// "front-center,mono" gives 1, 1 because no front-left or front-right exists, so both fall back to
// MONO. "aux0,aux1,aux2,aux3" has no usable position, so it takes indices 0 and 1.
TEST(StereoChannels, PicksByPositionNotIndex) {
  struct Case {
    const char* map;
    StereoChannels expected;
  };
  const Case cases[] = {
      {"mono", {0, 0}},
      {"front-left,front-right", {0, 1}},
      {"front-right,front-left", {1, 0}},
      // PulseAudio's default 6-channel order: index 1 is front-left-of-center.
      {"front-left,front-left-of-center,front-center,front-right,front-right-of-center,rear-center", {0, 3}},
      {"front-left,front-right,rear-left,rear-right,front-center,lfe", {0, 1}},
      {"aux0,aux1,aux2,aux3", {0, 1}},
      {"aux0", {0, 0}},
      {"front-center,mono", {1, 1}},
  };
  for (const Case& c : cases) {
    pa_channel_map map;
    // A failed parse would leave the map unset, so the case stops here.
    ASSERT_NE(pa_channel_map_parse(&map, c.map), nullptr) << c.map;
    EXPECT_EQ(StereoChannels::Of(map), c.expected) << c.map;
  }
}

TEST(PulseConnection, AbsentServerIsRefusedAtOnce) {
  try {
    // No socket exists at this path, and libpulse reports that as a refused connection, with its
    // text coming from pa_strerror.
    PulseConnection c("unix:/nonexistent-brenic/native", "pa-test", false, nullptr);
    FAIL() << "connected";
  } catch (const PulseError& e) {
    EXPECT_EQ(e.Code(), PA_ERR_CONNECTIONREFUSED);
    EXPECT_STREQ(e.what(), "Connection refused");
  }
}

// A daemon whose main loop is behind keeps at most a handful of connections waiting; the next
// one is refused at once, as if no daemon were there. The test helpers ride that out.
TEST(PulseConnection, ABusyDaemonRefusesPastItsBacklogAndPactlWaitsItOut) {
  testing::PulseDaemon daemon;
  const std::string path = daemon.Server().substr(5);  // "unix:" + path
  // A stopped daemon accepts nothing, so every connect below stays queued in its listen backlog.
  daemon.Freeze();
  std::vector<UniqueFd> waiting;
  bool refused = false;
  // Nonblocking connects fill the backlog, and the first one past it fails with EAGAIN. The
  // sockets are kept in waiting so their slots stay taken; 64 bounds the loop.
  while (!refused && waiting.size() < 64) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      waiting.push_back(std::move(fd));
    } else {
      ASSERT_EQ(errno, EAGAIN);
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << waiting.size() << " connections waiting";
  // One plain pactl run against the full backlog fails with the same text that a missing daemon
  // gives.
  const CapturedRun once = RunCaptured("/usr/bin/pactl", {"-s", daemon.Server(), "info"}, 10000);
  EXPECT_NE(once.exit_code, 0);
  EXPECT_NE(once.err.find("Connection refused"), std::string::npos) << once.err;

  // The daemon is resumed after 300 ms, so testing::Pactl, which repeats while the error is
  // "Connection refused", can then succeed.
  std::thread thaw([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon.Thaw();
  });
  const CapturedRun retried = testing::Pactl(daemon.Server(), {"info"});
  thaw.join();
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
}

// Relies on the shared daemon's setup: test_out is the default sink, virtual_mic the default
// source, and there is a mic_feed sink with a monitor.
TEST(PulseConnection, QueriesDevicesAndDefaults) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  PulseConnection c(server, "pa-test", false, nullptr);
  const PulseServerInfo info = c.ServerInfo();
  EXPECT_EQ(info.DefaultSinkName, "test_out");
  EXPECT_EQ(info.DefaultSourceName, "virtual_mic");

  const PulseDeviceInfo sink = c.Sink("test_out");
  EXPECT_EQ(sink.Description, "TestOut");
  EXPECT_EQ(sink.MonitorSourceName, "test_out.monitor");
  EXPECT_EQ(sink.SampleSpec.rate, 48000u);
  EXPECT_EQ(sink.SampleSpec.channels, 2);
  EXPECT_TRUE(c.Source("test_out.monitor").IsMonitor);
  EXPECT_FALSE(c.Source("virtual_mic").IsMonitor);
  EXPECT_EQ(c.Source("virtual_mic").Description, "VirtualMic");

  bool saw_mic = false, saw_monitor = false;
  for (const PulseDeviceInfo& d : c.Sources()) {
    saw_mic |= d.Name == "virtual_mic";
    saw_monitor |= d.Name == "mic_feed.monitor" && d.IsMonitor;
  }
  EXPECT_TRUE(saw_mic && saw_monitor);
  bool saw_out = false;
  for (const PulseDeviceInfo& d : c.Sinks()) saw_out |= d.Name == "test_out";
  EXPECT_TRUE(saw_out);

  // Unary plus turns each captureless lambda into a plain function pointer, so both have one type
  // in the initializer list.
  for (auto query : {+[](PulseConnection& p) { p.Sink("no_such_sink_brenic"); },
                     +[](PulseConnection& p) { p.Source("no_such_source_brenic"); }}) {
    try {
      query(c);
      ADD_FAILURE() << "an unknown name was found";
    } catch (const PulseError& e) {
      EXPECT_EQ(e.Code(), PA_ERR_NOENTITY);
      EXPECT_STREQ(e.what(), "No such entity");
    }
  }
}

TEST(PulseConnection, SetStopFlagEndsWaits) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  std::atomic<bool> stop{false};
  PulseConnection c(server, "pa-test", false, &stop);
  // The predicate never holds and the deadline is 30 s away, so only the already-set stop flag can
  // end Wait, by throwing PulseStopped.
  stop = true;
  PulseConnection::Lock lock(c);
  EXPECT_THROW(c.Wait([] { return false; }, PulseConnection::Clock::now() + std::chrono::seconds(30)), PulseStopped);
}

// Reads a record stream until it has delivered frames or the hang guard gives up.
int64_t ReadFrames(PulseConnection& c, PulseStream& s) {
  int64_t frames = 0;
  ::brenic::testing::Eventually([&] {
    // The lock is taken for each attempt and released between attempts.
    PulseConnection::Lock lock(c);
    while (s.ReadableSize() > 0) {
      const void* data;
      size_t bytes;
      // bytes == 0 means there is nothing to read and nothing to drop. A hole (null data, bytes >
      // 0) still counts as frames and is dropped.
      if (s.Peek(&data, &bytes) != 0 || bytes == 0) break;
      frames += static_cast<int64_t>(bytes / s.FrameBytes());
      s.Drop();
    }
    return frames > 0;
  });
  return frames;
}

TEST(PulseStream, RecordsInTheDeviceFormatAndFailsWhenTheDeviceGoes) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  const std::string sink = UniqueName("layer_sink");
  // A mono s16le sink at 44100 Hz. The stream takes its rate and map but reads float, so frames
  // are 4 bytes.
  PulseModule module(server, "module-null-sink sink_name=" + sink + " rate=44100 channels=1 format=s16le");
  PulseConnection c(server, "pa-test", true, nullptr);
  const PulseDeviceInfo monitor = c.Source(sink + ".monitor");
  EXPECT_EQ(monitor.SampleSpec.rate, 44100u);
  EXPECT_EQ(monitor.SampleSpec.format, PA_SAMPLE_S16LE);

  PulseStreamSpec spec;
  spec.Device = monitor.Name;
  spec.Rate = monitor.SampleSpec.rate;
  spec.ChannelMap = monitor.ChannelMap;
  // This asks for 441 frames, a 1764-byte fragment.
  spec.FragmentMs = 10;
  PulseStream stream(c, "test", spec);
  EXPECT_EQ(stream.FrameBytes(), 4u);  // one float channel
  EXPECT_GT(ReadFrames(c, stream), 0);

  ASSERT_TRUE(module.Unload());
  int failure = 0;
  ::brenic::testing::Eventually([&] {
    PulseConnection::Lock lock(c);
    failure = stream.Failure();
    return failure != 0;
  });
  EXPECT_EQ(failure, PA_ERR_KILLED);  // DONT_MOVE: never moved to the default source
}

TEST(PulseStream, UnknownDeviceIsNoSuchEntity) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  PulseConnection c(server, "pa-test", false, nullptr);
  PulseStreamSpec spec;
  spec.Direction = PulseDirection::Playback;
  spec.Device = "no_such_sink_brenic";
  // A valid stereo map gets past the format check, so the failure must come from the server.
  pa_channel_map_init_stereo(&spec.ChannelMap);
  spec.TargetMs = 40;
  try {
    PulseStream s(c, "test", spec);
    FAIL() << "opened";
  } catch (const PulseError& e) {
    EXPECT_EQ(e.Code(), PA_ERR_NOENTITY);
  }
}

}  // namespace
}  // namespace brenic::platform
