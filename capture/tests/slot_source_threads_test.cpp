/*
 * Tests a slot that stands in for one camera input while its source is swapped at run time. An
 * empty slot reports the placeholder format and no signal. Once a source is assigned, the slot
 * answers from that source. A replaced source keeps running for a retire delay and is then stopped
 * and disposed on a background thread. TinySource records each Start, Stop and Dispose call, with
 * its clock time, in a shared Log, so the tests can check both order and delays. The last two
 * tests swap real synthetic and fake-camera sources while frames are leased or a device is held
 * open.
 */
#include "capture/slot_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "capture/synthetic_video_source.h"
#include "capture/tests/camera_rig.h"
#include "core/frame_lease.h"
#include "core/mono_clock.h"

namespace brenic::engine::capture {
namespace {

using testing_camera::Eventually;
using ::testing::ElementsAre;

// Differs from TinySource's 640x480 Yuy2 format, so each check can tell whether the slot answered
// itself or forwarded to a source.
const VideoFormat kPlaceholder{1920, 1080, PixelFormat::Nv12, {30, 1}, ColorMatrix::Bt709, false};

// What the tiny sources did, in order, with the counter time of each call.
struct Log {
  // One mutex guards both vectors, so an event and its time stay at the same index even when
  // retirement threads and the test thread add at once.
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
  std::vector<int64_t> times;       // guarded by mu
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    // The time is read under the lock, so the order of times follows the order of events.
    times.push_back(MonoClock::Now());
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    // Returns a copy, so the caller can inspect it while sources keep logging.
    return events;
  }
  // Time of the first event equal to e, or 0.
  int64_t TimeOf(const std::string& e) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] == e) return times[i];
    // Tests poll for a nonzero result to mean "this event has happened".
    return 0;
  }
};

// A minimal source that answers fixed values and only logs its lifecycle calls. With throws set,
// Stop and Dispose throw after logging, so a test can see that the slot still went on.
class TinySource final : public IVideoSource {
 public:
  TinySource(std::string id, std::shared_ptr<Log> log, bool throws = false)
      : id_(std::move(id)), log_(std::move(log)), throws_(throws) {}
  std::string Name() const override { return id_; }
  std::string Kind() const override { return "webcam"; }
  VideoFormat Format() const override { return {640, 480, PixelFormat::Yuy2, {25, 1}}; }
  SourceState State() const override { return SourceState::Connected; }
  // The id in the text shows which source the slot forwarded to, e.g. "from new".
  std::optional<std::string> LastError() const override { return "from " + id_; }
  std::shared_ptr<FrameRing> Ring() const override { return ring_; }
  std::shared_ptr<SourceStats> Stats() const override { return ring_->Stats(); }
  void Start() override { log_->Add("start " + id_); }
  void Stop() override {
    log_->Add("stop " + id_);
    if (throws_) throw std::runtime_error("stop failed");
  }
  void Dispose() override {
    log_->Add("dispose " + id_);
    if (throws_) throw std::runtime_error("dispose failed");
  }

 private:
  const std::string id_;
  const std::shared_ptr<Log> log_;
  const bool throws_;
  // Each instance owns its own ring, so slot.Ring() can be compared with a particular source's
  // ring by pointer; nothing in this file writes to it.
  const std::shared_ptr<FrameRing> ring_ = std::make_shared<FrameRing>(3, nullptr);
};

TEST(SlotSourceTest, AnEmptySlotShowsThePlaceholderAndNoSignal) {
  SlotSource slot("Camera 1", kPlaceholder);
  EXPECT_EQ(slot.Name(), "Camera 1");
  EXPECT_EQ(slot.Kind(), "empty");
  EXPECT_EQ(slot.State(), SourceState::Stopped);
  EXPECT_EQ(slot.Format(), kPlaceholder);
  EXPECT_EQ(slot.LastError(), std::nullopt);
  EXPECT_EQ(slot.Current(), nullptr);
  EXPECT_EQ(slot.DeviceId(), std::nullopt);
  // Starting an empty slot must be harmless; with no source, no frame can be leased from its ring.
  slot.Start();
  FrameView view;
  EXPECT_FALSE(slot.Ring()->TryAcquireLatest(0, view));
  // With no source, the stats come from the slot's own ring.
  EXPECT_EQ(slot.Stats(), slot.Ring()->Stats());
  slot.Dispose();
}

