/*
 * ControlServer is a thin owner of a ServerCore, shared because its threads and engine callbacks
 * must reach it. Construction checks the token, opens the listener and subscribes to engine state,
 * feed and event callbacks. Start launches the accept, meter and pump threads once. Dispose stops
 * callbacks and waits, joins those threads, aborts every listed client and joins the
 * per-connection threads. AcceptLoop keeps connections_ pruned of finished threads on each accept.
 */
#include "control/control_server.h"

#include <sys/timerfd.h>
#include <poll.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "control/server_core.h"
#include "platform/base/mono_time.h"
#include "platform/base/utf8.h"
#include "platform/crypto/crypto.h"
#include "platform/net/socket_io.h"

namespace brenic::engine::control {

namespace {

constexpr int64_t kAcceptRetryNs = 100'000'000;

}  // namespace

ControlServer::ControlServer(IEngineControl& engine, std::string token, uint16_t port,
                             ControlServerOptions options) {
  // Counts code points, not bytes: sixteen two-byte characters pass.
  if (platform::CountCodePoints(token) < 16) {
    throw std::invalid_argument("token must be at least 16 characters");
  }
  core_ = std::make_shared<ServerCore>(engine, std::move(token), port, std::move(options));
  // A Listen failure throws from the constructor before any engine subscription exists.
  core_->Listen();
  core_->Subscribe();
}

ControlServer::~ControlServer() { Dispose(); }

std::string ControlServer::NewToken() {
  // 32 bytes encode to 43 unpadded base64url characters, above the 16 required.
  uint8_t bytes[32];
  platform::SecureRandomBytes(bytes);
  return platform::Base64UrlEncodeUnpadded(bytes);
}

void ControlServer::Start() { core_->Start(); }
uint16_t ControlServer::Port() const { return core_->Port(); }
std::shared_ptr<const std::string> ControlServer::LastError() const { return core_->LastError(); }
std::size_t ControlServer::ConnectionCount() const { return core_->ConnectionCount(); }
void ControlServer::Dispose() { core_->Dispose(); }

void ServerCore::Subscribe() {
  // The callbacks hold only a weak pointer, so subscriptions never keep the core alive, and
  // closing_ drops callbacks once Dispose has begun.
  std::weak_ptr<ServerCore> weak = weak_from_this();
  std::lock_guard lock(life_mu_);
  state_sub_ = engine_.SubscribeStateChanged([weak](const std::vector<std::string>& keys) {
    if (auto self = weak.lock(); self && !self->closing_.load()) self->OnStateChanged(keys);
  });
  feed_sub_ = engine_.SubscribeFeedFrame([weak](int stream, FeedPacket packet, bool key) {
    if (auto self = weak.lock(); self && !self->closing_.load()) self->OnFeedFrame(stream, packet, key);
  });
  event_sub_ = engine_.SubscribeEventRaised([weak](std::string_view type, const boost::json::object& data) {
    if (auto self = weak.lock(); self && !self->closing_.load()) self->OnEventRaised(type, data);
  });
}

void ServerCore::Listen() {
  listener_.Open(port_.load());
  // Port() afterwards reports what the listener reports, not the port that was asked for.
  port_.store(listener_.Port());
}

void ServerCore::Start() {
  std::lock_guard lock(life_mu_);
  // A second Start, or a Start after Dispose, does nothing.
  if (started_ || disposed_) return;
  // Every descriptor the loops need exists before they start, so a shortage fails Start instead
  // of silently stopping a loop later.
  auto timer = std::make_shared<platform::UniqueFd>(
      timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!*timer) throw std::system_error(errno, std::generic_category(), "meter timer");
  // Set only after the timer exists, so a Start that threw can be tried again.
  started_ = true;
  auto self = shared_from_this();
  accept_thread_ = platform::Thread("ctl-accept", [self] { self->AcceptLoop(); });
  // The timer travels through a shared_ptr so the lambda stays copyable; the loop then takes the
  // descriptor.
  meter_thread_ = platform::Thread("ctl-meter", [self, timer] { self->MeterLoop(std::move(*timer)); });
  pump_thread_ = platform::Thread("ctl-pump", [self] { self->PumpLoop(); });
}

void ServerCore::Dispose() {
  std::lock_guard lock(life_mu_);
  if (disposed_) return;
  disposed_ = true;
  // Subscriptions go first so no new callback starts; closing_ covers those already running.
  state_sub_.Reset();
  feed_sub_.Reset();
  event_sub_.Reset();
  closing_.store(true);
  stop_.Cancel();
  {
    std::lock_guard dirty_lock(dirty_mu_);  // the pump sees closing_ before it waits again
  }
  dirty_cv_.notify_all();
  // The joins precede the listener close, so AcceptLoop has stopped using the listener first.
  accept_thread_.Join(kThreadJoin);
  meter_thread_.Join(kThreadJoin);
  pump_thread_.Join(kThreadJoin);
  listener_.Close();
  // Copied under the lock and aborted outside it, so Abort's own locks are never taken while
  // clients_mu_ is held.
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard clients_lock(clients_mu_);
    clients = clients_;
  }
  for (const auto& client : clients) client->Abort();
  ReapConnections(true);
}

