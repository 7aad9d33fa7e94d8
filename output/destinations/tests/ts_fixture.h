// Test support for the output tests: an MPEG-TS made with ffmpeg the way the shared encoder writes
// it (H.264 with a keyframe every GOP on PID 0x100, AAC, tables resent), cut into chunks at
// keyframes as the encoder's TS reader cuts them, fed to a sink at a chosen pace; and ffprobe's
// view of a finished file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brenic::engine::output::ffmpeg::test_ts {

struct Chunk {
  std::shared_ptr<const std::vector<uint8_t>> Bytes;
  bool Key = false;
  int Gop = 0;  // index of the GOP the chunk belongs to
};

std::string Ffmpeg();
std::string Ffprobe();

// Makes (once per process and length) a TS of `seconds` at 320x180, 30 fps, GOP 1 s, in dir.
std::string MakeTs(const std::string& dir, int seconds);
// Key chunks start at a keyframe packet, with up to two PAT/PMT packets right before it moved in;
// the rest of each GOP is cut into chunks of at most 64 KiB.
std::vector<Chunk> Cut(const std::vector<uint8_t>& ts);
std::vector<Chunk> CutFile(const std::string& path);

using Sink = std::function<void(const Chunk&)>;
// Offers the chunks of GOPs [from, to) ; GOP g is offered at start + (g - from) x gop_ms.
// gop_ms 0: as fast as possible. Returns early once stop() holds.
void Feed(const std::vector<Chunk>& chunks, int from, int to, int gop_ms, const Sink& sink,
          const std::function<bool()>& stop = nullptr);

struct Probe {
  bool ok = false;
  double duration = 0;  // s; 0 when ffprobe knows none
  int video = 0, audio = 0;
  std::string error;
};
Probe ProbeFile(const std::string& path);
// Frames of the first video stream, counted by decoding (for files without a duration).
int64_t CountVideoFrames(const std::string& path);

}  // namespace brenic::engine::output::ffmpeg::test_ts
