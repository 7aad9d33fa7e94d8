/*
 * Measures allocations per phase as differences of the thread's running byte total. It stores up
 * to 16 finished samples, which other threads read through a counter with release/acquire
 * ordering.
 */
#include "render/alloc_probe.h"

#include "platform/base/alloc_counter.h"

namespace brenic::engine::render {

// The first mark is taken here, so the first Charge covers everything allocated since
// construction.
AllocProbe::Tally::Tally(bool on) : on_(on), mark_(on ? platform::ThreadAllocatedBytes() : 0) {}

void AllocProbe::Tally::Charge(Phase phase) {
  if (!on_) return;
  const uint64_t now = platform::ThreadAllocatedBytes();
  // For example, mark 1000 and now 1400 add 400 bytes to the phase; the mark moves to 1400, so no
  // byte is counted twice.
  bytes_[static_cast<size_t>(phase)] += now - mark_;
  mark_ = now;
}

bool AllocProbe::Wants(int64_t n, int64_t warm_up) const {
  return on_ && n >= warm_up && recorded_.load(std::memory_order_relaxed) < kSamples;
}

// Only the render thread writes, so the relaxed load is enough. The sample is stored before the
// release of i + 1, so a reader seeing that count sees the whole sample.
void AllocProbe::Record(const Sample& sample) {
  const int i = recorded_.load(std::memory_order_relaxed);
  if (!on_ || i >= kSamples) return;
  samples_[static_cast<size_t>(i)] = sample;
  recorded_.store(i + 1, std::memory_order_release);
}

const char* AllocProbe::PhaseName(Phase phase) {
  static constexpr const char* kNames[] = {"inputs",     "status events", "switcher",  "render",
                                           "programTap", "feedTaps",      "statistics"};
  // Indexed by Phase, so the names must stay in the enum's order; kPhases itself has no entry.
  return kNames[static_cast<size_t>(phase)];
}

std::vector<std::string> AllocProbe::Lines() const {
  if (!on_) return {};
  if (!platform::AllocCounterLinked()) return {"alloc probe: allocations are not counted in this build"};
  const int count = Recorded();
  if (count == 0) return {"alloc probe: no tick after warm-up"};
  std::vector<std::string> lines;
  // One line per phase with the samples across, so column i of every line belongs to the same
  // tick.
  for (int p = 0; p < kPhases; ++p) {
    std::string line = std::string("alloc probe ") + PhaseName(static_cast<Phase>(p)) + " (bytes per tick):";
    for (int i = 0; i < count; ++i) line += " " + std::to_string(At(i)[static_cast<size_t>(p)]);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace brenic::engine::render
