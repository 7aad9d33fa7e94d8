/*
 * Decodes one MJPEG frame into an NV12 buffer with TurboJPEG. Decode checks the header size
 * against the request, decodes luma straight into the destination and chroma into the cb_ and cr_
 * scratch planes, then Interleave writes those into the UV plane at one sample pair per 2 x 2
 * block. Fail records the text and swaps in a new handle; a handle left null by that is re-created
 * at the start of the next Decode. A library warning keeps the frame and returns Warning with the
 * text in error_.
 */
#include "capture/mjpeg_nv12_decoder.h"

#include <turbojpeg.h>

#include <cstring>

#include "capture/wic_jpeg.h"

namespace brenic::engine::capture {

void MjpegNv12Decoder::HandleDeleter::operator()(void* handle) const { tjDestroy(handle); }

MjpegNv12Decoder::MjpegNv12Decoder() : handle_(tjInitDecompress()) {
  if (!handle_) throw JpegError(std::string("jpeg init: ") + tjGetErrorStr2(nullptr));
}

MjpegNv12Decoder::~MjpegNv12Decoder() = default;

MjpegNv12Decoder::Result MjpegNv12Decoder::Fail(std::string text) {
  error_ = std::move(text);
  handle_.reset(tjInitDecompress());  // null only when out of memory; the next Decode says so
  return Result::Failed;
}

MjpegNv12Decoder::Result MjpegNv12Decoder::Decode(std::span<const uint8_t> jpeg, uint8_t* nv12, int width,
                                                  int height) {
  if (!handle_) {
    handle_.reset(tjInitDecompress());
    if (!handle_) return Fail(std::string("jpeg decode: ") + tjGetErrorStr2(nullptr));
  }
  tjhandle h = handle_.get();
  int jpeg_width = 0, jpeg_height = 0, subsamp = 0, colorspace = 0;
  // An empty span is refused before the library sees it.
  if (jpeg.empty() ||
      tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &jpeg_width, &jpeg_height, &subsamp, &colorspace) != 0) {
    return Fail(std::string("jpeg decode: ") + (jpeg.empty() ? "empty frame" : tjGetErrorStr2(h)));
  }
  // The destination is sized for width x height, so a JPEG of any other size is refused rather
  // than decoded into it.
  if (jpeg_width != width || jpeg_height != height) {
    return Fail("jpeg decode: picture is " + std::to_string(jpeg_width) + "x" + std::to_string(jpeg_height) +
                ", expected " + std::to_string(width) + "x" + std::to_string(height));
  }
  const bool grey = subsamp == TJSAMP_GRAY;
  if (!grey) {
    // tjPlaneWidth and tjPlaneHeight give the chroma plane size: 1920x1080 at 4:2:2 gives
    // 960x1080, and at 4:2:0 it gives 960x540.
    const int cw = tjPlaneWidth(1, width, subsamp), ch = tjPlaneHeight(1, height, subsamp);
    if (cw <= 0 || ch <= 0) return Fail("jpeg decode: unsupported subsampling");
    if (cw != chroma_width_ || ch != chroma_height_) {
      // Once per layout; cameras keep theirs for the whole stream.
      cb_.assign(size_t(cw) * size_t(ch), 128);
      cr_.assign(size_t(cw) * size_t(ch), 128);
      chroma_width_ = cw;
      chroma_height_ = ch;
    }
  }
  unsigned char* planes[3] = {nv12, grey ? nullptr : cb_.data(), grey ? nullptr : cr_.data()};
  int strides[3] = {width, chroma_width_, chroma_width_};
  Result result = Result::Ok;
  if (tjDecompressToYUVPlanes(h, jpeg.data(), jpeg.size(), planes, width, strides, height, 0) != 0) {
    // Only a warning keeps the frame; any other error goes through Fail and its handle reset.
    if (tjGetErrorCode(h) != TJERR_WARNING) return Fail(std::string("jpeg decode: ") + tjGetErrorStr2(h));
    error_ = std::string("jpeg decode: ") + tjGetErrorStr2(h);
    result = Result::Warning;
  }
  uint8_t* uv = nv12 + size_t(width) * size_t(height);
  if (grey) {
    // height / 2 UV rows of width bytes each, all set to neutral.
    std::memset(uv, 128, size_t(width) * size_t(height / 2));
  } else {
    Interleave(uv, width, height, subsamp);
  }
  return result;
}

void MjpegNv12Decoder::Interleave(uint8_t* uv, int width, int height, int subsamp) const {
  // pairs and rows are the UV plane's samples per row and its row count; an odd width or height
  // leaves the last luma column or row without its own chroma.
  const int pairs = width / 2, rows = height / 2, cw = chroma_width_;
  const uint8_t* cb = cb_.data();
  const uint8_t* cr = cr_.data();
  // 4:2:0 chroma already has one sample per 2 x 2 luma block, so the first pairs samples of each
  // chroma row are copied as they are.
  if (subsamp == TJSAMP_420) {
    for (int r = 0; r < rows; ++r) {
      const uint8_t* u = cb + size_t(r) * cw;
      const uint8_t* v = cr + size_t(r) * cw;
      uint8_t* out = uv + size_t(r) * width;
      for (int c = 0; c < pairs; ++c) {
        out[2 * c] = u[c];
        out[2 * c + 1] = v[c];
      }
    }
    return;
  }
  if (subsamp == TJSAMP_422) {
    for (int r = 0; r < rows; ++r) {
      const uint8_t* u0 = cb + size_t(2 * r) * cw;
      const uint8_t* v0 = cr + size_t(2 * r) * cw;
      const uint8_t* u1 = u0 + cw;
      const uint8_t* v1 = v0 + cw;
      uint8_t* out = uv + size_t(r) * width;
      for (int c = 0; c < pairs; ++c) {
        // 4:2:2 keeps full vertical chroma, so rows 2r and 2r+1 are averaged with rounding: 100
        // and 103 give (203 + 1) >> 1 = 102.
        out[2 * c] = uint8_t((u0[c] + u1[c] + 1) >> 1);
        out[2 * c + 1] = uint8_t((v0[c] + v1[c] + 1) >> 1);
      }
    }
    return;
  }
  // Any other layout: the mean of the chroma samples under each 2 x 2 luma block.
  const int mcu_w = tjMCUWidth[subsamp] / 8, mcu_h = tjMCUHeight[subsamp] / 8;
  for (int r = 0; r < rows; ++r) {
    const size_t row0 = size_t(2 * r / mcu_h) * cw, row1 = size_t((2 * r + 1) / mcu_h) * cw;
    uint8_t* out = uv + size_t(r) * width;
    for (int c = 0; c < pairs; ++c) {
      const size_t x0 = size_t(2 * c / mcu_w), x1 = size_t((2 * c + 1) / mcu_w);
      // Rounded mean of four samples: 10, 11, 12 and 13 give (46 + 2) >> 2 = 12.
      out[2 * c] = uint8_t((cb[row0 + x0] + cb[row0 + x1] + cb[row1 + x0] + cb[row1 + x1] + 2) >> 2);
      out[2 * c + 1] = uint8_t((cr[row0 + x0] + cr[row0 + x1] + cr[row1 + x0] + cr[row1 + x1] + 2) >> 2);
    }
  }
}

}  // namespace brenic::engine::capture
