/*
 * Builds JPEG test pictures. TestJpeg fills a packed BGR buffer with seven colour bars over its
 * top two thirds and a left-to-right grey ramp below, adds noise from a std::mt19937 seeded per
 * call, and encodes the result with TurboJPEG. TestJpegOfSize calls TestJpeg repeatedly, bisecting
 * the noise amplitude so that the encoded size comes near a requested byte count.
 */
#include "capture/testing/test_jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace brenic::engine::capture::testing {

std::vector<uint8_t> TestJpeg(int width, int height, int subsamp, int noise, int quality, uint32_t seed) {
  std::vector<uint8_t> bgr(size_t(width) * height * 3);
  std::mt19937 rng(seed);
  static constexpr int kBars[7][3] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                      {191, 0, 191},   {0, 0, 191},   {191, 0, 0}};  // B, G, R
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bgr[(size_t(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        // Rows above 2*height/3 take bar x*7/width, which stays in 0..6 because x < width. Lower
        // rows get x*255/(width-1) in all three channels, so width 640 runs from 0 at x 0 to 255
        // at x 639. The max(...,1) keeps a width of 1 from dividing by zero.
        int v = y < 2 * height / 3 ? kBars[x * 7 / width][c] : x * 255 / std::max(width - 1, 1);
        // The modulus gives 0..2*noise, so subtracting noise centres it; noise 3 gives an offset
        // in -3..3.
        if (noise > 0) v += int(rng() % uint32_t(2 * noise + 1)) - noise;
        p[c] = uint8_t(std::clamp(v, 0, 255));
      }
    }
  // tjDestroy runs on every exit, the throw below included.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (!tj || tjCompress2(tj.get(), bgr.data(), width, width * 3, height, TJPF_BGR, &out, &size, subsamp,
                         quality, 0) != 0) {
    // out stays null unless the encoder allocated it, and it is released either way before
    // throwing.
    tjFree(out);
    throw std::runtime_error("test jpeg: encoding failed");
  }
  // Copies the bytes out so that TurboJPEG's own buffer can be freed at once.
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

std::vector<uint8_t> TestJpegOfSize(int width, int height, int subsamp, size_t bytes) {
  int low = 0, high = 128;
  // The noise-free picture is the first candidate, so a target smaller than even that gets it
  // back.
  std::vector<uint8_t> best = TestJpeg(width, height, subsamp, 0);
  while (low <= high) {
    // Bisects noise over 0..128, starting at 64, on the premise that more noise makes a larger
    // file. Too small a result moves low above the midpoint; anything else moves high below it.
    const int noise = (low + high) / 2;
    auto jpeg = TestJpeg(width, height, subsamp, noise);
    // Keeps the candidate closest to the target; on a tie the earlier one stays.
    if (std::labs(long(jpeg.size()) - long(bytes)) < std::labs(long(best.size()) - long(bytes))) best = jpeg;
    (jpeg.size() < bytes ? low : high) = noise + (jpeg.size() < bytes ? 1 : -1);
  }
  return best;
}

}  // namespace brenic::engine::capture::testing
