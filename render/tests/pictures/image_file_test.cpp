/*
 * Tests ImageFile's decoding of PNG and JPEG bytes into premultiplied BGRA, its downscaling to a
 * maximum side, its choice of format by path when saving, and its refusals of bad input, comparing
 * results with pictures built by the fixture helpers. A replaced global operator new records the
 * largest request while a thread-local flag is set, so one test can check that a lying header is
 * refused before any big buffer is asked for. Small helpers build BGRA buffers, write and read
 * files, and turn a thrown PictureError into its text. LoadCases supplies one table of files with
 * their expected size and first pixel, and several tests reuse it, some by index.
 */
#include "render/image_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>

#include "render/tests/picture_fixtures.h"

// Largest single operator new request while armed: a picture whose header lies about its size
// must fail before any pixel buffer is asked for. This binary holds no GL (Mesa's LLVM brings
// allocation pairs of its own); every non-aligned form is replaced so new and delete always pair
// malloc with free.
namespace {
// Only the allocation test sets this, on its own thread; being thread_local keeps requests made on
// other threads out of the measurement.
thread_local bool g_track_new = false;
// Running maximum in bytes; the test resets it to zero before arming.
thread_local size_t g_largest_new = 0;

// Shared by every throwing and nothrow form: records the size when armed, then asks malloc for at
// least one byte, so a zero-size request still gets a real pointer and a null can only mean
// failure.
void* Allocate(std::size_t size) noexcept {
  if (g_track_new && size > g_largest_new) g_largest_new = size;
  return std::malloc(size ? size : 1);
}
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ cannot see the pairing once inlined
void* operator new(std::size_t size) {
  // A null from malloc becomes bad_alloc, as the throwing form must report failure.
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
// The array forms route through the scalar ones, so every request passes through Allocate once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
// Every delete form frees with free, matching the malloc in Allocate; the sized forms ignore the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace brenic::engine::render {
namespace {

using testing::MakeJpeg;
using testing::MakePng;
using testing::PngSpec;
using testing::TempDir;

// Fills w*h pixels with one colour in B, G, R, A order, e.g. Solid(2, 1, 1, 2, 3, 4) gives
// {1,2,3,4,1,2,3,4}.
std::vector<uint8_t> Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  std::vector<uint8_t> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {b, g, r, a});
  return px;
}

// Smooth enough for JPEG to keep close.
std::vector<uint8_t> Smooth(int w, int h) {
  std::vector<uint8_t> px;
  for (int y = 0; y < h; ++y) {
    // Blue rises across the width and green down the height, never quite reaching 255 (for w = 64
    // the last column is 63*255/64 = 250); red stays 128 and alpha 255.
    for (int x = 0; x < w; ++x) px.insert(px.end(), {uint8_t(x * 255 / w), uint8_t(y * 255 / h), 128, 255});
  }
  return px;
}

std::vector<uint8_t> Gradient(int w, int h) {
  std::vector<uint8_t> px;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Unlike Smooth, divides by w - 1 so the last column reaches exactly 255, with std::max
      // keeping a width of 1 from dividing by zero; the red byte (x + y) * 7 wraps at eight bits,
      // e.g. x + y = 40 gives 280 - 256 = 24.
      px.insert(px.end(), {uint8_t(x * 255 / std::max(1, w - 1)), uint8_t(y * 255 / std::max(1, h - 1)), uint8_t((x + y) * 7), 255});
    }
  }
  return px;
}

// Writes the bytes as they are; stream errors are not checked, so a failed write only shows in
// later assertions.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a missing file gives an empty vector because the stream simply fails.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Returns the text of a thrown PictureError, or an empty string when decoding succeeds; other
// exception types pass through to the test.
std::string DecodeError(const std::vector<uint8_t>& file, int32_t max_side = 4096) {
  try {
    ImageFile::DecodeBgra(file, max_side);
  } catch (const PictureError& e) {
    return e.what();
  }
  return "";
}

// One decode case: the file bytes, the size it must decode to, its first pixel and the largest
// per-channel difference allowed (0 for the lossless PNG paths, a few units for JPEG).
struct LoadCase {
  const char* name;
  std::vector<uint8_t> file;
  int w, h;
  std::array<uint8_t, 4> first;  // B, G, R, A of pixel 0
  int tolerance;
};

