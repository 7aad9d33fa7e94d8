#include "output/manager/encoder_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "output/encoder/ffmpeg_encoders.h"
#include "platform/base/event.h"
#include "platform/base/tests/eventually.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace std::chrono_literals;
using ::brenic::testing::Eventually;

// A probe function that holds each call until the test releases it (or the cancel fires, as a
// killed test encode would), and answers with one result named after the call's number.
class HeldProbe {
 public:
  EncoderProbe::ProbeFn Fn() {
    return [this](bool force, const platform::CancelSource& cancel) {
      int call;
      {
        std::lock_guard lock(mu_);
        call = ++calls_;
        forced_.push_back(force);
      }
      const int inside = ++inside_;
      int most = most_inside_.load();
      while (inside > most && !most_inside_.compare_exchange_weak(most, inside)) {
      }
      while (released_.load() < call && !cancel.IsCancelled()) std::this_thread::sleep_for(1ms);
      --inside_;
      if (cancel.IsCancelled()) throw ProbeCancelled();
      if (fail_.load() == call) throw std::runtime_error("probe broke");
      return std::vector<ProbeResult>{{"call" + std::to_string(call), true, false, 1, std::nullopt}};
    };
  }
  void Release(int call) { released_ = call; }
  void FailCall(int call) { fail_ = call; }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<bool> Forced() {
    std::lock_guard lock(mu_);
    return forced_;
  }
  int Inside() const { return inside_.load(); }
  int MostInside() const { return most_inside_.load(); }

 private:
  std::mutex mu_;
  int calls_ = 0;              // guarded by mu_
  std::vector<bool> forced_;   // guarded by mu_
  std::atomic<int> released_{0};
  std::atomic<int> fail_{0};
  std::atomic<int> inside_{0};
  std::atomic<int> most_inside_{0};
};

std::string NameOf(const std::vector<ProbeResult>& results) { return results.empty() ? "" : results[0].Name; }

TEST(EncoderProbeTest, StartProbesOnceInTheBackgroundAndResultsNeverWait) {
  HeldProbe held;
  EncoderProbe probe(held.Fn());
  EXPECT_FALSE(probe.Busy());
  probe.Start();
  probe.Start();  // asked for already
  ASSERT_TRUE(Eventually([&] { return held.Inside() == 1; }));
  EXPECT_TRUE(probe.Busy());
  EXPECT_FALSE(probe.Results().has_value());
  held.Release(1);
  ASSERT_TRUE(Eventually([&] { return probe.Results().has_value(); }));
  EXPECT_EQ(NameOf(*probe.Results()), "call1");
  EXPECT_FALSE(probe.Busy());
  probe.Start();  // answered already
  EXPECT_EQ(NameOf(probe.Probe(false)), "call1");
  EXPECT_EQ(held.Calls(), 1);
  EXPECT_EQ(held.Forced(), std::vector<bool>{false});
}

// "encoders" with refresh while the start-up probe runs: never a second probe beside it, and a
// refresh answers with a probe that began after it was asked; a plain list meanwhile waits only
// while there is nothing to show.
TEST(EncoderProbeTest, RefreshesWaitForTheRunningProbeAndNeverRunBesideIt) {
  HeldProbe held;
  EncoderProbe probe(held.Fn());
  probe.Start();
  ASSERT_TRUE(Eventually([&] { return held.Inside() == 1; }));
  std::vector<std::string> answers(3);
  std::atomic<bool> listed{false};
  std::vector<std::thread> clients;
  clients.emplace_back([&] { answers[0] = NameOf(probe.Probe(true)); });
  clients.emplace_back([&] { answers[1] = NameOf(probe.Probe(true)); });
  clients.emplace_back([&] {
    answers[2] = NameOf(probe.Probe(false));
    listed = true;
  });
  // However the clients and the probes interleave, every probe that comes is released; the
  // refreshes' probes only once the plain list has answered, so a list asked late (a loaded
  // machine starts a thread late) still finds only the first probe's answer at hand.
  std::atomic<bool> answered{false};
  std::thread releaser([&] {
    while (!answered) {
      held.Release(listed ? held.Calls() : 1);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& t : clients) t.join();
  answered = true;
  releaser.join();
  EXPECT_EQ(held.MostInside(), 1);
  EXPECT_NE(answers[0], "call1");  // began after the refresh was asked for
  EXPECT_NE(answers[1], "call1");
  EXPECT_EQ(answers[2], "call1");  // the running probe's answer, never a refresh's asked for after it
  EXPECT_LE(held.Calls(), 3);
  const auto forced = held.Forced();
  EXPECT_FALSE(forced[0]);
  EXPECT_TRUE(forced[1]);  // the refresh skips the cache
  // With results at hand a plain list never waits, also while a refresh runs.
  const int before = held.Calls();
  std::thread refresh([&] { probe.Probe(true); });
  ASSERT_TRUE(Eventually([&] { return held.Calls() == before + 1; }));
  EXPECT_EQ(NameOf(probe.Probe(false)), "call" + std::to_string(before));
  held.Release(before + 1);
  refresh.join();
}

TEST(EncoderProbeTest, AFailedProbeIsReportedAndTheNextAskProbesAgain) {
  HeldProbe held;
  held.FailCall(1);
  held.Release(2);
  EncoderProbe probe(held.Fn());
  try {
    probe.Probe(false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "probe broke");
  }
  EXPECT_FALSE(probe.Results().has_value());
  EXPECT_EQ(NameOf(probe.Probe(false)), "call2");
  EXPECT_EQ(held.Calls(), 2);
}

// The engine stops while the probe runs: Stop kills it (the cancel) instead of waiting out its
// test encodes, every waiting command gets its answer, and nothing probes afterwards.
TEST(EncoderProbeTest, StopCancelsTheRunningProbeAndReleasesEveryWaiter) {
  HeldProbe held;
  auto probe = std::make_unique<EncoderProbe>(held.Fn());
  probe->Start();
  ASSERT_TRUE(Eventually([&] { return held.Inside() == 1; }));
  std::atomic<int> cancelled{0};
  std::vector<std::thread> clients;
  for (bool force : {false, true}) {
    clients.emplace_back([&, force] {
      try {
        probe->Probe(force);
      } catch (const ProbeCancelled&) {
        ++cancelled;
      }
    });
  }
  probe->Stop();
  for (auto& t : clients) t.join();
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_EQ(held.Inside(), 0);
  EXPECT_THROW(probe->Probe(false), ProbeCancelled);
  probe->Start();
  probe->Stop();
  probe.reset();  // joins a thread that has ended
  EXPECT_EQ(held.Calls(), 1);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
