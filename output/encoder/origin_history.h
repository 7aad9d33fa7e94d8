// OriginHistory: the encoded stream's time zero as the video feed set and moved it, kept so the
// audio feed places each block against the time zero of its own moment. A move after a long gap
// applies to sound due after the frame that ended the gap; sound still queued from before that
// frame (an encoder that opened its sound pipe late, or a pipe that was full) keeps the time zero
// it had, so it stays with the pictures of its own time instead of being trimmed early.
// Thread-safe (one lock): Set on the encoder's video feed thread, For on its audio feed thread.
// Times in ns on the monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace brenic::engine::output::ffmpeg {

class OriginHistory {
 public:
  // Moves kept beyond the one in use; older ones are forgotten (long gaps are rare, and a feed
  // that falls that far behind has lost the sound of those moments anyway).
  static constexpr size_t kKept = 64;

  // The time zero is origin_ns for sound due after the frame due at from_due_ns (the first call:
  // for all sound). A call with the origin already in effect changes nothing.
  void Set(int64_t origin_ns, int64_t from_due_ns);
  // The time zero for a block ending at deadline_ns; -1 before the first Set. Deadlines asked for
  // must not go back: moves older than the answer are forgotten.
  int64_t For(int64_t deadline_ns);

 private:
  struct Move {
    int64_t From;  // applies to blocks ending after this
    int64_t Origin;
  };
  std::mutex mu_;
  std::deque<Move> moves_;  // guarded by mu_; From ascending
};

}  // namespace brenic::engine::output::ffmpeg
