// The live engine's dispatch on the software GPU device: every command name reaches its family's
// handler, other spellings are unknown, a handler's exception leaves Handle, and the stop gate
// (a running command holds Stop back; later changing commands are refused, queries answered).
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/commands/command_table.h"
#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/startup_setup.h"
#include "host/tests/engine/engine_test_util.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::host {
namespace {

using test_engine::SmallSetup;

// Records the commands it is given; "take" may be held until released, "boom" throws.
class RecordingHandler final : public CommandHandler {
 public:
  // Every type is recorded under mu_. A held "take" marks holding_, wakes WaitHolding, then waits
  // until Release clears hold_. The wait gives up mu_ meanwhile, so Seen and Release still run.
  control::ApiResult Handle(std::string_view type, const boost::json::value*) override {
    {
      std::unique_lock lock(mu_);
      seen_.emplace_back(type);
      if (type == "take" && hold_) {
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
    }
    // The throw comes after the name is recorded, and only for "stingerClear" once throw_ is set.
    // throw_ is atomic because the test thread sets it.
    if (type == "stingerClear" && throw_) throw std::runtime_error("setter refused");
    return control::ApiResult::Success();
  }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Must be called before the command is sent, or "take" returns at once.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Returns once the handler is parked inside the held "take", so the test knows a command is in
  // flight.
  void WaitHolding() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::atomic<bool> throw_{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;     // guarded by mu_
  bool holding_ = false;  // guarded by mu_
  std::vector<std::string> seen_;  // guarded by mu_
};

class CommandDispatchTest : public ::testing::Test {
 protected:
  // The engine owns each recording handler, so the raw pointers in recorders_ stay valid only as
  // long as engine_ does.
  void SetUp() override {
    engine_ = std::make_unique<LiveEngine>(SmallSetup());
    for (size_t i = 0; i < kCommandFamilyCount; ++i) {
      auto handler = std::make_unique<RecordingHandler>();
      recorders_[i] = handler.get();
      engine_->SetHandler(static_cast<CommandFamily>(i), std::move(handler));
    }
  }

  RecordingHandler& Recorder(CommandFamily family) { return *recorders_[static_cast<size_t>(family)]; }

  std::unique_ptr<LiveEngine> engine_;
  std::array<RecordingHandler*, kCommandFamilyCount> recorders_{};
};

// Dispatching every table entry with no arguments must succeed. Each family must then have seen
// exactly its own names, in table order, which shows that no name reaches another family.
TEST_F(CommandDispatchTest, EveryNameReachesItsFamilyAndNoOther) {
  const auto commands = AllCommands();
  // Pins the table size, so adding or removing a command must update this test.
  ASSERT_EQ(commands.size(), 84u);
  std::set<std::string_view> names;
  std::map<CommandFamily, std::vector<std::string>> expected;
  for (const auto& command : commands) {
    EXPECT_TRUE(names.insert(command.Name).second) << command.Name;
    // Comparing pointers checks that the lookup returns the table entry itself, not a copy.
    EXPECT_EQ(FindCommand(command.Name), &command);
    const auto result = engine_->Handle(command.Name, nullptr);
    EXPECT_TRUE(result.Ok) << command.Name;
    expected[command.Family].emplace_back(command.Name);
  }
  for (size_t i = 0; i < kCommandFamilyCount; ++i) {
    const auto family = static_cast<CommandFamily>(i);
    EXPECT_EQ(Recorder(family).Seen(), expected[family]) << "family " << i;
  }
  // The queries that answer while the engine stops, and only those.
  std::set<std::string_view> read_only;
  for (const auto& command : commands)
    if (command.ReadOnly) read_only.insert(command.Name);
  EXPECT_EQ(read_only, (std::set<std::string_view>{"ping", "state", "caps", "stats", "meters", "scenes", "inputs",
                                                   "audio", "media", "recStatus", "encoderGet", "thumbsStatus"}));
}

TEST_F(CommandDispatchTest, OnlyTheExactNameIsKnown) {
  for (const std::string type :
       {"Take", "tak", "take ", " take", "TAKE", "", "previewFeedSubscribe", "unknown", "pingx"}) {
    const auto result = engine_->Handle(type, nullptr);
    EXPECT_FALSE(result.Ok) << type;
    EXPECT_EQ(result.Code, "unknown_type") << type;
    EXPECT_EQ(result.Message, type);
  }
  // The string_view keeps its length of 5, so the trailing NUL makes it differ from "take".
  const std::string with_nul("take\0", 5);
  EXPECT_EQ(engine_->Handle(with_nul, nullptr).Code, "unknown_type");
  // A refused name never reaches any handler.
  for (size_t i = 0; i < kCommandFamilyCount; ++i) EXPECT_TRUE(recorders_[i]->Seen().empty());
}

TEST_F(CommandDispatchTest, AHandlersExceptionLeavesHandle) {
  // The exception must pass out of Handle unchanged. Afterwards the gate must show no pass still
  // held, or Stop would wait forever.
  Recorder(CommandFamily::Switcher).throw_ = true;
  EXPECT_THROW(
      {
        try {
          engine_->Handle("stingerClear", nullptr);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "setter refused");
          throw;
        }
      },
      std::runtime_error);
  // The gate's pass was given back: Stop does not wait for it.
  EXPECT_EQ(engine_->Gate().InFlight(), 0);
}

// "take" is parked inside its handler while Stop closes the gate and waits for that pass.
// Meanwhile the checker sends changing commands, which are refused, and read-only queries, which
// are answered. It then releases "take" so that Stop can finish.
TEST_F(CommandDispatchTest, ACommandInFlightHoldsStopAndLaterOnesAreRefused) {
  RecordingHandler& switcher = Recorder(CommandFamily::Switcher);
  switcher.Hold();
  control::ApiResult held;
  std::thread command([&] { held = engine_->Handle("take", nullptr); });
  switcher.WaitHolding();

  std::atomic<bool> stopped{false};
  struct Answers {
    control::ApiResult Change, Device, Ping, State;
    bool StoppedEarly = false;
  } answers;
  std::thread checker([&] {
    while (!engine_->Gate().IsClosed()) std::this_thread::yield();
    answers.Change = engine_->Handle("preview", nullptr);
    answers.Device = engine_->Handle("devices", nullptr);
    answers.Ping = engine_->Handle("ping", nullptr);
    answers.State = engine_->Handle("recStatus", nullptr);
    // This is read before Release, so false shows that Stop was still waiting on the held pass.
    answers.StoppedEarly = stopped.load();  // Stop cannot end while "take" holds its pass
    switcher.Release();
  });
  engine_->Stop();
  stopped = true;
  checker.join();
  command.join();

  EXPECT_FALSE(answers.StoppedEarly);
  EXPECT_TRUE(held.Ok);
  for (const auto* refused : {&answers.Change, &answers.Device}) {
    EXPECT_FALSE(refused->Ok);
    EXPECT_EQ(refused->Code, "internal_error");
    EXPECT_EQ(refused->Message, "engine is stopping");
  }
  EXPECT_TRUE(answers.Ping.Ok);
  EXPECT_TRUE(answers.State.Ok);
  // The refused "preview" and "devices" never reached their handlers. "recStatus" was answered by
  // the Outputs family.
  EXPECT_EQ(switcher.Seen(), (std::vector<std::string>{"take"}));
  EXPECT_EQ(Recorder(CommandFamily::Queries).Seen(), (std::vector<std::string>{"ping"}));
  EXPECT_EQ(Recorder(CommandFamily::Outputs).Seen(), (std::vector<std::string>{"recStatus"}));
  // After Stop every changing command stays refused.
  EXPECT_EQ(engine_->Handle("take", nullptr).Message, "engine is stopping");
}

}  // namespace
}  // namespace brenic::engine::host
