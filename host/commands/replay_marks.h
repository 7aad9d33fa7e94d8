// Mark: one saved replay clip, and the marks folder as the replay lists it. ListMarks reads the
// folder's "*.ts" files, newest first by last write time, at most `limit` of them; a folder that
// cannot be read (or stops being readable midway) gives what was read so far, never an error.
// MarkTimeText writes a time as local ISO 8601 with seven fraction digits and the zone offset
// ("2026-12-14T09:30:05.1234567+01:00"). Pure apart from reading the folder; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace brenic::engine::host {

struct Mark {
  std::string Id;    // the file name without ".ts"
  std::string File;  // full path
  double Offset = 0;  // s from the file's start to the asked moment
  double Length = 0;  // s from Offset to the file's end
  std::chrono::system_clock::time_point Time;

  bool operator==(const Mark&) const = default;
};

inline constexpr std::size_t kMaxListedMarks = 200;

std::vector<Mark> ListMarks(const std::string& dir, std::size_t limit = kMaxListedMarks);
std::string MarkTimeText(std::chrono::system_clock::time_point time);

}  // namespace brenic::engine::host
