/*
 * Checks FlvSplitter on hand-built FLV streams, each split whole and one byte at a time into Annex
 * B access units with key flags. The cases cover configuration records, which set the NAL length
 * size and the SPS and PPS placed before key frames. Malformed lengths and records, skipped tag
 * kinds and odd header lengths are covered too. Further tests check a refused signature, a
 * throwing callback and a tag larger than the buffer.
 */
#include "output/feed/flv_splitter.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "output/feed/flv_format_error.h"
#include "output/feed/tests/flv_builder.h"

namespace brenic::engine::output {
namespace {

using namespace testing;  // NOLINT: the builders
using Unit = std::pair<Bytes, bool>;

// Each first byte is a NAL header whose low five bits give the H.264 type: 0x67 is 7 (SPS), 0x68
// is 8 (PPS), 0x65 is 5 (IDR slice) and 0x41 is 1 (non-IDR slice).
const Bytes kSps{0x67, 0x64, 0x00, 0x28, 0xAC};
const Bytes kPps{0x68, 0xEE, 0x3C, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84, 0x00};
const Bytes kSlice{0x41, 0x9A, 0x02};

// Pushes the stream in pieces of a fixed size, the last one shorter, and collects every unit in
// order with its key flag.
std::vector<Unit> Split(const Bytes& stream, std::size_t chunk) {
  std::vector<Unit> units;
  FlvSplitter splitter;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    const std::size_t n = std::min(chunk, stream.size() - at);
    splitter.Push(std::span<const uint8_t>(stream).subspan(at, n),
                  [&](Bytes unit, bool key) { units.emplace_back(std::move(unit), key); });
  }
  return units;
}

TEST(FlvSplitterTest, CraftedStreamsGiveTheseAccessUnitsWholeAndByteByByte) {
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<Unit> want;
  };
  const Bytes config = ConfigTag(Record({kSps}, {kPps}));
  const Bytes pictures = Cat({PictureTag(true, {kIdr}), PictureTag(false, {kSlice})});
  // The tag starts with an 11-byte header and a 5-byte video header, then the first NAL's 4-byte
  // length and its 3 bytes. The second length therefore starts at offset 23, and bytes 25 and 26
  // are its low two.
  Bytes bad_length_mid_tag = PictureTag(false, {kSlice, Bytes(8, 0x41)});
  // The second NAL claims 0xFFFF bytes: only the first one is delivered.
  bad_length_mid_tag[11 + 5 + 4 + kSlice.size() + 2] = 0xFF;
  bad_length_mid_tag[11 + 5 + 4 + kSlice.size() + 3] = 0xFF;
  // Bytes 6 and 7 hold the first SPS length big-endian, after the 6-byte record header, so setting
  // byte 7 to 0x40 turns 5 into 64.
  Bytes past_the_end = Record({kSps}, {kPps});
  past_the_end[7] = 0x40;  // the SPS length, now far more than the record holds
  // With two SPS entries claimed, only the one byte that was the PPS count remains where the
  // second 2-byte length should be. The expected unit keeps the first SPS and carries no PPS.
  Bytes partial_length = Record({kSps}, {});
  partial_length[5] = 0xE2;  // two SPS entries, the second cut inside its length field
  partial_length.back() = 0x00;
  Bytes sps_only = Record({kSps}, {});
  sps_only.pop_back();  // ends after the SPS group: no PPS count at all
  // Key frames get the parameter sets of the last accepted record in front, and a tag with no NAL
  // data gives no unit. Tags are read from header_length + 4, so 2^32 - 1 puts them past the
  // stream. The 14 trailing zero bytes are one short of an empty tag's 11-byte header plus 4-byte
  // size.
  const Case cases[] = {
      {"key frame before any configuration", FlvStream(PictureTag(true, {kIdr})), {{AnnexB({kIdr}), true}}},
      {"key frames start with SPS and PPS, others never", FlvStream(Cat({config, pictures})),
       {{AnnexB({kSps, kPps, kIdr}), true}, {AnnexB({kSlice}), false}}},
      {"two NALs in one picture", FlvStream(PictureTag(false, {kSlice, kSlice})), {{AnnexB({kSlice, kSlice}), false}}},
      {"NAL length size 2",
       FlvStream(Cat({ConfigTag(Record({kSps}, {kPps}, 2)), PictureTag(true, {kIdr}, 2)})),
       {{AnnexB({kSps, kPps, kIdr}), true}}},
      {"NAL length size 1", FlvStream(Cat({ConfigTag(Record({}, {}, 1)), PictureTag(false, {kSlice}, 1)})),
       {{AnnexB({kSlice}), false}}},
      {"a zero NAL length only", FlvStream(Tag(9, {0x27, 1, 0, 0, 0, 0, 0, 0, 0})), {}},
      {"a bad NAL length mid-tag", FlvStream(bad_length_mid_tag), {{AnnexB({kSlice}), false}}},
      {"a parameter set past the record's end keeps the old one",
       FlvStream(Cat({config, ConfigTag(past_the_end), PictureTag(true, {kIdr})})),
       {{AnnexB({kSps, kPps, kIdr}), true}}},
      {"a length field that does not fit ends its group",
       FlvStream(Cat({config, ConfigTag(partial_length), PictureTag(true, {kIdr})})),
       {{AnnexB({kSps, kIdr}), true}}},
      {"a record that ends after the SPS group", FlvStream(Cat({ConfigTag(sps_only), PictureTag(true, {kIdr})})),
       {{AnnexB({kSps, kIdr}), true}}},
      {"a record with no parameter sets drops the old ones",
       FlvStream(Cat({config, ConfigTag(Record({}, {})), PictureTag(true, {kIdr})})), {{AnnexB({kIdr}), true}}},
      {"a short or foreign record is ignored",
       FlvStream(Cat({config, ConfigTag({1, 0x64, 0, 0x28, 0xFD, 0xE0}), ConfigTag(Cat({{2}, Record({}, {}, 2)})),
                      PictureTag(true, {kIdr})})),
       {{AnnexB({kSps, kPps, kIdr}), true}}},
      {"audio, script, other codecs, short tags and other packet types are skipped",
       FlvStream(Cat({Tag(8, {0xAF, 1, 2, 3, 4, 5}), Tag(18, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a'}),
                      Tag(9, {0x12, 1, 0, 0, 0, 0, 0, 0, 3, 0x65, 1, 2}), Tag(9, {0x17, 1, 0, 0}),
                      Tag(9, {0x17, 2, 0, 0, 0}), Tag(9, {0x17, 1, 0, 0, 0}), PictureTag(false, {kSlice})})),
       {{AnnexB({kSlice}), false}}},
      {"a header length of 5", FlvStream(Cat({config, pictures}), 5),
       {{AnnexB({kSps, kPps, kIdr}), true}, {AnnexB({kSlice}), false}}},
      {"a header length of 1000", FlvStream(Cat({config, pictures}), 1000),
       {{AnnexB({kSps, kPps, kIdr}), true}, {AnnexB({kSlice}), false}}},
      {"a header length of 2^32 - 1 skips everything",
       Cat({{'F', 'L', 'V', 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, config, pictures}), {}},
      {"an incomplete last tag waits", Cat({FlvStream(PictureTag(false, {kSlice})), Bytes(14, 0)}),
       {{AnnexB({kSlice}), false}}},
  };
  // Each case runs as one push and as one byte per push, so the units must not depend on where the
  // input is cut.
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.stream, c.stream.size()), c.want) << c.what << ", whole";
    EXPECT_EQ(Split(c.stream, 1), c.want) << c.what << ", byte by byte";
  }
}

