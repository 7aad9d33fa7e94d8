#include "output/destinations/chunk_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace brenic::engine::output::ffmpeg {
namespace {

ChunkBytes Bytes(size_t n, uint8_t fill = 0) { return std::make_shared<const std::vector<uint8_t>>(n, fill); }

TEST(ChunkQueueTest, AcceptsOnlyWhileOpenAndFromAKeyChunkOn) {
  ChunkQueue q(1 << 20);
  q.Offer(Bytes(10), true);  // closed: ignored
  EXPECT_EQ(q.QueuedBytes(), 0);
  q.Open();
  q.Offer(Bytes(11), false);  // before a key: ignored, not counted as dropped
  q.Offer(Bytes(12, 1), true);
  q.Offer(Bytes(13), false);
  EXPECT_EQ(q.QueuedBytes(), 25);
  EXPECT_EQ(q.DroppedBytes(), 0);
  EXPECT_EQ(q.Take(std::chrono::milliseconds(0), nullptr)->size(), 12u);
  // A new attempt waits for a key again.
  q.Open();
  EXPECT_EQ(q.QueuedBytes(), 0);
  q.Offer(Bytes(14), false);
  EXPECT_EQ(q.Take(std::chrono::milliseconds(0), nullptr), nullptr);
  q.Close();
  q.Offer(Bytes(15), true);
  EXPECT_EQ(q.Take(std::chrono::milliseconds(0), nullptr), nullptr);
}

TEST(ChunkQueueTest, DropsTheOldestOverTheCapButNeverTheNewest) {
  ChunkQueue q(6 * 1048576);
  q.Open();
  q.Offer(Bytes(8 * 1048576), true);  // alone above the cap: kept
  EXPECT_EQ(q.QueuedBytes(), 8 * 1048576);
  const ChunkBytes shared = Bytes(4 * 1048576);
  q.Offer(shared, false);  // the 8 MiB one goes
  EXPECT_EQ(q.DroppedBytes(), 8 * 1048576);
  q.Offer(Bytes(1 * 1048576), false);
  EXPECT_EQ(q.QueuedBytes(), 5 * 1048576);
  q.Offer(Bytes(2 * 1048576), false);  // 7 MiB: the 4 MiB one goes
  EXPECT_EQ(q.DroppedBytes(), 12 * 1048576);
  EXPECT_EQ(q.Take(std::chrono::milliseconds(0), nullptr)->size(), 1u * 1048576);
  // The queue held the caller's bytes, never a copy.
  q.Open();
  q.Offer(shared, true);
  EXPECT_EQ(q.Take(std::chrono::milliseconds(0), nullptr).get(), shared.get());
  q.ResetDropped();
  EXPECT_EQ(q.DroppedBytes(), 0);
}

TEST(ChunkQueueTest, TakeWaitsForAChunkOrACancel) {
  ChunkQueue q(1 << 20);
  q.Open();
  std::thread producer([&] { q.Offer(Bytes(5), true); });
  EXPECT_EQ(q.Take(std::chrono::seconds(30), nullptr)->size(), 5u);
  producer.join();
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    cancel = true;
    q.Wake();
  });
  EXPECT_EQ(q.Take(std::chrono::seconds(30), [&] { return cancel.load(); }), nullptr);
  canceller.join();
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
