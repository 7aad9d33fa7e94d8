/*
 * Checks MakePlaceholder against recorded figures at four sizes. For each size it builds the NV12
 * picture and checks its length. It then checks that every luma byte and every chroma pair takes
 * one of two values, and compares the first and last marked rows and their runs with a table. A
 * hash of the 1920x1080 picture then pins down every byte the table leaves unchecked.
 */
#include "vcam-module/placeholder.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace brenic::vcam::module {
namespace {

// 64-bit FNV-1a over every byte, so almost any changed byte changes the result.
uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3;
  return hash;
}

// Runs of chevron luma in one row, as [first, last] columns.
std::vector<std::pair<int, int>> Runs(const uint8_t* row, int width) {
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < width; ++x) {
    if (row[x] != 165) continue;
    const int first = x;
    while (x + 1 < width && row[x + 1] == 165) ++x;
    runs.emplace_back(first, x);
  }
  return runs;
}

struct Golden {
  int Width, Height;
  int FirstRow, LastRow;                       // rows with chevron luma
  std::pair<int, int> LeftArm, RightArm;       // runs of the first row
  std::pair<int, int> Tip;                     // the run of the last row, around the centre
  int FirstChromaRow, LastChromaRow;
};

TEST(Placeholder, MatchesTheGoldenChevronAtEveryOfferedSize) {
  const Golden goldens[] = {
      {640, 360, 115, 244, {253, 270}, {369, 386}, {314, 325}, 58, 121},
      {960, 540, 173, 366, {380, 405}, {554, 579}, {471, 488}, 86, 183},
      {1280, 720, 230, 489, {506, 540}, {739, 773}, {629, 650}, 115, 244},
      {1920, 1080, 346, 733, {760, 810}, {1109, 1159}, {943, 976}, 173, 366},
  };
  // One buffer is reused for every size, so the length check also shows that MakePlaceholder
  // resizes it.
  std::vector<uint8_t> picture;
  for (const Golden& g : goldens) {
    SCOPED_TRACE(::testing::Message() << g.Width << "x" << g.Height);
    MakePlaceholder(g.Width, g.Height, picture);
    // Luma plane plus half as many chroma bytes: 640x360 gives 230400 + 115200 = 345600.
    ASSERT_EQ(picture.size(), std::size_t(g.Width) * g.Height * 3 / 2);
    int first = -1, last = -1;
    for (int y = 0; y < g.Height; ++y) {
      for (int x = 0; x < g.Width; ++x) {
        const uint8_t luma = picture[std::size_t(y) * g.Width + x];
        ASSERT_TRUE(luma == 22 || luma == 165) << x << "," << y;
        if (luma == 165 && first < 0) first = y;
        if (luma == 165) last = y;
      }
    }
    EXPECT_EQ(first, g.FirstRow);
    EXPECT_EQ(last, g.LastRow);
    EXPECT_EQ(Runs(&picture[std::size_t(first) * g.Width], g.Width),
              (std::vector<std::pair<int, int>>{g.LeftArm, g.RightArm}));
    EXPECT_EQ(Runs(&picture[std::size_t(last) * g.Width], g.Width), (std::vector<std::pair<int, int>>{g.Tip}));
    const uint8_t* chroma = picture.data() + std::size_t(g.Width) * g.Height;
    int chroma_first = -1, chroma_last = -1;
    for (int j = 0; j < g.Height / 2; ++j) {
      for (int i = 0; i < g.Width / 2; ++i) {
        // Chroma rows also have stride Width, holding Width/2 interleaved Cb,Cr pairs, so pair i
        // of row j starts at j*Width + 2i.
        const uint8_t cb = chroma[std::size_t(j) * g.Width + 2 * i], cr = chroma[std::size_t(j) * g.Width + 2 * i + 1];
        const bool mark = cb == 72 && cr == 149;
        ASSERT_TRUE(mark || (cb == 130 && cr == 127)) << i << "," << j;
        if (mark && chroma_first < 0) chroma_first = j;
        if (mark) chroma_last = j;
      }
    }
    EXPECT_EQ(chroma_first, g.FirstChromaRow);
    EXPECT_EQ(chroma_last, g.LastChromaRow);
  }
  MakePlaceholder(1920, 1080, picture);
  EXPECT_EQ(Fnv1a(picture), 0xa1e2aa7b58b6fa9dull);
}

}  // namespace
}  // namespace brenic::vcam::module
