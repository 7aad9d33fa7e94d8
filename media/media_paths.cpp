/*
 * Splits the file name off a path, and checks through stat that a path names a regular file.
 */
#include "media/media_paths.h"

#include <sys/stat.h>

namespace brenic::engine::media {

std::string FileNamePart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace brenic::engine::media
