// RFC 6455 framing without extensions. WsFrameReader turns a byte stream into messages and
// control frames, enforcing the rules a server needs: frames masked (server role), RSV bits clear,
// known opcodes, control frames unfragmented and at most 125 bytes, continuations only inside a
// fragmented message, no new data frame inside one, 64-bit lengths with the top bit clear, and
// the whole message within a fixed buffer. Each announced length is checked against the space
// left before any payload is taken, so nothing is ever allocated by an announced length.
// The encoders write unmasked (server) or masked (client) single-frame messages.
// A reader belongs to one receiving thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brenic::platform {

enum class WsOpcode : uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

class WsFrameReader {
 public:
  enum class Event { None, Message, Ping, Pong, Close, Error };

  // max_message: the largest message taken (65,536 fits in the server's 64 KiB buffer).
  // expect_masked: true for a server reading a client, false for a client reading a server.
  explicit WsFrameReader(std::size_t max_message = 65536, bool expect_masked = true);

  // Takes bytes until the next event completes (or the input ends: Event::None). Returns the
  // number of bytes used; call again with the rest. After Error every call returns Error.
  std::size_t Consume(std::span<const uint8_t> input, Event& event);

  // The complete message after Event::Message, valid until the next Consume.
  std::string_view Message() const { return message_; }
  bool MessageIsBinary() const { return message_opcode_ == WsOpcode::Binary; }
  // The payload of the control frame after Ping, Pong or Close, valid until the next Consume.
  std::string_view ControlPayload() const { return control_; }
  // Why the stream was refused, after Event::Error.
  const char* Error() const { return error_; }
  // True while a fragmented message is being assembled.
  bool InMessage() const { return in_message_; }

 private:
  bool ParseHeader();  // false once the header is complete and refused (error_ set)

  const std::size_t max_message_;
  const bool expect_masked_;
  uint8_t header_[14];
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 2;
  bool header_done_ = false;
  bool fin_ = false;
  WsOpcode opcode_ = WsOpcode::Continuation;
  bool masked_ = false;
  uint8_t mask_[4] = {};
  uint64_t payload_left_ = 0;
  uint64_t payload_offset_ = 0;
  bool in_message_ = false;
  bool message_done_ = false;
  WsOpcode message_opcode_ = WsOpcode::Text;
  std::string message_;
  std::string control_;
  const char* error_ = nullptr;
};

// One complete frame (FIN set): header with the 7-, 16- or 64-bit length form, then the payload.
// With a mask (client role) the payload is masked; servers pass none.
void AppendWsFrame(std::string& out, WsOpcode opcode, std::string_view payload,
                   const uint8_t* mask = nullptr);
// Only the header of a complete unmasked frame of payload_size bytes (at most 10 bytes).
std::size_t WriteWsFrameHeader(uint8_t* out, WsOpcode opcode, uint64_t payload_size);
// A close payload: the status code big-endian, then the reason.
std::string WsClosePayload(uint16_t code, std::string_view reason);

}  // namespace brenic::platform
