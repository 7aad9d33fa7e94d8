#include "output/encoder/ts_chunker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "output/encoder/tests/encoder_harness.h"

namespace brenic::engine::output::ffmpeg {
namespace {

// Crafted packets; the letter in the last byte names the packet in the expectations.
std::vector<uint8_t> Packet(int pid, bool random_access, char name) {
  std::vector<uint8_t> p(188, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
  p[2] = static_cast<uint8_t>(pid & 0xFF);
  p[3] = 0x30;  // adaptation field + payload
  p[4] = 7;
  p[5] = random_access ? 0x40 : 0x00;
  p[187] = static_cast<uint8_t>(name);
  return p;
}

std::vector<uint8_t> Stream(const std::string& names) {
  std::vector<uint8_t> s;
  for (char c : names) {
    std::vector<uint8_t> p;
    switch (c) {
      case 'S': p = Packet(0x11, false, c); break;    // SDT
      case 'P': p = Packet(0, false, c); break;       // PAT
      case 'M': p = Packet(0x1000, false, c); break;  // PMT
      case 'K': p = Packet(0x100, true, c); break;    // keyframe
      case 'V': p = Packet(0x100, false, c); break;   // other video
      case 'A': p = Packet(0x101, true, c); break;    // audio, random access set too
    }
    s.insert(s.end(), p.begin(), p.end());
  }
  return s;
}

// "SPM|*KV" : chunk names, '*' marking key chunks.
std::string Describe(const std::vector<EncoderChunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    if (!out.empty()) out += '|';
    if (c.Key) out += '*';
    for (size_t p = 187; p < c.Size(); p += 188) out += static_cast<char>((*c.Bytes)[p]);
  }
  return out;
}

TEST(TsChunkerTest, CutsBeforeKeyframesAndAtMostTwoTablesBeforeThem) {
  struct Case {
    std::vector<std::string> reads;  // packet names per read; '~' splits a packet across reads
    std::string chunks;
  };
  const Case cases[] = {
      {{"PMKVA"}, "*PMKVA"},
      {{"SPMKV"}, "S|*PMKV"},                 // the SDT stays behind
      {{"PPMKV"}, "P|*PMKV"},                 // a third table stays behind
      {{"KVVKVA"}, "*KVV|*KVA"},              // two keys in one read
      {{"KV", "VV"}, "*KV|VV"},               // the flag drops after a read
      {{"VPM", "KV"}, "VPM|*KV"},             // tables end a read, the key starts the next
      {{"VA", "MKV"}, "VA|*MKV"},
      {{"AVA"}, "AVA"},                       // audio's random-access bit is no keyframe
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks);
    TsChunker chunker;
    std::vector<EncoderChunk> out;
    for (const std::string& r : c.reads) {
      chunker.Feed(Stream(r), [&](EncoderChunk ch) { out.push_back(std::move(ch)); });
    }
    EXPECT_EQ(Describe(out), c.chunks);
  }
}

TEST(TsChunkerTest, PartialPacketWaitsForTheNextRead) {
  const std::vector<uint8_t> s = Stream("VVKV");
  TsChunker chunker;
  std::vector<EncoderChunk> out;
  auto emit = [&](EncoderChunk ch) { out.push_back(std::move(ch)); };
  chunker.Feed(std::span(s).first(188 + 100), emit);
  EXPECT_EQ(Describe(out), "V");
  chunker.Feed(std::span(s).subspan(288, 188 + 10), emit);  // completes V, starts K
  EXPECT_EQ(Describe(out), "V|V");
  chunker.Feed(std::span(s).subspan(486), emit);
  EXPECT_EQ(Describe(out), "V|V|*KV");
}

// A real ffmpeg stream in random read sizes: nothing lost or reordered, whole packets, one key
// chunk per keyframe, each starting right.
TEST(TsChunkerTest, RealStreamSurvivesAnyReadSplit) {
  TempDir tmp;
  const std::string ts = tmp / "in.ts";
  testing::Shell("ffmpeg -v error -f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine -t 10 -c:v libx264 "
                 "-preset ultrafast -g 30 -bf 0 -c:a aac -f mpegts -muxdelay 0 -mpegts_flags +resend_headers "
                 "-pat_period 0.2 " + ts);
  const std::string text = ReadFile(ts);
  const std::vector<uint8_t> input(text.begin(), text.end());
  ASSERT_GT(input.size(), 100u * 188);
  size_t key_packets = 0;
  for (size_t p = 0; p + 188 <= input.size(); p += 188) key_packets += TsChunker::IsKey(input.data() + p);
  ASSERT_GE(key_packets, 10u);

  std::mt19937 random(15);
  for (int round = 0; round < 20; ++round) {
    TsChunker chunker;
    std::vector<EncoderChunk> out;
    std::uniform_int_distribution<size_t> size(1, round % 2 ? 188 * 3 : TsChunker::kBufferBytes);
    size_t at = 0;
    int64_t starts_out = 0;  // video frame starts in the chunks handed out so far
    while (at < input.size()) {
      const size_t n = std::min(size(random), input.size() - at);
      chunker.Feed(std::span(input).subspan(at, n), [&](EncoderChunk ch) {
        for (size_t p = 0; p < ch.Size(); p += 188) starts_out += TsChunker::IsVideoStart(ch.Bytes->data() + p);
        out.push_back(std::move(ch));
      });
      at += n;
      ASSERT_EQ(chunker.VideoStarts(), starts_out);  // counted once handed out, never before
    }
    EXPECT_EQ(chunker.VideoStarts(), 300);  // 10 s at 30 fps: one start per frame
    std::vector<uint8_t> joined;
    size_t key_chunks = 0;
    for (const auto& c : out) {
      ASSERT_EQ(c.Size() % 188, 0u);
      if (c.Key) {
        ++key_chunks;
        EXPECT_TRUE(testing::KeyChunkStartsRight(c));
      }
      joined.insert(joined.end(), c.Bytes->begin(), c.Bytes->end());
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(input.begin(), input.begin() + input.size() / 188 * 188));
    EXPECT_EQ(key_chunks, key_packets);
  }
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
