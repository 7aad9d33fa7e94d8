// Concurrent screen commands against a thread-safe fake: twenty opens at once never leave more
// than four windows, and closes racing opens and the prune of user-closed windows keep the count.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/commands/screens_commands.h"
#include "host/engine_executor.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// Guards screens_ and handlers_ with mu_ so commands, user closes and executor prunes can run on
// different threads; prunes go to a real EngineExecutor. most records the highest number of
// unflagged windows seen just after any open, which the tests bound by four.
class ConcurrentScreens final : public ScreensTarget {
 public:
  explicit ConcurrentScreens(EngineExecutor& executor) : executor_(executor) {}

  // Written only inside OpenScreen under mu_, so the separate load and store cannot lose a larger
  // value; being atomic, tests can read it without the lock.
  std::atomic<int> most{0};

  std::vector<DisplayInfo> Displays() override { return {{0, "A", 0, 0, 960, 540, true}, {1, "B", 960, 0, 960, 540, false}}; }
  std::vector<ScreenInfo> Screens() override {
    std::lock_guard lock(mu_);
    return screens_;
  }
  void MarkClosed(int32_t id) override {
    std::lock_guard lock(mu_);
    for (auto& s : screens_)
      if (s.Id == id) s.Closed = true;
  }
  void RemoveScreen(int32_t id) override {
    std::lock_guard lock(mu_);
    std::erase_if(screens_, [&](const ScreenInfo& s) { return s.Id == id; });
  }
  ScreenInfo OpenScreen(ScreenKind kind, std::optional<DisplayInfo> display, const std::string&,
                        std::function<void()> closed) override {
    // Yielding before the lock lets other opens run between the commands' count check and the
    // window appearing, so concurrent opens really overlap in that gap.
    std::this_thread::yield();  // a window takes a while to open: let the others run
    std::lock_guard lock(mu_);
    ScreenInfo s;
    s.Id = next_id_++;
    s.Kind = kind;
    s.Display = std::move(display);
    screens_.push_back(s);
    handlers_.push_back({s.Id, std::move(closed)});
    // Counts windows not flagged closed, since flagged ones may still sit in screens_ until their
    // prune runs.
    const int open = static_cast<int>(std::count_if(screens_.begin(), screens_.end(), [](const ScreenInfo& x) { return !x.Closed; }));
    most = std::max(most.load(), open);
    return s;
  }
  std::vector<std::string> InputNames() override { return {"Camera 1"}; }
  // -1 matches no input index, so no tile is left out.
  int32_t StingerInput() override { return -1; }
  void SetMultiviewInputs(std::vector<render::MultiviewInput>, const std::string&) override {}
  bool Post(std::function<void()> task) override { return executor_.Post(std::move(task)); }
  void Raise(const std::vector<std::string>&) override {}

  // The user closes the oldest open window (its window thread raises the event).
  void UserClosesOne() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      for (auto& s : screens_) {
        if (s.Closed) continue;
        s.Closed = true;
        for (auto& [id, h] : handlers_)
          if (id == s.Id) handler = h;
        break;
      }
    }
    if (handler) handler();
  }

 private:
  EngineExecutor& executor_;
  std::mutex mu_;
  std::vector<ScreenInfo> screens_;
  std::vector<std::pair<int32_t, std::function<void()>>> handlers_;
  int32_t next_id_ = 1;
};

// Always sends a parsed argument, since every call in these tests has non-empty JSON.
control::ApiResult Command(ScreensCommands& commands, const char* type, const char* data) {
  const json::value v = json::parse(data);
  return commands.Handle(type, &v);
}

// Twenty threads open program windows with no display at once; exactly four succeed, the other
// sixteen answer too_many_screens, and the fake never saw more than four open at one time.
TEST(ScreensCommandsThreadsTest, TwentyConcurrentOpensLeaveAtMostFour) {
  EngineExecutor executor;
  auto owned = std::make_unique<ConcurrentScreens>(executor);
  ConcurrentScreens* fake = owned.get();
  ScreensCommands commands(std::move(owned));
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      const auto r = Command(commands, "screenOpen", R"({"kind":"program"})");
      (r.Ok ? ok : refused)++;
      if (!r.Ok) {
        EXPECT_EQ(r.Code.value_or(""), "too_many_screens");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(refused.load(), 16);
  EXPECT_EQ(fake->most.load(), 4);
  EXPECT_EQ(commands.ScreensJson().size(), 4u);
  // Stopped explicitly before the executor goes out of scope; commands and the fake, which refers
  // to executor, are destroyed first since they were declared after it.
  executor.Stop();
}

// Four threads of fifty steps each rotate on (t + i) % 4, so at any step the threads run different
// actions: an open with no display, an open on display 1 that replaces its window, a close of id
// 3, and a user close that posts a prune. Each step also reads the section concurrently.
TEST(ScreensCommandsThreadsTest, OpensClosesAndUserClosesTogetherNeverPassFour) {
  EngineExecutor executor;
  auto owned = std::make_unique<ConcurrentScreens>(executor);
  ConcurrentScreens* fake = owned.get();
  ScreensCommands commands(std::move(owned));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        switch ((t + i) % 4) {
          case 0: Command(commands, "screenOpen", R"({"kind":"program"})"); break;
          case 1: Command(commands, "screenOpen", R"({"kind":"preview","display":1})"); break;
          case 2: Command(commands, "screenClose", R"({"id":3})"); break;
          default: fake->UserClosesOne(); break;
        }
        (void)commands.Section("screens");
      }
    });
  }
  for (auto& t : threads) t.join();
  // The executor is stopped before the checks; commands.Stop then takes down every window still
  // held, including any whose prune was left unrun.
  executor.Stop();
  EXPECT_LE(fake->most.load(), 4);
  EXPECT_LE(commands.ScreensJson().size(), 4u);
  commands.Stop();
  EXPECT_TRUE(fake->Screens().empty());
}

}  // namespace
}  // namespace brenic::engine::host
