// RoomReservation: keeps disk space allocated past the end of a recording's current file, so that
// its remuxer can still write the file's end (RecordingRoom) when the disk is otherwise full.
// The file (made by the remuxer) is opened a second time here; fallocate with FALLOC_FL_KEEP_SIZE
// allocates blocks beyond its size without changing it (tmpfs, ext4, XFS and Btrfs do; for every
// other writer the space is taken), and the remuxer's writes land in them. Release, once the
// remuxer has ended, truncates the file to its own size, which gives back what it did not use;
// should the engine die first, the reservation stays with the file until it is truncated or removed.
// Each look asks only for what lies beyond the room already held: a refused request must not
// cost what was held (tmpfs gives back every unwritten page of a range it cannot fill).
// The file is followed by path until it exists, then by its inode: a deleted, moved or replaced
// file is told apart from one that is not there yet. A path that is not a regular file is never
// reserved on. Owner: one Destination; not thread-safe (the owner serialises every call).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/base/unique_fd.h"

namespace brenic::engine::output::ffmpeg {

class RoomReservation {
 public:
  enum class Outcome {
    NoFile,       // nothing at the path yet: nothing held
    Kept,         // the room is reserved past the file's end
    Gone,         // the file followed was deleted, moved or replaced
    NoRoom,       // the disk cannot give that room (ENOSPC, EDQUOT)
    Unsupported,  // the file system cannot reserve, or refused: free space has to tell instead
  };

  RoomReservation() = default;
  ~RoomReservation();  // Release
  RoomReservation(const RoomReservation&) = delete;
  RoomReservation& operator=(const RoomReservation&) = delete;

  // Reserves room bytes past the end of the file at path; another path than the last one first
  // releases that one (its remuxer has closed it).
  Outcome Keep(const std::string& path, int64_t room);
  // Gives back what the file did not use and forgets it. Repeatable.
  void Release();

 private:
  std::string path_;
  platform::UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t reserved_end_ = 0;  // the file offset up to which room is held
};

}  // namespace brenic::engine::output::ffmpeg
