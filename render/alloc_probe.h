// AllocProbe: the bytes the render thread allocates in each phase of a tick, for the first 16
// ticks from the end of the frame clock's warm-up on (BRENIC_ALLOC_PROBE=1). The figures are the
// counting operator new's per-thread totals, so they are real only in programs that link it (the
// engine program; not sanitizer builds, where the sanitizer owns operator new): Lines says so
// when it is missing. No document reports them; the program prints Lines at shut-down.
// Threads: Wants, Tally and Record on the render thread; Recorded, At and Lines on any thread
// (a sample is published whole, after its figures).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace brenic::engine::render {

class AllocProbe {
 public:
  static constexpr int kSamples = 16;
  // The tick's phases, in order; status events are the handlers raised inside the inputs phase,
  // counted apart from it, so the seven add up to the tick.
  enum Phase { kInputs, kStatusEvents, kSwitcher, kRender, kProgramTap, kOtherTaps, kStatistics, kPhases };
  using Sample = std::array<uint64_t, kPhases>;

  // Splits one tick's allocations into phases: Charge(p) adds to p what the thread allocated
  // since the previous Charge (or since construction). Does nothing when not on.
  class Tally {
   public:
    explicit Tally(bool on);
    bool On() const { return on_; }
    void Charge(Phase phase);
    const Sample& Bytes() const { return bytes_; }

   private:
    bool on_;
    uint64_t mark_ = 0;
    Sample bytes_{};
  };

  explicit AllocProbe(bool on) : on_(on) {}
  bool On() const { return on_; }
  // Tick n is sampled: the probe is on, n is at or past warm_up and fewer than 16 are recorded.
  bool Wants(int64_t n, int64_t warm_up) const;
  void Record(const Sample& sample);
  int Recorded() const { return recorded_.load(std::memory_order_acquire); }
  // Sample i, 0 <= i < Recorded().
  const Sample& At(int i) const { return samples_[static_cast<size_t>(i)]; }
  static const char* PhaseName(Phase phase);

  // Nothing when off. Without the counter: "alloc probe: allocations are not counted in this
  // build". Before the first sample: "alloc probe: no tick after warm-up". Else one line per
  // phase: "alloc probe " + phase + " (bytes per tick):" and each sample's bytes after a space.
  std::vector<std::string> Lines() const;

 private:
  const bool on_;
  std::array<Sample, kSamples> samples_{};
  std::atomic<int> recorded_{0};
};

}  // namespace brenic::engine::render
