// Path helpers of the player and the playlist. Pure or read-only; any thread.
#pragma once

#include <string>

namespace brenic::engine::media {

// The part after the last "/" (the whole text without one).
std::string FileNamePart(const std::string& path);
// A regular file exists there (following links): folders, FIFOs and devices do not count, since
// ffmpeg would wait on a FIFO until its time-out.
bool IsRegularFile(const std::string& path);

}  // namespace brenic::engine::media
