// The WebSocket upgrade of the control server, on the raw request head (bytes up to and including
// the blank line; each byte is one character). Only "GET /v1" with a Sec-WebSocket-Key and
// "Upgrade: websocket" is taken; Connection, Host, Sec-WebSocket-Version and the HTTP version are
// not required. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenic::engine::control {

// The head is refused ("bad handshake", no reply) once it grows beyond this without its end.
inline constexpr std::size_t kMaxHandshakeHead = 8192;

struct HandshakeReply {
  bool Accepted = false;
  std::string Reply;  // the exact bytes to send: the 101 or the 400 reply
};

HandshakeReply EvaluateHandshake(std::string_view head);

// Base64(SHA-1(key + the RFC 6455 GUID)).
std::string AcceptKey(std::string_view key);

}  // namespace brenic::engine::control
