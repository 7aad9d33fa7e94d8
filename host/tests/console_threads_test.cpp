#include "host/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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
  // Blocking reads until `bytes` came or the writer closed; a minute at most per read.
  std::string Read(std::size_t bytes) {
    std::string out;
    char buffer[65536];
    while (out.size() < bytes) {
      pollfd p{read.Get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) break;
      const ssize_t n = ::read(read.Get(), buffer, std::min(sizeof buffer, bytes - out.size()));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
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
  // Final: after Finish every line is dropped, and the reader stays open, so no write fails.
  const int64_t accepted = 200 - console->Dropped();
  console.reset();  // the writer may still sit in write(); it owns what it uses
  // The writer, left running, writes every line it accepted once the pipe drains. All of it is read
  // before the pipe closes: a write after the close could reach another file given the same number.
  const std::size_t expected = static_cast<std::size_t>(accepted) * (line.size() + 1);
  const std::string got = pipe.Read(expected);
  // Whole lines only reached the pipe (each write is below the pipe's atomic size), and all of them.
  EXPECT_EQ(got.size(), expected);
  EXPECT_EQ(got, [&] {
    std::string lines;
    for (int64_t i = 0; i < accepted; ++i) lines += line + "\n";
    return lines;
  }());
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
