// Concurrency properties of the server: state copies stay right while clients join and fall
// behind, and Dispose under traffic leaves nothing running.
#include <dirent.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/mono_time.h"
#include "platform/base/thread_name.h"
#include "platform/base/unique_fd.h"
#include "platform/json/json_writer.h"
#include "test_support.h"

namespace brenic::engine::control::testing {
namespace {

namespace json = boost::json;

// A client's view of the state, built from the messages it receives.
struct StateCopy {
  json::object copy;
  int64_t last_seq = 0;
  bool has_full = false;
  int state_messages = 0;

  void Apply(const json::value& message) {
    if (Str(message, "op") != "state") return;
    ++state_messages;
    const int64_t seq = message.at("seq").as_int64();
    EXPECT_GT(seq, last_seq) << "sequence numbers must grow";
    last_seq = seq;
    const bool full = message.as_object().contains("full");
    EXPECT_TRUE(has_full || full) << "a patch came before the full state";
    if (full) {
      has_full = true;
      copy = message.at("patch").as_object();
      return;
    }
    for (const auto& member : message.at("patch").as_object()) copy[member.key()] = member.value();
  }
};

std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(ServerTest, EveryClientCopyMatchesTheStateAfterQuiescence) {
  constexpr int kKeys = 8, kMutators = 4, kIterations = 300;
  for (int k = 0; k < kKeys; ++k) engine_.Set("k" + std::to_string(k), 0);
  std::atomic<int> progress{0};
  std::atomic<bool> mutation_done{false};
  std::atomic<int64_t> value{0};

  struct Member {
    std::unique_ptr<WsTestClient> client;
    StateCopy state;
  };
  // The stalled client authenticates first and then reads nothing until the mutators are done,
  // so its outbox overflows; the others join at different moments and read all along.
  std::vector<Member> members(4);
  members[0].client = std::make_unique<WsTestClient>(server_->Port());
  members[0].client->SetReceiveBuffer(65536);
  ASSERT_TRUE(members[0].client->Authenticate(kToken, R"(,"meters":false)"));
  auto first_state = members[0].client->ReadJson();
  ASSERT_TRUE(first_state);
  members[0].state.Apply(*first_state);

  std::vector<std::thread> readers;
  const int join_at[] = {0, 0, 300, 800};
  for (int m = 1; m < 4; ++m) {
    readers.emplace_back([&, m] {
      while (progress.load() < join_at[m]) std::this_thread::yield();
      members[m].client = std::make_unique<WsTestClient>(server_->Port());
      ASSERT_TRUE(members[m].client->Authenticate(kToken, R"(,"meters":false)"));
      while (!mutation_done.load()) {
        if (auto message = members[m].client->ReadJson(50)) members[m].state.Apply(*message);
      }
    });
  }
  // Event data enough to fill the stalled client's socket buffers, so the state patches that
  // follow wait in its outbox.
  const json::object blob{{"blob", std::string(16384, 'x')}};
  const auto flood = [&](int events) {
    for (int i = 0; i < events; ++i) engine_.RaiseEvent("thumbs", blob);
  };
  flood(600);
  std::vector<std::thread> mutators;
  for (int t = 0; t < kMutators; ++t) {
    mutators.emplace_back([&, t] {
      std::mt19937 rng(t);
      // A key changed only once, early: a client whose patch for it was dropped keeps a wrong
      // copy unless it is sent the full state again.
      const std::string once = "once" + std::to_string(t);
      engine_.Set(once, true);
      engine_.RaiseStateChanged({once});
      for (int i = 0; i < kIterations; ++i) {
        const std::string key = "k" + std::to_string(rng() % kKeys);
        // Large values, so the stalled client's socket buffers fill and its outbox overflows.
        engine_.Set(key, json::string(std::to_string(++value) + std::string(8192, '.')));
        engine_.RaiseStateChanged({key});
        ++progress;
      }
    });
  }
  for (auto& thread : mutators) thread.join();
  // More event data than its outbox holds: the stalled client's oldest queued texts, the state
  // patches among them, are dropped.
  flood(400);
  mutation_done.store(true);
  for (auto& thread : readers) thread.join();
  ASSERT_FALSE(HasFatalFailure());

  // Rounds of a request per client: all state messages queued before a reply arrive before it.
  // Done after two rounds in which no state message arrived and no state was built.
  int quiet_rounds = 0;
  for (int round = 0; round < 300 && quiet_rounds < 2; ++round) {
    const int64_t state_calls = engine_.StateCalls();
    int messages = 0;
    for (auto& member : members) {
      const std::string id = std::to_string(round);
      member.client->SendText(R"({"op":"req","id":)" + id + R"(,"type":"ping"})");
      for (;;) {
        auto message = member.client->ReadJson();
        ASSERT_TRUE(message) << "connection lost in round " << round;
        if (Str(*message, "op") == "res" && Str(*message, "id") == id) break;
        if (Str(*message, "op") == "state") ++messages;
        member.state.Apply(*message);
      }
    }
    quiet_rounds = (messages == 0 && engine_.StateCalls() == state_calls) ? quiet_rounds + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(quiet_rounds, 2);
  const json::value final_state = engine_.State();
  for (std::size_t m = 0; m < members.size(); ++m) {
    EXPECT_TRUE(members[m].state.has_full) << m;
    EXPECT_EQ(json::value(members[m].state.copy), final_state)
        << "client " << m << " after " << members[m].state.state_messages << " state messages";
  }
}

TEST(ControlServerDisposeTest, StopsUnderLoadAndLeavesNothingRunning) {
  FakeEngine engine;
  using Kind = FakeEngine::Reply::Kind;
  auto slow = FakeEngine::Reply::Of(Kind::None);
  slow.delay = std::chrono::milliseconds(1000);
  engine.ScriptHandle("slow", slow);
  std::thread([] {}).join();  // sanitizer runtimes start their helper thread with the first one
  const std::size_t threads_before = CountEntries("/proc/self/task");
  const std::size_t fds_before = CountEntries("/proc/self/fd");
  uint16_t port = 0;
  {
    auto server = std::make_unique<ControlServer>(engine, kToken, 0);
    server->Start();
    port = server->Port();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<WsTestClient>(port));
      if (i % 2) clients.back()->SetReceiveBuffer(4096);
      ASSERT_TRUE(clients.back()->Authenticate(kToken));
    }
    std::vector<std::thread> readers;
    for (int i = 0; i < 20; i += 2) {
      readers.emplace_back([client = clients[i].get()] {
        while (client->ReadFrame(10000).event != platform::WsFrameReader::Event::None) {
        }
      });
    }
    std::atomic<bool> stop_traffic{false};
    std::thread traffic([&] {
      const json::object data{{"blob", std::string(4096, 'x')}};
      for (int i = 0; i < 200000 && !stop_traffic.load(); ++i) {
        engine.RaiseEvent("thumbs", data);
        engine.RaiseStateChanged({"mix"});
      }
    });
    WsTestClient no_head(port);  // still handshaking: Dispose must end it too
    no_head.SendRaw("GET /v1 HTTP/1.1\r\n");
    clients[2]->SendText(R"({"op":"req","id":1,"type":"slow"})");
    ASSERT_TRUE(Eventually([&] { return engine.HandleInFlight() == 1; }));
    server->Dispose();
    EXPECT_EQ(engine.HandleInFlight(), 0);  // the command finished before Dispose returned
    engine.MarkDisposed();                  // from here any engine call fails the test
    EXPECT_EQ(engine.SubscriberCount(), 0u);
    engine.RaiseStateChanged({"mix"});
    stop_traffic.store(true);
    traffic.join();
    for (auto& reader : readers) reader.join();  // the server ended every connection
    EXPECT_TRUE(no_head.WaitEnd());
    EXPECT_EQ(server->ConnectionCount(), 0u);
    server.reset();
  }
  EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
  // The same fixed port binds again at once.
  FakeEngine second;
  std::unique_ptr<ControlServer> again;
  EXPECT_NO_THROW(again = std::make_unique<ControlServer>(second, kToken, port));
  ASSERT_TRUE(again);
  EXPECT_NO_THROW(again->Start());
  EXPECT_EQ(again->Port(), port);
}

// The port is bound at construction, so a taken one fails before the owner starts anything else;
// a client that connects before Start waits in the backlog and is served once it runs.
TEST(ControlServerListenTest, BindsAtConstructionAndServesEarlyClientsAfterStart) {
  std::thread([] {}).join();
  const std::size_t threads_before = CountEntries("/proc/self/task");
  FakeEngine engine;
  ControlServer first(engine, kToken, 0);
  ASSERT_NE(first.Port(), 0);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);  // no thread before Start

