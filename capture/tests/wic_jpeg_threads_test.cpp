// Concurrency: each thread owns its codec; two codecs working at once share nothing.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capture/tests/test_pictures.h"
#include "capture/wic_jpeg.h"

namespace brenic::engine::capture {
namespace {

// A reference is decoded first on this thread with a codec of its own; each worker then builds its
// own WicJpeg and must reproduce that reference byte for byte in all 20 rounds. Mismatches are
// counted per thread index, so the two threads never write the same int.
TEST(WicJpegThreadsTest, TwoCodecsOnTwoThreads) {
  constexpr int kW = 96, kH = 64, kRounds = 20;
  const auto bars = testing_pictures::Bars(kW, kH);
  std::vector<uint8_t> reference(size_t(kW) * kH * 3);
  {
    WicJpeg jpeg;
    jpeg.Decode(jpeg.Encode(bars.data(), kW * 3, kW, kH), reference.data(), kW * 3, kW, kH);
  }
  int mismatches[2] = {0, 0};
  auto work = [&](int index) {
    WicJpeg jpeg;
    std::vector<uint8_t> out(reference.size());
    for (int i = 0; i < kRounds; ++i) {
      const auto bytes = jpeg.Encode(bars.data(), kW * 3, kW, kH);
      jpeg.Decode(bytes, out.data(), kW * 3, kW, kH);
      if (out != reference) ++mismatches[index];
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(mismatches[0], 0);
  EXPECT_EQ(mismatches[1], 0);
}

}  // namespace
}  // namespace brenic::engine::capture
