// Free space for recordings: what the user may still write on the file system that holds a
// folder (statvfs: f_bavail x f_frsize), and the guard's verdict against the recorder's floor.
// A failed query, or a file system that reports no size at all, counts as unlimited (nullopt),
// so a file system that cannot answer never stops a recording. Pure apart from the query; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brenic::engine::output::ffmpeg {

// Free bytes for the folder (or, while it does not exist yet, its nearest existing parent).
using FreeSpaceReader = std::function<std::optional<int64_t>(const std::string& folder)>;

std::optional<int64_t> FolderFreeBytes(const std::string& folder);

// "disk nearly full: <free MiB> MB free, need <min MiB> MB" when free is below min_free_bytes,
// else nothing (also for an unknown free space).
std::optional<std::string> DiskNearlyFull(std::optional<int64_t> free_bytes, int64_t min_free_bytes);

}  // namespace brenic::engine::output::ffmpeg
