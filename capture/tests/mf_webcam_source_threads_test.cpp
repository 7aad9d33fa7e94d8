/*
 * Tests the webcam source against a fake V4L2 device, through the Rig helper and its fake. Each
 * test adds fake nodes with a format spec, makes the source from an index or a link, a size, a
 * rate and an optional timing triple, then starts it. It then waits for a state or an error text
 * while feeding frames through the fake. Because the source runs its own thread, most checks poll
 * with Eventually, and every Stop is followed by checks that no handle or mapping is left.
 */
#include "capture/mf_webcam_source.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "capture/mf.h"
#include "capture/mjpeg_nv12_decoder.h"
#include "capture/tests/camera_rig.h"
#include "core/mono_clock.h"

namespace brenic::engine::capture {
namespace {

using namespace testing_camera;
using ::testing::HasSubstr;

// Short aliases for the V4L2 fourccs that the case tables use.
constexpr uint32_t YUYV = V4L2_PIX_FMT_YUYV, NV12 = V4L2_PIX_FMT_NV12, MJPG = V4L2_PIX_FMT_MJPEG;

// PitchPadding makes the fake's rows wider than the packed picture, so the source must drop the
// extra bytes of each row for Latest to equal Packed. Each case is also fed three different
// frames.
TEST(MfWebcamSourceTest, FramesEqualThePackedPictureWhateverThePitch) {
  struct Case {
    uint32_t fourcc;
    uint32_t padding;
  };
  for (const Case& c : {Case{YUYV, 0}, Case{YUYV, 64}, Case{NV12, 0}, Case{NV12, 32}}) {
    SCOPED_TRACE(::testing::Message() << MF::SubtypeName(c.fourcc) << " padding " << c.padding);
    Rig rig;
    auto spec = Spec({FakeV4l2Device::Single(c.fourcc, 640, 480, 1, 30)});
    spec.PitchPadding = c.padding;
    rig.fake->AddNode(0, spec);
    rig.Make(0, std::nullopt, 640, 480, 30);
    rig.source->Start();
    ASSERT_TRUE(rig.WaitState(SourceState::Connected));
    // The pitch is read back from the fake after connecting, because the padding makes
    // bytesperline larger than the packed row, for example 1280 + 64 bytes for YUY2 at 640 wide.
    const int pitch = int(rig.fake->CurrentFormat(0).bytesperline);
    for (int i = 1; i <= 3; ++i) {
      const auto device = DeviceFrame(c.fourcc, 640, 480, pitch, i);
      ASSERT_TRUE(rig.FeedOne(0, device));
      EXPECT_EQ(rig.Latest(), Packed(c.fourcc, 640, 480, pitch, device));
    }
    const VideoFormat f = rig.source->Format();
    // The raw YUV modes report limited-range BT.601 at this size, and the native mode names the
    // fourcc with the granted size and rate.
    EXPECT_EQ(f.Pixel, c.fourcc == NV12 ? PixelFormat::Nv12 : PixelFormat::Yuy2);
    EXPECT_EQ(f.Matrix, ColorMatrix::Bt601);
    EXPECT_FALSE(f.FullRange);
    EXPECT_EQ(rig.source->NativeMode(), MF::SubtypeName(c.fourcc) + " 640x480@30");
  }
}

// The expected frame is decoded by a separate MjpegNv12Decoder from the same bytes, so the
// source's frame must match it byte for byte: 320 * 240 * 3 / 2 = 115200 bytes. Unlike the raw
// modes, the format reads full range.
TEST(MfWebcamSourceTest, MjpegIsDecodedToFullRangeBt601Nv12) {
  Rig rig;
  ASSERT_TRUE(rig.Connect(Spec({FakeV4l2Device::Single(MJPG, 320, 240, 1, 30)}), 320, 240, 30));
  const auto jpeg = Jpeg(320, 240, TJSAMP_422);
  ASSERT_TRUE(rig.FeedOne(0, jpeg));
  std::vector<uint8_t> expected(320 * 240 * 3 / 2);
  MjpegNv12Decoder decoder;
  ASSERT_EQ(decoder.Decode(jpeg, expected.data(), 320, 240), MjpegNv12Decoder::Result::Ok);
  EXPECT_EQ(rig.Latest(), expected);
  const VideoFormat f = rig.source->Format();
  EXPECT_EQ(f.Pixel, PixelFormat::Nv12);
  EXPECT_EQ(f.Matrix, ColorMatrix::Bt601);
  EXPECT_TRUE(f.FullRange);
  EXPECT_EQ(rig.source->NativeMode(), "MJPG 320x240@30");
}

// The mode, the rate asked of the device and the one it grants, and the matrix.
TEST(MfWebcamSourceTest, ModeRateAndMatrixFollowTheCamera) {
  // asked is the frame interval passed to the device, in seconds per frame (1/25 for 25 fps), fps
  // is the rate the source reports once it is granted, and native is the mode text.
  struct Case {
    const char* what;
    std::vector<testing::FakeFormat> formats;
    int w, h;
    double rate;
    v4l2_fract asked;
    const char* native;
    Rational fps;
    ColorMatrix matrix;
  };
  // The 720-line and 719-line cases ask for the same size, and only the height the device grants
  // differs, so the matrix follows the granted height. A 29.97 request becomes the interval
  // 1001/30000, and the dongle then grants 30.
  const std::vector<Case> cases = {
      {"60 asked of a 30 mode runs at 30", {FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}, 640, 480, 60, {1, 30},
       "YUY2 640x480@30", {30, 1}, ColorMatrix::Bt601},
      {"25 is asked of a 30-only mode, which grants 30", {FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}, 640, 480,
       25, {1, 25}, "YUY2 640x480@30", {30, 1}, ColorMatrix::Bt601},
      {"29.97 is asked as 1001/30000", FakeV4l2Device::HdmiDongle(), 1920, 1080, 29.97, {1001, 30000},
       "MJPG 1920x1080@30", {30, 1}, ColorMatrix::Bt601},
      {"25 granted where the camera has it", FakeV4l2Device::HdmiDongle(), 1920, 1080, 25, {1, 25},
       "MJPG 1920x1080@25", {25, 1}, ColorMatrix::Bt601},
      {"720 lines: BT.709", {FakeV4l2Device::Single(YUYV, 1280, 720, 1, 30)}, 1280, 720, 30, {1, 30},
       "YUY2 1280x720@30", {30, 1}, ColorMatrix::Bt709},
      {"719 lines: BT.601", {FakeV4l2Device::Single(YUYV, 1280, 719, 1, 30)}, 1280, 720, 30, {1, 30},
       "YUY2 1280x719@30", {30, 1}, ColorMatrix::Bt601},
      {"1080p60 asked of the webcam: its fastest 1080p", FakeV4l2Device::UvcWebcam(), 1920, 1080, 60, {1, 30},
       "MJPG 1920x1080@30", {30, 1}, ColorMatrix::Bt601},
      {"a stepped device offers the asked size and rate", FakeV4l2Device::Stepwise(), 1280, 720, 25, {1, 25},
       "NV12 1280x720@25", {25, 1}, ColorMatrix::Bt709},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake->AddNode(0, Spec(c.formats));
    rig.Make(0, std::nullopt, c.w, c.h, c.rate);
    rig.source->Start();
    ASSERT_TRUE(rig.WaitState(SourceState::Connected));
    EXPECT_EQ(rig.fake->AskedInterval(0).numerator, c.asked.numerator);
    EXPECT_EQ(rig.fake->AskedInterval(0).denominator, c.asked.denominator);
    EXPECT_EQ(rig.source->NativeMode(), c.native);
    EXPECT_EQ(rig.source->Format().Fps, c.fps);
    EXPECT_EQ(rig.source->Format().Matrix, c.matrix);
  }
}

// Builds an H264 mode that offers two intervals, and the expected failure text below lists it
// once, as @30.
testing::FakeFormat H264At30And2997() {
  auto format = FakeV4l2Device::Single(V4L2_PIX_FMT_H264, 1920, 1080, 1, 30);
  format.Sizes[0].Intervals.push_back({1001, 30000});  // "29.97" reads "30" with one decimal
  return format;
}

TEST(MfWebcamSourceTest, OpenFailuresShowTheirTextAndRetry) {
  struct Case {
    const char* what;
    std::vector<testing::FakeFormat> formats;
    uint32_t substitute;
    int32_t index;
    const char* text;
  };
  // UYVY with the interval 2/15 shows as @7.5 in the text. SubstituteFourcc makes the fake answer
  // the format request with another code, and index 3 has no node behind it.
  const std::vector<Case> cases = {
      {"only H264 (and UYVY, which stays unusable)",
       {H264At30And2997(), FakeV4l2Device::Single(V4L2_PIX_FMT_UYVY, 1280, 720, 2, 15)},
       0, 0,
       "the camera offers no picture format the program can use: H264 1920x1080@30, UYVY 1280x720@7.5"},
      {"another code answered", {FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}, V4L2_PIX_FMT_UYVY, 0,
       "the camera refused YUY2 640x480@30"},
      {"no camera at the index", {FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}, 0, 3, "no capture device #3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto spec = Spec(c.formats);
    spec.SubstituteFourcc = c.substitute;
    rig.fake->AddNode(0, spec);
    rig.Make(c.index, std::nullopt, 1920, 1080, 30);
    rig.source->Start();
    // On a timeout, the message streams the error the source did show, or "none".
    ASSERT_TRUE(rig.WaitError(c.text)) << rig.source->LastError().value_or("none");
    // The text is published just before the state (so whoever sees Error finds its reason):
    // seeing the text first, the state may still read Starting for a moment.
    EXPECT_TRUE(Eventually([&] {
      return rig.source->State() == SourceState::Error && rig.source->LastError() == c.text;
    }));
    // It keeps trying, and closes what it opened each time.
    const int opens = rig.fake->Opens(0);
    ASSERT_TRUE(Eventually([&] { return rig.fake->Opens(0) > opens + 2; }));
    rig.source->Stop();
    // Once stopped, the failed attempts must have closed every handle and unmapped every buffer.
    EXPECT_EQ(rig.fake->OpenHandles(), 0);
    EXPECT_EQ(rig.fake->Mappings(), 0);
  }
}

// EBUSY from the device, at whichever step, reads as a camera held elsewhere; the camera comes
// back by itself once free.
TEST(MfWebcamSourceTest, BusyCameraIsShownAsInUseUntilFree) {
  struct Case {
    unsigned long request;
    const char* call;
  };
  // FailNext makes the fake fail only the next call of that request with EBUSY, so the retry
  // connects. LastError then still holds the busy text of the failed attempt.
  for (const Case& c : {Case{VIDIOC_S_FMT, "VIDIOC_S_FMT"}, Case{VIDIOC_S_PARM, "VIDIOC_S_PARM"},
                        Case{VIDIOC_REQBUFS, "VIDIOC_REQBUFS"}, Case{VIDIOC_STREAMON, "VIDIOC_STREAMON"}}) {
    SCOPED_TRACE(c.call);
    Rig rig;
    rig.fake->AddNode(0, Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}));
    rig.fake->FailNext(0, c.request, EBUSY);
    rig.Make(0, std::nullopt, 640, 480, 30);
    rig.source->Start();
    ASSERT_TRUE(rig.WaitState(SourceState::Connected));
    EXPECT_EQ(rig.source->LastError(),
              std::string("camera is in use by another application (") + c.call + ": Device or resource busy)");
    EXPECT_EQ(rig.fake->OpenHandles(), 1);  // the failed attempt closed its handle
  }
  // Held by another program's handle, which owns the queue.
  Rig rig;
  rig.fake->AddNode(0, Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}));
  V4l2Io& io = *rig.fake;
  const int other = io.Open(rig.fake->Path(0), O_RDWR);
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(io.Ioctl(other, VIDIOC_REQBUFS, &req), 0);
  rig.Make(0, std::nullopt, 640, 480, 30);
  rig.source->Start();
  const std::string busy = "camera is in use by another application (VIDIOC_S_FMT: Device or resource busy)";
  ASSERT_TRUE(rig.WaitError(busy));
  EXPECT_TRUE(Eventually([&] { return rig.source->State() == SourceState::Error && rig.source->LastError() == busy; }));
  io.Close(other);
  // Closing the other handle is enough for the source to connect on its own retry, and frames then
  // flow, with a pitch of 640 * 2 = 1280 bytes.
  ASSERT_TRUE(rig.WaitState(SourceState::Connected));
  ASSERT_TRUE(rig.FeedUntil(0, DeviceFrame(YUYV, 640, 480, 1280, 1), 1));
}

