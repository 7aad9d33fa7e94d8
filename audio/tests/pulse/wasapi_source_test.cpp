// WasapiSource on the test PulseAudio daemon: device formats, loopback, lost devices.
#include "audio/wasapi_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/tests/pulse/pulse_audio_test_util.h"
#include "core/mono_clock.h"
#include "platform/pulse/testing/pulse_test_server.h"

namespace brenic::engine::audio {
namespace {

using namespace std::chrono_literals;
using platform::testing::PulseModule;
using platform::testing::UniqueName;
using testing::RawPlayer;
using testing::Eventually;

// Reads the ring until a frame that is not silence arrives; returns that frame, or nothing.
std::optional<std::pair<float, float>> FirstSound(AudioRing& ring) {
  // buf holds 9600 floats, which is 4800 interleaved stereo frames. The loop reads sample 2*i and
  // 2*i+1, so Read's result is taken as a count of two-channel frames.
  std::vector<float> buf(9600);
  std::optional<std::pair<float, float>> found;
  // The lambda is polled through Eventually, and found lives outside it, so a frame seen in one
  // poll is kept. The poll's own result is dropped; the caller checks the optional instead.
  Eventually(
      [&] {
        const int32_t n = ring.Read(buf);
        for (int32_t i = 0; i < n && !found; ++i) {
          // A frame counts as sound when either channel differs from exactly 0.0f, so even the
          // smallest nonzero value ends the search.
          if (buf[2 * i] != 0.0f || buf[2 * i + 1] != 0.0f) found = {buf[2 * i], buf[2 * i + 1]};
        }
        return found.has_value();
      });
  return found;
}

// Frame bytes of integers v[c] in the given sample width (little-endian, signed).
std::vector<uint8_t> IntFrame(const std::vector<int64_t>& values, int bytes) {
  std::vector<uint8_t> frame;
  for (int64_t v : values) {
    // Bytes go low byte first from the value's two's-complement form, so negatives come out
    // sign-extended. For example, -200000 with 3 bytes gives C0 F2 FC.
    for (int b = 0; b < bytes; ++b) frame.push_back(static_cast<uint8_t>((v >> (8 * b)) & 0xFF));
  }
  return frame;
}

std::vector<uint8_t> FloatFrame(const std::vector<float>& values) {
  // The frame is the floats' bytes as they lie in host memory, which matches float32le only on a
  // little-endian host.
  std::vector<uint8_t> frame(values.size() * 4);
  std::memcpy(frame.data(), values.data(), frame.size());
  return frame;
}

TEST(WasapiSourcePulse, OpensEachDeviceInItsOwnFormatAndPicksChannelsByPosition) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  // Each row builds a sink of that format, rate and map, plays frame into it, and expects the
  // first non-silent captured stereo frame to equal left and right exactly. A mono sink expects
  // its one value on both sides.
  struct Row {
    const char* format;  // the sink's and the player's
    int rate;
    const char* map;
    std::vector<uint8_t> frame;
    float left, right;
  };
  // These are 1/2^15, 1/2^23 and 1/2^31, the scale from a signed integer sample to float. For
  // example, 1000 in s16 expects 1000/32768, about 0.0305.
  const double s16 = 1.0 / 32768, s24 = 1.0 / 8388608, s32 = 1.0 / 2147483648.0;
  const Row rows[] = {
      {"s16le", 44100, "mono", IntFrame({1000}, 2), float(1000 * s16), float(1000 * s16)},
      {"s24le", 96000, "aux0,aux1,aux2,aux3", IntFrame({100000, -200000, 300000, 400000}, 3), float(100000 * s24),
       float(-200000 * s24)},
      // The ALSA 5.1 order: front-left, front-right first.
      {"s32le", 48000, "front-left,front-right,rear-left,rear-right,front-center,lfe",
       IntFrame({1 << 24, 2 << 24, 3 << 24, 4 << 24, 5 << 24, 6 << 24}, 4), float((1 << 24) * s32),
       float((2 << 24) * s32)},
      // PulseAudio's own 6-channel order: the right is at index 3, not 1.
      {"s32le", 48000, "front-left,front-left-of-center,front-center,front-right,front-right-of-center,rear-center",
       IntFrame({1 << 24, 2 << 24, 3 << 24, 4 << 24, 5 << 24, 6 << 24}, 4), float((1 << 24) * s32),
       float((4 << 24) * s32)},
      {"float32le", 48000, "front-left,front-right", FloatFrame({0.25f, -0.375f}), 0.25f, -0.375f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.format) + " " + row.map);
    pa_channel_map map;
    // pa_channel_map_parse returns null for an unparsable map string. Its channel count then sizes
    // both the sink and the player.
    ASSERT_NE(pa_channel_map_parse(&map, row.map), nullptr);
    const std::string sink = UniqueName("fmt_sink"), source = UniqueName("fmt_src");
    PulseModule sink_module(server, "module-null-sink sink_name=" + sink + " format=" + row.format +
                                        " rate=" + std::to_string(row.rate) + " channels=" +
                                        std::to_string(map.channels) + " channel_map=" + row.map);
    // The remap source over the sink's monitor gives the capture a named source, and its
    // device.description is the "Fmt" that DeviceName must report.
    PulseModule source_module(server, "module-remap-source master=" + sink + ".monitor source_name=" + source +
                                          " source_properties=device.description=Fmt");
    // The third argument false opens a capture device, which reports Kind "wasapi". The loopback
    // tests pass true and get "loopback".
    WasapiSource capture("Fmt", source, false, server);
    capture.Start();
    // Running is polled, not read once after Start, so the stream may come up on the capture's own
    // schedule.
    ASSERT_TRUE(Eventually([&] { return capture.State() == AudioSourceState::Running; }));
    // The reported rate must be the device's own rate from the row: 44100, 96000 or 48000.
    EXPECT_EQ(capture.SampleRate(), row.rate);
    EXPECT_EQ(capture.DeviceName(), "Fmt");
    EXPECT_EQ(capture.Kind(), "wasapi");
    RawPlayer player(server, sink, row.format, row.rate, map.channels, row.map, row.frame, 10);
    const auto sound = FirstSound(capture.Ring());
    ASSERT_TRUE(sound.has_value());
    // This is exact float equality, so the captured value must be exactly the integer times the
    // row's scale, rounded to float.
    EXPECT_EQ(sound->first, row.left);
    EXPECT_EQ(sound->second, row.right);
    capture.Stop();
    // State is read right after Stop with no polling, so Stop must have reached Stopped by the
    // time it returns.
    EXPECT_EQ(capture.State(), AudioSourceState::Stopped);
  }
}

