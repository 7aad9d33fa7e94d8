// Trust checks for files the engine runs or loads from folders found by walking upward (ffmpeg's
// development layouts, the camera module): such a file may be taken only when no other user can
// have planted it. Symlinks are judged by their target. Pure file-system reads; any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace brenic::platform {

// Owned by uid or root and not writable by group or others.
bool TrustedPath(const std::string& path, uid_t uid);
// folder, every folder from it down to candidate (which lies below it), and candidate itself.
bool TrustedChain(const std::string& folder, const std::string& candidate, uid_t uid);

}  // namespace brenic::platform