TEST(MfWebcamSourceTest, StreamEndsShowWhyAndTheCameraComesBack) {
  struct Case {
    const char* what;
    // The cases either make DQBUF fail with an errno or deliver a frame with flags. EIO and EPIPE
    // map to Error and EndOfStream, as does V4L2_BUF_FLAG_LAST, and any other errno gives the
    // generic read-failed text.
    int stream_error;  // DQBUF fails with it
    uint32_t flags;    // or a frame carries them
    const char* text;
  };
  const std::vector<Case> cases = {
      {"fatal queue error", EIO, 0, "device stopped (Error)"},
      {"end of stream", EPIPE, 0, "device stopped (EndOfStream)"},
      {"last buffer", 0, V4L2_BUF_FLAG_LAST, "device stopped (EndOfStream)"},
      {"another failure", ENOSPC, 0, "read failed: VIDIOC_DQBUF: No space left on device"},
  };
  const auto frame = DeviceFrame(YUYV, 640, 480, 1280, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_TRUE(rig.Connect(Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}), 640, 480, 30));
    ASSERT_TRUE(rig.FeedUntil(0, frame, 5));
    // The reopen waits inside the driver until the error was read: with the quick retry a loaded
    // machine could otherwise miss the moment it stood.
    rig.fake->HoldNext(0, VIDIOC_QUERYCAP);
    if (c.stream_error) {
      rig.fake->FailStream(0, c.stream_error);
    } else {
      ASSERT_TRUE(rig.Feed(0, frame, c.flags));
    }
    ASSERT_TRUE(rig.WaitError(c.text)) << rig.source->LastError().value_or("none");
    EXPECT_GE(rig.source->Stats()->Disconnects.load(), 1);
    // The stream fault is cleared before the held reopen is released, so that the reopen can
    // stream again.
    rig.fake->FailStream(0, 0);
    ASSERT_TRUE(rig.fake->WaitHeld());
    rig.fake->ReleaseHeld();
    ASSERT_TRUE(rig.WaitState(SourceState::Connected));
    // Received counts frames taken by the source, so before + 3 requires three new frames after
    // reconnecting.
    const int64_t before = rig.Received();
    ASSERT_TRUE(rig.FeedUntil(0, frame, before + 3));
  }
}

