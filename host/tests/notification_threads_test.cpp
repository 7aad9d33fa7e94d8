/*
 * Tests a notification that calls several handlers, and the helper that turns an optional code
 * into an API result. Subscribe returns a subscription whose Reset removes its handler. Raise
 * calls handlers in subscription order, and a throwing handler does not stop the rest. A
 * subscription may outlive its notification, and subscribing, unsubscribing and raising may run on
 * different threads at once. FromCode gives a failure carrying the code and raises nothing, or a
 * success that raises its keys once.
 */
#include "host/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brenic::engine::host {
namespace {

TEST(NotificationTest, HandlersRunInOrderAndAThrowingOneStopsNoOther) {
  Notification<const std::vector<std::string>&> changed;
  EXPECT_FALSE(changed.HasSubscribers());
  std::vector<std::string> calls;
  auto first = changed.Subscribe([&](const auto& keys) { calls.push_back("1:" + keys.at(0)); });
  auto failing = changed.Subscribe([&](const auto&) { throw std::runtime_error("subscriber failed"); });
  auto third = changed.Subscribe([&](const auto& keys) { calls.push_back("3:" + keys.at(0)); });
  // The second handler throws, yet Raise returns normally and the third handler still runs.
  changed.Raise({"mix"});
  EXPECT_EQ(calls, (std::vector<std::string>{"1:mix", "3:mix"}));
  first.Reset();
  failing.Reset();
  calls.clear();
  changed.Raise({"pgm"});
  EXPECT_EQ(calls, (std::vector<std::string>{"3:pgm"}));
  third.Reset();
  EXPECT_FALSE(changed.HasSubscribers());
}

TEST(NotificationTest, ASubscriptionMayOutliveItsNotification) {
  control::Subscription subscription;
  {
    Notification<int> event;
    subscription = event.Subscribe([](int) {});
  }
  subscription.Reset();  // nothing left to remove from; no crash
}

// Subscribing and unsubscribing from several threads while another raises: every raise sees a
// whole list, and a handler still subscribed when the raise began is the only kind called.
TEST(NotificationTest, ConcurrentSubscribersAndRaises) {
  // Each churn thread makes 2000 subscriptions, each dropped at the end of its loop pass; such a
  // handler subtracts a million if it ever sees torn arguments, which would drive the count
  // negative.
  Notification<int, const std::string&> event;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  auto steady = event.Subscribe([&](int, const std::string&) { calls.fetch_add(1); });
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto sub = event.Subscribe([&](int value, const std::string& text) {
          if (value < 0 || text.empty()) calls.fetch_sub(1000000);
        });
      }
    });
  }
  std::thread raiser([&] {
    while (!stop.load()) event.Raise(1, "x");
  });
  for (auto& thread : churn) thread.join();
  stop.store(true);
  raiser.join();
  // Once every thread has joined, one more raise must add exactly one call, showing every churned
  // handler was removed.
  const int64_t before = calls.load();
  event.Raise(1, "x");
  EXPECT_GE(before, 0);
  EXPECT_EQ(calls.load(), before + 1);  // only the steady handler is left
}

}  // namespace
}  // namespace brenic::engine::host

#include "host/from_code.h"

namespace brenic::engine::host {
namespace {

TEST(FromCodeTest, AFailureRaisesNothingAndASuccessRaisesItsKeys) {
  StateChangedNotification changed;
  std::vector<std::vector<std::string>> raised;
  auto sub = changed.Subscribe([&](const std::vector<std::string>& keys) { raised.push_back(keys); });
  // A present code is a failure with that code and no message, and the keys are not raised.
  const control::ApiResult failed = FromCode("scene_not_found", {"pvw"}, changed);
  EXPECT_FALSE(failed.Ok);
  EXPECT_EQ(failed.Code, "scene_not_found");
  EXPECT_FALSE(failed.Message);
  EXPECT_TRUE(raised.empty());
  // An absent code is a success with no data, and its keys are raised together as one list.
  const control::ApiResult ok = FromCode(std::nullopt, {"pvw", "tally"}, changed);
  EXPECT_TRUE(ok.Ok);
  EXPECT_FALSE(ok.Data);
  EXPECT_EQ(raised, (std::vector<std::vector<std::string>>{{"pvw", "tally"}}));
}

}  // namespace
}  // namespace brenic::engine::host
