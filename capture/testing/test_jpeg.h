// JPEGs for the camera tests and benchmarks, encoded with TurboJPEG at a chosen subsampling (the
// engine's own encoder only writes 4:2:0): colour bars over a grey ramp, with seeded noise of the
// given amplitude so that frames can be made as large as a busy camera picture. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brenic::engine::capture::testing {

// subsamp: a TJSAMP_* value. noise: +-amplitude added to every sample (0: none).
std::vector<uint8_t> TestJpeg(int width, int height, int subsamp, int noise = 0, int quality = 90,
                              uint32_t seed = 1);
// The same picture with the noise amplitude that brings the JPEG nearest to `bytes`.
std::vector<uint8_t> TestJpegOfSize(int width, int height, int subsamp, size_t bytes);

}  // namespace brenic::engine::capture::testing
