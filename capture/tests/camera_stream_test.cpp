/*
 * Checks that CameraStream::Read recovers when copying a frame into the ring throws. FailingRing
 * makes its first buffer allocation throw std::bad_alloc and every later one succeed. The test
 * then expects all four device buffers queued again, the next frame read through intact, and no
 * handles or mappings left once the stream closes.
 */
#include "capture/camera_stream.h"

#include <gtest/gtest.h>

#include <new>

#include "capture/tests/camera_rig.h"

namespace brenic::engine::capture {
namespace {

using namespace testing_camera;

// A ring whose next buffer allocation fails.
class FailingRing final : public FrameRing {
 public:
  FailingRing() : FrameRing(4, nullptr) {}
  bool fail = true;

 protected:
  uint8_t* AllocateBuffer(size_t bytes) override {
    // std::exchange clears the flag as it reads it, so exactly one allocation throws.
    if (std::exchange(fail, false)) throw std::bad_alloc();
    return FrameRing::AllocateBuffer(bytes);
  }
};

// A frame that fails half-way leaves neither the ring's write nor the device's buffer behind: the
// next frame goes through.
TEST(CameraStreamTest, AFailedWriteLeavesRingAndQueueUsable) {
  FakeV4l2Device fake_device;
  // The no-op deleter leaves ownership with the stack object, which outlives the stream.
  auto fake = std::shared_ptr<FakeV4l2Device>(&fake_device, [](FakeV4l2Device*) {});
  fake->AddNode(0, Spec({FakeV4l2Device::Single(V4L2_PIX_FMT_YUYV, 64, 48, 1, 30)}));
  auto stream = CameraStream::Open(fake, fake->Path(0), {64, 48, 30});
  FailingRing ring;
  platform::CancelSource cancel;
  // YUYV at width 64 is 128 bytes a row, so a pitch of 128 means no padding. The device frame is
  // therefore byte for byte what the ring should hold.
  const auto frame = DeviceFrame(V4L2_PIX_FMT_YUYV, 64, 48, 128, 1);
  ASSERT_TRUE(fake->Deliver(0, frame));
  EXPECT_THROW(stream->Read(ring, cancel, 0), std::bad_alloc);
  EXPECT_EQ(fake->QueuedBuffers(0), 4);
  ASSERT_TRUE(fake->Deliver(0, frame));
  EXPECT_EQ(stream->Read(ring, cancel, 0).What, CameraStream::Outcome::Frame);
  FrameView view;
  ASSERT_TRUE(ring.TryAcquireLatest(0, view));
  EXPECT_EQ(std::vector<uint8_t>(view.Data, view.Data + view.Format.BufferSize()), frame);
  ring.Release(view);
  // Closing the stream must release its handle and its buffer mappings.
  stream.reset();
  EXPECT_EQ(fake->OpenHandles(), 0);
  EXPECT_EQ(fake->Mappings(), 0);
}

}  // namespace
}  // namespace brenic::engine::capture
