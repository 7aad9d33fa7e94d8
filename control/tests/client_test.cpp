/*
 * Tests the per-client outbox of Client, a bounded queue of shared texts, each tagged with a kind,
 * which Enqueue fills and TakeText drains. When the queue is full, each Enqueue drops one queued
 * text, so Queued() stays at kOutboxCapacity. Overflow passes over a welcome, and over replies
 * while events are queued. Enqueue returns whether the loss calls for a fresh full state, a wish
 * that TakeFullStateWish reports once. After CompleteOutbox, TakeText drains what is queued and
 * then reports Completed; after CancelAll, it reports Cancelled at once.
 */
#include "control/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brenic::engine::control {
namespace {

using Kind = Client::TextKind;

// Wraps a string in the shared, immutable form that Enqueue takes and TakeText hands back.
std::shared_ptr<const std::string> T(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

TEST(ClientOutboxTest, DropsOldestAndAsksForAFullStateOnlyWhenNoneIsQueued) {
  struct Case {
    const char* name;
    Kind oldest;           // the text that overflow drops
    bool full_state_later; // a full state queued after it
    Kind newest;           // the text whose arrival overflows the outbox
    bool wants_full;
  };
  // A full state is wanted only when a dropped patch or full state leaves no full state queued
  // behind it and the arriving text is not one itself. In "patch dropped", the only state text
  // goes while an Other arrives, so Enqueue returns true; in the last two cases the newcomer is
  // itself a full state.
  const Case cases[] = {
      {"event dropped", Kind::Other, false, Kind::Other, false},
      {"patch dropped", Kind::StatePatch, false, Kind::Other, true},
      {"full state dropped", Kind::FullState, false, Kind::Other, true},
      {"patch dropped, newer full state queued", Kind::StatePatch, true, Kind::Other, false},
      {"patch dropped by a full state", Kind::StatePatch, false, Kind::FullState, false},
      {"full state dropped by a full state", Kind::FullState, false, Kind::FullState, false},
  };
  for (const auto& c : cases) {
    Client client(1, platform::UniqueFd());
    client.Enqueue(T("oldest"), c.oldest);
    // Fills the remaining kOutboxCapacity - 1 slots; with full_state_later, the sixth text (i ==
    // 5) is a full state that survives the drop.
    for (std::size_t i = 1; i < Client::kOutboxCapacity; ++i) {
      client.Enqueue(T("x"), i == 5 && c.full_state_later ? Kind::FullState : Kind::Other);
    }
    EXPECT_EQ(client.Queued(), Client::kOutboxCapacity);
    EXPECT_EQ(client.Enqueue(T("newest"), c.newest), c.wants_full) << c.name;
    EXPECT_EQ(client.Queued(), Client::kOutboxCapacity) << c.name;
    EXPECT_EQ(client.TakeFullStateWish(), c.wants_full) << c.name;
    // The wish is taken once: a second call finds it cleared.
    EXPECT_FALSE(client.TakeFullStateWish());
    std::shared_ptr<const std::string> first;
    ASSERT_EQ(client.TakeText(first, std::chrono::steady_clock::now()), Client::Take::Text);
    // The oldest text went, so the first filler text now leads.
    EXPECT_EQ(*first, "x") << c.name;
  }
}

TEST(ClientOutboxTest, OverflowNeverDropsTheWelcome) {
  // A client that joins while broadcasts flood in must still read its welcome first.
  Client client(1, platform::UniqueFd());
  client.Enqueue(T("welcome"), Kind::Welcome);
  client.Enqueue(T("state"), Kind::FullState);
  for (std::size_t i = 0; i < 2 * Client::kOutboxCapacity; ++i) client.Enqueue(T("event"), Kind::Other);
  EXPECT_EQ(client.Queued(), Client::kOutboxCapacity);
  EXPECT_TRUE(client.TakeFullStateWish());  // the first full state went
  std::shared_ptr<const std::string> first, second;
  // The welcome is the oldest text, yet overflow passed over it, so it is still read first.
  ASSERT_EQ(client.TakeText(first, std::chrono::steady_clock::now()), Client::Take::Text);
  EXPECT_EQ(*first, "welcome");
  ASSERT_EQ(client.TakeText(second, std::chrono::steady_clock::now()), Client::Take::Text);
  EXPECT_EQ(*second, "event");
}

TEST(ClientOutboxTest, OverflowDropsEventsBeforeReplies) {
  // Each request's reply is awaited by the client; broadcasts flooding a slow reader must not
  // push it out. Replies go only when nothing else is queued.
  Client client(1, platform::UniqueFd());
  client.Enqueue(T("reply 1"), Kind::Reply);
  for (std::size_t i = 0; i < 2 * Client::kOutboxCapacity; ++i) client.Enqueue(T("event"), Kind::Other);
  client.Enqueue(T("reply 2"), Kind::Reply);
  EXPECT_EQ(client.Queued(), Client::kOutboxCapacity);
  std::vector<std::string> replies;
  std::shared_ptr<const std::string> text;
  while (client.TakeText(text, std::chrono::steady_clock::now()) == Client::Take::Text) {
    if (text->starts_with("reply")) replies.push_back(*text);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"reply 1", "reply 2"}));

  Client only_replies(2, platform::UniqueFd());
  // The loop runs capacity + 1 times and queues nothing but replies, so the oldest reply, "0", is
  // the one dropped.
  for (std::size_t i = 0; i <= Client::kOutboxCapacity; ++i) only_replies.Enqueue(T(std::to_string(i)), Kind::Reply);
  EXPECT_EQ(only_replies.Queued(), Client::kOutboxCapacity);
  ASSERT_EQ(only_replies.TakeText(text, std::chrono::steady_clock::now()), Client::Take::Text);
  EXPECT_EQ(*text, "1");
}

TEST(ClientOutboxTest, DrainsThenCompletesOrStopsAtCancel) {
  Client client(1, platform::UniqueFd());
  std::shared_ptr<const std::string> text;
  const auto now = std::chrono::steady_clock::now();
  // An outbox that is open and empty reports Idle rather than Completed.
  EXPECT_EQ(client.TakeText(text, now), Client::Take::Idle);
  client.Enqueue(T("a"), Kind::Other);
  client.CompleteOutbox();
  // After CompleteOutbox nothing new joins the queue, yet "a", queued before it, still drains
  // before Completed.
  client.Enqueue(T("after completion"), Kind::Other);
  ASSERT_EQ(client.TakeText(text, now), Client::Take::Text);
  EXPECT_EQ(*text, "a");
  EXPECT_EQ(client.TakeText(text, now), Client::Take::Completed);

  Client cancelled(2, platform::UniqueFd());
  cancelled.Enqueue(T("a"), Kind::Other);
  // Cancelling discards what is queued, so "a" is never taken.
  cancelled.CancelAll();
  EXPECT_EQ(cancelled.TakeText(text, now), Client::Take::Cancelled);
}

}  // namespace
}  // namespace brenic::engine::control