// Order matters: the second-pixel test reads entries 1 and 2 by index, the palette file and the
// 1-bit grey file.
std::vector<LoadCase> LoadCases() {
  std::vector<LoadCase> cases;
  // 50 % alpha: channels come back multiplied by alpha.
  cases.push_back({"rgba half alpha", MakePng(testing::RgbaPng(3, 2, Solid(3, 2, 50, 100, 200, 128))), 3, 2,
                   {25, 50, 100, 128}, 1});
  {
    PngSpec spec;
    spec.Width = 2;
    spec.Height = 1;
    spec.ColorType = PNG_COLOR_TYPE_PALETTE;
    // Palette entries are RGB: entry 0 (200, 100, 50) with tRNS alpha 128 premultiplies to about
    // (100, 50, 25), stored as B=25, G=50, R=100; entry 1 is opaque blue and is checked as the
    // second pixel.
    spec.Palette = {{200, 100, 50}, {0, 0, 255}};
    spec.Transparency = {128, 255};
    spec.Rows = {0, 1};
    cases.push_back({"palette with tRNS", MakePng(spec), 2, 1, {25, 50, 100, 128}, 1});
  }
  {
    PngSpec spec;
    spec.Width = 8;
    spec.Height = 1;
    spec.ColorType = PNG_COLOR_TYPE_GRAY;
    spec.BitDepth = 1;
    // Bits are read from the most significant end: pixel 0 is a 1 (white), pixel 1 a 0 (black),
    // alternating across all 8 pixels.
    spec.Rows = {0b10101010};
    cases.push_back({"1-bit grey", MakePng(spec), 8, 1, {255, 255, 255, 255}, 0});
  }
  {
    PngSpec spec;
    spec.Width = 2;
    spec.Height = 2;
    spec.ColorType = PNG_COLOR_TYPE_GRAY;
    spec.Rows = {77, 77, 77, 77};
    cases.push_back({"8-bit grey", MakePng(spec), 2, 2, {77, 77, 77, 255}, 0});
  }
  {
    PngSpec spec;
    spec.Width = 1;
    spec.Height = 1;
    spec.ColorType = PNG_COLOR_TYPE_RGB;
    spec.BitDepth = 16;
    // Each 16-bit channel is 0x8080 in big-endian order, and reduction to eight bits must give 128
    // exactly.
    spec.Rows = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    cases.push_back({"16-bit 0x8080", MakePng(spec), 1, 1, {128, 128, 128, 255}, 0});
  }
  {
    PngSpec spec;
    spec.Width = 1;
    spec.Height = 1;
    spec.ColorType = PNG_COLOR_TYPE_RGB;
    spec.Rows = {128, 128, 128};
    // A file gamma of 1.0 must leave the stored 128 unchanged.
    spec.Gamma = 1.0;
    cases.push_back({"gAMA 1.0 keeps stored values", MakePng(spec), 1, 1, {128, 128, 128, 255}, 0});
  }
  // One flat colour, so the JPEG blocks carry no detail and decoded values stay within 3 of the
  // input.
  const auto flat = Solid(16, 16, 50, 100, 200, 255);
  cases.push_back({"jpeg baseline", MakeJpeg(flat, 16, 16, TJPF_BGRA), 16, 16, {50, 100, 200, 255}, 3});
  cases.push_back({"jpeg progressive", MakeJpeg(flat, 16, 16, TJPF_BGRA, TJSAMP_420, TJFLAG_PROGRESSIVE), 16, 16,
                   {50, 100, 200, 255}, 3});
  // 64 one-byte grey samples of 90 for an 8 x 8 picture; the grey must reach all three colour
  // channels.
  cases.push_back({"jpeg grey", MakeJpeg(std::vector<uint8_t>(64, 90), 8, 8, TJPF_GRAY, TJSAMP_GRAY), 8, 8,
                   {90, 90, 90, 255}, 2});
  {
    std::vector<uint8_t> cmyk;
    // Every sample is C, M, Y, K = 200, 100, 50, 255; with K = 255 the formula below gives R =
    // 200, G = 100, B = 50, hence a first pixel of {50, 100, 200} in B, G, R order.
    for (int i = 0; i < 64; ++i) cmyk.insert(cmyk.end(), {200, 100, 50, 255});
    // Stored values taken as inverted: R = C K / 255, G = M K / 255, B = Y K / 255.
    cases.push_back({"jpeg cmyk", MakeJpeg(cmyk, 8, 8, TJPF_CMYK, TJSAMP_444), 8, 8, {50, 100, 200, 255}, 4});
  }
  return cases;
}

