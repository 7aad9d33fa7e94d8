/*
 * Tests MediaVideoSource, which keeps a held picture and copies it into a frame ring on each
 * Publish or Republish. A fade armed with ArmFade blends the previous picture into the new frames
 * by timestamp. It also checks the starting state of MediaAudioSource, and that the SIMD LerpBytes
 * matches its scalar loop.
 */
#include "media/media_video_source.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "media/frame_lerp.h"
#include "media/media_audio_source.h"
#include "platform/base/mono_time.h"

namespace brenic::engine::media {
namespace {

using platform::kNsPerMs;

// A nonzero start time keeps real writes apart from a LastWrite of 0, which the Dispose test
// relies on to mean no ring write.
constexpr int64_t kT0 = 1'000'000'000;  // any time but 0

std::vector<uint8_t> Filled(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

// The newest frame in the ring, copied out.
std::vector<uint8_t> Latest(MediaVideoSource& face, int64_t after, int64_t* seq = nullptr) {
  FrameView view;
  // Returns empty when the ring has nothing newer than after. The view is released once copied, so
  // the ring slot is given back.
  if (!face.Ring()->TryAcquireLatest(after, view)) return {};
  std::vector<uint8_t> bytes(view.Data, view.Data + face.Format().BufferSize());
  if (seq) *seq = view.Seq;
  face.Ring()->Release(view);
  return bytes;
}

TEST(MediaVideoSourceTest, NewFacesHoldTheirNoPicture) {
  MediaVideoSource nv12("Media 1", 64, 36, {30, 1}, false);
  const VideoFormat f = nv12.Format();
  EXPECT_EQ(f.Pixel, PixelFormat::Nv12);
  EXPECT_EQ(f.Matrix, ColorMatrix::Bt709);
  EXPECT_FALSE(f.FullRange);
  EXPECT_EQ(nv12.Kind(), "media");
  EXPECT_EQ(nv12.State(), SourceState::Connected);
  std::vector<uint8_t> want(64 * 36, 16);
  // Limited-range black in NV12: 2304 luma bytes of 16, then 1152 chroma bytes of 128, 3456 bytes
  // in all.
  want.resize(64 * 36 * 3 / 2, 128);
  EXPECT_EQ(nv12.HeldPicture(), want);
  EXPECT_TRUE(Latest(nv12, 0).empty());  // the keeper writes it, not the constructor

  MediaVideoSource bgra("Stinger", 64, 36, {30, 1}, true);
  EXPECT_EQ(bgra.Format().Pixel, PixelFormat::Bgra);
  EXPECT_EQ(bgra.HeldPicture(), Filled(64 * 36 * 4, 0));

  MediaAudioSource audio("Media 1");
  EXPECT_EQ(audio.Kind(), "media-audio");
  EXPECT_EQ(audio.SampleRate(), 48000);
  EXPECT_EQ(audio.State(), audio::AudioSourceState::Running);
  EXPECT_EQ(audio.Ring().Capacity(), 96000);
}

TEST(MediaVideoSourceTest, EachPublishWritesOneRingFrame) {
  MediaVideoSource face("Media 1", 64, 36, {30, 1}, false);
  const size_t size = static_cast<size_t>(face.Format().BufferSize());
  int64_t seq = 0;
  for (int i = 1; i <= 3; ++i) {
    face.Publish(Filled(size, static_cast<uint8_t>(i)), kT0 + i * 33 * kNsPerMs);
    // Passing the last seq as after makes each read see only the frame just published, one
    // sequence step past the one before.
    EXPECT_EQ(Latest(face, seq, &seq), Filled(size, static_cast<uint8_t>(i)));
    EXPECT_EQ(seq, face.Ring()->Base() + i);
    EXPECT_EQ(face.LastWrite(), kT0 + i * 33 * kNsPerMs);
  }
  // A short frame fills what it has; the rest keeps the previous picture.
  face.Publish(Filled(10, 200), kT0 + 200 * kNsPerMs);
  std::vector<uint8_t> want = Filled(size, 3);
  std::fill(want.begin(), want.begin() + 10, 200);
  EXPECT_EQ(Latest(face, seq), want);
}

TEST(MediaVideoSourceTest, CrossFadeFromTheHeldPictureToTheNewFrames) {
  MediaVideoSource face("Media 1", 64, 36, {30, 1}, false);
  const size_t size = static_cast<size_t>(face.Format().BufferSize());
  face.Publish(Filled(size, 40), kT0);
  face.ArmFade(1000);
  EXPECT_TRUE(face.Fading());
  // The fade starts with the new file's first frame: nothing of it shows yet.
  face.Publish(Filled(size, 200), kT0 + 5000 * kNsPerMs);
  // The first Publish after ArmFade marks the fade's start at 5000 ms, with weight 0.
  EXPECT_EQ(face.HeldPicture(), Filled(size, 40));
  face.Publish(Filled(size, 200), kT0 + 5500 * kNsPerMs);
  // Half of the 1000 ms fade has passed, so the weight is 128 and the bytes are
  // (40*128+200*128)>>8 = 120.
  EXPECT_EQ(face.HeldPicture(), Filled(size, (40 * 128 + 200 * 128) >> 8));
  // A paused new file: the keeper's republish carries the fade on.
  face.Republish(kT0 + 5750 * kNsPerMs);
  // Three quarters of the fade has passed, so the weight is 192 and the bytes are (2560+38400)>>8
  // = 160.
  EXPECT_EQ(face.HeldPicture(), Filled(size, (40 * 64 + 200 * 192) >> 8));
  EXPECT_EQ(Latest(face, 0), face.HeldPicture());
  face.Republish(kT0 + 6000 * kNsPerMs);
  EXPECT_EQ(face.HeldPicture(), Filled(size, 200));
  EXPECT_FALSE(face.Fading());
  face.Publish(Filled(size, 7), kT0 + 6033 * kNsPerMs);
  EXPECT_EQ(face.HeldPicture(), Filled(size, 7));
}

TEST(MediaVideoSourceTest, FadeLengthIsClamped) {
  MediaVideoSource face("Media 1", 64, 36, {30, 1}, false);
  const size_t size = static_cast<size_t>(face.Format().BufferSize());
  // Lengths of 0 and -5 are raised to 1 ms, and 10000 is lowered to 5000 ms. The fade is still
  // running 1 ms before its length and has finished at its length.
  const std::pair<double, int64_t> cases[] = {{0, 1}, {-5, 1}, {10000, 5000}};
  for (const auto& [armed, length_ms] : cases) {
    face.Publish(Filled(size, 0), kT0);
    face.ArmFade(armed);
    face.Publish(Filled(size, 255), kT0);
    face.Republish(kT0 + (length_ms - 1) * kNsPerMs);
    EXPECT_TRUE(face.Fading()) << armed;
    face.Republish(kT0 + length_ms * kNsPerMs);
    EXPECT_FALSE(face.Fading()) << armed;
    EXPECT_EQ(face.HeldPicture(), Filled(size, 255));
  }
  // Clear drops an armed fade and shows black.
  face.ArmFade(500);
  face.Clear();
  EXPECT_FALSE(face.Fading());
}

TEST(MediaVideoSourceTest, AfterTheRingIsDisposedThePictureStillChanges) {
  MediaVideoSource face("Media 1", 64, 36, {30, 1}, true);
  const size_t size = static_cast<size_t>(face.Format().BufferSize());
  face.Dispose();
  // After Dispose, Publish and Republish still change the held picture, but LastWrite stays 0.
  face.Publish(Filled(size, 9), kT0);
  face.Republish(kT0 + kNsPerMs);
  EXPECT_EQ(face.HeldPicture(), Filled(size, 9));
  EXPECT_EQ(face.LastWrite(), 0);
}

TEST(FrameLerpTest, SimdEqualsTheScalarLoop) {
  std::mt19937 rng(7);
  std::vector<uint8_t> a(100), b(100);
  for (auto& x : a) x = static_cast<uint8_t>(rng());
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  // Puts the extremes 255 and 0 in both directions, where rounding errors would show most.
  a[0] = 255, b[0] = 0, a[1] = 0, b[1] = 255;
  for (size_t n = 0; n <= 100; ++n) {
    for (int w = 0; w <= 256; ++w) {
      // One extra 0xAB byte after n catches any write past the end.
      std::vector<uint8_t> simd(n + 1, 0xAB), scalar(n + 1, 0xAB);
      LerpBytes(a.data(), b.data(), simd.data(), n, w);
      LerpBytesScalar(a.data(), b.data(), scalar.data(), n, w);
      ASSERT_EQ(simd, scalar) << "n " << n << " w " << w;  // the byte after n untouched too
    }
  }
  // A fraction becomes a weight out of 256, rounded down (0.999 gives 255). Below 0 and NaN give
  // 0, and 1 or more gives 256.
  const std::pair<double, int> weights[] = {{-1, 0},  {0, 0},   {0.5, 128},       {0.999, 255},
                                            {1, 256}, {7, 256}, {std::nan(""), 0}};
  for (const auto& [fraction, w] : weights) EXPECT_EQ(LerpWeight(fraction), w) << fraction;
}

}  // namespace
}  // namespace brenic::engine::media