// A frame flagged ERROR and a frame one row short (1280 * 479 bytes, against 614400 for 640x480
// YUY2) are both counted as bad frames. Neither ends the stream or reaches the ring.
TEST(MfWebcamSourceTest, FlaggedAndShortFramesAreSkipped) {
  Rig rig;
  ASSERT_TRUE(rig.Connect(Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}), 640, 480, 30));
  const auto good = DeviceFrame(YUYV, 640, 480, 1280, 1), other = DeviceFrame(YUYV, 640, 480, 1280, 2);
  ASSERT_TRUE(rig.FeedOne(0, good));
  EXPECT_EQ(rig.Latest(), good);
  ASSERT_TRUE(rig.Feed(0, other, V4L2_BUF_FLAG_ERROR));
  ASSERT_TRUE(rig.Feed(0, other, 0, 1280 * 479));
  ASSERT_TRUE(Eventually([&] { return rig.source->BadFrames() == 2; }));
  ASSERT_TRUE(rig.FeedOne(0, good));
  EXPECT_EQ(rig.Latest(), good);  // nothing of the skipped frames reached the ring
  // Received is 2 because only the two good frames count.
  EXPECT_EQ(rig.Received(), 2);
  EXPECT_EQ(rig.source->State(), SourceState::Connected);
  EXPECT_EQ(rig.source->Stats()->Disconnects.load(), 0);
}

