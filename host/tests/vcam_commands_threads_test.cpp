// Concurrent virtual camera commands against a thread-safe fake: queries refreshing the cached
// installed answer while others switch the writer and read the section.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "host/commands/vcam_commands.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// Every check passes and Registered is empty, which is enough for remove. All writer state sits
// behind one mutex, so concurrent writer calls are serialized.
class ConcurrentVcam final : public VcamTarget {
 public:
  std::atomic<int> asks{0};
  std::atomic<int> writers{0};
  std::atomic<int64_t> now{0};

  std::optional<std::string> ModulePath() override { return "/opt/BrenicVCam.so"; }
  bool Supported() override { return true; }
  std::optional<std::string> Registered() override { return std::nullopt; }
  int32_t Install() override { return 0; }
  int32_t Remove() override { return 0; }
  // Odd-numbered asks answer false and even ones answer true, so a refresh can change the answer.
  bool Installed() override { return ++asks % 2 == 0; }
  // Each clock read returns the old value and moves it on 7 ms, so the five-second cache expires
  // after roughly 715 reads.
  int64_t NowMs() override { return now.fetch_add(7); }
  void EnsureWriter() override {
    std::lock_guard lock(mu_);
    // Only the first creation is counted, so a race of EnsureWriter calls still counts one.
    if (!writer_) {
      writer_ = true;
      ++writers;
    }
  }
  void SetEnabled(bool on) override {
    std::lock_guard lock(mu_);
    enabled_ = on;
  }
  std::optional<json::object> WriterStatus() override {
    std::lock_guard lock(mu_);
    if (!writer_) return std::nullopt;
    return json::object{{"enabled", enabled_}, {"connected", false}, {"watching", false}};
  }
  void StopWriter() override {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  void Raise(const std::vector<std::string>&) override {}

 private:
  std::mutex mu_;
  bool writer_ = false;   // guarded by mu_
  bool enabled_ = true;   // guarded by mu_
};

TEST(VcamCommandsThreadsTest, QueriesSetsAndSectionsTogether) {
  auto owned = std::make_unique<ConcurrentVcam>();
  ConcurrentVcam* fake = owned.get();
  VcamCommands commands(std::move(owned), false);
  const json::value fresh = json::parse(R"({"fresh":true})");
  const json::value on = json::parse(R"({"on":true})");
  const json::value off = json::parse(R"({"on":false})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // (t + i) % 5 staggers the five actions across the six threads, so each kind runs
        // alongside the others.
        switch ((t + i) % 5) {
          case 0: EXPECT_TRUE(commands.Handle("vcam", nullptr).Ok); break;
          case 1: EXPECT_TRUE(commands.Handle("vcam", &fresh).Ok); break;
          case 2: EXPECT_TRUE(commands.Handle("vcamSet", (i & 1) ? &on : &off).Ok); break;
          // Nothing in these threads calls StopWriter, so the writer once made is never remade.
          case 3: EXPECT_TRUE(commands.Handle("vcamRemove", nullptr).Ok); break;
          default: EXPECT_TRUE(commands.Section("vcam").has_value()); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake->writers.load(), 1);  // made once whatever the race
  EXPECT_GT(fake->asks.load(), 0);
  // Stop is called only after every thread has joined, which stops the writer with no command
  // still running.
  commands.Stop();
}

}  // namespace
}  // namespace brenic::engine::host