TEST(SlotSourceTest, AssignTable) {
  constexpr int64_t kRetireMs = 100;
  // Four cases: running or not, crossed with a new source or an empty assignment. The old source
  // is retired in every case.
  for (const bool started : {true, false}) {
    for (const bool with_source : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (started ? "started" : "not started") << ", "
                                        << (with_source ? "a source" : "none"));
      auto log = std::make_shared<Log>();
      // The third argument is the retire delay: the replaced source runs on this long before it is
      // stopped.
      SlotSource slot("Camera 2", kPlaceholder, kRetireMs);
      slot.Assign(std::make_shared<TinySource>("old", log), "usb#cam-a", "Cam A");
      if (started) slot.Start();
      auto fresh = with_source ? std::make_shared<TinySource>("new", log) : nullptr;
      // Read before Assign, so the measured gap to "stop old" can only overstate the delay, never
      // understate it.
      const int64_t assigned = MonoClock::Now();
      slot.Assign(fresh, with_source ? std::optional<std::string>("usb#cam-b") : std::nullopt,
                  with_source ? std::optional<std::string>("Cam B") : std::nullopt);
      EXPECT_EQ(slot.Current(), fresh);
      if (with_source) {
        EXPECT_EQ(slot.DeviceId(), "usb#cam-b");
        EXPECT_EQ(slot.DeviceName(), "Cam B");
        EXPECT_EQ(slot.Kind(), "webcam");
        EXPECT_EQ(slot.State(), SourceState::Connected);
        EXPECT_EQ(slot.LastError(), "from new");
        EXPECT_EQ(slot.Format().Width, 640);
        EXPECT_EQ(slot.Ring(), fresh->Ring());
        EXPECT_EQ(slot.Stats(), fresh->Stats());
      } else {
        EXPECT_EQ(slot.DeviceId(), std::nullopt);
        EXPECT_EQ(slot.DeviceName(), std::nullopt);
        EXPECT_EQ(slot.Kind(), "empty");
        EXPECT_EQ(slot.Format(), kPlaceholder);
      }
      // Started at once in a running slot, else at the slot's Start.
      EXPECT_EQ(log->TimeOf("start new") != 0, started && with_source);
      ASSERT_TRUE(Eventually([&] { return log->TimeOf("dispose old") != 0; }));
      // FromMs turns the 100 ms delay into counter ticks. The old source must not be stopped any
      // sooner after the swap.
      EXPECT_GE(log->TimeOf("stop old") - assigned, MonoClock::FromMs(kRetireMs));
      // Retirement stops before it disposes.
      EXPECT_LE(log->TimeOf("stop old"), log->TimeOf("dispose old"));
      // A slot that was never started holds the new source unstarted until its own Start.
      if (!started && with_source) {
        slot.Start();
        EXPECT_NE(log->TimeOf("start new"), 0);
      }
      slot.Dispose();
    }
  }
}