TEST(WasapiSourcePulse, LoopbackRecordsWhatTheDefaultOutputPlays) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  // No device is named, and DeviceName is then expected to be "TestOut", the output that the
  // player below writes into as "test_out".
  WasapiSource loopback("PC", std::nullopt, true, server);
  EXPECT_EQ(loopback.Kind(), "loopback");
  loopback.Start();
  ASSERT_TRUE(Eventually([&] { return loopback.State() == AudioSourceState::Running; }));
  EXPECT_EQ(loopback.DeviceName(), "TestOut");
  EXPECT_EQ(loopback.LastError(), nullptr);
  // Other tests may play into test_out too: look for this test's own values.
  RawPlayer player(server, "test_out", "float32le", 48000, 2, "front-left,front-right",
                   RawPlayer::FloatStereo(0.125f, -0.0625f), 10);
  std::vector<float> buf(9600);
  bool found = false;
  Eventually(
      [&] {
        const int32_t n = loopback.Ring().Read(buf);
        // found is only ever or-ed, so one matching frame in any poll is enough. Both values are
        // powers of two and exactly representable, which makes the exact comparison possible.
        for (int32_t i = 0; i < n; ++i) found |= buf[2 * i] == 0.125f && buf[2 * i + 1] == -0.0625f;
        return found;
      });
  EXPECT_TRUE(found);
}

