/*
 * Tests the WebSocket upgrade check. EvaluateHandshake takes a request head and returns whether it
 * is Accepted, along with the exact Reply bytes: a 101 reply carrying the accept value of the last
 * Sec-WebSocket-Key, or a bare 400. Over TCP, a ControlServer backed by a FakeEngine starts on
 * port 0 and is probed with raw sends. The server writes back exact bytes, or closes without
 * writing when the head is cut off or passes 8192 bytes without its blank line.
 */
#include "control/handshake.h"

#include <gtest/gtest.h>

#include "control/control_server.h"
#include "control/testing/fake_engine.h"
#include "ws_test_client.h"

namespace brenic::engine::control {
namespace {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kRfcKeyReply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Each header string already ends in CRLF; the added CRLF is the blank line that ends the head.
std::string Head(std::string request_line, std::string headers) {
  return request_line + "\r\n" + headers + "\r\n";
}

const std::string kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const std::string kUpgrade = "Upgrade: websocket\r\n";

TEST(HandshakeTest, AcceptsWhatThePathAndHeadersAllow) {
  struct Case {
    const char* name;
    std::string head;
    bool accepted;
  };
  // Method and path match exactly, case-sensitively and with single spaces. Header names match in
  // any case, and padding around names and values is trimmed. Upgrade must name websocket alone,
  // and the key must be nonempty.
  const Case cases[] = {
      {"full request", Head("GET /v1 HTTP/1.1", "Host: x\r\n" + kUpgrade + "Connection: Upgrade\r\n" + kKey), true},
      {"mixed-case value", Head("GET /v1 HTTP/1.1", "Upgrade: WebSocket\r\n" + kKey), true},
      {"names in any case, padded", Head("GET /v1 HTTP/1.1", "  UPGRADE :  websocket \r\nsec-WEBSOCKET-key:dGhlIHNhbXBsZSBub25jZQ==\r\n"), true},
      {"HTTP/1.0, no Host, Connection or Version", Head("GET /v1 HTTP/1.0", kUpgrade + kKey), true},
      {"no HTTP version", Head("GET /v1", kUpgrade + kKey), true},
      {"query string", Head("GET /v1?x=1 HTTP/1.1", kUpgrade + kKey), false},
      {"other case path", Head("GET /V1 HTTP/1.1", kUpgrade + kKey), false},
      {"lower-case method", Head("get /v1 HTTP/1.1", kUpgrade + kKey), false},
      {"double space", Head("GET  /v1 HTTP/1.1", kUpgrade + kKey), false},
      {"other path", Head("GET /v2 HTTP/1.1", kUpgrade + kKey), false},
      {"second protocol", Head("GET /v1 HTTP/1.1", "Upgrade: websocket, foo\r\n" + kKey), false},
      {"key without upgrade", Head("GET /v1 HTTP/1.1", kKey), false},
      {"upgrade without key", Head("GET /v1 HTTP/1.1", kUpgrade), false},
      {"empty key", Head("GET /v1 HTTP/1.1", kUpgrade + "Sec-WebSocket-Key: \r\n"), false},
      {"colon first is no header", Head("GET /v1 HTTP/1.1", ":Upgrade: websocket\r\n" + kKey), false},
      {"only a request line", Head("GET /v1 HTTP/1.1", ""), false},
  };
  for (const auto& c : cases) {
    const HandshakeReply reply = EvaluateHandshake(c.head);
    EXPECT_EQ(reply.Accepted, c.accepted) << c.name;
    // Every rejection is the same 400 with no body; accepted replies are checked in the next test.
    if (!c.accepted) {
      EXPECT_EQ(reply.Reply, kBadRequest) << c.name;
    }
  }
}

TEST(HandshakeTest, RepliesWithTheRfcAcceptValueOfTheLastKey) {
  EXPECT_EQ(EvaluateHandshake(Head("GET /v1 HTTP/1.1", kUpgrade + kKey)).Reply, kRfcKeyReply);
  // The later key replaces "first", and the line starting with a colon is skipped rather than
  // failing the head.
  const HandshakeReply two_keys = EvaluateHandshake(
      Head("GET /v1 HTTP/1.1", "Sec-WebSocket-Key: first\r\n" + kUpgrade + ":x\r\n" + kKey));
  EXPECT_EQ(two_keys.Reply, kRfcKeyReply);
}

class HandshakeOverTcpTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }
  testing::FakeEngine engine_;
  // Port 0 lets the system pick the listening port, which tests read from Port() after Start.
  ControlServer server_{engine_, "0123456789abcdefXYZ", 0};
};

TEST_F(HandshakeOverTcpTest, RepliesExactBytesOrClosesSilently) {
  struct Case {
    const char* name;
    std::string sent;
    bool half_close;  // the client ends its stream after sending
    std::string_view expected;
  };
  const Case cases[] = {
      {"rfc key", Head("GET /v1 HTTP/1.1", kUpgrade + kKey), false, kRfcKeyReply},
      {"wrong path", Head("GET /v1?x=1 HTTP/1.1", kUpgrade + kKey), false, kBadRequest},
      {"head cut off", "GET /v1 HTTP/1.1\r\n" + kUpgrade, true, ""},
      {"8193 bytes without the blank line", "GET /v1 HTTP/1.1\r\nX: " + std::string(8193, 'a'), false, ""},
      {"8192 bytes ending the head", Head("GET /v1 HTTP/1.1", kUpgrade + kKey + "X: " +
                                          std::string(8192 - 18 - kUpgrade.size() - kKey.size() - 7, 'a') + "\r\n"),
       false, kRfcKeyReply},
  };
  for (const auto& c : cases) {
    testing::WsTestClient client(server_.Port());
    ASSERT_TRUE(client.Connected());
    client.SendRaw(c.sent);
    // Half-closing lets the server see the stream end before any blank line.
    if (c.half_close) ::shutdown(client.Fd(), SHUT_WR);
    if (c.expected == kRfcKeyReply) {
      // An upgraded connection stays open (waiting for its hello): read just the reply.
      std::string got(c.expected.size(), '\0');
      // MSG_WAITALL waits for the whole reply, since no close ends the read.
      ASSERT_EQ(::recv(client.Fd(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
      EXPECT_EQ(got, c.expected) << c.name;
    } else {
      // ReadAll reads until the server closes; an empty expectation means it closed without
      // writing a byte.
      EXPECT_EQ(client.ReadAll(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace brenic::engine::control
