/*
 * Loads, scales and saves still pictures. Reading tells the format from a signature check, then
 * runs a PNG or JPEG decoder. PNG pixels are premultiplied, and pixman scales the result down
 * cubically when it exceeds maxSide. Saving picks its encoder from the path's suffix and replaces
 * the file through a temporary with a name of its own.
 */
#include "render/image_file.h"

#include <fcntl.h>
#include <pixman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/base/ascii.h"
#include "platform/base/unique_fd.h"
#include "render/jpeg_codec.h"
#include "render/png_codec.h"

namespace brenic::engine::render {
namespace {

// Larger files than any picture within the pixel limit could need are refused before reading.
constexpr int64_t kMaxFileBytes = int64_t{1} << 30;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  // Non-blocking, so a FIFO given as a picture cannot hold a control thread in open().
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) ThrowErrno("cannot open picture file");
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) ThrowErrno("cannot read picture file");
  // Refuses FIFOs, devices and directories before any read.
  if (!S_ISREG(st.st_mode)) throw PictureError("not a regular file");
  if (st.st_size > kMaxFileBytes) throw PictureError("picture too large");
  // Sized from fstat before reading, so a file above the cap never gets a buffer.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
    // Interrupted reads retry; short reads loop until the size is reached or the file ends.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno("cannot read picture file");
    if (n == 0) break;  // shrank while reading: decode what is there
    done += static_cast<size_t>(n);
  }
  // A file that shrank while being read yields only the bytes actually read.
  bytes.resize(done);
  return bytes;
}

void Premultiply(std::vector<uint8_t>& bgra) {
  for (size_t i = 0; i < bgra.size(); i += 4) {
    // Rounded to nearest: a value of 200 at alpha 128 gives (25600 + 127) / 255 = 100. Opaque
    // pixels are skipped, and alpha 0 clears the colour.
    const unsigned a = bgra[i + 3];
    if (a == 255) continue;
    for (size_t c = 0; c < 3; ++c) bgra[i + c] = static_cast<uint8_t>((bgra[i + c] * a + 127) / 255);
  }
}

