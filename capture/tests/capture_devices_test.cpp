/*
 * Tests camera listing against the fake V4L2 device and its fake sysfs tree. It covers how ShortId
 * reads a vendor and product id out of a link, and which nodes List keeps along with the records
 * and links it builds. It also covers what happens when the video4linux class folder is missing or
 * unreadable, and the mode strings List gathers when asked for them. Each test builds its own
 * FakeV4l2Device, adds nodes from specs, and checks that listing leaves no handle open.
 */
#include "capture/capture_devices.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <filesystem>
#include <fstream>

#include "capture/testing/fake_v4l2_device.h"

namespace brenic::engine::capture {
namespace {

using testing::FakeNodeSpec;
using testing::FakeSysfs;
using testing::FakeV4l2Device;
using ::testing::ElementsAre;

// The rule these cases show: vid_ and pid_ match in any case, each takes exactly four hex digits,
// the result is upper-cased, and the first pair wins. Two or five digits, non-hex digits, a
// non-USB link and empty text all give empty text.
TEST(CaptureDevicesTest, ShortIdTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"usb#vid_1a2b&pid_3c4d&mi_00#abc#video-index0", "USB 1A2B:3C4D"},
      {"\\\\?\\USB#VID_046D&PID_085E&MI_00#7&1", "USB 046D:085E"},
      {"x VId_aBcD&PiD_0f0F y", "USB ABCD:0F0F"},
      {"vid_1111&pid_2222 vid_3333&pid_4444", "USB 1111:2222"},
      {"vid_12&pid_3456", ""},
      {"vid_12345&pid_6789", ""},
      {"vid_zzzz&pid_1234", ""},
      {"v4l2#platform/vivid.0#video-index0", ""},
      {"", ""},
  };
  for (const auto& [link, id] : cases) EXPECT_EQ(CaptureDevices::ShortId(link), id) << link;
}

// A capture node with one YUYV 640x480 mode at interval 1/30, that is 30 frames a second. Tests
// change its card, caps and sysfs fields.
FakeNodeSpec Camera(std::string card = "HD Pro Webcam C920") {
  FakeNodeSpec spec;
  spec.Card = std::move(card);
  spec.Formats = {FakeV4l2Device::Single(V4L2_PIX_FMT_YUYV, 640, 480, 1, 30)};
  return spec;
}

TEST(CaptureDevicesTest, SysfsTreesGiveRecordsAndLinks) {
  FakeV4l2Device fake;
  // A UVC camera: its capture node and its metadata node, with a serial.
  auto uvc = Camera();
  uvc.Sysfs.Serial = "A1B2C3D4";
  uvc.Sysfs.Port = "1-4";
  fake.AddNode(0, uvc);
  // The metadata node copies the camera's sysfs, keeping the same serial and port, but has only
  // META_CAPTURE caps and interface index 1. It does not appear in the list.
  auto meta = uvc;
  meta.Caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  meta.Sysfs.Index = 1;
  fake.AddNode(1, meta);
  // Without a serial, on port 3-2.1 (a hostile product text cannot change the link's shape).
  auto port = Camera("  USB Video  ");
  port.Sysfs.Vid = "534D";
  // Only the four leading hex digits reach the link and the short id, as the expected record "USB
  // 534D:2109" shows. The card text also comes back with its surrounding spaces trimmed.
  port.Sysfs.Pid = "2109://x";
  fake.AddNode(2, port);
  // Output and codec nodes are left out.
  auto output = Camera("out");
  output.Caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
  output.Sysfs.Kind = FakeSysfs::Bus::Virtual;
  fake.AddNode(3, output);
  auto m2m = Camera("codec");
  m2m.Caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING;
  m2m.Sysfs.Kind = FakeSysfs::Bus::Platform;
  m2m.Sysfs.DevicePath = "platform/codec.0";
  fake.AddNode(4, m2m);
  // A platform device (vivid), without V4L2_CAP_DEVICE_CAPS and without a card name; sorted by
  // number, video10 after video2.
  auto vivid = Camera("");
  // The expected list gives this nameless node the name "camera" and a link built from its
  // platform path.
  vivid.DeviceCaps = false;
  vivid.Sysfs.Kind = FakeSysfs::Bus::Platform;
  fake.AddNode(10, vivid);
  // A virtual node (a loopback device) without a uevent file.
  auto loopback = Camera("Dummy video device (0x0000)");
  loopback.Sysfs.Kind = FakeSysfs::Bus::Virtual;
  loopback.Sysfs.HasUevent = false;
  // Without a uevent file the link falls back to the virtual class path, v4l2#virtual/video5.
  fake.AddNode(5, loopback);
  // Capture nodes that refuse to open: the first node of a device is listed with the reason, a
  // later one left out.
  auto denied = Camera("Locked Cam");
  denied.OpenErrno = EACCES;
  denied.Sysfs.Kind = FakeSysfs::Bus::Platform;
  denied.Sysfs.DevicePath = "platform/locked.0";
  // Node 7 is listed with the open error as its text. Node 8, interface index 1 of the second
  // device, is dropped.
  fake.AddNode(7, denied);
  denied.Sysfs.Index = 1;
  denied.Sysfs.DevicePath = "platform/locked.1";
  fake.AddNode(8, denied);

  // false skips reading modes, so every record's Modes is empty.
  const auto list = CaptureDevices::List(fake, false);
  // Nodes are visited as 0, 2, 5, 7, 10 and the records are numbered 0..4 in that order. Nodes 1,
  // 3, 4 and 8 are dropped.
  std::vector<CaptureDeviceInfo> expected = {
      {0, "HD Pro Webcam C920", "USB 046D:085E", {}, std::nullopt, "usb#vid_046d&pid_085e&mi_00#A1B2C3D4#video-index0"},
      {1, "USB Video", "USB 534D:2109", {}, std::nullopt, "usb#vid_534d&pid_2109&mi_00#port-3-2.1#video-index0"},
      {2, "Dummy video device (0x0000)", "", {}, std::nullopt, "v4l2#virtual/video5#video-index0"},
      {3, "Locked Cam", "", {}, "cannot open /dev/video7: Permission denied", "v4l2#platform/locked.0#video-index0"},
      {4, "camera", "", {}, std::nullopt, "v4l2#platform/vivid.0#video-index0"},
  };
  EXPECT_EQ(list, expected);
  for (const auto& d : list) EXPECT_EQ(d.Link.find("://"), std::string::npos);
  // Listing opens each capture node and must close every one of them.
  EXPECT_EQ(fake.OpenHandles(), 0);

  // Nodes gives the same five nodes in the same order. video10 coming last shows the sort is
  // numeric, since text order would put it before video2.
  const auto nodes = CaptureDevices::Nodes(fake);
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[4].Path, "/dev/video10");
  EXPECT_EQ(nodes[2].Path, "/dev/video5");
}

