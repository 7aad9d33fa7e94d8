// One writing engine per camera memory: the lock against a writer in another process, its release
// when that process is killed, and lock objects that are not this user's private ones.
#include "output/vcam/vcam_writer_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "output/vcam/tests/vcam_test_util.h"
#include "platform/base/tests/beside_test_program.h"
#include "platform/process/child_process.h"

namespace brenic::vcam {
namespace {

using testing::ScopedName;

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct OtherWriter {
  std::shared_ptr<platform::ChildProcess> process;
  std::string said;  // its first line
};

OtherWriter StartOtherWriter(const std::string& name) {
  platform::SpawnOptions options;
  options.feed_stdin = true;
  options.capture_stderr = false;
  OtherWriter other;
  other.process = platform::ChildProcess::Spawn(BRENIC_VCAM_OTHER_WRITER, {name}, options);
  platform::UniqueFd out = other.process->TakeStdout();
  other.said = ReadLine(out.Get());
  return other;
}

TEST(VcamWriterLockTest, OneWriterAcrossProcessesUntilTheHolderDies) {
  ScopedName name;
  auto memory = VcamSection::Create(name);
  ASSERT_EQ(memory.Status, VcamOpenStatus::Opened) << memory.Message;
  EXPECT_EQ(VcamWriterLock::Holder(name), 0) << "nobody yet";

  OtherWriter other = StartOtherWriter(name);
  const pid_t other_pid = other.process->Pid();
  ASSERT_EQ(other.said, "held " + std::to_string(other_pid));
  VcamWriterLock lock(name);
  auto attempt = lock.Take();
  EXPECT_FALSE(attempt.Held);
  EXPECT_EQ(attempt.Holder, other_pid);
  EXPECT_EQ(attempt.Error, "");
  EXPECT_EQ(VcamWriterLock::Holder(name), other_pid);

  // However the holder ends, the kernel lets go of its lock.
  ::kill(other_pid, SIGKILL);
  EXPECT_EQ(other.process->WaitExit(30000), 128 + SIGKILL);
  attempt = lock.Take();
  EXPECT_TRUE(attempt.Held);
  EXPECT_TRUE(lock.Take().Held) << "taking it again keeps it";
  EXPECT_EQ(VcamWriterLock::Holder(name), ::getpid());

  // Now the other process finds it held, as does a second lock of this process.
  OtherWriter late = StartOtherWriter(name);
  EXPECT_EQ(late.said, "busy " + std::to_string(::getpid()));
  EXPECT_EQ(late.process->WaitExit(30000), 3);
  VcamWriterLock second(name);
  EXPECT_FALSE(second.Take().Held);

  lock.Release();
  EXPECT_EQ(VcamWriterLock::Holder(name), 0);
  EXPECT_TRUE(second.Take().Held);
}

TEST(VcamWriterLockTest, ALockObjectOthersCouldOpenIsNotUsed) {
  ScopedName name;
  ASSERT_TRUE(testing::Plant(VcamWriterLock::NameFor(name), 16, 0666));
  VcamWriterLock lock(name);
  const auto attempt = lock.Take();
  EXPECT_FALSE(attempt.Held);
  EXPECT_EQ(attempt.Error, VcamWriterLock::NameFor(name) + ": open to other users");
  EXPECT_EQ(VcamWriterLock::Holder(name), 0);
}

}  // namespace
}  // namespace brenic::vcam
