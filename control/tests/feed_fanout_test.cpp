// The preview-feed fan-out: the per-client drop rules, the key-frame cache that new subscribers
// start from, the feed commands, the wire, and a stalled client beside a healthy one.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "control/client.h"
#include "control/server_core.h"
#include "platform/json/json_parser.h"
#include "platform/json/json_writer.h"
#include "test_support.h"

namespace brenic::engine::control::testing {
namespace {

namespace json = boost::json;

// A packet with a 20-byte header (key flag in byte 6), its sequence number in the first payload
// bytes and filler up to payload bytes.
FeedPacket Packet(bool key, uint32_t seq, std::size_t payload = 16) {
  // The size is 20 header bytes plus at least 4, so the sequence number always fits; with the
  // default payload of 16 the packet is 36 bytes, every byte filler until the writes below.
  auto p = std::make_shared<std::vector<uint8_t>>(20 + std::max<std::size_t>(payload, 4), uint8_t{0x5A});
  std::memcpy(p->data(), "QPNX", 4);
  (*p)[6] = key ? 1 : 0;
  // The sequence number is copied in host byte order at offset 20, right after the header, where
  // SeqOf reads it back.
  std::memcpy(p->data() + 20, &seq, 4);
  return p;
}

// Reads back the sequence number Packet wrote at offset 20, so the payload must hold at least 24
// bytes.
uint32_t SeqOf(const std::string& payload) {
  uint32_t seq = 0;
  std::memcpy(&seq, payload.data() + 20, 4);
  return seq;
}

// Drives ServerCore::OfferFeed directly against one Client, with no server or sender thread, so
// queue, counters and signals can be inspected between offers.
class OfferFeedTest : public ::testing::Test {
 protected:
  OfferFeedTest() {
    int fds[2];
    // The peer end is kept open in peer_, so the client's socket has a live other side for the
    // whole test.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = platform::UniqueFd(fds[1]);
    client_ = std::make_unique<Client>(1, platform::UniqueFd(fds[0]));
    // Subscribed, WaitFirst and Resync act as one bit per stream: 3 covers streams 0 and 1, and a
    // key on stream 0 clears only bit 0.
    client_->Subscribed = 3;
  }
  void Offer(int stream, bool key, std::size_t payload = 16) {
    // Each offer gets the next sequence number, and the key flag is passed both inside the packet
    // and as an argument.
    ServerCore::OfferFeed(*client_, stream, Packet(key, seq_++, payload), key);
  }
  std::size_t Queued() {
    // FeedQueue is guarded by FeedLock, so it is read under the lock like any other user of the
    // queue.
    std::lock_guard lock(client_->FeedLock);
    return client_->FeedQueue.size();
  }
  uint64_t Signals() {
    eventfd_t total = 0, n = 0;
    while (eventfd_read(client_->FeedSignal.Get(), &n) == 0) total += n;
    return total;
  }