TEST(CaptureDevicesTest, NoCameraFolderIsAnEmptyListAndAnUnreadableOneThrows) {
  FakeV4l2Device fake;
  // With no class/video4linux folder at all, the list is empty rather than an error.
  EXPECT_TRUE(CaptureDevices::List(fake, true).empty());
  const auto folder = std::filesystem::path(fake.SysfsRoot()) / "class";
  std::filesystem::create_directories(folder);
  // A regular file where the folder should be makes List throw std::system_error.
  std::ofstream(folder / "video4linux") << "not a folder";
  EXPECT_THROW(CaptureDevices::List(fake, false), std::system_error);
}

TEST(CaptureDevicesTest, ModesAreListedOnceWithTheirRates) {
  FakeV4l2Device fake;
  auto spec = Camera();
  // Intervals 333333/10000000, 1001/30000 and 2/15 come out as 30, 29.97 and 7.5. The second YUYV
  // 640x480@30 duplicates the first and is listed once.
  spec.Formats = {FakeV4l2Device::Single(V4L2_PIX_FMT_YUYV, 640, 480, 333333, 10000000),
                  FakeV4l2Device::Single(V4L2_PIX_FMT_MJPEG, 1920, 1080, 1001, 30000),
                  FakeV4l2Device::Single(V4L2_PIX_FMT_NV12, 320, 240, 2, 15),
                  FakeV4l2Device::Single(V4L2_PIX_FMT_YUYV, 640, 480, 1, 30)};
  fake.AddNode(0, spec);
  auto broken = Camera("broken");
  broken.Formats = FakeV4l2Device::UvcWebcam();
  broken.Sysfs.Serial = "B";
  fake.AddNode(1, broken);
  // A frame-interval call on node 1 fails with EIO partway. Its record keeps the two modes read
  // before the failure, plus the error text.
  fake.FailNext(1, VIDIOC_ENUM_FRAMEINTERVALS, EIO, 1, 2);
  fake.AddNode(2, Camera("third"));

  // Another handle streaming on the first camera does not keep it from being listed.
  FakeV4l2Device& io = fake;
  // A second handle requests buffers and starts streaming on node 0. List still opens the node and
  // reads its modes.
  const int owner = io.Open(fake.Path(0), O_RDWR);
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(io.Ioctl(owner, VIDIOC_REQBUFS, &req), 0);
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(io.Ioctl(owner, VIDIOC_STREAMON, &type), 0);

  const auto list = CaptureDevices::List(fake, true);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_THAT(list[0].Modes, ElementsAre("YUY2 640x480@30", "MJPG 1920x1080@29.97", "NV12 320x240@7.5"));
  EXPECT_EQ(list[0].Error, std::nullopt);
  EXPECT_THAT(list[1].Modes, ElementsAre("YUY2 640x480@30", "YUY2 640x480@24"));
  EXPECT_EQ(list[1].Error, "VIDIOC_ENUM_FRAMEINTERVALS: Input/output error");
  EXPECT_THAT(list[2].Modes, ElementsAre("YUY2 640x480@30"));
  // Without modes requested, the same camera has an empty Modes list.
  EXPECT_TRUE(CaptureDevices::List(fake, false)[0].Modes.empty());
  io.Close(owner);
  // Once the outside handle is closed, none of List's own handles may remain open.
  EXPECT_EQ(fake.OpenHandles(), 0);
}

}  // namespace
}  // namespace brenic::engine::capture
