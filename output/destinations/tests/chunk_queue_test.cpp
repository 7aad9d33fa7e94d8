#include "output/destinations/chunk_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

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

// What Take hands out until the queue has nothing more now: sizes, "|" for an end of part.
std::string Drain(ChunkQueue& q) {
  std::string out;
  for (;;) {
    bool end = false;
    const ChunkBytes c = q.Take(std::chrono::milliseconds(0), nullptr, &end);
    if (end) {
      out += "|";
      if (q.QueuedBytes() == 0 && !q.Accepting()) return out;  // sealed: the end stays
      continue;
    }
    if (!c) return out;
    out += std::to_string(c->size()) + " ";
  }
}

TEST(ChunkQueueTest, PrimedSealedAndPartEnds) {
  using Step = std::function<void(ChunkQueue&)>;
  const auto offer = [](size_t n, bool key) { return Step([=](ChunkQueue& q) { q.Offer(Bytes(n), key); }); };
  const Step seal = [](ChunkQueue& q) { q.Seal(); };
  const Step part_end = [](ChunkQueue& q) { q.MarkPartEnd(); };
  const auto prime = [](std::vector<std::pair<size_t, bool>> chunks) {
    return Step([=](ChunkQueue& q) {
      std::vector<ChunkQueue::PrimeChunk> seed;
      for (const auto& [n, key] : chunks) seed.push_back({Bytes(n), key});
      q.Prime(seed);
    });
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string taken;
  };
  const Case cases[] = {
      // A start in the middle of a keyframe group begins at its key chunk; what follows joins it.
      {"primed", {prime({{1, true}, {2, false}}), offer(3, false)}, "1 2 3 "},
      // Without a key chunk in front there is nothing to begin with: wait for the next key.
      {"primed without key", {prime({{2, false}}), offer(3, false), offer(4, true)}, "4 "},
      {"primed empty", {prime({}), offer(3, false), offer(4, true), offer(5, false)}, "4 5 "},
      // A stop writes what is queued, takes nothing after it, then tells the end.
      {"sealed", {prime({{1, true}}), offer(2, false), seal, offer(3, true)}, "1 2 |"},
      // An encoder restart: the old chunks end the part, the new encoder's start the next one
      // from its first key chunk.
      {"part end",
       {prime({{1, true}}), offer(2, false), part_end, offer(3, false), offer(4, true), offer(5, false)},
       "1 2 |4 5 "},
      {"part end while closed", {part_end, offer(1, true)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkQueue q(1 << 20);
    for (const Step& step : c.steps) step(q);
    EXPECT_EQ(Drain(q), c.taken);
  }
}

TEST(ChunkQueueTest, AnEndOfPartIsNeverDroppedOverTheCap) {
  ChunkQueue q(100);
  q.Open();
  q.Offer(Bytes(60), true);
  q.MarkPartEnd();
  q.Offer(Bytes(70), true);  // over the cap: the 60 go, the end stays in front of the 70
  EXPECT_EQ(q.DroppedBytes(), 60);
  EXPECT_EQ(Drain(q), "|70 ");
}

TEST(ChunkQueueTest, ASealWakesAWaitingTake) {
  ChunkQueue q(1 << 20);
  q.Open();
  std::thread sealer([&] { q.Seal(); });
  bool end = false;
  EXPECT_EQ(q.Take(std::chrono::seconds(30), nullptr, &end), nullptr);
  EXPECT_TRUE(end);
  sealer.join();
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