// Decodes every case with a limit of 2048, which none exceeds, so sizes must come back unchanged;
// checks the first pixel within its tolerance and, for opaque cases, that every alpha byte is 255.
TEST(ImageFileTest, LoadsEachKindAsPremultipliedBgra) {
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    const BgraPicture picture = ImageFile::DecodeBgra(c.file, 2048);
    ASSERT_EQ(picture.Width, c.w);
    ASSERT_EQ(picture.Height, c.h);
    ASSERT_EQ(picture.Pixels.size(), size_t(c.w * c.h * 4));
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(picture.Pixels[i], c.first[i], c.tolerance) << "channel " << i;
    if (c.first[3] == 255) {
      for (size_t i = 3; i < picture.Pixels.size(); i += 4) ASSERT_EQ(picture.Pixels[i], 255);
    }
  }
}

TEST(ImageFileTest, SecondPixelsOfPaletteAndBitPackedFiles) {
  const auto cases = LoadCases();
  // Palette entry 1 is RGB (0, 0, 255), so the second and last pixel must be B=255, G=0, R=0,
  // opaque.
  const BgraPicture palette = ImageFile::DecodeBgra(cases[1].file, 64);
  EXPECT_EQ(std::vector<uint8_t>(palette.Pixels.begin() + 4, palette.Pixels.end()), (std::vector<uint8_t>{255, 0, 0, 255}));
  // Pixel 1 is a 0 bit (black) and pixel 2 a 1 bit (white); byte offsets 4 and 8 are their blue
  // channels.
  const BgraPicture bits = ImageFile::DecodeBgra(cases[2].file, 64);
  EXPECT_EQ(bits.Pixels[4], 0);
  EXPECT_EQ(bits.Pixels[8], 255);
}

// 13 x 9 is not a multiple of the 8 x 8 Adam7 grid, so the partial passes at the right and bottom
// are exercised; the de-interlaced pixels must match the plain ones byte for byte.
TEST(ImageFileTest, InterlacedPngEqualsPlainPng) {
  PngSpec plain = testing::RgbaPng(13, 9, Gradient(13, 9));
  PngSpec adam7 = plain;
  adam7.Interlace = true;
  EXPECT_EQ(ImageFile::DecodeBgra(MakePng(plain), 64).Pixels, ImageFile::DecodeBgra(MakePng(adam7), 64).Pixels);
}

TEST(ImageFileTest, ScaledSizeKeepsTheAspectAndAtLeastOnePixel) {
  struct Case {
    // Source size, limit and expected size: the longer side becomes the limit and the other keeps
    // the ratio, e.g. 4000 x 3000 at 2048 gives 3000*2048/4000 = 1536; a side that would fall
    // below one stays 1, as in 1 x 5000 (0.41) and 3 x 2000 at 1000 (1.5 gives 1).
    int w, h, max, ew, eh;
  } cases[] = {
      {4000, 3000, 2048, 2048, 1536}, {3000, 4000, 2048, 1536, 2048}, {1, 5000, 2048, 1, 2048},
      {5000, 1, 2048, 2048, 1},       {100, 50, 2048, 100, 50},       {2048, 2048, 2048, 2048, 2048},
      {3, 2000, 1000, 1, 1000},
  };
  for (const Case& c : cases) {
    int32_t w = 0;
    int32_t h = 0;
    ImageFile::ScaledSize(c.w, c.h, c.max, w, h);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << "@" << c.max;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << "@" << c.max;
  }
}