  platform::UniqueFd peer_;
  std::unique_ptr<Client> client_;
  uint32_t seq_ = 0;
};

TEST_F(OfferFeedTest, WaitingForTheFirstKeyDropsWithoutCounting) {
  // Stream 0 waits for its first key; packets dropped while waiting are not counted in Dropped.
  client_->WaitFirst = 1;
  Offer(0, false);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(client_->Dropped.load(), 0);
  Offer(1, false);  // the other stream is not waiting
  Offer(0, true);
  Offer(0, false);
  EXPECT_EQ(Queued(), 3u);
  EXPECT_EQ(client_->WaitFirst, 0);
  // Each packet queued adds one to the eventfd, and a dropped one adds nothing.
  EXPECT_EQ(Signals(), 3u) << "one release per queued packet";
}

TEST_F(OfferFeedTest, ResyncCountsEveryNonKeyUntilAKey) {
  // Unlike waiting for the first key, a resync counts each non-key it drops.
  client_->Resync = 1;
  Offer(0, false);
  Offer(0, false);
  EXPECT_EQ(client_->Dropped.load(), 2);
  EXPECT_EQ(Queued(), 0u);
  Offer(0, true);
  EXPECT_EQ(client_->Resync, 0);
  EXPECT_EQ(Queued(), 1u);
}

TEST_F(OfferFeedTest, OverflowEmptiesTheQueueAndEveryStreamResumesAtAKey) {
  struct Case {
    const char* what;
    int fill;                // packets queued first
    std::size_t fill_bytes;  // payload each
    std::size_t next_bytes;
  };
  // By count, 90 queued packets fill the queue and the 91st overflows. By bytes, three 600000-byte
  // packets (600020 bytes each, 1800060 in all) fit and a fourth overflows.
  for (const Case& c : {Case{"by count", 90, 16, 16}, Case{"by bytes", 3, 600000, 600000}}) {
    SetUp();
    // A fresh Client for each case resets the queue and counters; seq_ keeps counting across
    // cases.
    client_ = std::make_unique<Client>(1, platform::UniqueFd(::dup(peer_.Get())));
    client_->Subscribed = 3;
    // The first packet is a key so that the filled queue starts at one.
    for (int i = 0; i < c.fill; ++i) Offer(0, i == 0, c.fill_bytes);
    ASSERT_EQ(Queued(), static_cast<std::size_t>(c.fill)) << c.what;
    Offer(0, false, c.next_bytes);
    // Overflow counts every packet it discards: the fill queued before it plus the one that
    // overflowed.
    EXPECT_EQ(client_->Dropped.load(), c.fill + 1) << c.what;
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(client_->QueuedBytes, 0);
    // After overflow, each subscribed stream must resume at a key, not only the stream that
    // overflowed.
    EXPECT_EQ(client_->Resync, 3) << "every subscribed stream";
    Offer(1, false);
    Offer(0, false);
    // Both non-keys are dropped and counted, stream 1's included, since it too waits for a key.
    EXPECT_EQ(client_->Dropped.load(), c.fill + 3);
    Offer(0, true, c.next_bytes);
    EXPECT_EQ(Queued(), 1u);
    EXPECT_EQ(client_->Resync, 2) << "stream 1 still waits";
  }
}

TEST_F(OfferFeedTest, AKeyLargerThanTheByteLimitAloneIsQueued) {
  // 3 MiB is more than the four 600020-byte packets that overflowed above, yet an empty queue
  // still takes a lone key.
  Offer(0, true, 3 * 1024 * 1024);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_EQ(client_->Dropped.load(), 0);
}

// Runs a full server with connected clients, checking feed packets as binary frames and feed
// commands as text replies.
class FeedServerTest : public ServerTest {
 protected:
  // Reads until the reply and want binaries arrived; returns the binaries' payloads.
  std::vector<std::string> RequestAndPackets(WsTestClient& client, std::string_view request, std::size_t want,
                                             json::value* reply = nullptr) {
    client.SendText(request);
    std::vector<std::string> packets;
    bool replied = false;
    // Reads until the reply and want binaries have arrived; events and other frames are skipped,
    // and a read returning None ends the loop early.
    while (!replied || packets.size() < want) {
      auto frame = client.ReadFrame();
      if (frame.event == platform::WsFrameReader::Event::None) break;
      if (frame.event != platform::WsFrameReader::Event::Message) continue;
      if (frame.binary) {
        packets.push_back(frame.payload);
      } else if (auto parsed = platform::ParseJson(frame.payload); parsed && Str(parsed->root, "op") == "res") {
        replied = true;
        if (reply) *reply = parsed->root;
      }
    }
    return packets;
  }
  // Binaries that arrive within timeout_ms.
  std::vector<std::string> Drain(WsTestClient& client, int timeout_ms = 300) {
    std::vector<std::string> packets;
    for (;;) {
      auto frame = client.ReadFrame(timeout_ms);
      // A read that times out or ends the stream returns what has been gathered.
      if (frame.event == platform::WsFrameReader::Event::None) return packets;
      if (frame.event == platform::WsFrameReader::Event::Message && frame.binary) packets.push_back(frame.payload);
    }
  }
  json::value Status(WsTestClient& client) {
    return Request(client, R"({"op":"req","id":9,"type":"previewFeedStatus"})");
  }
};

// Eleven packets starting at a key are raised before anyone subscribes, so all 11 form the cache
// replayed to the subscriber.
TEST_F(FeedServerTest, ANewSubscriberStartsAtTheCachedKeyFrame) {
  auto client = Connect(R"(,"meters":false)");
  std::vector<FeedPacket> raised;
  for (uint32_t i = 0; i < 11; ++i) {
    raised.push_back(Packet(i == 0, i));
    engine_.RaiseFeedFrame(0, raised.back(), i == 0);
  }
  json::value reply;
  auto got = RequestAndPackets(*client, R"({"op":"req","id":1,"type":"previewFeedSubscribe","data":{"streams":["pgm"]}})",
                               11, &reply);
  ASSERT_EQ(got.size(), 11u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], std::string(raised[i]->begin(), raised[i]->end())) << "byte for byte, packet " << i;
  }
  EXPECT_EQ(platform::ToJson(reply.at("data")), R"({"streams":["pgm"],"feed":{"width":640,"height":360}})");
  // After the replay, packets go live: only the new packet 11 arrives.
  engine_.RaiseFeedFrame(0, Packet(false, 11), false);
  auto live = Drain(*client);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(SeqOf(live[0]), 11u);
  // Subscribing again replays nothing.
  EXPECT_TRUE(RequestAndPackets(*client, R"({"op":"req","id":2,"type":"previewFeedSubscribe","data":{"streams":["pgm"]}})", 0).empty());
  EXPECT_TRUE(Drain(*client).empty());
}