TEST(MfWebcamSourceTest, BrokenJpegsNeverEndTheStreamUnlessEveryFrameIsBroken) {
  Rig rig;
  // The middle timing value is the watchdog in milliseconds, as the watchdog tests below show.
  ASSERT_TRUE(rig.Connect(Spec({FakeV4l2Device::Single(MJPG, 320, 240, 1, 30)}), 320, 240, 30, {20, 500, 3000}));
  const auto good = Jpeg(320, 240, TJSAMP_422);
  const auto cut = std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2));
  for (int i = 1; i <= 30; ++i) {
    // Every tenth of the 30 frames is cut in half.
    const auto& bytes = i % 10 == 0 ? cut : good;
    ASSERT_TRUE(Eventually([&] {
      // A frame is delivered only while the source has a buffer queued, and the delivery is
      // retried on each poll, so each frame is counted before the next one goes out.
      if (rig.fake->QueuedBuffers(0) > 0) rig.fake->Deliver(0, bytes);
      return rig.Received() >= i;
    }));
  }
  EXPECT_EQ(rig.source->BadFrames(), 0);  // a cut frame only warns: kept, with grey rows

  std::vector<uint8_t> garbage(4000, 0x42);
  // Garbage keeps coming for as long as buffers are queued, until the source gives the jpeg decode
  // error and drops the stream.
  ASSERT_TRUE(Eventually([&] {
    if (rig.fake->QueuedBuffers(0) > 0) rig.fake->Deliver(0, garbage);
    return rig.source->LastError().value_or("").starts_with("read failed: jpeg decode: ");
  }));
  EXPECT_EQ(rig.source->LastError(), "read failed: jpeg decode: Not a JPEG file: starts with 0x42 0x42");
  EXPECT_GT(rig.source->BadFrames(), 0);
  ASSERT_TRUE(rig.WaitState(SourceState::Connected));  // reopened by itself
}