// "bad" throws from both Stop and Dispose during retirement. The slot must survive this, still
// retire "good" later, and accept a null assignment that leaves it empty.
TEST(SlotSourceTest, FailuresOfTheReplacedSourceAreIgnored) {
  auto log = std::make_shared<Log>();
  SlotSource slot("Camera 1", kPlaceholder, 10);
  slot.Start();
  slot.Assign(std::make_shared<TinySource>("bad", log, true), "a", "A");
  slot.Assign(std::make_shared<TinySource>("good", log), "b", "B");
  // Reaching "dispose bad" means the throw from Stop did not cut retirement short.
  ASSERT_TRUE(Eventually([&] { return log->TimeOf("dispose bad") != 0; }));
  slot.Assign(nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(Eventually([&] { return log->TimeOf("dispose good") != 0; }));
  EXPECT_EQ(slot.Kind(), "empty");
  slot.Dispose();
}

// A camera streams to one handle: the replaced source on the same device (ignoring case) stops
// before the new one starts, and is still disposed later.
TEST(SlotSourceTest, TheSameDeviceStopsTheOldSourceFirst) {
  // The 50 ms delay gives time to see the early stop come before the delayed retirement.
  auto log = std::make_shared<Log>();
  SlotSource slot("Camera 1", kPlaceholder, 50);
  slot.Start();
  slot.Assign(std::make_shared<TinySource>("old", log), "usb#vid_046d&pid_085e#x", "Cam");
  // Same id as the old source except for letter case, so it counts as the same device.
  slot.Assign(std::make_shared<TinySource>("new", log), "USB#VID_046D&PID_085E#X", "Cam");
  ASSERT_TRUE(Eventually([&] { return log->TimeOf("dispose old") != 0; }));
  // "stop old" appears twice. The first comes from Assign, before "start new". The second comes
  // from the normal retirement after the delay, followed by dispose.
  EXPECT_THAT(log->Events(), ElementsAre("start old", "stop old", "start new", "stop old", "dispose old"));
  slot.Dispose();
}

TEST(SlotSourceTest, ReplacedSourcesRunOnForOneAndAHalfSeconds) {
  auto log = std::make_shared<Log>();
  // No delay argument: this test pins the default delay at 1500 ms.
  SlotSource slot("Camera 1", kPlaceholder);
  slot.Start();
  slot.Assign(std::make_shared<TinySource>("old", log), "a", "A");
  const int64_t assigned = MonoClock::Now();
  slot.Assign(std::make_shared<TinySource>("new", log), "b", "B");
  ASSERT_TRUE(Eventually([&] { return log->TimeOf("dispose old") != 0; }));
  EXPECT_GE(log->TimeOf("stop old") - assigned, MonoClock::FromMs(1500));
  slot.Dispose();
}

TEST(SlotSourceTest, DisposeFinishesEveryPendingRetirement) {
  auto log = std::make_shared<Log>();
  // With kForever, no retirement ends on its own, so only Dispose can finish the five queued ones.
  SlotSource slot("Camera 1", kPlaceholder, testing_camera::kForever);
  slot.Start();
  // Every source uses device "d", so each Assign also stops the previous source at once; its
  // dispose still waits for retirement.
  for (int i = 0; i < 5; ++i) slot.Assign(std::make_shared<TinySource>(std::to_string(i), log), "d", "D");
  // Events are read right after Dispose returns, so all five disposals must have finished inside
  // it.
  slot.Dispose();
  const auto events = log->Events();
  for (int i = 0; i < 5; ++i) EXPECT_THAT(events, ::testing::Contains("dispose " + std::to_string(i)));
  slot.Assign(std::make_shared<TinySource>("late", log), "d", "D");  // disposed at once
  EXPECT_THAT(log->Events(), ::testing::Contains("dispose late"));
  // The 20 ms pause gives any stray retirement thread time to log. Only "dispose late" may have
  // been added to the earlier snapshot.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(log->Events().size(), events.size() + 1);  // nothing ran after Dispose
}

// A render thread keeps leasing the slot's ring while producing sources are swapped in every few
// milliseconds and retired on their own threads.
TEST(SlotSourceTest, LiveSwapsNeverPullFramesFromUnderTheRenderThread) {
  // A 20 ms delay with swaps every 3 ms keeps several retiring sources alive at once.
  SlotSource slot("Camera 1", kPlaceholder, 20);
  slot.Start();
  std::atomic<bool> running{true};
  std::atomic<int64_t> leased{0};
  std::atomic<uint64_t> checksum{0};
  std::thread render([&] {
    // Sequence number of the last frame seen; each lease asks for a newer one.
    int64_t after = 0;
    while (running.load()) {
      // Ring() is read again on each pass, so after every swap the thread moves to the new
      // source's ring.
      auto lease = FrameLease::TryAcquireLatest(slot.Ring(), after);
      if (!lease) {
        std::this_thread::yield();
        continue;
      }
      const FrameView& v = lease.View();
      after = v.Seq;
      // Touch the whole frame: a freed buffer shows under ASan, a race under TSan.
      uint64_t sum = 0;
      // Reads every 61st byte across the whole buffer.
      for (int64_t i = 0; i < v.Format.BufferSize(); i += 61) sum += v.Data[i];
      // Summing into an atomic gives the reads an observable effect.
      checksum.fetch_add(sum);
      leased.fetch_add(1);
    }
  });
  // Frequency is counter ticks per second, so this loop swaps sources for five seconds.
  const int64_t end = MonoClock::Now() + 5 * MonoClock::Frequency;
  int n = 0;
  while (MonoClock::Now() < end) {
    SyntheticOptions o;
    o.Width = 160;
    o.Height = 90;
    // 240 fps is a period of about 4.2 ms, close to the 3 ms between swaps, so swaps land while
    // sources are mid-stream.
    o.Fps = {240, 1};
    // A different seed for each source.
    o.Seed = n;
    slot.Assign(std::make_shared<SyntheticVideoSource>("Camera 1", o), "bars", "Test pattern");
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // The render thread is joined before Dispose, so no lease is taken while the slot is torn down.
  running = false;
  render.join();
  slot.Dispose();
  // At least some swaps happened and at least one frame reached the render thread.
  EXPECT_GT(n, 10);
  EXPECT_GT(leased.load(), 0);
}

// Two camera sources on one device in a running slot: the new one never meets a busy camera.
TEST(SlotSourceTest, TheSameCameraAssignedAgainComesUpWithoutABusyError) {
  testing_camera::Rig rig;
  // One fake device node that offers a single YUYV 640x480 format.
  rig.fake->AddNode(0, testing_camera::Spec({testing_camera::FakeV4l2Device::Single(V4L2_PIX_FMT_YUYV, 640, 480, 1, 30)}));
  const std::string link = rig.LinkOf(0);
  const auto make = [&] {
    return std::make_shared<MfWebcamSource>("Camera 1", 0, link, 640, 480, 30, rig.fake,
                                            MfWebcamSource::Timing{20, testing_camera::kForever, 3000});
  };
  // Retirement never comes due. Only the same-device rule can stop the first source before the
  // second one opens the device.
  SlotSource slot("Camera 1", kPlaceholder, testing_camera::kForever);
  slot.Start();
  auto first = make();
  slot.Assign(first, link, "Cam");
  ASSERT_TRUE(Eventually([&] { return slot.State() == SourceState::Connected; }));
  auto second = make();
  slot.Assign(second, link, "Cam");
  ASSERT_TRUE(Eventually([&] { return second->State() == SourceState::Connected; }));
  EXPECT_EQ(second->LastError(), std::nullopt);
  // The first source is already stopped even though its retirement has not run.
  EXPECT_EQ(first->State(), SourceState::Stopped);
  // Exactly one device handle is open: the second source's. Dispose must close it.
  EXPECT_EQ(rig.fake->OpenHandles(), 1);
  slot.Dispose();
  EXPECT_EQ(rig.fake->OpenHandles(), 0);
}

}  // namespace
}  // namespace brenic::engine::capture
