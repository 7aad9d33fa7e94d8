/*
 * Scans an Annex B byte stream for start codes to pull out the first NAL unit of a given type, and
 * formats three SPS bytes as an "avc1." codec string. Every index is checked against the span's
 * size before it is read.
 */
#include "output/feed/annexb_splitter.h"

namespace brenic::engine::output {

namespace {

bool StartCode3At(std::span<const uint8_t> d, std::size_t i) {
  return d.size() - i >= 3 && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
}

bool StartCode4At(std::span<const uint8_t> d, std::size_t i) {
  return d.size() - i >= 4 && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
}

}  // namespace

std::optional<std::vector<uint8_t>> AnnexBSplitter::FindNal(std::span<const uint8_t> access_unit,
                                                            int nal_type) {
  const std::size_t size = access_unit.size();
  std::size_t at = 0;
  for (;;) {
    // A 4-byte start code is found at its last three bytes.
    while (at < size && !StartCode3At(access_unit, at)) ++at;
    if (at >= size) return std::nullopt;
    const std::size_t begin = at + 3;
    // A start code at the very end has no NAL after it, so the result is none.
    if (begin >= size) return std::nullopt;
    std::size_t end = begin + 1;
    while (end < size && !StartCode4At(access_unit, end) && !StartCode3At(access_unit, end)) ++end;
    // The NAL type is the low 5 bits of the header byte.
    if ((access_unit[begin] & 0x1F) == nal_type) {
      return std::vector<uint8_t>(access_unit.begin() + static_cast<std::ptrdiff_t>(begin),
                                  access_unit.begin() + static_cast<std::ptrdiff_t>(end));
    }
    at = end;
  }
}

std::optional<std::string> AnnexBSplitter::CodecString(const std::optional<std::vector<uint8_t>>& sps) {
  if (!sps || sps->size() < 4) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "avc1.";
  for (int i = 1; i <= 3; ++i) {
    // Bytes 1 to 3 are written as upper-case hex: 0x64 0x00 0x1F gives "avc1.64001F".
    text.push_back(kHex[(*sps)[i] >> 4]);
    text.push_back(kHex[(*sps)[i] & 0x0F]);
  }
  return text;
}

}  // namespace brenic::engine::output