TEST(MfWebcamSourceTest, AStalledCameraIsLostAfterTheWatchdog) {
  Rig rig;
  // A 300 ms watchdog: after two frames nothing more is fed, and the error names 0.3 s.
  ASSERT_TRUE(rig.Connect(Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}), 640, 480, 30, {20, 300, 3000}));
  ASSERT_TRUE(rig.FeedUntil(0, DeviceFrame(YUYV, 640, 480, 1280, 1), 2));
  ASSERT_TRUE(rig.WaitError("read failed: no frame from the camera for 0.3 s"));
}

// The same 5000 ms value as the error text, with no frame ever fed. The elapsed MonoClock ticks
// are compared with five seconds' worth of Frequency.
TEST(MfWebcamSourceTest, TheDefaultWatchdogWaitsFiveSeconds) {
  Rig rig;
  rig.fake->AddNode(0, Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}));
  rig.Make(0, std::nullopt, 640, 480, 30, {20, 5000, 3000});
  const int64_t start = MonoClock::Now();
  rig.source->Start();
  ASSERT_TRUE(rig.WaitError("read failed: no frame from the camera for 5 s"));
  EXPECT_GE(MonoClock::Now() - start, 5 * MonoClock::Frequency);
}

// Unplugged after ten frames: the read fails, the link is missing while the camera is away, and
// it comes back by itself on whatever node it gets. The enumeration of each retry is held at a
// second camera, so every state can be seen.
TEST(MfWebcamSourceTest, UnpluggedCameraReturnsByItsLink) {
  // The link built from the first node's identifiers must match the expected text. Index 7 has no
  // node, so connecting proves that the link was used.
  Rig rig;
  const auto spec = Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}, "WEBCAM42");
  rig.fake->AddNode(0, spec);
  rig.fake->AddNode(9, Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}, "OTHER", "1-1"));
  const std::string link = rig.LinkOf(0);
  ASSERT_EQ(link, "usb#vid_046d&pid_085e&mi_00#WEBCAM42#video-index0");
  rig.Make(7, link, 640, 480, 30);  // the link wins over the index
  rig.source->Start();
  ASSERT_TRUE(rig.WaitState(SourceState::Connected));
  const auto frame = DeviceFrame(YUYV, 640, 480, 1280, 1);
  ASSERT_TRUE(rig.FeedUntil(0, frame, 10));
  ASSERT_TRUE(rig.fake->WaitQueued(0, 4));  // every buffer back: the thread waits in poll

  // Holding the next two QUERYCAP calls on the second camera stops the listing of each retry
  // there, so that the test can read Disconnected and then Error between steps.
  rig.fake->HoldNext(9, VIDIOC_QUERYCAP, 2);
  rig.fake->Unplug(0);
  ASSERT_TRUE(rig.fake->WaitHeld());
  EXPECT_EQ(rig.source->State(), SourceState::Disconnected);
  EXPECT_EQ(rig.source->LastError(), "read failed: VIDIOC_DQBUF: No such device");
  rig.fake->ReleaseHeld();
  ASSERT_TRUE(Eventually([&] { return rig.source->LastError() == "the camera is not connected"; }));
  ASSERT_TRUE(rig.fake->WaitHeld());
  EXPECT_EQ(rig.source->State(), SourceState::Error);
  EXPECT_EQ(rig.fake->OpenHandles(), 1);  // only the held listing's handle of the other camera

  // The camera comes back as node 3, so the same link now resolves to another node.
  rig.fake->AddNode(3, spec);  // plugged in again, on another node
  rig.fake->ReleaseHeld();
  ASSERT_TRUE(rig.WaitState(SourceState::Connected));
  ASSERT_TRUE(rig.FeedUntil(3, frame, 12));
  // The unplug and the failed retry together count as one disconnect.
  EXPECT_EQ(rig.source->Stats()->Disconnects.load(), 1);
}

