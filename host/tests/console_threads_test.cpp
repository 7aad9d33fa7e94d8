#include "host/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "platform/base/unique_fd.h"

namespace brenic::engine::host {
namespace {

// As the program does at entry: a closed reader shows as EPIPE.
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

struct Pipe {
  platform::UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  std::string ReadAll() {
    ::fcntl(read.Get(), F_SETFL, O_NONBLOCK);
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(read.Get(), buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

TEST(ConsoleTest, WritesLinesInOrder) {
  Pipe pipe;
  Console console(pipe.write.Get());
  for (int i = 0; i < 100; ++i) console.Print("line " + std::to_string(i));
  EXPECT_TRUE(console.Finish(std::chrono::seconds(30)));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(pipe.ReadAll(), expected);
  EXPECT_EQ(console.Dropped(), 0);
  console.Print("after finish");  // dropped, never written
  EXPECT_EQ(console.Dropped(), 1);
}

// A reader that never drains: the printing side never blocks, lines beyond the queue are
// dropped, and Finish gives up after its bound instead of waiting for the reader.
TEST(ConsoleTest, AnUndrainedReaderNeverBlocksThePrintingThread) {
  Pipe pipe;
  ASSERT_GT(::fcntl(pipe.read.Get(), F_SETPIPE_SZ, 4096), 0);
  auto console = std::make_unique<Console>(pipe.write.Get(), 8);
  const std::string line(1000, 'h');
  for (int i = 0; i < 200; ++i) console->Print(line);
  EXPECT_GT(console->Dropped(), 0);
  EXPECT_FALSE(console->Finish(std::chrono::milliseconds(200)));
  console.reset();  // the writer may still sit in write(); it owns what it uses
  // Whole lines only reached the pipe (each write is below the pipe's atomic size).
  const std::string got = pipe.ReadAll();
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got.size() % (line.size() + 1), 0u);
}

TEST(ConsoleTest, AGoneReaderEndsPrintingButNotTheProgram) {
  ASSERT_TRUE(kSigpipeIgnored);
  Pipe pipe;
  pipe.read.Reset();
  Console console(pipe.write.Get());
  console.Print("nobody reads this");
  EXPECT_TRUE(console.Finish(std::chrono::seconds(30)));
  EXPECT_TRUE(console.Broken());
  console.Print("nor this");
  EXPECT_EQ(console.Dropped(), 1);
}

}  // namespace
}  // namespace brenic::engine::host
