#include "render/png_codec.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "render/image_file.h"

namespace brenic::engine::render {
namespace {

// Everything the libpng callbacks touch. Lives in the caller's frame, never in a frame that
// setjmp returns into twice, so no local needs to be volatile.
struct ReadState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  char error[256] = {};
};

void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
  std::snprintf(state->error, sizeof state->error, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep out, size_t length) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  if (length > state->size - state->pos) png_error(png, "truncated PNG file");
  std::memcpy(out, state->data + state->pos, length);
  state->pos += length;
}

// Reads the header and sets the transforms to 8-bit B, G, R, A. False with state->error set.
bool ReadHeader(ReadState* state, uint32_t max_side, uint32_t* width, uint32_t* height) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_set_user_limits(state->png, max_side, max_side);
  // Text and profile chunks are decompressed into memory; bound them like the pixels.
  png_set_chunk_malloc_max(state->png, 16u << 20);
  png_set_read_fn(state->png, state, OnRead);
  png_read_info(state->png, state->info);
  png_set_expand(state->png);
  png_set_scale_16(state->png);
  png_set_gray_to_rgb(state->png);
  png_set_bgr(state->png);
  png_set_add_alpha(state->png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(state->png);
  png_read_update_info(state->png, state->info);
  *width = png_get_image_width(state->png, state->info);
  *height = png_get_image_height(state->png, state->info);
  if (png_get_rowbytes(state->png, state->info) != static_cast<size_t>(*width) * 4) {
    png_error(state->png, "unexpected PNG row layout");
  }
  return true;
}

bool ReadRows(ReadState* state, png_bytepp rows) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_read_image(state->png, rows);
  return true;
}

struct ReadStructs {
  ReadState* state;
  ~ReadStructs() { png_destroy_read_struct(&state->png, state->info ? &state->info : nullptr, nullptr); }
};

uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// libpng allocates a text or unknown chunk's whole declared length before it reads the data (a
// 4 x 3 picture whose text chunk claimed 2 GB took 2 GB). The file is in memory: a chunk longer
// than the bytes left is refused before libpng sees it. A file that ends between chunks is left
// to libpng, which says so itself.
bool ChunksFitTheFile(std::span<const uint8_t> file) {
  size_t pos = 8;
  while (file.size() - pos >= 8) {
    const uint64_t length = ReadBe32(file.data() + pos);
    if (length + 12 > file.size() - pos) return false;
    if (std::memcmp(file.data() + pos + 4, "IEND", 4) == 0) return true;
    pos += static_cast<size_t>(length) + 12;
  }
  return true;
}

}  // namespace

bool PngCodec::HasSignature(std::span<const uint8_t> file) {
  return file.size() >= sizeof kSignature && std::memcmp(file.data(), kSignature, sizeof kSignature) == 0;
}

bool PngCodec::DeclaredSize(std::span<const uint8_t> file, uint32_t& width, uint32_t& height) {
  // Signature, chunk length, "IHDR", width, height.
  if (file.size() < 24 || std::memcmp(file.data() + 12, "IHDR", 4) != 0) return false;
  width = ReadBe32(file.data() + 16);
  height = ReadBe32(file.data() + 20);
  return true;
}

std::vector<uint8_t> PngCodec::Decode(std::span<const uint8_t> file, int32_t& width, int32_t& height) {
  constexpr uint32_t max_side = ImageFile::kMaxSide;
  if (file.size() < 8 || !ChunksFitTheFile(file)) throw PictureError("truncated PNG file");
  ReadState state;
  state.data = file.data();
  state.size = file.size();
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (!state.png) throw PictureError("cannot create PNG decoder");
  ReadStructs structs{&state};
  state.info = png_create_info_struct(state.png);
  if (!state.info) throw PictureError("cannot create PNG decoder");

  uint32_t w = 0;
  uint32_t h = 0;
  if (!ReadHeader(&state, max_side, &w, &h)) throw PictureError(state.error);
  if (w < 1 || h < 1) throw PictureError("empty picture");
  if (w > max_side || h > max_side || int64_t{w} * int64_t{h} > ImageFile::kMaxPixels) {
    throw PictureError("picture too large");
  }
  std::vector<uint8_t> pixels(size_t{w} * h * 4);
  std::vector<png_bytep> rows(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = pixels.data() + size_t{y} * w * 4;
  if (!ReadRows(&state, rows.data())) throw PictureError(state.error);
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  return pixels;
}

std::vector<uint8_t> PngCodec::Encode(std::span<const uint8_t> bgra, int32_t width, int32_t height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_BGRA;
  // The bound of the stored size lets one pass write it; the buffer shrinks to the real size.
  std::vector<uint8_t> out(PNG_IMAGE_PNG_SIZE_MAX(image));
  png_alloc_size_t size = out.size();
  const int ok = png_image_write_to_memory(&image, out.data(), &size, 0, bgra.data(), width * 4, nullptr);
  const std::string message = image.message;
  png_image_free(&image);
  if (!ok) throw PictureError(message.empty() ? "PNG encoding failed" : message);
  out.resize(size);
  return out;
}

}  // namespace brenic::engine::render
