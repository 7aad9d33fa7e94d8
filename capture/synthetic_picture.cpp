/*
 * Paints the BGR picture once at construction and converts it to the target pixel format, and to
 * JPEG for the MJPEG wire. Produce then copies the converted frame, or decodes and converts the
 * JPEG, into the caller's buffer. Over that copy it draws the noise band, marker, flash square and
 * frame code. frame_ and bgr_ are 64-byte aligned and freed through AlignedFree.
 */
#include "capture/synthetic_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/color_convert.h"
#include "core/frame_code.h"

namespace brenic::engine::capture {

namespace {

// The 75 % bars as (red, green, blue): white, yellow, cyan, green, magenta, red, blue.
constexpr uint8_t kBars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                 {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};

// Side in pixels of the flash square drawn at the bottom-left corner.
constexpr int32_t kFlashSize = 64;

// format_ is declared before the sizes and buffers, so a bad size throws here before anything is
// allocated.
VideoFormat CheckedFormat(const SyntheticOptions& options) {
  VideoFormat format = options.Format();
  format.CheckSize();
  return format;
}

}  // namespace

SyntheticPicture::Buffer SyntheticPicture::Allocate(int64_t bytes) {
  // One byte at least, so an empty frame still has a distinct buffer.
  auto* p = static_cast<uint8_t*>(::operator new(static_cast<size_t>(std::max<int64_t>(bytes, 1)),
                                                 std::align_val_t{64}));
  // Zeroing the buffer is what lets Black skip painting entirely.
  std::memset(p, 0, static_cast<size_t>(std::max<int64_t>(bytes, 1)));
  return Buffer(p);
}

SyntheticPicture::SyntheticPicture(const SyntheticOptions& options, WireTap wire_tap)
    : options_(options),
      format_(CheckedFormat(options)),
      wire_tap_(std::move(wire_tap)),
      frame_bytes_(format_.BufferSize()),
      bgr_stride_(int64_t{format_.Width} * 3),
      frame_(Allocate(frame_bytes_)),
      bgr_(Allocate(bgr_stride_ * format_.Height)) {
  // Order matters: paint the BGR picture, convert it to the frame, then encode the same BGR bytes.
  PaintBgr();
  ColorConvert::FromBgr(bgr_.get(), bgr_stride_, 3, frame_.get(), format_);
  if (options_.Wire == SyntheticWire::Mjpeg) {
    codec_ = std::make_unique<WicJpeg>();
    // jpeg_ keeps the picture, while bgr_ is overwritten by every later decode in Produce.
    jpeg_ = codec_->Encode(bgr_.get(), static_cast<int>(bgr_stride_), format_.Width, format_.Height);
  }
}

void SyntheticPicture::PaintBgr() {
  const int32_t w = format_.Width, h = format_.Height;
  uint8_t* bgr = bgr_.get();
  switch (options_.Content) {
    case SyntheticContent::Black:
      return;  // the buffer starts zeroed
    case SyntheticContent::Solid:
      for (int64_t i = 0; i < int64_t{w} * h; ++i) {
        bgr[3 * i] = options_.Color.B;
        bgr[3 * i + 1] = options_.Color.G;
        bgr[3 * i + 2] = options_.Color.R;
      }
      return;
    case SyntheticContent::Bars:
    case SyntheticContent::Noise:
      break;
  }
  // The top two thirds are bars; for example, with h 1080 rows 0 to 719 are bars and the rest is
  // the grey ramp.
  const int64_t bar_rows = 2 * int64_t{h} / 3;
  for (int64_t y = 0; y < h; ++y) {
    uint8_t* row = bgr + y * bgr_stride_;
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = row + 3 * x;
      if (y < bar_rows) {
        // 64-bit and a floored modulo, so any Variant (negative ones too) picks a bar.
        int64_t bar = (x * 7 / w + options_.Variant) % 7;
        if (bar < 0) bar += 7;
        p[0] = kBars[bar][2], p[1] = kBars[bar][1], p[2] = kBars[bar][0];
      } else {
        // The ramp runs from 0 at the left to 255 at the right. max(1, w - 1) avoids a division by
        // zero for width 1.
        p[0] = p[1] = p[2] = static_cast<uint8_t>(x * 255 / std::max<int64_t>(1, w - 1));
      }
    }
  }
}

