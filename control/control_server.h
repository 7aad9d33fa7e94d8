// ControlServer: the loopback WebSocket server through which local clients drive the engine.
// It listens on 127.0.0.1 at the path "/v1", authenticates each connection with the token in its
// "hello", runs its requests through IEngineControl::Handle, and sends replies, numbered state
// patches, meter and engine events.
// Ownership: the program entry creates, starts and disposes it; it only references the engine,
// which must outlive Dispose. Threads: "ctl-accept", "ctl-meter", "ctl-pump" and, per client,
// "ctl-rx-<id>" (receive; the hello, pongs), "ctl-cmd-<id>" (runs the client's commands in order,
// one at a time, so a long one leaves its pings answered), "ctl-tx-<id>" and "ctl-feed-<id>".
// Start, Port and Dispose are for the owning thread. Dispose (also run by the destructor) is
// blocking and idempotent: it waits for the commands running, drops those still queued, and after
// it returns no thread of the server runs and no engine call runs or starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brenic::engine::control {

class IEngineControl;
class ServerCore;

struct ControlServerOptions {
  // The engine's version for the welcome ("major.minor.build"); "?" when unknown.
  std::string EngineVersion = "?";
  // Applied to exception texts before they go out in "internal_error" replies (the host passes
  // its secret masking). Identity when empty.
  std::function<std::string(std::string_view)> MaskError;
  // Idle time after which the send thread pings the client, ms. Tests shorten it.
  int32_t KeepAliveMs = 20000;
};

class ControlServer {
 public:
  // Throws std::invalid_argument("token must be at least 16 characters") for a shorter token
  // (counted in code points). Binds 127.0.0.1:port and listens (throws std::system_error when the
  // port cannot be bound), so a taken port fails before the engine starts; connections wait in
  // the backlog until Start. Subscribes to the engine's notifications.
  ControlServer(IEngineControl& engine, std::string token, uint16_t port,
                ControlServerOptions options = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // 43 characters of the URL-safe Base64 alphabet: 32 secure random bytes, unpadded.
  static std::string NewToken();

  // Starts the accept, meter and state threads.
  void Start();
  // The bound port (the system's choice when 0 was asked).
  uint16_t Port() const;
  // The message of the latest error caught by the state pump or the meter loop, or null.
  std::shared_ptr<const std::string> LastError() const;
  // Authenticated and handshaking connections together; for diagnostics and tests.
  std::size_t ConnectionCount() const;

  void Dispose();

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace brenic::engine::control
