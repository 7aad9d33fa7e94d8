#include "output/encoder/replay_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "output/encoder/tests/temp_dir.h"
#include "platform/base/event.h"
#include "platform/base/virtual_time_source.h"

namespace brenic::engine::output::ffmpeg {
namespace {

constexpr int64_t kS = 1'000'000'000;

EncoderChunk Chunk(uint8_t tag, bool key, size_t size = 188) {
  return EncoderChunk{std::make_shared<const std::vector<uint8_t>>(size, tag), key};
}

// A stream of 2 s groups: a key chunk each 2 s and a plain chunk each 0.5 s between, tagged by
// their index. Time is virtual and ends at the last chunk.
struct Fixture {
  std::shared_ptr<platform::VirtualTimeSource> time = std::make_shared<platform::VirtualTimeSource>(100 * kS);
  int64_t start = time->Now();
  uint8_t tag = 0;

  void Feed(ReplayBuffer& b, double seconds) {
    for (int64_t i = 0; i < static_cast<int64_t>(seconds * 2); ++i) {
      b.Offer(Chunk(tag++, i % 4 == 0), time->Now());
      time->Advance(kS / 2);
    }
  }
};

// The names in a folder, sorted: a save leaves nothing but its clip behind.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplayBufferTest, SecondsAreClampedAndNaNIsTheMinimum) {
  ReplayBuffer b(2);
  EXPECT_EQ(b.Seconds(), 5);
  for (auto [in, out] : std::vector<std::pair<double, double>>{{1000, 300}, {NAN, 5}, {-1, 5}, {42.5, 42.5}}) {
    b.SetSeconds(in);
    EXPECT_EQ(b.Seconds(), out) << in;
  }
}

TEST(ReplayBufferTest, KeepsWholeGroupsCoveringTheWindow) {
  Fixture f;
  ReplayBuffer b(10, ReplayBuffer::kMaxBytes, f.time);
  b.Offer(Chunk(0, false), f.time->Now());  // before the first key: dropped
  EXPECT_EQ(b.Available(), 0);
  EXPECT_EQ(b.Bytes(), 0);
  for (int i = 0; i < 40; ++i) {
    f.Feed(b, 0.5);
    const double held = b.Available();
    if (f.time->Now() - f.start >= 10 * kS) {
      EXPECT_GE(held, 10);
      EXPECT_LE(held, 12);
    }
  }
}

TEST(ReplayBufferTest, ByteCapDropsWholeGroupsButKeepsTheLast) {
  Fixture f;
  ReplayBuffer b(300, 188 * 10, f.time);
  f.Feed(b, 10);  // 5 groups of 4 chunks
  EXPECT_EQ(b.Bytes(), 188 * 8);
  ReplayBuffer one(300, 100, f.time);
  one.Offer(Chunk(1, true, 1000), f.time->Now());
  one.Offer(Chunk(2, false, 1000), f.time->Now());
  EXPECT_EQ(one.Bytes(), 2000);
}

TEST(ReplayBufferTest, SavePicksTheGroupCoveringTheRequestAndWritesItsChunksInOrder) {
  struct Case {
    double seconds;
    uint8_t first_tag;
    double offset;
  };
  // 20 s fed; groups start at 10, 12, ..., 18 s of the 10 s window (tags 20, 24, ... 36); now = 20 s.
  const Case cases[] = {
      {3, 32, 1},       // from 17 s: the group of 16 s, 1 s in
      {4, 32, 0},       // from 16 s exactly
      {0.2, 36, 1.5},   // as 0.5: from 19.5 s in the group of 18 s
      {1000, 16, 0},    // more than held: the oldest group (8 s)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Fixture f;
    TempDir tmp;
    ReplayBuffer b(10, ReplayBuffer::kMaxBytes, f.time);
    f.Feed(b, 20);
    const std::string path = tmp / "new/folder/clip.ts";
    const auto clip = b.Save(path, c.seconds);
    ASSERT_TRUE(clip);
    EXPECT_DOUBLE_EQ(clip->Offset, c.offset);
    const std::string file = ReadFile(path);
    ASSERT_EQ(file.size() % 188, 0u);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(static_cast<uint8_t>(file[0]), c.first_tag);
    for (size_t i = 0; i < file.size() / 188; ++i) {
      EXPECT_EQ(static_cast<uint8_t>(file[i * 188]), c.first_tag + i);
    }
    EXPECT_DOUBLE_EQ(clip->Seconds, static_cast<double>(file.size() / 188) / 2);
    EXPECT_EQ(Names(tmp / "new/folder"), std::vector<std::string>{"clip.ts"});
  }
}

TEST(ReplayBufferTest, EmptySaveWritesNothingAndAnExistingFileIsReplaced) {
  Fixture f;
  TempDir tmp;
  ReplayBuffer b(10, ReplayBuffer::kMaxBytes, f.time);
  EXPECT_FALSE(b.Save(tmp / "none/clip.ts", 5));
  EXPECT_FALSE(std::filesystem::exists(tmp / "none"));
  tmp.Write("clip.ts", std::string(10000, 'x'));
  f.Feed(b, 4);
  ASSERT_TRUE(b.Save(tmp / "clip.ts", 5));
  EXPECT_EQ(ReadFile(tmp / "clip.ts").size(), 8u * 188);
}

TEST(ReplayBufferTest, FailedSaveThrowsNamingThePathAndLeavesNoPart) {
  Fixture f;
  TempDir tmp;
  ReplayBuffer b(10, ReplayBuffer::kMaxBytes, f.time);
  f.Feed(b, 4);
  tmp.Write("file", "x");
  try {
    b.Save(tmp / "file/clip.ts", 5);
    FAIL() << "no throw";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(tmp / "file/clip.ts"), std::string::npos) << e.what();
  }
  // A write that fails midway (a full disk) removes its part file.
  struct Full final : ReplayBuffer {
    using ReplayBuffer::ReplayBuffer;
    void WriteChunks(int fd, std::span<const Bytes_> chunks) override {
      ReplayBuffer::WriteChunks(fd, chunks.first(1));
      throw std::system_error(ENOSPC, std::generic_category(), "writev");
    }
  } full(10, ReplayBuffer::kMaxBytes, f.time);
  f.Feed(full, 4);
  EXPECT_THROW(full.Save(tmp / "clip.ts", 5), std::system_error);
  EXPECT_EQ(Names(tmp.Path()), std::vector<std::string>{"file"});
  full.Offer(Chunk(9, true), f.time->Now());  // the buffer goes on
  EXPECT_GT(full.Bytes(), 0);
}

