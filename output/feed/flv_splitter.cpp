/*
 * Splits an FLV byte stream into H.264 Annex B access units. Push buffers each chunk, checks the
 * file header once and moves to the first tag. Scan then walks the complete tags and hands each
 * video tag to Video. Video rebuilds NAL units from their length prefixes using nal_length_size_,
 * and puts the parameter sets that ReadConfig kept in config_ in front of key pictures. Consumed
 * bytes are erased after each scan, so a partial tag waits in buffer_ for the next chunk, and
 * skip_ carries header bytes that have not arrived yet across calls.
 */
#include "output/feed/flv_splitter.h"

#include <algorithm>

#include "output/feed/flv_format_error.h"

namespace brenic::engine::output {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr std::size_t kFileHeader = 13;  // the smallest header plus its previous-tag-size field
constexpr std::size_t kTagHeader = 11;
constexpr std::size_t kTagTrailer = 4;

// Big-endian read; for example 00 01 02 with bytes 3 gives 258.
uint64_t ReadBe(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

void AppendNal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

// Reads count length-prefixed parameter sets from record at pos into out. False when one runs
// past the record's end; a length field that does not fit ends the group.
bool ReadParameterSets(std::span<const uint8_t> record, std::size_t& pos, unsigned count,
                       std::vector<uint8_t>& out) {
  for (unsigned i = 0; i < count; ++i) {
    // Fewer than 2 bytes left ends the group without failing, so the sets read so far are kept.
    if (record.size() - pos < 2) return true;
    const std::size_t length = ReadBe(record.data() + pos, 2);
    pos += 2;
    // The length is compared with the remaining bytes rather than pos + length, so the check
    // cannot wrap.
    if (length > record.size() - pos) return false;
    AppendNal(out, record.subspan(pos, length));
    pos += length;
  }
  return true;
}

}  // namespace

FlvSplitter::FlvSplitter() { buffer_.reserve(kInitialBuffer); }

void FlvSplitter::Append(std::span<const uint8_t> chunk) {
  // Growth at least doubles capacity, so many small chunks cost amortised constant time per byte.
  if (chunk.size() > buffer_.capacity() - buffer_.size()) {
    buffer_.reserve(std::max(buffer_.capacity() * 2, buffer_.size() + chunk.size()));
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

void FlvSplitter::Push(std::span<const uint8_t> chunk, const UnitHandler& on_unit) {
  // Once the stream is refused, every later Push throws again without looking at the chunk.
  if (failed_) throw FlvFormatError("not an FLV stream");
  // Drops the front of this chunk that still belongs to an oversized file header.
  if (skip_ > 0) {
    const std::size_t skipped = static_cast<std::size_t>(std::min<uint64_t>(skip_, chunk.size()));
    skip_ -= skipped;
    chunk = chunk.subspan(skipped);
  }
  Append(chunk);
  std::size_t from = 0;
  if (!header_seen_) {
    // With fewer than 13 bytes buffered, the header is checked on a later Push.
    if (buffer_.size() < kFileHeader) return;
    if (buffer_[0] != 'F' || buffer_[1] != 'L' || buffer_[2] != 'V') {
      failed_ = true;
      throw FlvFormatError("not an FLV stream");
    }
    header_seen_ = true;
    // 64-bit: the header length is the stream's word, up to 2^32 - 1.
    const uint64_t start = ReadBe(buffer_.data() + 5, 4) + kTagTrailer;
    if (start > buffer_.size()) {
      // For example, a header length of 100 with 20 bytes buffered gives start 104 and skip_ 84.
      skip_ = start - buffer_.size();
      // Every buffered byte lies inside the header, so none is kept.
      buffer_.clear();
      return;
    }
    from = static_cast<std::size_t>(start);
  }
  Scan(from, on_unit);
}

void FlvSplitter::Scan(std::size_t from, const UnitHandler& on_unit) {
  std::size_t p = from;
  // Whatever ends the scan, a callback's exception included, the tags behind p are consumed.
  struct Compact {
    std::vector<uint8_t>& buffer;
    const std::size_t& p;
    // Erases the consumed prefix on a break, a normal end or an exception from the handler.
    ~Compact() { buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(p)); }
  } compact{buffer_, p};
  const std::size_t fill = buffer_.size();
  while (fill - p >= kTagHeader) {
    // The 24-bit data size at offset 1 keeps size + 15 far from overflow.
    const std::size_t size = ReadBe(buffer_.data() + p + 1, 3);
    // A tag needs an 11-byte header, its data and a 4-byte trailer; with size 100 it waits until
    // 115 bytes are there.
    if (fill - p < size + kTagHeader + kTagTrailer) break;
    const std::size_t tag = p;
    // p moves past the tag before Video runs, so a throwing handler still has this tag erased and
    // never sees it twice.
    p += size + kTagHeader + kTagTrailer;
    // The low 5 bits of the tag type are 9 for video.
    if ((buffer_[tag] & 0x1F) == 9 && size > 4) {
      Video(std::span<const uint8_t>(buffer_.data() + tag + kTagHeader, size), on_unit);
    }
  }
}

void FlvSplitter::Video(std::span<const uint8_t> data, const UnitHandler& on_unit) {
  if (data.size() <= 4) return;
  // The low nibble is the codec id, and the high nibble gives frame type 1 for a key frame.
  if ((data[0] & 0x0F) != 7) return;  // not AVC
  const bool key = (data[0] >> 4) == 1;
  const uint8_t packet_type = data[1];
  // Skips the frame/codec byte, the packet type and the 3-byte composition time.
  const std::span<const uint8_t> payload = data.subspan(5);
  if (packet_type == 0) {
    ReadConfig(payload);
    return;
  }
  if (packet_type != 1) return;
  std::vector<uint8_t> unit;
  if (key && config_) unit = *config_;
  // The prefix lets a picture made only of config bytes go undelivered.
  const std::size_t prefix = unit.size();
  const auto length_size = static_cast<std::size_t>(nal_length_size_);
  std::size_t pos = 0;
  while (payload.size() - pos >= length_size) {
    const uint64_t length = ReadBe(payload.data() + pos, nal_length_size_);
    pos += length_size;
    // A zero or overrunning length stops parsing; NALs appended before it are still delivered.
    if (length < 1 || length > payload.size() - pos) break;
    AppendNal(unit, payload.subspan(pos, static_cast<std::size_t>(length)));
    pos += static_cast<std::size_t>(length);
  }
  if (unit.size() > prefix) on_unit(std::move(unit), key);
}

void FlvSplitter::ReadConfig(std::span<const uint8_t> record) {
  // Shorter records, or records whose first byte is not 1, leave both the length size and config_
  // as they were.
  if (record.size() <= 6 || record[0] != 1) return;
  // Low 2 bits plus one, so 1 to 4 bytes; 0xFF gives 4.
  nal_length_size_ = (record[4] & 3) + 1;
  std::vector<uint8_t> sets;
  std::size_t pos = 5;
  const unsigned sps_count = record[pos++] & 0x1F;
  // On an overrun config_ keeps its old value, though nal_length_size_ has already changed.
  if (!ReadParameterSets(record, pos, sps_count, sets)) return;
  // A record that ends after the SPS group has no PPS count: none.
  const unsigned pps_count = pos < record.size() ? record[pos++] : 0;
  if (!ReadParameterSets(record, pos, pps_count, sets)) return;
  // A record without sets clears config_, so key pictures then go out with no prefix.
  if (sets.empty()) {
    config_.reset();
  } else {
    config_ = std::move(sets);
  }
}

}  // namespace brenic::engine::output
