/*
 * Tests ProgramEvents, which hands posted program/preview pairs to a handler running on another
 * thread. The three tests cover a full queue dropping its oldest entry while keeping order, a
 * throwing handler costing only its own entry, and Dispose returning while a handler is still
 * blocked. Gate lets a test hold the handler at a known point and release it later. Seen collects
 * what the handler received and lets the test thread wait for a given count. Both are held through
 * shared_ptr captured by the handler, so they stay valid even after the ProgramEvents object is
 * gone.
 */
#include "host/program_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brenic::engine::host {
namespace {

// Holds the handler until opened; shared so a handler outliving its queue stays valid.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  // entered is set and announced before the wait, so WaitEntered wakes while the handler stays
  // blocked until Open.
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  void Add(const std::string& name) {
    std::lock_guard lock(mu);
    names.push_back(name);
    cv.notify_all();
  }
  // Waits (bounded) for n names.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    // The wait gives up after 60 s and returns whatever has arrived, so a lost entry shows up as a
    // size mismatch rather than a hang.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return names.size() >= n; });
    return names;
  }
};

TEST(ProgramEventsTest, AFullRingDropsTheOldestAndKeepsOrder) {
  auto gate = std::make_shared<Gate>();
  auto seen = std::make_shared<Seen>();
  ProgramEvents events([gate, seen](const std::string& program, const std::string& preview) {
    if (program == "p0") gate->Enter();
    seen->Add(program + "/" + preview);
  });
  events.Post("p0", "v0");
  // Waiting until p0's handler is running takes p0 out of the queue, so only p1..p65 compete for
  // space.
  gate->WaitEntered();
  for (int i = 1; i <= 65; ++i) events.Post("p" + std::to_string(i), "v" + std::to_string(i));
  gate->Open();
  const auto names = seen->WaitFor(65);
  ASSERT_EQ(names.size(), 65u);
  EXPECT_EQ(names[0], "p0/v0");
  // p1 is gone and p2..p65 follow in posting order. The expected names imply the queue keeps 64
  // entries.
  for (int i = 1; i < 65; ++i) EXPECT_EQ(names[i], "p" + std::to_string(i + 1) + "/v" + std::to_string(i + 1));
}

TEST(ProgramEventsTest, AThrowingHandlerLosesOnlyItsEntry) {
  auto seen = std::make_shared<Seen>();
  ProgramEvents events([seen](const std::string& program, const std::string&) {
    if (program == "bad") throw std::runtime_error("handler failed");
    seen->Add(program);
  });
  events.Post("bad", "x");
  events.Post("good", "x");
  // The throw from "bad" is contained, and "good", posted after it, is still delivered.
  EXPECT_EQ(seen->WaitFor(1), std::vector<std::string>{"good"});
}

TEST(ProgramEventsTest, DisposeWithABlockedHandlerReturnsAndTheHandlerFinishesLater) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_unique<ProgramEvents>([gate, finished](const std::string&, const std::string&) {
    gate->Enter();
    finished->store(true);
  });
  events->Post("p", "v");
  gate->WaitEntered();
  // Dispose returns within its bound even though the handler is still blocked inside Gate.
  events->Dispose(std::chrono::milliseconds(100));
  events->Post("late", "v");  // after Dispose: queued, never handled, no harm
  events.reset();             // the thread still runs the handler and owns what it uses
  gate->Open();
  // Polls for up to 60 s for the detached handler to finish its run.
  for (int i = 0; i < 6000 && !finished->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished->load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the thread leave before the checks end
}

}  // namespace
}  // namespace brenic::engine::host
