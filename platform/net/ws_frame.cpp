/*
 * WsFrameReader is a resumable state machine. Consume gathers header bytes into header_ until
 * ParseHeader has decided the frame, then copies payload into message_ or control_ and unmasks it
 * by its offset in the frame. Data fragments accumulate in message_ until a FIN frame raises
 * Message, and each control frame refills control_ and raises its own event. The writers emit one
 * FIN frame with the smallest length form, masked only when a key is given.
 */
#include "platform/net/ws_frame.h"

#include <algorithm>

namespace brenic::platform {

namespace {

bool IsControl(WsOpcode op) { return static_cast<uint8_t>(op) >= 0x8; }

// Opcodes 0-2 and 8-10 are known; 3-7 and 11-15 are refused.
bool IsKnown(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

}  // namespace

WsFrameReader::WsFrameReader(std::size_t max_message, bool expect_masked)
    : max_message_(max_message), expect_masked_(expect_masked) {
  // The size check in ParseHeader keeps message_ within max_message, so appends after this reserve
  // never reallocate.
  message_.reserve(max_message);
}

bool WsFrameReader::ParseHeader() {
  const uint8_t b0 = header_[0];
  const uint8_t b1 = header_[1];
  // For a 2-byte header (unmasked, 7-bit length) header_need_ equals header_have_ after this
  // block, and the full decode runs in the same call.
  if (header_have_ == 2) {
    // First look: decide how many header bytes follow, refuse what is wrong already.
    if (b0 & 0x70) return error_ = "reserved bits set", false;
    if (!IsKnown(b0 & 0x0F)) return error_ = "unknown opcode", false;
    masked_ = (b1 & 0x80) != 0;
    if (masked_ != expect_masked_) return error_ = masked_ ? "masked frame" : "unmasked frame", false;
    const uint8_t len7 = b1 & 0x7F;
    // e.g. a masked frame with len7 127 needs 2 + 8 + 4 = 14 bytes, the size of header_.
    header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked_ ? 4 : 0);
    if (header_need_ > header_have_) return true;
  }
  fin_ = (b0 & 0x80) != 0;
  opcode_ = static_cast<WsOpcode>(b0 & 0x0F);
  const uint8_t len7 = b1 & 0x7F;
  std::size_t pos = 2;
  uint64_t length = len7;
  if (len7 == 126) {
    length = (uint64_t{header_[2]} << 8) | header_[3];
    pos = 4;
  } else if (len7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    pos = 10;
    if (length >> 63) return error_ = "length top bit set", false;
  }
  if (masked_) std::copy(header_ + pos, header_ + pos + 4, mask_);
  // Control frames may come between fragments and leave in_message_ and message_ alone.
  if (IsControl(opcode_)) {
    if (!fin_) return error_ = "fragmented control frame", false;
    if (length > 125) return error_ = "control frame too long", false;
    control_.clear();
  } else {
    if (opcode_ == WsOpcode::Continuation) {
      if (!in_message_) return error_ = "continuation without a message", false;
    } else {
      if (in_message_) return error_ = "data frame inside a fragmented message", false;
      in_message_ = true;
      message_opcode_ = opcode_;
    }
    // Subtracting from the limit avoids overflow from a huge announced length; message_.size()
    // never exceeds max_message_, so the difference cannot wrap.
    if (length > max_message_ - message_.size()) return error_ = "message too large", false;
  }
  payload_left_ = length;
  payload_offset_ = 0;
  header_done_ = true;
  return true;
}

std::size_t WsFrameReader::Consume(std::span<const uint8_t> input, Event& event) {
  event = Event::None;
  // Errors are sticky: every later call takes nothing and reports Error.
  if (error_) {
    event = Event::Error;
    return 0;
  }
  // message_ stays readable after Message until this next call, so it is cleared here rather than
  // when the event is raised.
  if (message_done_) {
    message_.clear();
    message_done_ = false;
  }
  std::size_t used = 0;
  for (;;) {
    if (!header_done_) {
      while (header_have_ < header_need_ && used < input.size()) {
        header_[header_have_++] = input[used++];
        // ParseHeader runs at 2 bytes to size the header and again once header_need_ is reached;
        // for a 2-byte header both happen at once.
        if (header_have_ == 2 || header_have_ == header_need_) {
          if (!ParseHeader()) {
            event = Event::Error;
            return used;
          }
          if (header_done_) break;
        }
      }
      // The input ended mid-header; the bytes stay in header_ for the next call.
      if (!header_done_) return used;
    }
    // Payload bytes of the current frame.
    const std::size_t take =
        static_cast<std::size_t>(std::min<uint64_t>(payload_left_, input.size() - used));
    std::string& target = IsControl(opcode_) ? control_ : message_;
    const std::size_t start = target.size();
    target.append(reinterpret_cast<const char*>(input.data() + used), take);
    if (masked_) {
      for (std::size_t i = 0; i < take; ++i) {
        // The key index uses the offset in the frame, not in this call, so a split payload still
        // unmasks right: byte 5 always uses mask_[1].
        target[start + i] = static_cast<char>(target[start + i] ^ mask_[(payload_offset_ + i) & 3]);
      }
    }
    used += take;
    payload_left_ -= take;
    payload_offset_ += take;
    if (payload_left_ > 0) return used;
    // Frame complete.
    header_done_ = false;
    header_have_ = 0;
    header_need_ = 2;
    // Control events return at once, so the caller reads control_ before another frame can refill
    // it.
    switch (opcode_) {
      case WsOpcode::Ping: event = Event::Ping; return used;
      case WsOpcode::Pong: event = Event::Pong; return used;
      case WsOpcode::Close: event = Event::Close; return used;
      default: break;
    }
    if (fin_) {
      in_message_ = false;
      message_done_ = true;
      event = Event::Message;
      return used;
    }
    // A non-final fragment raises no event: the call returns None if the input is used up, else
    // the loop reads the next header.
    if (used == input.size()) return used;
  }
}

// out must hold 10 bytes. e.g. 300 bytes writes 126, then 0x01 0x2C big-endian, for 4 header
// bytes.
std::size_t WriteWsFrameHeader(uint8_t* out, WsOpcode opcode, uint64_t payload_size) {
  out[0] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode));
  if (payload_size <= 125) {
    out[1] = static_cast<uint8_t>(payload_size);
    return 2;
  }
  if (payload_size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payload_size >> 8);
    out[3] = static_cast<uint8_t>(payload_size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(payload_size >> (56 - 8 * i));
  return 10;
}

void AppendWsFrame(std::string& out, WsOpcode opcode, std::string_view payload,
                   const uint8_t* mask) {
  // The largest header is 10 bytes plus a 4-byte key.
  uint8_t header[14];
  std::size_t n = WriteWsFrameHeader(header, opcode, payload.size());
  if (mask) {
    header[1] |= 0x80;
    std::copy(mask, mask + 4, header + n);
    n += 4;
  }
  out.append(reinterpret_cast<const char*>(header), n);
  const std::size_t start = out.size();
  out.append(payload);
  if (mask) {
    // Same rule as the reader: payload byte i uses mask[i & 3].
    for (std::size_t i = 0; i < payload.size(); ++i) {
      out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
    }
  }
}

// e.g. code 1000 gives the bytes 0x03 0xE8, then the reason.
std::string WsClosePayload(uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

}  // namespace brenic::platform