  FakeEngine other;
  EXPECT_THROW(ControlServer(other, kToken, first.Port()), std::system_error);
  EXPECT_EQ(other.SubscriberCount(), 0u);

  WsTestClient early(first.Port());
  ASSERT_TRUE(early.Connected());
  first.Start();
  EXPECT_TRUE(early.Authenticate(kToken));
}


TEST_F(ServerTest, OutOfDescriptorsTheAcceptLoopBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe; without a spare descriptor it reports
  // every virtual call as invalid.
  GTEST_SKIP() << "needs spare descriptors under ASan + UBSan";
#endif
  // The client's socket is made first; then the limit sits just above the highest descriptor and
  // every free number below it is taken, so the server's accept fails with EMFILE while the
  // connection stays queued. A limit from a count of descriptors left the client's own socket
  // without a number whenever one more was open a moment later.
  auto client = std::make_unique<WsTestClient>();
  ASSERT_GE(client->Fd(), 0);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  int highest = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(d)) highest = std::max(highest, std::atoi(entry->d_name));
    closedir(d);
  }
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<platform::UniqueFd> fillers;
  for (int fd; (fd = ::dup(client->Fd())) >= 0;) fillers.emplace_back(fd);
  const int dup_errno = errno;
  const int connect_errno = client->Connect(server_->Port());
  const int64_t cpu_before = platform::ProcessCpuNs();
  const int64_t wall_before = platform::MonoNowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t cpu = platform::ProcessCpuNs() - cpu_before;
  const int64_t wall = platform::MonoNowNs() - wall_before;
  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_EQ(dup_errno, EMFILE);
  ASSERT_EQ(connect_errno, 0) << std::strerror(connect_errno);
  // A retry loop without a pause would keep a core busy for the whole wait.
  EXPECT_LT(cpu, wall / 2);
  ASSERT_TRUE(client->Authenticate(kToken, R"(,"meters":false)"));
}

