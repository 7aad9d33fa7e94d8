/*
 * Tests for the thread wrapper and thread naming. They check that OS names are cut to 15 bytes
 * without splitting a UTF-8 sequence, and that the full name is registered while the body runs and
 * removed once it ends. They also check that an exception escaping the body is kept and joins
 * still succeed, that a bounded join detaches a stuck body whose later join waits again, that a
 * join from inside the body returns instead of deadlocking, and that a default-constructed Thread
 * does nothing.
 */
#include "platform/base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/base/event.h"
#include "platform/base/thread_name.h"

namespace brenic::platform {
namespace {

// Each case pairs an input with the exact prefix CutThreadName must keep: inputs of at most 15
// bytes come back whole, and longer ones lose any multibyte sequence that straddles byte 15.
TEST(ThreadNameTest, CutsAtFifteenBytesOnUtf8Boundaries) {
  struct Case { std::string name; std::string expected; };
  const Case cases[] = {
      {"render-clock", "render-clock"},
      {"abcdefghijklmno", "abcdefghijklmno"},   // 15 bytes kept
      {"abcdefghijklmnop", "abcdefghijklmno"},  // 16 cut
      {"capture-Camera 1", "capture-Camera "},
      {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},  // 2-byte character across byte 15 dropped whole
      {"abcdefghijklm\xC3\xA9x", "abcdefghijklm\xC3\xA9"},
      {"ab\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "ab\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
  };
  // Streaming c.name into the failure message shows which case failed, since all cases share one
  // assertion.
  for (const auto& c : cases) EXPECT_EQ(CutThreadName(c.name), c.expected) << c.name;
}

// The 17-byte name must appear cut to its first 15 bytes in the OS, while the registry keeps all
// 17.
TEST(ThreadTest, NamesTheThreadAndKeepsTheFullName) {
  const std::string full = "out-stderr-rtmp-1";
  std::string os_name, registered;
  int rc = -1;
  Thread thread(full, [&] {
    // 32 bytes is more than the OS name can hold, so the buffer never limits what is read back.
    char buffer[32] = {};
    rc = pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    os_name = buffer;
    registered = ThreadFullName(CurrentThreadId());
  });
  ASSERT_TRUE(thread.Join());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(os_name, "out-stderr-rtmp");
  EXPECT_EQ(registered, full);
  // The wrapper unregisters the tid before it signals the end, so by the time Join has returned
  // the entry is already gone.
  EXPECT_EQ(ThreadFullName(thread.OsThreadId()), "");  // forgotten once the thread ended
}

TEST(ThreadTest, KeepsAnEscapingExceptionAndJoins) {
  Thread thread("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread.Join());
  ASSERT_TRUE(thread.Failure());
  EXPECT_THROW(std::rethrow_exception(thread.Failure()), std::runtime_error);
  EXPECT_FALSE(thread.Running());
  EXPECT_TRUE(thread.Join());  // repeated
}

// The body captures only shared_ptrs, so when the 20 ms join gives up and detaches, the
// still-running body keeps its event and flag alive.
TEST(ThreadTest, BoundedJoinDetachesAStuckBodyThatCoOwnsItsState) {
  auto release = std::make_shared<Event>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Thread thread("stuck", [release, done] {
    release->Wait();
    done->store(true);
  });
  EXPECT_FALSE(thread.Join(std::chrono::milliseconds(20)));
  EXPECT_TRUE(thread.Running());
  release->Set();
  // The handle is no longer joinable, so this join waits on the stopped event up to its own bound
  // rather than returning at once.
  EXPECT_TRUE(thread.Join(std::chrono::minutes(5)));  // a later join waits for the detached body
  EXPECT_TRUE(done->load());
  EXPECT_FALSE(thread.Running());
}

TEST(ThreadTest, JoinFromInsideTheBodyDoesNotDeadlock) {
  // The Thread lives in a shared holder so the body can reach its own handle; the started event
  // keeps the body from touching holder until the assignment below has finished.
  auto holder = std::make_shared<Thread>();
  auto started = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  auto was_current = std::make_shared<std::atomic<bool>>(false);
  auto joined = std::make_shared<std::atomic<bool>>(true);
  *holder = Thread("self-join", [holder, started, finished, was_current, joined] {
    started->Wait();
    was_current->store(holder->IsCurrent());
    joined->store(holder->Join());
    finished->Set();
  });
  started->Set();
  finished->Wait();
  EXPECT_TRUE(was_current->load());
  // A join from the body itself detaches and returns false rather than waiting on itself.
  EXPECT_FALSE(joined->load());
}

TEST(ThreadTest, DefaultThreadIsInert) {
  Thread thread;
  EXPECT_FALSE(thread.Started());
  EXPECT_FALSE(thread.Running());
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(thread.Failure(), nullptr);
}

}  // namespace
}  // namespace brenic::platform
