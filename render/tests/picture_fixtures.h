// Test pictures made in memory with libpng's classic writer (any colour type, bit depth,
// palette, transparency, gamma, interlacing) and TurboJPEG, plus a private temporary folder.
#pragma once

#include <png.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenic::engine::render::testing {

struct PngSpec {
  int Width = 1;
  int Height = 1;
  int ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
  int BitDepth = 8;
  bool Interlace = false;
  std::vector<uint8_t> Rows;  // packed as the PNG stores them, big-endian 16-bit samples
  std::vector<png_color> Palette;
  std::vector<uint8_t> Transparency;
  std::optional<double> Gamma;
};

namespace detail {

inline void AppendBytes(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

inline void Flush(png_structp) {}

// No C++ objects in this frame: libpng leaves it by longjmp on errors.
inline bool WritePngRaw(png_structp png, png_infop info, const PngSpec* spec, png_bytepp rows,
                        std::vector<uint8_t>* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, AppendBytes, Flush);
  png_set_IHDR(png, info, spec->Width, spec->Height, spec->BitDepth, spec->ColorType,
               spec->Interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec->Palette.empty()) png_set_PLTE(png, info, spec->Palette.data(), static_cast<int>(spec->Palette.size()));
  if (!spec->Transparency.empty()) {
    png_set_tRNS(png, info, spec->Transparency.data(), static_cast<int>(spec->Transparency.size()), nullptr);
  }
  if (spec->Gamma) png_set_gAMA(png, info, *spec->Gamma);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace detail

inline std::vector<uint8_t> MakePng(const PngSpec& spec) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const size_t row_bytes = spec.Rows.size() / static_cast<size_t>(spec.Height);
  std::vector<png_bytep> rows;
  for (int y = 0; y < spec.Height; ++y) {
    rows.push_back(const_cast<png_bytep>(spec.Rows.data()) + row_bytes * static_cast<size_t>(y));
  }
  std::vector<uint8_t> out;
  const bool ok = detail::WritePngRaw(png, info, &spec, rows.data(), &out);
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("test PNG could not be written");
  return out;
}

// 8-bit RGBA rows from straight B, G, R, A pixels.
inline PngSpec RgbaPng(int w, int h, const std::vector<uint8_t>& bgra) {
  PngSpec spec;
  spec.Width = w;
  spec.Height = h;
  for (size_t i = 0; i < bgra.size(); i += 4) spec.Rows.insert(spec.Rows.end(), {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]});
  return spec;
}

// pixel_format: TJPF_BGRA, TJPF_GRAY or TJPF_CMYK; flags may hold TJFLAG_PROGRESSIVE.
inline std::vector<uint8_t> MakeJpeg(const std::vector<uint8_t>& pixels, int w, int h, int pixel_format,
                                     int subsampling = TJSAMP_420, int flags = 0, int quality = 95) {
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle, pixels.data(), w, 0, h, pixel_format, &buffer, &size, subsampling, quality, flags);
  std::vector<uint8_t> out;
  if (rc == 0) out.assign(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(handle);
  if (rc != 0) throw std::runtime_error("test JPEG could not be written");
  return out;
}

// A PNG of only a signature and an IHDR chunk (with a correct CRC) declaring w x h RGBA.
inline std::vector<uint8_t> PngHeaderOnly(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  const size_t chunk = out.size();
  auto be32 = [&](uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  };
  out.insert(out.end(), {'I', 'H', 'D', 'R'});
  be32(w);
  be32(h);
  out.insert(out.end(), {8, 6, 0, 0, 0});
  be32(static_cast<uint32_t>(crc32(0, out.data() + chunk, static_cast<uInt>(out.size() - chunk))));
  return out;
}

// A private folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenic-pic-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }
  // Names in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace brenic::engine::render::testing