TEST(ImageFileTest, LargeJpegLoadsAtTheScaledSize) {
  // A flat 4000 x 3000 JPEG; at a limit of 2048 the expected size follows the same ratio as
  // ScaledSize, 2048 x 1536.
  const auto file = MakeJpeg(Solid(4000, 3000, 30, 140, 220, 255), 4000, 3000, TJPF_BGRA);
  const BgraPicture picture = ImageFile::DecodeBgra(file, 2048);
  EXPECT_EQ(picture.Width, 2048);
  EXPECT_EQ(picture.Height, 1536);
  // Byte offset of the middle pixel, row 768 and column 1024 of a 2048-wide BGRA buffer; scaling a
  // flat colour must keep it within JPEG tolerance.
  const size_t mid = (size_t(768) * 2048 + 1024) * 4;
  EXPECT_NEAR(picture.Pixels[mid], 30, 3);
  EXPECT_NEAR(picture.Pixels[mid + 1], 140, 3);
  EXPECT_NEAR(picture.Pixels[mid + 2], 220, 3);
}

// Loads through a file path; the gradient must come back byte-identical, so no resampling happens.
TEST(ImageFileTest, PictureWithinTheLimitIsNotResampled) {
  TempDir dir;
  const auto px = Gradient(100, 50);
  WriteFile(dir / "g.png", MakePng(testing::RgbaPng(100, 50, px)));
  const BgraPicture loaded = ImageFile::LoadBgra(dir / "g.png", 2048);
  EXPECT_EQ(loaded.Width, 100);
  EXPECT_EQ(loaded.Height, 50);
  EXPECT_EQ(loaded.Pixels, px);
  // A limit exactly equal to the longer side still counts as within it and leaves the pixels
  // identical.
  EXPECT_EQ(ImageFile::LoadBgra(dir / "g.png", 100).Pixels, px);
}

// A one-pixel checkerboard of 0 and 255 scaled from 1000 x 750 to 512 x 384 (a ratio near 1.95)
// must average to about 127.5 everywhere; picking single source pixels would leave 0 or 255
// instead.
TEST(ImageFileTest, DownscaledCheckerboardIsFlatGrey) {
  std::vector<uint8_t> px;
  for (int y = 0; y < 750; ++y) {
    for (int x = 0; x < 1000; ++x) {
      const uint8_t v = (x + y) % 2 ? 255 : 0;
      px.insert(px.end(), {v, v, v, 255});
    }
  }
  const BgraPicture picture = ImageFile::DecodeBgra(MakePng(testing::RgbaPng(1000, 750, px)), 512);
  ASSERT_EQ(picture.Width, 512);
  ASSERT_EQ(picture.Height, 384);
  // Two pixels at each border are skipped, where edge handling may pull values away from the mean.
  for (int y = 2; y < picture.Height - 2; ++y) {
    for (int x = 2; x < picture.Width - 2; ++x) {
      ASSERT_NEAR(picture.Pixels[(size_t(y) * 512 + x) * 4], 127.5, 2) << x << "," << y;
    }
  }
}

// Transparent pixels carry green, so any green in the output means colour from alpha-0 pixels
// entered the weighted average; premultiplied scaling gives them zero weight.
TEST(ImageFileTest, ScalingNeverBleedsTransparentColourIntoEdges) {
  // An opaque red square on fully transparent green.
  std::vector<uint8_t> px;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const bool red = x >= 16 && x < 48 && y >= 16 && y < 48;
      px.insert(px.end(), red ? std::initializer_list<uint8_t>{0, 0, 255, 255} : std::initializer_list<uint8_t>{0, 255, 0, 0});
    }
  }
  // A limit of 21 on a 64 square is about three source pixels per output pixel, so the red
  // square's border falls inside output pixels and gives partial alpha.
  const BgraPicture picture = ImageFile::DecodeBgra(MakePng(testing::RgbaPng(64, 64, px)), 21);
  ASSERT_EQ(picture.Width, 21);
  bool edge_seen = false;
  for (size_t i = 0; i < picture.Pixels.size(); i += 4) {
    ASSERT_LE(picture.Pixels[i + 1], 1) << "green at " << i / 4;
    // In premultiplied data no colour channel can exceed alpha; one unit of slack allows for
    // rounding.
    ASSERT_LE(picture.Pixels[i + 2], picture.Pixels[i + 3] + 1) << "not premultiplied at " << i / 4;
    // At least one clearly partial alpha is required, so the checks above ran on blended edge
    // pixels and not only on fully opaque or empty ones.
    edge_seen |= picture.Pixels[i + 3] > 20 && picture.Pixels[i + 3] < 235;
  }
  EXPECT_TRUE(edge_seen);
}

