#include "output/encoder/name_pattern.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "output/encoder/app_folders.h"

namespace brenic::engine::output {
namespace {

std::tm At(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

TEST(NamePatternTest, FormatsDateWordsAndBraceLiterals) {
  const std::tm t = At(2026, 1, 2, 15, 4, 5);
  const std::pair<const char*, const char*> cases[] = {
      {"brenic-{0:yyyyMMdd-HHmmss}", "brenic-20260102-150405"},
      {"{{x}}-{0:yy.MM.dd hh_mm_ss.fff}", "{x}-26.01.02 03_04_05.042"},
      {"plain", "plain"},
      {"", ""},
  };
  for (auto [pattern, want] : cases) EXPECT_EQ(FormatNamePattern(pattern, t, 42), want) << pattern;
  EXPECT_EQ(FormatNamePattern("brenic-{0:yyyyMMdd-HHmmss}", At(2026, 1, 2, 3, 4, 5)), "brenic-20260102-030405");
}

TEST(NamePatternTest, UnsupportedItemsThrow) {
  const std::tm t = At(2026, 1, 2, 3, 4, 5);
  for (const char* pattern : {"{1:yyyy}", "{0}", "{0:yyyy", "a}b", "{0:dddd}", "{0:tt}"}) {
    EXPECT_THROW(FormatNamePattern(pattern, t), std::invalid_argument) << pattern;
  }
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brenic-folders-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FoldersTest, VideosFolderComesFromUserDirsElseHomeVideos) {
  EXPECT_EQ(VideosFolderFrom(dir_.string(), "/home/u"), "/home/u/Videos");
  std::ofstream(dir_ / "user-dirs.dirs") << "# comment\nXDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(VideosFolderFrom(dir_.string(), "/home/u"), "/home/u/Filme");
  std::ofstream(dir_ / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"/srv/clips\"\n";
  EXPECT_EQ(VideosFolderFrom(dir_.string(), "/home/u"), "/srv/clips");
  std::ofstream(dir_ / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"relative\"\n";
  EXPECT_EQ(VideosFolderFrom(dir_.string(), "/home/u"), "/home/u/Videos");
}

TEST(AppDataFolderTest, UsesAbsoluteXdgDataHomeElseLocalShare) {
  EXPECT_EQ(AppDataFolderFrom("/x/data", "/home/u"), "/x/data/Brenic Live");
  EXPECT_EQ(AppDataFolderFrom(nullptr, "/home/u"), "/home/u/.local/share/Brenic Live");
  EXPECT_EQ(AppDataFolderFrom("", "/home/u"), "/home/u/.local/share/Brenic Live");
  EXPECT_EQ(AppDataFolderFrom("rel", "/home/u"), "/home/u/.local/share/Brenic Live");
}

}  // namespace
}  // namespace brenic::engine::output
