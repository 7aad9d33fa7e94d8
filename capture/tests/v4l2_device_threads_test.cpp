// The device rules the camera code relies on, checked against the fake and, where this machine
// has one, a real capture node (BRENIC_TEST_V4L2 names it, else the first camera listed), so the
// fake cannot drift from the kernel. Then the camera source against the real node, and vivid's
// fault controls when the node is vivid's.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "capture/capture_devices.h"
#include "capture/real_v4l2_io.h"
#include "capture/tests/camera_rig.h"
#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"

namespace brenic::engine::capture {
namespace {

using namespace testing_camera;

// Tests branch on fake: when it is set they must deliver frames themselves, while a real node
// delivers on its own.
struct Device {
  std::shared_ptr<V4l2Io> io;
  std::string path;
  std::shared_ptr<FakeV4l2Device> fake;  // null for a real node
};

// Takes the path in BRENIC_TEST_V4L2 when it is set and non-empty, else the first listed node
// whose Info has no Error; an exception from the listing counts as no node, so callers skip
// instead of failing.
std::optional<Device> RealDevice() {
  auto io = RealV4l2Io::Instance();
  // The path is not checked here; a wrong one shows up later as a negative descriptor from Open.
  if (const char* path = std::getenv("BRENIC_TEST_V4L2"); path && *path) return Device{io, path, nullptr};
  try {
    for (const auto& node : CaptureDevices::Nodes(*io)) {
      if (!node.Info.Error) return Device{io, node.Path, nullptr};
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

constexpr const char* kNoDevice =
    "no V4L2 capture node on this machine (set BRENIC_TEST_V4L2, or load vivid on a kernel with V4L2)";

// One handle on the node, with the buffers it requested mapped; everything given back at the end.
class Handle {
 public:
  // Opened non-blocking, so DQBUF returns EAGAIN instead of waiting; if Open fails fd_ stays
  // negative, tests see it through Fd() and the destructor skips the close.
  Handle(V4l2Io& io, const std::string& path) : io_(io), fd_(io.Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
  // Mappings are released before the descriptor is closed; buffers mapped before a failed
  // RequestBuffers are in maps_ too and are unmapped here.
  ~Handle() {
    for (const auto& [data, length] : maps_) io_.Munmap(data, length);
    if (fd_ >= 0) io_.Close(fd_);
  }
  int Fd() const { return fd_; }
  // Turns the seam's -1-with-errno result into 0 or the errno, so tests compare directly with
  // EBUSY, EINVAL or EAGAIN.
  int Call(unsigned long request, void* arg) { return io_.Ioctl(fd_, request, arg) == 0 ? 0 : errno; }
  // The driver may grant a count other than the one asked, so the loop uses req.count as written
  // back; each buffer is queried, mapped read-only and queued, so STREAMON can follow at once, and
  // the first errno is returned.
  int RequestBuffers(uint32_t count) {
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (const int error = Call(VIDIOC_REQBUFS, &req)) return error;
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b = Buffer(i);
      if (const int error = Call(VIDIOC_QUERYBUF, &b)) return error;
      void* data = io_.Mmap(b.length, PROT_READ, MAP_SHARED, fd_, off_t(b.m.offset));
      if (data == MAP_FAILED) return errno;
      maps_.emplace_back(data, b.length);
      if (const int error = Call(VIDIOC_QBUF, &b)) return error;
    }
    return 0;
  }
  // A zeroed descriptor carrying only the index, type and memory that QUERYBUF, QBUF and DQBUF
  // need; tests rebuild it before each DQBUF because the driver writes into it.
  static v4l2_buffer Buffer(uint32_t index) {
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    return b;
  }

 private:
  V4l2Io& io_;
  const int fd_;
  std::vector<std::pair<void*, size_t>> maps_;
};

// Parameter false runs each test on a fake webcam node; true runs it on a real node, or skips when
// there is none.
class V4l2DeviceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto real = RealDevice();
      if (!real) GTEST_SKIP() << kNoDevice;
      device_ = *real;
      return;
    }
    auto fake = std::make_shared<FakeV4l2Device>();
    // Node 0 here matches Path(0) below and Deliver(0, ...) in Produce.
    fake->AddNode(0, Spec(FakeV4l2Device::UvcWebcam()));
    device_ = Device{fake, fake->Path(0), fake};
  }
  // A real node delivers by itself; the fake is given one frame.
  void Produce() {
    if (device_.fake) {
      // 64 bytes of 0x80 is just a non-empty frame, so the dequeued buffer reports bytesused above
      // zero.
      ASSERT_TRUE(device_.fake->Deliver(0, std::vector<uint8_t>(64, 0x80)));
    }
  }

  Device device_;
};

TEST_P(V4l2DeviceTest, ListsEndWithEinval) {
  Handle h(*device_.io, device_.path);
  ASSERT_GE(h.Fd(), 0);
  v4l2_capability cap{};
  ASSERT_EQ(h.Call(VIDIOC_QUERYCAP, &cap), 0);
  // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node alone; otherwise only
  // capabilities is filled.
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  EXPECT_TRUE(caps & V4L2_CAP_VIDEO_CAPTURE);
  EXPECT_TRUE(caps & V4L2_CAP_STREAMING);
  uint32_t formats = 0;
  for (;; ++formats) {
    // The caps of 256 formats and 4096 sizes turn a list that never ends into a failed test
    // instead of a hang.
    ASSERT_LT(formats, 256u);
    v4l2_fmtdesc f{};
    f.index = formats;
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int error = h.Call(VIDIOC_ENUM_FMT, &f);
    if (error) {
      EXPECT_EQ(error, EINVAL);
      break;
    }
    v4l2_frmsizeenum s{};
    s.pixel_format = f.pixelformat;
    for (;; ++s.index) {
      ASSERT_LT(s.index, 4096u);
      const int size_error = h.Call(VIDIOC_ENUM_FRAMESIZES, &s);
      if (size_error) {
        EXPECT_EQ(size_error, EINVAL);
        // Every format must offer at least one size before its size list ends.
        EXPECT_GT(s.index, 0u);
        break;
      }
      if (s.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
        // A stepwise or continuous range is reported only as entry 0, so one found at a later
        // index fails.
        EXPECT_EQ(s.index, 0u);  // a range is the only entry
      }
    }
  }
  EXPECT_GT(formats, 0u);
}

// The format asked is the current one plus one pixel each way, so the driver may snap it; G_FMT
// must then report exactly what S_FMT wrote back into asked.
TEST_P(V4l2DeviceTest, FormatAndRateSnapAndWriteBack) {
  Handle h(*device_.io, device_.path);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(h.Call(VIDIOC_G_FMT, &f), 0);
  v4l2_format asked = f;
  asked.fmt.pix.width += 1;
  asked.fmt.pix.height += 1;
  asked.fmt.pix.field = V4L2_FIELD_NONE;
  ASSERT_EQ(h.Call(VIDIOC_S_FMT, &asked), 0);
  v4l2_format now{};
  now.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(h.Call(VIDIOC_G_FMT, &now), 0);
  EXPECT_EQ(now.fmt.pix.width, asked.fmt.pix.width);
  EXPECT_EQ(now.fmt.pix.height, asked.fmt.pix.height);
  EXPECT_EQ(now.fmt.pix.pixelformat, asked.fmt.pix.pixelformat);
  EXPECT_GT(now.fmt.pix.sizeimage, 0u);

  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(h.Call(VIDIOC_G_PARM, &p), 0);
  // A node without TIMEPERFRAME has no rate to set, so only the format half is checked.
  if (!(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) GTEST_SKIP() << "the node keeps no rate";
  // Asks for 1/7 s per frame; whatever rate is granted must read back unchanged from G_PARM.
  p.parm.capture.timeperframe = {1, 7};
  ASSERT_EQ(h.Call(VIDIOC_S_PARM, &p), 0);
  const v4l2_fract granted = p.parm.capture.timeperframe;
  EXPECT_GT(granted.numerator, 0u);
  EXPECT_GT(granted.denominator, 0u);
  v4l2_streamparm again{};
  again.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(h.Call(VIDIOC_G_PARM, &again), 0);
  EXPECT_EQ(again.parm.capture.timeperframe.numerator, granted.numerator);
  EXPECT_EQ(again.parm.capture.timeperframe.denominator, granted.denominator);
}

// The owner is held by unique_ptr so it can be closed mid-test, after which the queue must be free
// to the other handle.
TEST_P(V4l2DeviceTest, OneHandleOwnsTheQueue) {
  auto owner = std::make_unique<Handle>(*device_.io, device_.path);
  Handle other(*device_.io, device_.path);
  ASSERT_EQ(owner->RequestBuffers(2), 0);
  // Any handle may still ask and list.
  v4l2_capability cap{};
  EXPECT_EQ(other.Call(VIDIOC_QUERYCAP, &cap), 0);
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(other.Call(VIDIOC_ENUM_FMT, &desc), 0);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(other.Call(VIDIOC_G_FMT, &f), 0);
  // Setting the very format just read still counts as a change and is refused while another handle
  // owns the queue.
  EXPECT_EQ(other.Call(VIDIOC_S_FMT, &f), EBUSY);
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  EXPECT_EQ(other.Call(VIDIOC_REQBUFS, &req), EBUSY);

  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(owner->Call(VIDIOC_STREAMON, &type), 0);
  v4l2_buffer b = Handle::Buffer(0);
  const int early = owner->Call(VIDIOC_DQBUF, &b);  // never blocks
  // A real node may already hold a frame; the fake holds none until Produce delivers one, so it
  // must answer EAGAIN.
  EXPECT_TRUE(early == 0 || early == EAGAIN) << early;
  if (device_.fake) {
    EXPECT_EQ(early, EAGAIN);
  }
  if (early == EAGAIN) {
    Produce();
    // Waits up to 10 s for the descriptor to become readable; on the fake this works because its
    // descriptors are eventfds.
    ASSERT_EQ(platform::WaitFd(owner->Fd(), POLLIN, {}, platform::MonoNowNs() + 10 * platform::kNsPerSecond),
              platform::IoStatus::Done);
    b = Handle::Buffer(0);
    ASSERT_EQ(owner->Call(VIDIOC_DQBUF, &b), 0);
  }
  // b holds whichever buffer came out, the early one or the one after the wait.
  EXPECT_GT(b.bytesused, 0u);
  EXPECT_EQ(owner->Call(VIDIOC_QBUF, &b), 0);
  ASSERT_EQ(owner->Call(VIDIOC_STREAMOFF, &type), 0);
  b = Handle::Buffer(0);
  // Once streaming is off, DQBUF answers EINVAL instead of EAGAIN.
  EXPECT_EQ(owner->Call(VIDIOC_DQBUF, &b), EINVAL);
  // Destroying the owner unmaps its buffers and closes it, which gives the queue up; the other
  // handle may then free buffers with REQBUFS count 0.
  owner.reset();
  req.count = 0;
  EXPECT_EQ(other.Call(VIDIOC_REQBUFS, &req), 0);  // free once the owner is gone
}

INSTANTIATE_TEST_SUITE_P(FakeAndReal, V4l2DeviceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Real" : "Fake"; });

// The camera source on a real node: by its link, frames that move, and a Stop that gives the
// device back.
TEST(RealCameraTest, StreamsByLinkAndGivesTheDeviceBack) {
  const auto device = RealDevice();
  if (!device) GTEST_SKIP() << kNoDevice;
  std::string link;
  for (const auto& node : CaptureDevices::Nodes(*device->io)) {
    // The source opens a camera by its link, not its path, so the test needs the listing to report
    // one for the chosen node.
    if (node.Path == device->path) link = node.Info.Link;
  }
  ASSERT_FALSE(link.empty());
  auto source = std::make_shared<MfWebcamSource>("Camera 1", 99, link, 640, 480, 30);
  source->Start();
  ASSERT_TRUE(Eventually([&] { return source->State() == SourceState::Connected; }))
      << source->LastError().value_or("");
  ASSERT_TRUE(Eventually([&] { return source->Stats()->Received.load() >= 30; }));
  // Frozen below Received - 1 means the pictures change between frames instead of repeating.
  EXPECT_LT(source->Stats()->Frozen.load(), source->Stats()->Received.load() - 1);
  source->Stop();
  // A fresh handle that can request buffers after Stop proves the source has let go of the queue.
  Handle after(*device->io, device->path);
  EXPECT_EQ(after.RequestBuffers(2), 0);
  source->Dispose();
}

// vivid's fault controls, found by name, set from a handle of their own.
class VividTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips unless the chosen node's driver is named exactly vivid, since only that driver has the
    // fault controls used below.
    const auto device = RealDevice();
    if (!device) GTEST_SKIP() << kNoDevice;
    device_ = *device;
    Handle h(*device_.io, device_.path);
    v4l2_capability cap{};
    if (h.Call(VIDIOC_QUERYCAP, &cap) != 0 || std::strcmp(reinterpret_cast<char*>(cap.driver), "vivid") != 0) {
      GTEST_SKIP() << "the capture node is not vivid's";
    }
    for (const auto& node : CaptureDevices::Nodes(*device_.io)) {
      if (node.Path == device_.path) link_ = node.Info.Link;
    }
    // This source is built on the same io as the handles, with explicit Timing values; the fault
    // test expects the 0.5 s no-frame message.
    source_ = std::make_shared<MfWebcamSource>("Camera 1", 0, link_, 640, 480, 30, device_.io,
                                               MfWebcamSource::Timing{200, 500, 3000});
  }
  void TearDown() override {
    // A skipped SetUp leaves source_ null, so Dispose runs only when a source was made.
    if (source_) source_->Dispose();
  }
  // Sets the control named `name` (a button when value is 1).
  void SetControl(const char* name, int32_t value) {
    Handle h(*device_.io, device_.path);
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (h.Call(VIDIOC_QUERYCTRL, &q) == 0) {
      if (std::strcmp(reinterpret_cast<const char*>(q.name), name) == 0) {
        v4l2_control c{q.id, value};
        ASSERT_EQ(h.Call(VIDIOC_S_CTRL, &c), 0) << name;
        return;
      }
      // OR-ing NEXT_CTRL into the id just returned asks for the control after it; the loop ends
      // when QUERYCTRL fails past the last one.
      q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    FAIL() << "no control " << name;
  }
  bool Connected() {
    return Eventually([&] { return source_->State() == SourceState::Connected; });
  }

  Device device_;
  std::string link_;
  std::shared_ptr<MfWebcamSource> source_;
};

TEST_F(VividTest, FaultsShowTheirStateAndPass) {
  source_->Start();
  ASSERT_TRUE(Connected()) << source_->LastError().value_or("");

  SetControl("Inject V4L2_BUF_FLAG_ERROR", 1);
  // Frames flagged as errors are counted as bad while the source stays connected.
  ASSERT_TRUE(Eventually([&] { return source_->BadFrames() > 0; }));
  EXPECT_EQ(source_->State(), SourceState::Connected);

  SetControl("Inject Fatal Streaming Error", 1);
  // A fatal streaming error must show as this LastError text, after which the source must connect
  // again by itself.
  ASSERT_TRUE(Eventually([&] { return source_->LastError() == "device stopped (Error)"; }));
  ASSERT_TRUE(Connected());

  SetControl("Percentage of Dropped Buffers", 100);
  // With every buffer dropped the source reports no frame within 0.5 s; setting the percentage
  // back to 0 lets it reconnect.
  ASSERT_TRUE(Eventually([&] { return source_->LastError() == "read failed: no frame from the camera for 0.5 s"; }));
  SetControl("Percentage of Dropped Buffers", 0);
  ASSERT_TRUE(Connected());

  // While the other handle owns the queue, Start must report the camera in use; once the block
  // closes that handle, the source must connect again.
  source_->Stop();
  {
    Handle other(*device_.io, device_.path);
    ASSERT_EQ(other.RequestBuffers(2), 0);
    source_->Start();
    ASSERT_TRUE(Eventually([&] { return source_->LastError().value_or("").starts_with("camera is in use"); }));
  }
  ASSERT_TRUE(Connected());

  SetControl("Disconnect", 1);
  // After Disconnect a read fails, and the source must reconnect once the node comes back.
  ASSERT_TRUE(Eventually([&] { return source_->LastError().value_or("").starts_with("read failed: "); }));
  ASSERT_TRUE(Connected());  // the node returns once every handle on it has closed
}

}  // namespace
}  // namespace brenic::engine::capture
