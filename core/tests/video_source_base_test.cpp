/*
 * Tests VideoSourceBase through two subclasses. ScriptedSource opens the protected SetState,
 * NoteArrival and ChangeFormat calls, so single-threaded tests can script transitions, arrival
 * gaps and format changes and read back the stats they update. ThreadedSource runs a real producer
 * thread that changes format, writes ring frames and flips state. Its tests check that Dispose and
 * destruction stop the producer first, and that other threads can poll the source while it runs.
 */
#include "core/video_source_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/mono_clock.h"
#include "platform/base/thread.h"

namespace brenic::engine {
namespace {

// The base's protected producer calls, opened for scripted tests.
class ScriptedSource : public VideoSourceBase {
 public:
  // A ring of 4 slots, as the first test confirms through ActiveSlots.
  ScriptedSource() : VideoSourceBase("cam1", 4) {}
  ~ScriptedSource() override { Stop(); }
  std::string Kind() const override { return "synthetic"; }
  // Only moves the state; no producer runs, so the tests feed arrivals and formats by hand.
  void Start() override { SetState(SourceState::Starting); }
  void Stop() override { SetState(SourceState::Stopped); }
  using VideoSourceBase::ChangeFormat;
  using VideoSourceBase::NoteArrival;
  using VideoSourceBase::SetState;
};

TEST(VideoSourceBaseTest, StartsStoppedWithNothingKnown) {
  ScriptedSource s;
  EXPECT_EQ(s.Name(), "cam1");
  EXPECT_EQ(s.State(), SourceState::Stopped);
  EXPECT_EQ(s.Format(), VideoFormat{});
  EXPECT_FALSE(s.LastError().has_value());
  EXPECT_EQ(s.Ring()->ActiveSlots(), 4);
  // The ring and the source report through one shared stats object.
  EXPECT_EQ(s.Ring()->Stats(), s.Stats());
  EXPECT_EQ(s.Stats()->Snapshot(), SourceStatsSnapshot{});
}

// Only leaving Connected for Error or Disconnected adds a disconnect. Stopping, repeating
// Connected, or failing from another state does not.
TEST(VideoSourceBaseTest, DisconnectsCountOnlyWhenLeavingConnectedForALossOrError) {
  struct Case {
    SourceState from, to;
    int64_t disconnects;
  };
  const Case cases[] = {
      {SourceState::Connected, SourceState::Error, 1},
      {SourceState::Connected, SourceState::Disconnected, 1},
      {SourceState::Connected, SourceState::Stopped, 0},
      {SourceState::Connected, SourceState::Connected, 0},
      {SourceState::Starting, SourceState::Error, 0},
      {SourceState::Disconnected, SourceState::Error, 0},
      {SourceState::Error, SourceState::Disconnected, 0},
  };
  for (const Case& c : cases) {
    // Labels each row as from·10 + to, using the enum values.
    SCOPED_TRACE(static_cast<int>(c.from) * 10 + static_cast<int>(c.to));
    ScriptedSource s;
    s.SetState(c.from);
    s.SetState(c.to);
    EXPECT_EQ(s.State(), c.to);
    EXPECT_EQ(s.Stats()->Disconnects, c.disconnects);
  }
}

// A later recovery leaves LastError in place. Every state change that carries a text adds one
// error, an empty text included. An empty text replaces the stored one rather than clearing it.
TEST(VideoSourceBaseTest, ErrorTextStaysAfterRecoveryAndCountsOncePerText) {
  ScriptedSource s;
  s.SetState(SourceState::Error, "device lost");
  s.SetState(SourceState::Starting);
  s.SetState(SourceState::Connected);
  EXPECT_EQ(s.LastError(), "device lost");
  EXPECT_EQ(s.Stats()->Errors, 1);
  s.SetState(SourceState::Disconnected, "");
  EXPECT_EQ(s.LastError(), "");
  EXPECT_EQ(s.Stats()->Errors, 2);
}

// A gap is late when it exceeds 1.5 frame periods. That is 50 ms at 30 fps, 60 ms at 25 fps (an
// equal gap is on time) and about 50.05 ms at 30000/1001. The first arrival only sets the
// reference, so Arrival holds one sample per gap.
TEST(VideoSourceBaseTest, ArrivalsCountLateAboveOneAndAHalfPeriods) {
  struct Case {
    Rational fps;
    std::vector<double> gaps_ms;
    int64_t late;
  };
  const Case cases[] = {
      {{30, 1}, {33, 34, 51}, 1},  // 51 > 50
      {{25, 1}, {40, 60}, 0},      // exactly 1.5 periods is on time
      {{25, 1}, {40, 60.001}, 1},
      {{30000, 1001}, {33.3, 50.04}, 0},  // 1.5 x 33.367 = 50.05
      {{30000, 1001}, {50.06}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps.ToString());
    ScriptedSource s;
    s.SetState(SourceState::Connected);
    int64_t t = MonoClock::FromMs(1000);
    s.NoteArrival(t, c.fps);
    for (double gap : c.gaps_ms) {
      t += MonoClock::FromMs(gap);
      s.NoteArrival(t, c.fps);
    }
    EXPECT_EQ(s.Stats()->Late, c.late);
    EXPECT_EQ(s.Stats()->Arrival.Count(), static_cast<int64_t>(c.gaps_ms.size()));
  }
}

// Reconnecting resets the reference, so the 8 s gap across the outage is neither late nor sampled.
// The next gap, 100 ms against a 50 ms limit, is late.
TEST(VideoSourceBaseTest, FirstArrivalAfterAReconnectIsNeverLate) {
  ScriptedSource s;
  s.SetState(SourceState::Connected);
  s.NoteArrival(MonoClock::FromMs(1000), {30, 1});
  s.SetState(SourceState::Disconnected, "lost");
  s.SetState(SourceState::Connected);
  s.NoteArrival(MonoClock::FromMs(9000), {30, 1});
  EXPECT_EQ(s.Stats()->Late, 0);
  EXPECT_EQ(s.Stats()->Arrival.Count(), 0);
  s.NoteArrival(MonoClock::FromMs(9100), {30, 1});
  EXPECT_EQ(s.Stats()->Late, 1);
}

// The first format sets a baseline without counting, and an identical format is no change. A
// difference in any field, here FullRange, counts as one.
TEST(VideoSourceBaseTest, FormatChangesCountAfterTheFirstFormat) {
  ScriptedSource s;
  const VideoFormat hd{1920, 1080, PixelFormat::Nv12, {30, 1}};
  s.ChangeFormat(hd);
  EXPECT_EQ(s.Stats()->FormatChanges, 0);
  s.ChangeFormat(hd);
  EXPECT_EQ(s.Stats()->FormatChanges, 0);
  VideoFormat full = hd;
  full.FullRange = true;
  s.ChangeFormat(full);
  EXPECT_EQ(s.Stats()->FormatChanges, 1);
  EXPECT_EQ(s.Format(), full);

  // A size the ring could not hold is refused before anything changes.
  EXPECT_THROW(s.ChangeFormat(VideoFormat{40000, 40000, PixelFormat::Bgra}), std::out_of_range);
  EXPECT_THROW(s.ChangeFormat(VideoFormat{-1, 2, PixelFormat::Nv12}), std::invalid_argument);
  EXPECT_EQ(s.Format(), full);
  EXPECT_EQ(s.Stats()->FormatChanges, 1);
}

// A source with its own producer thread, the way real inputs are built.
class ThreadedSource : public VideoSourceBase {
 public:
  // Held through a shared_ptr that the thread also holds, so the test can read it after the source
  // is destroyed.
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> saw_null{false};  // BeginWrite returned null while producing
    // Frames written so far, published after each frame for WaitForFrames.
    std::atomic<int64_t> frames{0};
  };