TEST_F(FeedServerTest, AnInvalidCacheGivesNothingUntilTheNextKey) {
  struct Case {
    const char* what;
    std::function<void(FakeEngine&)> raise;
  };
  // Each case leaves the server without a usable cache: the key lies more than 240 packets back, a
  // null packet marks a restart, or no packet was raised at all.
  const Case cases[] = {
      {"more than 240 since the key",
       [](FakeEngine& e) {
         for (uint32_t i = 0; i < 241; ++i) e.RaiseFeedFrame(0, Packet(i == 0, i), i == 0);
       }},
      {"a restart",
       [](FakeEngine& e) {
         e.RaiseFeedFrame(0, Packet(true, 0), true);
         e.RaiseFeedFrame(0, nullptr, false);
       }},
      {"nothing yet", [](FakeEngine&) {}},
  };
  for (const Case& c : cases) {
    // Clients from earlier cases stay connected, so this one is always the newest and the last in
    // the status list.
    auto client = Connect(R"(,"meters":false)");
    c.raise(engine_);
    EXPECT_TRUE(RequestAndPackets(*client, R"({"op":"req","id":1,"type":"previewFeedSubscribe"})", 0).empty()) << c.what;
    // The subscriber waits for a first key, so 1000 is skipped uncounted and only 1001 and 1002
    // arrive; dropped stays 0.
    engine_.RaiseFeedFrame(0, Packet(false, 1000), false);
    engine_.RaiseFeedFrame(0, Packet(true, 1001), true);
    engine_.RaiseFeedFrame(0, Packet(false, 1002), false);
    auto got = Drain(*client);
    ASSERT_EQ(got.size(), 2u) << c.what;
    EXPECT_EQ(SeqOf(got[0]), 1001u) << c.what;
    EXPECT_EQ(Status(*client).at("data").at("subscribers").as_array().back().at("dropped"), 0) << c.what;
    // A null packet clears the cache so that the next case starts without one.
    engine_.RaiseFeedFrame(0, nullptr, false);  // the next case starts without a cache
  }
}