// Whatever was planted at the clip's ".part" name (a link to another file, a dangling link, a
// FIFO) is neither followed, written, nor waited on: the clip arrives as a plain file of its own.
TEST(ReplayBufferTest, SaveStepsOverWhatWasPlantedBesideTheClip) {
  enum class Plant { LinkToFile, DanglingLink, Fifo };
  const std::pair<const char*, Plant> cases[] = {
      {"link to a file", Plant::LinkToFile}, {"dangling link", Plant::DanglingLink}, {"fifo", Plant::Fifo}};
  // One call per case, so an ASSERT ends only its case.
  auto check = [](Plant plant) {
    Fixture f;
    TempDir tmp;
    ReplayBuffer b(10, ReplayBuffer::kMaxBytes, f.time);
    f.Feed(b, 4);
    const std::string victim = tmp / "elsewhere/victim";
    const std::string path = tmp.Mkdir("Replays") + "/clip.ts";
    const std::string part = path + ".part";
    int fifo_reader = -1;
    switch (plant) {
      case Plant::LinkToFile:
        tmp.Write("elsewhere/victim", "keep me");
        ASSERT_EQ(::symlink(victim.c_str(), part.c_str()), 0);
        break;
      case Plant::DanglingLink:
        tmp.Mkdir("elsewhere");
        ASSERT_EQ(::symlink(victim.c_str(), part.c_str()), 0);
        break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(part.c_str(), 0644), 0);
        // A reader keeps a writer that opens the FIFO from blocking, so a fault shows as bytes in it.
        fifo_reader = ::open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_reader, 0);
        break;
    }
    ASSERT_TRUE(b.Save(path, 5));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));  // reading a FIFO here would wait for a writer
    EXPECT_EQ(ReadFile(path).size(), 8u * 188);
    ASSERT_EQ(::lstat(part.c_str(), &st), 0);  // the planted entry is left as it was
    EXPECT_EQ(Names(tmp / "Replays"), (std::vector<std::string>{"clip.ts", "clip.ts.part"}));
    switch (plant) {
      case Plant::LinkToFile:
        EXPECT_EQ(ReadFile(victim), "keep me");
        break;
      case Plant::DanglingLink:
        EXPECT_FALSE(std::filesystem::exists(victim));
        break;
      case Plant::Fifo: {
        char byte;
        EXPECT_LE(::read(fifo_reader, &byte, 1), 0);
        ::close(fifo_reader);
        break;
      }
    }
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    check(plant);
  }
}

// A save held inside its write: the stream and a reset go on, the file is the snapshot, and a
// second save to the same path fails rather than mixing two files.
TEST(ReplayBufferTest, SaveWritesItsSnapshotWhileTheStreamGoesOn) {
  struct Held final : ReplayBuffer {
    using ReplayBuffer::ReplayBuffer;
    void WriteChunks(int fd, std::span<const Bytes_> chunks) override {
      writing.Set();
      release.Wait();
      ReplayBuffer::WriteChunks(fd, chunks);
    }
    platform::Event writing, release;
  };
  Fixture f;
  TempDir tmp;
  Held b(10, ReplayBuffer::kMaxBytes, f.time);
  f.Feed(b, 4);  // tags 0..7
  const std::string path = tmp / "clip.ts";
  auto first = std::async(std::launch::async, [&] { return b.Save(path, 100); });
  ASSERT_TRUE(b.writing.WaitFor(std::chrono::seconds(30)));
  f.Feed(b, 4);
  b.Reset();
  EXPECT_EQ(b.Bytes(), 0);
  f.Feed(b, 2);
  EXPECT_THROW(b.Save(path, 5), std::system_error);
  b.release.Set();
  ASSERT_TRUE(first.get());
  const std::string file = ReadFile(path);
  ASSERT_EQ(file.size(), 8u * 188);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint8_t>(file[i * 188]), i);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