TEST_F(ServerTest, IdleAndUnfinishedHandshakesEndAfterFiveSecondsWhileARealClientIsServed) {
  // Threads cost milliseconds to start under a sanitizer, tens of them under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
  constexpr int kIdle = 50;
#elif defined(BRENIC_SANITIZED)
  constexpr int kIdle = 500;
#else
  constexpr int kIdle = 2000;
#endif
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t wanted = 2 * kIdle + 256;  // both ends of every socket live in this process
  if (files.rlim_cur < wanted) {
    ASSERT_GE(files.rlim_max, wanted);
    rlimit raised = files;
    raised.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  const int64_t before = platform::MonoNowNs();
  // Bare sockets: thousands of test clients would each hold a large frame buffer.
  std::vector<platform::UniqueFd> idle;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string partial = "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";  // never finished
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(idle.back().Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    if (i % 2) {
      ASSERT_EQ(::send(idle.back().Get(), partial.data(), partial.size(), MSG_NOSIGNAL), ssize_t(partial.size()));
    }
  }
  // Served while every idle connection still holds its thread. Accepted behind all of them, which
  // on two loaded cores took longer than the client's usual ten seconds.
  auto real = Connect(R"(,"meters":false)", 60000);
  EXPECT_EQ(Request(*real, R"({"op":"req","id":1,"type":"ping"})").at("ok"), true);
  for (int i = 0; i < kIdle; ++i) {
    pollfd p{idle[i].Get(), POLLIN, 0};
    char byte;
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << i;
    EXPECT_LE(::recv(idle[i].Get(), &byte, 1, 0), 0) << i;  // closed without a reply
  }
  EXPECT_GE(platform::MonoNowNs() - before, 5'000'000'000);  // a lower bound only
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 1; }));
  EXPECT_EQ(Request(*real, R"({"op":"req","id":2,"type":"ping"})").at("ok"), true);
}