TEST(MfWebcamSourceTest, AMissingIndexReturnsWhenEnoughCamerasArePlugged) {
  Rig rig;
  rig.fake->AddNode(0, Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}));
  // Index 1 does not exist while only one camera is plugged in.
  rig.Make(1, std::nullopt, 640, 480, 30);
  rig.source->Start();
  ASSERT_TRUE(rig.WaitError("no capture device #1"));
  // Adding node 5 makes two cameras, and index 1 then resolves to it, so the index counts cameras
  // rather than node numbers.
  rig.fake->AddNode(5, Spec({FakeV4l2Device::Single(NV12, 640, 480, 1, 30)}, "SECOND", "1-1"));
  ASSERT_TRUE(rig.WaitState(SourceState::Connected));
  EXPECT_EQ(rig.source->NativeMode(), "NV12 640x480@30");
  EXPECT_TRUE(rig.fake->Streaming(5));
}

// Stop breaks every wait of the thread at once: with waits that would never end by themselves,
// a Stop that returned and left the thread behind would keep the next Start from starting.
TEST(MfWebcamSourceTest, StopEndsEveryWaitAndClosesTheDevice) {
  enum class Where { RetryWait, Stall, Streaming };
  for (const Where where : {Where::RetryWait, Where::Stall, Where::Streaming}) {
    SCOPED_TRACE(int(where));
    Rig rig;
    rig.fake->AddNode(0, Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}));
    // Both first timing values are kForever. Index 4 leaves the thread in the retry wait, and the
    // Stall case connects and then feeds nothing. The Streaming case keeps a feeder delivering
    // frames.
    rig.Make(where == Where::RetryWait ? 4 : 0, std::nullopt, 640, 480, 30, {kForever, kForever, 3000});
    rig.source->Start();
    std::atomic<bool> feeding{true};
    std::thread feeder;
    if (where == Where::RetryWait) {
      ASSERT_TRUE(rig.WaitError("no capture device #4"));
    } else {
      ASSERT_TRUE(rig.WaitState(SourceState::Connected));
      ASSERT_TRUE(rig.FeedUntil(0, DeviceFrame(YUYV, 640, 480, 1280, 1), 1));
    }
    if (where == Where::Streaming) {
      feeder = std::thread([&] {
        const auto frame = DeviceFrame(YUYV, 640, 480, 1280, 2);
        while (feeding.load()) {
          rig.fake->Deliver(0, frame);
          std::this_thread::yield();
        }
      });
    }
    rig.source->Stop();
    EXPECT_EQ(rig.source->State(), SourceState::Stopped);
    EXPECT_EQ(rig.fake->OpenHandles(), 0);
    EXPECT_EQ(rig.fake->Mappings(), 0);
    // The feeder stops only after Stop has been checked, so Stop must succeed while frames are
    // still arriving.
    feeding = false;
    if (feeder.joinable()) feeder.join();
    rig.source->Start();  // starts only when the old thread has ended
    EXPECT_NE(rig.source->State(), SourceState::Stopped);
  }
}