  explicit ThreadedSource(int64_t max_frames = -1) : VideoSourceBase("threaded", 4), max_frames_(max_frames) {}
  ~ThreadedSource() override { Stop(); }

  std::string Kind() const override { return "synthetic"; }
  // A second Start while the thread runs does nothing.
  void Start() override {
    if (thread_.Started()) return;
    SetState(SourceState::Starting);
    shared_->stop = false;
    // The lambda copies the shared_ptr, so the thread keeps Shared alive on its own.
    thread_ = platform::Thread("capture-threaded", [this, shared = shared_] { Run(*shared); });
  }
  // Raises the stop flag and joins before reporting Stopped, so the producer has finished by the
  // time Stop returns.
  void Stop() override {
    shared_->stop = true;
    thread_.Join();
    thread_ = platform::Thread();
    SetState(SourceState::Stopped);
  }
  std::shared_ptr<Shared> Probe() const { return shared_; }

 private:
  void Run(Shared& shared) {
    const VideoFormat formats[] = {{32, 16, PixelFormat::Nv12, {30, 1}}, {16, 16, PixelFormat::Bgra, {25, 1}}};
    // With the default max_frames_ of -1 the count never matches, so only the stop flag ends the
    // loop.
    for (int64_t n = 0; !shared.stop && n != max_frames_; ++n) {
      // Alternates every 7 frames between 32x16 Nv12 at 30 fps and 16x16 Bgra at 25 fps, so the
      // format changes while readers are polling.
      const VideoFormat& f = formats[(n / 7) % 2];
      ChangeFormat(f);
      uint8_t* data = Ring()->BeginWrite(f);
      // A null slot is treated as a ring disposed under the producer; the Dispose test checks this
      // flag.
      if (data == nullptr) {
        shared.saw_null = true;
        break;
      }
      // Fills the frame with the low byte of its number.
      std::memset(data, static_cast<int>(n & 0xFF), f.BufferSize());
      const int64_t now = MonoClock::Now();
      Ring()->EndWrite(now, n);
      NoteArrival(now, f.Fps);
      // Every fifth frame reconnects and every eleventh disconnects with a text, so state, error
      // text and counters change while readers poll.
      if (n % 5 == 0) SetState(SourceState::Connected);
      if (n % 11 == 0) SetState(SourceState::Disconnected, "glitch " + std::to_string(n));
      shared.frames = n + 1;
      if (n % 16 == 0) std::this_thread::yield();
    }
    shared.ended = true;
  }

