/*
 * Builds streams with AppendWsFrame, masked with kMask unless a case needs otherwise, and feeds
 * them to WsFrameReader in chunks from one byte up to the whole stream. This checks header and
 * payload parsing at every split point. The cases cover refusals a server must make, message
 * assembly around control frames, and the writer's length forms read back in client role.
 */
#include "platform/net/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenic::platform {
namespace {

const uint8_t kMask[4] = {0x11, 0x22, 0x33, 0x44};

std::string Masked(WsOpcode op, std::string_view payload, bool fin = true) {
  std::string out;
  AppendWsFrame(out, op, payload, kMask);
  // Clearing 0x80 in the first byte unsets FIN and makes the frame a fragment; the mask is
  // untouched because only byte 0 changes.
  if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
  return out;
}

struct Result {
  std::vector<WsFrameReader::Event> events;
  std::vector<std::string> payloads;
};

// Feeds the stream in chunks of `chunk` bytes and collects every event.
Result Feed(WsFrameReader& reader, const std::string& stream, std::size_t chunk = 1 << 20) {
  // Consume reports None only after it has taken the whole piece, so the inner loop ends there.
  // Each event is recorded with its payload, and an Error stops the feed.
  Result result;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t end = std::min(stream.size(), pos + chunk);
    std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(stream.data()) + pos, end - pos);
    while (!piece.empty()) {
      WsFrameReader::Event event;
      const std::size_t used = reader.Consume(piece, event);
      piece = piece.subspan(used);
      pos += used;
      if (event == WsFrameReader::Event::None) continue;
      result.events.push_back(event);
      if (event == WsFrameReader::Event::Error) return result;
      result.payloads.emplace_back(event == WsFrameReader::Event::Message ? reader.Message()
                                                                          : reader.ControlPayload());
    }
  }
  return result;
}

// Every stream must end in Error, fed one byte at a time or all at once. The length cases must be
// refused from the header alone, before any payload arrives. Both 65,537-byte cases exceed the
// default 65,536 limit, the second only through its continuation.
TEST(WsFrameReaderTest, RefusesFramesAServerMustNotTake) {
  std::string unmasked;
  AppendWsFrame(unmasked, WsOpcode::Text, "hi");
  std::string rsv = Masked(WsOpcode::Text, "hi");
  // 0x40 in the first byte is a reserved bit.
  rsv[0] = static_cast<char>(rsv[0] | 0x40);
  using namespace std::string_literals;
  std::string top_bit = "\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x00\x11\x22\x33\x44"s;
  std::string huge = "\x81\xFF\x00\x00\x00\x10\x00\x00\x00\x00\x11\x22\x33\x44"s;  // 64 GiB
  std::string unknown = Masked(WsOpcode::Text, "x");
  unknown[0] = static_cast<char>(0x83);
  const std::pair<const char*, std::string> cases[] = {
      {"unmasked", unmasked},
      {"rsv bit", rsv},
      {"126-byte ping", Masked(WsOpcode::Ping, std::string(126, 'p'))},
      {"fragmented ping", Masked(WsOpcode::Ping, "p", false)},
      {"stray continuation", Masked(WsOpcode::Continuation, "x")},
      {"text inside a fragmented message",
       Masked(WsOpcode::Text, "a", false) + Masked(WsOpcode::Text, "b")},
      {"top-bit length", top_bit},
      {"huge length", huge},
      {"unknown opcode", unknown},
      {"65,537 bytes", Masked(WsOpcode::Text, std::string(65537, 'x'))},
      {"65,537 bytes in fragments",
       Masked(WsOpcode::Text, std::string(65536, 'x'), false) + Masked(WsOpcode::Continuation, "y")},
  };
  for (const auto& [name, stream] : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      WsFrameReader reader;
      const Result result = Feed(reader, stream, chunk);
      ASSERT_FALSE(result.events.empty()) << name;
      EXPECT_EQ(result.events.back(), WsFrameReader::Event::Error) << name;
    }
  }
}

// The ping between fragments is reported at once while assembly goes on: "hel", "lo" and an empty
// final continuation give "hello". A 65,536-byte message exactly fills the limit and must be
// accepted. Chunks of 7 bytes split headers and masks at varied offsets.
TEST(WsFrameReaderTest, AssemblesMessagesAroundControlFrames) {
  const std::string stream = Masked(WsOpcode::Text, "hel", false) + Masked(WsOpcode::Ping, "abc") +
                             Masked(WsOpcode::Continuation, "lo", false) +
                             Masked(WsOpcode::Continuation, "") + Masked(WsOpcode::Binary, "bin") +
                             Masked(WsOpcode::Text, std::string(65536, 'z')) +
                             Masked(WsOpcode::Close, WsClosePayload(1000, "bye"));
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    WsFrameReader reader;
    const Result result = Feed(reader, stream, chunk);
    using E = WsFrameReader::Event;
    ASSERT_EQ(result.events, (std::vector<E>{E::Ping, E::Message, E::Message, E::Message, E::Close}));
    EXPECT_EQ(result.payloads[0], "abc");
    EXPECT_EQ(result.payloads[1], "hello");
    EXPECT_EQ(result.payloads[2], "bin");
    EXPECT_EQ(result.payloads[3], std::string(65536, 'z'));
    EXPECT_EQ(result.payloads[4], WsClosePayload(1000, "bye"));
  }
}

// Sizes on each side of 125 and 65,535 select the 2-, 4- or 10-byte header; e.g. 126 bytes needs a
// 16-bit length, 4 header bytes. The frames are unmasked, so a client-role reader with a 1 MiB
// limit reads them back.
TEST(WsFrameWriterTest, UsesTheSmallestLengthForm) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
  for (const auto& [size, header] : cases) {
    std::string frame;
    AppendWsFrame(frame, WsOpcode::Text, std::string(size, 'a'));
    EXPECT_EQ(frame.size(), size + header) << size;
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x81);
    WsFrameReader client(1 << 20, false);
    const Result result = Feed(client, frame);
    ASSERT_EQ(result.events.size(), 1u) << size;
    EXPECT_EQ(result.payloads[0].size(), size);
  }
}

}  // namespace
}  // namespace brenic::platform
