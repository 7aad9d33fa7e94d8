// AllocatedBytes: what a file takes on disk, blocks past its end included (-1 when it is not there).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace brenic::engine::output::ffmpeg {

inline int64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

}  // namespace brenic::engine::output::ffmpeg