  const int64_t max_frames_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  platform::Thread thread_;
};

// Also returns once the producer has ended, so a producer that stops early cannot leave the test
// spinning.
void WaitForFrames(const ThreadedSource::Shared& shared, int64_t count) {
  while (shared.frames < count && !shared.ended) std::this_thread::yield();
}

// Dispose must join the producer before disposing the ring; a null from BeginWrite would show the
// ring went first. Later calls to Stop and Dispose must do no harm.
TEST(VideoSourceBaseTest, DisposeJoinsTheProducerBeforeTheRingGoes) {
  ThreadedSource source;
  auto shared = source.Probe();
  source.Start();
  WaitForFrames(*shared, 20);
  source.Dispose();
  EXPECT_TRUE(shared->ended);
  EXPECT_FALSE(shared->saw_null) << "the ring was disposed under a running producer";
  EXPECT_TRUE(source.Ring()->Disposed());
  EXPECT_EQ(source.State(), SourceState::Stopped);
  source.Stop();  // repeated Stop and Dispose are harmless
  source.Dispose();
}

// The destructor's Stop joins the thread but leaves the ring undisposed. The ring handle taken
// earlier keeps it and its stats readable.
TEST(VideoSourceBaseTest, DestructionWithoutDisposeStillStopsTheThread) {
  std::shared_ptr<ThreadedSource::Shared> shared;
  std::shared_ptr<FrameRing> ring;
  {
    ThreadedSource source;
    shared = source.Probe();
    ring = source.Ring();
    source.Start();
    WaitForFrames(*shared, 5);
  }
  EXPECT_TRUE(shared->ended);
  EXPECT_FALSE(ring->Disposed());
  EXPECT_GE(ring->Stats()->Received, 5);  // the consumer's handles outlive the source
}

// Two readers poll the source while it produces 600 frames. Each loops at least 400 times and
// until the producer ends, hence at least 800 reads.
TEST(VideoSourceBaseTest, ReadersRaceAChangingProducerCleanly) {
  ThreadedSource source(600);
  auto shared = source.Probe();
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // The ring has one consumer: only the first reader leases, the other reads the rest.
    const bool leases = r == 0;
    readers.emplace_back([&, leases] {
      int64_t after = 0;
      // The readers start before the source, so they may first see the default width 0.
      for (int i = 0; i < 400 || !shared->ended; ++i) {
        const VideoFormat f = source.Format();
        EXPECT_TRUE(f.Width == 0 || f.Width == 32 || f.Width == 16);
        (void)source.LastError();
        (void)source.State();
        (void)source.Stats()->Snapshot();
        (void)source.Stats()->Arrival.Percentile(0.99);
        FrameView view;
        if (leases && source.Ring()->TryAcquireLatest(after, view)) {
          after = view.Seq;
          source.Ring()->Release(view);
        }
        reads.fetch_add(1);
      }
    });
  }
  // Started after the readers, so they also observe the source before its first frame.
  source.Start();
  for (std::thread& t : readers) t.join();
  source.Dispose();
  EXPECT_EQ(shared->frames, 600);
  EXPECT_GE(reads, 800);
  const SourceStatsSnapshot s = source.Stats()->Snapshot();
  EXPECT_EQ(s.Received, 600);
  // Every frame written was received, and no more frames were acquired than received.
  EXPECT_LE(s.Acquired, s.Received);
}

}  // namespace
}  // namespace brenic::engine
