/*
 * Exercises the control server's WebSocket protocol end to end through the ServerTest fixture,
 * FakeEngine and WsTestClient. Covered are token rules and generation, hello authentication, the
 * meter opt-out, how requests map to replies (id text, error codes, masked messages), the shared
 * state sequence and coalesced patches, event fan-out, the five-second hello deadline, and that a
 * stalled client never blocks the engine. Tests steer the engine fake through scripted replies,
 * raised events and state changes, and injected failures, then check the frames clients read back.
 * SendPings and ExpectPingingClientEnds flood a connection with pings from a background thread
 * while the main thread waits for the server to end it.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/mono_time.h"
#include "platform/json/json_writer.h"
#include "test_support.h"

namespace brenic::engine::control::testing {
namespace {

namespace json = boost::json;
using platform::WsOpcode;

// Both a 15-character token and the empty string must throw, while a token of 16 two-byte
// characters must be accepted. NewToken must then give 1000 distinct 43-character strings drawn
// only from letters, digits, '-' and '_'.
TEST(ControlServerTokenTest, RefusesShortTokensAndMakesUrlSafeOnes) {
  FakeEngine engine;
  try {
    // Port 0 lets the system choose a free port, so none of these servers collide.
    ControlServer server(engine, "123456789012345", 0);
    ADD_FAILURE() << "15 characters accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "token must be at least 16 characters");
  }
  EXPECT_THROW(ControlServer(engine, "", 0), std::invalid_argument);
  // 16 code points, 32 bytes: long enough.
  EXPECT_NO_THROW(ControlServer(engine, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 0));
  std::set<std::string> tokens;
  for (int i = 0; i < 1000; ++i) {
    const std::string token = ControlServer::NewToken();
    ASSERT_EQ(token.size(), 43u);
    ASSERT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos) << token;
    tokens.insert(token);
  }
  // A set smaller than 1000 would mean NewToken repeated itself.
  EXPECT_EQ(tokens.size(), 1000u);
  // This also covers the servers whose constructor threw: none of them may leave a subscription on
  // the engine.
  EXPECT_EQ(engine.SubscriberCount(), 0u);  // every server unsubscribed on the way out
}

// Each case opens a fresh connection and sends exactly one first frame. It then expects either the
// welcome followed by a full state, or the connection's end. Invalid JSON is answered as a bad
// request with a null id rather than as unauthorized.
TEST_F(ServerTest, HelloAuthenticatesOrEndsTheConnection) {
  const std::string unauthorized = R"({"op":"error","code":"unauthorized"})";
  struct Case {
    const char* name;
    std::string first;
    bool binary;
    std::string last_text;  // empty: authenticated
  };
  const Case cases[] = {
      {"right token", R"({"op":"hello","token":")" + kToken + R"("})", false, ""},
      {"binary hello", R"({"op":"hello","token":")" + kToken + R"("})", true, ""},
      {"token + 1 character", R"({"op":"hello","token":")" + kToken + R"(x"})", false, unauthorized},
      {"token - 1 character", R"({"op":"hello","token":")" + kToken.substr(1) + R"("})", false, unauthorized},
      {"token as number", R"({"op":"hello","token":12345678901234567890})", false, unauthorized},
      {"no token", R"({"op":"hello"})", false, unauthorized},
      {"request first", R"({"op":"req","id":1,"type":"ping"})", false, unauthorized},
      {"not an object", R"([1,2])", false, unauthorized},
      {"invalid JSON first", "{", false,
       R"({"op":"res","id":null,"ok":false,"code":"bad_request","msg":"invalid JSON"})"},
  };
  for (const auto& c : cases) {
    WsTestClient client(server_->Port());
    ASSERT_TRUE(client.Upgrade()) << c.name;
    client.SendFrame(c.binary ? WsOpcode::Binary : WsOpcode::Text, c.first);
    if (c.last_text.empty()) {
      auto welcome = client.ReadText();
      ASSERT_TRUE(welcome) << c.name;
      // With the fixture's default options the engine field reads "?". The caps come from
      // FakeEngine, and the member order is part of the expected text.
      EXPECT_EQ(*welcome, R"({"op":"welcome","engine":"?","proto":1,"caps":{"profile":"test","inputs":4}})");
      auto state = client.ReadJson();
      ASSERT_TRUE(state);
      // rfind with position 0 only checks the prefix, so the seq value itself is left open here.
      EXPECT_EQ(platform::ToJson(*state).rfind(R"({"op":"state","seq":)", 0), 0u);
      EXPECT_EQ(state->at("full"), true);
      EXPECT_EQ(state->at("patch"), json::value(engine_.State()));
      continue;
    }
    std::optional<std::string> text, last;
    while ((text = client.ReadText())) last = text;
    EXPECT_EQ(last, c.last_text) << c.name;
    EXPECT_EQ(client.Last().event, platform::WsFrameReader::Event::Close) << c.name;
  }
}

// Only a boolean false turns meters off. True, an absent member and the string "false" all leave
// them on.
TEST_F(ServerTest, MetersGoOnlyToClientsThatWantThem) {
  struct Case {
    const char* extra;
    bool meters;
  };
  const Case cases[] = {{R"(,"meters":false)", false},
                        {R"(,"meters":true)", true},
                        {"", true},
                        {R"(,"meters":"false")", true}};
  for (const auto& c : cases) {
    auto client = Connect(c.extra);
    // Two meter events on a second, meters-on connection prove that broadcasts happened after the
    // client authenticated.
    auto witness = Connect();
    for (int seen = 0; seen < 2;) {
      auto message = witness->ReadJson();
      ASSERT_TRUE(message);
      if (Str(*message, "op") == "evt" && Str(*message, "type") == "meters") ++seen;
    }
    // The meter broadcasts the witness saw were queued for this client before them.
    client->SendText(R"({"op":"req","id":1,"type":"ping"})");
    // The ping's reply works as a barrier: anything queued before it is read first, so got_meters
    // reflects exactly what the server queued.
    bool got_meters = false;
    for (;;) {
      auto message = client->ReadJson();
      ASSERT_TRUE(message);
      if (Str(*message, "op") == "res") break;
      if (Str(*message, "type") == "meters") got_meters = true;
    }
    EXPECT_EQ(got_meters, c.meters) << c.extra;
  }
}

// With one client opted out and one connection upgraded but never authenticated, 300 ms of running
// must produce no Meters() call at all.
TEST_F(ServerTest, NoMeterDocumentIsBuiltWhenNobodyWantsIt) {
  auto client = Connect(R"(,"meters":false)");
  WsTestClient unauthenticated(server_->Port());
  ASSERT_TRUE(unauthenticated.Upgrade());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine_.MetersCalls(), 0);
}

TEST_F(ServerTest, MeterErrorsAreKeptAndTheLoopGoesOn) {
  // A throwing Meters() must be stored as LastError without stopping the loop. Once it stops
  // throwing, meter events reach the client again.
  engine_.SetMetersThrow(true);
  auto client = Connect();
  ASSERT_TRUE(Eventually([&] { return server_->LastError() != nullptr; }));
  EXPECT_EQ(*server_->LastError(), "meters failed");
  engine_.SetMetersThrow(false);
  for (;;) {
    auto message = client->ReadJson();
    ASSERT_TRUE(message);
    if (Str(*message, "type") == "meters") {
      // The negative infinity arrives as the string "-Infinity" inside the array, because JSON has
      // no number for it.
      EXPECT_EQ(platform::ToJson(message->at("data")), R"({"master":[-12.5,"-Infinity"]})");
      break;
    }
  }
}

// The id comes back as text. Numbers keep their source spelling ("7.0", "1e2", "-0"), booleans
// become "True"/"False", objects and arrays are rewritten compactly, and a null or missing id
// becomes JSON null.
TEST_F(ServerTest, RepliesCarryTheIdAsText) {
  auto client = Connect(R"(,"meters":false)");
  struct Case {
    const char* id;  // the request's "id" member, or "" for none
    json::value expected;
  };
  const Case cases[] = {
      {"7", "7"},        {"7.0", "7.0"},       {"1e2", "1e2"},     {"-0", "-0"},
      {R"("a")", "a"},   {"true", "True"},     {"false", "False"}, {"null", nullptr},
      {R"({ "x" : 1 })", R"({"x":1})"},        {"[1, 2]", "[1,2]"}, {"", nullptr},
  };
  for (const auto& c : cases) {
    // An empty c.id leaves the id member out of the request entirely.
    const std::string id_member = *c.id ? std::string(R"("id":)") + c.id + "," : "";
    const json::value reply = Request(*client, R"({"op":"req",)" + id_member + R"("type":"ping"})");
    ASSERT_TRUE(reply.is_object()) << c.id;
    EXPECT_EQ(reply.at("id"), c.expected) << c.id;
  }
  client->SendText(R"({"op":"req","id":7,"type":"ping"})");
  // The raw reply fixes the member order op, id, ok, data and shows the id as the string "7".
  EXPECT_EQ(client->ReadText(), R"({"op":"res","id":"7","ok":true,"data":{}})");
}

TEST_F(ServerTest, RequestsReachTheEngineAndResultsBecomeReplies) {
  // The second option is a masker that replaces the first "secret" with "***"; 6 is the length of
  // "secret". The "throw" case shows it applied to exception text.
  StartServer(ControlServerOptions{"1.2.3", [](std::string_view text) {
                                     std::string masked(text);
                                     if (auto at = masked.find("secret"); at != std::string::npos) {
                                       masked.replace(at, 6, "***");
                                     }
                                     return masked;
                                   }});
  using Kind = FakeEngine::Reply::Kind;
  engine_.ScriptHandle("data", FakeEngine::Reply::Of(Kind::Data, json::object{{"a", 1}}));
  engine_.ScriptHandle("none", FakeEngine::Reply::Of(Kind::None));
  engine_.ScriptHandle("null", FakeEngine::Reply::Of(Kind::Null));
  engine_.ScriptHandle("fail", FakeEngine::Reply::Of(Kind::Fail, nullptr, "scene_not_found", "no scene x"));
  engine_.ScriptHandle("failnocode", FakeEngine::Reply::Of(Kind::Fail));
  engine_.ScriptHandle("throw", FakeEngine::Reply::Of(Kind::Throw, nullptr, std::nullopt, "rtmp://h/app/secret broke"));
  engine_.ScriptHandle("throwunknown", FakeEngine::Reply::Of(Kind::ThrowUnknown));
  auto client = Connect(R"(,"meters":false)");
  struct Case {
    const char* request;
    const char* reply;
  };
  // None and Null both reply with data {}. A failure without a code gets code "error" and msg
  // null. A std exception gives internal_error with its masked text, and ThrowUnknown gives
  // "unknown error". A non-req op or broken JSON is a bad_request with a null id, and an invalid
  // byte in the id is replaced in the echoed text.
  const Case cases[] = {
      {R"({"op":"req","id":1,"type":"data"})", R"({"op":"res","id":"1","ok":true,"data":{"a":1}})"},
      {R"({"op":"req","id":1,"type":"none"})", R"({"op":"res","id":"1","ok":true,"data":{}})"},
      {R"({"op":"req","id":1,"type":"null"})", R"({"op":"res","id":"1","ok":true,"data":{}})"},
      {R"({"op":"req","id":1,"type":"fail"})",
       R"({"op":"res","id":"1","ok":false,"code":"scene_not_found","msg":"no scene x"})"},
      {R"({"op":"req","id":1,"type":"failnocode"})",
       R"({"op":"res","id":"1","ok":false,"code":"error","msg":null})"},
      {R"({"op":"req","id":1,"type":"throw"})",
       R"({"op":"res","id":"1","ok":false,"code":"internal_error","msg":"rtmp://h/app/*** broke"})"},
      {R"({"op":"req","id":1,"type":"throwunknown"})",
       R"({"op":"res","id":"1","ok":false,"code":"internal_error","msg":"unknown error"})"},
      // The feed commands are the server's own: the engine never sees them.
      {R"({"op":"req","id":1,"type":"previewFeedUnsubscribe","data":{"streams":[]}})",
       R"({"op":"res","id":"1","ok":true,"data":{"streams":[]}})"},
      {R"({"op":"hello","token":"x"})", R"({"op":"res","id":null,"ok":false,"code":"bad_request","msg":"op must be req"})"},
      {R"({"op":"req")", R"({"op":"res","id":null,"ok":false,"code":"bad_request","msg":"invalid JSON"})"},
      {"{\"op\":\"req\",\"id\":\"\xFF\",\"type\":\"none\"}",
       "{\"op\":\"res\",\"id\":\"\xEF\xBF\xBD\",\"ok\":true,\"data\":{}}"},
  };
  for (const auto& c : cases) {
    client->SendText(c.request);
    EXPECT_EQ(client->ReadText(), c.reply) << c.request;
  }
  // What reaches Handle: the type ("" when missing or not a string), the data or its absence.
  engine_.ScriptHandle("", FakeEngine::Reply::Of(Kind::None));
  // Scripting the type "" lets requests without a string type get a reply. The four requests cover
  // no type, a numeric type, data null and data as an object.
  for (const char* request : {R"({"op":"req","id":1})", R"({"op":"req","type":5})",
                              R"({"op":"req","type":"none","data":null})",
                              R"({"op":"req","type":"none","data":{"k":[1]}})"}) {
    client->SendText(request);
    ASSERT_TRUE(client->ReadText());
  }
  const auto calls = engine_.Calls();
  ASSERT_GE(calls.size(), 4u);
  // Only the last four calls are checked, because the earlier cases added calls of their own.
  const auto tail = std::vector<FakeEngine::Call>(calls.end() - 4, calls.end());
  EXPECT_EQ(tail[0].type, "");
  // Missing data reaches Handle as an empty optional, which is distinct from the explicit null
  // checked at tail[2].
  EXPECT_FALSE(tail[0].data);
  EXPECT_EQ(tail[1].type, "");
  EXPECT_EQ(tail[2].data, json::value(nullptr));
  EXPECT_EQ(tail[3].data, json::value(json::object{{"k", json::array{1}}}));
  for (const auto& call : calls) EXPECT_NE(call.type, "previewFeedUnsubscribe");
  // The welcome carries the configured version.
  WsTestClient other(server_->Port());
  ASSERT_TRUE(other.Upgrade());
  other.SendText(R"({"op":"hello","token":")" + kToken + R"("})");
  auto welcome = other.ReadJson();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(Str(*welcome, "engine"), "1.2.3");
}

// The sequence counter is shared by the whole server. The first client's full state is seq 1, the
// second's is 2, and the next patch goes to both as 3.
TEST_F(ServerTest, StateSequenceIsSharedAndPatchesHoldOnlyKnownKeys) {
  WsTestClient first(server_->Port()), second(server_->Port());
  ASSERT_TRUE(first.Authenticate(kToken, R"(,"meters":false)"));
  auto full1 = first.ReadJson();
  ASSERT_TRUE(second.Authenticate(kToken, R"(,"meters":false)"));
  auto full2 = second.ReadJson();
  ASSERT_TRUE(full1 && full2);
  EXPECT_EQ(full1->at("seq"), 1);
  EXPECT_EQ(full2->at("seq"), 2);
  engine_.Set("mix", json::object{{"pos", 0.5}});
  // The unknown key is dropped, so only "mix" is in the patch.
  engine_.RaiseStateChanged({"mix", "nosuchkey"});
  for (WsTestClient* client : {&first, &second}) {
    EXPECT_EQ(client->ReadText(), R"({"op":"state","seq":3,"patch":{"mix":{"pos":0.5}}})");
  }
  // A change to unknown keys alone still sends a patch, which is empty and takes seq 4.
  engine_.RaiseStateChanged({"nosuchkey"});
  for (WsTestClient* client : {&first, &second}) {
    EXPECT_EQ(client->ReadText(), R"({"op":"state","seq":4,"patch":{}})");
  }
}

// There are 40 keys, and 8 threads raise 125 changes each, for 1000 notifications. The 500 µs
// delay in State() lets notifications pile up while a pass runs. Fewer than 1000 patches shows
// coalescing, and seeing every key shows nothing was lost.
TEST_F(ServerTest, StateChangesCoalesceIntoFewPatches) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back("k" + std::to_string(i));
    engine_.Set(keys.back(), i);
  }
  auto client = Connect(R"(,"meters":false)");
  engine_.SetStateDelay(std::chrono::microseconds(500));
  const int64_t state_calls_before = engine_.StateCalls();
  std::vector<std::thread> raisers;
  for (int t = 0; t < 8; ++t) {
    raisers.emplace_back([&, t] {
      // Each thread walks all 40 keys from its own offset; for example, thread 1 starts at k7 and
      // wraps past k39.
      for (int i = 0; i < 125; ++i) engine_.RaiseStateChanged({keys[(t * 7 + i) % keys.size()]});
    });
  }
  for (auto& thread : raisers) thread.join();
  engine_.Set("end", true);
  engine_.RaiseStateChanged({"end"});  // the last pass is the one that carries it
  std::set<std::string> seen;
  int patches = 0;
  // Ends with the patch that carries "end", which was raised after every thread had joined.
  for (bool end = false; !end;) {
    auto message = client->ReadJson();
    ASSERT_TRUE(message) << "no end after " << patches << " patches";
    ++patches;
    std::set<std::string> in_patch;
    for (const auto& member : message->at("patch").as_object()) {
      // insert returns false for a key already present, so no patch may hold a key twice.
      EXPECT_TRUE(in_patch.insert(std::string(member.key())).second);
      seen.insert(std::string(member.key()));
      end |= member.key() == "end";
    }
  }
  seen.erase("end");
  EXPECT_EQ(seen, std::set<std::string>(keys.begin(), keys.end()));
  EXPECT_LT(patches, 1000);
  // One State() per patch: the pump never builds the document per notification.
  EXPECT_EQ(engine_.StateCalls() - state_calls_before, patches);
}

TEST_F(ServerTest, AStateErrorIsKeptAndTheNextPassWorks) {
  auto client = Connect(R"(,"meters":false)");
  // Only the next State() throws. The error is stored, and the following change to "inputs" must
  // still produce a patch containing it.
  engine_.ThrowFromStateOnce("state failed");
  engine_.RaiseStateChanged({"mix"});
  ASSERT_TRUE(Eventually([&] { return server_->LastError() != nullptr; }));
  EXPECT_EQ(*server_->LastError(), "state failed");
  engine_.RaiseStateChanged({"inputs"});
  auto patch = client->ReadJson();
  ASSERT_TRUE(patch);
  EXPECT_TRUE(patch->at("patch").as_object().contains("inputs"));
}

// Four threads raise 25 events each, 100 in all. Both authenticated clients must receive every one
// of them whether their meters are on or off.
TEST_F(ServerTest, EventsReachEveryAuthenticatedClientOnly) {
  auto with_meters = Connect();
  auto without_meters = Connect(R"(,"meters":false)");
  WsTestClient pending(server_->Port());
  ASSERT_TRUE(pending.Upgrade());
  std::vector<std::thread> raisers;
  for (int t = 0; t < 4; ++t) {
    raisers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) engine_.RaiseEvent("thumbs", json::object{{"t", t}, {"i", i}});
    });
  }
  for (auto& thread : raisers) thread.join();
  for (WsTestClient* client : {with_meters.get(), without_meters.get()}) {
    int events = 0;
    while (events < 100) {
      auto message = client->ReadJson();
      ASSERT_TRUE(message);
      if (Str(*message, "type") == "thumbs") ++events;
    }
  }
  // The upgraded but unauthenticated connection was sent none of the 100 events, so the first
  // message after its hello is the welcome.
  pending.SendText(R"({"op":"hello","token":")" + kToken + R"(","meters":false})");
  auto first = pending.ReadJson();
  ASSERT_TRUE(first);
  EXPECT_EQ(Str(*first, "op"), "welcome");
}

TEST_F(ServerTest, WithoutAHelloTheConnectionEndsAfterFiveSecondsOnly) {
  auto authenticated = Connect(R"(,"meters":false)");
  // Taken before the request goes out: the server's five seconds cannot start earlier, while
  // reading its 101 may come well after they started.
  const int64_t before_upgrade = platform::MonoNowNs();
  WsTestClient silent(server_->Port());
  ASSERT_TRUE(silent.Upgrade());
  // The server must end the silent connection within the 20000 wait.
  EXPECT_TRUE(silent.WaitEnd(20000));
  EXPECT_GE(platform::MonoNowNs() - before_upgrade, 5'000'000'000);  // a lower bound only
  // An authenticated connection has no such deadline.
  EXPECT_EQ(Request(*authenticated, R"({"op":"req","id":1,"type":"ping"})").at("ok"), true);
}

// Pings as fast as the socket takes them until stop is set or the server ends the connection: the
// same batch of whole frames over and over.
std::thread SendPings(int fd, std::string payload, const std::atomic<bool>& stop) {
  // payload is moved into the thread, but stop is held by reference, so the caller must keep it
  // alive until the thread is joined.
  return std::thread([fd, payload = std::move(payload), &stop] {
    // Client frames are masked as WebSocket requires; a fixed mask is enough for the test.
    static const uint8_t mask[4] = {1, 2, 3, 4};
    std::string pings;
    for (int i = 0; i < 100; ++i) platform::AppendWsFrame(pings, WsOpcode::Ping, payload, mask);
    std::size_t at = 0;
    while (!stop.load()) {
      pollfd p{fd, POLLOUT, 0};
      // The 100 ms poll timeout makes the loop recheck stop even while the socket stays full.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::send(fd, pings.data() + at, pings.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      // at wraps modulo the batch size, so a partial send resumes mid-frame and the byte stream
      // stays whole frames.
      if (n > 0) at = (at + static_cast<std::size_t>(n)) % pings.size();
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the server ended the connection
    }
  });
}

// Pings from the client until ended() says the connection is over, asked for up to 30 s after
// since: the server must end it, and not before its five seconds.
void ExpectPingingClientEnds(WsTestClient& client, std::string payload, int64_t since,
                             const std::function<bool()>& ended) {
  // The pinger is stopped and joined before the expectations, so it never outlives the client's
  // socket.
  std::atomic<bool> stop_pings{false};
  std::thread pinger = SendPings(client.Fd(), std::move(payload), stop_pings);
  bool over = false;
  // give_up is 30 s after since, in nanoseconds.
  const int64_t give_up = since + 30'000'000'000;
  while (!over && platform::MonoNowNs() < give_up) over = ended();
  // elapsed is taken as soon as the end is seen, before stopping the pinger, so the join does not
  // inflate it.
  const int64_t elapsed = platform::MonoNowNs() - since;
  stop_pings.store(true);
  pinger.join();
  EXPECT_TRUE(over);
  EXPECT_TRUE(client.WaitEnd());
  EXPECT_GE(elapsed, 5'000'000'000);  // a lower bound only
}

TEST_F(ServerTest, AClientThatKeepsSendingWithoutAHelloStillEndsAfterFiveSeconds) {
  using Event = platform::WsFrameReader::Event;
  const int64_t before_upgrade = platform::MonoNowNs();
  WsTestClient flooding(server_->Port());
  ASSERT_TRUE(flooding.Upgrade());
  // Pings as fast as the socket takes them, so the server finds bytes waiting at every read
  // instead of an idle socket. Pongs come back until the server gives up on the hello and ends
  // the connection.
  ExpectPingingClientEnds(flooding, "p", before_upgrade, [&] {
    // None counts as over as well: the read found the connection already ended.
    const Event event = flooding.ReadFrame().event;
    return event == Event::Close || event == Event::None;
  });
}

TEST_F(ServerTest, AClientThatPingsWithoutEverReadingStillEndsAfterFiveSeconds) {
  ControlServerOptions options;
  options.KeepAliveMs = 100;  // the send thread's keep-alive pings meet the full window too
  StartServer(options);
  const int64_t before_upgrade = platform::MonoNowNs();
  WsTestClient stalled(server_->Port());
  // A 4096-byte receive buffer and 125-byte pings never read: the server's pongs back up quickly.
  // The end is detected through ConnectionCount, since the client reads nothing.
  stalled.SetReceiveBuffer(4096);
  ASSERT_TRUE(stalled.Upgrade());
  // Waits until the server counts this connection before flooding, so a count of 0 later means it
  // was ended.
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCount() == 1; }));
  // The largest pings, never a read: the pongs fill the client's window, then the server's
  // send buffer, and every further pong has to wait.
  ExpectPingingClientEnds(stalled, std::string(125, 'p'), before_upgrade, [&] {
    if (server_->ConnectionCount() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  });
}

// The stalled client's small receive buffer fills and it never reads. 3000 events of about 4 KB
// plus 300 state changes must all return, and another client's ping must still be answered.
TEST_F(ServerTest, AStalledClientNeverBlocksTheEngine) {
  auto stalled = std::make_unique<WsTestClient>(server_->Port());
  stalled->SetReceiveBuffer(4096);
  ASSERT_TRUE(stalled->Authenticate(kToken));
  auto reader = Connect(R"(,"meters":false)");
  json::object data{{"blob", std::string(4096, 'x')}};
  // Far more than the socket buffers and the 256-text outbox hold: every raise still returns.
  for (int i = 0; i < 3000; ++i) {
    engine_.RaiseEvent("snapshot", data);
    // Every tenth raise also changes state, which gives 300 changes that queue behind the blobs.
    if (i % 10 == 0) engine_.RaiseStateChanged({"mix"});
  }
  const json::value reply = Request(*reader, R"({"op":"req","id":1,"type":"ping"})");
  EXPECT_EQ(reply.at("ok"), true);
}

}  // namespace
}  // namespace brenic::engine::control::testing
