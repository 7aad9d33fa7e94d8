#include "output/destinations/room_reservation.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "output/destinations/tests/allocated_bytes.h"
#include "output/encoder/tests/temp_dir.h"

namespace brenic::engine::output::ffmpeg {
namespace {

namespace fs = std::filesystem;
using Outcome = RoomReservation::Outcome;

void Append(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(bytes, 'x');
}

// A private folder on the file system under test: the temporary folder (ext4 here) and tmpfs.
struct Where {
  const char* name;
  const char* parent;
};
void PrintTo(const Where& where, std::ostream* os) { *os << where.parent; }

class RoomReservationTest : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    struct statfs st {};
    if (std::string(GetParam().parent) == "/dev/shm" && (::statfs("/dev/shm", &st) != 0 || st.f_type != TMPFS_MAGIC)) {
      GTEST_SKIP() << "/dev/shm is no tmpfs here";
    }
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "%s/brenic-room-XXXXXX", GetParam().parent);
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_P(RoomReservationTest, RoomIsHeldPastTheEndAndGivenBack) {
  const std::string file = dir_ + "/show.mp4";
  RoomReservation room;
  EXPECT_EQ(room.Keep(file, 1 << 20), Outcome::NoFile);  // the remuxer has not made it yet
  Append(file, 10000);
  ASSERT_EQ(room.Keep(file, 1 << 20), Outcome::Kept);
  EXPECT_EQ(fs::file_size(file), 10000u);  // the size stays what was written
  EXPECT_GE(AllocatedBytes(file), 10000 + (1 << 20));
  // The remuxer writes on: each look reserves past the new end.
  Append(file, 300000);
  ASSERT_EQ(room.Keep(file, 1 << 20), Outcome::Kept);
  EXPECT_GE(AllocatedBytes(file), 310000 + (1 << 20));
  room.Release();
  EXPECT_EQ(fs::file_size(file), 310000u);
  EXPECT_LT(AllocatedBytes(file), 310000 + 65536);
  room.Release();  // repeatable
  EXPECT_EQ(fs::file_size(file), 310000u);
}

TEST_P(RoomReservationTest, AFileDeletedMovedOrReplacedIsGone) {
  enum class Change { Delete, Move, Replace, DeleteFolder };
  for (Change change : {Change::Delete, Change::Move, Change::Replace, Change::DeleteFolder}) {
    SCOPED_TRACE(static_cast<int>(change));
    fs::create_directories(dir_ + "/rec");
    const std::string part = dir_ + "/rec/show.mkv";
    Append(part, 1000);
    RoomReservation room;
    ASSERT_EQ(room.Keep(part, 4096), Outcome::Kept);
    switch (change) {
      case Change::Delete:
        fs::remove(part);
        break;
      case Change::Move:
        fs::rename(part, dir_ + "/moved.mkv");
        break;
      case Change::Replace:
        fs::remove(part);
        Append(part, 1000);
        break;
      case Change::DeleteFolder:
        fs::remove_all(dir_ + "/rec");
        break;
    }
    EXPECT_EQ(room.Keep(part, 4096), Outcome::Gone);
    room.Release();
    // Followed anew from here on: a file now at the path is another part's.
    if (fs::exists(part)) {
      EXPECT_EQ(room.Keep(part, 4096), Outcome::Kept);
    }
    std::error_code ec;
    fs::remove_all(dir_ + "/rec", ec);
    fs::remove(dir_ + "/moved.mkv", ec);
  }
}

TEST_P(RoomReservationTest, AnotherPathGivesBackTheFirstFile) {
  // Segments: the remuxer closed the first before it made the next.
  const std::string first = dir_ + "/show-000.mp4", second = dir_ + "/show-001.mp4";
  Append(first, 5000);
  Append(second, 5000);
  RoomReservation room;
  ASSERT_EQ(room.Keep(first, 1 << 20), Outcome::Kept);
  ASSERT_EQ(room.Keep(second, 1 << 20), Outcome::Kept);
  EXPECT_LT(AllocatedBytes(first), 5000 + 65536);
  EXPECT_GE(AllocatedBytes(second), 5000 + (1 << 20));
}

TEST_P(RoomReservationTest, WhatIsNoRegularFileIsNeverReservedOn) {
  const std::string fifo = dir_ + "/show.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RoomReservation room;
  EXPECT_EQ(room.Keep(fifo, 4096), Outcome::Unsupported);  // and it did not block on the FIFO
  fs::create_symlink(dir_ + "/elsewhere.mp4", dir_ + "/link.mp4");
  Append(dir_ + "/elsewhere.mp4", 100);
  EXPECT_EQ(room.Keep(dir_ + "/link.mp4", 4096), Outcome::Unsupported);
  EXPECT_LT(AllocatedBytes(dir_ + "/elsewhere.mp4"), 65536);
}

const Where kWhere[] = {{"Temp", "/tmp"}, {"Tmpfs", "/dev/shm"}};
INSTANTIATE_TEST_SUITE_P(FileSystems, RoomReservationTest, ::testing::ValuesIn(kWhere),
                         [](const ::testing::TestParamInfo<Where>& info) { return std::string(info.param.name); });

// tmpfs refuses a room larger than the whole file system at once (a disk that cannot give it),
// and gives back every unwritten page of the range it refused.
TEST(RoomReservationNoRoomTest, MoreThanTheDiskHoldsIsNoRoom) {
  struct statfs st {};
  if (::statfs("/dev/shm", &st) != 0 || st.f_type != TMPFS_MAGIC || st.f_blocks == 0) {
    GTEST_SKIP() << "/dev/shm is no tmpfs with a size here";
  }
  char tmpl[] = "/dev/shm/brenic-room-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/show.mp4";
  Append(file, 100);
  {
    RoomReservation room;
    const auto whole = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
    EXPECT_EQ(room.Keep(file, whole * 2), Outcome::NoRoom);
    EXPECT_LT(AllocatedBytes(file), 65536);  // nothing of it stays taken
    // A refused request keeps what was held before.
    ASSERT_EQ(room.Keep(file, 1 << 20), Outcome::Kept);
    EXPECT_EQ(room.Keep(file, whole * 2), Outcome::NoRoom);
    EXPECT_GE(AllocatedBytes(file), 100 + (1 << 20));
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
