/*
 * Reports the bytes free to unprivileged writers on the file system that holds a folder, asking
 * the nearest existing ancestor when the folder does not exist yet, and turns a count below a
 * minimum into a "disk nearly full" reason.
 */
#include "output/destinations/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace brenic::engine::output::ffmpeg {

std::optional<int64_t> FolderFreeBytes(const std::string& folder) {
  std::string path = folder.empty() ? "/" : folder;
  for (;;) {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) == 0) {
      // A file system that tells no size at all (procfs, some FUSE mounts) cannot answer.
      if (st.f_blocks == 0) return std::nullopt;
      // The product is taken in 128 bits so a huge f_frsize times f_bavail cannot overflow; it is
      // then capped at the int64_t maximum.
      const auto frsize = static_cast<unsigned __int128>(st.f_frsize);
      const unsigned __int128 bytes = frsize * st.f_bavail;
      const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
      return static_cast<int64_t>(bytes > max ? max : bytes);
    }
    if (errno != ENOENT || path == "/") return std::nullopt;
    // A trailing slash is skipped, so "/a/b/" finds the slash at index 2 and becomes "/a"; "/a"
    // then becomes "/".
    const size_t slash = path.find_last_of('/', path.size() > 1 && path.back() == '/' ? path.size() - 2 : path.npos);
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

std::optional<std::string> DiskNearlyFull(std::optional<int64_t> free_bytes, int64_t min_free_bytes) {
  // An unknown free count gives no verdict; MB figures are truncated, so 1.9 MB shows as 1.
  if (!free_bytes || *free_bytes >= min_free_bytes) return std::nullopt;
  return "disk nearly full: " + std::to_string(*free_bytes / 1048576) + " MB free, need " +
         std::to_string(min_free_bytes / 1048576) + " MB";
}

}  // namespace brenic::engine::output::ffmpeg
