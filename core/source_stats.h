// SourceStats: the statistics of one video source. The frame ring changes Received, Dropped,
// Skipped, Acquired, Frozen and Black under its lock (a producer also counts Dropped for a picture
// the ring could not take); VideoSourceBase changes the others from the producer thread
// (Disconnects also from a stopping command thread). Every counter is atomic, so
// Snapshot and the getters may run on any thread without a lock.
//
// Shared by std::shared_ptr between the source and its ring: a consumer may keep the ring (and
// so the statistics) after the source is gone.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/histogram.h"

namespace brenic::engine {

// The ten counters, each read atomically (not all at one instant).
struct SourceStatsSnapshot {
  int64_t Received = 0;
  int64_t Dropped = 0;
  int64_t Skipped = 0;
  int64_t Late = 0;
  int64_t Frozen = 0;
  int64_t Black = 0;
  int64_t Acquired = 0;
  int64_t Disconnects = 0;
  int64_t FormatChanges = 0;
  int64_t Errors = 0;

  bool operator==(const SourceStatsSnapshot&) const = default;
};

class SourceStats {
 public:
  SourceStats() = default;
  SourceStats(const SourceStats&) = delete;
  SourceStats& operator=(const SourceStats&) = delete;

  // Intervals between consecutive frame arrivals, ms. Producer thread writes, anyone reads.
  Histogram Arrival;

  std::atomic<int64_t> Received{0};       // finished frames
  std::atomic<int64_t> Dropped{0};        // unread frames overwritten, or pictures the ring could not take
  std::atomic<int64_t> Skipped{0};        // finished frames the consumer never leased
  std::atomic<int64_t> Late{0};           // arrivals more than 1.5 periods after the previous one
  std::atomic<int64_t> Frozen{0};         // frames identical by sample hash to the previous one
  std::atomic<int64_t> Black{0};          // frames that passed the black test
  std::atomic<int64_t> Acquired{0};       // leases taken by the consumer
  std::atomic<int64_t> Disconnects{0};    // drops from Connected to Disconnected or Error
  std::atomic<int64_t> FormatChanges{0};
  std::atomic<int64_t> Errors{0};         // error texts recorded

  SourceStatsSnapshot Snapshot() const;
};

}  // namespace brenic::engine
