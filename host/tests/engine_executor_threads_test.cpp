/*
 * Drives the engine executor and the command gate from real threads. The shared Log collects
 * entries under its mutex and wakes waiters, so a test can block until a given number of tasks
 * have reported. The executor tests check ordering across immediate, delayed, throwing and
 * re-posted tasks, then what Stop runs, drops and refuses. The gate tests check that Close refuses
 * new passes at once but returns only after every pass already handed out is released.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/command_gate.h"
#include "host/engine_executor.h"

namespace brenic::engine::host {
namespace {

struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entries;
  void Add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
    cv.notify_all();
  }
  // Waits at most 60 s and then returns a copy of the entries whatever their count, so a caller
  // must check the size itself, as the size assertion below does.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return entries.size() >= n; });
    return entries;
  }
};

TEST(EngineExecutorTest, OrderDelaysAndAThrowingTask) {
  auto log = std::make_shared<Log>();
  EngineExecutor executor;
  executor.PostDelayed(std::chrono::milliseconds(200), [log] { log->Add("late"); });
  executor.PostDelayed(std::chrono::milliseconds(50), [log] { log->Add("soon"); });
  // No entry comes from this task, yet five entries are still awaited, so an exception thrown by a
  // task must not end the worker or drop the tasks after it.
  executor.Post([] { throw std::runtime_error("task failed"); });
  executor.Post([log] { log->Add("a"); });
  executor.Post([log, &executor] {
    log->Add("b");
    executor.Post([log] { log->Add("from a task"); });
  });
  const auto entries = log->WaitFor(5);
  // Posting order among the immediate tasks and due order among the delayed ones; how the two
  // interleave depends on how soon the thread ran.
  const auto at = [&](const char* name) { return std::find(entries.begin(), entries.end(), name) - entries.begin(); };
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_LT(at("a"), at("b"));
  EXPECT_LT(at("b"), at("from a task"));
  EXPECT_LT(at("soon"), at("late"));
}

TEST(EngineExecutorTest, StopRunsWhatIsDueDropsTheRestAndRefusesMore) {
  auto log = std::make_shared<Log>();
  std::atomic<bool> release{false};
  EngineExecutor executor;
  // Holds the worker busy until release is set, so the tasks posted next wait in the queue while
  // Stop is already under way.
  executor.Post([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  executor.Post([log] { log->Add("queued"); });
  executor.PostDelayed(std::chrono::hours(1), [log] { log->Add("never"); });
  // A negative delay is already due when Stop runs, so it is run; the one-hour task is not due and
  // is dropped.
  executor.PostDelayed(std::chrono::milliseconds(-5), [log] { log->Add("due"); });
  std::thread stopper([&] { executor.Stop(); });
  while (executor.Post([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // until refused
  EXPECT_FALSE(executor.PostDelayed(std::chrono::milliseconds(0), [] {}));
  release.store(true);
  stopper.join();
  // Queued immediate tasks run before the due delayed one.
  EXPECT_EQ(log->entries, (std::vector<std::string>{"queued", "due"}));
  executor.Stop();  // repeatable
}

TEST(CommandGateTest, CloseRefusesNewPassesAndWaitsForThoseInFlight) {
  CommandGate gate;
  // A pass tests true when granted, and each pass still held counts as one command in flight.
  auto first = gate.Enter();
  ASSERT_TRUE(first);
  {
    auto second = gate.Enter();
    EXPECT_EQ(gate.InFlight(), 2);
  }
  EXPECT_EQ(gate.InFlight(), 1);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.Close();
    closed.store(true);
  });
  while (!gate.IsClosed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(gate.Enter());  // refused while the command in flight still runs
  EXPECT_FALSE(closed.load());
  // Releasing the last pass lets the blocked Close return.
  first.reset();               // the command ends
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(gate.InFlight(), 0);
  gate.Close();  // repeatable
}

TEST(CommandGateTest, ManyCommandsAgainstOneClose) {
  CommandGate gate;
  std::atomic<int> running{0};
  std::atomic<bool> after_close_ran{false};
  std::atomic<bool> closed{false};
  std::vector<std::thread> commands;
  for (int t = 0; t < 4; ++t) {
    commands.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (auto pass = gate.Enter()) {
          running.fetch_add(1);
          // closed is set only after Close returns, so a pass that sees it true was granted after
          // Close.
          if (closed.load()) after_close_ran.store(true);
          running.fetch_sub(1);
        }
      }
    });
  }
  gate.Close();
  closed.store(true);
  // Close has returned, so no pass can still be held.
  EXPECT_EQ(running.load(), 0);
  for (auto& thread : commands) thread.join();
  EXPECT_FALSE(after_close_ran.load());
}

}  // namespace
}  // namespace brenic::engine::host
