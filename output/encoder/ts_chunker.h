// TsChunker: cuts an MPEG-TS byte stream into chunks that start at keyframes, whatever the reads'
// sizes. A key chunk starts with the keyframe packet (video PID 0x100 with the random-access bit)
// or with up to two PAT/PMT packets right before it, so a receiver joining there can decode at
// once; chunks never split a packet, and every byte fed comes out exactly once, in order (an
// incomplete last packet waits for the next Feed). The chunk after a read's last keyframe is
// flagged key and the flag then drops, so a keyframe group may span several chunks. It counts the
// video frames it handed out (PES starts).
// Pure and single-threaded: the encoder's TS reader thread owns one per session; tests feed any
// split. Holds one read buffer of kBufferBytes, allocated once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "output/encoder/encoder_chunk.h"

namespace brenic::engine::output::ffmpeg {

class TsChunker {
 public:
  static constexpr size_t kPacket = 188;
  static constexpr size_t kBufferBytes = 1024 * kPacket;  // 192512
  using Emit = std::function<void(EncoderChunk chunk)>;

  TsChunker();

  // The free part of the read buffer: read into it, then call Commit with the count.
  std::span<uint8_t> FreeSpace();
  // Hands out the chunks that the committed bytes complete.
  void Commit(size_t count, const Emit& emit);
  // Copies bytes in (through FreeSpace/Commit, as often as needed).
  void Feed(std::span<const uint8_t> bytes, const Emit& emit);

  // Packet tests at offset p of a buffer holding at least 188 bytes from p.
  static bool IsKey(const uint8_t* packet);
  static bool IsTable(const uint8_t* packet);
  // The first packet of a video PES (PID 0x100, payload unit start): one per encoded frame.
  static bool IsVideoStart(const uint8_t* packet);

  // Video PES starts in the chunks handed out so far. With "-bf 0" frames leave the encoder in
  // their order, so frame n is complete once n + 2 starts are out (or the stream ended).
  int64_t VideoStarts() const { return video_starts_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t filled_ = 0;  // bytes in buffer_, an incomplete packet at the front after a Commit
  bool key_ = false;   // the next chunk starts with a keyframe
  int64_t video_starts_ = 0;
};

}  // namespace brenic::engine::output::ffmpeg