TEST_F(FeedServerTest, CommandsAndTheirReplies) {
  auto a = Connect(R"(,"meters":false)");
  auto b = Connect(R"(,"meters":false)");
  const std::string bad = R"({"op":"res","id":"1","ok":false,"code":"bad_request","msg":"streams must be a list of \"pgm\" / \"pvw\""})";
  struct Case {
    const char* request;
    std::string reply;
  };
  // The cases run in order on the same client, so each reply shows the streams left by the cases
  // before it.
  const Case cases[] = {
      {R"({"op":"req","id":1,"type":"previewFeedSubscribe","data":{"streams":["pvw"]}})",
       R"({"op":"res","id":"1","ok":true,"data":{"streams":["pvw"],"feed":{"width":640,"height":360}}})"},
      // Checked whole before anything changes: "pgm" is not added by a list that also holds junk.
      {R"({"op":"req","id":1,"type":"previewFeedSubscribe","data":{"streams":["pgm","audio"]}})", bad},
      {R"({"op":"req","id":1,"type":"previewFeedSubscribe","data":{"streams":["PGM"]}})", bad},
      {R"({"op":"req","id":1,"type":"previewFeedSubscribe","data":{"streams":[1]}})", bad},
      {R"({"op":"req","id":1,"type":"previewFeedUnsubscribe","data":{"streams":["pgm",null]}})", bad},
      {R"({"op":"req","id":1,"type":"previewFeedSubscribe","data":{"streams":[]}})",
       R"({"op":"res","id":"1","ok":true,"data":{"streams":["pvw"],"feed":{"width":640,"height":360}}})"},
      // No list, or not one: both streams.
      {R"({"op":"req","id":1,"type":"previewFeedUnsubscribe","data":{"streams":"pgm"}})",
       R"({"op":"res","id":"1","ok":true,"data":{"streams":[]}})"},
      {R"({"op":"req","id":1,"type":"previewFeedSubscribe","data":null})",
       R"({"op":"res","id":"1","ok":true,"data":{"streams":["pgm","pvw"],"feed":{"width":640,"height":360}}})"},
      {R"({"op":"req","id":1,"type":"previewFeedUnsubscribe","data":{"streams":["pgm"]}})",
       R"({"op":"res","id":"1","ok":true,"data":{"streams":["pvw"]}})"},
  };
  for (const auto& c : cases) {
    a->SendText(c.request);
    std::optional<std::string> text;
    do {
      text = a->ReadText();
    } while (text && text->find(R"("op":"res")") == std::string::npos);
    EXPECT_EQ(text.value_or(""), c.reply) << c.request;
  }
  engine_.SetFeedStatus(json::object{{"active", true}, {"streams", json::array()}});
  engine_.RaiseFeedFrame(0, Packet(true, 0), true);
  // framesIn counts 1, so only the stream 0 frame was taken; client 1 subscribes only to pvw, so
  // even that frame is not sent to it.
  engine_.RaiseFeedFrame(2, Packet(true, 0), true);  // no such stream: ignored, not counted
  const auto status = Status(*b);
  // active and streams come from SetFeedStatus; subscribers, you and framesIn are added by the
  // server, with you naming the asking client.
  EXPECT_EQ(platform::ToJson(status.at("data")),
            R"({"active":true,"streams":[],"subscribers":[)"
            R"({"client":1,"streams":["pvw"],"sent":0,"sentBytes":0,"dropped":0,"queued":0,"waitingForKeyframe":false},)"
            R"({"client":2,"streams":[],"sent":0,"sentBytes":0,"dropped":0,"queued":0,"waitingForKeyframe":false}],)"
            R"("you":2,"framesIn":1})");
}

TEST_F(FeedServerTest, PacketsAndTextsSentAtOnceNeverInterleave) {
  auto client = Connect(R"(,"meters":false)");
  RequestAndPackets(*client, R"({"op":"req","id":1,"type":"previewFeedSubscribe"})", 0);
  // Fewer packets and bytes than a queue holds, so none may be dropped however slow the reader.
  constexpr uint32_t kPackets = 80, kTexts = 200;
  std::thread packets([&] {
    for (uint32_t i = 0; i < kPackets; ++i) engine_.RaiseFeedFrame(i % 2, Packet(true, i, 20000), true);
  });
  std::thread texts([&] {
    for (uint32_t i = 0; i < kTexts; ++i) engine_.RaiseEvent("thumbs", json::object{{"n", i}, {"pad", std::string(3000, 'x')}});
  });
  packets.join();
  texts.join();
  uint32_t binaries = 0, events = 0;
  while (binaries < kPackets || events < kTexts) {
    auto frame = client->ReadFrame();
    ASSERT_NE(frame.event, platform::WsFrameReader::Event::None) << binaries << " packets, " << events << " events";
    ASSERT_NE(frame.event, platform::WsFrameReader::Event::Close);
    if (frame.event != platform::WsFrameReader::Event::Message) continue;
    if (frame.binary) {
      // A frame mixed with text would change the size or break the filler checked from byte 24,
      // just past the sequence number.
      ASSERT_EQ(frame.payload.size(), 20020u);
      EXPECT_EQ(frame.payload.find_first_not_of('\x5A', 24), std::string::npos);
      // Sequence numbers arrive in raising order across both streams, so no packet is lost or
      // reordered.
      EXPECT_EQ(SeqOf(frame.payload), binaries++);
    } else if (frame.payload.find("\"thumbs\"") != std::string::npos) {
      ++events;
    }
  }
}

