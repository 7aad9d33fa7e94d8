#include "output/encoder/raw_frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/tests/eventually.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using ::brenic::testing::Eventually;
using namespace std::chrono_literals;

// A frame whose first byte tells which picture it holds.
int Frame(RawFrameQueue& q, uint8_t picture) {
  const int frame = q.Acquire();
  q.Data(frame)[0] = picture;
  return frame;
}

// The pipe side's view: repeats write the previous entry's picture, then the entry's own.
TEST(RawFrameQueueTest, RepeatsShowThePreviousPictureAndFramesComeBackForReuse) {
  RawFrameQueue q(16, 16 * 8);
  ASSERT_TRUE(q.Push({Frame(q, 1), 1, 0, 0, 100}));
  ASSERT_TRUE(q.Push({Frame(q, 2), 3, 2, 3, 400}));  // a gap of two filled with picture 1
  ASSERT_TRUE(q.Push({Frame(q, 3), 1, 0, 4, 500}));
  std::vector<int> written;
  for (int n = 0; n < 3; ++n) {
    const auto e = q.Pop(1s);
    ASSERT_TRUE(e);
    for (int64_t i = 0; i < e->Writes; ++i) {
      written.push_back(q.Data(i < e->Repeats ? q.Previous() : e->Frame)[0]);
    }
  }
  EXPECT_EQ(written, (std::vector<int>{1, 1, 1, 2, 3}));
  // Picture 1 is repeated no more once picture 3 was taken: its buffer is reused.
  EXPECT_EQ(q.Buffers(), 3u);
  Frame(q, 4);
  EXPECT_EQ(q.Buffers(), 3u);
}

TEST(RawFrameQueueTest, AFullQueueHoldsTheReadBackSideUntilTheEncoderTakesAFrame) {
  RawFrameQueue q(16, 16 * 2);  // two frames
  ASSERT_TRUE(q.Push({q.Acquire(), 1, 0, 0, 0}));
  ASSERT_TRUE(q.Push({q.Acquire(), 1, 0, 1, 1}));
  std::atomic<bool> pushed{false};
  std::thread reader([&] {
    const int frame = q.Acquire();
    pushed = q.Push({frame, 1, 0, 2, 2});
  });
  std::this_thread::sleep_for(50ms);  // a chance to be wrong; the assertion below is no timing
  EXPECT_FALSE(pushed.load());
  ASSERT_TRUE(q.Pop(1s));
  EXPECT_TRUE(Eventually([&] { return pushed.load(); }));
  reader.join();
  EXPECT_EQ(q.Queued(), 2u);
}

TEST(RawFrameQueueTest, CloseEndsEveryWaitAndGivesNothingMore) {
  RawFrameQueue q(16, 16 * 2);
  ASSERT_TRUE(q.Push({q.Acquire(), 1, 0, 0, 0}));
  ASSERT_TRUE(q.Push({q.Acquire(), 1, 0, 1, 1}));
  std::atomic<int> result{-1};
  std::thread reader([&] { result = q.Push({q.Acquire(), 1, 0, 2, 2}) ? 1 : 0; });
  std::thread writer([&] {
    RawFrameQueue empty(16, 32);
    std::thread closer([&] { empty.Close(); });
    EXPECT_FALSE(empty.Pop(60s));
    closer.join();
  });
  q.Close();
  reader.join();
  writer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Pop(0ms));
  EXPECT_EQ(q.Acquire(), -1);
}

// A stall over: the frames it held go back to memory, a few are kept.
TEST(RawFrameQueueTest, AStallsBuffersAreReleasedOnceTheQueueRunsEmpty) {
  RawFrameQueue q(16, 16 * 64);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.Push({q.Acquire(), 1, 0, i, i}));
  EXPECT_EQ(q.Buffers(), 20u);
  while (q.Queued() > 0) ASSERT_TRUE(q.Pop(1s));
  ASSERT_FALSE(q.Pop(0ms));
  // The two the pipe side still holds, and the spares kept.
  EXPECT_LE(q.Buffers(), 2 + RawFrameQueue::kKeepSpare);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
