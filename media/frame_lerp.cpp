/*
 * Cross-fades two byte buffers with an integer weight from LerpWeight. LerpBytes handles 16 bytes
 * per SSE2 step and passes the remainder to LerpBytesScalar, so both forms produce the same bytes.
 */
#include "media/frame_lerp.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

namespace brenic::engine::media {

// A fraction of 0.5 gives 128 and 0.999 gives 255.
int LerpWeight(double fraction) {
  if (!(fraction > 0)) return 0;
  if (fraction >= 1) return 256;
  return std::clamp(static_cast<int>(fraction * 256), 0, 256);
}

void LerpBytesScalar(const uint8_t* a, const uint8_t* b, uint8_t* dst, size_t n, int w) {
  // The two weights always sum to 256, so w = 0 returns a and w = 256 returns b exactly.
  const unsigned wa = static_cast<unsigned>(256 - w), wb = static_cast<unsigned>(w);
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>((a[i] * wa + b[i] * wb) >> 8);
}

void LerpBytes(const uint8_t* a, const uint8_t* b, uint8_t* dst, size_t n, int w) {
  // 255 x 256 fits an unsigned 16-bit lane, so the sum never needs more.
  const __m128i wa = _mm_set1_epi16(static_cast<short>(256 - w));
  const __m128i wb = _mm_set1_epi16(static_cast<short>(w));
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  // Bytes are widened to 16-bit lanes against zero, weighted, summed and shifted right by 8. The
  // result is at most 255, so the signed saturating pack never clips.
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), wa),
                                     _mm_mullo_epi16(_mm_unpacklo_epi8(vb, zero), wb));
    const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), wa),
                                     _mm_mullo_epi16(_mm_unpackhi_epi8(vb, zero), wb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
  }
  // The tail of fewer than 16 bytes, or the whole buffer when n < 16.
  LerpBytesScalar(a + i, b + i, dst + i, n - i, w);
}

}  // namespace brenic::engine::media
