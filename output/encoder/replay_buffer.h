// ReplayBuffer: the last seconds of the shared encoder's MPEG-TS in memory, as whole keyframe
// groups, so a clip cut from it always starts on a keyframe with its tables. Chunks are the
// encoder's shared buffers, kept without copying; whole groups are dropped from the front once the
// newer ones cover the wanted window, or while more than the byte cap is held (down to one group).
// Save writes the chosen groups to a fresh file of its own beside the path ("<path>.<n>.part",
// made exclusively, so nothing found there is followed or opened) and renames it over the path
// (atomic replace); a failed save removes its part file, and a second save to a path still being
// written fails.
// Threads: Offer on "ffmpeg-ts-reader", Reset on the supervisor, the rest on command threads; all
// meet under one lock. Save holds it only to pick the chunks and writes outside it; dropped
// groups are freed after unlocking. Times in ns from the injected time source (monotonic).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output/encoder/encoder_chunk.h"
#include "platform/base/time_source.h"

namespace brenic::engine::output::ffmpeg {

class ReplayBuffer {
 public:
  static constexpr int64_t kMaxBytes = 629145600;  // 600 MiB
  static constexpr double kMinSeconds = 5;
  static constexpr double kMaxSeconds = 300;
  static constexpr double kMinSaveSeconds = 0.5;

  struct Clip {
    double Offset = 0;   // s from the clip's start to the requested point
    double Seconds = 0;  // s from the clip's start to now
  };

  // time: null means real time.
  explicit ReplayBuffer(double seconds, int64_t max_bytes = kMaxBytes,
                        std::shared_ptr<platform::ITimeSource> time = nullptr);
  virtual ~ReplayBuffer();
  ReplayBuffer(const ReplayBuffer&) = delete;
  ReplayBuffer& operator=(const ReplayBuffer&) = delete;

  double Seconds() const;
  // Clamped to 5..300; NaN gives 5.
  void SetSeconds(double seconds);
  int64_t Bytes() const;
  // s from the oldest group's start to now; 0 when empty.
  double Available() const;
  void Reset();
  // now_ns: the chunk's arrival. Chunks before the first key chunk are dropped.
  void Offer(const EncoderChunk& chunk, int64_t now_ns);
  // Writes the last `seconds` (at least 0.5) from the start of the group that covers them.
  // Nothing (and no file or folder) when empty. Throws std::system_error naming the path.
  std::optional<Clip> Save(const std::string& path, double seconds);

 protected:
  using Bytes_ = std::shared_ptr<const std::vector<uint8_t>>;
  // Writes the chunks to fd in order; throws std::system_error. A seam for tests.
  virtual void WriteChunks(int fd, std::span<const Bytes_> chunks);

 private:
  struct Group {
    std::vector<Bytes_> chunks;
    int64_t start = 0;  // ns, arrival of its key chunk
    int64_t bytes = 0;
  };

  const std::shared_ptr<platform::ITimeSource> time_;
  const int64_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<Group> groups_;  // guarded by mu_; oldest first
  int64_t bytes_ = 0;         // guarded by mu_
  double seconds_ = kMinSeconds;  // guarded by mu_

  std::mutex busy_mu_;
  std::vector<std::string> busy_;  // guarded by busy_mu_; clip paths being written
};

}  // namespace brenic::engine::output::ffmpeg