struct PixmanImageDeleter {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageDeleter>;

// Cubic reconstruction with box sampling over the footprint: downscaling a fine pattern averages
// it instead of aliasing. Premultiplied pixels, edges padded.
std::vector<uint8_t> ScaleCubic(std::vector<uint8_t>& src, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * static_cast<size_t>(dh) * 4);
  // On a little-endian host, a8r8g8b8 words lie in memory as B, G, R, A, which matches these
  // buffers. Pixman works on the vectors in place, which is why src is not const.
  PixmanImage from(pixman_image_create_bits(PIXMAN_a8r8g8b8, sw, sh, reinterpret_cast<uint32_t*>(src.data()), sw * 4));
  PixmanImage to(pixman_image_create_bits(PIXMAN_a8r8g8b8, dw, dh, reinterpret_cast<uint32_t*>(dst.data()), dw * 4));
  if (!from || !to) throw PictureError("cannot scale picture");
  // The transform maps destination to source, so each factor is source over destination; scaling
  // 2000 down to 1000 gives 2.
  const double sx = static_cast<double>(sw) / dw;
  const double sy = static_cast<double>(sh) / dh;
  pixman_transform_t transform;
  pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
  pixman_image_set_transform(from.get(), &transform);
  int count = 0;
  pixman_fixed_t* params = pixman_filter_create_separable_convolution(
      &count, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_CUBIC, PIXMAN_KERNEL_CUBIC,
      PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 4, 4);
  if (!params) throw PictureError("cannot scale picture");
  const pixman_bool_t ok = pixman_image_set_filter(from.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
  // Freed after the set, whether or not the set succeeded.
  std::free(params);
  if (!ok) throw PictureError("cannot scale picture");
  // Pad repeats the edge pixels, so the kernel does not pull transparent black in at the borders.
  pixman_image_set_repeat(from.get(), PIXMAN_REPEAT_PAD);
  // SRC writes every destination pixel over the zeroed buffer.
  pixman_image_composite32(PIXMAN_OP_SRC, from.get(), nullptr, to.get(), 0, 0, 0, 0, 0, 0, dw, dh);
  return dst;
}

// Process-wide, so two saves to one path never share a temporary file.
std::atomic<uint64_t> save_counter{0};

void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno("cannot write picture file");
    // A partial write continues from where it stopped.
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void ImageFile::ScaledSize(int32_t width, int32_t height, int32_t maxSide, int32_t& outWidth, int32_t& outHeight) {
  const int32_t m = std::max(width, height);
  outWidth = width;
  outHeight = height;
  // Example: 3000 x 2000 at maxSide 1000 gives m 3000, a width of 1000 and a height of
  // trunc(666.67) = 666. 10000 x 1 at maxSide 100 gives a height of 0, which is raised to 1.
  if (maxSide >= m) return;
  // Both in doubles as written: in integers maxSide / m is 0.
  const double w = std::trunc(static_cast<double>(width) * maxSide / m);
  const double h = std::trunc(static_cast<double>(maxSide) / m * height);
  outWidth = std::max(1, static_cast<int32_t>(w));
  outHeight = std::max(1, static_cast<int32_t>(h));
}

BgraPicture ImageFile::LoadBgra(const std::string& path, int32_t maxSide) {
  // Checked before the file is opened.
  if (maxSide < 1) throw std::invalid_argument("maxSide must be at least 1");
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  return DecodeBgra(bytes, maxSide);
}

BgraPicture ImageFile::DecodeBgra(std::span<const uint8_t> file, int32_t maxSide) {
  if (maxSide < 1) throw std::invalid_argument("maxSide must be at least 1");
  BgraPicture picture;
  if (PngCodec::HasSignature(file)) {
    uint32_t w = 0;
    uint32_t h = 0;
    // When the header gives a size, that size is checked before the decoder allocates anything;
    // otherwise only the decoder's own checks apply.
    if (PngCodec::DeclaredSize(file, w, h)) {
      if (w < 1 || h < 1) throw PictureError("empty picture");
      if (w > kMaxSide || h > kMaxSide || int64_t{w} * h > kMaxPixels) throw PictureError("picture too large");
    }
    picture.Pixels = PngCodec::Decode(file, picture.Width, picture.Height);
    // Before scaling, so transparent colour never bleeds into edges.
    Premultiply(picture.Pixels);
  } else if (JpegCodec::HasSignature(file)) {
    // The JPEG decoder already shrinks the picture by a library factor, so the scale below only
    // has to finish the step.
    picture.Pixels = JpegCodec::Decode(file, maxSide, picture.Width, picture.Height);
  } else {
    throw PictureError("unsupported picture format");
  }
  // JPEG decodes opaque: nothing to premultiply.
  int32_t w = 0;
  int32_t h = 0;
  ScaledSize(picture.Width, picture.Height, maxSide, w, h);
  if (w != picture.Width || h != picture.Height) {
    picture.Pixels = ScaleCubic(picture.Pixels, picture.Width, picture.Height, w, h);
    picture.Width = w;
    picture.Height = h;
  }
  return picture;
}

bool ImageFile::IsJpegPath(const std::string& path) {
  auto ends_with = [&](std::string_view suffix) {
    return path.size() >= suffix.size() &&
           platform::EqualsIgnoreCase(std::string_view(path).substr(path.size() - suffix.size()), suffix);
  };
  return ends_with(".jpg") || ends_with(".jpeg");
}

void ImageFile::Save(const std::string& path, std::span<const uint8_t> bgra, int32_t width, int32_t height) {
  if (width < 1 || height < 1) throw std::invalid_argument("picture size must be at least 1 x 1");
  // The division catches a width x height x 4 that wraps in size_t, which the product comparison
  // alone could let through.
  if (bgra.size() / 4 / static_cast<size_t>(width) != static_cast<size_t>(height) ||
      bgra.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    throw std::invalid_argument("pixel bytes do not match width x height x 4");
  }
  const std::vector<uint8_t> encoded =
      IsJpegPath(path) ? JpegCodec::Encode(bgra, width, height) : PngCodec::Encode(bgra, width, height);

  // A temporary name of this save's own; one left behind by an earlier run is stepped over.
  std::string temp;
  platform::UniqueFd fd;
  // Tries up to 100 counter values. A name that already exists moves on to the next value; any
  // other open error stops the loop at once.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = path + "." + std::to_string(save_counter.fetch_add(1) + 1) + ".part";
    fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) ThrowErrno("cannot create picture file");
  try {
    WriteAll(fd.Get(), encoded);
    if (::fsync(fd.Get()) != 0) ThrowErrno("cannot write picture file");
    // Close is checked because write errors can surface there; Release keeps UniqueFd from closing
    // the descriptor a second time.
    if (::close(fd.Release()) != 0) ThrowErrno("cannot write picture file");
    // Rename replaces the path in one step, so readers see either the old file or the complete new
    // one.
    if (::rename(temp.c_str(), path.c_str()) != 0) ThrowErrno("cannot replace picture file");
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace brenic::engine::render
