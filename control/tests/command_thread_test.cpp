// Commands of a connection run on its command thread, in order and one at a time, while its
// receive thread keeps answering pings: a long command no longer starves the keep-alive.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/command_queue.h"
#include "platform/json/json_writer.h"
#include "test_support.h"

namespace brenic::engine::control::testing {
namespace {

namespace json = boost::json;
using platform::WsFrameReader;
using platform::WsOpcode;
using Kind = FakeEngine::Reply::Kind;

std::string Req(int id, std::string_view type) {
  return R"({"op":"req","id":)" + std::to_string(id) + R"(,"type":")" + std::string(type) + "\"}";
}
std::string Ok(int id, std::string_view data = "{}") {
  return R"({"op":"res","id":")" + std::to_string(id) + R"(","ok":true,"data":)" + std::string(data) + "}";
}

class CommandThreadTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    auto block = FakeEngine::Reply::Of(Kind::Data, json::object{{"long", true}});
    block.block_until_released = true;
    engine_.ScriptHandle("block", block);
    engine_.ScriptHandle("none", FakeEngine::Reply::Of(Kind::None));
  }
  // Sends a command that blocks in the engine and waits until it runs.
  void StartBlocking(WsTestClient& client, int id) {
    client.SendText(Req(id, "block"));
    ASSERT_TRUE(Eventually([&] { return engine_.HandleInFlight() == 1; }));
  }
};

TEST_F(CommandThreadTest, ALongCommandLeavesPingsAnsweredAndLaterMessagesWaitTheirTurn) {
  auto client = Connect(R"(,"meters":false)");
  StartBlocking(*client, 1);
  client->SendText(Req(2, "none"));
  client->SendText(R"({"op":"req")");
  client->SendText(R"({"op":"hello","token":"x"})");
  // Every message waits behind the running command, so the pong is the first frame back.
  for (const char* payload : {"first", "second"}) {
    client->SendFrame(WsOpcode::Ping, payload);
    const auto pong = client->ReadFrame();
    EXPECT_EQ(pong.event, WsFrameReader::Event::Pong);
    EXPECT_EQ(pong.payload, payload);
  }
  // Other connections are served meanwhile.
  auto other = Connect(R"(,"meters":false)");
  EXPECT_EQ(Request(*other, Req(9, "none")).at("ok"), true);
  ASSERT_EQ(engine_.Calls().size(), 2u);  // one command at a time per connection

  engine_.Release();
  const char* replies[] = {
      R"({"op":"res","id":"1","ok":true,"data":{"long":true}})",
      R"({"op":"res","id":"2","ok":true,"data":{}})",
      R"({"op":"res","id":null,"ok":false,"code":"bad_request","msg":"invalid JSON"})",
      R"({"op":"res","id":null,"ok":false,"code":"bad_request","msg":"op must be req"})",
  };
  for (const char* reply : replies) EXPECT_EQ(client->ReadText(), reply);
  EXPECT_EQ(platform::ToJson(Request(*client, Req(3, "none"))), Ok(3));
}

TEST_F(CommandThreadTest, RequestsPipelinedPastTheQueueBoundAllRunInOrder) {
  auto client = Connect(R"(,"meters":false)");
  StartBlocking(*client, 0);
  // Far more than the queue holds: the rest waits in the socket until commands end.
  const int count = static_cast<int>(CommandQueue::kCapacity) * 3;
  for (int id = 1; id <= count; ++id) {
    client->SendText(R"({"op":"req","id":)" + std::to_string(id) + R"(,"type":"none","data":)" +
                     std::to_string(id) + "}");
  }
  client->SendFrame(WsOpcode::Ping, "late");
  engine_.Release();
  // The pong comes once the receive thread reaches the ping, anywhere among the replies.
  std::vector<std::string> texts;
  bool ponged = false;
  while (texts.size() < static_cast<std::size_t>(count) + 1 || !ponged) {
    auto frame = client->ReadFrame();
    ASSERT_NE(frame.event, WsFrameReader::Event::None) << texts.size() << " replies";
    if (frame.event == WsFrameReader::Event::Pong) {
      EXPECT_EQ(frame.payload, "late");
      ponged = true;
    } else if (frame.event == WsFrameReader::Event::Message) {
      texts.push_back(frame.payload);
    }
  }
  EXPECT_EQ(texts[0], Ok(0, R"({"long":true})"));
  for (int id = 1; id <= count; ++id) ASSERT_EQ(texts[id], Ok(id));
  const auto calls = engine_.Calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(count) + 1);
  for (int id = 1; id <= count; ++id) EXPECT_EQ(calls[id].data, json::value(id));
}