TEST(ImageFileTest, SaveChoosesTheFormatByTheEndOfThePath) {
  TempDir dir;
  const auto px = Gradient(8, 4);
  // The suffix match ignores case and needs the dot: 'd.jpgx' ends differently and 'jpg' is a bare
  // name, so both save as PNG, as do unknown suffixes and names without one.
  const std::pair<const char*, bool> cases[] = {{"a.JPEG", true},  {"b.jpg", true},  {"x.Jpg", true}, {"c.jpeg", true},
                                                {"d.jpgx", false}, {"e.bmp", false}, {"f", false},    {"jpg", false}};
  for (const auto& [name, jpeg] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ImageFile::IsJpegPath(name), jpeg);
    ImageFile::Save(dir / name, px, 8, 4);
    const auto bytes = ReadFile(dir / name);
    ASSERT_GE(bytes.size(), 8u);
    if (jpeg) {
      // 0xFF 0xD8 is the JPEG start-of-image marker; the other branch checks the eight-byte PNG
      // signature.
      EXPECT_TRUE(bytes[0] == 0xFF && bytes[1] == 0xD8);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
                (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    }
  }
}

TEST(ImageFileTest, PngRoundTripIsExactAndJpegClose) {
  TempDir dir;
  // A fixed seed gives the same random picture on every run.
  std::mt19937 rng(7);
  std::vector<uint8_t> px(37 * 21 * 4);
  // Every fourth byte (alpha) is 255: with full opacity premultiplying changes nothing, so the PNG
  // round trip can be compared exactly.
  for (size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? 255 : uint8_t(rng());
  ImageFile::Save(dir / "r.png", px, 37, 21);
  const BgraPicture png = ImageFile::LoadBgra(dir / "r.png", 4096);
  EXPECT_EQ(png.Width, 37);
  EXPECT_EQ(png.Pixels, px);

  const auto smooth = Smooth(64, 48);
  ImageFile::Save(dir / "r.jpg", smooth, 64, 48);
  const BgraPicture jpeg = ImageFile::LoadBgra(dir / "r.jpg", 4096);
  ASSERT_EQ(jpeg.Pixels.size(), smooth.size());
  double sq = 0;
  for (size_t i = 0; i < smooth.size(); ++i) sq += std::pow(double(jpeg.Pixels[i]) - smooth[i], 2);
  // Root-mean-square error over all channels, alpha included, must stay below 4 levels.
  EXPECT_LT(std::sqrt(sq / double(smooth.size())), 4.0);
}

TEST(ImageFileTest, SaveStepsOverTemporaryFilesLeftByAnEarlierRun) {
  TempDir dir;
  // Five leftover files named like temporary saves, s.png.1.part to s.png.5.part; both saves must
  // still succeed, leave these untouched and leave no temporary file of their own, so the folder
  // ends with six entries.
  for (int n = 1; n <= 5; ++n) WriteFile(dir / ("s.png." + std::to_string(n) + ".part"), {'x'});
  const auto px = Solid(2, 2, 1, 2, 3, 255);
  ImageFile::Save(dir / "s.png", px, 2, 2);
  ImageFile::Save(dir / "s.png", px, 2, 2);
  EXPECT_EQ(ImageFile::LoadBgra(dir / "s.png", 64).Pixels, px);
  EXPECT_EQ(dir.Names().size(), 6u);  // the five stale ones, untouched, and the picture
}

TEST(ImageFileTest, SaveRefusesPixelsThatDoNotMatchTheSize) {
  TempDir dir;
  const auto px = Solid(4, 4, 1, 2, 3, 255);
  // Each call gives a non-positive side or a size for which pixels.size() differs from w * h * 4;
  // all must throw before anything is written, so the folder stays empty.
  EXPECT_THROW(ImageFile::Save(dir / "a.png", px, 4, 3), std::invalid_argument);
  EXPECT_THROW(ImageFile::Save(dir / "a.png", px, 0, 16), std::invalid_argument);
  EXPECT_THROW(ImageFile::Save(dir / "a.png", px, -4, -4), std::invalid_argument);
  EXPECT_THROW(ImageFile::Save(dir / "a.png", {}, 1, 1), std::invalid_argument);
  EXPECT_TRUE(dir.Names().empty());
}

TEST(ImageFileTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto old_px = Solid(4, 4, 1, 2, 3, 255);
  ImageFile::Save(dir / "keep.jpg", old_px, 4, 4);
  const auto before = ReadFile(dir / "keep.jpg");
  // JPEG cannot hold a side above 65,535: the encoder fails after the path was chosen.
  EXPECT_THROW(ImageFile::Save(dir / "keep.jpg", Solid(70000, 1, 0, 0, 0, 255), 70000, 1), PictureError);
  // The failed save must leave the earlier bytes exactly as they were.
  EXPECT_EQ(ReadFile(dir / "keep.jpg"), before);

  std::filesystem::create_directory(dir / "folder");
  // Saving onto an existing directory and into a missing directory both fail with system_error;
  // the directory survives, and the final listing shows that none of the three failed saves left a
  // temporary file.
  EXPECT_THROW(ImageFile::Save(dir / "folder", old_px, 4, 4), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_THROW(ImageFile::Save(dir / "missing/x.png", old_px, 4, 4), std::system_error);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"folder", "keep.jpg"}));
}

