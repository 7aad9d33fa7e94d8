// A camera source on the fake V4L2 device, with the helpers the camera tests share: frames in
// the device's layout (padded pitch) and packed as the ring keeps them, feeding frames once the
// source has a buffer queued, and waiting for conditions the capture thread reaches on its own.
#pragma once

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "capture/capture_devices.h"
#include "capture/mf_webcam_source.h"
#include "capture/testing/fake_v4l2_device.h"
#include "capture/testing/test_jpeg.h"
#include "platform/base/tests/eventually.h"
#include "capture/tests/test_pictures.h"
#include "core/frame_lease.h"

namespace brenic::engine::capture::testing_camera {

using testing::FakeNodeSpec;
using testing::FakeSysfs;
using testing::FakeV4l2Device;

using ::brenic::testing::Eventually;

// Waits that never end by themselves: only a cancel can end them.
constexpr int64_t kForever = 3'600'000;

inline MfWebcamSource::Timing Quick() { return {20, kForever, 3000}; }

// Rows of `pitch` bytes (the picture's bytes, then padding 0xEE) for a raw code.
inline std::vector<uint8_t> DeviceFrame(uint32_t fourcc, int w, int h, int pitch, int seed) {
  const int rows = fourcc == V4L2_PIX_FMT_NV12 ? h + h / 2 : h;
  const int stride = fourcc == V4L2_PIX_FMT_NV12 ? w : w * 2;
  std::vector<uint8_t> bytes(size_t(pitch) * rows, 0xEE);
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < stride; ++x) bytes[size_t(r) * pitch + x] = uint8_t(x * 7 + r * 13 + seed);
  return bytes;
}

inline std::vector<uint8_t> Packed(uint32_t fourcc, int w, int h, int pitch, const std::vector<uint8_t>& device) {
  const int rows = fourcc == V4L2_PIX_FMT_NV12 ? h + h / 2 : h;
  const int stride = fourcc == V4L2_PIX_FMT_NV12 ? w : w * 2;
  std::vector<uint8_t> packed;
  for (int r = 0; r < rows; ++r) {
    packed.insert(packed.end(), device.begin() + long(r) * pitch, device.begin() + long(r) * pitch + stride);
  }
  return packed;
}

inline std::vector<uint8_t> Jpeg(int w, int h, int subsamp) { return testing::TestJpeg(w, h, subsamp); }

// A USB camera; cameras on one fake need ports of their own.
inline FakeNodeSpec Spec(std::vector<testing::FakeFormat> formats, std::string serial = "CAM1",
                         std::string port = "3-2.1") {
  FakeNodeSpec spec;
  spec.Formats = std::move(formats);
  spec.Sysfs.Serial = std::move(serial);
  spec.Sysfs.Port = std::move(port);
  return spec;
}

struct Rig {
  std::shared_ptr<FakeV4l2Device> fake = std::make_shared<FakeV4l2Device>();
  std::shared_ptr<MfWebcamSource> source;
  int64_t last_seq = 0;

  ~Rig() {
    if (source) source->Dispose();
  }

  void Make(int32_t index, std::optional<std::string> link, int32_t w, int32_t h, double rate,
            MfWebcamSource::Timing timing = Quick()) {
    source = std::make_shared<MfWebcamSource>("Camera 1", index, std::move(link), w, h, rate, fake, timing);
  }
  // One camera as node 0, opened at once; true when it is Connected.
  bool Connect(const FakeNodeSpec& spec, int32_t w, int32_t h, double rate, MfWebcamSource::Timing timing = Quick()) {
    fake->AddNode(0, spec);
    Make(0, std::nullopt, w, h, rate, timing);
    source->Start();
    return WaitState(SourceState::Connected);
  }
  // The link the camera list gives the node.
  std::string LinkOf(int number) const {
    for (const auto& n : CaptureDevices::Nodes(*fake)) {
      if (n.Path == fake->Path(number)) return n.Info.Link;
    }
    return "";
  }
  bool WaitState(SourceState state) const {
    return Eventually([&] { return source->State() == state; });
  }
  bool WaitError(const std::string& text) const {
    return Eventually([&] { return source->LastError() == text; });
  }
  int64_t Received() const { return source->Stats()->Received.load(); }
  // Delivers one frame once the source has a buffer queued.
  bool Feed(int number, const std::vector<uint8_t>& bytes, uint32_t flags = 0,
            std::optional<uint32_t> bytesused = std::nullopt) {
    return fake->WaitQueued(number, 1) && fake->Deliver(number, bytes, flags, bytesused);
  }
  // Delivers one frame and waits until it is in the ring.
  bool FeedOne(int number, const std::vector<uint8_t>& bytes) {
    const int64_t before = Received();
    return Feed(number, bytes) && Eventually([&] { return Received() > before; });
  }
  // Feeds and waits until the ring has at least `count` frames in all.
  bool FeedUntil(int number, const std::vector<uint8_t>& bytes, int64_t count) {
    return Eventually([&] {
      if (Received() >= count) return true;
      if (fake->QueuedBuffers(number) > 0) fake->Deliver(number, bytes);
      return Received() >= count;
    });
  }
  // The newest frame's bytes since the last call; empty when none.
  std::vector<uint8_t> Latest() {
    auto lease = FrameLease::TryAcquireLatest(source->Ring(), last_seq);
    if (!lease) return {};
    last_seq = lease.View().Seq;
    return {lease.View().Data, lease.View().Data + lease.View().Format.BufferSize()};
  }
};

}  // namespace brenic::engine::capture::testing_camera
