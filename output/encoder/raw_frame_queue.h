// RawFrameQueue: raw program frames read back for the shared encoder, on their way to its stdin.
// The encoder's process reads nothing for its first second or more (it is still starting; longer
// on a loaded machine) and may stall a moment later on; meanwhile the render side keeps only
// three staging slots, so without this queue the frames of those moments were lost and the file
// showed one picture frozen, then a jump. The read-back side queues whole frames here and the
// pipe side writes them in order; the timeline is the pacer's, untouched.
// - Frames live in a pool of buffers of one frame's size, made on demand (a long stall costs the
//   memory of the frames it holds, at most max_bytes) and kept for the queue's life; beyond
//   kKeepSpare free buffers are released whenever the queue runs empty.
// - An entry writes the previous entry's frame Repeats times, then its own frame Writes - Repeats
//   times (the pacer's gap filling: no picture is shown before its time). The pipe side keeps the
//   previous frame until the next entry has been taken.
// - Push waits while the queue holds max_bytes of frames, so a slow encoder holds the read-back
//   side as it held it before (the staging slots then drop frames on the render side and the
//   pacer repeats, keeping the timeline on the due times). Every wait ends on Close.
// Threads: Acquire and Push on the read-back thread, Pop on the pipe thread, Close from any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace brenic::engine::output::ffmpeg {

class RawFrameQueue {
 public:
  static constexpr size_t kKeepSpare = 4;

  struct Entry {
    int Frame = -1;         // this entry's buffer
    int64_t Writes = 0;     // writes in all
    int64_t Repeats = 0;    // of them, first, repeats of the previous entry's frame
    int64_t Position = -1;  // the frame's position on the encoder's timeline
    int64_t Due = -1;       // its due time (ns)
  };

  // frame_bytes > 0; at least two frames are always allowed, whatever max_bytes says.
  RawFrameQueue(size_t frame_bytes, int64_t max_bytes);
  RawFrameQueue(const RawFrameQueue&) = delete;
  RawFrameQueue& operator=(const RawFrameQueue&) = delete;

  // A free buffer to read the next frame into (made when none is free); -1 once closed.
  int Acquire();
  std::span<uint8_t> Data(int frame);
  // Gives back a buffer acquired but not pushed (its read failed).
  void Discard(int frame);
  // Queues the entry, waiting while the queue is full; false (the frame given back) once closed.
  bool Push(const Entry& entry);
  // The oldest entry, waiting up to timeout; nothing on time-out or once closed. The frame the
  // entry before it carried is given back now: it is not repeated any more.
  std::optional<Entry> Pop(std::chrono::milliseconds timeout);
  // The previous frame of the entry last popped (repeats), -1 before the first.
  int Previous() const;
  // Ends every wait; later calls do nothing. Repeatable.
  void Close();

  bool Closed() const;
  size_t Queued() const;
  size_t Buffers() const;

 private:
  void FreeLocked(int frame);

  const size_t frame_bytes_;
  const size_t max_frames_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> pool_;  // guarded by mu_; never shrinks in place
  std::vector<int> free_;   // guarded by mu_
  std::deque<Entry> queue_; // guarded by mu_
  int previous_ = -1;       // guarded by mu_: kept by the pipe side for repeats
  int current_ = -1;        // guarded by mu_: the frame of the entry the pipe side is writing
  bool closed_ = false;     // guarded by mu_
};

}  // namespace brenic::engine::output::ffmpeg