TEST_F(FeedServerTest, AStalledClientResumesAtKeyFramesWhileAnotherGetsEverything) {
  // This client does not read its feed while packets are raised, so its queue overflows.
  auto stalled = std::make_unique<WsTestClient>(server_->Port(), 131072);
  ASSERT_TRUE(stalled->Authenticate(kToken, R"(,"meters":false)"));
  // Authentication is followed by one JSON text, which is read off before the test goes on.
  ASSERT_TRUE(stalled->ReadJson());
  auto healthy = Connect(R"(,"meters":false)");
  RequestAndPackets(*stalled, R"({"op":"req","id":1,"type":"previewFeedSubscribe","data":{"streams":["pgm"]}})", 0);
  RequestAndPackets(*healthy, R"({"op":"req","id":1,"type":"previewFeedSubscribe","data":{"streams":["pgm"]}})", 0);

  constexpr uint32_t kPackets = 600;
  std::vector<uint32_t> got;
  std::atomic<std::size_t> received{0};
  std::thread reader([&] {
    while (got.size() < kPackets) {
      auto frame = healthy->ReadFrame();
      if (frame.event != platform::WsFrameReader::Event::Message) return;
      if (frame.binary) got.push_back(SeqOf(frame.payload));
      received.store(got.size());
    }
  });
  // 50 KB at up to 200 a second, a key frame every 30; every raise returns whatever A does. The
  // pace follows B (never more than 30 packets ahead of it), so a slow machine cannot make B a
  // stalled client too.
  for (uint32_t i = 0; i < kPackets; ++i) {
    // The raising loop waits until the healthy client is at most 30 packets behind, so only the
    // stalled client falls back.
    ASSERT_TRUE(Eventually([&] { return received.load() + 30 >= i; })) << "B is stuck at " << received.load();
    // Every 30th packet is a key, so a resync waits at most 29 packets.
    engine_.RaiseFeedFrame(0, Packet(i % 30 == 0, i, 50000), i % 30 == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  ASSERT_EQ(got.size(), kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(got[i], i);
  const auto status = Status(*healthy).at("data").at("subscribers").as_array();
  // The stalled client connected first, so it is entry 0 in the status list.
  EXPECT_GT(status.at(0).at("dropped").as_int64(), 0) << "the stalled client lost packets";
  EXPECT_EQ(status.at(1).at("dropped"), 0);

  // A reads again, and the stream goes on: every gap in what A gets is followed first by a key
  // frame.
  auto payloads = Drain(*stalled, 1000);
  for (uint32_t i = kPackets; i < kPackets + 60; ++i) {
    engine_.RaiseFeedFrame(0, Packet(i % 30 == 0, i, 50000), i % 30 == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& p : Drain(*stalled, 1000)) payloads.push_back(std::move(p));
  ASSERT_FALSE(payloads.empty());
  int64_t previous = -1;
  int gaps = 0;
  // Sequence numbers must keep rising; any jump means packets were lost, and the first packet
  // after it must carry the key flag that Packet sets in byte 6.
  for (const auto& p : payloads) {
    const uint32_t seq = SeqOf(p);
    ASSERT_GT(static_cast<int64_t>(seq), previous);
    if (static_cast<int64_t>(seq) != previous + 1) {
      ++gaps;
      EXPECT_EQ(p[6] & 1, 1) << "packet " << seq << " follows a gap";
    }
    previous = seq;
  }
  EXPECT_GE(gaps, 1) << "at least one loss shows: " << payloads.size() << " packets, last " << previous;
}

}  // namespace
}  // namespace brenic::engine::control::testing
