/*
 * Copies the ten counters into a plain snapshot with relaxed loads. Each value was true at some
 * instant, but together they are no single moment, so Skipped or Acquired may briefly disagree
 * with Received.
 */
#include "core/source_stats.h"

namespace brenic::engine {

SourceStatsSnapshot SourceStats::Snapshot() const {
  constexpr auto kOrder = std::memory_order_relaxed;
  SourceStatsSnapshot s;
  s.Received = Received.load(kOrder);
  s.Dropped = Dropped.load(kOrder);
  s.Skipped = Skipped.load(kOrder);
  s.Late = Late.load(kOrder);
  s.Frozen = Frozen.load(kOrder);
  s.Black = Black.load(kOrder);
  s.Acquired = Acquired.load(kOrder);
  s.Disconnects = Disconnects.load(kOrder);
  s.FormatChanges = FormatChanges.load(kOrder);
  s.Errors = Errors.load(kOrder);
  return s;
}

}  // namespace brenic::engine
