// Two processes on one camera memory: a writer program (the engine's side) alternates 1080p,
// 720p and 360p frames as fast as it can while this process reads as the camera module does.
// No accepted frame may be torn: every byte of a frame holds the writer's one value. A reader
// that skips the second counter check must find torn frames, so the test can see them.
// Not for ThreadSanitizer, which cannot see across processes; 3 s, or BRENIC_VCAM_STRESS_SECONDS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "output/vcam/tests/vcam_test_util.h"
#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_reader.h"
#include "platform/base/tests/beside_test_program.h"
#include "platform/process/child_process.h"

namespace brenic::vcam {
namespace {

const uint32_t kSizes[3][2] = {{1920, 1080}, {1280, 720}, {640, 360}};

bool OneValue(const std::vector<uint8_t>& frame, std::size_t bytes) {
  for (std::size_t i = 1; i < bytes; ++i) {
    if (frame[i] != frame[0]) return false;
  }
  return true;
}

// The reader without the check after the copy: what the counter's second read prevents.
bool ReadWithoutRecheck(VcamSection& section, uint32_t w, uint32_t h, uint8_t* out) {
  VcamHeader& header = section.Header();
  const uint32_t slot = Shared(header.LatestSlot).load() & 1;
  if (Shared(header.SlotSeq[slot]).load() & 1) return false;
  if (Shared(header.SlotWidth[slot]).load() != w || Shared(header.SlotHeight[slot]).load() != h) return false;
  std::memcpy(out, section.Slot(slot), Nv12Bytes(w, h));
  return true;
}

TEST(VcamStressTest, AReaderInAnotherProcessNeverAcceptsATornFrame) {
  const char* env = std::getenv("BRENIC_VCAM_STRESS_SECONDS");
  const int64_t seconds = env ? std::max(1, std::atoi(env)) : 3;
  testing::ScopedName name;
  auto created = VcamSection::Create(name);
  ASSERT_EQ(created.Status, VcamOpenStatus::Opened) << created.Message;
  VcamSection& section = created.Section;
  platform::SpawnOptions options;
  options.feed_stdin = true;
  auto writer = platform::ChildProcess::Spawn(BRENIC_VCAM_STRESS_WRITER, {name.Get()}, options);
  platform::UniqueFd writer_out = writer->TakeStdout();

  std::vector<uint8_t> frame(kSlotBytes);
  struct Counts {
    int64_t accepted = 0, torn = 0, placeholders = 0;
  };
  // Reads until the deadline or the given number of torn frames; the size the camera streams
  // changes every few reads.
  const auto run = [&](const std::function<bool(uint32_t, uint32_t)>& read, int64_t until_ns, int64_t max_torn) {
    Counts counts;
    for (uint64_t n = 0; VcamBeat::Now() < until_ns && counts.torn < max_torn; ++n) {
      const auto [w, h] = kSizes[(n / 8) % 3];
      if (!read(w, h)) {
        ++counts.placeholders;
      } else if (++counts.accepted; !OneValue(frame, Nv12Bytes(w, h))) {
        ++counts.torn;
      }
    }
    return counts;
  };

  // The writer's first frame first (bounded), so the run measures reading, not its start-up.
  const int64_t start_by = VcamBeat::Now() + 30'000'000'000;
  while (Shared(section.Header().ProducerBeat).load() == 0 && VcamBeat::Now() < start_by) ::usleep(1000);
  ASSERT_NE(Shared(section.Header().ProducerBeat).load(), 0) << "the writer never wrote";

  int64_t retries = 0;
  const int64_t began = VcamBeat::Now();
  const Counts real = run(
      [&](uint32_t w, uint32_t h) {
        VcamReader::Trace trace;
        const bool ok = VcamReader::Read(section, w, h, frame.data(), VcamBeat::Now, &trace) == VcamReadStatus::Frame;
        retries += trace.Tries > 1 ? trace.Tries - 1 : 0;
        return ok;
      },
      began + seconds * 1'000'000'000, 1);
  const double elapsed = static_cast<double>(VcamBeat::Now() - began) / 1e9;
  // The same writer against the reader without its second check: torn frames must show, or
  // this test could not see them. Bounded; it stops at the tenth.
  const Counts naive = run([&](uint32_t w, uint32_t h) { return ReadWithoutRecheck(section, w, h, frame.data()); },
                           VcamBeat::Now() + 30'000'000'000, 10);

  writer->CloseStdin();
  const auto code = writer->WaitExit(30000);
  char written[32] = {};
  const ssize_t n = ::read(writer_out.Get(), written, sizeof written - 1);
  std::printf("vcam stress: %.1f s: %.0f frames/s accepted, %.0f placeholders/s, %.0f retries/s; writer wrote %s"
              " frames; without the recheck %lld torn of %lld accepted\n",
              elapsed, real.accepted / elapsed, real.placeholders / elapsed, retries / elapsed,
              n > 0 ? std::string(written, std::strcspn(written, "\n")).c_str() : "?",
              static_cast<long long>(naive.torn), static_cast<long long>(naive.accepted));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(real.torn, 0) << "of " << real.accepted << " accepted frames";
  EXPECT_GT(real.accepted, 0);
  EXPECT_GT(naive.torn, 0) << "of " << naive.accepted;
}

}  // namespace
}  // namespace brenic::vcam
