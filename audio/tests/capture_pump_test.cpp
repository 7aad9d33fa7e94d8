// The capture poll step over scripted packets: drain before fill, holes, channel picking.
#include "audio/capture_pump.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace brenic::engine::audio {
namespace {

constexpr int64_t kMs = 1'000'000;

// Packets queued by the test; a packet with no samples is a hole of `hole_frames`.
class ScriptedPackets final : public ICapturePackets {
 public:
  struct Packet {
    std::vector<float> samples;
    size_t hole_bytes = 0;
  };
  int Peek(const void** data, size_t* bytes) override {
    if (peek_error) return peek_error;
    if (queue.empty()) {
      *data = nullptr;
      *bytes = 0;
      return 0;
    }
    const Packet& p = queue.front();
    *data = p.samples.empty() ? nullptr : p.samples.data();
    *bytes = p.samples.empty() ? p.hole_bytes : p.samples.size() * sizeof(float);
    return 0;
  }
  int Drop() override {
    queue.pop_front();
    return 0;
  }
  std::deque<Packet> queue;
  int peek_error = 0;
};

std::vector<float> Frames(int frames, int channels, float first) {
  std::vector<float> v(static_cast<size_t>(frames) * channels);
  for (size_t i = 0; i < v.size(); ++i) v[i] = first + static_cast<float>(i);
  return v;
}

std::vector<float> ReadAll(AudioRing& ring) {
  std::vector<float> out(static_cast<size_t>(ring.Count()) * 2);
  ring.Read(out);
  return out;
}

int CountZeros(const std::vector<float>& v) {
  int n = 0;
  for (float s : v) n += s == 0.0f;
  return n;
}

TEST(CapturePump, LatePollDrainsPendingDataAndFillsNothing) {
  // Loopback, 40 ms of packets waiting after a late poll: all of it arrives, no zeros in front.
  AudioRing ring(96000);
  ScriptedPackets packets;
  CapturePump pump(48000, 2, 0, 1, true, 0);
  for (int i = 0; i < 4; ++i) packets.queue.push_back({Frames(480, 2, 1.0f + 960.0f * i)});
  ASSERT_EQ(pump.Step(packets, ring, 40 * kMs), 0);
  const std::vector<float> got = ReadAll(ring);
  EXPECT_EQ(got.size(), 1920u * 2);
  EXPECT_EQ(CountZeros(got), 0);
  EXPECT_EQ(got.front(), 1.0f);
  EXPECT_EQ(pump.FramesFilled(), 0);
}

TEST(CapturePump, LoopbackFillsSilenceOnlyAfter30MsOfNothing) {
  struct Case {
    bool loopback;
    int64_t now_ms;
    int32_t rate;
    int64_t zeros;  // frames expected
  };
  const Case cases[] = {
      {true, 30, 48000, 0},       // not more than 30 ms yet
      {true, 35, 48000, 1680},    // 35 ms of nothing
      {true, 35, 44100, 1543},    // floor(35 x 44.1)
      {true, 5000, 48000, 96000}, // a long gap: at most what the ring holds
      {false, 35, 48000, 0},      // a microphone never fills
  };
  for (const Case& c : cases) {
    AudioRing ring(96000);
    ScriptedPackets packets;
    CapturePump pump(c.rate, 2, 0, 1, c.loopback, 0);
    ASSERT_EQ(pump.Step(packets, ring, c.now_ms * kMs), 0);
    EXPECT_EQ(ring.Count(), c.zeros) << c.now_ms << " ms at " << c.rate;
    EXPECT_EQ(CountZeros(ReadAll(ring)), c.zeros * 2);
  }
}

TEST(CapturePump, FillRestartsFromTheLastPacket) {
  AudioRing ring(96000);
  ScriptedPackets packets;
  CapturePump pump(48000, 2, 0, 1, true, 0);
  packets.queue.push_back({Frames(480, 2, 1.0f)});
  ASSERT_EQ(pump.Step(packets, ring, 100 * kMs), 0);  // data: no fill despite 100 ms
  EXPECT_EQ(ring.Count(), 480);
  ASSERT_EQ(pump.Step(packets, ring, 125 * kMs), 0);  // 25 ms after the packet
  EXPECT_EQ(ring.Count(), 480);
  ASSERT_EQ(pump.Step(packets, ring, 140 * kMs), 0);  // 40 ms after it
  EXPECT_EQ(ring.Count(), 480 + 1920);
  ASSERT_EQ(pump.Step(packets, ring, 150 * kMs), 0);  // 10 ms after the fill
  EXPECT_EQ(ring.Count(), 480 + 1920);
}

TEST(CapturePump, HoleBecomesSilenceOfItsSize) {
  AudioRing ring(96000);
  ScriptedPackets packets;
  CapturePump pump(48000, 6, 0, 3, false, 0);
  packets.queue.push_back({{}, 100 * 6 * sizeof(float)});
  packets.queue.push_back({Frames(10, 6, 1.0f)});
  ASSERT_EQ(pump.Step(packets, ring, kMs), 0);
  const std::vector<float> got = ReadAll(ring);
  ASSERT_EQ(got.size(), 110u * 2);
  EXPECT_EQ(CountZeros(got), 200);
  // Frame k of the packet holds 1 + 6k + channel: left = channel 0, right = channel 3.
  EXPECT_EQ(got[200], 1.0f);
  EXPECT_EQ(got[201], 4.0f);
  EXPECT_EQ(got[218], 55.0f);
  EXPECT_EQ(got[219], 58.0f);
}

TEST(CapturePump, MonoFeedsBothSidesAndLongPacketsGoInPieces) {
  AudioRing ring(96000);
  ScriptedPackets packets;
  CapturePump pump(48000, 1, 0, 0, false, 0);
  packets.queue.push_back({Frames(12000, 1, 1.0f)});  // longer than one piece
  ASSERT_EQ(pump.Step(packets, ring, kMs), 0);
  const std::vector<float> got = ReadAll(ring);
  ASSERT_EQ(got.size(), 24000u);
  for (size_t i = 0; i < 12000; ++i) {
    ASSERT_EQ(got[2 * i], 1.0f + static_cast<float>(i));
    ASSERT_EQ(got[2 * i + 1], got[2 * i]);
  }
}

TEST(CapturePump, PeekErrorIsReturned) {
  AudioRing ring(96000);
  ScriptedPackets packets;
  packets.peek_error = 7;
  CapturePump pump(48000, 2, 0, 1, true, 0);
  EXPECT_EQ(pump.Step(packets, ring, 100 * kMs), 7);
  EXPECT_THROW(CapturePump(48000, 2, 0, 2, false, 0), std::invalid_argument);
}

}  // namespace
}  // namespace brenic::engine::audio
