// One producer changing formats, one consumer and a thread resizing the ring, bounded by frame
// count. Run under ThreadSanitizer and AddressSanitizer to catch races, torn frames and buffers
// freed under a reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/frame_ring.h"

namespace brenic::engine {
namespace {

constexpr VideoFormat kFormats[] = {
    {64, 32, PixelFormat::Nv12, {30, 1}},
    {48, 36, PixelFormat::Bgra, {30, 1}},
    {40, 20, PixelFormat::Yuy2, {30, 1}},
};
const VideoFormat& FormatOf(int64_t frame) { return kFormats[(frame / 3) % 3]; }

TEST(FrameRingStressTest, ProducerConsumerAndReserveStayConsistent) {
  constexpr int64_t kFrames = 3000;
  auto ring = std::make_shared<FrameRing>(3, std::make_shared<SourceStats>());
  std::atomic<bool> producer_done{false};
  std::atomic<int64_t> torn{0};
  int64_t last_seq = ring->Base();  // consumer only until joined

  std::thread producer([&] {
    for (int64_t n = 0; n < kFrames; ++n) {
      const VideoFormat& f = FormatOf(n);
      uint8_t* data = ring->BeginWrite(f);
      std::memset(data, static_cast<int>(n & 0xFF), f.BufferSize());
      ring->EndWrite(n + 1, n);
      if (n % 64 == 0) std::this_thread::yield();
    }
    producer_done = true;
    ring->Written().Set();
  });

  std::thread consumer([&] {
    for (;;) {
      const bool done = producer_done.load();  // read before trying: a last try follows the end
      FrameView view;
      if (ring->TryAcquireLatest(last_seq, view)) {
        const VideoFormat& expected = FormatOf(view.SourceFrame);
        if (!(view.Format == expected)) torn.fetch_add(1);
        const uint8_t mark = static_cast<uint8_t>(view.SourceFrame & 0xFF);
        for (int64_t i = 0; i < expected.BufferSize(); ++i) {
          if (view.Data[i] != mark) {
            torn.fetch_add(1);
            break;
          }
        }
        last_seq = view.Seq;
        ring->Release(view);
      } else if (done) {
        break;
      } else {
        ring->Written().WaitFor(std::chrono::milliseconds(5));
      }
    }
  });

  std::thread resizer([&] {
    constexpr int32_t kSizes[] = {0, 5, 3, 12, 4, 128, 0, 7};
    for (int i = 0; i < 4000 && !producer_done; ++i) {
      ring->Reserve(kSizes[i % 8]);
      (void)ring->LatestIsBlack();
      (void)ring->Stats()->Snapshot();
      std::this_thread::yield();
    }
  });

  producer.join();
  consumer.join();
  resizer.join();
  ring->Dispose();

  EXPECT_EQ(torn, 0);
  const SourceStatsSnapshot s = ring->Stats()->Snapshot();
  EXPECT_GT(s.Received, 0);
  EXPECT_LE(s.Received, kFrames);  // frames cut by a shrink mid-write are not counted
  EXPECT_GT(s.Acquired, 0);
  EXPECT_EQ(s.Acquired + s.Skipped, last_seq - ring->Base());
  EXPECT_LE(last_seq - ring->Base(), s.Received);
  EXPECT_LE(s.Dropped, s.Received - s.Acquired);
}

}  // namespace
}  // namespace brenic::engine
