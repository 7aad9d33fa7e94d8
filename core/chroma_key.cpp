/*
 * Derives the key colour's chroma pair and a copy of the key settings with every field held to its
 * range.
 */
#include "core/chroma_key.h"

#include "core/clamp_keep_nan.h"

namespace brenic::engine {

std::pair<float, float> ChromaKey::KeyCbCr() const {
  // Pure green (0, 1, 0) gives Cb 0.1146 and Cr 0.0458.
  const float cb = -0.1146f * R - 0.3854f * G + 0.5f * B + 0.5f;
  const float cr = 0.5f * R - 0.4542f * G - 0.0458f * B + 0.5f;
  return {cb, cr};
}

ChromaKey ChromaKey::Clamped() const {
  ChromaKey k = *this;
  for (float* colour : {&k.R, &k.G, &k.B, &k.BgR, &k.BgG, &k.BgB}) *colour = ClampKeepNaN(*colour, 0, 1);
  for (float* amount : {&k.Similarity, &k.Smoothness, &k.Spill}) *amount = ClampKeepNaN(*amount, 0.001f, 1);
  return k;
}

}  // namespace brenic::engine