// A thread stuck in the driver when Stop gives up keeps its device and closes it itself; until
// it has ended no second thread starts, and its late return never overwrites Stopped.
TEST(MfWebcamSourceTest, AThreadStuckInTheDriverClosesItsOwnDevice) {
  Rig rig;
  // The last timing value is how long Stop waits for the thread, here 100 ms, with no watchdog.
  ASSERT_TRUE(rig.Connect(Spec({FakeV4l2Device::Single(YUYV, 640, 480, 1, 30)}), 640, 480, 30, {20, kForever, 100}));
  // Holding STREAMOFF leaves the thread inside the driver when Stop gives up.
  rig.fake->HoldNext(0, VIDIOC_STREAMOFF);
  rig.source->Stop();  // gives up after 100 ms
  ASSERT_TRUE(rig.fake->WaitHeld());
  EXPECT_EQ(rig.source->State(), SourceState::Stopped);
  rig.source->Start();
  EXPECT_EQ(rig.source->State(), SourceState::Stopped);
  // Two opens mean the stuck thread's own open plus one listing, and the one handle still open is
  // the stuck thread's device.
  EXPECT_EQ(rig.fake->Opens(0), 2);  // its own open and one listing: no second producer
  EXPECT_EQ(rig.fake->OpenHandles(), 1);
  rig.fake->ReleaseHeld();
  ASSERT_TRUE(Eventually([&] { return rig.fake->OpenHandles() == 0 && rig.fake->Mappings() == 0; }));
  // The stuck thread ends on its own after the release, so Start is retried until it actually
  // starts.
  ASSERT_TRUE(Eventually([&] {
    rig.source->Start();
    return rig.source->State() != SourceState::Stopped;
  }));
  ASSERT_TRUE(rig.WaitState(SourceState::Connected));
}

TEST(MfWebcamSourceTest, ConstructionAndLifecycleRules) {
  auto fake = std::make_shared<FakeV4l2Device>();
  // A zero or NaN rate and a negative width are rejected when the source is constructed.
  EXPECT_THROW(MfWebcamSource("c", 0, std::nullopt, 640, 480, 0, fake), std::invalid_argument);
  EXPECT_THROW(MfWebcamSource("c", 0, std::nullopt, 640, 480, std::nan(""), fake), std::invalid_argument);
  EXPECT_THROW(MfWebcamSource("c", 0, std::nullopt, -640, 480, 30, fake), std::invalid_argument);
  MfWebcamSource unshared("c", 0, std::nullopt, 640, 480, 30, fake);
  // Only an instance held by std::shared_ptr can Start, while a plain one throws.
  EXPECT_THROW(unshared.Start(), std::logic_error);

  auto source = std::make_shared<MfWebcamSource>("Camera 1", 0, std::nullopt, 1280, 720, 29.97, fake);
  EXPECT_EQ(source->Kind(), "webcam");
  // Before connecting, Format gives the asked size as limited-range BT.601 NV12, with 29.97 as
  // 30000/1001, and NativeMode stays empty.
  EXPECT_EQ(source->Format(), (VideoFormat{1280, 720, PixelFormat::Nv12, {30000, 1001}, ColorMatrix::Bt601, false}));
  EXPECT_EQ(source->NativeMode(), "");
  source->Dispose();
  source->Start();  // nothing after Dispose
  EXPECT_EQ(source->State(), SourceState::Stopped);
  // A second Dispose must not throw.
  source->Dispose();
}

}  // namespace
}  // namespace brenic::engine::capture
