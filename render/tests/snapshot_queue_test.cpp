/*
 * Tests a snapshot queue that copies the program texture during render frames and answers each
 * request through a callback on another thread. SnapshotFixture owns a headless device, the
 * program texture and the queue. Each Frame paints a picture whose rows carry the frame number and
 * then runs the queue's Step, so a test can tell which frame was copied. Answers records every
 * callback result under a mutex, together with the thread that ran it, and tests poll it with
 * deadlines.
 */
#include "render/snapshot_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render {
namespace {

using platform::gl::GlTexture;

constexpr int kW = 64;
constexpr int kH = 36;

// What the callbacks received, and on which thread.
struct Answers {
  std::mutex mu;
  std::vector<SnapshotResult> results;
  std::vector<std::thread::id> threads;
  // The lambda captures this, so the Answers must outlive every callback the queue can still make.
  // In the case loop it is declared outside the fixture's scope, which lets the fixture's Stop run
  // while it still exists.
  SnapshotCallback Callback() {
    return [this](SnapshotResult r) {
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return results.size();
  }
  // Polls every millisecond and gives up after 30 seconds, returning false instead of hanging the
  // test.
  bool WaitCount(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// A program picture for frame n: top row red, every other row (n, n, n).
void Paint(GlTexture& program, int n) {
  std::vector<uint8_t> px(static_cast<size_t>(kW * kH * 4));
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &px[static_cast<size_t>((y * kW + x) * 4)];
      if (y == 0) {
        p[0] = 255, p[1] = 0, p[2] = 0;
      } else {
        // n is cast to uint8_t, so frame 256 would paint 0 again.
        p[0] = p[1] = p[2] = static_cast<uint8_t>(n);
      }
      p[3] = 255;
    }
  }
  program.Upload(GL_RGBA, px.data());
}

struct SnapshotFixture {
  std::unique_ptr<GpuDevice> device = testing::HeadlessDevice();
  GlTexture program{GL_RGBA8, kW, kH};
  SnapshotQueue queue;
  int frame = 0;
  // The queue only serves requests while accepting; the "no clock running" case shows a request
  // made otherwise is answered with kStopped.
  SnapshotFixture() { queue.SetAccepting(true); }
  // Teardown order: stop the queue before its GL objects are released, then free the texture, and
  // dispose the device last, after everything made on it.
  ~SnapshotFixture() {
    queue.Stop();
    queue.ReleaseGl();
    program.Reset();
    device->Dispose();
  }
  // One render frame: the program shows frame number ++frame, then the snapshot step.
  void Frame() {
    Paint(program, ++frame);
    queue.Step(program, kW, kH);
  }
  // Frames until n answers came (the copy may need a few frames on a busy machine).
  bool FramesUntil(Answers& a, size_t n) {
    // Runs at most 10000 frames, 200 µs apart, and stops early once n answers are counted.
    // WaitCount then covers a callback that is still on its way after the frames end.
    for (int i = 0; i < 10000 && a.Count() < n; ++i) {
      Frame();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return a.WaitCount(n);
  }
};

TEST(SnapshotQueueTest, AStillIsTheFrameAfterTheRequestAndArrivesOffTheRenderThread) {
  SnapshotFixture f;
  Answers a;
  f.Frame();
  f.queue.Request(a.Callback());
  // The request comes after frame 1, so the next frame is the one copied: copied = 2.
  const int copied = f.frame + 1;
  ASSERT_TRUE(f.FramesUntil(a, 1));
  const SnapshotResult& r = a.results[0];
  ASSERT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(r.Width, kW);
  EXPECT_EQ(r.Height, kH);
  ASSERT_EQ(r.Bgra.size(), static_cast<size_t>(kW * kH * 4));
  // BGRA, top row first: red on top, then the copied frame's number.
  EXPECT_EQ(r.Bgra[0], 0);
  EXPECT_EQ(r.Bgra[2], 255);
  // kW * 4 * 5 = 1280 is the first pixel of row 5, which holds the copied frame's number.
  EXPECT_EQ(r.Bgra[static_cast<size_t>(kW * 4 * 5)], copied);
  // The answer needs at least one further frame after the copy before it is delivered.
  EXPECT_GE(f.frame, copied + 1);
  EXPECT_NE(a.threads[0], std::this_thread::get_id());
  EXPECT_EQ(f.queue.Delivered(), 1);
}

// Each case runs in a fresh fixture. errors lists the expected Error strings in answer order.
TEST(SnapshotQueueTest, EveryRequestGetsExactlyOneAnswer) {
  struct Case {
    const char* name;
    std::function<void(SnapshotFixture&, Answers&)> run;
    std::vector<std::string> errors;  // in answer order; "" = a picture
  };
  const Case cases[] = {
      {"two in one frame: the second gets the picture",
       [](SnapshotFixture& f, Answers& a) {
         f.queue.Request(a.Callback());
         f.queue.Request(a.Callback());
         // The second Request replaces the first before any frame runs, so the first is answered
         // kReplaced.
         f.FramesUntil(a, 2);
       },
       {SnapshotQueue::kReplaced, ""}},
      {"pending at stop",
       [](SnapshotFixture& f, Answers& a) {
         f.queue.Request(a.Callback());
         f.queue.FailAll(SnapshotQueue::kStopped);
       },
       {SnapshotQueue::kStopped}},
      {"in flight at stop",
       [](SnapshotFixture& f, Answers& a) {
         f.queue.Request(a.Callback());
         f.Frame();  // copied, not read yet
         f.queue.FailAll(SnapshotQueue::kStopped);
       },
       {SnapshotQueue::kStopped}},
      {"no clock running",
       [](SnapshotFixture& f, Answers& a) {
         f.queue.SetAccepting(false);
         f.queue.Request(a.Callback());
       },
       {SnapshotQueue::kStopped}},
      {"failed readback, then a good one",
       [](SnapshotFixture& f, Answers& a) {
         // The read hook throws, and its message becomes that answer's Error. Once the hook is
         // cleared, the next request gets a picture, showing the failure did not stop the queue.
         f.queue.SetReadHook([] { throw std::runtime_error("map failed"); });
         f.queue.Request(a.Callback());
         f.FramesUntil(a, 1);
         f.queue.SetReadHook(nullptr);
         f.queue.Request(a.Callback());
         f.FramesUntil(a, 2);
       },
       {"map failed", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a;
    {
      SnapshotFixture f;
      c.run(f, a);
      ASSERT_TRUE(a.WaitCount(c.errors.size()));
      // More frames and the stop must not answer anything twice.
      for (int i = 0; i < 5; ++i) f.Frame();
    }
    // Counted after the fixture's destructor has run, so its Stop must not add a second answer to
    // anything.
    ASSERT_EQ(a.Count(), c.errors.size());
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(a.results[i].Error, c.errors[i]) << i;
      // An answer carries bytes exactly when its error is empty.
      EXPECT_EQ(a.results[i].Bgra.empty(), !c.errors[i].empty()) << i;
    }
  }
}

}  // namespace
}  // namespace brenic::engine::render