TEST(FlvSplitterTest, ConfigurationRecordSetsTheLengthSizeAndParameterSets) {
  FlvSplitter splitter;
  // Before any record the NAL length size is 4 and there is no configuration.
  EXPECT_EQ(splitter.NalLengthSize(), 4);
  EXPECT_FALSE(splitter.Config());
  Bytes record = Record({kSps}, {kPps});
  // The low two bits of byte 4 hold the length size minus one. 0xFD has 01 there, so NALs get
  // 2-byte lengths.
  record[4] = 0xFD;
  splitter.ReadConfig(record);
  EXPECT_EQ(splitter.NalLengthSize(), 2);
  EXPECT_EQ(splitter.Config(), AnnexB({kSps, kPps}));
}

TEST(FlvSplitterTest, NothingHappensBeforeThirteenBytesAndAnythingButFlvIsRefused) {
  Bytes stream = FlvStream(PictureTag(false, {kSlice}));
  stream[2] = 'W';  // "FLW"
  FlvSplitter splitter;
  int units = 0;
  const auto count = [&](Bytes, bool) { ++units; };
  // The first 12 bytes are held without a check. The 13th byte completes the 9-byte header plus
  // the 4 bytes after it, and that triggers the signature check.
  splitter.Push(std::span<const uint8_t>(stream).first(12), count);
  try {
    splitter.Push(std::span<const uint8_t>(stream).subspan(12, 1), count);
    ADD_FAILURE() << "no error at the 13th byte";
  } catch (const FlvFormatError& e) {
    EXPECT_EQ(std::string(e.what()), "not an FLV stream");
  }
  // Refused for good, even when the rest would be fine.
  const Bytes valid = FlvStream(PictureTag(false, {kSlice}));
  // A refused splitter stays refused: a valid stream still throws, and no unit was ever delivered.
  EXPECT_THROW(splitter.Push(valid, count), FlvFormatError);
  EXPECT_EQ(units, 0);
}

TEST(FlvSplitterTest, AThrowingCallbackNeverGetsAUnitTwice) {
  const Bytes stream = FlvStream(Cat({PictureTag(false, {kSlice}), PictureTag(true, {kIdr})}));
  FlvSplitter splitter;
  std::vector<Unit> units;
  const auto collect = [&](Bytes unit, bool key) {
    units.emplace_back(std::move(unit), key);
    // The first unit is stored before the throw ends Push. The empty Push that follows must
    // deliver only the key frame, never the first slice again.
    if (units.size() == 1) throw std::runtime_error("consumer failed");
  };
  EXPECT_THROW(splitter.Push(stream, collect), std::runtime_error);
  splitter.Push({}, collect);
  const std::vector<Unit> want{{AnnexB({kSlice}), false}, {AnnexB({kIdr}), true}};
  EXPECT_EQ(units, want);
}

TEST(FlvSplitterTest, ATagLargerThanTheBufferGrowsIt) {
  // A 300'000-byte NAL is far larger than any chunk of at most 65536 bytes, so the tag must be
  // assembled across several pushes drawn from a fixed seed.
  const Bytes big(300'000, 0x41);
  const Bytes stream = FlvStream(Cat({PictureTag(false, {big}), PictureTag(false, {kSlice})}));
  std::mt19937 random(7);
  std::vector<Unit> chunked;
  FlvSplitter splitter;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min<std::size_t>(1 + random() % 65536, stream.size() - at);
    splitter.Push(std::span<const uint8_t>(stream).subspan(at, n),
                  [&](Bytes unit, bool key) { chunked.emplace_back(std::move(unit), key); });
    at += n;
  }
  const std::vector<Unit> want{{AnnexB({big}), false}, {AnnexB({kSlice}), false}};
  EXPECT_EQ(chunked, want);
}

}  // namespace
}  // namespace brenic::engine::output
