// ServerCore: the state of one ControlServer shared by all of its threads (each co-owns it) and
// by its notification handlers (which hold it weakly and do nothing once it is disposed).
// Internal to control/: the transport lives in control_server.cpp and connection.cpp, the
// protocol in server_core.cpp.
//
// Locks, in the order they may nest: state_mu_ (building a state document, taking its sequence
// number and queueing it are one step, so no patch overtakes a full state and sequence numbers
// reach every client in order), then clients_mu_ (the client list; held only for enqueueing),
// then a client's own locks (FeedLock among them). dirty_mu_ (the pump's keys and wake-ups)
// nests with none of them.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/api_result.h"
#include "control/client.h"
#include "control/control_server.h"
#include "control/engine_control.h"
#include "platform/base/cancel_source.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread.h"
#include "platform/base/unique_fd.h"
#include "platform/net/tcp_listener.h"

namespace brenic::engine::control {

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  static constexpr int64_t kHelloTimeoutNs = 5'000'000'000;
  static constexpr std::size_t kMaxMessage = 65536;
  static constexpr int32_t kMeterHz = 20;
  // The bound of every join of the server's threads: they are joined, never left behind, and an
  // in-flight command may take long.
  static constexpr std::chrono::minutes kThreadJoin{10};
  // Preview-feed fan-out: a client's queue limits, the packets kept per stream since its last key
  // frame, and the send buffer of every accepted socket (small, so a stalled client reaches its
  // queue limits in seconds instead of hiding minutes of lag in kernel buffers).
  static constexpr std::size_t kMaxQueuedFrames = 90;
  static constexpr int32_t kMaxQueuedBytes = 2097152;
  static constexpr std::size_t kMaxCachedFrames = 240;
  static constexpr int kSendBufferBytes = 256 * 1024;

  ServerCore(IEngineControl& engine, std::string token, uint16_t port, ControlServerOptions options);

  // Binds and listens; the construction step, so a taken port fails before anything starts.
  void Listen();
  void Subscribe();
  void Start();
  void Dispose();
  uint16_t Port() const { return port_.load(); }
  std::shared_ptr<const std::string> LastError() const { return last_error_.Load(); }
  std::size_t ConnectionCount() const;

  // Protocol (server_core.cpp).
  bool OnMessage(Client& client, std::string_view text);
  void Send(Client& client, const boost::json::object& message);
  void Broadcast(const boost::json::object& message, bool meters_only);
  // One meter tick: builds and broadcasts the meter document when a client wants it. The meter
  // thread calls it; benchmarks too.
  void MeterTick();
  static boost::json::object Err(const std::optional<std::string>& id, std::string_view code,
                                 const std::optional<std::string>& msg);

  // One preview-feed packet into one client's queue under the drop rules (feed_fanout.cpp);
  // releases the client's feed signal once when queued. Caller holds the clients lock (the
  // client's Subscribed is read), or owns the client alone (tests).
  static void OfferFeed(Client& client, int stream, const FeedPacket& packet, bool key);
  // "pgm" for bit 0, then "pvw" for bit 1.
  static boost::json::array StreamNames(int32_t mask);

 private:
  // Transport (control_server.cpp, connection.cpp).
  void AcceptLoop();
  void Serve(platform::UniqueFd socket);
  std::optional<std::string> ReadHandshakeHead(int fd, int64_t deadline_ns);
  void ReceiveLoop(Client& client);
  // Runs the connection's messages in order, one at a time, until its queue is closed and empty.
  void CommandLoop(Client& client);
  void SendLoop(Client& client);
  void FeedLoop(Client& client);
  void MeterLoop(platform::UniqueFd timer);
  void ReapConnections(bool all);

  // Protocol (server_core.cpp).
  bool Hello(Client& client, const boost::json::object& root);
  void Request(Client& client, const boost::json::object& root, const std::string& id_literal);
  ApiResult FeedRequest(Client& client, std::string_view type, const boost::json::value* data);
  void OnStateChanged(const std::vector<std::string>& keys);
  void OnEventRaised(std::string_view type, const boost::json::object& data);

  // Preview-feed fan-out (feed_fanout.cpp).
  void OnFeedFrame(int stream, const FeedPacket& packet, bool key);
  // {"subscribers": [one object per authenticated client]}
  boost::json::object FeedSubscribers() const;
  void PumpLoop();
  void PumpPass(std::vector<std::string> keys);
  // Queues into every authenticated client (only those wanting meters when meters_only).
  // Returns true when a client lost a state message and wants a full state. Caller holds no
  // lock, or state_mu_.
  bool EnqueueAll(const std::shared_ptr<const std::string>& text, Client::TextKind kind,
                  bool meters_only);
  void RequestStatePass();
  void SetLastError(std::string message);
  std::string MaskError(std::string_view text) const;

  IEngineControl& engine_;
  const std::string token_;
  const ControlServerOptions options_;
  std::atomic<uint16_t> port_;
  platform::TcpListener listener_;  // opened by Listen, closed by Dispose after the accept thread
  platform::CancelSource stop_;

  std::mutex life_mu_;  // Start / Dispose
  bool started_ = false;   // guarded by life_mu_
  bool disposed_ = false;  // guarded by life_mu_
  std::atomic<bool> closing_{false};  // handlers and the pump turn idle once set
  Subscription state_sub_, feed_sub_, event_sub_;  // guarded by life_mu_
  platform::Thread accept_thread_, meter_thread_, pump_thread_;  // guarded by life_mu_

  mutable std::mutex conn_mu_;
  std::vector<platform::Thread> connections_;  // guarded by conn_mu_; one receive thread each

  std::mutex state_mu_;
  mutable std::mutex clients_mu_;
  std::vector<std::shared_ptr<Client>> clients_;  // guarded by clients_mu_
  // Per stream, the packets since its last key frame (key first); valid when it starts at one.
  std::array<std::vector<FeedPacket>, 2> feed_cache_;  // guarded by clients_mu_
  std::array<bool, 2> cache_valid_{false, false};      // guarded by clients_mu_

  std::mutex dirty_mu_;
  std::condition_variable dirty_cv_;
  std::vector<std::string> dirty_keys_;  // guarded by dirty_mu_; each key once, in raise order
  bool state_pass_wanted_ = false;       // guarded by dirty_mu_: a client wants a full state

  std::atomic<int64_t> state_seq_{0};  // the last state sequence number sent
  std::atomic<int64_t> frames_in_{0};
  std::atomic<int32_t> next_client_id_{0};
  platform::SharedSlot<std::string> last_error_;
};

}  // namespace brenic::engine::control
