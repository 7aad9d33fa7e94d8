// Fuzzes the WebSocket frame reader: any byte stream, fed in chunks whose size the first byte
// picks, in the server and the client role. The reader must never crash, allocate by an announced
// length, or hand out a message larger than its buffer.
#include <cstdlib>
#include <span>

#include "platform/net/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  for (bool server : {true, false}) {
    brenic::platform::WsFrameReader reader(65536, server);
    std::span<const uint8_t> input(data + 1, size - 1);
    while (!input.empty()) {
      std::span<const uint8_t> piece = input.first(std::min(chunk, input.size()));
      input = input.subspan(piece.size());
      while (!piece.empty()) {
        brenic::platform::WsFrameReader::Event event;
        const std::size_t used = reader.Consume(piece, event);
        if (used > piece.size()) std::abort();
        piece = piece.subspan(used);
        if (event == brenic::platform::WsFrameReader::Event::Error) break;
        if (event == brenic::platform::WsFrameReader::Event::Message && reader.Message().size() > 65536) {
          std::abort();
        }
        if (event != brenic::platform::WsFrameReader::Event::None && event != brenic::platform::WsFrameReader::Event::Message &&
            reader.ControlPayload().size() > 125) {
          std::abort();
        }
        if (used == 0 && event == brenic::platform::WsFrameReader::Event::None) std::abort();
      }
    }
  }
  return 0;
}
