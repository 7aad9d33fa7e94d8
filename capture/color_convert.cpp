#include "capture/color_convert.h"

namespace brenic::engine::capture {

namespace {

using Coef = ColorConvert::Coef;

// value x 65536 rounded half to even, for Kr/Kb of each matrix and ys = 219/255 or 1,
// cs = 224/255 or 1; the tests recompute them from the formulas.
constexpr Coef kBt709Limited{11966, 40254, 4064, -6596, -22189, 28784, 28784, -26145, -2639, 16};
constexpr Coef kBt709Full{13933, 46871, 4732, -7509, -25259, 32768, 32768, -29763, -3005, 0};
constexpr Coef kBt601Limited{16829, 33039, 6416, -9714, -19071, 28784, 28784, -24103, -4681, 16};
constexpr Coef kBt601Full{19595, 38470, 7471, -11058, -21710, 32768, 32768, -27439, -5329, 0};

// kStep > 0 fixes the pixel step at compile time (3 and 4, the common cases, let the compiler
// vectorise); 0 reads it from the source.
template <int kStep>
struct Source {
  const uint8_t* data;
  int64_t stride;
  int dynamic_step;
  static constexpr bool kFixed = kStep > 0;
  int Step() const {
    if constexpr (kFixed) return kStep;
    return dynamic_step;
  }
  const uint8_t* Row(int64_t y) const { return data + y * stride; }
};

template <int kStep>
void ToBgra(const Source<kStep>& src, uint8_t* dst, int w, int h) {
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* s = src.Row(y);
    uint8_t* d = dst + y * w * 4;
    for (int x = 0; x < w; ++x, s += src.Step(), d += 4) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 255;
    }
  }
}

template <int kStep>
void ToNv12(const Coef& k, const Source<kStep>& src, uint8_t* dst, int w, int h) {
  uint8_t* chroma = dst + int64_t{w} * h;
  const int chroma_rows = h / 2;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = src.Row(y);
    const uint8_t* s = row;
    uint8_t* d = dst + y * w;
    for (int x = 0; x < w; ++x, s += src.Step()) d[x] = k.Y(s[2], s[1], s[0]);
    if ((y & 1) != 0 || y / 2 >= chroma_rows) continue;
    // Chroma of each 2 x 2 block from its top-left pixel, not averaged.
    uint8_t* c = chroma + (y / 2) * w;
    s = row;
    for (int x = 0; x + 1 < w; x += 2, s += 2 * src.Step()) {
      c[x] = k.U(s[2], s[1], s[0]);
      c[x + 1] = k.V(s[2], s[1], s[0]);
    }
  }
}

// Yuy2: Y0 U Y1 V; Uyvy: U Y0 V Y1. Chroma of a pair from its average colour.
template <bool kUyvy, int kStep>
void ToPacked422(const Coef& k, const Source<kStep>& src, uint8_t* dst, int w, int h) {
  constexpr int kY = kUyvy ? 1 : 0;
  constexpr int kC = kUyvy ? 0 : 1;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* a = src.Row(y);
    uint8_t* d = dst + y * w * 2;
    int x = 0;
    for (; x + 1 < w; x += 2, a += 2 * src.Step(), d += 4) {
      const uint8_t* b = a + src.Step();
      const int r = (a[2] + b[2]) >> 1, g = (a[1] + b[1]) >> 1, bl = (a[0] + b[0]) >> 1;
      d[kY] = k.Y(a[2], a[1], a[0]);
      d[kY + 2] = k.Y(b[2], b[1], b[0]);
      d[kC] = k.U(r, g, bl);
      d[kC + 2] = k.V(r, g, bl);
    }
    if (x < w) {  // a lone last pixel: its luma and its own blue difference, two bytes
      d[kY] = k.Y(a[2], a[1], a[0]);
      d[kC] = k.U(a[2], a[1], a[0]);
    }
  }
}

template <int kStep>
void Convert(const Coef& k, const Source<kStep>& src, uint8_t* dst, const VideoFormat& format) {
  const int w = format.Width, h = format.Height;
  switch (format.Pixel) {
    case PixelFormat::Bgra: ToBgra(src, dst, w, h); break;
    case PixelFormat::Nv12: ToNv12(k, src, dst, w, h); break;
    case PixelFormat::Yuy2: ToPacked422<false>(k, src, dst, w, h); break;
    case PixelFormat::Uyvy: ToPacked422<true>(k, src, dst, w, h); break;
  }
}

}  // namespace

ColorConvert::Coef ColorConvert::Coef::For(ColorMatrix matrix, bool full_range) {
  if (matrix == ColorMatrix::Bt601) return full_range ? kBt601Full : kBt601Limited;
  return full_range ? kBt709Full : kBt709Limited;
}

void ColorConvert::FromBgr(const uint8_t* src, int64_t src_stride, int src_step, uint8_t* dst,
                           const VideoFormat& format) {
  if (format.Width <= 0 || format.Height <= 0 || src_step < 3) return;
  const Coef k = Coef::For(format.Matrix, format.FullRange);
  if (src_step == 3) {
    Convert(k, Source<3>{src, src_stride, 3}, dst, format);
  } else if (src_step == 4) {
    Convert(k, Source<4>{src, src_stride, 4}, dst, format);
  } else {
    Convert(k, Source<0>{src, src_stride, src_step}, dst, format);
  }
}

}  // namespace brenic::engine::capture
