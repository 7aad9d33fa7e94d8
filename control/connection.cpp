// The life of one control connection: handshake, receive loop, command, send and feed threads,
// shut-down.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "control/handshake.h"
#include "control/server_core.h"
#include "platform/base/mono_time.h"
#include "platform/base/thread_name.h"
#include "platform/base/utf8.h"

namespace brenic::engine::control {

namespace {

using platform::IoStatus;
using platform::WsOpcode;

constexpr auto kSendDrain = std::chrono::milliseconds(1500);
constexpr int64_t kCloseSendNs = 1'000'000'000;

}  // namespace

std::optional<std::string> ServerCore::ReadHandshakeHead(int fd, int64_t deadline_ns) {
  std::string head;
  for (;;) {
    char c;
    std::size_t got = 0;
    if (platform::RecvSome(fd, &c, 1, &got, {&stop_}, deadline_ns) != IoStatus::Done) return std::nullopt;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
    if (head.size() > kMaxHandshakeHead) return std::nullopt;  // "bad handshake"
  }
}

void ServerCore::Serve(platform::UniqueFd socket) {
  const int one = 1;
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int send_buffer = kSendBufferBytes;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  // The same five seconds as the hello: a connection that never completes its request would
  // otherwise hold this thread until the server stops.
  const auto head = ReadHandshakeHead(socket.Get(), platform::MonoNowNs() + kHelloTimeoutNs);
  if (!head) return;  // "bad handshake" or too late: closed without a reply
  const HandshakeReply handshake = EvaluateHandshake(*head);
  const IoStatus replied = platform::SendAll(socket.Get(), handshake.Reply.data(),
                                             handshake.Reply.size(), {&stop_}, 0);
  if (!handshake.Accepted || replied != IoStatus::Done) return;

  auto client = std::make_shared<Client>(++next_client_id_, std::move(socket),
                                         platform::MonoNowNs() + kHelloTimeoutNs);
  const std::string id = std::to_string(client->Id);
  platform::SetCurrentThreadName("ctl-rx-" + id);
  {
    std::lock_guard lock(clients_mu_);
    clients_.push_back(client);
  }
  auto self = shared_from_this();
  platform::Thread tx, feed, commands;
  try {
    tx = platform::Thread("ctl-tx-" + id, [self, client] {
      self->SendLoop(*client);
      client->TxDone.Set();
    });
    feed = platform::Thread("ctl-feed-" + id, [self, client] { self->FeedLoop(*client); });
    commands = platform::Thread("ctl-cmd-" + id, [self, client] { self->CommandLoop(*client); });
  } catch (...) {
    // Not served without all three threads: unlisted, so nothing queues into it any more, and
    // closed.
    {
      std::lock_guard lock(clients_mu_);
      std::erase(clients_, client);
    }
    client->CancelAll();
    tx.Join(kThreadJoin);
    feed.Join(kThreadJoin);
    client->CloseSocket();
    return;
  }
  try {
    ReceiveLoop(*client);
  } catch (...) {
    // An error ends this connection only; the shut-down below runs whatever ended the loop.
  }
  // Commands received before the end still run (unless the server stops) and their replies go
  // out before the send thread drains.
  client->Commands.Close();
  commands.Join(kThreadJoin);
  {
    std::lock_guard lock(clients_mu_);
    std::erase(clients_, client);
  }
  client->CompleteOutbox();
  client->TxDone.WaitFor(kSendDrain);
  client->CancelAll();
  tx.Join(kThreadJoin);
  feed.Join(kThreadJoin);
  if (client->IsOpen() && !stop_.IsCancelled()) {
    client->SendFrame(WsOpcode::Close, platform::WsClosePayload(1000, "bye"), {&stop_},
                      platform::MonoNowNs() + kCloseSendNs);
  }
  client->CloseSocket();
}

void ServerCore::ReceiveLoop(Client& client) {
  platform::WsFrameReader reader(kMaxMessage, true);
  const int64_t hello_deadline = client.HelloDeadline();
  uint8_t buffer[16384];
  while (!stop_.IsCancelled()) {
    // Checked before every read, not only while waiting: a client that keeps sending (pings,
    // say) without a valid hello still ends at the deadline.
    const int64_t deadline = client.Authenticated.load() ? 0 : hello_deadline;
    if (deadline != 0 && platform::MonoNowNs() >= deadline) return;
    std::size_t got = 0;
    const IoStatus status = platform::RecvSome(client.Fd(), buffer, sizeof buffer, &got, {&stop_}, deadline);
    if (status != IoStatus::Done) return;
    std::span<const uint8_t> input(buffer, got);
    while (!input.empty()) {
      platform::WsFrameReader::Event event;
      input = input.subspan(reader.Consume(input, event));
      switch (event) {
        case platform::WsFrameReader::Event::None:
        case platform::WsFrameReader::Event::Pong:
          break;
        case platform::WsFrameReader::Event::Message:
          if (stop_.IsCancelled()) return;
          // Text and binary alike; invalid UTF-8 becomes U+FFFD before parsing. The hello is
          // handled here, so the messages after it find the client authenticated; from then on
          // the command thread takes them in order while this thread keeps answering pings.
          if (client.Authenticated.load()) {
            if (!client.Commands.Push(platform::SanitizeUtf8(reader.Message()))) return;
          } else if (!OnMessage(client, platform::SanitizeUtf8(reader.Message()))) {
            return;
          }
          break;
        case platform::WsFrameReader::Event::Ping:
          // Before the hello bounded like the reads: a client that pings and never reads fills
          // its window, and an unbounded pong would then wait forever.
          client.SendFrame(WsOpcode::Pong, reader.ControlPayload(), {&client.Cancel, &stop_},
                           client.SendDeadline());
          break;
        case platform::WsFrameReader::Event::Close:
        case platform::WsFrameReader::Event::Error:
          return;
      }
    }
  }
}

void ServerCore::CommandLoop(Client& client) {
  try {
    while (auto text = client.Commands.Pop()) {
      if (stop_.IsCancelled()) return;
      OnMessage(client, *text);  // an authenticated connection stays open whatever it says
    }
  } catch (...) {
    // An error ends this connection only: the receive thread wakes and shuts it down.
    client.Abort();
  }
}

void ServerCore::SendLoop(Client& client) {
  for (;;) {
    std::shared_ptr<const std::string> text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.KeepAliveMs);
    const Client::Take take = client.TakeText(text, deadline);
    if (take == Client::Take::Completed || take == Client::Take::Cancelled) return;
    if (!client.IsOpen()) return;
    const IoStatus status =
        take == Client::Take::Idle
            // A keep-alive before the hello holds the send lock that pongs need: bounded too.
            ? client.SendFrame(WsOpcode::Ping, {}, {&client.Cancel}, client.SendDeadline())
            : client.SendFrame(WsOpcode::Text, *text, {&client.Cancel}, 0);
    if (status != IoStatus::Done) return;
  }
}

void ServerCore::FeedLoop(Client& client) {
  // One count of the semaphore per queued packet; an overflow empties the queue and leaves counts
  // behind, which find nothing and go back to waiting.
  while (platform::WaitFd(client.FeedSignal.Get(), POLLIN, {&client.Cancel}, 0) == IoStatus::Done) {
    uint64_t count = 0;
    if (::read(client.FeedSignal.Get(), &count, sizeof count) < 0) continue;
    FeedPacket packet;
    {
      std::lock_guard lock(client.FeedLock);
      if (client.FeedQueue.empty()) continue;
      packet = std::move(client.FeedQueue.front());
      client.FeedQueue.pop_front();
      client.QueuedBytes -= static_cast<int32_t>(packet->size());
    }
    if (!client.IsOpen()) return;
    const std::string_view bytes(reinterpret_cast<const char*>(packet->data()), packet->size());
    if (client.SendFrame(WsOpcode::Binary, bytes, {&client.Cancel}, 0) != IoStatus::Done) return;
    client.Sent.fetch_add(1);
    client.SentBytes.fetch_add(static_cast<int64_t>(packet->size()));
  }
}

}  // namespace brenic::engine::control
