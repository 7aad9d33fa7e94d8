/*
 * Accepts a path only when stat reports it owned by the given uid or by root, with no group or
 * other write bits. TrustedChain applies that test to a base folder, each intermediate directory
 * below it, and the candidate itself. Because stat follows symlinks, each check is made on the
 * link's target.
 */
#include "platform/base/trusted_path.h"

#include <sys/stat.h>

namespace brenic::platform {

bool TrustedPath(const std::string& path, uid_t uid) {
  struct stat st {};
  // A path that cannot be stat-ed, including one that does not exist, is rejected.
  if (stat(path.c_str(), &st) != 0) return false;
  return (st.st_uid == uid || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Assumes candidate starts with folder followed by "/". Example: folder "/a/b" and candidate
// "/a/b/c/d.so": the search starts at index 5, skips the slash at 4, and checks "/a/b/c" and then
// the file.
bool TrustedChain(const std::string& folder, const std::string& candidate, uid_t uid) {
  if (!TrustedPath(folder, uid)) return false;
  for (size_t slash = candidate.find('/', folder.size() + 1); slash != std::string::npos;
       slash = candidate.find('/', slash + 1)) {
    if (!TrustedPath(candidate.substr(0, slash), uid)) return false;
  }
  return TrustedPath(candidate, uid);
}

}  // namespace brenic::platform
