// The streaming thread in virtual time: the 30 Hz grid, the consumer's beat, and which picture a
// sample carries.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "output/vcam/vcam_section.h"
#include "output/vcam/vcam_writer.h"
#include "vcam-module/com_ptr.h"
#include "vcam-module/media_source.h"
#include "vcam-module/stream_core.h"
#include "vcam-module/tests/module_test_util.h"

namespace brenic::vcam::module {
namespace {

using testing::TakeEvent;
using testing::Token;
using testing::VirtualClock;
using testing::VirtualOptions;

constexpr int64_t kPeriod = StreamCore::kPeriodNs;

class StreamPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    MediaSource* made = nullptr;
    ASSERT_EQ(MediaSource::Create(virtual_.Options, &made), kOk);
    source_.Reset(made);
    ASSERT_EQ(source_->SetCurrentType(3), kOk);  // 640x360
    ASSERT_EQ(source_->Start(1), kOk);
    VcamEvent announced = TakeEvent(source_.Get());
    void* stream = nullptr;
    ASSERT_EQ(announced.Object->QueryInterface(kIidMediaStream, &stream), kOk);
    announced.Object->Release();
    stream_.Reset(static_cast<IMediaStream*>(stream));
    clock_ = virtual_.Clock;
  }
  void TearDown() override { source_->Shutdown(); }

  // The next sample event's sample (other events skipped).
  ComPtr<ISample> NextSample() {
    for (;;) {
      VcamEvent event = TakeEvent(stream_.Get());
      if (event.Type == kEventMediaSample) return ComPtr<ISample>(static_cast<ISample*>(event.Object));
      if (event.Object) event.Object->Release();
      if (event.Type == 0) return {};
    }
  }
  // Delivery times in ns of count samples requested at once.
  std::vector<int64_t> Deliver(int count) {
    for (int i = 0; i < count; ++i) EXPECT_EQ(stream_->RequestSample(nullptr), kOk);
    std::vector<int64_t> times;
    for (int i = 0; i < count; ++i) {
      ComPtr<ISample> sample = NextSample();
      if (!sample) break;
      EXPECT_EQ(sample->Duration(), 333'333);
      times.push_back(sample->Time() * 100);
    }
    return times;
  }

  VirtualOptions virtual_;
  VirtualClock* clock_ = nullptr;
  ComPtr<IMediaSource> source_;
  ComPtr<IMediaStream> stream_;
};

// Sample times are 100-ns units, so each expected ns time is compared at that grain.
void ExpectGrid(const std::vector<int64_t>& times, int64_t first) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i] / 100, (first + static_cast<int64_t>(i) * kPeriod) / 100) << "sample " << i;
  }
}

TEST_F(StreamPacing, RequestsAtOnceAreAnsweredOnePeriodApart) {
  const int64_t start = clock_->Now();
  const auto times = Deliver(5);
  ASSERT_EQ(times.size(), 5u);
  ExpectGrid(times, start);
}

TEST_F(StreamPacing, AGapLongerThanAPeriodRestartsTheGridAtOnce) {
  const int64_t start = clock_->Now();
  ASSERT_EQ(Deliver(2).size(), 2u);  // next deadline: start + 2 periods
  clock_->Advance(100'000'000);
  const int64_t resumed = clock_->Now();
  ASSERT_GT(resumed - (start + 2 * kPeriod), kPeriod);
  ExpectGrid(Deliver(3), resumed);
}

TEST_F(StreamPacing, ALateRequestWithinAPeriodKeepsThePhase) {
  const int64_t start = clock_->Now();
  ASSERT_EQ(Deliver(1).size(), 1u);  // next deadline: start + 1 period
  clock_->Advance(kPeriod + 20'000'000);  // 20 ms late for it
  const auto times = Deliver(2);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0] / 100, (start + kPeriod + 20'000'000) / 100);  // at once
  EXPECT_EQ(times[1] / 100, (start + 2 * kPeriod) / 100);            // back on the grid
}

TEST_F(StreamPacing, WithoutRequestsTheBeatIsRewrittenAtLeastOnceASecond) {
  auto opened = VcamSection::Open(virtual_.Options.SectionName);
  ASSERT_EQ(opened.Status, VcamOpenStatus::Opened) << opened.Message;
  VcamHeader& header = opened.Section.Header();
  const int64_t start = clock_->Now();
  clock_->SetIdleStep(1'000'000'000);
  for (int polls = 0; clock_->Now() < start + 10'000'000'000; ++polls) {
    ASSERT_LT(polls, 100'000) << "virtual time stopped";
    const int64_t beat = Shared(header.ConsumerBeat).load();
    const int64_t now = clock_->Now();
    ASSERT_LE(now - beat, 1'000'000'000);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_LE(clock_->LongestWaitMs(), 1000);
}

// What a sample carries, by the engine's beat and the frame's size.
TEST_F(StreamPacing, ASampleCarriesTheFrameOnlyWhileTheEngineIsFreshAndTheSizeMatches) {
  auto opened = VcamSection::Open(virtual_.Options.SectionName);
  ASSERT_EQ(opened.Status, VcamOpenStatus::Opened) << opened.Message;
  static int64_t beat = 0;
  struct Case {
    const char* Name;
    int64_t Age;  // ns between the engine's beat and delivery
    uint32_t Width, Height;
    bool Frame;
  };
  const Case cases[] = {
      {"fresh", 0, 640, 360, true},
      {"exactly one second old", 1'000'000'000, 640, 360, true},
      {"one second and 1 ns old", 1'000'000'001, 640, 360, false},
      {"another size", 0, 1280, 720, false},
  };
  std::vector<uint8_t> luma(1280 * 720, 50), chroma(1280 * 360, 90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    beat = clock_->Now() - c.Age;
    ASSERT_TRUE(VcamWriter::Write(opened.Section, luma.data(), c.Width, chroma.data(), c.Width, c.Width, c.Height,
                                  [] { return beat; }));
    // Another writer at the other slot too, so the reader cannot find an older match.
    ASSERT_TRUE(VcamWriter::Write(opened.Section, luma.data(), c.Width, chroma.data(), c.Width, c.Width, c.Height,
                                  [] { return beat; }));
    const int64_t due = clock_->Now() + kPeriod;  // grid: requests from here on come late or on time
    ASSERT_EQ(stream_->RequestSample(nullptr), kOk);
    ComPtr<ISample> sample = NextSample();
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->Length(), 640u * 360 * 3 / 2);
    EXPECT_EQ(sample->Data()[0], c.Frame ? 50 : 22);
    EXPECT_EQ(sample->Data()[640 * 360], c.Frame ? 90 : 130);
    EXPECT_EQ(sample->Time(), clock_->Now() / 100) << "the sample time is the delivery time";
    clock_->Advance(due - clock_->Now() + 2 * kPeriod);
  }
}

}  // namespace
}  // namespace brenic::vcam::module
