/*
 * Tests RollingLog through its public calls only: each test builds a log under a fresh TempDir,
 * writes lines, and then checks the files on disk. The checks cover the line stamp, the masking of
 * stream keys, folder and file modes, rotation at the byte limit, silent loss when the folder
 * can't be made, re-creation after the file or folder goes away, and whole lines under concurrent
 * writers. LinesOf reads a file back through ReadFile for comparison.
 */
#include "output/encoder/rolling_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/regex.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "output/encoder/tests/temp_dir.h"

namespace brenic::engine::output::ffmpeg {
namespace {

// Splits a file into lines on '\n'; getline drops the final newline, so a file ending in "\n"
// gives no empty last element.
std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RollingLogTest, WritesStampedMaskedLinesInAPrivateFolder) {
  TempDir tmp;
  RollingLog log(tmp / "data/logs/ffmpeg.log");
  // A whitespace-only or empty message writes nothing; the next check expects that not even the
  // file or folder gets created.
  log.Write("enc", "   ");
  log.Write("enc", "");
  EXPECT_FALSE(std::filesystem::exists(tmp / "data/logs/ffmpeg.log"));
  // The message's rtmp key is masked but the tag is kept as given, so the tag never goes through
  // masking.
  log.Write("rtmp://tag/app/KEEP", "Connection to rtmp://host/app/SECRETKEY failed");
  const auto lines = LinesOf(log.Path());
  ASSERT_EQ(lines.size(), 1u);
  const boost::regex shape(R"(^\d\d:\d\d:\d\d\.\d{3} \[rtmp://tag/app/KEEP\] Connection to rtmp://host/app/\*\*\*\* failed$)");
  EXPECT_TRUE(boost::regex_match(lines[0], shape)) << lines[0];
  struct stat st {};
  ASSERT_EQ(stat((tmp / "data/logs").c_str(), &st), 0);
  // The folder made for the log is expected at 0700 and the file at 0600, whatever the process
  // umask leaves.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(log.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(log.Path()).back(), '\n');
}

TEST(RollingLogTest, RotatesOnlyAboveTheLimitAndKeepsThreeFiles) {
  TempDir tmp;
  const std::string path = tmp / "ffmpeg.log";
  RollingLog log(path);
  tmp.Write("ffmpeg.log", std::string(RollingLog::kMaxBytes, 'a'));
  log.Write("enc", "first");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));  // exactly the limit: no rotation
  // 25 bytes is one line for "first": a 12-character stamp, a space, "[enc]", a space, 5
  // characters and a newline. At exactly kMaxBytes the file is not rotated before the write.
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(RollingLog::kMaxBytes) + 25);

  tmp.Write("ffmpeg.log.1", "one");
  tmp.Write("ffmpeg.log.2", "two");
  tmp.Write("ffmpeg.log.3", "three");
  // Rotation shifts .2 to .3 and .1 to .2, drops the old .3 ("three"), and moves the over-limit
  // file to .1.
  log.Write("enc", "second");  // the file is one line over: rotate first
  EXPECT_EQ(ReadFile(path + ".3"), "two");
  EXPECT_EQ(ReadFile(path + ".2"), "one");
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), static_cast<uintmax_t>(RollingLog::kMaxBytes) + 25);
  const auto lines = LinesOf(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" [enc] second"));
}

TEST(RollingLogTest, UnwritableFolderLosesTheLineQuietly) {
  TempDir tmp;
  tmp.Write("file", "x");
  // The parent is a regular file, so creating a folder below it fails for any user. Write must
  // drop the line without throwing.
  RollingLog log(tmp / "file/logs/ffmpeg.log");  // mkdir under a regular file fails even as root
  log.Write("enc", "lost");
  EXPECT_FALSE(std::filesystem::exists(tmp / "file/logs"));
}

TEST(RollingLogTest, AFileRemovedOrMovedBetweenLinesIsCreatedAgain) {
  TempDir tmp;
  RollingLog log(tmp / "logs/ffmpeg.log");
  log.Write("enc", "one");
  std::filesystem::remove_all(tmp / "logs");
  log.Write("enc", "two");
  auto lines = LinesOf(log.Path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" [enc] two")) << lines[0];
  struct stat st {};
  ASSERT_EQ(stat((tmp / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // After a rename the log must write to a new file at its own path, leaving the moved file with
  // its single line.
  std::filesystem::rename(log.Path(), tmp / "moved.log");
  log.Write("enc", "three");
  lines = LinesOf(log.Path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" [enc] three")) << lines[0];
  EXPECT_EQ(LinesOf(tmp / "moved.log").size(), 1u);
}

TEST(RollingLogTest, ConcurrentWritersNeverInterleave) {
  TempDir tmp;
  // A 1 GiB limit keeps rotation out of the way, so all 8 × 2000 = 16000 lines land in one file.
  RollingLog log(tmp / "ffmpeg.log", 1 << 30);
  std::vector<std::thread> threads;
  const std::string payload(200, 'p');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) log.Write("t" + std::to_string(t), payload + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = LinesOf(log.Path());
  ASSERT_EQ(lines.size(), 16000u);
  // Each line must be one stamp, one tag and one whole payload: 200 'p' and an index from 0 to
  // 1999.
  const boost::regex shape(R"(^\d\d:\d\d:\d\d\.\d{3} \[t[0-7]\] p{200}\d{1,4}$)");
  for (const std::string& line : lines) ASSERT_TRUE(boost::regex_match(line, shape)) << line;
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
