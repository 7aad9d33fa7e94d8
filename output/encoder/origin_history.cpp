/*
 * Keeps time-zero moves in From order under one lock; For discards every move its deadline has
 * passed except the last and answers that move's origin.
 */
#include "output/encoder/origin_history.h"

#include <limits>

namespace brenic::engine::output::ffmpeg {

void OriginHistory::Set(int64_t origin_ns, int64_t from_due_ns) {
  std::lock_guard lock(mu_);
  if (moves_.empty()) {
    moves_.push_back({std::numeric_limits<int64_t>::min(), origin_ns});
    return;
  }
  if (moves_.back().Origin == origin_ns) return;
  moves_.push_back({from_due_ns, origin_ns});
  if (moves_.size() > kKept + 1) moves_.pop_front();
}

int64_t OriginHistory::For(int64_t deadline_ns) {
  std::lock_guard lock(mu_);
  if (moves_.empty()) return -1;
  while (moves_.size() > 1 && moves_[1].From < deadline_ns) moves_.pop_front();
  // A deadline equal to a move's From still gets the older origin: with moves {min,100},{500,200},
  // deadline 500 answers 100, while deadline 600 pops the first move and answers 200.
  return moves_.front().Origin;
}

}  // namespace brenic::engine::output::ffmpeg