std::size_t ServerCore::ConnectionCount() const {
  std::lock_guard lock(conn_mu_);
  std::size_t running = 0;
  // Counts connection threads still running, not clients_ entries, so a connection still in its
  // handshake counts too.
  for (const auto& thread : connections_) running += thread.Running() ? 1 : 0;
  return running;
}

void ServerCore::ReapConnections(bool all) {
  std::vector<platform::Thread> finished;
  {
    std::lock_guard lock(conn_mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || !it->Running()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joins run outside conn_mu_, so AcceptLoop can list a new thread while old ones are joined.
  for (auto& thread : finished) thread.Join(kThreadJoin);
}

void ServerCore::AcceptLoop() {
  while (!stop_.IsCancelled()) {
    try {
      sockaddr_in peer{};
      platform::UniqueFd socket = listener_.Accept(stop_, &peer);
      // A null socket goes back to the loop condition, which ends the loop once stop_ is
      // cancelled.
      if (!socket) continue;
      ReapConnections(false);
      if (!platform::IsLoopback(peer)) continue;  // closed at once, no reply
      auto self = shared_from_this();
      // A shared_ptr carries the move-only socket into the copyable thread lambda.
      auto shared_socket = std::make_shared<platform::UniqueFd>(std::move(socket));
      platform::Thread thread("ctl-rx", [self, shared_socket] { self->Serve(std::move(*shared_socket)); });
      std::lock_guard lock(conn_mu_);
      connections_.push_back(std::move(thread));
    } catch (...) {
      // No thread or memory for this connection: its socket is closed with the failed pass, and
      // accepting goes on after a pause instead of ending while the server looks started.
      platform::WaitFd(stop_.Fd(), POLLIN, {}, platform::MonoNowNs() + kAcceptRetryNs);
    }
  }
}

void ServerCore::MeterLoop(platform::UniqueFd timer) {
  // For example, 10 Hz gives 100,000,000 ns; below 2 Hz the period is one second.
  const int64_t period_ns = kMeterHz >= 2 ? 1'000'000'000 / kMeterHz : 1'000'000'000;
  // Ticks on whole multiples of the period; expirations missed while late are not repeated.
  const int64_t first = (platform::MonoNowNs() / period_ns + 1) * period_ns;
  itimerspec spec{};
  spec.it_value = {static_cast<time_t>(first / 1'000'000'000), static_cast<long>(first % 1'000'000'000)};
  spec.it_interval = {0, static_cast<long>(period_ns)};
  if (timerfd_settime(timer.Get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    SetLastError("meter timer: timerfd_settime failed");
    return;
  }
  for (;;) {
    if (platform::WaitFd(timer.Get(), POLLIN, {&stop_}, 0) != platform::IoStatus::Done) return;
    uint64_t expirations = 0;
    // A failed read of the non-blocking timer only goes back to waiting.
    if (::read(timer.Get(), &expirations, sizeof expirations) <= 0) continue;
    try {
      MeterTick();
    } catch (const std::exception& e) {
      // A failed tick is recorded and the loop keeps ticking.
      SetLastError(e.what());
    } catch (...) {
      SetLastError("unknown error");
    }
  }
}

}  // namespace brenic::engine::control
