// A minimal blocking WebSocket client for the control server's tests: raw TCP, our own framing in
// the client role, bounded waits (a test fails instead of hanging). The benchmarks use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "platform/json/json_parser.h"
#include "platform/net/ws_frame.h"

namespace brenic::engine::control::testing {

class WsTestClient {
 public:
  struct Frame {
    platform::WsFrameReader::Event event = platform::WsFrameReader::Event::None;
    std::string payload;
    bool binary = false;
  };

  // receive_buffer: SO_RCVBUF set before connecting (after it, a shrunk window makes the kernel
  // prune arriving data, and the sender waits out retransmission backoff).
  explicit WsTestClient(uint16_t port, int receive_buffer = 0) : WsTestClient() {
    if (receive_buffer > 0) SetReceiveBuffer(receive_buffer);
    Connect(port);
  }
  // A socket not yet connected (see Connect): a test can make it before it takes descriptors away.
  WsTestClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // 0 when connected, else the errno of the failure.
  int Connect(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return connected_ ? 0 : errno;
  }
  ~WsTestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void SetReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything the server sends until it closes (or the timeout), as raw bytes.
  std::string ReadAll(int timeout_ms = 10000) {
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return out;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Sends the upgrade and reads the reply head; true on 101.
  bool Upgrade(int timeout_ms = 10000) {
    SendRaw("GET /v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (!ReadBytes(&c, 1, timeout_ms)) return false;
      head.push_back(c);
    }
    return head.rfind("HTTP/1.1 101 ", 0) == 0;
  }

  void SendFrame(platform::WsOpcode opcode, std::string_view payload, bool fin = true) {
    static const uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string frame;
    platform::AppendWsFrame(frame, opcode, payload, mask);
    if (!fin) frame[0] = static_cast<char>(frame[0] & 0x7F);
    SendRaw(frame);
  }
  void SendText(std::string_view text) { SendFrame(platform::WsOpcode::Text, text); }

  // Upgrade, then hello; returns the welcome (state follows).
  bool Authenticate(const std::string& token, std::string_view extra = "", int timeout_ms = 10000) {
    if (!Upgrade(timeout_ms)) return false;
    SendText(std::string(R"({"op":"hello","token":")") + token + "\"" + std::string(extra) + "}");
    auto welcome = ReadJson(timeout_ms);
    return welcome && welcome->as_object().at("op") == "welcome";
  }

  // The next frame from the server; Event::None when the connection ended or timed out.
  Frame ReadFrame(int timeout_ms = 10000) {
    for (;;) {
      while (pending_pos_ < pending_.size()) {
        platform::WsFrameReader::Event event;
        std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(pending_.data()) + pending_pos_,
                                    pending_.size() - pending_pos_);
        pending_pos_ += reader_.Consume(in, event);
        if (event == platform::WsFrameReader::Event::None) continue;
        Frame frame;
        frame.event = event;
        if (event == platform::WsFrameReader::Event::Message) {
          frame.payload = std::string(reader_.Message());
          frame.binary = reader_.MessageIsBinary();
        } else {
          frame.payload = std::string(reader_.ControlPayload());
        }
        return frame;
      }
      pending_.clear();
      pending_pos_ = 0;
      char buffer[65536];
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return {};
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      pending_.assign(buffer, static_cast<std::size_t>(n));
    }
  }

  // The next text message (pings skipped), raw.
  std::optional<std::string> ReadText(int timeout_ms = 10000) {
    for (;;) {
      Frame frame = ReadFrame(timeout_ms);
      if (frame.event == platform::WsFrameReader::Event::Ping) continue;
      if (frame.event != platform::WsFrameReader::Event::Message) {
        last_ = frame;
        return std::nullopt;
      }
      return frame.payload;
    }
  }

  std::optional<boost::json::value> ReadJson(int timeout_ms = 10000) {
    auto text = ReadText(timeout_ms);
    if (!text) return std::nullopt;
    auto parsed = platform::ParseJson(*text);
    if (!parsed) return std::nullopt;
    return parsed->root;
  }

  // The frame that ended the last ReadText (a close frame, or None when the stream ended).
  const Frame& Last() const { return last_; }

  // Reads until the server closes; true when it sent a close frame with this code first.
  bool ExpectClose(uint16_t code, int timeout_ms = 10000) {
    for (;;) {
      Frame frame = ReadFrame(timeout_ms);
      if (frame.event == platform::WsFrameReader::Event::None) return false;
      if (frame.event == platform::WsFrameReader::Event::Close) {
        return frame.payload.size() >= 2 &&
               ((static_cast<uint8_t>(frame.payload[0]) << 8) | static_cast<uint8_t>(frame.payload[1])) == code;
      }
    }
  }

  // True when the server ended the TCP stream (after whatever it still sends).
  bool WaitEnd(int timeout_ms = 10000) {
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool ReadBytes(char* out, std::size_t n, int timeout_ms = 10000) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      const ssize_t got = ::recv(fd_, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  platform::WsFrameReader reader_{1 << 24, false};
  std::string pending_;
  std::size_t pending_pos_ = 0;
  Frame last_;
};

}  // namespace brenic::engine::control::testing