TEST_F(CommandThreadTest, CommandsSentBeforeTheClientClosesStillRunAndAreAnswered) {
  auto client = Connect(R"(,"meters":false)");
  StartBlocking(*client, 1);
  client->SendText(Req(2, "none"));
  client->SendText(Req(3, "none"));
  client->SendFrame(WsOpcode::Close, platform::WsClosePayload(1000, ""));
  engine_.Release();
  EXPECT_EQ(client->ReadText(), Ok(1, R"({"long":true})"));
  EXPECT_EQ(client->ReadText(), Ok(2));
  EXPECT_EQ(client->ReadText(), Ok(3));
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_EQ(engine_.Calls().size(), 3u);
}

TEST_F(CommandThreadTest, DisposeWaitsForTheRunningCommandAndDropsTheQueuedOnes) {
  auto client = Connect(R"(,"meters":false)");
  StartBlocking(*client, 1);
  for (int id = 2; id < 6; ++id) client->SendText(Req(id, "none"));
  client->SendFrame(WsOpcode::Ping, "queued behind");
  ASSERT_EQ(client->ReadFrame().event, WsFrameReader::Event::Pong);  // the four reached the queue
  std::atomic<bool> returned{false};
  std::thread dispose([&] {
    server_->Dispose();
    returned.store(true);
  });
  EXPECT_TRUE(client->WaitEnd());  // Dispose cut the connection...
  EXPECT_FALSE(returned.load());   // ...and waits for the command still in the engine
  engine_.Release();
  dispose.join();
  EXPECT_EQ(engine_.HandleInFlight(), 0);
  engine_.MarkDisposed();  // any later engine call fails the test
  EXPECT_EQ(engine_.Calls().size(), 1u);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

// Several clients each pipelining commands: each client's replies come back in its own order.
TEST_F(CommandThreadTest, ConcurrentClientsKeepTheirOwnOrder) {
  constexpr int kClients = 6;
  constexpr int kRequests = 200;
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect(R"(,"meters":false)"));
  std::vector<std::thread> threads;
  std::atomic<int> in_order{0};
  for (auto& client : clients) {
    threads.emplace_back([&in_order, c = client.get()] {
      std::thread writer([c] {
        for (int id = 0; id < kRequests; ++id) c->SendText(Req(id, "none"));
      });
      int next = 0;
      while (next < kRequests) {
        auto text = c->ReadText();
        if (!text || *text != Ok(next)) break;
        ++next;
      }
      writer.join();
      if (next == kRequests) in_order.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(in_order.load(), kClients);
  EXPECT_EQ(engine_.HandleCalls(), kClients * kRequests);
}

TEST(CommandQueueTest, KeepsOrderDrainsAfterCloseAndDropsOnCancel) {
  CommandQueue queue;
  ASSERT_TRUE(queue.Push("a"));
  ASSERT_TRUE(queue.Push("b"));
  queue.Close();
  EXPECT_FALSE(queue.Push("c"));
  EXPECT_EQ(queue.Pop(), "a");
  EXPECT_EQ(queue.Pop(), "b");
  EXPECT_EQ(queue.Pop(), std::nullopt);

  CommandQueue cancelled;
  ASSERT_TRUE(cancelled.Push("a"));
  cancelled.Cancel();
  EXPECT_EQ(cancelled.Pop(), std::nullopt);
  EXPECT_FALSE(cancelled.Push("b"));
}

TEST(CommandQueueTest, AFullQueueHoldsThePusherUntilRoomOrCancel) {
  CommandQueue queue;
  for (std::size_t i = 0; i < CommandQueue::kCapacity; ++i) ASSERT_TRUE(queue.Push(std::to_string(i)));
  std::atomic<int> pushed{-1};
  std::thread pusher([&] { pushed.store(queue.Push("late") ? 1 : 0); });
  // Room for one: the waiting text goes in behind the others.
  EXPECT_EQ(queue.Pop(), "0");
  pusher.join();
  EXPECT_EQ(pushed.load(), 1);
  EXPECT_EQ(queue.Size(), CommandQueue::kCapacity);

  std::thread refused([&] { pushed.store(queue.Push("refused") ? 1 : 0); });
  // A wait, not a bound on anything: a queue that took the text anyway would show it by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.Cancel();
  refused.join();
  EXPECT_EQ(pushed.load(), 0);
}

}  // namespace
}  // namespace brenic::engine::control::testing