void SyntheticPicture::Produce(std::span<uint8_t> frame, uint32_t counter, uint32_t marker) {
  // Without JPEG bytes the painted frame is copied as is.
  if (codec_ && !jpeg_.empty()) {
    std::span<const uint8_t> bytes = jpeg_;
    if (wire_tap_) bytes = wire_tap_(bytes);
    codec_->Decode(bytes, bgr_.get(), static_cast<int>(bgr_stride_), format_.Width, format_.Height);
    ColorConvert::FromBgr(bgr_.get(), bgr_stride_, 3, frame.data(), format_);
  } else {
    std::memcpy(frame.data(), frame_.get(), static_cast<size_t>(frame_bytes_));
  }
  // The band writes raw bytes from the start of the buffer, which is the luma plane only in NV12.
  if (options_.Content == SyntheticContent::Noise && format_.Pixel == PixelFormat::Nv12) {
    DrawNoiseBand(frame, counter);
  }
  if (options_.Content == SyntheticContent::Bars || options_.Content == SyntheticContent::Noise) {
    const MarkerRect m = Marker(format_, marker);
    FrameCode::FillLuma(frame, format_, m.X, m.Y, m.Width, m.Height, true);
    const uint32_t flash = FlashPeriod(format_.Fps);
    // At 30 fps the square appears on counters 0, 30, 60 and so on; a period of 0 disables it.
    if (flash > 0 && counter % flash == 0) {
      FrameCode::FillLuma(frame, format_, 0, format_.Height - kFlashSize, kFlashSize, kFlashSize, true);
    }
  }
  // The frame code is written last, so no overlay covers it.
  FrameCode::Write(frame, format_, counter);
}

// height/2 luma rows of xorshift noise from a row that moves with the counter. The band starts
// at row x width, which is not 8-byte aligned: words are stored with memcpy.
void SyntheticPicture::DrawNoiseBand(std::span<uint8_t> frame, uint32_t counter) const {
  const uint32_t w = static_cast<uint32_t>(format_.Width), h = static_cast<uint32_t>(format_.Height);
  const uint32_t rows = h / 2;
  if (rows == 0 || w == 0) return;
  // With h 1080 the band has 540 rows. Counter 10 starts it at 610 % 540 = row 70.
  const uint32_t first_row = (counter * 61u) % (h - rows);
  // Whole 8-byte words only; any remaining bytes keep the picture underneath.
  const uint64_t words = uint64_t{w} * rows / 8;
  uint64_t state = uint64_t{counter} * 0xD1B54A32D192ED03ull ^ 0x9E3779B97F4A7C15ull;
  uint8_t* out = frame.data() + uint64_t{first_row} * w;
  for (uint64_t i = 0; i < words; ++i, out += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(out, &state, 8);  // little-endian on x86-64
  }
}

SyntheticPicture::MarkerRect SyntheticPicture::Marker(const VideoFormat& format, uint32_t marker) {
  // With width 1920 the marker is max(16, 32) = 32 pixels wide, rounded down to even.
  const int32_t w = std::max<int32_t>(16, format.Width / 60) & ~1;
  const int64_t path = int64_t{format.Width} + w;
  // & ~1 rounds down to even, also for the negative columns at the left edge (-15 -> -16).
  const int64_t x = (static_cast<int64_t>(marker % static_cast<uint64_t>(path)) - w) & ~int64_t{1};
  return {static_cast<int32_t>(x), format.Height / 2, w, format.Height / 6};
}

uint32_t SyntheticPicture::FlashPeriod(Rational fps) {
  const double r = std::nearbyint(fps.Value());
  // With the default rounding mode the rate is rounded half to even. Rates under 1 or above the
  // uint32 range give 0, meaning no flash.
  return r >= 1 && r <= 4294967295.0 ? static_cast<uint32_t>(r) : 0;
}

void SyntheticPicture::Dispose() {
  // Resetting an empty buffer does nothing, which keeps Dispose repeatable.
  frame_.reset();
  bgr_.reset();
  if (codec_) codec_->Dispose();
  jpeg_.clear();
}

}  // namespace brenic::engine::capture
