/*
 * Tests WriteAll on a pipe whose write end is non-blocking and whose read end blocks. One case
 * checks that a transfer larger than the pipe's capacity arrives whole and in order. The other
 * checks the three ways a stuck write ends: cancel, deadline and a gone reader.
 */
#include "platform/base/fd_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/base/mono_time.h"
#include "platform/base/unique_fd.h"

namespace brenic::platform {
namespace {

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    // Only the write end is non-blocking, so the reader thread blocks in read.
    EXPECT_TRUE(SetNonBlocking(write.Get()));
  }
};

TEST(WriteAllTest, MoreThanThePipeHoldsArrivesWholeAndInOrder) {
  Pipe p;
  // 1 MiB is more than a pipe holds, so WriteAll must wait in WaitFd between writes.
  std::vector<unsigned char> data(1 << 20);
  // The i*7 byte pattern makes lost or reordered chunks show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  std::vector<unsigned char> got;
  std::thread reader([&] {
    unsigned char buf[4096];
    for (;;) {
      const ssize_t n = ::read(p.read.Get(), buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  size_t written = 0;
  EXPECT_EQ(WriteAll(p.write.Get(), data.data(), data.size(), {}, 0, &written), IoStatus::Done);
  EXPECT_EQ(written, data.size());
  // Closing the write end makes the reader's read return 0, which ends its loop.
  p.write.Reset();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(WriteAllTest, FullPipeEndsOnCancelDeadlineOrGoneReader) {
  // Without ignoring SIGPIPE, the write to a pipe with no reader would kill the test process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<unsigned char> data(1 << 20);
  {
    Pipe p;
    CancelSource cancel;
    std::thread later([&] {
      SleepForNs(50 * kNsPerMs);
      cancel.Cancel();
    });
    size_t written = 0;
    // Nobody reads, so the pipe fills and WriteAll waits until the cancel arrives after 50 ms.
    EXPECT_EQ(WriteAll(p.write.Get(), data.data(), data.size(), {&cancel}, 0, &written), IoStatus::Cancelled);
    EXPECT_LT(written, data.size());
    later.join();
  }
  {
    Pipe p;
    EXPECT_EQ(WriteAll(p.write.Get(), data.data(), data.size(), {}, MonoNowNs() + 20 * kNsPerMs), IoStatus::TimedOut);
  }
  {
    Pipe p;
    // Closing the read end makes the first write fail with EPIPE.
    p.read.Reset();
    EXPECT_EQ(WriteAll(p.write.Get(), data.data(), data.size(), {}, 0), IoStatus::Closed);
  }
}

}  // namespace
}  // namespace brenic::platform
