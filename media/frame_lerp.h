// Byte-wise cross-fade of two frames: dst[i] = (a[i] * (256 - w) + b[i] * w) >> 8, on the stored
// bytes as they are (NV12 luma and interleaved chroma, or premultiplied BGRA). SSE2, 16 bytes a
// step with a scalar tail: g++ -O2 does not vectorise the loop, and at 1080p the scalar form
// costs about eight times as much. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenic::engine::media {

// The weight of b for a fade fraction: fraction x 256 truncated, clamped to 0..256 (NaN: 0).
int LerpWeight(double fraction);
void LerpBytes(const uint8_t* a, const uint8_t* b, uint8_t* dst, size_t n, int w);
// The plain loop, the reference the SIMD form must equal.
void LerpBytesScalar(const uint8_t* a, const uint8_t* b, uint8_t* dst, size_t n, int w);

}  // namespace brenic::engine::media
