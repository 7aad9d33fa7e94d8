// The health document with and without a running frame clock.
#include "host/health_document.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/tick_handler.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// Only some figures are filled and Clock stays unset, so every clock-derived figure must come out
// empty: measuredTicks 0, renderMsP99 0.0, gpuMem four -1 values and stall null.
TEST(HealthDocumentTest, KeysInOrderAndNoClock) {
  HealthFigures figures;
  figures.Fps = Rational{30000, 1001};
  figures.Ticks = 12;
  figures.GpuMsP99 = 1.005;
  figures.Cpu = 12.5;
  figures.MemMB = WorkingSetMiB();
  EXPECT_GT(figures.MemMB, 0);
  const json::object doc = HealthJson(figures);
  std::vector<std::string> keys;
  for (const auto& member : doc) keys.emplace_back(member.key());
  // The expected key list fixes the document's member order as well as its contents, so adding or
  // reordering a key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"fps", "ticks", "measuredTicks", "missed", "renderMsP50", "renderMsP99",
                                            "intervalMsP99", "gpuMsP99", "renderAllocBytes", "cpu", "cpuSystem",
                                            "stepDown", "audioLateBlocks", "gc", "memMB", "gpuMem", "stall"}));
  // 30000/1001 is about 29.97003, so fps is rounded to two places before it is written; gpuMsP99
  // below shows the same rounding.
  EXPECT_EQ(doc.at("fps"), 29.97);
  EXPECT_EQ(doc.at("ticks"), 12);
  EXPECT_EQ(doc.at("measuredTicks"), 0);
  EXPECT_EQ(doc.at("renderMsP99"), 0.0);
  EXPECT_EQ(doc.at("gpuMsP99"), 1.0);  // the double nearest 1.005 lies below it
  EXPECT_EQ(doc.at("gc"), 0);
  EXPECT_EQ(doc.at("gpuMem"), "(-1, -1, -1, -1)");
  EXPECT_TRUE(doc.at("stall").is_null());
}

// The count is atomic because OnTick runs on the clock's thread while the test thread reads it.
struct CountingHandler final : ITickHandler {
  std::atomic<int64_t> ticks{0};
  void OnTick(const TickInfo&) override { ticks.fetch_add(1); }
  std::optional<std::string> DescribeLastTick() override { return std::nullopt; }
  void KeepAlive() override {}
};

TEST(HealthDocumentTest, ARunningClockIsReadWithoutStoppingIt) {
  auto handler = std::make_shared<CountingHandler>();
  FrameClock clock(Rational{100, 1}, handler);
  clock.Start();
  HealthFigures figures;
  figures.Clock = &clock;
  // At most 1000 passes, 5 ms apart, until 20 ticks at 100 per second have passed; each pass
  // builds the document from the live clock.
  for (int i = 0; i < 1000 && handler->ticks.load() < 20; ++i) {
    figures.Ticks = handler->ticks.load();
    const json::object doc = HealthJson(figures);  // read while the clock runs (TSan)
    EXPECT_GE(doc.at("renderMsP99").as_double(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Dispose stops the clock before the final count is checked.
  clock.Dispose();
  EXPECT_GE(handler->ticks.load(), 20);
}

}  // namespace
}  // namespace brenic::engine::host
