// The checks for client paths and names: the path rule, regular files only, Unicode trimming and
// the characters a name may not carry.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/commands/client_values.h"

namespace brenic::engine::host {
namespace {

// The rules shown: an absolute path with no "." or ".." component and no control character or DEL,
// at most 4095 bytes. The longest accepted row is "/" plus 4094 letters; one more letter is
// refused.
TEST(ClientValuesTest, ClientPathRule) {
  struct Row {
    std::string Path;
    bool Ok;
  };
  // Names such as ".hidden", "..x" and "x.." are not dot components, and empty components from
  // "//" or a trailing "/" are accepted.
  const std::vector<Row> rows{
      {"/tmp/clip.mov", true},
      {"/", true},
      {"/a/b c/ünï.mov", true},
      {"/a/.hidden/..x/x..", true},
      {"/a//b", true},
      {"/a/b/", true},
      {"", false},
      {"clip.mov", false},
      {"./clip.mov", false},
      {"~/clip.mov", false},
      {"file:/tmp/x", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/..", false},
      {"/a/..", false},
      {"/a/.", false},
      {std::string("/a\0b", 4), false},
      {"/a\nb", false},
      {"/a\x1f", false},
      {"/a\x7f", false},
      {"/" + std::string(4094, 'a'), true},
      {"/" + std::string(4095, 'a'), false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsClientPath(row.Path), row.Ok) << row.Path.substr(0, 40);
}

TEST(ClientValuesTest, OnlyRegularFilesExist) {
  // The directory name includes the process id, so test runs in parallel do not share files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("brenic-values-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "a.mov").string();
  std::ofstream(file) << "x";
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (dir / "link").string();
  std::filesystem::create_symlink(file, link);
  EXPECT_TRUE(IsExistingFile(file));
  // IsExistingFile accepts a symbolic link when its target is a regular file.
  EXPECT_TRUE(IsExistingFile(link));  // followed to the file
  EXPECT_FALSE(IsExistingFile(fifo));  // a reader would block on it
  EXPECT_FALSE(IsExistingFile(dir.string()));
  EXPECT_FALSE(IsExistingFile((dir / "none").string()));
  // /dev/null exists but is a device, not a regular file.
  EXPECT_FALSE(IsExistingFile("/dev/null"));
  std::filesystem::remove_all(dir);
}

TEST(ClientValuesTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string In;
    std::string Out;
  };
  // Trimming removes only leading and trailing white space, ASCII or Unicode. Inner spaces,
  // zero-width characters and invalid bytes are left where they are.
  const std::vector<Row> rows{
      {"", ""},
      {"  ", ""},
      {" \t\n\v\f\r name \r\n", "name"},
      {"\u00a0\u2003name\u3000\u2029", "name"},
      {"\u0085a b\u202f", "a b"},
      {"a\u00a0b", "a\u00a0b"},  // inner space stays
      {"\u200bname\u200b", "\u200bname\u200b"},  // zero width space is no white space
      {"\ufeffname", "\ufeffname"},
      {" \xff name \xfe ", "\xff name \xfe"},  // invalid bytes are kept
      {"Ä", "Ä"},
  };
  for (const auto& row : rows) EXPECT_EQ(TrimUnicodeSpace(row.In), row.Out) << row.In;
}

TEST(ClientValuesTest, ForbiddenNameCharacters) {
  // Each of these nine characters makes a name invalid on its own.
  for (const char c : std::string("\"<>|:*?\\/")) EXPECT_TRUE(HasForbiddenNameChar(std::string("a") + c)) << c;
  // Every control character from 0 to 31 is refused, including NUL, which still counts because the
  // string has an explicit length of 2.
  for (int c = 0; c < 0x20; ++c) EXPECT_TRUE(HasForbiddenNameChar(std::string("a") + static_cast<char>(c))) << c;
  for (const std::string ok : {"Scene 1", "a.b-c_d", "Ünïcødé ✓", "a'b", "(x) [y] {z}", "#1 & 2%", ""})
    EXPECT_FALSE(HasForbiddenNameChar(ok)) << ok;
  // DEL is refused in client paths but allowed in names.
  EXPECT_FALSE(HasForbiddenNameChar("\x7f"));
}

}  // namespace
}  // namespace brenic::engine::host
