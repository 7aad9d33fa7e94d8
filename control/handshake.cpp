/*
 * Parses a raw HTTP request head into its lines and request line, collects the key and upgrade
 * headers, and produces either the 101 upgrade reply or a fixed 400 reply. AcceptKey derives the
 * Sec-WebSocket-Accept value from the client's key.
 */
#include "control/handshake.h"

#include <vector>

#include "platform/base/ascii.h"
#include "platform/crypto/crypto.h"

namespace brenic::engine::control {

namespace {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Always returns at least one part: an empty text gives one empty part and a trailing separator
// gives an empty last part, so lines[0] below always exists.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}


}  // namespace

std::string AcceptKey(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const auto digest = platform::Sha1(input);
  return platform::Base64Encode(digest);
}

HandshakeReply EvaluateHandshake(std::string_view head) {
  const auto lines = Split(head, "\r\n");
  // The request line is split on single spaces, so "GET  /v1" with two spaces has an empty target
  // and is refused.
  const auto request = Split(lines[0], " ");
  std::string_view key;
  bool has_key = false;
  bool upgrade = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    // Lines without a colon or with an empty name, the blank end lines among them, are skipped.
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view raw_name = platform::TrimAscii(lines[i].substr(0, colon));
    const std::string_view value = platform::TrimAscii(lines[i].substr(colon + 1));
    // Header names are compared case-insensitively and values are trimmed; a later key replaces an
    // earlier one.
    if (platform::EqualsIgnoreCase(raw_name, "sec-websocket-key")) {
      key = value;
      has_key = true;
    } else if (platform::EqualsIgnoreCase(raw_name, "upgrade") &&
               platform::EqualsIgnoreCase(value, "websocket")) {
      upgrade = true;
    }
  }
  HandshakeReply reply;
  // The target must be exactly "/v1", so a query string or a trailing slash is refused.
  if (request.size() >= 2 && request[0] == "GET" && request[1] == "/v1" && has_key && !key.empty() &&
      upgrade) {
    reply.Accepted = true;
    reply.Reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    reply.Reply += AcceptKey(key);
    reply.Reply += "\r\n\r\n";
  } else {
    reply.Reply = kBadRequest;
  }
  return reply;
}

}  // namespace brenic::engine::control
