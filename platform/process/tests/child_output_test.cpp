/*
 * Runs real children through ChildProcess::Spawn to check the frame reader, the float chunker and
 * the stderr collector. It covers whole frames until EOF and a cancelled wait, floats handed out
 * across split reads, and both caps of the collector on scripted stderr.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.h"
#include "platform/process/f32_chunker.h"
#include "platform/process/raw_frame_reader.h"
#include "platform/process/stderr_collector.h"

namespace brenic::platform {
namespace {

TEST(RawFrameReaderTest, WholeFramesThenTheEndDropsAPartialOne) {
  // 2.5 frames of 100000 bytes, more than a default pipe holds per frame.
  auto child = ChildProcess::Spawn("/bin/sh", {"-c", "head -c 250000 /dev/zero | tr '\\0' f"});
  RawFrameReader reader(child->TakeStdout());
  std::vector<uint8_t> frame(100000);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(reader.ReadFrame(frame, {}), IoStatus::Done) << i;
    EXPECT_EQ(frame.front(), 'f');
    EXPECT_EQ(frame.back(), 'f');
  }
  EXPECT_EQ(reader.ReadFrame(frame, {}), IoStatus::Closed);
  // 250000 bytes are two frames of 100000 plus 50000 left over, which the third call reports as
  // Partial with Closed.
  EXPECT_EQ(reader.Partial(), 50000u);
  // ReadFrame clears Partial on entry, so reading again at EOF reports 0.
  EXPECT_EQ(reader.ReadFrame(frame, {}), IoStatus::Closed);
  EXPECT_EQ(reader.Partial(), 0u);
  EXPECT_EQ(child->WaitExit(-1), 0);
}

TEST(RawFrameReaderTest, CancelEndsAWaitOnASilentChild) {
  auto child = ChildProcess::Spawn("/bin/sleep", {"100"});
  RawFrameReader reader(child->TakeStdout());
  EXPECT_TRUE(reader.SetPipeBytes(1 << 20));
  CancelSource stop;
  // sleep writes nothing, so the read finds the pipe empty and only the cancel can end the wait.
  std::thread canceller([&] { stop.Cancel(); });
  std::vector<uint8_t> frame(16);
  EXPECT_EQ(reader.ReadFrame(frame, {&stop}), IoStatus::Cancelled);
  canceller.join();
  // A default reader has no descriptor: ReadFrame sets EBADF and fails.
  EXPECT_EQ(RawFrameReader().ReadFrame(frame, {}), IoStatus::Failed);
}

TEST(F32ChunkerTest, HandsOutWholeFramesAndKeepsTheRest) {
  F32Chunker chunker;
  const float samples[] = {0.5f, -0.25f, 1.0f, -1.0f, 0.125f, 2.0f};
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
  // Reads of 7, 9 and 8 bytes: a frame split inside a sample, then one ending exactly.
  struct Step {
    size_t bytes;
    std::vector<float> out;
    size_t pending;
  };
  // The 7 bytes stay pending as less than one frame; 9 more make 16, which is two frames of two
  // floats. The last 8 bytes give one more frame.
  const Step steps[] = {{7, {}, 7}, {9, {0.5f, -0.25f, 1.0f, -1.0f}, 0}, {8, {0.125f, 2.0f}, 0}};
  size_t offset = 0;
  for (const Step& step : steps) {
    std::span<uint8_t> space = chunker.Space();
    EXPECT_EQ(space.size(), F32Chunker::kChunkBytes - chunker.Pending());
    std::memcpy(space.data(), bytes + offset, step.bytes);
    offset += step.bytes;
    const std::span<const float> out = chunker.Commit(step.bytes);
    EXPECT_EQ(std::vector<float>(out.begin(), out.end()), step.out) << step.bytes;
    EXPECT_EQ(chunker.Pending(), step.pending);
  }
  // A full chunk is 960 frames.
  std::memset(chunker.Space().data(), 0, F32Chunker::kChunkBytes);
  // A full chunk of 960 frames of two floats each gives 1920 floats.
  EXPECT_EQ(chunker.Commit(F32Chunker::kChunkBytes).size(), 1920u);
}

std::string CollectFrom(StderrCollector& collector, const std::string& script) {
  auto child = ChildProcess::Spawn("/bin/sh", {"-c", script}, {.capture_stdout = false});
  collector.Start(child->TakeStderr(), "media-err-test");
  EXPECT_EQ(child->WaitExit(-1), 0);
  // Joined only after WaitExit, once the pipe's EOF has come.
  EXPECT_TRUE(collector.Join(std::chrono::seconds(60)));
  return collector.Text();
}

// 50 lines "line NN" padded to 100 bytes with the newline: 5000 bytes of stderr.
const std::string kFiftyLines = "i=10; while [ $i -lt 60 ]; do printf 'line %s %091d\\n' $i 0 >&2; i=$((i+1)); done";

TEST(StderrCollectorTest, KeepFirstStopsGrowingPastTheLimit) {
  int seen = 0;
  StderrCollector collector(StderrCollector::Keep::First, 2000, [&](const std::string&) { ++seen; });
  const std::string text = CollectFrom(collector, kFiftyLines);
  // Each line is 100 bytes and is added only while the text is under 2000, so 20 lines are kept
  // while the observer still sees all 50.
  EXPECT_GE(text.size(), 2000u);
  EXPECT_LE(text.size(), 2100u);
  EXPECT_EQ(text.rfind("line 10 ", 0), 0u);
  EXPECT_EQ(seen, 50);
}

TEST(StderrCollectorTest, KeepLastHoldsTheNewestWholeLines) {
  StderrCollector collector(StderrCollector::Keep::Last, 4000);
  const std::string text = CollectFrom(collector, kFiftyLines + "; echo 'final error' >&2");
  // 5000 bytes plus the 12-byte final line make 5012; eleven 100-byte lines drop from the front,
  // leaving 39 lines and "final error\n", 3912 bytes.
  EXPECT_LE(text.size(), 4000u);
  EXPECT_GE(text.size(), 3900u);
  EXPECT_EQ(text.rfind("line ", 0), 0u) << text.substr(0, 20);  // starts at a line start
  EXPECT_NE(text.find("final error\n"), std::string::npos);
  EXPECT_EQ(text.size() - text.rfind("final error\n"), 12u);
}

TEST(StderrCollectorTest, KeepLastCutsAnOverlongLineAtACharacter) {
  StderrCollector collector(StderrCollector::Keep::Last, 10);
  // "é" is two bytes: a cut at the limit would land inside one.
  const std::string text = CollectFrom(collector, "printf 'short\\n' >&2; printf 'ééééééééé\\n' >&2");
  EXPECT_EQ(text, "éééé\n");
}

}  // namespace
}  // namespace brenic::platform
