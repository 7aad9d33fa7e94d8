// AnnexBSplitter: finds NAL units in an Annex B access unit and derives the codec string a client
// needs to set up its decoder ("avc1." and the SPS's profile, constraint and level bytes as
// upper-case hex). Pure and stateless, any thread; bounds-checked for any input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brenic::engine::output {

class AnnexBSplitter {
 public:
  // The first NAL unit whose 5-bit type is nal_type, with its header byte and without its start
  // code; it ends where the next 00 00 01 or 00 00 00 01 begins. None when there is none.
  static std::optional<std::vector<uint8_t>> FindNal(std::span<const uint8_t> access_unit, int nal_type);
  // "avc1.PPCCLL" from an SPS of at least 4 bytes; none otherwise.
  static std::optional<std::string> CodecString(const std::optional<std::vector<uint8_t>>& sps);
};

}  // namespace brenic::engine::output
