// Client: one upgraded control connection. The receive thread ("ctl-rx-<id>") owns the socket and
// closes it after its command ("ctl-cmd-<id>"), send ("ctl-tx-<id>") and feed ("ctl-feed-<id>")
// threads ended; all four co-own the Client. Once authenticated, the receive thread hands every
// message to the command thread through Commands and goes on reading (it answers pings itself).
// Texts go out through the Outbox (bounded, drop-oldest; writes never block), read only by the
// send thread. Every frame is sent under the send lock, so frames never interleave. Abort may
// come from any thread (server stop).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/command_queue.h"
#include "platform/base/cancel_source.h"
#include "platform/base/event.h"
#include "platform/base/unique_fd.h"
#include "platform/net/socket_io.h"
#include "platform/net/ws_frame.h"

namespace brenic::engine::control {

class Client {
 public:
  static constexpr std::size_t kOutboxCapacity = 256;

  // Welcome: the answer to the hello, which overflow never drops (the client waits for it).
  enum class TextKind { Other, StatePatch, FullState, Welcome };
  enum class Take { Text, Completed, Cancelled, Idle };

  // hello_deadline_ns: MonoNowNs; 0 = none.
  Client(int32_t id, platform::UniqueFd socket, int64_t hello_deadline_ns = 0);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const int32_t Id;

  // Queues a text; when 256 are waiting the oldest is dropped (the oldest after a still queued
  // welcome). Returns true when that drop lost a
  // state message and no newer full state is queued: the client then wants a full state
  // (TakeFullStateWish) and the caller must make sure a state pass follows.
  bool Enqueue(std::shared_ptr<const std::string> text, TextKind kind);
  // No more texts: the send thread drains what is queued and ends.
  void CompleteOutbox();
  // Send thread: the next text, or Completed (drained), Cancelled, or Idle at the deadline.
  Take TakeText(std::shared_ptr<const std::string>& text, std::chrono::steady_clock::time_point deadline);
  std::size_t Queued() const;
  bool TakeFullStateWish() { return wants_full_state_.exchange(false); }

  // One complete frame under the send lock. A send cut off mid-frame leaves the socket unusable.
  platform::IoStatus SendFrame(platform::WsOpcode opcode, std::string_view payload,
                               platform::Cancels cancels, int64_t deadline_ns);
  // The deadline of a ping or pong starting now: the hello deadline until the client
  // authenticated, so a client that never reads cannot hold a thread of the server past it; none
  // afterwards. Texts need none: the connection's shut-down cancels them.
  int64_t SendDeadline() const { return Authenticated.load() ? 0 : hello_deadline_ns_; }
  int64_t HelloDeadline() const { return hello_deadline_ns_; }
  // Usable for sending: not aborted, no frame cut off, no close sent. A received close does not
  // count, so the closing reply still goes out.
  bool IsOpen() const;
  // Receive thread only.
  int Fd() const { return socket_.Get(); }
  // Ends the TCP connection at once (no closing handshake) and wakes every wait on it.
  void Abort();
  // Receive thread, after the send and feed threads ended.
  void CloseSocket();
  // Cancels the client's waits (send lock, outbox, feed signal, command queue).
  void CancelAll();

  platform::CancelSource Cancel;
  CommandQueue Commands;  // fed by the receive thread, read by the command thread
  platform::Event TxDone{false, false};  // set when the send thread ended

  std::atomic<bool> Authenticated{false};  // written by the receive thread
  std::atomic<bool> Meters{true};          // written by the receive thread

  // Preview-feed fan-out state.
  std::mutex FeedLock;
  std::deque<std::shared_ptr<const std::vector<uint8_t>>> FeedQueue;  // guarded by FeedLock
  int32_t QueuedBytes = 0;  // guarded by FeedLock
  int32_t Resync = 0;       // guarded by FeedLock; stream bits
  int32_t WaitFirst = 0;    // guarded by FeedLock; stream bits
  int32_t Subscribed = 0;   // guarded by the server's clients lock; stream bits
  platform::UniqueFd FeedSignal;  // eventfd semaphore, released once per queued packet
  std::atomic<int64_t> Sent{0}, Dropped{0}, SentBytes{0};

 private:
  struct Item {
    std::shared_ptr<const std::string> text;
    TextKind kind;
  };

  const int64_t hello_deadline_ns_;

  mutable std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::deque<Item> outbox_;       // guarded by out_mu_
  int full_states_queued_ = 0;    // guarded by out_mu_
  bool completed_ = false;        // guarded by out_mu_
  bool cancelled_ = false;        // guarded by out_mu_
  std::atomic<bool> wants_full_state_{false};

  std::mutex send_mu_;
  std::string frame_;  // guarded by send_mu_

  std::mutex fd_mu_;             // taken by Abort and CloseSocket only
  platform::UniqueFd socket_;    // closed by the receive thread
  std::atomic<bool> usable_{true};
};

}  // namespace brenic::engine::control
