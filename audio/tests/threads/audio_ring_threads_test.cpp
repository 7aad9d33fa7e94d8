#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "audio/audio_ring.h"

namespace brenic::engine::audio {
namespace {

// A writer pushing numbered frames in random chunks and a reader pulling random sizes: the
// reader sees strictly increasing numbers, and the frames missing from its sequence are exactly
// the frames the ring reported as overflowed.
TEST(AudioRingThreads, WriterAndReaderKeepOrderAndCountLosses) {
  AudioRing ring(2048);
  constexpr int kChunks = 3000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 random(1);
    std::uniform_int_distribution<int> size(1, 3000);
    std::vector<float> chunk;
    int64_t next = 1;
    for (int c = 0; c < kChunks; ++c) {
      const int frames = size(random);
      chunk.resize(static_cast<size_t>(frames) * 2);
      for (int i = 0; i < frames; ++i) {
        chunk[static_cast<size_t>(i) * 2] = static_cast<float>(next);
        chunk[static_cast<size_t>(i) * 2 + 1] = static_cast<float>(next);
        ++next;
      }
      ring.Write(chunk, next);
      if (c % 64 == 0) std::this_thread::yield();
    }
    done.store(true);
  });

  std::mt19937 random(2);
  std::uniform_int_distribution<int> size(1, 1500);
  std::vector<float> dest(3000);
  double last = 0;
  int64_t seen = 0;
  bool ordered = true;
  auto drain = [&](int frames) {
    const int32_t got = ring.Read(std::span<float>(dest.data(), static_cast<size_t>(frames) * 2));
    for (int i = 0; i < got; ++i) {
      const double v = dest[static_cast<size_t>(i) * 2];
      if (!(v > last) || dest[static_cast<size_t>(i) * 2 + 1] != v) ordered = false;
      last = v;
      ++seen;
    }
    return got;
  };
  while (!done.load()) drain(size(random));
  writer.join();
  while (drain(1500) > 0) {
  }
  EXPECT_TRUE(ordered);
  const AudioRingStats stats = ring.Snapshot();
  EXPECT_EQ(stats.FramesRead, seen);
  EXPECT_EQ(static_cast<int64_t>(last) - seen, stats.Overflows);  // numbers run 1..last
  EXPECT_EQ(stats.Count, 0);
}

}  // namespace
}  // namespace brenic::engine::audio
