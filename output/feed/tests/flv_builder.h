// Small builders for hand-made FLV streams in the splitter tests: a file header with any header
// length, tags, AVC configuration records and pictures with chosen NAL length fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace brenic::engine::output::testing {

using Bytes = std::vector<uint8_t>;

inline void PutBe(Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// "FLV", version 1, flags; the tags begin at header_length + 4, as a reader computes it (zeros
// fill the gap; lengths below 5 are not supported).
inline Bytes FlvStream(const Bytes& tags, uint32_t header_length = 9) {
  Bytes out{'F', 'L', 'V', 1, 1};
  PutBe(out, header_length, 4);
  out.resize(header_length + 4ull, 0);
  out.insert(out.end(), tags.begin(), tags.end());
  return out;
}

inline Bytes Tag(uint8_t type, const Bytes& data) {
  Bytes out{type};
  PutBe(out, data.size(), 3);
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0});  // timestamp, extension, stream id
  out.insert(out.end(), data.begin(), data.end());
  PutBe(out, data.size() + 11, 4);
  return out;
}

// A configuration record in a video tag: entries are written as given (lengths included).
inline Bytes ConfigTag(const Bytes& record) { return Tag(9, Cat({{0x17, 0, 0, 0, 0}, record})); }

inline Bytes Record(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps, int length_size = 4) {
  Bytes out{1, 0x64, 0x00, 0x28, static_cast<uint8_t>(0xFC | (length_size - 1)),
            static_cast<uint8_t>(0xE0 | sps.size())};
  for (const Bytes& s : sps) {
    PutBe(out, s.size(), 2);
    out.insert(out.end(), s.begin(), s.end());
  }
  out.push_back(static_cast<uint8_t>(pps.size()));
  for (const Bytes& p : pps) {
    PutBe(out, p.size(), 2);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// One AVC picture: each NAL behind a big-endian length of length_size bytes.
inline Bytes PictureTag(bool key, const std::vector<Bytes>& nals, int length_size = 4) {
  Bytes data{static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
  for (const Bytes& nal : nals) {
    PutBe(data, nal.size(), length_size);
    data.insert(data.end(), nal.begin(), nal.end());
  }
  return Tag(9, data);
}

// NAL units as Annex B bytes.
inline Bytes AnnexB(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace brenic::engine::output::testing
