// The seqlock in one process, the writer stepped through Begin and Finish and the reader's tries
// traced; the clock is injected.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "output/vcam/tests/vcam_test_util.h"
#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_reader.h"
#include "output/vcam/vcam_request.h"
#include "output/vcam/vcam_writer.h"

namespace brenic::vcam {
namespace {

// Fake clock read through FakeNow by the writer, the reader and the beats; tests move it to cross
// the freshness bounds.
int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

class VcamSeqlockTest : public ::testing::Test {
 protected:
  // The module's mapping (module_) reads and the engine's mapping (engine_) writes one object. The
  // size-order test calls SetUp again after Remove to get a fresh object.
  void SetUp() override {
    // A large positive start keeps every written beat nonzero, since a beat of 0 counts as
    // missing.
    g_now = 1'000'000'000'000;
    auto created = VcamSection::Create(name_);
    ASSERT_EQ(created.Status, VcamOpenStatus::Opened) << created.Message;
    module_ = std::move(created.Section);
    auto opened = VcamSection::Open(name_);
    ASSERT_EQ(opened.Status, VcamOpenStatus::Opened) << opened.Message;
    engine_ = std::move(opened.Section);
  }

  // A whole w x h frame of one value, packed.
  void WriteFrame(uint32_t w, uint32_t h, uint8_t value) {
    // Packed NV12: row pitch equals width, and chroma is half the luma size.
    const std::vector<uint8_t> luma(std::size_t{w} * h, value), chroma(std::size_t{w} * h / 2, value);
    ASSERT_TRUE(VcamWriter::Write(engine_, luma.data(), w, chroma.data(), w, w, h, FakeNow));
  }
  VcamReadStatus ReadFrame(uint32_t w, uint32_t h, VcamReader::Trace* trace = nullptr) {
    // The buffer is zeroed first, so OutIs passes only if Read actually filled it.
    out_.assign(Nv12Bytes(w, h), 0);
    return VcamReader::Read(module_, w, h, out_.data(), FakeNow, trace);
  }
  bool OutIs(uint8_t value) const {
    for (uint8_t b : out_) {
      if (b != value) return false;
    }
    // An empty buffer fails, so an unread frame can never pass vacuously.
    return !out_.empty();
  }
  VcamHeader& Header() { return engine_.Header(); }

