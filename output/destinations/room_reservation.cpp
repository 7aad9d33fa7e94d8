#include "output/destinations/room_reservation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brenic::engine::output::ffmpeg {

RoomReservation::~RoomReservation() { Release(); }

RoomReservation::Outcome RoomReservation::Keep(const std::string& path, int64_t room) {
  if (fd_ && path != path_) Release();
  if (!fd_) {
    // Non-blocking: a FIFO put in the file's place must not hang the caller.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd) return errno == ENOENT ? Outcome::NoFile : Outcome::Unsupported;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::Unsupported;
    fd_ = std::move(fd);
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  struct stat held {};
  if (::fstat(fd_.Get(), &held) != 0) return Outcome::Unsupported;
  struct stat named {};
  const bool same = ::stat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_;
  if (held.st_nlink == 0 || !same) return Outcome::Gone;
  // Only what lies beyond the room already held, from a block boundary: tmpfs undoes every
  // unwritten page of a range it fails to allocate, the pages held before included.
  const int64_t block = held.st_blksize > 0 ? held.st_blksize : 4096;
  const int64_t from = (std::max<int64_t>(held.st_size, reserved_end_) + block - 1) / block * block;
  const int64_t end = held.st_size + std::max<int64_t>(room, 0);
  if (end <= from) return Outcome::Kept;
  if (::fallocate(fd_.Get(), FALLOC_FL_KEEP_SIZE, from, end - from) == 0) {
    reserved_end_ = end;
    return Outcome::Kept;
  }
  return errno == ENOSPC || errno == EDQUOT ? Outcome::NoRoom : Outcome::Unsupported;
}

void RoomReservation::Release() {
  if (!fd_) return;
  struct stat st {};
  // The same size: only what lies past the end goes (ext4 and tmpfs truncate it even so).
  if (::fstat(fd_.Get(), &st) == 0 && st.st_nlink > 0) {
    while (::ftruncate(fd_.Get(), st.st_size) != 0 && errno == EINTR) {
    }
  }
  fd_.Reset();
  path_.clear();
  reserved_end_ = 0;
}

}  // namespace brenic::engine::output::ffmpeg
