/*
 * Holds one fixed read buffer and turns the bytes committed into it into chunks of whole 188-byte
 * packets. Commit scans the complete packets, cuts before each keyframe packet (taking up to two
 * PAT/PMT packets before it along), hands the pieces to emit, and moves any partial packet to the
 * front. Feed pushes arbitrary spans through FreeSpace and Commit. key_ carries across calls and
 * marks the chunk that should be flagged key, and video_starts_ grows only by starts in chunks
 * already emitted.
 */
#include "output/encoder/ts_chunker.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brenic::engine::output::ffmpeg {

TsChunker::TsChunker() : buffer_(kBufferBytes) {}

std::span<uint8_t> TsChunker::FreeSpace() { return std::span<uint8_t>(buffer_).subspan(filled_); }

bool TsChunker::IsKey(const uint8_t* p) {
  // PID 0x100 from the low 5 bits of byte 1 and byte 2; the adaptation field is present with
  // nonzero length and has its random-access bit set.
  return p[0] == 0x47 && (p[1] & 0x1F) == 0x01 && p[2] == 0x00 && (p[3] & 0x20) != 0 && p[4] != 0 &&
         (p[5] & 0x40) != 0;
}

bool TsChunker::IsVideoStart(const uint8_t* p) {
  // Mask 0x5F keeps the payload-unit-start bit (0x40) and the PID's high bits, so 0x41 means a
  // start on PID 0x100.
  return p[0] == 0x47 && (p[1] & 0x5F) == 0x41 && p[2] == 0x00;
}

bool TsChunker::IsTable(const uint8_t* p) {
  if (p[0] != 0x47) return false;
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  return pid == 0 || pid == 0x1000;
}

void TsChunker::Commit(size_t count, const Emit& emit) {
  // Throws std::out_of_range when count exceeds the free space.
  if (count > buffer_.size() - filled_) throw std::out_of_range("ts chunker: commit beyond the buffer");
  filled_ += count;
  const size_t whole = filled_ / kPacket * kPacket;
  size_t pending = 0;
  auto out = [&](size_t from, size_t to) {
    emit(EncoderChunk{std::make_shared<const std::vector<uint8_t>>(buffer_.begin() + from, buffer_.begin() + to),
                      key_});
  };
  const uint8_t* data = buffer_.data();
  int64_t starts = 0;
  for (size_t p = 0; p < whole; p += kPacket) {
    if (IsVideoStart(data + p)) ++starts;
    if (!IsKey(data + p)) continue;
    size_t cut = p;
    // Walks back over at most two PAT/PMT packets, never before pending. For "PPMKV" the cut moves
    // from K to M and then to the second P, giving "P" and "*PMKV".
    for (int back = 0; back < 2 && cut >= pending + kPacket && IsTable(data + cut - kPacket); ++back) cut -= kPacket;
    // A keyframe at the very start of the unemitted bytes cuts nothing; it only sets the flag for
    // the chunk that begins there.
    if (cut > pending) {
      out(pending, cut);
      pending = cut;
    }
    key_ = true;
  }
  if (pending < whole) {
    // The tail chunk carries the flag of the last keyframe in this read, and the flag then drops.
    // For example, "KV" and then "VV" give "*KV" and then "VV".
    out(pending, whole);
    key_ = false;
  }
  // Counted once the chunks holding them are out.
  video_starts_ += starts;
  const size_t rest = filled_ - whole;
  // After this at most 187 bytes remain, so Feed's loop always finds free space on its next pass.
  if (rest > 0 && whole > 0) std::memmove(buffer_.data(), buffer_.data() + whole, rest);
  filled_ = rest;
}

void TsChunker::Feed(std::span<const uint8_t> bytes, const Emit& emit) {
  while (!bytes.empty()) {
    const std::span<uint8_t> space = FreeSpace();
    const size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    Commit(n, emit);
  }
}

}  // namespace brenic::engine::output::ffmpeg