TEST(WasapiSourcePulse, LoopbackOfASuspendedSinkKeepsTheRingRunningWithSilence) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  const std::string sink = UniqueName("sleepy");
  PulseModule module(server, "module-null-sink sink_name=" + sink + " rate=44100 channels=2 format=s16le");
  // The sink is suspended through pactl before the capture opens it. A nonzero exit code stops the
  // test.
  ASSERT_EQ(platform::testing::Pactl(server, {"suspend-sink", sink, "1"}).exit_code, 0);
  WasapiSource loopback("Sleepy", sink, true, server);
  loopback.Start();
  ASSERT_TRUE(Eventually([&] { return loopback.State() == AudioSourceState::Running; }));
  EXPECT_EQ(loopback.SampleRate(), 44100);
  AudioRing& ring = loopback.Ring();
  // Any frame at all proves the ring is being fed while the sink produces nothing.
  ASSERT_TRUE(Eventually([&] { return ring.FramesWritten() > 0; }));
  std::vector<float> buf(96000 * 2);
  // The first Read drains up to 96000 frames that piled up, so the second Read holds only what
  // arrived during the timed window.
  ring.Read(buf);
  const int64_t start = MonoClock::Now();
  const int64_t written = ring.FramesWritten();
  std::this_thread::sleep_for(2s);
  const int32_t n = ring.Read(buf);
  const double seconds = MonoClock::ToMs(MonoClock::Now() - start) / 1000.0;
  // For example, 2.0 s measured expects 88200 frames, give or take 8820.
  const double frames = static_cast<double>(ring.FramesWritten() - written);
  // Counted against the time the test itself saw pass; fills follow the clock, not a timer.
  EXPECT_NEAR(frames, 44100 * seconds, 44100 * seconds * 0.1);
  int nonzero = 0;
  // Both channels of every frame read are counted, so any nonzero sample fails the silence check.
  for (int32_t i = 0; i < 2 * n; ++i) nonzero += buf[i] != 0.0f;
  EXPECT_EQ(nonzero, 0);
}

TEST(WasapiSourcePulse, ALostDeviceIsReportedNeverFollowedAndReopened) {
  BRENIC_PULSE_SERVER_OR_SKIP(server);
  struct Case {
    bool loopback;
  };
  // The first case captures the remap source; the second loops back the null sink itself.
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.loopback ? "loopback of a null sink" : "remap source");
    const std::string sink = UniqueName("lost_sink"), source = UniqueName("lost_src");
    const std::string sink_args = "module-null-sink sink_name=" + sink + " rate=48000 channels=2 format=float32le";
    const std::string source_args = "module-remap-source master=" + sink + ".monitor source_name=" + source;
    // The modules are held through unique_ptr so that each can be dropped and later rebuilt from
    // the same arguments and names.
    auto sink_module = std::make_unique<PulseModule>(server, sink_args);
    auto source_module = std::make_unique<PulseModule>(server, source_args);
    WasapiSource capture("Lost", c.loopback ? sink : source, c.loopback, server);
    capture.Start();
    ASSERT_TRUE(Eventually([&] { return capture.State() == AudioSourceState::Running; }));

    // The device goes: the stream ends instead of moving to the default device.
    if (c.loopback) source_module.reset();
    // gone is the device the capture opened: the sink for loopback, the remap source otherwise.
    PulseModule& gone = c.loopback ? *sink_module : *source_module;
    ASSERT_TRUE(gone.Unload());
    ASSERT_TRUE(Eventually([&] { return capture.State() == AudioSourceState::Error; }));
    auto error = capture.LastError();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->ends_with(" (device unplugged)")) << *error;

    // A tone plays elsewhere for the second that follows. If the stream had moved to another
    // device, it would have audio to record and FramesWritten would grow.
    RawPlayer tone(server, "mic_feed", "float32le", 48000, 2, "front-left,front-right",
                   RawPlayer::FloatStereo(0.5f, 0.5f), 10);
    const int64_t written = capture.Ring().FramesWritten();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(capture.Ring().FramesWritten(), written) << "the stream moved to another device";
    EXPECT_EQ(capture.State(), AudioSourceState::Error);
    error = capture.LastError();
    ASSERT_NE(error, nullptr);
    // After the wait, the state and error must still be those of the lost device.
    EXPECT_TRUE(error->ends_with(" (device unplugged)")) << *error;

    // Back again: the retry opens it.
    if (c.loopback) {
      // Rebuilding with the same arguments brings back the same device name. The capture must
      // reopen it without a new Start, reach Running and clear LastError.
      sink_module = std::make_unique<PulseModule>(server, sink_args);
    } else {
      source_module = std::make_unique<PulseModule>(server, source_args);
    }
    EXPECT_TRUE(Eventually([&] { return capture.State() == AudioSourceState::Running; }));
    EXPECT_EQ(capture.LastError(), nullptr);
    capture.Stop();
  }
}

}  // namespace
}  // namespace brenic::engine::audio
