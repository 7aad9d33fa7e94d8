/*
 * Tests DeviceMode::Choose, which picks a camera mode for a wished size and rate. It also covers
 * the MF name and rank helpers, mode texts, and MF::NativeTypes reading a fake V4L2 node's modes.
 * That last part includes stepwise ranges narrowed by a wish and a listing cut short by a failing
 * ioctl.
 */
#include "capture/device_mode.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <vector>

#include "capture/mf.h"
#include "capture/testing/fake_v4l2_device.h"
#include "capture/v4l2_error.h"
#include "capture/v4l2_fd.h"

namespace brenic::engine::capture {
namespace {

using testing::FakeNodeSpec;
using testing::FakeV4l2Device;

constexpr uint32_t NV12 = V4L2_PIX_FMT_NV12, YUYV = V4L2_PIX_FMT_YUYV, MJPG = V4L2_PIX_FMT_MJPEG,
                   H264 = V4L2_PIX_FMT_H264, UYVY = V4L2_PIX_FMT_UYVY;

// Sets each mode's Index to its position, as a list read from a camera would have it.
std::vector<DeviceMode> Modes(std::vector<DeviceMode> modes) {
  for (size_t i = 0; i < modes.size(); ++i) modes[i].Index = int32_t(i);
  return modes;
}

TEST(DeviceModeTest, ChoiceTable) {
  struct Case {
    const char* what;
    std::vector<DeviceMode> modes;
    int32_t w, h;
    double rate;
    int expected;  // index into modes, -1 for none
  };
  const std::vector<Case> cases = {
      {"exact size: lowest rank wins over a faster MJPEG",
       Modes({{NV12, 1920, 1080, 30}, {YUYV, 1920, 1080, 30}, {MJPG, 1920, 1080, 60}}), 1920, 1080, 30, 0},
      {"exact size: same rank, the lowest sufficient rate",
       Modes({{MJPG, 1920, 1080, 60}, {MJPG, 1920, 1080, 30}, {MJPG, 1920, 1080, 25}}), 1920, 1080, 30, 1},
      {"exact size: 29.5 is enough for 30", Modes({{YUYV, 1280, 720, 29.5}, {YUYV, 640, 480, 30}}), 1280, 720, 30,
       0},
      {"smaller sizes at the rate: largest area first (pass 2)",
       Modes({{YUYV, 1280, 720, 10}, {MJPG, 1280, 720, 60}}), 1920, 1080, 60, 1},
      {"pass 2 ties on area: lowest rank", Modes({{MJPG, 1280, 720, 60}, {NV12, 1280, 720, 60}}), 1920, 1080, 60,
       1},
      {"pass 2 prefers area over rank", Modes({{NV12, 640, 480, 60}, {MJPG, 1280, 720, 60}}), 1920, 1080, 60, 1},
      {"nothing fast enough: largest area, then highest rate (pass 3)",
       Modes({{YUYV, 1280, 720, 5}, {YUYV, 1280, 720, 10}, {NV12, 640, 480, 10}}), 1920, 1080, 60, 1},
      {"pass 3 ties on area and rate: lowest rank",
       Modes({{MJPG, 1280, 720, 10}, {YUYV, 1280, 720, 10}}), 1920, 1080, 60, 1},
      {"everything larger: smallest, fastest mode (pass 4)",
       Modes({{MJPG, 1920, 1080, 30}, {YUYV, 1280, 720, 10}, {MJPG, 1280, 720, 60}}), 640, 360, 30, 2},
      {"unusable modes are never chosen",
       Modes({{H264, 1920, 1080, 30}, {UYVY, 1920, 1080, 30}, {YUYV, 0, 0, 30}, {YUYV, 320, 240, 30}}), 1920,
       1080, 30, 3},
      {"first of equal modes", Modes({{YUYV, 640, 480, 30}, {YUYV, 640, 480, 30}}), 640, 480, 30, 0},
      {"only H264: none", Modes({{H264, 1920, 1080, 30}}), 1920, 1080, 30, -1},
      {"no modes: none", {}, 1920, 1080, 30, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is either a chosen mode or nullopt, which is what an expected value of -1 asks
    // for.
    const auto chosen = DeviceMode::Choose(c.modes, c.w, c.h, c.rate);
    if (c.expected < 0) {
      EXPECT_FALSE(chosen.has_value());
    } else {
      ASSERT_TRUE(chosen.has_value());
      // The chosen mode must equal the entry at the expected position.
      EXPECT_EQ(*chosen, c.modes[size_t(c.expected)]);
    }
  }
}

TEST(DeviceModeTest, NamesTextsAndTheNoFormatList) {
  EXPECT_EQ(MF::SubtypeName(NV12), "NV12");
  EXPECT_EQ(MF::SubtypeName(YUYV), "YUY2");
  EXPECT_EQ(MF::SubtypeName(UYVY), "UYVY");
  EXPECT_EQ(MF::SubtypeName(MJPG), "MJPG");
  // V4L2's JPEG and MJPEG codes share the name MJPG, and JPEG ranks 2.
  EXPECT_EQ(MF::SubtypeName(V4L2_PIX_FMT_JPEG), "MJPG");
  EXPECT_EQ(MF::SubtypeName(H264), "H264");
  EXPECT_EQ(MF::SubtypeName(V4L2_PIX_FMT_HEVC), "HEVC");
  EXPECT_EQ(MF::SubtypeName(V4L2_PIX_FMT_XBGR32), "RGB32");
  // Both 32-bit BGR layouts are named RGB32.
  EXPECT_EQ(MF::SubtypeName(V4L2_PIX_FMT_BGR32), "RGB32");
  // A code without a short name comes out as this long text.
  EXPECT_EQ(MF::SubtypeName(V4L2_PIX_FMT_YUV420), "32315559-0000-0010-8000-00aa00389b71");
  EXPECT_EQ(MF::Rank(V4L2_PIX_FMT_JPEG), 2);
  EXPECT_EQ(MF::Rank(UYVY), 3);

  // Text(2) rounds to at most two decimals and drops trailing zeros: 30000/1001 = 29.97002...
  // gives 29.97, and 7.5 stays 7.5.
  EXPECT_EQ((DeviceMode{MJPG, 1920, 1080, 30000.0 / 1001}).Text(2), "MJPG 1920x1080@29.97");
  EXPECT_EQ((DeviceMode{YUYV, 640, 480, 7.5}).Text(2), "YUY2 640x480@7.5");

  const std::vector<DeviceMode> h264 = {{H264, 1920, 1080, 30000.0 / 1001},
                                        {H264, 1920, 1080, 29.97},
                                        {UYVY, 1280, 720, 7.5},
                                        {H264, 1280, 720, 30}};
  // The two H264 1920x1080 modes near 30 print alike and appear once. Entries keep the order they
  // were first seen.
  EXPECT_EQ(DeviceMode::NoFormatText(h264),
            "the camera offers no picture format the program can use: H264 1920x1080@30, UYVY 1280x720@7.5, "
            "H264 1280x720@30");
}

// The flat list read from a camera: every format, size and rate, with the rates as the driver's
// intervals give them, and stepped ranges as their ends plus the wished values they hold.
TEST(DeviceModeTest, NativeTypesReadTheCamerasLists) {
  FakeV4l2Device fake;
  FakeNodeSpec spec;
  spec.Formats = {FakeV4l2Device::Single(YUYV, 640, 480, 333333, 10000000),
                  FakeV4l2Device::Single(MJPG, 1280, 720, 1001, 30000),
                  FakeV4l2Device::Single(NV12, 320, 240, 2, 15),
                  FakeV4l2Device::Single(H264, 1920, 1080, 0, 1)};
  fake.AddNode(0, spec);
  spec.Formats = FakeV4l2Device::Stepwise();
  fake.AddNode(1, spec);

  // Opens the node read-only and returns what NativeTypes appended for it, with or without a wish.
  const auto read = [&](int node, std::optional<MF::Wish> wish) {
    V4l2Fd fd(fake, fake.Open(fake.Path(node), O_RDONLY));
    std::vector<DeviceMode> modes;
    MF::NativeTypes(fake, fd.Get(), modes, wish);
    return modes;
  };
  const auto discrete = read(0, std::nullopt);
  ASSERT_EQ(discrete.size(), 4u);
  EXPECT_EQ(discrete[0].Text(2), "YUY2 640x480@30");
  EXPECT_EQ(discrete[1].Text(2), "MJPG 1280x720@29.97");
  EXPECT_EQ(discrete[2].Text(2), "NV12 320x240@7.5");
  EXPECT_EQ(discrete[3].Rate, 0);  // a zero numerator names no rate
  // Each read mode's Index is its position in the list.
  for (size_t i = 0; i < discrete.size(); ++i) EXPECT_EQ(discrete[i].Index, int32_t(i));

  std::vector<std::string> texts;
  for (const auto& m : read(1, std::nullopt)) texts.push_back(m.Text(2));
  // Without a wish, a stepwise range gives only its corners: each end size at each end rate,
  // formats in device order.
  EXPECT_THAT(texts, ::testing::ElementsAre("YUY2 16x16@60", "YUY2 16x16@1", "YUY2 3840x2160@60", "YUY2 3840x2160@1",
                                            "NV12 16x16@60", "NV12 16x16@1", "NV12 3840x2160@60",
                                            "NV12 3840x2160@1"));
  // A wished 1280x720@25 lies on both steps; 1281 lines do not.
  texts.clear();
  // A wish that lies on the steps adds the wished size at the wished rate. It also adds the wished
  // rate at the end sizes.
  for (const auto& m : read(1, MF::Wish{1280, 720, 25})) texts.push_back(m.Text(2));
  EXPECT_THAT(texts, ::testing::Contains("NV12 1280x720@25"));
  EXPECT_THAT(texts, ::testing::Contains("YUY2 16x16@25"));
  texts.clear();
  for (const auto& m : read(1, MF::Wish{1280, 721, 29.97})) texts.push_back(m.Text(2));
  EXPECT_THAT(texts, ::testing::Not(::testing::Contains(::testing::HasSubstr("1280x721"))));
  // Neither the 721-line size nor the 29.97 rate lies on the steps, so neither is added.
  EXPECT_THAT(texts, ::testing::Not(::testing::Contains(::testing::HasSubstr("@29.97"))));
}

TEST(DeviceModeTest, NativeTypesKeepWhatWasReadWhenACallFails) {
  FakeV4l2Device fake;
  FakeNodeSpec spec;
  spec.Formats = FakeV4l2Device::UvcWebcam();
  fake.AddNode(0, spec);
  // A frame-interval call on node 0 fails with ENODEV partway through the listing.
  fake.FailNext(0, VIDIOC_ENUM_FRAMEINTERVALS, ENODEV, 1, 3);
  V4l2Fd fd(fake, fake.Open(fake.Path(0), O_RDONLY));
  std::vector<DeviceMode> modes;
  try {
    MF::NativeTypes(fake, fd.Get(), modes);
    FAIL() << "no error";
  } catch (const V4l2Error& e) {
    // V4l2Error gives the ioctl name with the errno text, and keeps the errno itself.
    EXPECT_STREQ(e.what(), "VIDIOC_ENUM_FRAMEINTERVALS: No such device");
    EXPECT_EQ(e.Errno(), ENODEV);
  }
  EXPECT_EQ(modes.size(), 3u);  // the first three rates of the first size
}

}  // namespace
}  // namespace brenic::engine::capture
