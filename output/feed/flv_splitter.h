// FlvSplitter: turns the FLV byte stream of one feed encoder run into H.264 access units in
// Annex B form (every NAL behind 00 00 00 01; key frames start with the SPS and PPS of the last
// decoder configuration record). Push takes the stream in chunks of any size and calls back, in
// stream order, for every access unit a chunk completes; chunking never changes what comes out.
// Hostile input is bounded: every length is checked against the bytes that are there, a header
// length beyond the buffered bytes is skipped in later chunks, and only a stream that does not
// start with "FLV" is an error (FlvFormatError), after which the splitter refuses all input.
// One instance per encoder run, used by one thread (the feed's reader); no threads or locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace brenic::engine::output {

class FlvSplitter {
 public:
  // (access unit, key frame). May throw: the units before it stay delivered, none is repeated.
  using UnitHandler = std::function<void(std::vector<uint8_t> unit, bool key)>;

  static constexpr std::size_t kInitialBuffer = 131072;

  FlvSplitter();

  void Push(std::span<const uint8_t> chunk, const UnitHandler& on_unit);

  // The data of one video tag: AVC configuration records are kept, NAL units of an AVC picture
  // become one access unit. Other codecs, packet types and data of 4 bytes or fewer are ignored.
  void Video(std::span<const uint8_t> data, const UnitHandler& on_unit);
  // One AVC decoder configuration record: sets the NAL length size and keeps its parameter sets
  // as Annex B bytes. A parameter set running past the record's end leaves the previous ones.
  void ReadConfig(std::span<const uint8_t> record);

  int NalLengthSize() const { return nal_length_size_; }
  const std::optional<std::vector<uint8_t>>& Config() const { return config_; }

 private:
  void Append(std::span<const uint8_t> chunk);
  void Scan(std::size_t from, const UnitHandler& on_unit);

  std::vector<uint8_t> buffer_;  // the bytes not consumed yet; 128 KiB reserved, grown by doubling
  bool header_seen_ = false;
  bool failed_ = false;
  uint64_t skip_ = 0;  // header bytes still to come that were not buffered yet
  int nal_length_size_ = 4;
  std::optional<std::vector<uint8_t>> config_;
};

}  // namespace brenic::engine::output