  testing::ScopedName name_;
  VcamSection module_, engine_;
  std::vector<uint8_t> out_;
};

TEST_F(VcamSeqlockTest, AFrameGoesToTheOtherSlotAndIsPublishedWhenWhole) {
  // With LatestSlot at 1, Begin must take the other slot, 0, and make its counter odd. The reader
  // still says Stale because no producer beat was written yet.
  Shared(Header().LatestSlot).store(1);
  const auto target = VcamWriter::Begin(engine_, 640, 360);
  ASSERT_EQ(target, 0u);
  EXPECT_EQ(Header().SlotSeq[0], 1u);  // odd while written
  EXPECT_EQ(ReadFrame(640, 360), VcamReadStatus::Stale);  // nothing published yet
  // Finish makes the counter even again (2), publishes slot 0 with its size, beat and pid. The
  // next Begin then targets slot 1.
  VcamWriter::Finish(engine_, *target, 640, 360, true, FakeNow);
  EXPECT_EQ(Header().SlotSeq[0], 2u);
  EXPECT_EQ(Header().LatestSlot, 0u);
  EXPECT_EQ(Header().SlotWidth[0], 640u);
  EXPECT_EQ(Header().SlotHeight[0], 360u);
  EXPECT_EQ(Header().ProducerBeat, g_now);
  EXPECT_EQ(Header().ProducerPid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(VcamWriter::Begin(engine_, 640, 360), 1u);
}

TEST_F(VcamSeqlockTest, AFailedCopyLeavesTheCounterEvenAndPublishesNothing) {
  // A fresh header has LatestSlot 0, so this first frame goes to slot 1.
  WriteFrame(640, 360, 7);  // slot 1
  const int64_t published = Header().ProducerBeat;
  g_now += 1000;
  const auto target = VcamWriter::Begin(engine_, 640, 360);
  ASSERT_EQ(target, 0u);
  // A failed copy still ends the write with an even counter. But LatestSlot, the beat and the
  // earlier frame of 7 all stay as they were.
  VcamWriter::Finish(engine_, *target, 640, 360, false, FakeNow);
  EXPECT_EQ(Header().SlotSeq[0], 2u);
  EXPECT_EQ(Header().LatestSlot, 1u);
  EXPECT_EQ(Header().ProducerBeat, published);
  EXPECT_EQ(ReadFrame(640, 360), VcamReadStatus::Frame);
  EXPECT_TRUE(OutIs(7));
}

TEST_F(VcamSeqlockTest, PicturesThatDoNotFitASlotAreSkipped) {
  const std::pair<uint32_t, uint32_t> refused[] = {{1920, 1082}, {3840, 2160}, {0, 0}, {641, 360}, {640, 0}};
  // Each refused size leaves both counters at zero, so Begin rejects it before marking any slot.
  for (auto [w, h] : refused) EXPECT_FALSE(VcamWriter::Begin(engine_, w, h)) << w << "x" << h;
  EXPECT_EQ(Header().SlotSeq[0] + Header().SlotSeq[1], 0u);
  EXPECT_TRUE(VcamWriter::Begin(engine_, 1920, 1080));
}

TEST_F(VcamSeqlockTest, PlanesWithARowPitchArePackedIntoTheSlot) {
  constexpr uint32_t w = 4, h = 2;
  constexpr std::size_t pitch = 8;
  // 4x2 rows in an 8-byte pitch: only the first 4 bytes of each row are copied, giving 8 luma
  // bytes and 4 chroma bytes, 12 in all.
  const uint8_t luma[pitch * h] = {1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0};
  const uint8_t chroma[pitch] = {9, 10, 11, 12, 0, 0, 0, 0};
  ASSERT_TRUE(VcamWriter::Write(engine_, luma, pitch, chroma, pitch, w, h, FakeNow));
  ASSERT_EQ(ReadFrame(w, h), VcamReadStatus::Frame);
  EXPECT_EQ(out_, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(VcamSeqlockTest, ABusyNewestSlotGivesTheOlderOneWhenItsSizeMatches) {
  WriteFrame(640, 360, 1);  // slot 1
  WriteFrame(640, 360, 2);  // slot 0, newest
  // An odd counter marks slot 0 as being written. The reader gives up on it and takes slot 1,
  // because slot 1 holds the same size.
  Shared(Header().SlotSeq[0]).fetch_add(1);  // the newest is being written again
  VcamReader::Trace trace;
  ASSERT_EQ(ReadFrame(640, 360, &trace), VcamReadStatus::Frame);
  EXPECT_TRUE(OutIs(1));
  EXPECT_EQ(trace.Tries, 2);
}

TEST_F(VcamSeqlockTest, TriesGoNewestOlderNewestOlderAndAMismatchAfterTheFirstEndsThem) {
  struct Case {
    const char* what;
    bool newest_busy, older_busy;
    uint32_t newest_w, older_w;
    VcamReadStatus want;
    int tries;
  };
  // Tries go newest, older, newest, older, so busy slots allow 4 tries. A size mismatch after the
  // first try ends the read.
  const Case cases[] = {
      {"both busy", true, true, 640, 640, VcamReadStatus::NoFrame, 4},
      {"newest of another size, older fits", false, false, 1280, 640, VcamReadStatus::Frame, 2},
      {"newest busy, older of another size", true, false, 640, 1280, VcamReadStatus::NoFrame, 2},
      {"both of another size", false, false, 1280, 1280, VcamReadStatus::NoFrame, 2},
      {"newest fits", false, true, 640, 640, VcamReadStatus::Frame, 1},
  };
  for (const Case& c : cases) {
    // Removing the object and calling SetUp again gives each case zeroed counters and empty slots.
    VcamSection::Remove(name_);  // a new object for each case
    SetUp();
    // Height is width*9/16, so 640 gives 360 and 1280 gives 720.
    WriteFrame(c.older_w, c.older_w * 9 / 16, 1);  // slot 1
    WriteFrame(c.newest_w, c.newest_w * 9 / 16, 2);  // slot 0
    if (c.newest_busy) Shared(Header().SlotSeq[0]).fetch_add(1);
    if (c.older_busy) Shared(Header().SlotSeq[1]).fetch_add(1);
    VcamReader::Trace trace;
    EXPECT_EQ(ReadFrame(640, 360, &trace), c.want) << c.what;
    EXPECT_EQ(trace.Tries, c.tries) << c.what;
    for (int i = 0; i < trace.Tries; ++i) EXPECT_EQ(trace.Slots[i], i % 2 == 0 ? 0u : 1u) << c.what << " try " << i;
  }
}

TEST_F(VcamSeqlockTest, AfterTheCameraChangesSizeOldFramesAreRefusedUntilANewOneCame) {
  VcamBeat::Consumer(module_.Header(), 1920, 1080, FakeNow);
  WriteFrame(1920, 1080, 3);
  WriteFrame(1920, 1080, 4);
  ASSERT_EQ(ReadFrame(1920, 1080), VcamReadStatus::Frame);
  VcamBeat::Consumer(module_.Header(), 1280, 720, FakeNow);
  // The engine sees the new request through its own mapping.
  const auto request = VcamRequest::Read(engine_.Header());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Width, 1280);
  // Both slots still hold 1920x1080 frames, so the answer is NoFrame rather than Stale.
  EXPECT_EQ(ReadFrame(1280, 720), VcamReadStatus::NoFrame);
  WriteFrame(1280, 720, 5);
  ASSERT_EQ(ReadFrame(1280, 720), VcamReadStatus::Frame);
  EXPECT_TRUE(OutIs(5));
}

TEST_F(VcamSeqlockTest, AnOldOrMissingProducerBeatGivesThePlaceholder) {
  EXPECT_EQ(ReadFrame(640, 360), VcamReadStatus::Stale);  // beat 0
  WriteFrame(640, 360, 1);
  // A beat exactly kProducerFreshNs old is still fresh; one nanosecond more makes it stale.
  g_now += VcamBeat::kProducerFreshNs;
  EXPECT_EQ(ReadFrame(640, 360), VcamReadStatus::Frame);
  g_now += 1;
  EXPECT_EQ(ReadFrame(640, 360), VcamReadStatus::Stale);
  // Without the magic the reader gives Stale even while the beat is fresh again.
  Shared(Header().Magic).store(0);
  g_now -= 1;
  EXPECT_EQ(ReadFrame(640, 360), VcamReadStatus::Stale);
}

TEST(VcamRequestTest, SizeAndRateAsTheEngineReadsThem) {
  struct Case {
    uint32_t w, h, fps;
    std::optional<VcamRequest> want;
  };
  // Odd sizes round down to even (1921 gives 1920, 3 gives 2). A rate of 0 or above 120 becomes
  // 30. Sizes under 2 or above 1920x1080 give no request.
  const Case cases[] = {
      {1920, 1080, 30, VcamRequest{1920, 1080, 30}}, {1921, 1081, 30, VcamRequest{1920, 1080, 30}},
      {3, 3, 30, VcamRequest{2, 2, 30}},             {640, 360, 0, VcamRequest{640, 360, 30}},
      {640, 360, 240, VcamRequest{640, 360, 30}},    {640, 360, 1, VcamRequest{640, 360, 1}},
      {640, 360, 120, VcamRequest{640, 360, 120}},   {640, 360, 121, VcamRequest{640, 360, 30}},
      {0, 0, 30, std::nullopt},                      {1, 1, 30, std::nullopt},
      {3840, 2160, 30, std::nullopt},                {1922, 1080, 30, std::nullopt},
      {1920, 1082, 30, std::nullopt},                {0xFFFFFFFF, 0xFFFFFFFF, 30, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(VcamRequest::From(c.w, c.h, c.fps), c.want) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(VcamBeatTest, Freshness) {
  constexpr int64_t now = 10'000'000'000;
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t beat;
    bool consumer, producer;
  };
  // The producer stays fresh up to 1 s inclusive, the consumer below 3 s. Zero, negative and
  // future beats are never fresh.
  const Case cases[] = {
      {0, false, false},
      {now, true, true},
      {now - 999'999'999, true, true},
      {now - 1'000'000'000, true, true},
      {now - 1'000'000'001, true, false},
      {now - 2'999'999'999, true, false},
      {now - 3'000'000'000, false, false},
      {now + 1, false, false},  // from the future: stale
      {-5, false, false},
      {min, false, false},
      {std::numeric_limits<int64_t>::max(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VcamBeat::ConsumerFresh(c.beat, now), c.consumer) << c.beat;
    EXPECT_EQ(VcamBeat::ProducerFresh(c.beat, now), c.producer) << c.beat;
  }
  // At the minimum now, a later beat is still refused.
  EXPECT_FALSE(VcamBeat::ConsumerFresh(1, min));
  EXPECT_GT(VcamBeat::Now(), 0);
}

}  // namespace
}  // namespace brenic::vcam
