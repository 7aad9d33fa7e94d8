/*
 * Tests PrivateFifo and InboundFifo against a fresh temporary folder exported as XDG_RUNTIME_DIR.
 * The PrivateFifo tests check where the pipe is created, its permissions and its name, and that
 * the pipe and its folder are removed by their last owner. The InboundFifo tests check how Read
 * reports data, a writer's end, a child that exits without opening the pipe, and cancellation.
 * Writers are shell children from ChildProcess::Spawn, and each child's pidfd is passed to Read so
 * that a wait for a writer can end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.h"
#include "platform/process/inbound_fifo.h"
#include "platform/process/private_fifo.h"

namespace brenic::platform {
namespace {

namespace fs = std::filesystem;

// A private folder standing in for $XDG_RUNTIME_DIR (each test runs in its own process).
class FifoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable array, not a
    // string literal.
    char dir[] = "/tmp/brenic-xdg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    runtime_ = dir;
    // The overwrite flag 1 replaces any value the test process inherited.
    setenv("XDG_RUNTIME_DIR", dir, 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    // Removes whatever a failing test left in the folder.
    fs::remove_all(runtime_);
  }
  std::string runtime_;
};

// lstat reports a symlink's own mode rather than its target's. On failure the EXPECT records it
// and the zeroed mode is returned.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST_F(FifoTest, PipeLivesAloneInAPrivateFolderUnderTheRuntimeDir) {
  std::string folder, path;
  {
    PrivateFifo fifo("brenic-media-42-");
    folder = fifo.Folder();
    path = fifo.Path();
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(runtime_));
    // Masking with 07777 keeps the permission and setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(ModeOf(folder) & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(ModeOf(folder)));
    EXPECT_TRUE(S_ISFIFO(ModeOf(path)));
    EXPECT_EQ(ModeOf(path) & 07777, 0600u);
    const std::string name = fs::path(path).filename();
    // The name is the prefix plus 32 characters: 16 + 32 = 48 here.
    ASSERT_EQ(name.size(), std::string("brenic-media-42-").size() + 32) << name;
    EXPECT_EQ(name.rfind("brenic-media-42-", 0), 0u);
    // The search starts at 16, the prefix length, so every character after the prefix must be
    // lowercase hex.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 16), std::string::npos) << name;
    EXPECT_EQ(fifo.Url(), "file:" + path);
    // A second fifo with the same prefix gets another path; this temporary is destroyed at the end
    // of the statement.
    EXPECT_NE(PrivateFifo("brenic-media-42-").Path(), path);
  }
  // Leaving the scope removed the pipe and its folder, and the temporary's too, so the runtime
  // folder is empty.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_empty(runtime_));
}

TEST_F(FifoTest, FallsBackToTheTempFolder) {
  // Both a relative path and a missing absolute path are rejected in favour of the temp folder.
  for (const char* runtime : {"relative/dir", "/nonexistent/brenic-runtime"}) {
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    PrivateFifo fifo("brenic-a-");
    EXPECT_EQ(fs::path(fifo.Folder()).parent_path(), fs::temp_directory_path()) << runtime;
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(PrivateFifo::BaseFolder(), fs::temp_directory_path().string());
}

TEST_F(FifoTest, MovedFifoIsRemovedOnceByItsLastOwner) {
  PrivateFifo a("brenic-a-");
  const std::string path = a.Path();
  PrivateFifo b(std::move(a));
  // The moved-from fifo reports an empty Path and so removes nothing.
  EXPECT_TRUE(a.Path().empty());
  EXPECT_EQ(b.Path(), path);
  PrivateFifo c("brenic-a-");
  const std::string other = c.Path();
  c = std::move(b);  // c's own pipe goes now
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(path));
}

// Reads until the end; returns the bytes and leaves the last status in status.
std::string ReadToEnd(InboundFifo& fifo, int pidfd, FifoRead& last) {
  std::string text;
  uint8_t buf[4096];
  for (;;) {
    // No cancel source is given. The loop stops at the first status other than Done and leaves
    // that status in last.
    last = fifo.Read(buf, pidfd, {});
    if (last.status != IoStatus::Done) return text;
    text.append(reinterpret_cast<char*>(buf), last.bytes);
  }
}

TEST_F(FifoTest, ReadsAWriterToItsEndThroughAOneMebibyteBuffer) {
  InboundFifo fifo("brenic-test-");
  EXPECT_EQ(fifo.PipeBytes(), InboundFifo::kPipeBytes);
  EXPECT_FALSE(fifo.Connected());
  // 3 MiB: more than the buffer, so the writer only finishes while we read.
  auto child = ChildProcess::Spawn("/bin/sh", {"-c", "head -c 3145728 /dev/zero | tr '\\0' a > \"$0\"", fifo.Path()});
  FifoRead last;
  const std::string text = ReadToEnd(fifo, child->PidFd(), last);
  EXPECT_EQ(last.status, IoStatus::Closed);
  EXPECT_TRUE(fifo.Connected());
  EXPECT_EQ(text.size(), 3145728u);
  EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(child->WaitExit(-1), 0);
}

TEST_F(FifoTest, WhatTheWriterLeftBeforeExitingIsStillRead) {
  InboundFifo fifo("brenic-test-");
  auto child = ChildProcess::Spawn("/bin/sh", {"-c", "printf tail > \"$0\"", fifo.Path()});
  // The data stays in the pipe after the writer is reaped.
  EXPECT_EQ(child->WaitExit(-1), 0);  // gone before the first read
  FifoRead last;
  EXPECT_EQ(ReadToEnd(fifo, child->PidFd(), last), "tail");
  EXPECT_EQ(last.status, IoStatus::Closed);
}

TEST_F(FifoTest, AChildThatNeverOpensThePipeEndsTheWait) {
  InboundFifo fifo("brenic-test-");
  // Still unreaped while Read waits: its pidfd turns readable at the exit.
  auto child = ChildProcess::Spawn("/bin/sh", {"-c", "exit 1"});
  uint8_t buf[64];
  // The shell exits without ever opening the pipe, so Read returns Closed and Connected stays
  // false.
  const FifoRead r = fifo.Read(buf, child->PidFd(), {});
  EXPECT_EQ(r.status, IoStatus::Closed);
  EXPECT_FALSE(fifo.Connected());
  EXPECT_EQ(child->WaitExit(-1), 1);
}

TEST_F(FifoTest, CancelEndsAWaitForAWriter) {
  InboundFifo fifo("brenic-test-");
  auto child = ChildProcess::Spawn("/bin/sleep", {"100"});
  CancelSource stop;
  // Cancel may run before or after Read starts waiting; either way Read returns Cancelled.
  std::thread canceller([&] { stop.Cancel(); });
  uint8_t buf[64];
  EXPECT_EQ(fifo.Read(buf, child->PidFd(), {&stop}).status, IoStatus::Cancelled);
  canceller.join();
  // A Read with an empty buffer and pidfd -1 fails with EINVAL.
  EXPECT_EQ(fifo.Read({}, -1, {}).error, EINVAL);
}

TEST_F(FifoTest, PipeAndFolderGoWhenTheSpawnThrows) {
  std::string folder;
  try {
    InboundFifo fifo("brenic-test-");
    folder = fifo.Folder();
    // Spawning a missing program throws SpawnError, and the fifo is destroyed during the
    // unwinding.
    ChildProcess::Spawn("/nonexistent/ffmpeg", {fifo.Url()});
    FAIL() << "no throw";
  } catch (const SpawnError&) {
  }
  // The ASSERT makes sure the folder was recorded, so the exists check below is not vacuous.
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace brenic::platform
