// The property the splitter fuzzer checks, shared with the test that replays its corpus: the
// input's first two bytes seed the chunk sizes (1..65536), the rest is the stream. Fed whole and
// in those chunks, the FLV splitter must give the same access units and refuse the stream at the
// same point; the Annex B helpers run on every unit. Returns an empty text when all held, else
// what differed.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "output/feed/annexb_splitter.h"
#include "output/feed/flv_format_error.h"
#include "output/feed/flv_splitter.h"

namespace brenic::engine::output::fuzzing {

struct SplitRun {
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> keys;
  bool refused = false;
  std::size_t units_before_refusal = 0;
};

inline SplitRun FeedInChunks(std::span<const uint8_t> stream, uint32_t seed, bool whole) {
  SplitRun run;
  FlvSplitter splitter;
  const FlvSplitter::UnitHandler collect = [&](std::vector<uint8_t> unit, bool key) {
    run.units.push_back(std::move(unit));
    run.keys.push_back(key);
  };
  std::minstd_rand random(seed + 1);
  // Mostly small chunks, sometimes up to a reader's whole 64 KiB.
  std::uniform_int_distribution<std::size_t> small(1, 64), large(1, 65536);
  try {
    while (!stream.empty()) {
      std::size_t n = whole ? stream.size() : (random() % 8 ? small(random) : large(random));
      n = std::min(n, stream.size());
      splitter.Push(stream.first(n), collect);
      stream = stream.subspan(n);
    }
  } catch (const FlvFormatError&) {
    run.refused = true;
    run.units_before_refusal = run.units.size();
  }
  return run;
}

inline std::string CheckSplitting(const uint8_t* data, std::size_t size) {
  if (size < 2) return {};
  const uint32_t seed = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
  const std::span<const uint8_t> stream(data + 2, size - 2);
  const SplitRun whole = FeedInChunks(stream, seed, true);
  const SplitRun split = FeedInChunks(stream, seed, false);
  if (whole.refused != split.refused) return "refused whole but not split, or the other way";
  if (whole.units_before_refusal != split.units_before_refusal) return "refused at another point";
  if (whole.units != split.units || whole.keys != split.keys) return "other access units";
  for (const auto& unit : whole.units) {
    if (unit.empty()) return "an empty access unit";
    for (int type : {5, 7, 8}) {
      const auto nal = AnnexBSplitter::FindNal(unit, type);
      if (nal && (nal->empty() || nal->size() > unit.size() || ((*nal)[0] & 0x1F) != type)) {
        return "FindNal gave a unit of another type or size";
      }
      const auto codec = AnnexBSplitter::CodecString(nal);
      if (codec && codec->size() != 11) return "a codec string of the wrong length";
    }
  }
  return {};
}

}  // namespace brenic::engine::output::fuzzing