TEST(ImageFileTest, HostileFilesFailWithTheirTexts) {
  TempDir dir;
  // Header-only PNGs declare a size with no pixel data: a zero side gives 'empty picture', and
  // sizes past the decoder's bounds give 'picture too large' for PNG and JPEG alike, before any
  // pixel data is needed.
  EXPECT_EQ(DecodeError(testing::PngHeaderOnly(0, 10)), "empty picture");
  EXPECT_EQ(DecodeError(testing::PngHeaderOnly(10, 0)), "empty picture");
  EXPECT_EQ(DecodeError(testing::PngHeaderOnly(16385, 1)), "picture too large");
  EXPECT_EQ(DecodeError(testing::PngHeaderOnly(8193, 8193)), "picture too large");
  EXPECT_EQ(DecodeError(MakeJpeg(Solid(16385, 8, 0, 0, 0, 255), 16385, 8, TJPF_BGRA)), "picture too large");
  // Bytes that match no known signature, an empty buffer and a BMP-like header among them, are all
  // reported as an unsupported format.
  EXPECT_EQ(DecodeError({'h', 'e', 'l', 'l', 'o'}), "unsupported picture format");
  EXPECT_EQ(DecodeError({}), "unsupported picture format");
  EXPECT_EQ(DecodeError({'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}), "unsupported picture format");
  // Only a non-empty error text is required here, not a particular one.
  EXPECT_NE(DecodeError(testing::PngHeaderOnly(10, 10)), "");  // no pixel data at all

  WriteFile(dir / "notes.png", {'n', 'o', 't', 'e', 's', '\n'});
  try {
    ImageFile::LoadBgra(dir / "notes.png", 2048);
    ADD_FAILURE() << "a text file loaded";
  } catch (const PictureError& e) {
    EXPECT_STREQ(e.what(), "unsupported picture format");
  }
  // A missing file is a system_error, a directory passed as a path is a PictureError, and a
  // max_side of 0 is an invalid_argument even for a valid 1 x 1 PNG.
  EXPECT_THROW(ImageFile::LoadBgra(dir / "absent.png", 2048), std::system_error);
  EXPECT_THROW(ImageFile::LoadBgra(dir.Path().string(), 2048), PictureError);
  EXPECT_THROW(ImageFile::DecodeBgra(MakePng(testing::RgbaPng(1, 1, Solid(1, 1, 0, 0, 0, 255))), 0), std::invalid_argument);
}

// Arms the tracker around one decode of a header declaring 100000 x 100000 (40 GB of BGRA); the
// largest single request must stay under 1 MiB, so the refusal comes from the header alone.
TEST(ImageFileTest, HugeDeclaredPictureAllocatesNothingLarge) {
  const auto file = testing::PngHeaderOnly(100000, 100000);
  g_largest_new = 0;
  g_track_new = true;
  const std::string error = DecodeError(file);
  // Disarmed before the checks, so gtest's own allocations are not counted.
  g_track_new = false;
  EXPECT_EQ(error, "picture too large");
  EXPECT_LT(g_largest_new, size_t{1} << 20);
}

// libpng took a chunk's declared length (malloc, unseen by the operator new above) before reading
// it: the fuzzer's input, a 4 x 3 picture whose text chunk claims 2 GB, is also in its corpus, where
// the fuzzer's memory limit catches the allocation. Here: the refusal and its text.
TEST(ImageFileTest, ChunkLongerThanTheFileIsRefusedBeforeDecoding) {
  auto file = testing::PngHeaderOnly(4, 3);
  // PNG chunk lengths are four big-endian bytes: 0x7E 00 00 00 is 2113929216, followed by the type
  // tEXt and a single data byte.
  file.insert(file.end(), {0x7E, 0, 0, 0, 't', 'E', 'X', 't', 'd'});
  EXPECT_EQ(DecodeError(file), "truncated PNG file");
  auto text = testing::PngHeaderOnly(4, 3);
  text.insert(text.end(), {0, 0, 0, 40, 't', 'E', 'X', 't', 'd'});  // 40 claimed, 1 present
  EXPECT_EQ(DecodeError(text), "truncated PNG file");
}

// Opening a FIFO for reading blocks until a writer appears, and none ever does here; the expected
// text shows the loader refuses it as not a regular file.
TEST(ImageFileTest, FifoFailsAtOnceInsteadOfBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  try {
    ImageFile::LoadBgra(dir / "pipe.png", 2048);
    ADD_FAILURE() << "a FIFO loaded";
  } catch (const PictureError& e) {
    EXPECT_STREQ(e.what(), "not a regular file");
  }
}

TEST(ImageFileTest, TruncatedFilesFailCleanly) {
  // Every table file plus a plain PNG, an interlaced PNG and a progressive JPEG of a 40 x 30
  // gradient, large enough that cuts fall inside the pixel data.
  const std::vector<std::vector<uint8_t>> fixtures = [] {
    std::vector<std::vector<uint8_t>> out;
    for (const LoadCase& c : LoadCases()) out.push_back(c.file);
    out.push_back(MakePng(testing::RgbaPng(40, 30, Gradient(40, 30))));
    PngSpec adam7 = testing::RgbaPng(40, 30, Gradient(40, 30));
    adam7.Interlace = true;
    out.push_back(MakePng(adam7));
    out.push_back(MakeJpeg(Gradient(40, 30), 40, 30, TJPF_BGRA, TJSAMP_420, TJFLAG_PROGRESSIVE));
    return out;
  }();
  // A cut either fails or, when only the end marker went missing, gives the whole picture.
  for (size_t f = 0; f < fixtures.size(); ++f) {
    // The uncut decode is the only picture a cut may reproduce.
    const BgraPicture whole = ImageFile::DecodeBgra(fixtures[f], 4096);
    for (size_t eighth = 0; eighth < 8; ++eighth) {
      // Keeps the first eighth/8 of the file, from 0 bytes up to seven eighths; a 160-byte file is
      // cut at 0, 20, ..., 140.
      const std::vector<uint8_t> cut(fixtures[f].begin(), fixtures[f].begin() + fixtures[f].size() * eighth / 8);
      try {
        EXPECT_EQ(ImageFile::DecodeBgra(cut, 4096).Pixels, whole.Pixels) << "fixture " << f << " cut at " << eighth << "/8";
      } catch (const PictureError& e) {
        // A failing cut must still carry a non-empty message.
        EXPECT_STRNE(e.what(), "");
      }
    }
  }
}

}  // namespace
}  // namespace brenic::engine::render
