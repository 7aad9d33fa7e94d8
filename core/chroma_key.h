// ChromaKey: the key settings the compositor applies to one input. The member defaults are the
// compositor's default key (off, pure green, similarity 0.4, smoothness 0.08, spill 0.1, no
// background). Value type, any thread.
#pragma once

#include <cstdint>
#include <utility>

namespace brenic::engine {

enum class KeyBackground : int32_t { None = 0, Color = 1, Image = 2 };

struct ChromaKey {
  bool On = false;
  float R = 0, G = 1, B = 0;  // key colour, 0..1
  float Similarity = 0.4f;    // 0.001..1
  float Smoothness = 0.08f;   // 0.001..1
  float Spill = 0.1f;         // 0.001..1
  KeyBackground Bg = KeyBackground::None;
  float BgR = 0, BgG = 0, BgB = 0;  // background colour when Bg is Color, 0..1

  bool operator==(const ChromaKey&) const = default;

  // The key colour's (Cb, Cr) with the BT.709 coefficients, offset by 0.5.
  std::pair<float, float> KeyCbCr() const;
  // Colours clamped to 0..1, Similarity, Smoothness and Spill to 0.001..1; NaN stays NaN.
  ChromaKey Clamped() const;
};

}  // namespace brenic::engine