// Thread creation fails while the process may map no more memory: every new thread's stack is a
// new mapping. Stacks of ended threads that glibc keeps for reuse are taken up first by threads
// that wait until Lift. A thread's first allocation maps its malloc arena too, so the limit waits
// until every thread but the main one has registered its name (which allocates). Sanitizer runtimes map memory of
// their own for each thread and abort instead, so the tests using this run in the plain build.
class NoNewThreads {
 public:
  NoNewThreads() {
    EXPECT_TRUE(Eventually([] { return UnnamedThreads() == 0; }));
    EXPECT_EQ(getrlimit(RLIMIT_AS, &original_), 0);
    unsigned long long size_kb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) size_kb = std::stoull(line.substr(7));
    }
    rlimit tight = original_;
    tight.rlim_cur = (size_kb + 2048) * 1024;  // room for small allocations, not for a stack
    EXPECT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    bool failed = false;
    for (int i = 0; i < 64 && !failed; ++i) {
      try {
        holders_.emplace_back([this] { lifted_.Wait(); });
      } catch (const std::system_error&) {
        failed = true;
      }
    }
    EXPECT_TRUE(failed) << "threads can still be made";
  }
  ~NoNewThreads() { Lift(); }
  void Lift() {
    if (lifted_.IsSet()) return;
    EXPECT_EQ(setrlimit(RLIMIT_AS, &original_), 0);
    lifted_.Set();
    for (auto& holder : holders_) holder.join();
  }

 private:
  // Threads other than the main one that have not registered their name yet.
  static int UnnamedThreads() {
    std::set<int> named;
    for (const auto& [tid, name] : platform::RegisteredThreads()) named.insert(tid);
    int unnamed = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        const int tid = std::atoi(entry->d_name);
        if (tid != getpid() && !named.count(tid)) ++unnamed;
      }
      closedir(d);
    }
    return unnamed;
  }

  rlimit original_{};
  platform::Event lifted_;
  std::vector<std::thread> holders_;
};

TEST_F(ServerTest, AFailedReceiveThreadDropsThatConnectionAndAcceptingGoesOn) {
#if defined(BRENIC_SANITIZED)
  GTEST_SKIP() << "sanitizer runtimes abort when a thread cannot be made";
#endif
  {
    NoNewThreads limit;
    // A bare socket: the test client's frame buffer would need memory the limit leaves no room for.
    const int refused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(refused, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pollfd p{refused, POLLIN, 0};
    char byte;
    // Dropped: no thread to serve it.
    EXPECT_TRUE(::poll(&p, 1, 10000) == 1 && ::recv(refused, &byte, 1, 0) <= 0);
    ::close(refused);
  }
  auto client = Connect(R"(,"meters":false)");
  EXPECT_EQ(Request(*client, R"({"op":"req","id":1,"type":"ping"})").at("ok"), true);
}

TEST_F(ServerTest, AFailedSendThreadRemovesTheClientAndClosesItsSocket) {
#if defined(BRENIC_SANITIZED)
  GTEST_SKIP() << "sanitizer runtimes abort when a thread cannot be made";
#endif
  WsTestClient half(server_->Port());
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCount() == 1; }));  // its receive thread started
  {
    NoNewThreads limit;
    ASSERT_TRUE(half.Upgrade());
    EXPECT_TRUE(half.WaitEnd());
    limit.Lift();
  }
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
  auto client = Connect(R"(,"meters":false)");
  // A request first: its reply shows the hello has been handled to the end.
  EXPECT_EQ(Request(*client, R"({"op":"req","id":1,"type":"ping"})").at("ok"), true);
  engine_.RaiseEvent("thumbs", json::object{{"n", 1}});
  auto event = client->ReadJson();
  ASSERT_TRUE(event);
  EXPECT_EQ(Str(*event, "type"), "thumbs");
}

}  // namespace
}  // namespace brenic::engine::control::testing
