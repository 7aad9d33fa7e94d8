/*
 * Tests the parsing of ffmpeg's -progress key=value lines and the sorting of its stderr lines into
 * errors and full-disk errors. It also tests the reconnect delay, the disk-space guard text and
 * the free-space lookups.
 */
#include "output/destinations/remux_progress.h"

#include <gtest/gtest.h>

#include "output/destinations/free_space.h"
#include "output/destinations/reconnect_backoff.h"

namespace brenic::engine::output::ffmpeg {
namespace {

// A value is taken only when the whole value, surrounding spaces aside, is a well-formed number.
// "N/A", trailing text, a second dot, a minus sign or another unit all give nothing. Bitrate must
// end in kbits/s, and time comes only from out_time_us, never from the formatted out_time.
TEST(RemuxProgressTest, ValuesReadOnlyWhenWhole) {
  struct Case {
    std::string line;
    std::optional<int64_t> size;
    std::optional<double> bitrate;
    std::optional<int64_t> out_time;
  };
  const Case cases[] = {
      {"total_size=1234", 1234, {}, {}},
      {"total_size=0", 0, {}, {}},
      {"total_size=N/A", {}, {}, {}},
      {"total_size= 48 ", 48, {}, {}},
      {"total_size=12x", {}, {}, {}},
      {"bitrate= 893.2kbits/s", {}, 893.2, {}},
      {"bitrate=N/A", {}, {}, {}},
      {"bitrate=.kbits/s", {}, {}, {}},
      {"bitrate=1.2.3kbits/s", {}, {}, {}},
      {"bitrate=-5kbits/s", {}, {}, {}},
      {"bitrate=12mbits/s", {}, {}, {}},
      {"out_time_us=2500000", {}, {}, 2500000},
      {"out_time_us=N/A", {}, {}, {}},
      {"out_time=00:00:02.5", {}, {}, {}},
      {"progress=continue", {}, {}, {}},
      {"no equals sign", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const RemuxProgress p = RemuxProgress::Parse(c.line);
    EXPECT_EQ(p.TotalSize, c.size) << c.line;
    EXPECT_EQ(p.BitrateKbps, c.bitrate) << c.line;
    EXPECT_EQ(p.OutTimeUs, c.out_time) << c.line;
    EXPECT_EQ(p.Frames, std::nullopt) << c.line;
  }
  // Frames are read only from the frame key; drop_frames does not count.
  const std::pair<const char*, std::optional<int64_t>> frames[] = {
      {"frame=1800", 1800}, {"frame=N/A", {}}, {"frame= 12 ", 12}, {"drop_frames=3", {}}};
  for (const auto& [line, count] : frames) EXPECT_EQ(RemuxProgress::Parse(line).Frames, count) << line;
}

// IsErrorLine matches known error phrases regardless of case, as "REFUSED" shows.
TEST(RemuxProgressTest, ErrorWordsInAnyCase) {
  for (const char* line : {"Connection REFUSED", "av_interleaved_write_frame(): Broken pipe", "Operation timed out",
                           "Could not write header", "No such file or directory", "Connection reset by peer",
                           "Peer certificate failed verification", "Invalid data found"}) {
    EXPECT_TRUE(RemuxProgress::IsErrorLine(line)) << line;
  }
  for (const char* line : {"Input #0, mpegts, from 'pipe:0':", "Stream mapping:", "frame=  30 fps=0.0"}) {
    EXPECT_FALSE(RemuxProgress::IsErrorLine(line)) << line;
  }
  // A full disk hides behind later lines ("Error initializing output stream 0:1 --"): seen apart.
  const std::pair<const char*, bool> no_space[] = {
      {"av_interleaved_write_frame(): No space left on device", true},
      {"Could not write header for output file #0 (incorrect codec parameters ?): No space left on device", true},
      {"Error writing trailer of file:/r/a.mp4: Disk quota exceeded", true},
      {"Error initializing output stream 0:1 -- ", false},
      {"av_interleaved_write_frame(): Broken pipe", false},
  };
  // IsNoSpaceLine finds a full disk or an exceeded quota anywhere in the line, while the generic
  // follow-up line does not count.
  for (const auto& [line, full] : no_space) EXPECT_EQ(RemuxProgress::IsNoSpaceLine(line), full) << line;
}

// The delay is the base doubled for each failure after the first and capped at the maximum, so 250
// with 3 failures gives 250 x 4 = 1000. Zero failures give half the base, and a product past the
// int32 range stops at the cap.
TEST(ReconnectDelayTest, DoublesUpToTheMaximum) {
  const int32_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (int fails = 1; fails <= 8; ++fails) EXPECT_EQ(ReconnectDelayMs(fails, 1000, 30000), expected[fails - 1]);
  EXPECT_EQ(ReconnectDelayMs(0, 1000, 30000), 500);  // after more than 20 s connected
  EXPECT_EQ(ReconnectDelayMs(100, 1000, 30000), 30000);
  EXPECT_EQ(ReconnectDelayMs(7, 2000000000, 2147483647), 2147483647);  // saturates
  EXPECT_EQ(ReconnectDelayMs(3, 250, 100000), 1000);
}

// The guard speaks only when free space is below the need, and both values are shown in whole
// mebibytes rounded down, so one byte short of 500 MiB reads 499 MB. Unknown free space never
// triggers it.
TEST(FreeSpaceTest, GuardTextAndUnknownSpace) {
  const int64_t mib = 1048576;
  EXPECT_EQ(DiskNearlyFull(499 * mib, 500 * mib), "disk nearly full: 499 MB free, need 500 MB");
  EXPECT_EQ(DiskNearlyFull(500 * mib - 1, 500 * mib), "disk nearly full: 499 MB free, need 500 MB");
  EXPECT_EQ(DiskNearlyFull(500 * mib, 500 * mib), std::nullopt);
  EXPECT_EQ(DiskNearlyFull(std::nullopt, 500 * mib), std::nullopt);
  EXPECT_EQ(DiskNearlyFull(0, 0), std::nullopt);
}

TEST(FreeSpaceTest, QueriesTheFileSystemOfTheFolder) {
  const auto root = FolderFreeBytes("/");
  ASSERT_TRUE(root);
  EXPECT_GT(*root, 0);
  // A folder not made yet answers for its nearest existing parent.
  const auto shm = FolderFreeBytes("/dev/shm");
  ASSERT_TRUE(shm);
  const auto shm_missing = FolderFreeBytes("/dev/shm/brenic-missing-folder/x");
  ASSERT_TRUE(shm_missing);
  // The two lookups are separate calls, so a small difference between them is allowed.
  EXPECT_NEAR(static_cast<double>(*shm), static_cast<double>(*shm_missing), 64.0 * 1048576);
  // procfs has no size: it cannot tell, so it is not "full".
  EXPECT_EQ(FolderFreeBytes("/proc/self"), std::nullopt);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
